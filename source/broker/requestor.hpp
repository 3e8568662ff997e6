#pragma once

#include "broker/deadline_clock.hpp"
#include "shell/command_session.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

class Pinger;
class Request;
class Resource;
class ServerInterface;

// A client connection, whatever its transport. Everything runs on the server thread.
class Requestor : public boost::enable_shared_from_this<Requestor>
{
public:
    static constexpr unsigned ReadSize = 450;
    static constexpr std::uint32_t DefaultIdleTimeout = 600000;

    virtual ~Requestor() = default;
    Requestor(const Requestor&) = delete;
    Requestor& operator=(const Requestor&) = delete;

    virtual void Close();
    virtual std::string Protocol() const = 0;
    virtual std::uint16_t Port() const = 0;
    virtual std::string Address() const = 0;
    boost::shared_ptr<Requestor> GetShared() { return shared_from_this(); }
    virtual void StartRead() = 0;
    // Takes the bytes before returning; successive calls reach the client in order.
    virtual void Write(const unsigned char* bytes, unsigned count) = 0;
    // Whether the transport can stop reading while the client's backlog drains;
    // one that cannot refuses what would pass the bound instead.
    virtual bool CanPauseReading() const { return false; }
    // Asked before each error reply; false drops that reply.
    virtual bool TakeErrorReply() { return true; }
    // The longest shell reply the transport carries in one piece.
    virtual std::size_t MaxReply() const { return std::numeric_limits<std::size_t>::max(); }

    void HandleRead(const boost::system::error_code& error, std::size_t count);
    void SetReadBuffer(const unsigned char* bytes, unsigned count);
    void HandleIdleWait();

    // Bytes from a resource for this client.
    void Deliver(const unsigned char* bytes, unsigned count, bool unsolicited, bool binary);
    void Grant(boost::shared_ptr<Request> request, boost::shared_ptr<Resource> resource);
    // A reply made outside the command table (the pinger).
    void SendText(bool final, const std::string& text, int code);
    bool IsRaw() const { return session.Mode() == CommandSession::Raw; }
    // This client's one ping; it stops when the client closes.
    void SetPing(const boost::shared_ptr<Pinger>& pinger) { ping = pinger; }
    bool PingRunning() const;
    std::string StatusLine() const;

    bool IsClosed() const { return closed; }
    // After a failure: a client whose reads stayed paused though its backlog
    // has drained (no memory to post the resume) is read again.
    virtual void Rearm();
    // Closing it would cost the client nothing it could not get back by asking again.
    bool HasNothingToLose() const;
    bool IsReadingPaused() const { return reading_paused; }
    std::uint32_t IdleTimeout() const { return idle_timeout; }
    void SetIdleTimeout(std::uint32_t ms) { idle_timeout = ms; }
    CommandSession& Session() { return session; }
    boost::asio::io_context& Io() { return io; }

protected:
    Requestor(boost::asio::io_context& io, ServerInterface& server);

    void ArmIdleTimer();
    void StartIdleWait();
    void PauseReading();
    void ResumeReading();
    // Reading has stopped at the backlog bound: a transport that can still
    // notices its peer leaving, and closes as a failed read would. The next
    // StartRead ends the watch.
    virtual void WatchHangUp() {}

    boost::asio::io_context& io;
    std::uint32_t idle_timeout = DefaultIdleTimeout;
    unsigned char buffer[ReadSize];
    // One wait at a time, which waits again while each chunk moves the deadline
    // on: cancelling and re-arming the timer for every chunk cost a tenth of a
    // UDP round trip. max(): no idle close.
    DeadlineTimer idle_timer;
    DeadlineClock::time_point idle_deadline = DeadlineClock::time_point::max();
    bool idle_waiting = false;
    bool closed = false;
    // Stopped reading until the backlog drains; the idle timer waits meanwhile.
    bool reading_paused = false;
    boost::weak_ptr<Pinger> ping;
    ServerInterface& server;
    CommandSession session;
};
