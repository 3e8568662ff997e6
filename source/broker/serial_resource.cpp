#include "broker/serial_resource.hpp"

#include "broker/request.hpp"

#include <boost/asio/write.hpp>

#include <chrono>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <climits>
#include <termios.h>
#include <unistd.h>

namespace asio = boost::asio;
using boost::system::error_code;
using Line = asio::serial_port_base;

namespace
{
    constexpr int OpenFlags = O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;

    error_code LastSystemError()
    {
        return error_code(errno, boost::system::system_category());
    }

    // Speed 0 means "hang up" to a serial driver, not a rate.
    void SetBaud(asio::serial_port& port, unsigned baud, error_code& error)
    {
        if (baud == 0)
            error = asio::error::invalid_argument;
        else
            port.set_option(Line::baud_rate(baud), error);
    }
}

SerialResource::SerialResource(asio::io_context& io, ResourceRegistry& server_, int id_)
    : Resource(io, server_, id_), port(io), retry_timer(io)
{
}

void SerialResource::Open(const OpenRequest& request)
{
    Resource::Open(request);
    TryOpen(error_code(), request, FirstRetryDelay);
}

void SerialResource::Close()
{
    retry_timer.cancel();
    Resource::Close();
}

void SerialResource::TryOpen(const error_code& error, const OpenRequest& request, unsigned delay)
{
    // A cancelled wait ends the series; the registry still has to hear of it
    // once. A wait that had completed before the close cannot be cancelled.
    if (error || IsClosing())
    {
        PostOpened(error ? error : asio::error::operation_aborted);
        return;
    }

    const error_code result = OpenLine(request);
    if (!result)
    {
        StartRead();
        PostOpened(result);
        return;
    }

    // Left open, a half-configured port would fail every later attempt with
    // "already open" and hide the real reason.
    error_code ignored;
    port.close(ignored);
    if (delay > LastRetryDelay)
    {
        PostOpened(result);
        return;
    }
    // A device can take a moment to appear (an adapter still being set up).
    auto self = boost::static_pointer_cast<SerialResource>(shared_from_this());
    retry_timer.expires_after(std::chrono::milliseconds(delay));
    retry_timer.async_wait([self, request, delay](const error_code& waited) {
        self->TryOpen(waited, request, delay * 2);
    });
}

error_code SerialResource::OpenLine(const OpenRequest& request)
{
    UniqueFd descriptor;
    error_code error = OpenDescriptor(descriptor);
    if (error)
        return error;
    // Short of memory this throws, and the descriptor is closed on the way out.
    port.assign(descriptor.Get(), error);
    if (error)
        return error;
    descriptor.Release();

    SetBaud(port, request.baud, error);
    if (!error)
        port.set_option(Line::parity(Line::parity::none), error);
    if (!error)
        port.set_option(Line::stop_bits(Line::stop_bits::one), error);
    if (!error)
        port.set_option(Line::character_size(8), error);
    if (error)
        return error;

    // Some lines cannot do hardware handshake; they still carry data without it.
    error_code ignored;
    port.set_option(Line::flow_control(request.handshake ? Line::flow_control::hardware
                                                         : Line::flow_control::none),
                    ignored);
    return error_code();
}

namespace
{
    // Opening a device can act on it (a watchdog arms itself when opened), so
    // only a terminal is opened at all: a serial port's class is "tty" in sysfs;
    // pseudo-terminal slaves (majors 136 to 143) have no sysfs entry.
    bool IsTerminal(dev_t device)
    {
        const unsigned int device_major = major(device);
        if (device_major >= 136 && device_major <= 143)
            return true;
        const std::string link =
            "/sys/dev/char/" + std::to_string(device_major) + ":" + std::to_string(minor(device)) + "/subsystem";
        char target[PATH_MAX];
        const ssize_t size = ::readlink(link.c_str(), target, sizeof target - 1);
        if (size <= 0)
            return false;
        const std::string resolved(target, static_cast<std::size_t>(size));
        return resolved.size() >= 4 && resolved.compare(resolved.size() - 4, 4, "/tty") == 0;
    }
}

// What "open" checks before it opens anything: the path names a character
// device that is a terminal. Gives that device's number.
error_code SerialResource::LineDevice(const std::string& path, dev_t& device)
{
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        return LastSystemError();
    if (S_ISDIR(status.st_mode))
        return boost::system::errc::make_error_code(boost::system::errc::is_a_directory);
    // Only a character device can be a line: a file or a directory whose
    // name happens to contain "tty" is treated as no device at all.
    if (!S_ISCHR(status.st_mode) || !IsTerminal(status.st_rdev))
        return boost::system::errc::make_error_code(boost::system::errc::no_such_device);
    device = status.st_rdev;
    return error_code();
}

bool SerialResource::SameLine(const std::string& one, const std::string& other)
{
    dev_t first = 0;
    dev_t second = 0;
    return !LineDevice(one, first) && !LineDevice(other, second) && first == second;
}

error_code SerialResource::OpenDescriptor(UniqueFd& descriptor)
{
    dev_t expected = 0;
    const std::string path = Name();
    if (const error_code checked = LineDevice(path, expected))
        return checked;

    UniqueFd line(::open(path.c_str(), OpenFlags));
    if (!line)
        return LastSystemError();
    const int opened = line.Get();

    // The path may have been pointed elsewhere since it was looked at.
    error_code error;
    struct stat status;
    termios settings;
    if (::fstat(opened, &status) != 0)
        error = LastSystemError();
    else if (!S_ISCHR(status.st_mode) || status.st_rdev != expected)
        error = boost::system::errc::make_error_code(boost::system::errc::no_such_device);
    else if (::tcgetattr(opened, &settings) != 0)
        error = LastSystemError();
    else
    {
        ::cfmakeraw(&settings);
        settings.c_iflag |= IGNPAR;
        settings.c_cflag |= CREAD | CLOCAL;
        if (::tcsetattr(opened, TCSANOW, &settings) != 0)
            error = LastSystemError();
    }
    if (error)
        return error;
    descriptor = std::move(line);
    device = expected;
    return error_code();
}

bool SerialResource::Matches(const OpenRequest& request) const
{
    if (Resource::Matches(request))
        return true;
    // Another spelling of this line (a doubled slash, another link to it) is
    // this line too: two resources on one device would each take its replies.
    dev_t asked = 0;
    return request.type == KindSerial && port.is_open() && !LineDevice(request.address, asked) && asked == device;
}

std::string SerialResource::Info() const
{
    // A line that has gone away cannot be read back; the listing shows it anyway.
    error_code error;
    Line::baud_rate baud;
    port.get_option(baud, error);
    Line::flow_control flow;
    if (!error)
        port.get_option(flow, error);
    if (error)
        return "none";
    return "baud(" + std::to_string(baud.value()) + ") fc(" +
           (flow.value() == Line::flow_control::hardware ? "hw" : "none") + ")";
}

void SerialResource::SetOption(Request::Option code, int value)
{
    // A setting the line refuses leaves it as it was; nobody is told.
    error_code ignored;
    switch (code)
    {
    case Request::BaudRate:
        if (value > 0)
            SetBaud(port, static_cast<unsigned>(value), ignored);
        break;
    case Request::StopBits:
        port.set_option(Line::stop_bits(value == 2 ? Line::stop_bits::two : Line::stop_bits::one), ignored);
        break;
    default:
        Resource::SetOption(code, value);
        break;
    }
}

void SerialResource::AsyncWrite(const unsigned char* bytes, unsigned count)
{
    asio::async_write(port, asio::buffer(bytes, count),
                      [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                          self->HandleWrite(error, count);
                      });
}

void SerialResource::StartRead()
{
    port.async_read_some(asio::buffer(ReadBuffer(), BufferSize),
                         [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                             self->HandleRead(error, count);
                         });
    read_pending = true;
}

void SerialResource::DoClose(boost::shared_ptr<Resource>)
{
    if (!port.is_open())
        return;
    FlushLine();
    error_code ignored;
    port.close(ignored);
}

void SerialResource::FlushLine()
{
    // Output still queued would otherwise hold up the close until the line
    // drains it (for long, when the handshake stops it), and stale input must
    // not greet whoever opens the line next. Through the descriptor that is
    // open: the path may name something else by now, and opening a device can
    // act on it.
    ::tcflush(port.native_handle(), TCIOFLUSH);
}
