#include "broker/udp_socket_muxer.hpp"

#include "broker/locations.hpp"
#include "broker/server.hpp"
#include "broker/udp_requestor.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

// Shell replies to a UDP client of a real server's muxer, on loopback: each
// reply is one datagram, and one that cannot be a datagram is an error reply.

namespace
{
    namespace asio = boost::asio;
    using asio::ip::udp;
    using Clock = std::chrono::steady_clock;

    // The largest UDP payload over IPv4, spelled out so that a changed constant shows.
    constexpr std::size_t LargestDatagram = 65507;

    class UdpRepliesTest : public ::testing::Test
    {
    protected:
        std::string root;
        std::unique_ptr<Server> server;
        boost::shared_ptr<UdpSocketMuxer> muxer;
        udp::endpoint broker;
        std::unique_ptr<udp::socket> client;

        void SetUp() override
        {
            char pattern[] = "/tmp/korvo-udp-replies-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            root = pattern;
            Locations::SetSettingsFolder(root);
            Locations::SetClientPort(0);
            std::ofstream(root + "/korvo.xml")
                << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<dhcp><timeout>0</timeout></dhcp>";
            server = std::make_unique<Server>();
            muxer = boost::make_shared<UdpSocketMuxer>(server->Io(), "127.0.0.1", *server);
            muxer->StartReceive();
            broker = muxer->LocalEndpoint();
            client = std::make_unique<udp::socket>(server->Io(), udp::endpoint(broker.address(), 0));
            client->non_blocking(true);
        }

        void TearDown() override
        {
            client.reset();
            muxer->Close();
            server->Io().restart();
            server->Io().poll();
            muxer.reset();
            server.reset();
            Locations::SetSettingsFolder("/usr/share/Tarvo/korvo");
            Locations::SetClientPort(23);
            boost::system::error_code ignored;
            boost::filesystem::remove_all(root, ignored);
        }

        // A shell line, in datagrams of one client read each.
        void SendLine(const std::string& line)
        {
            for (std::size_t at = 0; at < line.size(); at += Requestor::ReadSize)
            {
                const std::string part = line.substr(at, Requestor::ReadSize);
                client->send_to(asio::buffer(part), broker);
                // The muxer's socket must not drop a part of the line.
                server->Io().restart();
                server->Io().poll();
            }
        }

        // The next datagram for the client, or none within a bounded wait.
        std::optional<std::string> Receive()
        {
            std::vector<char> data(65536);
            const auto end = Clock::now() + std::chrono::seconds(5);
            while (Clock::now() < end)
            {
                server->Io().restart();
                server->Io().run_one_for(std::chrono::milliseconds(2));
                boost::system::error_code ec;
                const std::size_t size = client->receive(asio::buffer(data), 0, ec);
                if (!ec)
                    return std::string(data.data(), size);
            }
            return std::nullopt;
        }
    };

    // The reply to "te" quotes the client's own word, so its length is the
    // test's to choose: up to the largest datagram it arrives whole, one byte
    // more and it is an error reply whose reason "te" gives.
    TEST_F(UdpRepliesTest, AReplyLongerThanADatagramBecomesAnErrorReply)
    {
        const std::string quoted = "invalid MAC address '";
        const std::string ending = "'\r\n~";
        for (const std::size_t length : {LargestDatagram - 1, LargestDatagram, LargestDatagram + 1,
                                         LargestDatagram + 20})
        {
            SCOPED_TRACE(length);
            const std::string word(length - quoted.size() - ending.size(), 'X');
            SendLine("assign --clear " + word + "\r");
            ASSERT_EQ(Receive(), "\\");
            SendLine("te\r");
            const std::optional<std::string> reply = Receive();
            ASSERT_TRUE(reply);
            if (length <= LargestDatagram)
            {
                EXPECT_EQ(reply->size(), length);
                EXPECT_EQ(*reply, quoted + word + ending);
                continue;
            }
            EXPECT_EQ(*reply, "\\");
            SendLine("te\r");
            EXPECT_EQ(Receive(), "reply too long for a datagram: TLS carries it\r\n~");
            // The client goes on as before.
            SendLine("noip --timeout\r");
            EXPECT_EQ(Receive(), "0\r\n~");
        }
    }
}
