#pragma once

#include "broker/deadline_clock.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <exception>

// How long a timer's failed step waits before it runs again: a shortage of
// memory may pass, and a failure that stays must not spin.
inline constexpr std::chrono::milliseconds FailedStepPause{100};

// Runs one step of a timer's work. Should it throw (most likely short of
// memory), it runs again after FailedStepPause on the same timer, until it
// succeeds, the timer is set anew or cancelled, or the step's owner goes:
// the failure costs a delay, never the timer, without which a client or
// controller would never time out. `step` holds (or checks) the timer's owner.
// Only arming the pause can still throw, into the loop's catch-all.
template <typename Step>
void RunOrRetry(DeadlineTimer& timer, Step step)
{
    try
    {
        step();
    }
    catch (const std::exception&)
    {
        timer.expires_after(FailedStepPause);
        timer.async_wait([&timer, step](const boost::system::error_code& error) {
            if (!error)
                RunOrRetry(timer, step);
        });
    }
}
