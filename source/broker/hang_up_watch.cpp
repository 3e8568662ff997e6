/*
 * Watches one socket for hang-up through a private level-triggered epoll set waited on by
 * `events`, or else through a timer that polls the socket. Start always stops any earlier watch
 * first. Stop bumps `generation`, so completions of an earlier watch that are already queued find
 * themselves stale. Each path rearms itself until a hang-up is seen, then Fire stops the watch
 * before calling the handler.
 */
#include "broker/hang_up_watch.hpp"

#include "broker/unique_fd.hpp"

#include <boost/system/error_code.hpp>

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

HangUpWatch::HangUpWatch(boost::asio::io_context& io) : events(io), check_timer(io) {}

void HangUpWatch::Start(int socket_, std::function<void()> on_hang_up)
{
    Stop();
    socket = socket_;
    watching = true;
    // With no descriptor for the set, or when registering the socket or assigning the set fails,
    // the timer path below is used instead.
    UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
    if (set)
    {
        // Level-triggered and for hang-up only (errors and hang-ups always
        // count): bytes waiting to be read do not make the set ready.
        epoll_event interest{};
        interest.events = EPOLLRDHUP;
        boost::system::error_code ec;
        if (::epoll_ctl(set.Get(), EPOLL_CTL_ADD, socket, &interest) == 0)
            events.assign(set.Get(), ec);
        if (events.is_open())
        {
            // The set now belongs to `events`, which closes it on Stop.
            set.Release();
            WaitForEvent(std::move(on_hang_up));
            return;
        }
        set.Reset();
    }
    // The first look at once, the next ones every CheckInterval.
    check_timer.expires_at(DeadlineClock::now());
    WaitForCheck(std::move(on_hang_up));
}

void HangUpWatch::Stop()
{
    if (!watching)
        return;
    watching = false;
    // Completions already posted without an error still carry the old generation, so Current
    // rejects them.
    ++generation;
    boost::system::error_code ignored;
    events.close(ignored);
    check_timer.cancel();
}

bool HangUpWatch::Current(unsigned started, const boost::system::error_code& error) const
{
    // A wait that completed just before the stop still finds it stopped.
    return !error && watching && started == generation;
}

void HangUpWatch::Fire(const std::function<void()>& on_hang_up)
{
    // Stopping first leaves Watching() false while the handler runs, so the handler may Start a
    // new watch.
    Stop();
    on_hang_up();
}

void HangUpWatch::WaitForEvent(std::function<void()> on_hang_up)
{
    events.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                      [this, started = generation, on_hang_up = std::move(on_hang_up)](
                          const boost::system::error_code& error) mutable {
                          if (!Current(started, error))
                              return;
                          epoll_event ready{};
                          // A zero-timeout look confirms the set really holds an event; a wake-up
                          // without one just waits again.
                          if (::epoll_wait(events.native_handle(), &ready, 1, 0) == 1)
                              Fire(on_hang_up);
                          else
                              WaitForEvent(std::move(on_hang_up));
                      });
}

void HangUpWatch::WaitForCheck(std::function<void()> on_hang_up)
{
    check_timer.async_wait([this, started = generation, on_hang_up = std::move(on_hang_up)](
                               const boost::system::error_code& error) mutable {
        if (!Current(started, error))
            return;
        if (PeerHungUp(socket))
        {
            Fire(on_hang_up);
            return;
        }
        check_timer.expires_after(CheckInterval);
        WaitForCheck(std::move(on_hang_up));
    });
}

bool HangUpWatch::PeerHungUp(int socket)
{
    pollfd entry{};
    entry.fd = socket;
    entry.events = POLLRDHUP;
    // Only POLLRDHUP is asked for, but poll reports POLLHUP, POLLERR and POLLNVAL regardless. The
    // zero timeout makes this a look, not a wait.
    return ::poll(&entry, 1, 0) == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}
