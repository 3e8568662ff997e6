#pragma once

#include "avahi_client_keeper.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

// Points the discovery client library at a bus that is not there: the address
// the daemon tests use (the bus library reads it once per process), while no
// bus is there, so no callback runs.
class ZeroconfNoBusTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        had = old != nullptr;
        if (had)
            saved = old;
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS",
                 ("unix:path=/tmp/korvo-zeroconf-" + std::to_string(::getpid()) + "/bus").c_str(), 1);
    }

    void TearDown() override
    {
        if (had)
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
        else
            ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }

private:
    bool had = false;
    std::string saved;
};

// A clock the test drives for the discovery clients' retries: what they ask
// to run later waits until Advance has moved past its time. Thread-safe: the
// clients ask from their poll's threads.
class DrivenClock
{
public:
    using Duration = std::chrono::milliseconds;

    Zeroconf::Retry Retry(Duration period)
    {
        Zeroconf::Retry retry;
        retry.period = period;
        retry.after = [this](Duration delay, std::function<void()> again) {
            std::lock_guard<std::mutex> lock(mutex);
            asked.push_back(delay);
            waiting.push_back({now + delay, std::move(again)});
        };
        return retry;
    }

    // Moves the clock on and runs, on this thread, whatever came due.
    void Advance(Duration step)
    {
        std::vector<std::function<void()>> due;
        {
            std::lock_guard<std::mutex> lock(mutex);
            now += step;
            for (auto it = waiting.begin(); it != waiting.end();)
            {
                if (it->first <= now)
                {
                    due.push_back(std::move(it->second));
                    it = waiting.erase(it);
                }
                else
                    ++it;
            }
        }
        // Not under the clock's lock: each takes its poll's lock, under which
        // its client asks again.
        for (auto& again : due)
            again();
    }

    std::size_t Waiting()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return waiting.size();
    }

    // The delay of every request so far.
    std::vector<Duration> Asked()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return asked;
    }

private:
    std::mutex mutex;
    Duration now{0};
    std::vector<std::pair<Duration, std::function<void()>>> waiting;
    std::vector<Duration> asked;
};
