#pragma once

#include <boost/asio/basic_waitable_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>

// The steady clock, unless a test drives it: then time stands still except
// when the test moves it on, and waits wake often to notice the moves.
struct DeadlineClock
{
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<DeadlineClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept
    {
        if (driven.load())
            return time_point(duration(manual.load()));
        return time_point(std::chrono::steady_clock::now().time_since_epoch());
    }

    // From here on only Advance moves the clock.
    static void Drive()
    {
        manual.store(std::chrono::steady_clock::now().time_since_epoch().count());
        driven.store(true);
    }
    static void Advance(duration by) { manual.fetch_add(by.count()); }

    static inline std::atomic<bool> driven{false};
    static inline std::atomic<rep> manual{0};
};

struct DeadlineWaitTraits
{
    static DeadlineClock::duration to_wait_duration(const DeadlineClock::duration& wait)
    {
        // A driven clock can jump: the reactor must look again soon.
        if (DeadlineClock::driven.load())
            return std::min<DeadlineClock::duration>(wait, std::chrono::milliseconds(1));
        return wait;
    }
    static DeadlineClock::duration to_wait_duration(const DeadlineClock::time_point& expiry)
    {
        return to_wait_duration(expiry - DeadlineClock::now());
    }
};

using DeadlineTimer = boost::asio::basic_waitable_timer<DeadlineClock, DeadlineWaitTraits>;
