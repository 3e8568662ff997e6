// The hardware search: its Ethernet probe and window over loopback in a
// network namespace of the test's own, on the deadline clock that the test
// drives (the window closes only when the test moves the clock on), and its
// device probes in a folder of the test's own.

#include "netservices/resource_lister.hpp"

#include "broker/deadline_clock.hpp"
#include "private_network.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace
{
    namespace asio = boost::asio;
    using asio::ip::udp;
    using namespace std::chrono_literals;
    using Lines = std::vector<std::string>;

    const std::string Probe = std::string("\x12\x16\x0D", 3) + "IHS=>-1\r";
    constexpr std::chrono::milliseconds Window{500};

    // A controller on loopback that joins the probe's group and answers every
    // probe with each of `answers`, sent to the probe's source.
    class Answerer
    {
    public:
        explicit Answerer(asio::io_context& io) : socket(io)
        {
            socket.open(udp::v4());
            socket.set_option(udp::socket::reuse_address(true));
            socket.bind(udp::endpoint(asio::ip::address_v4::any(), 50000));
            socket.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4("239.255.19.56"),
                                                              asio::ip::make_address_v4("127.0.0.1")));
            Receive();
        }

        // One more answer to the latest probe's source.
        void Send(const std::string& answer) { socket.send_to(asio::buffer(answer), probes.back().second); }

        Lines answers;
        std::vector<std::pair<std::string, udp::endpoint>> probes;

    private:
        void Receive()
        {
            socket.async_receive_from(asio::buffer(incoming), from,
                                      [this](const boost::system::error_code& error, std::size_t count) {
                                          if (error)
                                              return;
                                          probes.emplace_back(std::string(incoming, count), from);
                                          for (const std::string& answer : answers)
                                              Send(answer);
                                          Receive();
                                      });
        }

        udp::socket socket;
        char incoming[2048];
        udp::endpoint from;
    };

    // What the listing shows for an answer from loopback: its last 3 bytes go.
    std::string Line(const std::string& answer)
    {
        return "127.0.0.1, " + answer.substr(0, answer.size() - 3) + ", 127.0.0.1, lo";
    }

    NetInterface Interface(const std::string& name, const std::string& address)
    {
        NetInterface record;
        record.name = name;
        record.address = address;
        return record;
    }

    class ResourceListerTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            if (!network.entered)
                GTEST_SKIP() << "needs a network namespace of its own";
            DeadlineClock::Drive();
            char pattern[] = "/tmp/korvo-search-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            devices = pattern;
            answerer = std::make_unique<Answerer>(io);
            lister = boost::make_shared<ResourceLister>(io);
            lister->SetDeviceFolder(devices);
            lister->SetInterfaceSource([this](std::vector<NetInterface>& list) {
                if (enumeration_fails)
                    return false;
                list = interfaces;
                return true;
            });
        }

        void TearDown() override
        {
            // Whatever search is running ends, so that nothing is left waiting on the loop.
            if (lister)
            {
                DeadlineClock::Advance(Window);
                EXPECT_TRUE(RunUntil([&] { return !lister->Searching(); }));
            }
            if (!devices.empty())
            {
                boost::system::error_code ignored;
                boost::filesystem::remove_all(devices, ignored);
            }
        }

        // A node that opens for reading and writing at once, and is no serial line.
        std::string Fifo(const std::string& name)
        {
            const std::string path = devices + "/" + name;
            EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
            return path;
        }

        // Runs the loop until the condition holds; false after a generous while.
        bool RunUntil(const std::function<bool()>& condition)
        {
            const auto limit = std::chrono::steady_clock::now() + 15s;
            while (!condition() && std::chrono::steady_clock::now() < limit)
            {
                io.restart();
                io.run_for(5ms);
            }
            return condition();
        }

        // Moves the clock on and lets what has come due run; the driven clock's
        // waits wake every millisecond.
        void Advance(std::chrono::milliseconds by)
        {
            DeadlineClock::Advance(by);
            io.restart();
            io.run_for(20ms);
        }

        PrivateNetwork network;
        std::string devices;
        asio::io_context io;
        // lo is probed; an interface whose address is not the machine's gets no socket.
        std::vector<NetInterface> interfaces = {Interface("lo", "127.0.0.1"), Interface("gone0", "10.9.9.9")};
        bool enumeration_fails = false;
        std::unique_ptr<Answerer> answerer;
        boost::shared_ptr<ResourceLister> lister;
    };

    TEST_F(ResourceListerTest, AnswersCountUntilTheWindowCloses)
    {
        const std::string answer = "model 88 serial 258 fw 3.1\r\n:";
        const std::string long_answer(600, 'L');
        // An answer of 3 bytes adds nothing and the socket goes on receiving; a
        // long one is cut to the receive buffer.
        answerer->answers = {"ok\r", answer, long_answer};
        lister->Search();
        EXPECT_TRUE(lister->Searching());
        ASSERT_TRUE(RunUntil([&] { return lister->EthernetList().size() == 2; })) << lister->EthernetList().size();
        ASSERT_EQ(answerer->probes.size(), 1u);
        EXPECT_EQ(answerer->probes[0].first, Probe);
        EXPECT_EQ(lister->EthernetList(), (Lines{Line(answer), Line(long_answer.substr(0, 512))}));

        // Just before its end the window still takes answers.
        Advance(Window - 1ms);
        EXPECT_TRUE(lister->Searching());
        answerer->Send("late but in time\r\n:");
        ASSERT_TRUE(RunUntil([&] { return lister->EthernetList().size() == 3; }));
        EXPECT_EQ(lister->EthernetList().back(), Line("late but in time\r\n:"));

        Advance(1ms);
        ASSERT_TRUE(RunUntil([&] { return !lister->Searching(); }));
        EXPECT_EQ(lister->EthernetList().size(), 3u) << "the findings stay until the next search";
        EXPECT_EQ(answerer->probes.size(), 1u) << "one probe, through lo only";
    }

    TEST_F(ResourceListerTest, ASearchAskedForWithinTheWindowDoesNothing)
    {
        const std::string card = Fifo("tarvopci2");
        Fifo("ttyS0");
        answerer->answers = {"first\r\n:"};
        lister->Search();
        // The device probes are done when the search returns.
        EXPECT_EQ(lister->PciList(), Lines{card});
        EXPECT_TRUE(lister->SerialList().empty());
        ASSERT_TRUE(RunUntil([&] { return lister->EthernetList() == Lines{Line("first\r\n:")}; }));

        // A search that ran would empty the list, probe again and find the new node.
        answerer->answers = {"second\r\n:"};
        const std::string second_card = Fifo("tarvopci3");
        lister->Search();
        EXPECT_EQ(lister->EthernetList(), Lines{Line("first\r\n:")});
        EXPECT_EQ(lister->PciList(), Lines{card});

        Advance(Window);
        ASSERT_TRUE(RunUntil([&] { return !lister->Searching(); }));
        EXPECT_EQ(answerer->probes.size(), 1u);

        // Once the window has closed, a search runs again and starts afresh.
        lister->Search();
        EXPECT_TRUE(lister->EthernetList().empty());
        EXPECT_EQ(lister->PciList(), (Lines{card, second_card}));
        ASSERT_TRUE(RunUntil([&] { return lister->EthernetList() == Lines{Line("second\r\n:")}; }));
        EXPECT_EQ(answerer->probes.size(), 2u);
    }

    TEST_F(ResourceListerTest, WithoutInterfacesTheWindowStillRunsItsLength)
    {
        for (const bool fails : {false, true})
        {
            SCOPED_TRACE(fails ? "the enumeration fails" : "no interface");
            interfaces.clear();
            enumeration_fails = fails;
            lister->Search();
            Advance(Window - 1ms);
            EXPECT_TRUE(lister->Searching());
            Advance(1ms);
            EXPECT_TRUE(RunUntil([&] { return !lister->Searching(); }));
            EXPECT_TRUE(lister->EthernetList().empty());
            EXPECT_TRUE(answerer->probes.empty());
        }
    }

    // Anyone on the network may answer, as often as they like.
    TEST_F(ResourceListerTest, OneSenderKeepsItsShareOfTheListing)
    {
        for (int i = 0; i < ResourceLister::MaxAnswersPerSender + 4; ++i)
            answerer->answers.push_back("answer " + std::to_string(i) + "\r\n:");
        lister->Search();
        ASSERT_TRUE(RunUntil([&] {
            return lister->EthernetList().size() == static_cast<std::size_t>(ResourceLister::MaxAnswersPerSender);
        }));
        Advance(Window);
        ASSERT_TRUE(RunUntil([&] { return !lister->Searching(); }));
        Lines expected;
        for (int i = 0; i < ResourceLister::MaxAnswersPerSender; ++i)
            expected.push_back(Line(answerer->answers[i]));
        EXPECT_EQ(lister->EthernetList(), expected) << "the first ones, in order";
    }

    // Any host may answer the probe with bytes that would end the client's
    // reply early, make the next one look like an error and add lines of
    // their own: they stand in the listing as \xNN. A real controller's
    // answer is listed as it came.
    TEST_F(ResourceListerTest, AnAnswerCannotForgeTheReplysFraming)
    {
        const std::string controller = "VTR7150 0258\r\n:";
        answerer->answers = {controller, "VTR7150 0258~ admin --shutdown\\\x1BS\r\n\xC3\xA9\x7F\r\n:"};
        lister->Search();
        ASSERT_TRUE(RunUntil([&] { return lister->EthernetList().size() == 2; }));
        EXPECT_EQ(lister->EthernetList(),
                  (Lines{Line(controller),
                         "127.0.0.1, VTR7150 0258\\x7E admin --shutdown\\x5C\\x1BS\\x0D\\x0A\\xC3\\xA9\\x7F, "
                         "127.0.0.1, lo"}));
    }

    // The card's nodes are tarvopci0 to tarvopci15: each one there is listed,
    // in order, and other names that look alike are not.
    TEST_F(ResourceListerTest, TheCardsSixteenNodesAreListedInOrder)
    {
        for (const char* other : {"tarvopci16", "tarvopci01", "tarvopci100"})
            Fifo(other);
        Lines expected;
        for (int n = 0; n <= 15; ++n)
            expected.push_back(Fifo("tarvopci" + std::to_string(n)));
        lister->Search();
        EXPECT_EQ(lister->PciList(), expected);
    }
}
