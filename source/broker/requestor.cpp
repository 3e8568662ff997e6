#include "broker/requestor.hpp"

#include "broker/ierror.hpp"
#include "broker/resource.hpp"
#include "broker/retry_step.hpp"
#include "broker/server_interface.hpp"
#include "shell/pinger.hpp"

#include <boost/asio/post.hpp>
#include <boost/weak_ptr.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>

Requestor::Requestor(boost::asio::io_context& io_, ServerInterface& server_)
    : io(io_), idle_timer(io_), server(server_), session(*this, server_, server_)
{
}

void Requestor::ArmIdleTimer()
{
    if (idle_timeout == 0)
    {
        // The wait on its way finds no deadline and ends.
        idle_deadline = DeadlineClock::time_point::max();
        idle_timer.cancel();
        return;
    }
    idle_deadline = DeadlineClock::now() + std::chrono::milliseconds(idle_timeout);
    if (!idle_waiting)
        StartIdleWait();
    else if (idle_timer.expiry() > idle_deadline)
        // A shorter timeout: the wait on its way ends now and waits again for this deadline.
        idle_timer.expires_at(idle_deadline);
    // Otherwise the wait on its way finds the deadline moved and waits again.
}

void Requestor::StartIdleWait()
{
    idle_timer.expires_at(idle_deadline);
    idle_timer.async_wait([self = shared_from_this()](const boost::system::error_code&) { self->HandleIdleWait(); });
    // Only once the wait is made: one that could not be is made again by the next chunk.
    idle_waiting = true;
}

void Requestor::HandleRead(const boost::system::error_code& error, std::size_t count)
{
    if (error)
    {
        Close();
        return;
    }
    // A read that completed just before a close: the client is gone already.
    if (closed)
        return;
    try
    {
        ArmIdleTimer();
    }
    catch (const std::exception&)
    {
        // The input is served all the same; the server's check makes the wait.
        server.HandlerFailed();
    }
    try
    {
        session.Input(buffer, static_cast<unsigned>(std::min<std::size_t>(count, ReadSize)));
        if (CanPauseReading() && session.Queued().Full())
            PauseReading();
        else
            StartRead();
    }
    catch (const IError& quit)
    {
        if (quit.Code() == 0)
            Close();
    }
    catch (const std::exception&)
    {
        // Whatever went wrong with this client's input costs this client only.
        Close();
    }
}

void Requestor::PauseReading()
{
    reading_paused = true;
    const boost::weak_ptr<Requestor> weak = shared_from_this();
    boost::asio::io_context& loop = io;
    // Posted: the backlog drains from inside a resource's own work (a ticket's
    // destructor among it, which must not throw).
    session.Queued().OnDrained([weak, &loop] {
        try
        {
            boost::asio::post(loop, [weak] {
                if (const auto self = weak.lock())
                    self->ResumeReading();
            });
        }
        catch (const std::exception&)
        {
            // No memory to resume it now: the server's check reads it again (Rearm).
            if (const auto self = weak.lock())
                self->server.HandlerFailed();
        }
    });
    WatchHangUp();
}

void Requestor::ResumeReading()
{
    if (closed || !reading_paused)
        return;
    reading_paused = false;
    ArmIdleTimer();
    StartRead();
}

void Requestor::Rearm()
{
    if (!closed && !idle_waiting && idle_deadline != DeadlineClock::time_point::max())
        StartIdleWait();
    if (!closed && reading_paused && session.Queued().Drained())
        ResumeReading();
}

void Requestor::SetReadBuffer(const unsigned char* bytes, unsigned count)
{
    std::memcpy(buffer, bytes, std::min(count, ReadSize));
}

void Requestor::HandleIdleWait()
{
    idle_waiting = false;
    if (closed || idle_deadline == DeadlineClock::time_point::max())
        return;
    if (DeadlineClock::now() >= idle_deadline)
    {
        // A client we stopped reading from is not idle: it waits for us.
        if (!reading_paused)
        {
            // A close that fails halfway (no memory to post the client's removal)
            // is tried again: the client would otherwise hold its place for good.
            RunOrRetry(idle_timer, [self = shared_from_this()] { self->Close(); });
            return;
        }
        idle_deadline = DeadlineClock::now() + std::chrono::milliseconds(idle_timeout);
    }
    RunOrRetry(idle_timer, [self = shared_from_this()] { self->StartIdleWait(); });
}

void Requestor::Close()
{
    // Closed from the first step on: should a later one fail for want of
    // memory, the server's check still finds it closed and lets go of it.
    closed = true;
    // Nothing may resume a closed client, least of all while the loop is torn down.
    session.Queued().OnDrained(nullptr);
    idle_deadline = DeadlineClock::time_point::max();
    idle_timer.cancel();
    session.Reset();
    session.Unlink();
    // Its ping ends now (its raw socket closes), not at the ping's next timer.
    if (const auto running = ping.lock())
        running->Stop();
    boost::asio::post(io, [self = shared_from_this()] { self->server.RequestorClosed(self); });
}

void Requestor::Deliver(const unsigned char* bytes, unsigned count, bool unsolicited, bool binary)
{
    if (!closed)
        session.Write(bytes, count, unsolicited, binary);
}

void Requestor::Grant(boost::shared_ptr<Request> request, boost::shared_ptr<Resource> resource)
{
    // A client gone before its turn must not stall the clients queued behind it.
    if (closed)
        resource->Release();
    else
        session.Grant(std::move(request), std::move(resource));
}

void Requestor::SendText(bool final, const std::string& text, int code)
{
    if (!closed)
        session.Reply(final, text, code);
}

bool Requestor::HasNothingToLose() const
{
    return !closed && session.IsIdle() && !PingRunning();
}

bool Requestor::PingRunning() const
{
    const auto running = ping.lock();
    return running && running->Running();
}

std::string Requestor::StatusLine() const
{
    std::string address = Address();
    if (address.size() < 16)
        address.insert(0, 16 - address.size(), ' ');
    std::string line = address + ", " + Protocol() + ", " + std::to_string(session.LinkId()) + ", " +
                       std::to_string(session.Mode()) + ", ";
    if (session.Messages())
        line += 'M';
    if (session.DataRecords())
        line += 'D';
    if (session.Interrupts())
        line += 'I';
    return line;
}
