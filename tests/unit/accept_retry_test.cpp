// A failure while the next TLS accept is set up (no memory for its context)
// costs no later client: the server's check sets the accept up again. A real
// server on a loopback port, kept off any bus.

#include "broker/openssl_allocations.hpp"
#include "broker/publish_settings.hpp"
#include "broker/server.hpp"
#include "broker/tls_context_cache.hpp"
#include "failing_allocations.hpp"
#include "in_process_broker.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace
{
    namespace asio = boost::asio;
    using loopback::EmptyCommandOverTls;
    using loopback::EmptyCommandOverUdp;

    class AcceptRetryTest : public InProcessBrokerTest
    {
    };

    // Each allocation in turn, over the life of a TLS and a UDP client, fails
    // once on the server thread: whatever it costs those clients, the next ones
    // are served (no listener left idle, no handshake place kept by a client gone).
    TEST_F(AcceptRetryTest, AFailedAllocationAnywhereInAClientsLifeLeavesTheListenersServing)
    {
        Server server;
        PublishSettings settings;
        testing::internal::CaptureStderr();
        std::thread loop([&] { server.Run(&settings); });
        const auto on_loop = [&](const std::function<void()>& work) { return OnLoop(server.Io(), work); };

        int failed = 0;
        std::string unserved;
        for (long n = 0; n < 2000; ++n)
        {
            ASSERT_TRUE(on_loop([n] { FailingAllocations::FailNth(n); }));
            EmptyCommandOverTls(port, std::chrono::seconds(3));
            EmptyCommandOverUdp(port, std::chrono::milliseconds(300));
            bool fired = false;
            ASSERT_TRUE(on_loop([&] { fired = FailingAllocations::Disarm(); }));
            if (!fired)
                break;
            ++failed;
            if (EmptyCommandOverTls(port, std::chrono::seconds(5)) != "~")
                unserved += " TLS after " + std::to_string(n);
            if (EmptyCommandOverUdp(port, std::chrono::seconds(2)).find('~') == std::string::npos)
                unserved += " UDP after " + std::to_string(n);
            if (unserved.size() > 200)
                break;
        }

        ASSERT_TRUE(on_loop([&] { server.Stop(); }));
        loop.join();
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(unserved, "") << said;
        EXPECT_GT(failed, 20);
    }

    TEST_F(AcceptRetryTest, ANextAcceptThatCannotBeSetUpIsTriedAgainAndTheClientInHandIsServed)
    {
        ASSERT_TRUE(FailingAllocations::OpenSslWatched());
        // A pair this new is loaded again at every accept, and a load that fails
        // leaves the context before it serving: once it is older, the next
        // accept's connection itself is what cannot be made.
        std::this_thread::sleep_for(TlsContextCache::Settling);
        Server server;
        PublishSettings settings;
        // Runs first once the loop runs: the listener and its first accept are
        // set up by then, so the next OpenSSL allocation on the server thread is
        // the one for the accept after the first client's.
        std::atomic<bool> armed{false};
        asio::post(server.Io(), [&] {
            OpenSslAllocations::FailNth(0);
            armed = true;
        });
        std::atomic<unsigned long> failures{0};
        testing::internal::CaptureStderr();
        std::thread loop([&] { server.Run(&settings); });

        for (int i = 0; i < 1000 && !armed; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(armed);
        const std::string first = EmptyCommandOverTls(port, std::chrono::seconds(10));
        const std::string second = EmptyCommandOverTls(port, std::chrono::seconds(10));

        std::atomic<bool> stopped{false};
        asio::post(server.Io(), [&] {
            OpenSslAllocations::FailNth(-1);
            failures = OpenSslAllocations::Failures();
            server.Stop();
            stopped = true;
        });
        loop.join();
        const std::string said = testing::internal::GetCapturedStderr();

        EXPECT_EQ(failures, 1u);
        EXPECT_NE(said.find("korvo: cannot wait for the next TLS client: "), std::string::npos) << said;
        EXPECT_EQ(first, "~") << "the client in hand";
        EXPECT_EQ(second, "~") << "the client after the failure";
    }
}
