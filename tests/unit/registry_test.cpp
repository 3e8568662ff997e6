/*
 * Tests the resource registry of a real Server whose io_context the test thread runs itself. A
 * loopback TCP acceptor and a UDP socket play the controllers, and Open hands an OpenRequest to
 * OpenResource. RunUntil and Settle then run the server's loop until the opens finish. Results are
 * read back through ResourceList lines, FindResource and SendRequest's return codes. The sockets
 * and fake requestors all live on the server's loop, so TearDown destroys them before the server.
 */
#include "broker/server.hpp"

#include "broker/locations.hpp"
#include "broker/open_request.hpp"
#include "broker/request.hpp"
#include "fakes.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

// The registry of a real Server, with controllers on loopback that the test
// makes itself. The settings keep the DHCP responder off the machine's interfaces.

namespace
{
    namespace asio = boost::asio;
    using asio::ip::tcp;
    using asio::ip::udp;
    using fakes::FakeRequestor;
    using Clock = std::chrono::steady_clock;

    class RegistryTest : public ::testing::Test
    {
    protected:
        std::string root;
        std::unique_ptr<Server> server;
        std::unique_ptr<tcp::acceptor> acceptor;
        // A std::list keeps each socket at a fixed address while Accept appends more, because the
        // pending accept holds a reference to the last one. After one connection is accepted the
        // list holds 2: the accepted socket and the next, unconnected one.
        std::list<tcp::socket> peers;
        std::unique_ptr<udp::socket> udp_peer;
        std::vector<boost::shared_ptr<FakeRequestor>> clients;
        unsigned short tcp_port = 0;
        unsigned short udp_port = 0;

        void SetUp() override
        {
            char pattern[] = "/tmp/korvo-registry-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            root = pattern;
            Locations::SetSettingsFolder(root);
            std::ofstream(root + "/korvo.xml")
                << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<dhcp><timeout>0</timeout></dhcp>";
            server = std::make_unique<Server>();

            const auto loopback = asio::ip::make_address_v4("127.0.0.1");
            // Port 0 lets the system choose a free port, which is read back from local_endpoint.
            // The acceptor runs on the server's loop, so connections are accepted only while the
            // test runs that loop.
            acceptor = std::make_unique<tcp::acceptor>(Io(), tcp::endpoint(loopback, 0));
            tcp_port = acceptor->local_endpoint().port();
            Accept();
            // Where the UDP resources' datagrams go, should they send any.
            udp_peer = std::make_unique<udp::socket>(Io(), udp::endpoint(loopback, 0));
            udp_port = udp_peer->local_endpoint().port();
        }

        void TearDown() override
        {
            // Everything on the server's loop goes before the server.
            clients.clear();
            peers.clear();
            acceptor.reset();
            udp_peer.reset();
            server.reset();
            Locations::SetSettingsFolder("/usr/share/Tarvo/korvo");
            boost::system::error_code ignored;
            boost::filesystem::remove_all(root, ignored);
        }

        asio::io_context& Io() { return server->Io(); }

        // Each accept re-arms only on success, so the chain stops once the acceptor reports an
        // error, for example when it is destroyed in TearDown.
        void Accept()
        {
            peers.emplace_back(Io());
            acceptor->async_accept(peers.back(), [this](const boost::system::error_code& error) {
                if (!error)
                    Accept();
            });
        }

        void Open(ResourceKind kind, const std::string& address, unsigned short port = 0, std::uint32_t baud = 115200)
        {
            auto request = std::make_unique<OpenRequest>();
            request->type = kind;
            request->address = address;
            request->port = port;
            request->baud = baud;
            // The request is released to OpenResource as a raw pointer. The call can throw, which
            // the bound test catches.
            server->OpenResource(request.release());
        }

        // Waits, bounded, while the loop runs.
        template <typename Condition>
        bool RunUntil(Condition done, std::chrono::milliseconds limit = std::chrono::seconds(5))
        {
            const auto end = Clock::now() + limit;
            // run_for leaves the context stopped once it runs out of work, so each pass restarts
            // it before running 5 ms. done is checked once more at the end, so a condition met in
            // the last pass still counts.
            while (!done() && Clock::now() < end)
            {
                Io().restart();
                Io().run_for(std::chrono::milliseconds(5));
            }
            return done();
        }

        void Settle()
        {
            // Settle runs the loop for a fixed 50 ms. It is used for work with no visible end to
            // wait on, such as a request reaching a resource or a failed open being cleared.
            Io().restart();
            Io().run_for(std::chrono::milliseconds(50));
        }

        int Find(const std::string& name, const std::string& protocol = "")
        {
            try
            {
                // FindResource reports no match by throwing. The catch requires the message to
                // equal a plain std::exception's what() and maps the throw to -1.
                return server->FindResource(name, protocol);
            }
            catch (const std::exception& error)
            {
                EXPECT_STREQ(error.what(), std::exception().what()) << "no message of its own";
                return -1;
            }
        }

        bool Listed(int id)
        {
            char prefix[16];
            // Ids are padded to three columns, so id 2 gives "  2, " and id 12 gives " 12, ".
            // Matching only at the start or after a newline keeps id 1 from matching text inside
            // another line.
            std::snprintf(prefix, sizeof prefix, "%3d, ", id);
            const std::string list = server->ResourceList(false);
            return list.compare(0, 5, prefix) == 0 || list.find(std::string("\n") + prefix) != std::string::npos;
        }

        std::string UdpLine(int id, const std::string& address = "127.0.0.1")
        {
            char prefix[16];
            std::snprintf(prefix, sizeof prefix, "%3d, ", id);
            return prefix + std::string(16 - address.size(), ' ') + address + ", udp, dst(" + address + ":" +
                   std::to_string(udp_port) + ")";
        }

        // The TCP resource's connection, seen from the controller's end.
        std::string TcpLine(int id, const tcp::socket& peer)
        {
            char prefix[16];
            std::snprintf(prefix, sizeof prefix, "%3d, ", id);
            // src is the port the accepted socket sees at its far end, which is the resource's own
            // port. dst is the acceptor's port.
            return prefix + std::string("       127.0.0.1, tcp, src(127.0.0.1:") +
                   std::to_string(peer.remote_endpoint().port()) + ") dst(127.0.0.1:" + std::to_string(tcp_port) +
                   ")";
        }

        unsigned short RefusingPort()
        {
            // The acceptor takes a free port and closes when the function returns, so connects to
            // that port are refused for as long as nothing else binds it.
            tcp::acceptor closed(Io(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
            return closed.local_endpoint().port();
        }

        boost::shared_ptr<FakeRequestor> Client()
        {
            // Keeping the requestor in clients holds it alive on the server's loop until TearDown,
            // or until a test clears the list.
            clients.push_back(boost::make_shared<FakeRequestor>(Io(), *server));
            return clients.back();
        }
    };

    TEST_F(RegistryTest, IdsCountFromOneAndAFailedOpenUsesItsIdUp)
    {
        EXPECT_EQ(server->ResourceList(false), "");
        Open(KindTcp, "127.0.0.1", RefusingPort());  // 1, refused
        Open(static_cast<ResourceKind>(7), "127.0.0.1", udp_port);  // no kind: no resource, no id
        Open(KindUdp, "127.0.0.1", udp_port);        // 2
        ASSERT_TRUE(RunUntil([&] { return Listed(2); }));
        Settle();
        // The refused TCP open took id 1, and that id is not given out again. The unknown kind
        // took no id, so the UDP resource is 2.
        EXPECT_EQ(server->ResourceList(false), UdpLine(2) + "\r\n");
        EXPECT_EQ(Find("127.0.0.1", "tcp"), -1);

        // The failed open is no longer pending: the same address may be opened again.
        Open(KindTcp, "127.0.0.1", tcp_port);
        ASSERT_TRUE(RunUntil([&] { return Listed(3); }));
        EXPECT_EQ(Find("127.0.0.1", "tcp"), 3);
    }

    TEST_F(RegistryTest, AnOpenUnderWayOrAlreadyDoneIsNotMadeTwice)
    {
        Open(KindUdp, "127.0.0.1", udp_port);
        Open(KindUdp, "127.0.0.1", 9);  // equal while pending: the port is not compared
        Open(KindUdp, "127.0.0.2", udp_port);
        ASSERT_TRUE(RunUntil([&] { return Listed(1) && Listed(2); }));
        // The open to port 9 added nothing, and the second address got the next id.
        EXPECT_EQ(server->ResourceList(false), UdpLine(1) + "\r\n" + UdpLine(2, "127.0.0.2") + "\r\n");

        // An open resource of that kind and address is reused; a TCP open does not match a UDP resource.
        Open(KindUdp, "127.0.0.1", udp_port);
        Open(KindTcp, "127.0.0.1", tcp_port);
        ASSERT_TRUE(RunUntil([&] { return Listed(3); }));
        // The list reaches 2 once the TCP resource's connection is accepted and a new pending
        // socket has been queued.
        ASSERT_TRUE(RunUntil([&] { return peers.size() == 2; }));
        Settle();
        EXPECT_EQ(server->ResourceList(false), UdpLine(1) + "\r\n" + UdpLine(2, "127.0.0.2") + "\r\n" +
                                                   TcpLine(3, peers.front()) + "\r\n");
    }

    TEST_F(RegistryTest, FindResourceMatchesNameAndKindNameWholeAndCaseSensitive)
    {
        Open(KindTcp, "127.0.0.1", tcp_port);
        Open(KindUdp, "127.0.0.1", udp_port);
        ASSERT_TRUE(RunUntil([&] { return Listed(1) && Listed(2); }));

        struct Row
        {
            const char* name;
            const char* protocol;
            int id;  // -1: throws
        };
        // The protocol must match exactly, so "UDP" fails. An empty protocol here finds id 1.
        // Prefixes, longer addresses and an empty name all throw.
        const Row rows[] = {
            {"127.0.0.1", "", 1}, {"127.0.0.1", "tcp", 1}, {"127.0.0.1", "udp", 2}, {"127.0.0.1", "ser", -1},
            {"127.0.0.1", "UDP", -1}, {"127.0.0.", "", -1}, {"127.0.0.10", "", -1}, {"", "", -1},
        };
        for (const auto& row : rows)
            EXPECT_EQ(Find(row.name, row.protocol), row.id) << row.name << " / " << row.protocol;

        // Still opening: not found.
        Open(KindUdp, "127.0.0.2", udp_port);
        // No loop has run since the open, so the UDP resource is still pending.
        EXPECT_EQ(Find("127.0.0.2"), -1);
    }

    TEST_F(RegistryTest, ResourceListGivesALinePerResourceAndVerboseTheirClients)
    {
        Open(KindTcp, "127.0.0.1", tcp_port);
        Open(KindUdp, "127.0.0.1", udp_port);
        ASSERT_TRUE(RunUntil([&] { return Listed(1) && Listed(2) && peers.size() == 2; }));
        Settle();

        const auto client = Client();
        client->Session().Link(1);
        ASSERT_EQ(client->Session().LinkId(), 1u);
        Settle();

        const std::string tcp_line = TcpLine(1, peers.front());
        EXPECT_EQ(server->ResourceList(false), tcp_line + "\r\n" + UdpLine(2) + "\r\n");
        // The verbose form follows each resource line with one line per linked client and then a
        // blank line. Resource 2 has no client but still gets the blank line.
        EXPECT_EQ(server->ResourceList(true), tcp_line + "\r\n" + "       127.0.0.1, tcp, 1, 0, \r\n" + "\r\n" +
                                                  UdpLine(2) + "\r\n" + "\r\n");
    }

    TEST_F(RegistryTest, ClosedResourcesLeaveTheListAndTakeNoMoreRequests)
    {
        Open(KindUdp, "127.0.0.1", udp_port);
        Open(KindUdp, "127.0.0.2", udp_port);
        ASSERT_TRUE(RunUntil([&] { return Listed(1) && Listed(2); }));
        const auto client = Client();

        // 0 means a resource with that id took the request. -2 means no resource has the id, as
        // for 3 here.
        EXPECT_EQ(server->SendRequest(2, boost::make_shared<Request>(Request::Link, client)), 0);
        EXPECT_EQ(server->SendRequest(3, boost::make_shared<Request>(Request::Link, client)), -2);
        Settle();
        EXPECT_NE(server->ResourceList(true).find("       127.0.0.1, tcp, 0, 0, \r\n"), std::string::npos)
            << "the request reached resource 2";

        // Closing id 1 a second time, or closing 99, which was never used, changes nothing beyond
        // the first removal.
        server->CloseResource(1);
        server->CloseResource(1);
        server->CloseResource(99);
        EXPECT_EQ(server->ResourceList(false), UdpLine(2, "127.0.0.2") + "\r\n");
        EXPECT_EQ(server->SendRequest(1, boost::make_shared<Request>(Request::Link, client)), -2);
        EXPECT_EQ(Find("127.0.0.1"), -1);

        server->CloseAllResources();
        EXPECT_EQ(server->ResourceList(false), "");
        EXPECT_EQ(server->SendRequest(2, fakes::DataRequest("x", client)), -2);
        Settle();

        // Ids go on from where they were.
        Open(KindUdp, "127.0.0.1", udp_port);
        // After CloseAllResources the next id is 3, not 1.
        ASSERT_TRUE(RunUntil([&] { return Listed(3); }));
    }

    TEST_F(RegistryTest, TheBoundOnControllersCountsOpensStillUnderWay)
    {
        // Some opened, the rest still opening (their connects are not answered
        // until the loop runs): together they reach the bound.
        const std::size_t opened = 40;
        for (std::size_t i = 0; i < opened; ++i)
            Open(KindUdp, "127.0.3." + std::to_string(1 + i), udp_port);
        ASSERT_TRUE(RunUntil([&] { return Listed(static_cast<int>(opened)); }));
        const unsigned short refusing = RefusingPort();
        std::string opening;
        for (std::size_t i = opened; i < Server::MaxResources; ++i)
        {
            opening = "127.0." + std::to_string(4 + i / 200) + "." + std::to_string(1 + i % 200);
            Open(KindTcp, opening, refusing);
        }

        // Returns the exception's message, or an empty string when Open did not throw.
        const auto refused = [&](ResourceKind kind, const std::string& address, unsigned short port) {
            try
            {
                Open(kind, address, port);
                return std::string();
            }
            catch (const std::exception& error)
            {
                return std::string(error.what());
            }
        };
        EXPECT_EQ(refused(KindTcp, "127.0.9.1", tcp_port), "too many controllers open");
        EXPECT_EQ(refused(KindUdp, "127.0.9.2", udp_port), "too many controllers open");
        // What is open or opening already is not a new controller.
        EXPECT_EQ(refused(KindUdp, "127.0.3.1", udp_port), "");
        EXPECT_EQ(refused(KindTcp, opening, refusing), "");

        // The opens that fail make room again.
        EXPECT_TRUE(RunUntil([&] { return refused(KindTcp, "127.0.0.1", tcp_port).empty(); }));
        ASSERT_TRUE(RunUntil([&] { return Find("127.0.0.1", "tcp") > 0; }));
    }

    // A pseudo-terminal stands in for the serial line; the test holds its controller end.
    struct Pty
    {
        int controller = -1;
        std::string line;

        Pty()
        {
            // posix_openpt, grantpt and unlockpt must each succeed, in that order, before ptsname
            // can name the terminal end. If any of them fails, line stays empty, which the test
            // checks first.
            controller = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (controller >= 0 && ::grantpt(controller) == 0 && ::unlockpt(controller) == 0)
                line = ::ptsname(controller);
        }
        ~Pty()
        {
            if (controller >= 0)
                ::close(controller);
        }

        speed_t Speed() const
        {
            termios settings{};
            // B0 stands for attributes that could not be read, so a failed read never matches an
            // expected rate.
            if (::tcgetattr(controller, &settings) != 0)
                return B0;
            return ::cfgetospeed(&settings);
        }
    };

    TEST_F(RegistryTest, ASerialLineOpenedAgainTakesTheNewBaudRate)
    {
        Pty pty;
        ASSERT_FALSE(pty.line.empty()) << "no pseudo-terminal";
        Open(KindSerial, pty.line, 0, 115200);
        ASSERT_TRUE(RunUntil([&] { return Listed(1); }));
        EXPECT_EQ(pty.Speed(), B115200);
        auto client = Client();
        client->Session().Link(1);
        ASSERT_EQ(client->Session().LinkId(), 1u);

        // The reopen finds resource 1 and only changes its speed.
        Open(KindSerial, pty.line, 0, 9600);
        Open(KindUdp, pty.line, udp_port);  // a serial line matches any kind: no baud, no resource
        Settle();
        EXPECT_EQ(pty.Speed(), B9600);
        EXPECT_TRUE(Listed(1));
        EXPECT_FALSE(Listed(2));

        // With nobody linked any more, the option request's handling drops the line.
        clients.clear();
        // Clearing clients alone would leave this local copy holding the requestor. Both
        // references must go before nobody is linked.
        client.reset();
        Open(KindSerial, pty.line, 0, 19200);
        Settle();
        EXPECT_EQ(pty.Speed(), B19200);
        // The 19200 open both sets the speed and, with no client linked, closes the line.
        EXPECT_EQ(server->ResourceList(false), "");

        Open(KindUdp, "127.0.0.1", udp_port);
        ASSERT_TRUE(RunUntil([&] { return Listed(2); })) << "the reuses took no id";
    }
}
