#pragma once

#include "broker/deadline_clock.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include <chrono>
#include <functional>

// Tells when the peer of a connected socket hangs up (ends its stream or
// resets it) without reading any of its bytes. Bytes the peer sent before
// it left keep the socket readable, so a wait for readability would fire at
// once and for ever: the socket is watched for hang-up only, in an epoll set
// of its own that the loop waits on. Without a descriptor to spare for that
// set, the socket is looked at every CheckInterval instead.
class HangUpWatch
{
public:
    static constexpr std::chrono::seconds CheckInterval{1};

    explicit HangUpWatch(boost::asio::io_context& io);
    HangUpWatch(const HangUpWatch&) = delete;
    HangUpWatch& operator=(const HangUpWatch&) = delete;

    // Calls `on_hang_up` once, on the loop, when the peer of `socket` has hung
    // up, unless Stop comes first. Only the wait on its way holds the handler:
    // it must keep alive the object this watch is part of (the way every
    // completion holds its connection).
    void Start(int socket, std::function<void()> on_hang_up);
    void Stop();
    bool Watching() const { return watching; }
    // Whether the watch waits on an epoll set rather than on its timer.
    bool UsesEvents() const { return events.is_open(); }

    // The peer has ended its stream or reset the connection (or the socket failed).
    static bool PeerHungUp(int socket);

private:
    void WaitForEvent(std::function<void()> on_hang_up);
    void WaitForCheck(std::function<void()> on_hang_up);
    // A completion of the watch started as `started`: false once it is stopped.
    bool Current(unsigned started, const boost::system::error_code& error) const;
    void Fire(const std::function<void()>& on_hang_up);

    boost::asio::posix::stream_descriptor events;
    DeadlineTimer check_timer;
    int socket = -1;
    bool watching = false;
    // Tells a completion of an earlier watch from one of the current watch.
    unsigned generation = 0;
};
