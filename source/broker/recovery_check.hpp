#pragma once

#include "broker/deadline_clock.hpp"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>

// Brings back what must stay armed after a failure (most likely a shortage of
// memory): a listener's accept or receive, a controller's read, a closed
// client's place in the lists. A caught failure only asks for the check; the
// check looks at all of it, mends what it finds, and runs again, at most once
// an Interval, until it finds everything whole. While nothing fails it never
// runs. Server thread only.
class RecoveryCheck
{
public:
    static constexpr std::chrono::seconds Interval{1};

    // `check` mends what it can and returns whether everything was whole.
    RecoveryCheck(boost::asio::io_context& io, std::function<bool()> check);
    RecoveryCheck(const RecoveryCheck&) = delete;
    RecoveryCheck& operator=(const RecoveryCheck&) = delete;

    // After any caught failure: the check runs at once, or an Interval after
    // its last run. When not even its wait can be made, the loop is stopped
    // and Stranded() says so: whoever runs the loop calls Failed() again after
    // a while.
    void Failed() noexcept;
    bool Stranded() const { return stranded; }
    // The run ends: the check runs no more.
    void Cancel() noexcept;

    // A failure has not yet been followed by a check that found everything whole.
    bool Pending() const { return wanted; }
    unsigned Runs() const { return runs; }

private:
    void Arm();
    void Run();

    boost::asio::io_context& io;
    DeadlineTimer timer;
    std::function<bool()> check;
    DeadlineClock::time_point last_run = DeadlineClock::time_point::min();
    bool wanted = false;
    bool armed = false;
    bool stranded = false;
    bool cancelled = false;
    unsigned runs = 0;
};
