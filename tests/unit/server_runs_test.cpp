// A restart short of memory never ends the broker: a run that cannot be torn
// down or set up is made again after a pause, with the settings it had. At
// the first start, the same failure ends the runs with status 1.

#include "broker/publish_settings.hpp"
#include "broker/server.hpp"
#include "broker/server_runs.hpp"
#include "discovery/zeroconf_manager.hpp"
#include "failing_allocations.hpp"
#include "in_process_broker.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace
{
    using namespace std::chrono_literals;
    using loopback::EmptyCommandOverTls;
    using loopback::EmptyCommandOverUdp;

    class ServerRunsTest : public InProcessBrokerTest
    {
    protected:
        void SetUp() override
        {
            InProcessBrokerTest::SetUp();
            settings.name = "lab";
            settings.port = 23;
            runs.SetPause([this](std::chrono::milliseconds) {
                ++paused;
                std::this_thread::sleep_for(5ms);
            });
        }

        // Short bounds, tried again: a run whose set-up failed has its listeners
        // open until it goes, and nobody accepts there.
        bool Served()
        {
            return EmptyCommandOverTls(port, 500ms) == "~" && EmptyCommandOverUdp(port, 300ms) == "~";
        }

        PublishSettings settings;
        ServerRuns runs{settings};
        RunsWatch watch{runs};
        std::atomic<int> paused{0};
    };

    TEST_F(ServerRunsTest, ARestartThatCannotBeSetUpIsMadeAgainAfterAPause)
    {
        testing::internal::CaptureStderr();
        std::atomic<int> status{-1};
        std::thread thread([&] { status = runs.Run(); });
        ASSERT_TRUE(Eventually([&] { return Served(); }, 20s));

        // Every allocation of the first of a restart (the tear-down, the new
        // server, its discovery, its listeners), then every 97th (most are the
        // sockets' states, made alike).
        int failed = 0;
        for (long n = 0; n < 100000; n += n < 150 ? 1 : 97)
        {
            SCOPED_TRACE("allocation " + std::to_string(n) + " of the restart");
            const int before = watch.Made();
            ASSERT_TRUE(watch.OnCurrent([n](Server& server) {
                FailingAllocations::FailNth(n);
                server.Restart();
            }));
            ASSERT_TRUE(Eventually([&] { return watch.Made() > before && Served(); }, 20s)) << "status " << status;
            bool fired = false;
            ASSERT_TRUE(watch.OnCurrent([&](Server&) { fired = FailingAllocations::Disarm(); }));
            if (!fired)
                break;
            ++failed;
        }
        ASSERT_TRUE(watch.OnCurrent([](Server& server) { server.Stop(); }));
        thread.join();
        ZeroconfManager::AwaitRetired(5s);
        const std::string said = testing::internal::GetCapturedStderr();

        EXPECT_EQ(status, 0);
        EXPECT_GT(failed, 50);
        EXPECT_GT(paused, 0) << "some set-up failed and was made again";
        EXPECT_EQ(settings.name, "lab");
        EXPECT_NE(said.find("korvo: cannot restart just now: std::bad_alloc; trying again in 1 s"),
                  std::string::npos);
    }

    TEST_F(ServerRunsTest, AFirstRunThatCannotBeSetUpEndsTheRunsWithOneLine)
    {
        testing::internal::CaptureStderr();
        int status = -1;
        std::thread thread([&] {
            FailingAllocations::FailNth(0);
            status = runs.Run();
            FailingAllocations::Disarm();
        });
        thread.join();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, 1);
        EXPECT_EQ(said, "korvo: std::bad_alloc\n");
        EXPECT_EQ(paused, 0);
    }
}
