#pragma once

#include "broker/deadline_clock.hpp"
#include "broker/open_request.hpp"
#include "broker/resource.hpp"
#include "broker/unique_fd.hpp"

#include <boost/asio/serial_port.hpp>

#include <string>

#include <sys/types.h>

// A controller on a serial line (the resource's name is the device path).
class SerialResource : public Resource
{
public:
    // Waits before the second and the last open attempt, in milliseconds;
    // each wait doubles the one before.
    static constexpr unsigned FirstRetryDelay = 16;
    static constexpr unsigned LastRetryDelay = 128;

    SerialResource(boost::asio::io_context& io, ResourceRegistry& server, int id);

    ResourceKind Type() const override { return KindSerial; }
    void Open(const OpenRequest& request) override;
    // Also ends a series of open attempts: a closed line is never opened again.
    void Close() override;
    std::string Info() const override;
    // Also an "open" of another path that names this same line.
    bool Matches(const OpenRequest& request) const override;
    // Baud rate; stop bits (2 gives two, any other value one).
    void SetOption(Request::Option code, int value) override;

    // Whether two paths name one and the same line, found by the checks "open"
    // makes before it opens anything; nothing is opened.
    static bool SameLine(const std::string& one, const std::string& other);

protected:
    void DoClose(boost::shared_ptr<Resource> self) override;
    void AsyncWrite(const unsigned char* bytes, unsigned count) override;
    void StartRead() override;
    bool ReadsNow() const override { return port.is_open(); }

private:
    // One attempt; `error` is the result of the wait before it.
    void TryOpen(const boost::system::error_code& error, const OpenRequest& request, unsigned delay);
    boost::system::error_code OpenLine(const OpenRequest& request);
    boost::system::error_code OpenDescriptor(UniqueFd& descriptor);
    static boost::system::error_code LineDevice(const std::string& path, dev_t& device);
    void FlushLine();

    boost::asio::serial_port port;
    dev_t device = 0;   // of the open line
    DeadlineTimer retry_timer;
};
