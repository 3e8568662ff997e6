#include "avahi_allocator.hpp"
#include "avahi_client_keeper.hpp"
#include "zeroconf_no_bus.hpp"

#include <gtest/gtest.h>

#include <avahi-common/malloc.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace
{
    using namespace std::chrono_literals;

    class AvahiShortage : public ZeroconfNoBusTest
    {
    protected:
        void SetUp() override
        {
            ZeroconfNoBusTest::SetUp();
            Zeroconf::InstallAvahiAllocator();
        }
    };

    bool WaitFor(const std::atomic<int>& count, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (count.load() == 0)
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }
}

// The library's own allocator aborts the process when an allocation fails;
// the broker's reports it as the C library does.
TEST_F(AvahiShortage, FailedAllocationsReturnNull)
{
    char* kept = avahi_strdup("abc");
    ASSERT_NE(kept, nullptr);
    {
        Zeroconf::FailAvahiAllocations fail;
        EXPECT_EQ(avahi_malloc(16), nullptr);
        EXPECT_EQ(avahi_malloc0(16), nullptr);
        EXPECT_EQ(avahi_strdup("x"), nullptr);
        // A failed realloc leaves the old block as it was, the caller's.
        EXPECT_EQ(avahi_realloc(kept, 4096), nullptr);
        EXPECT_STREQ(kept, "abc");
        EXPECT_EQ(fail.Refused(), 4u);
    }
    {
        Zeroconf::FailAvahiAllocations fail(1);
        void* first = avahi_malloc(8);
        EXPECT_NE(first, nullptr);
        EXPECT_EQ(avahi_malloc(8), nullptr);
        avahi_free(first);
    }
    // Only the thread that asked is short.
    {
        Zeroconf::FailAvahiAllocations fail;
        void* elsewhere = nullptr;
        std::thread([&elsewhere] { elsewhere = avahi_malloc(8); }).join();
        EXPECT_NE(elsewhere, nullptr);
        avahi_free(elsewhere);
    }
    kept = static_cast<char*>(avahi_realloc(kept, 4096));
    ASSERT_NE(kept, nullptr);
    EXPECT_STREQ(kept, "abc");
    avahi_free(kept);
}

// A keeper started while memory runs short, at each allocation in turn:
// either it cannot start (and is inert), or its failed client is replaced on
// the poll's own timer. A timer left unmade by the shortage would mean that no
// client is ever made again.
TEST_F(AvahiShortage, KeeperStartedShortStillReplacesItsClient)
{
    Zeroconf::Retry retry;
    retry.period = 10ms;
    for (std::size_t allowed = 0;; ++allowed)
    {
        ASSERT_LT(allowed, 1000u);
        SCOPED_TRACE(allowed);
        std::atomic<int> released{0};
        Zeroconf::AvahiClientKeeper keeper({[](AvahiClient*, AvahiClientState) {}, [](int) {},
                                            [&released] { ++released; }},
                                           retry);
        bool started = false;
        std::size_t refused = 0;
        {
            Zeroconf::FailAvahiAllocations fail(allowed);
            started = keeper.Start();
            refused = fail.Refused();
        }
        if (started)
        {
            EXPECT_TRUE(WaitFor(released, 10s));
        }
        keeper.Stop();
        if (refused == 0)
        {
            EXPECT_TRUE(started);
            break;
        }
    }
}
