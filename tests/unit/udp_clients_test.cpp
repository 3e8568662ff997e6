#include "broker/udp_socket_muxer.hpp"

#include "broker/locations.hpp"
#include "broker/requestor.hpp"
#include "broker/server.hpp"
#include "broker/udp_requestor.hpp"
#include "failing_allocations.hpp"
#include "fakes.hpp"

#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

// The UDP client table and the error-reply budget of a real server's muxer,
// with clients on loopback and a clock the test drives.

namespace
{
    namespace asio = boost::asio;
    using asio::ip::udp;
    using Clock = std::chrono::steady_clock;

    // The bound on UDP clients as the broker promises it, spelled out here so
    // that a changed constant shows.
    constexpr std::size_t KeptClients = 4096;

    TEST(ErrorReplyBudget, TenInAnySecond)
    {
        ErrorReplyBudget budget;
        const Clock::time_point start{};
        const auto at = [&](int ms) { return start + std::chrono::milliseconds(ms); };
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(budget.Take(at(i * 10))) << i;
        EXPECT_FALSE(budget.Take(at(100)));
        EXPECT_FALSE(budget.Take(at(999)));
        // A second after the first one, one more may go; the second after that.
        EXPECT_TRUE(budget.Take(at(1000)));
        EXPECT_FALSE(budget.Take(at(1005)));
        EXPECT_TRUE(budget.Take(at(1010)));
        // Refusals do not count: after a quiet second all ten are back.
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(budget.Take(at(5000 + i))) << i;
        EXPECT_FALSE(budget.Take(at(5010)));
    }

    class UdpClientsTest : public ::testing::Test
    {
    protected:
        std::string root;
        std::unique_ptr<Server> server;
        boost::shared_ptr<UdpSocketMuxer> muxer;
        udp::endpoint broker;
        Clock::time_point now{};

        void SetUp() override
        {
            char pattern[] = "/tmp/korvo-udp-clients-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            root = pattern;
            Locations::SetSettingsFolder(root);
            Locations::SetClientPort(0);
            std::ofstream(root + "/korvo.xml")
                << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<dhcp><timeout>0</timeout></dhcp>";
            server = std::make_unique<Server>();
            muxer = boost::make_shared<UdpSocketMuxer>(server->Io(), "127.0.0.1", *server);
            muxer->SetClock([this] { return now; });
            muxer->StartReceive();
            broker = muxer->LocalEndpoint();
        }

        void TearDown() override
        {
            muxer->Close();
            Run();
            muxer.reset();
            server.reset();
            Locations::SetSettingsFolder("/usr/share/Tarvo/korvo");
            Locations::SetClientPort(23);
            boost::system::error_code ignored;
            boost::filesystem::remove_all(root, ignored);
        }

        void Run()
        {
            server->Io().restart();
            server->Io().poll();
            server->Io().restart();
        }

        // Runs the loop until the muxer has handled what was sent (bounded).
        template <typename Condition>
        bool RunUntil(Condition done)
        {
            const auto end = Clock::now() + std::chrono::seconds(10);
            while (!done() && Clock::now() < end)
            {
                server->Io().restart();
                server->Io().run_one_for(std::chrono::milliseconds(2));
            }
            return done();
        }

        // As RunUntil, in a loop like the server's: a failure that escapes a
        // handler asks for the server's check.
        bool RunLikeTheServerUntil(const std::function<bool()>& done,
                                   std::chrono::milliseconds bound = std::chrono::seconds(10))
        {
            const auto end = Clock::now() + bound;
            while (!done() && Clock::now() < end)
            {
                // A driven clock moves on too, or the check's next run never comes.
                if (DeadlineClock::driven)
                    DeadlineClock::Advance(std::chrono::milliseconds(10));
                try
                {
                    server->Io().restart();
                    server->Io().run_one_for(std::chrono::milliseconds(2));
                }
                catch (const std::exception&)
                {
                    server->HandlerFailed();
                    // Not one of the server's own: its part of the check is made here.
                    muxer->EnsureReceiving();
                }
            }
            return done();
        }

        std::unique_ptr<udp::socket> Client()
        {
            auto socket = std::make_unique<udp::socket>(server->Io(), udp::endpoint(broker.address(), 0));
            socket->non_blocking(true);
            return socket;
        }

        void Send(udp::socket& socket, const std::string& text)
        {
            socket.send_to(asio::buffer(text), broker);
        }

        // A shell line, in datagrams of one client read each.
        void SendLine(udp::socket& socket, const std::string& line)
        {
            for (std::size_t at = 0; at < line.size(); at += Requestor::ReadSize)
            {
                Send(socket, line.substr(at, Requestor::ReadSize));
                // The muxer's socket must not drop a part of the line.
                Run();
            }
        }

        // The next datagram for this client, once the broker has had its turn.
        std::optional<std::string> Receive(udp::socket& socket)
        {
            std::vector<char> data(65536);
            std::optional<std::string> got;
            RunUntil([&] {
                // Asked once more at the end: the next datagram is not to be taken then.
                if (got)
                    return true;
                boost::system::error_code ec;
                const std::size_t size = socket.receive(asio::buffer(data), 0, ec);
                if (!ec)
                    got = std::string(data.data(), size);
                return got.has_value();
            });
            return got;
        }

        // Opens a UDP controller as resource 1. Nothing is sent to it unless a
        // client writes to it, so no one needs to listen there.
        void OpenController(unsigned short port = 9)
        {
            const auto shell = Client();
            Send(*shell, "open 127.0.0.1 --port " + std::to_string(port) + "\r");
            ASSERT_EQ(Receive(*shell), std::optional<std::string>("~"));
            ASSERT_TRUE(RunUntil([&] { return !server->ResourceList(false).empty(); }));
            Send(*shell, "quit\r");
            ASSERT_TRUE(RunUntil([&] { return muxer->Clients() == 0; }));
        }

        // Fills the table with clients that each sent one datagram from a port
        // of their own and went away (as forged sources would).
        void Fill(const std::string& text)
        {
            unsigned short port = 20000;
            while (muxer->Clients() < KeptClients)
            {
                ASSERT_LT(port, 60000);
                udp::socket once(server->Io());
                once.open(udp::v4());
                boost::system::error_code taken;
                once.bind(udp::endpoint(broker.address(), port++), taken);
                if (taken)
                    continue;
                const std::size_t before = muxer->Clients();
                once.send_to(asio::buffer(text), broker);
                ASSERT_TRUE(RunUntil([&] { return muxer->Clients() > before; }));
            }
        }
    };

    // Each allocation in turn fails once while the idle timer closes a datagram
    // client linked to a controller (in a loop like the server's): the close is
    // tried again until the client has left the muxer's table, which nothing
    // else would ever empty.
    TEST_F(UdpClientsTest, AnIdleCloseThatFailsIsTriedAgainUntilTheClientIsGone)
    {
        DeadlineClock::Drive();
        OpenController();
        int failed = 0;
        std::string kept;
        for (long n = 0; n < 200; ++n)
        {
            const auto client = Client();
            Send(*client, "admin -t 1000\r");
            ASSERT_EQ(Receive(*client), std::optional<std::string>("1000\r\n~"));
            // The timeout counts from the next datagram on, which links the client.
            Send(*client, "link --id 1\r");
            ASSERT_TRUE(Receive(*client).has_value());
            fakes::ElapseLikeTheServer(server->Io(), std::chrono::milliseconds(1000), n);
            const bool fired = FailingAllocations::Disarm();
            if (fired)
            {
                ++failed;
                fakes::ElapseLikeTheServer(server->Io(), std::chrono::milliseconds(1000));
                if (muxer->Clients() != 0)
                {
                    kept += " " + std::to_string(n);
                    break;
                }
            }
            if (!fired)
            {
                EXPECT_EQ(muxer->Clients(), 0u);
                break;
            }
        }
        EXPECT_EQ(kept, "") << "still in the table after these allocations failed";
        EXPECT_GT(failed, 0);
    }

    // Each allocation in turn fails while a client linked to a controller
    // quits: should its close fail halfway (no memory to post its removal),
    // the client still leaves the muxer's table, where it would have had the
    // datagrams of its address and port ignored for good, and the server's
    // check takes it off the server's list.
    TEST_F(UdpClientsTest, AClientWhoseRemovalCannotBePostedLeavesEveryListAllTheSame)
    {
        int failed = 0;
        for (long n = 0; n < 200; ++n)
        {
            OpenController();
            const auto client = Client();
            Send(*client, "link -a 127.0.0.1\r");
            ASSERT_TRUE(Receive(*client).has_value());
            FailingAllocations::FailNth(n);
            Send(*client, "quit\r");
            RunLikeTheServerUntil([&] { return muxer->Clients() == 0; });
            if (!FailingAllocations::Disarm())
                break;
            ++failed;
            EXPECT_TRUE(RunLikeTheServerUntil([&] { return muxer->Clients() == 0 && server->RequestorsListed() == 0; }))
                << "allocation " << n << ": " << muxer->Clients() << " in the table, "
                << server->RequestorsListed() << " listed";
        }
        EXPECT_GT(failed, 0);
    }

    // Each allocation in turn fails while a new client's first datagram is
    // handled: the client is made whole (in the muxer's table and on the
    // server's list) or not at all, and its next datagram is served.
    TEST_F(UdpClientsTest, ANewClientIsAddedWholeOrNotAtAll)
    {
        int failed = 0;
        for (long n = 0; n < 200; ++n)
        {
            const auto client = Client();
            // Nothing of the test's own allocates while the failure is armed.
            std::string replies;
            replies.reserve(4096);
            const auto replied = [&](const std::string& text) {
                return [&, text] {
                    char data[512];
                    boost::system::error_code ec;
                    const std::size_t size = client->receive(asio::buffer(data), 0, ec);
                    if (!ec)
                        replies.append(data, size);
                    return replies.find(text) != std::string::npos;
                };
            };
            // Made before the failure is armed: only the server's allocations count.
            const std::function<bool()> first_reply = replied("~");
            FailingAllocations::FailNth(n);
            Send(*client, "\r");
            RunLikeTheServerUntil(first_reply, std::chrono::milliseconds(200));
            if (!FailingAllocations::Disarm())
                break;
            ++failed;
            SCOPED_TRACE("allocation " + std::to_string(n));
            EXPECT_TRUE(RunLikeTheServerUntil([&] { return muxer->Clients() == server->RequestorsListed(); }))
                << muxer->Clients() << " in the table, " << server->RequestorsListed() << " listed";
            Send(*client, "admin -c\r");
            EXPECT_TRUE(RunLikeTheServerUntil(replied("2\r\n~"))) << replies;
            Send(*client, "quit\r");
            EXPECT_TRUE(RunLikeTheServerUntil([&] { return muxer->Clients() == 0 && server->RequestorsListed() == 0; }));
        }
        EXPECT_GT(failed, 0);
    }

    TEST_F(UdpClientsTest, ErrorRepliesBeyondTheBudgetAreNotSentButTheLastErrorIsKept)
    {
        const auto client = Client();
        for (std::size_t i = 0; i < ErrorReplyBudget::PerSecond; ++i)
        {
            Send(*client, "bogus\r");
            EXPECT_EQ(Receive(*client), std::optional<std::string>("\\")) << i;
        }
        // The next errors get no reply: the first datagram back answers the command after them.
        Send(*client, "bogus\r");
        Send(*client, "\033R");
        Send(*client, "unlinked raw bytes");
        Send(*client, "\033S");

        // Successful replies never count; the error is still there to read.
        Send(*client, "admin -c\r");
        EXPECT_EQ(Receive(*client), std::optional<std::string>("2\r\n~"));
        Send(*client, "te\r");
        EXPECT_EQ(Receive(*client), std::optional<std::string>("invalid korvo command\r\n~"));

        now += std::chrono::seconds(1);
        Send(*client, "bogus\r");
        EXPECT_EQ(Receive(*client), std::optional<std::string>("\\"));
    }

    TEST_F(UdpClientsTest, AFullTableMakesRoomByClosingTheOldestClientWithNothingToLose)
    {
        const auto oldest = Client();
        const auto second = Client();
        Send(*oldest, "admin -t 123456\r");
        ASSERT_EQ(Receive(*oldest), std::optional<std::string>("123456\r\n~"));
        Send(*second, "admin -t 654321\r");
        ASSERT_EQ(Receive(*second), std::optional<std::string>("654321\r\n~"));
        Fill("admin -t 0\r");

        const auto newcomer = Client();
        Send(*newcomer, "admin -v\r");
        EXPECT_EQ(Receive(*newcomer), std::optional<std::string>("2.1.19\r\n~"));
        EXPECT_EQ(muxer->Clients(), KeptClients);
        // The second oldest kept its session; the oldest lost it.
        Send(*second, "admin -t\r");
        EXPECT_EQ(Receive(*second), std::optional<std::string>("654321\r\n~"));
        Send(*oldest, "admin -t\r");
        EXPECT_EQ(Receive(*oldest), std::optional<std::string>("600000\r\n~"));
    }

    TEST_F(UdpClientsTest, AModeOrALinkAloneIsNothingToLoseAndTheLastDatagramDecidesTheAge)
    {
        OpenController();
        // Oldest of all, but linked: it goes only when no client without a link can.
        const auto linked = Client();
        Send(*linked, "admin -t 333333\r");
        ASSERT_EQ(Receive(*linked), std::optional<std::string>("333333\r\n~"));
        Send(*linked, "link --id 1\r");
        ASSERT_EQ(Receive(*linked), std::optional<std::string>("1\r\n~"));
        const auto first = Client();
        Send(*first, "admin -t 111111\r");
        ASSERT_EQ(Receive(*first), std::optional<std::string>("111111\r\n~"));
        const auto second = Client();
        Send(*second, "admin -t 222222\r");
        ASSERT_EQ(Receive(*second), std::optional<std::string>("222222\r\n~"));
        // Clients that each switched to a pass-through mode and hold nothing.
        Fill("\033C");
        // The first client speaks again: now its last datagram is the newest.
        Send(*first, "admin -t\r");
        ASSERT_EQ(Receive(*first), std::optional<std::string>("111111\r\n~"));

        // The first newcomer takes the second client's place, the next ones
        // those of clients in cooked mode.
        for (int i = 0; i < 3; ++i)
        {
            const auto newcomer = Client();
            Send(*newcomer, "admin -v\r");
            EXPECT_EQ(Receive(*newcomer), std::optional<std::string>("2.1.19\r\n~")) << i;
        }
        EXPECT_EQ(muxer->Clients(), KeptClients);
        Send(*first, "admin -t\r");
        EXPECT_EQ(Receive(*first), std::optional<std::string>("111111\r\n~"));
        Send(*linked, "admin -t\r");
        EXPECT_EQ(Receive(*linked), std::optional<std::string>("333333\r\n~"));
        Send(*second, "admin -t\r");
        EXPECT_EQ(Receive(*second), std::optional<std::string>("600000\r\n~"));
    }

    TEST_F(UdpClientsTest, AFullTableOfSubscribersIgnoresANewcomer)
    {
        OpenController();
        // Linked in raw mode, nothing held: the one client that can make room.
        const auto raw = Client();
        Send(*raw, "link --id 1 -m 1\r");
        ASSERT_EQ(Receive(*raw), std::optional<std::string>("~"));
        const auto subscriber = Client();
        Send(*subscriber, "admin -t 123456\r");
        ASSERT_EQ(Receive(*subscriber), std::optional<std::string>("123456\r\n~"));
        Fill("link --id 1\r\033M");
        Send(*subscriber, "link --id 1\r\033M");
        ASSERT_EQ(Receive(*subscriber), std::optional<std::string>("1\r\n~"));

        // It takes the raw client's place and subscribes too: now nobody can make room.
        const auto first = Client();
        Send(*first, "admin -v\r");
        EXPECT_EQ(Receive(*first), std::optional<std::string>("2.1.19\r\n~"));
        Send(*first, "link --id 1\r");
        EXPECT_EQ(Receive(*first), std::optional<std::string>("1\r\n~"));
        Send(*first, "\033M");

        const auto newcomer = Client();
        Send(*newcomer, "admin -v\r");
        // Handled and dropped: the table is as it was, and nothing comes back.
        const auto probe_sent = Clock::now();
        RunUntil([&] { return Clock::now() - probe_sent > std::chrono::milliseconds(50); });
        EXPECT_EQ(muxer->Clients(), KeptClients);
        char data[64];
        boost::system::error_code nothing;
        newcomer->receive(asio::buffer(data), 0, nothing);
        EXPECT_EQ(nothing, asio::error::would_block);
        // The clients that were there keep their sessions.
        Send(*subscriber, "admin -t\r");
        EXPECT_EQ(Receive(*subscriber), std::optional<std::string>("123456\r\n~"));
    }

    // A datagram reaches the session whole, in chunks of a TLS read's size:
    // a line across a chunk's end is one line, up to the longest datagram.
    TEST_F(UdpClientsTest, ALongDatagramReachesTheSessionWhole)
    {
        constexpr std::size_t LargestDatagram = 65507;
        const auto padded = [](std::size_t length, const std::string& line) {
            return std::string(length - line.size(), ' ') + line;
        };
        std::string commands;
        for (int i = 0; i < 100; ++i)
            commands += "admin -c\r";
        struct Case
        {
            const char* name;
            std::string datagram;
            int answers;  // each "2\r\n~"; then the line's own answer
            std::string answer;
        };
        const Case cases[] = {
            {"one byte past a chunk", padded(451, "admin -v\r"), 0, "2.1.19\r\n~"},
            // The 50th command straddles the first chunk's end.
            {"many lines", padded(7, "") + commands + "admin -v\r", 100, "2.1.19\r\n~"},
            {"the longest", padded(LargestDatagram, "admin -v\r"), 0, "2.1.19\r\n~"},
        };
        for (const Case& sent : cases)
        {
            SCOPED_TRACE(sent.name);
            const auto client = Client();
            Send(*client, sent.datagram);
            // Nothing of it is left over to spoil the next line.
            Send(*client, "te\r");
            for (int i = 0; i < sent.answers; ++i)
                ASSERT_EQ(Receive(*client), std::optional<std::string>("2\r\n~")) << i;
            EXPECT_EQ(Receive(*client), std::optional<std::string>(sent.answer));
            EXPECT_EQ(Receive(*client), std::optional<std::string>("~"));
        }
    }

    // In raw mode every byte of a long datagram reaches the controller, in order.
    TEST_F(UdpClientsTest, ALongRawDatagramReachesTheControllerWhole)
    {
        udp::socket controller(server->Io(), udp::endpoint(broker.address(), 0));
        controller.non_blocking(true);
        OpenController(controller.local_endpoint().port());
        const auto client = Client();
        Send(*client, "link --id 1 -m 1\r");
        ASSERT_EQ(Receive(*client), std::optional<std::string>("~"));

        std::string bytes;
        for (std::size_t i = 0; i < 4000; ++i)
            bytes += static_cast<char>('A' + i % 26);
        Send(*client, bytes);
        std::string received;
        std::vector<char> data(65536);
        RunUntil([&] {
            boost::system::error_code ec;
            const std::size_t size = controller.receive(asio::buffer(data), 0, ec);
            if (!ec)
                received.append(data.data(), size);
            return received.size() >= bytes.size();
        });
        EXPECT_EQ(received, bytes);
    }

    // The reply to "te" quotes the client's own word, so its length is the
    // test's to choose: up to the largest UDP payload over IPv4 (spelled out,
    // so that a changed constant shows) it arrives whole, one byte more and it
    // is an error reply whose reason "te" gives.
    TEST_F(UdpClientsTest, AReplyLongerThanADatagramBecomesAnErrorReply)
    {
        constexpr std::size_t LargestDatagram = 65507;
        const auto client = Client();
        const std::string quoted = "invalid MAC address '";
        const std::string ending = "'\r\n~";
        for (const std::size_t length : {LargestDatagram - 1, LargestDatagram, LargestDatagram + 1,
                                         LargestDatagram + 20})
        {
            SCOPED_TRACE(length);
            const std::string word(length - quoted.size() - ending.size(), 'X');
            SendLine(*client, "assign --clear " + word + "\r");
            ASSERT_EQ(Receive(*client), "\\");
            SendLine(*client, "te\r");
            const std::optional<std::string> reply = Receive(*client);
            ASSERT_TRUE(reply);
            if (length <= LargestDatagram)
            {
                EXPECT_EQ(reply->size(), length);
                EXPECT_EQ(*reply, quoted + word + ending);
                continue;
            }
            EXPECT_EQ(*reply, "\\");
            SendLine(*client, "te\r");
            EXPECT_EQ(Receive(*client), "reply too long for a datagram: TLS carries it\r\n~");
            // The client goes on as before.
            SendLine(*client, "noip --timeout\r");
            EXPECT_EQ(Receive(*client), "0\r\n~");
        }
    }
}
