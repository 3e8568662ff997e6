#pragma once

#include "broker/open_request.hpp"
#include "broker/resource.hpp"

#include <boost/asio/serial_port.hpp>

// A controller on a serial line (the resource's name is the device path).
class SerialResource : public Resource
{
public:
    // Waits before the second and the last open attempt, in milliseconds;
    // each wait doubles the one before.
    static constexpr unsigned FirstRetryDelay = 16;
    static constexpr unsigned LastRetryDelay = 128;

    SerialResource(boost::asio::io_context& io, ServerInterface& server, int id);

    int Type() const override { return KindSerial; }
    void Open(const OpenRequest& request) override;
    std::string Info() const override;
    // 2: baud rate; 3: stop bits (2 gives two, any other value one).
    void SetOption(int code, int value) override;

protected:
    void DoClose(boost::shared_ptr<Resource> self) override;
    void AsyncWrite(const unsigned char* bytes, unsigned count) override;
    void StartRead() override;

private:
    // One attempt; `error` is the result of the wait before it.
    void TryOpen(const boost::system::error_code& error, const OpenRequest& request, unsigned delay);
    boost::system::error_code OpenLine(const OpenRequest& request);
    boost::system::error_code OpenDescriptor(int& descriptor) const;
    void FlushLine();

    boost::asio::serial_port port;
};
