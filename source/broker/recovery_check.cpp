/*
 * Runs a check after failures, at most once per Interval. Failed marks the check as wanted and
 * arms the timer unless a wait is already armed or the checker was cancelled. The timer's handler
 * calls Run, which calls Failed again when the check reports damage or throws.
 */
#include "broker/recovery_check.hpp"

#include <algorithm>
#include <utility>

RecoveryCheck::RecoveryCheck(boost::asio::io_context& io_, std::function<bool()> check_)
    : io(io_), timer(io_), check(std::move(check_))
{
}

void RecoveryCheck::Failed() noexcept
{
    wanted = true;
    if (armed || cancelled)
        return;
    stranded = false;
    try
    {
        Arm();
    }
    catch (...)
    {
        // No memory even for the wait: the loop is left, so that it can come
        // back here without the wait.
        stranded = true;
        io.stop();
    }
}

void RecoveryCheck::Cancel() noexcept
{
    cancelled = true;
    wanted = false;
    stranded = false;
    try
    {
        timer.cancel();
    }
    catch (...)
    {
    }
}

void RecoveryCheck::Arm()
{
    // Example: with a last run at 10.0 s and a failure at 10.3 s, the wait ends at 11.0 s. Before
    // any run, last_run is min, so the check runs now.
    timer.expires_at(std::max(DeadlineClock::now(), last_run + Interval));
    timer.async_wait([this](const boost::system::error_code& error) {
        armed = false;
        if (!error && !cancelled)
            Run();
    });
    armed = true;
}

void RecoveryCheck::Run()
{
    last_run = DeadlineClock::now();
    wanted = false;
    ++runs;
    bool whole = false;
    try
    {
        whole = check();
    }
    catch (...)
    {
    }
    if (!whole)
        Failed();
}
