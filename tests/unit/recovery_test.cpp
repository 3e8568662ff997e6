// After a shortage of memory on the server thread, the broker serves again
// with nobody acting: its listeners accept and receive, its controllers are
// read and written, and the clients closed meanwhile are gone from its lists.
// A real server on a loopback port, with a controller on loopback.

#include "broker/publish_settings.hpp"
#include "broker/server.hpp"
#include "failing_allocations.hpp"
#include "in_process_broker.hpp"
#include "loopback_controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace
{
    using namespace std::chrono_literals;
    using loopback::ControllerReplyEnds;
    using loopback::EmptyCommandOverTls;
    using loopback::ShellReplyEnds;

    class RecoveryTest : public InProcessBrokerTest
    {
    protected:
        void SetUp() override
        {
            InProcessBrokerTest::SetUp();
            testing::internal::CaptureStderr();
            server = std::make_unique<Server>();
            loop = std::thread([this] { server->Run(&settings); });
        }

        void TearDown() override
        {
            FailingAllocations::Disarm();
            if (loop.joinable())
            {
                EXPECT_TRUE(OnLoop(server->Io(), [this] { server->Stop(); }));
                loop.join();
            }
            server.reset();
            said = testing::internal::GetCapturedStderr();
            InProcessBrokerTest::TearDown();
        }

        // A TLS client linked in cooked mode to the controller, which the
        // server has registered; false when that did not come about.
        bool Link(loopback::TlsClient& client)
        {
            if (!client.Connect(port, 10s))
                return Said("no TLS connection");
            const std::string open = "open 127.0.0.1 -p tcp --port " + std::to_string(controller.Port()) + "\r";
            const std::string opened = client.Exchange(open, ShellReplyEnds);
            if (opened != "~")
                return Said("open: " + opened);
            std::string list;
            const bool listed = Eventually(
                [&] { return (list = client.Exchange("open\r", ShellReplyEnds)).find("127.0.0.1") != std::string::npos; },
                5s);
            if (!listed)
                return Said("not listed: " + list);
            const std::string linked = client.Exchange("link -a 127.0.0.1 -p tcp -m 2\r", ShellReplyEnds);
            return linked == "~" || Said("link: " + linked);
        }

        static bool Said(const std::string& what)
        {
            ADD_FAILURE() << what;
            return false;
        }

        // Whether the server's check finds everything whole, asked on its thread.
        bool Whole()
        {
            bool whole = false;
            return OnLoop(server->Io(), [&] { whole = server->Recover(); }) && whole;
        }

        std::size_t Listed()
        {
            std::size_t listed = 0;
            OnLoop(server->Io(), [&] { listed = server->RequestorsListed(); });
            return listed;
        }

        std::unique_ptr<Server> server;
        PublishSettings settings;
        LoopbackController controller;
        std::thread loop;
        std::string said;
    };

    // Every allocation on the server thread fails for a while, as clients
    // come and go and the controller talks: once they succeed again, the
    // broker serves TLS, UDP and the controller, and the lists hold only
    // what is still there, all without any client or operator acting.
    TEST_F(RecoveryTest, AShortageThatLastsLeavesEverythingServingOnceItPasses)
    {
        loopback::TlsClient linked;
        ASSERT_TRUE(Link(linked));
        ASSERT_EQ(linked.Exchange("MG 1\r", ControllerReplyEnds), " MG 1 ok\r\n:");
        const std::size_t listed = Listed();

        ASSERT_TRUE(OnLoop(server->Io(), [] { FailingAllocations::FailFrom(0); }));
        for (int round = 0; round < 3; ++round)
        {
            // The controller's unsolicited bytes, a TLS client that goes, datagram clients.
            controller.Send("x");
            EmptyCommandOverTls(port, 300ms);
            loopback::UdpClient passing(port);
            passing.Exchange("\r", ShellReplyEnds, 300ms);
            passing.Exchange("quit\r", nullptr);
        }
        std::this_thread::sleep_for(1500ms);
        ASSERT_TRUE(OnLoop(server->Io(), [] { FailingAllocations::Disarm(); }, 10s));

        EXPECT_TRUE(Eventually([&] { return EmptyCommandOverTls(port, 2s) == "~"; }, 10s)) << "TLS";
        loopback::UdpClient after(port);
        EXPECT_TRUE(Eventually([&] { return after.Exchange("\r", ShellReplyEnds, 500ms) == "~"; }, 10s)) << "UDP";
        after.Exchange("quit\r", nullptr);
        EXPECT_EQ(linked.Exchange("MG 2\r", ControllerReplyEnds, 10s), " MG 2 ok\r\n:") << "the controller";
        bool whole = false;
        EXPECT_TRUE(Eventually([&] { return (whole = Whole()) && Listed() == listed; }, 10s))
            << Listed() << " listed, " << listed << " before; whole: " << whole;
    }

    // Each allocation in turn fails while the controller's unsolicited chunk
    // is handled: its read (and the line feed the TCP kind writes after each
    // chunk) may fail with it, but the controller is read and written again.
    TEST_F(RecoveryTest, AControllerReadThatCannotBeMadeAgainIsMadeByTheCheck)
    {
        loopback::TlsClient linked;
        ASSERT_TRUE(Link(linked));
        int failed = 0;
        for (long n = 0; n < 100; ++n)
        {
            const std::string command = "MG " + std::to_string(n) + "\r";
            ASSERT_TRUE(OnLoop(server->Io(), [n] { FailingAllocations::FailNth(n); }));
            controller.Send("x");
            std::this_thread::sleep_for(50ms);
            bool fired = false;
            ASSERT_TRUE(OnLoop(server->Io(), [&] { fired = FailingAllocations::Disarm(); }));
            if (!fired)
                break;
            ++failed;
            ASSERT_EQ(linked.Exchange(command, ControllerReplyEnds, 10s), " " + command.substr(0, command.size() - 1) + " ok\r\n:")
                << "allocation " << n;
        }
        EXPECT_GT(failed, 0);
    }
}
