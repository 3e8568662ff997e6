#pragma once

#include <boost/enable_shared_from_this.hpp>

// A controller connection, as the command session sees it.
class Resource : public boost::enable_shared_from_this<Resource>
{
public:
    virtual ~Resource() = default;

    virtual int Type() const = 0;
    // Queues a copy of the bytes for the device.
    virtual void Write(const unsigned char* bytes, unsigned count) = 0;
    // Forgets the current holder and serves the next waiting request.
    virtual void Release() = 0;
    virtual void SetPass(unsigned count) = 0;
};
