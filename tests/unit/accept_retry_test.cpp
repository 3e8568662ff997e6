// A failure while the next TLS accept is set up (no memory for its context)
// costs no later client: the acceptor tries again after a pause. A real
// server on a loopback port, kept off any bus.

#include "broker/locations.hpp"
#include "broker/openssl_allocations.hpp"
#include "broker/publish_settings.hpp"
#include "broker/self_signed_certificate.hpp"
#include "broker/server.hpp"
#include "broker/tls_context_cache.hpp"
#include "failing_allocations.hpp"
#include "zeroconf_no_bus.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

namespace
{
    namespace asio = boost::asio;
    using asio::ip::tcp;

    // Connects, finishes the handshake, sends an empty command line and reads
    // until its reply ends; what came back, or "" when `bound` passed first.
    std::string EmptyCommandOverTls(unsigned short port, std::chrono::seconds bound)
    {
        asio::io_context io;
        asio::ssl::context context(asio::ssl::context::tls_client);
        context.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<tcp::socket> stream(io, context);
        std::string reply;
        char buffer[256];
        std::function<void()> read = [&] {
            stream.async_read_some(asio::buffer(buffer), [&](const boost::system::error_code& error, std::size_t n) {
                if (error)
                    return;
                reply.append(buffer, n);
                if (reply.find('~') == std::string::npos)
                    read();
            });
        };
        stream.lowest_layer().async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                                            [&](const boost::system::error_code& error) {
            if (error)
                return;
            stream.async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& error) {
                if (error)
                    return;
                asio::async_write(stream, asio::buffer("\r", 1),
                                  [&](const boost::system::error_code&, std::size_t) {});
                read();
            });
        });
        io.run_for(bound);
        return reply.find('~') == std::string::npos ? std::string() : reply;
    }

    // Sends an empty command line from a new UDP port; the reply, or "" when `bound` passed first.
    std::string EmptyCommandOverUdp(unsigned short port, std::chrono::milliseconds bound)
    {
        asio::io_context io;
        asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        const asio::ip::udp::endpoint broker(asio::ip::make_address("127.0.0.1"), port);
        socket.send_to(asio::buffer("\r", 1), broker);
        char buffer[512];
        std::string reply;
        socket.async_receive(asio::buffer(buffer), [&](const boost::system::error_code& error, std::size_t n) {
            if (!error)
                reply.assign(buffer, n);
        });
        io.run_for(bound);
        return reply;
    }

    unsigned short FreeLoopbackPort()
    {
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        return probe.local_endpoint().port();
    }

    class AcceptRetryTest : public ZeroconfNoBusTest
    {
    protected:
        void SetUp() override
        {
            ZeroconfNoBusTest::SetUp();
            char pattern[] = "/tmp/korvo-accept-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            root = pattern;
            Locations::SetSettingsFolder(root);
            std::ofstream(root + "/korvo.xml")
                << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<dhcp><timeout>0</timeout></dhcp>";
            ASSERT_TRUE(CreateSelfSignedCertificate());
            port = FreeLoopbackPort();
            Locations::SetClientPort(port);
        }

        void TearDown() override
        {
            Locations::SetSettingsFolder("/usr/share/Tarvo/korvo");
            Locations::SetClientPort(23);
            boost::system::error_code ignored;
            boost::filesystem::remove_all(root, ignored);
            ZeroconfNoBusTest::TearDown();
        }

        std::string root;
        unsigned short port = 0;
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
        const auto on_loop = [&](std::function<void()> work) {
            std::atomic<bool> done{false};
            asio::post(server.Io(), [&] {
                work();
                done = true;
            });
            for (int i = 0; i < 1000 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return done.load();
        };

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
