/*
 * Tests the broker's PciResource against a simulated PCI card that records every driver call the
 * resource makes. Each test builds a resource with id 7 on a fake server and drives it on this
 * thread's io_context through RunUntil. It then checks the open results, the card's call log, how
 * bytes are routed to clients and which threads are left running. The fixture declares card,
 * installed, server, io, clients and resource in that order, so the resource is destroyed first
 * and the card last. TearDown closes any resource that is still open and checks that every client
 * callback ran on the test thread.
 */
#include "broker/pci_resource.hpp"

#include "broker/open_request.hpp"
#include "broker/request.hpp"
#include "fakes.hpp"
#include "simulated_pci_card.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using fakes::FakeServer;
    using namespace std::chrono_literals;

    // Device node that SetUp registers with the card and that Open uses by default.
    const std::string Node = "/dev/tarvopci0";

    // The ids of this process's threads.
    std::set<std::string> Threads()
    {
        // Each entry under /proc/self/task names one live thread of this process, so the set
        // reflects the process's threads when the call is made.
        std::set<std::string> ids;
        for (boost::filesystem::directory_iterator it("/proc/self/task"), end; it != end; ++it)
            ids.insert(it->path().filename().string());
        return ids;
    }

    // A client that notes the threads it is reached on: only the server's.
    class Client : public fakes::FakeRequestor
    {
    public:
        using FakeRequestor::FakeRequestor;

        // Records the calling thread before forwarding, so TearDown can check that no client
        // output arrived from the service's or resource's own threads.
        void Write(const unsigned char* bytes, unsigned count) override
        {
            threads.insert(std::this_thread::get_id());
            FakeRequestor::Write(bytes, count);
        }

        // Filled only through Write; checked against the test thread in TearDown.
        std::set<std::thread::id> threads;
    };

    // Fixture shared by the plain, open-failure, routing and read-failure suites; the
    // parameterised suites derive from it.
    class PciResourceTest : public ::testing::Test
    {
    protected:
        // Registers a second node with false and snapshots the threads, so ThreadsLeft counts only
        // threads started by the test.
        void SetUp() override
        {
            // Default node that Open uses.
            card.AddNode(Node);
            // Used by the NotACharacterDevice row, which expects ENODEV for it.
            card.AddNode("/dev/tarvopci1", false);
            // Taken after the card is set up, so any thread the card itself started is excluded
            // from the count.
            threads_before = Threads();
        }

        // Held waits and writes are released before Close, so calls blocked inside the simulated
        // driver can return and Drop can see the resource expire.
        void TearDown() override
        {
            // Tests that already called Drop leave resource null and skip this block.
            if (resource)
            {
                card.HoldWaits(false);
                card.HoldWrites(false);
                resource->Close();
                Drop();
            }
            // Every client's Write must have run on the server thread, which is this one.
            for (const auto& client : clients)
                for (const auto& thread : client->threads)
                    EXPECT_EQ(thread, std::this_thread::get_id());
            // The card reports zero misuses only if no call reached the driver in a way the
            // simulation rejects.
            EXPECT_EQ(card.Misuses(), 0);
        }

        // Runs the server loop on this thread until `done` holds.
        bool RunUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s)
        {
            // With the default 5s timeout, a condition that never holds returns false about five
            // seconds in.
            const auto deadline = std::chrono::steady_clock::now() + timeout;
            // The condition is checked before each run, so a condition that already holds returns
            // true without touching the loop.
            while (!done())
            {
                // Returns false rather than asserting, so callers can either assert on it or
                // ignore it, as the read-failure test does.
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                // run_one_for leaves the context stopped once it runs out of work, so it is
                // restarted before each attempt.
                io.restart();
                // When no handler ran within 5ms, the short sleep keeps the loop from spinning
                // while threads in the driver make progress.
                if (io.run_one_for(5ms) == 0)
                    std::this_thread::sleep_for(1ms);
            }
            return true;
        }

        // Waits until exactly `count` of the threads started since SetUp are left:
        // a thread that has been joined stays listed until the system has reaped it.
        bool ThreadsLeft(std::size_t count)
        {
            // Counts only thread ids absent from the SetUp snapshot.
            auto left = [this] {
                std::size_t added = 0;
                for (const std::string& id : Threads())
                    added += threads_before.count(id) == 0;
                return added;
            };
            // Gives threads up to ten seconds to be reaped before the final check.
            const auto deadline = std::chrono::steady_clock::now() + 10s;
            while (left() != count && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(1ms);
            // Recounts after the loop, so a timeout reports the real count rather than the last
            // sampled one.
            return left() == count;
        }

        // Runs the server loop while the card makes `waits` more status waits:
        // everything that an earlier wait brought has been routed by then.
        void RunWaits(std::size_t waits)
        {
            // Example: if two status waits have been logged, RunWaits(3) runs the loop until the
            // card has logged five.
            const std::size_t target = card.Calls({"ioctl 3 I"}).size() + waits;
            // Each status wait shows up as one "ioctl 3 I" call, where 3 is the descriptor the
            // card hands out on open.
            ASSERT_TRUE(RunUntil([&] { return card.Calls({"ioctl 3 I"}).size() >= target; }));
        }

        // Builds a new resource with id 7 each time and blocks until the server has received
        // exactly one open result, either success or an error code.
        void Open(const std::string& path = Node)
        {
            // The id 7 passed here reappears in StatusLine and in server.closed_ids.
            resource = boost::make_shared<PciResource>(io, server, 7);
            OpenRequest request;
            request.address = path;
            request.type = KindPci;
            resource->Open(request);
            // Waits for exactly one result, so a second Open in the same test would need
            // open_results cleared first, as Drop does.
            ASSERT_TRUE(RunUntil([&] { return server.open_results.size() == 1; }));
        }

        // Lets go of the resource the way the registry does, on this thread.
        void Drop()
        {
            // A weak pointer observes expiry without keeping the resource alive.
            boost::weak_ptr<Resource> weak = resource;
            resource.reset();
            // The stored open results hold the resource, as the first test's comparison shows, so
            // they are cleared before waiting for it to expire.
            server.open_results.clear();
            // The loop is run until expiry because handlers still queued on io can keep the
            // resource alive.
            ASSERT_TRUE(RunUntil([&] { return weak.expired(); }));
            // Polls once more so any handlers posted while the resource was being destroyed run
            // here, on the test thread.
            io.restart();
            io.poll();
        }

        boost::shared_ptr<Client> NewClient()
        {
            // Clients are kept in the fixture so TearDown can inspect the threads each one was
            // reached on.
            clients.push_back(boost::make_shared<Client>(io, server));
            return clients.back();
        }

        void Ask(const boost::shared_ptr<Client>& client, Request::Action action)
        {
            // Each request carries the client it acts for.
            resource->PostRequest(boost::make_shared<Request>(action, client));
        }

        // A cooked client that holds the device after writing "AA\r".
        boost::shared_ptr<Client> Holder()
        {
            // Links, types the escape sequence and sends "AA\r", then waits until those three
            // bytes reach the card before returning.
            auto client = NewClient();
            Ask(client, Request::Link);
            client->Type("\033C");
            resource->PostRequest(fakes::DataRequest("AA\r", client));
            EXPECT_TRUE(RunUntil([&] { return card.Written() == "AA\r"; }));
            return client;
        }

        // Declared first, so it outlives every other member, including the resource and the
        // installed card that refer to it.
        SimulatedPciCard card;
        // Built from card and declared after it, so it is destroyed before the card.
        InstalledCard installed{card};
        FakeServer server;
        boost::asio::io_context io;
        std::vector<boost::shared_ptr<Client>> clients;
        // Declared last, so it is destroyed before io, clients and server.
        boost::shared_ptr<PciResource> resource;
        std::set<std::string> threads_before;
    };

    // Checks the open call sequence, the reported type and status line, and that reading starts.
    TEST_F(PciResourceTest, OpensConfiguresAndStartsReading)
    {
        Open();
        // A successful open carries no error code in the second member of the result.
        EXPECT_FALSE(server.open_results[0].second);
        EXPECT_EQ(server.open_results[0].first, resource);
        // Waits for the first status wait, which shows that reading has started.
        ASSERT_TRUE(card.AwaitCalls("ioctl 3 I", 1));
        // Filters the log to the open, fstat and configure calls and the first status wait;
        // descriptor 3 is the one the card returned from open.
        EXPECT_EQ(card.Calls({"open", "fstat", "ioctl 3 F", "ioctl 3 I 25"}),
                  (std::vector<std::string>{"open /dev/tarvopci0 2", "fstat 3", "ioctl 3 F 15", "ioctl 3 I 25"}));
        // The expected type is 3.
        EXPECT_EQ(resource->Type(), 3);
        // The status line shows the id 7 given to the constructor and the node path.
        EXPECT_EQ(resource->StatusLine(), "  7,   /dev/tarvopci0, pci, none");
        // The resource thread and the service's read and write threads.
        EXPECT_TRUE(ThreadsLeft(3));
    }

    // One open-failure case: the node to open, whether the card refuses configuration, and the
    // errno expected in the open result.
    struct OpenFailure
    {
        const char* name;
        std::string path;
        bool refuse_configure;
        int code;
    };

    // Lets gtest print a row by its name instead of its bytes.
    void PrintTo(const OpenFailure& row, std::ostream* out) { *out << row.name; }

    class PciResourceOpenFailure : public PciResourceTest, public ::testing::WithParamInterface<OpenFailure>
    {
    };

    // Shows that a failed open reports its code and, once dropped, leaves no threads, no open
    // descriptors and no status waits behind.
    TEST_P(PciResourceOpenFailure, ReportsTheCodeAndLeavesNothingBehind)
    {
        const OpenFailure& row = GetParam();
        card.RefuseConfigure(row.refuse_configure);
        Open(row.path);
        // value() requires the result to carry a code; here a failed open must report one.
        EXPECT_EQ(server.open_results[0].second.value(), row.code);
        Drop();
        EXPECT_TRUE(ThreadsLeft(0));
        EXPECT_TRUE(card.OpenDescriptors().empty());
        // No status wait was ever issued, so reading never started for any failing row.
        EXPECT_TRUE(card.Calls({"ioctl 3 I"}).empty());
    }

    // The third row opens the good node but refuses configuration, which yields EOPNOTSUPP rather
    // than ENODEV.
    INSTANTIATE_TEST_SUITE_P(Pci, PciResourceOpenFailure, ::testing::Values(
        OpenFailure{"MissingNode", "/dev/tarvopci9", false, ENODEV},
        OpenFailure{"NotACharacterDevice", "/dev/tarvopci1", false, ENODEV},
        OpenFailure{"ConfigureRefused", Node, true, EOPNOTSUPP}),
        [](const ::testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.name); });

    // ---- where each status sends what the card brings ----

    struct Route
    {
        // Test name shown by gtest through the name generator below.
        const char* name;
        // Puts one status and its bytes on the card for the resource's next wait.
        std::function<void(SimulatedPciCard&)> card_sends;
        std::string holder;        // after the holder's own "AA\r" went out
        std::string messages;      // M subscriber
        std::string records;       // D subscriber
        std::string interrupts;    // I subscriber
    };

    void PrintTo(const Route& row, std::ostream* out) { *out << row.name; }

    class PciResourceRoute : public PciResourceTest, public ::testing::WithParamInterface<Route>
    {
    };

    // Forty bytes: a four-byte header followed by 36 'r' characters.
    const std::string Record40 = std::string("\x80\x01\x28\x00", 4) + std::string(36, 'r');

    // Subscribes one client to each of messages, data records and interrupts, makes a holder, then
    // checks which client each status's bytes reach.
    TEST_P(PciResourceRoute, StatusDecidesWhoGetsTheBytes)
    {
        const Route& row = GetParam();
        Open();
        auto m = NewClient(), d = NewClient(), i = NewClient();
        Ask(m, Request::MessagesOn);
        Ask(d, Request::DataRecordsOn);
        Ask(i, Request::InterruptsOn);
        auto holder = Holder();

        // The row's bytes are queued only after the holder exists, so reply text has a holder to
        // go to.
        row.card_sends(card);
        // Three more status waits guarantee that whatever the row's wait brought has been routed
        // before the outputs are compared.
        RunWaits(3);

        EXPECT_EQ(holder->Output(), row.holder);
        EXPECT_EQ(m->Output(), row.messages);
        EXPECT_EQ(d->Output(), row.records);
        EXPECT_EQ(i->Output(), row.interrupts);
    }

    // A block sent under status BC reaches record subscribers padded to 512 bytes, here 40 record
    // bytes plus 472 zero bytes.
    INSTANTIATE_TEST_SUITE_P(Pci, PciResourceRoute, ::testing::Values(
        Route{"Status00IsReplyText", [](SimulatedPciCard& c) { c.Reply(0x00, " 1.0\r\n:"); }, " 1.0\r\n:", "", "",
              ""},
        Route{"StatusBAIsReplyText", [](SimulatedPciCard& c) { c.Reply(0xBA, "12:"); }, "12:", "", "", ""},
        Route{"StatusBBIsReplyText", [](SimulatedPciCard& c) { c.Reply(0xBB, "?"); }, "?", "", "", ""},
        Route{"ReplyStreamSplitsUnsolicitedBytes", [](SimulatedPciCard& c) { c.Reply(0xBA, "1\xC8\xE9:"); }, "1:",
              "Hi", "", ""},
        Route{"ReplyStreamDataRecordToTheHolder", [](SimulatedPciCard& c) { c.Reply(0xBA, Record40 + ":"); },
              Record40 + ":", "", "", ""},
        Route{"FifoWithoutStatusIsReplyText", [](SimulatedPciCard& c) { c.FifoOnly("7\r\n:"); }, "7\r\n:", "", "",
              ""},
        Route{"StatusBCBlockToRecordSubscribers", [](SimulatedPciCard& c) { c.Block(Record40); }, "", "",
              Record40 + std::string(512 - 40, '\0'), ""},
        Route{"Status01ToInterruptSubscribers", [](SimulatedPciCard& c) { c.Interrupt(0x01); }, "", "", "",
              "\x01"},
        Route{"StatusBDToInterruptSubscribers", [](SimulatedPciCard& c) { c.Interrupt(0xBD); }, "", "", "",
              "\xBD"}),
        [](const ::testing::TestParamInfo<Route>& info) { return std::string(info.param.name); });

    // With no client holding the device, reply text under BA goes to message subscribers instead.
    TEST_F(PciResourceTest, WithoutHolderReplyTextGoesToMessageSubscribers)
    {
        Open();
        auto m = NewClient();
        Ask(m, Request::MessagesOn);
        card.Reply(0xBA, "hello");
        ASSERT_TRUE(RunUntil([&] { return m->Output() == "hello"; }));
    }

    // After an interrupt is delivered, later waits that time out with an empty FIFO deliver
    // nothing more; a new interrupt is delivered as usual.
    TEST_F(PciResourceTest, InterruptReachesSubscribersOnceThoughLaterWaitsTimeOut)
    {
        Open();
        auto i = NewClient();
        Ask(i, Request::InterruptsOn);
        card.Interrupt(0x05);
        ASSERT_TRUE(RunUntil([&] { return i->Output() == "\x05"; }));
        // Four timed-out waits give a repeated delivery of 0x05 a chance to appear.
        RunWaits(4);   // each of these times out with an empty FIFO
        EXPECT_EQ(i->Output(), "\x05");
        card.Interrupt(0x06);
        ASSERT_TRUE(RunUntil([&] { return i->Output() == "\x05\x06"; }));
    }

    // Writes go out in the order they were issued, are split into chunks of at most 512 bytes, and
    // earn the holder one acknowledgement each.
    TEST_F(PciResourceTest, WritesGoOutWholeInOrderAndCompleteOnTheServerThread)
    {
        Open();
        resource->SetPass(2000);
        auto holder = Holder();
        const std::string big(1300, 'b');
        resource->Write(reinterpret_cast<const unsigned char*>(big.data()), static_cast<unsigned>(big.size()));
        resource->Write(reinterpret_cast<const unsigned char*>("C\r"), 2);
        // Each completed write earns the holder an acknowledgement.
        ASSERT_TRUE(RunUntil([&] { return holder->Output() == "\x06\x06\x06"; }));
        EXPECT_EQ(card.Written(), "AA\r" + big + "C\r");
        // The 1300 bytes go out as 512 + 512 + 276, between the holder's 3 bytes and the final 2.
        EXPECT_EQ(card.WriteSizes(), (std::vector<std::size_t>{3, 512, 512, 276, 2}));
    }

    // Baud-rate and stop-bit requests produce no driver call; only PciReset produces one "ioctl 3
    // R".
    TEST_F(PciResourceTest, OptionOneResetsTheCardOthersChangeNothing)
    {
        Open();
        resource->PostRequest(boost::make_shared<Request>(Request::BaudRate, 9600, boost::weak_ptr<Requestor>()));
        resource->PostRequest(boost::make_shared<Request>(Request::StopBits, 2, boost::weak_ptr<Requestor>()));
        resource->PostRequest(boost::make_shared<Request>(Request::PciReset, 0, boost::weak_ptr<Requestor>()));
        // One reset from the three requests shows that the first two changed nothing on the card.
        ASSERT_TRUE(RunUntil([&] { return card.Resets() == 1; }));
        EXPECT_EQ(card.Calls({"ioctl 3 R"}), (std::vector<std::string>{"ioctl 3 R"}));

        // A refused reset leaves the resource reading.
        card.RefuseReset(true);
        resource->PostRequest(boost::make_shared<Request>(Request::PciReset, 0, boost::weak_ptr<Requestor>()));
        // Two further status waits show that the refused reset has been handled and that reading
        // continues after it.
        RunWaits(2);
        EXPECT_EQ(card.Calls({"ioctl 3 R"}).size(), 2u);
        auto m = NewClient();
        Ask(m, Request::MessagesOn);
        card.Reply(0xBA, "still");
        ASSERT_TRUE(RunUntil([&] { return m->Output() == "still"; }));
    }

    // One read-failure case: a name and the action that makes the card fail.
    struct ReadFailure
    {
        const char* name;
        std::function<void(SimulatedPciCard&)> card_fails;
    };

    void PrintTo(const ReadFailure& row, std::ostream* out) { *out << row.name; }

    class PciResourceReadFailure : public PciResourceTest, public ::testing::WithParamInterface<ReadFailure>
    {
    };

    // Whether a wait, FIFO read or block read fails, the resource asks the server to close id 7
    // and issues no further status waits.
    TEST_P(PciResourceReadFailure, AsksTheRegistryToCloseAndStopsReading)
    {
        Open();
        auto linked = NewClient();
        Ask(linked, Request::Link);
        GetParam().card_fails(card);
        ASSERT_TRUE(RunUntil([&] { return server.closed_ids == std::vector<int>{7}; }));
        const std::size_t waits = card.Calls({"ioctl 3 I"}).size();
        // Ignores the result: runs the loop for 100ms so that any further status wait would be
        // logged.
        RunUntil([] { return false; }, 100ms);
        EXPECT_EQ(card.Calls({"ioctl 3 I"}).size(), waits);
        // The failure leaves closing linked clients to the server; the resource does not close
        // them itself.
        EXPECT_FALSE(linked->IsClosed());   // the registry's close deals with the clients
    }

    // The FifoRead and BlockRead rows also queue data, so the failing read is actually attempted.
    INSTANTIATE_TEST_SUITE_P(Pci, PciResourceReadFailure, ::testing::Values(
        ReadFailure{"Wait", [](SimulatedPciCard& c) { c.FailWait(true); }},
        ReadFailure{"FifoRead",
                    [](SimulatedPciCard& c) {
                        c.FailRead(true);
                        c.Reply(0xBA, "x");
                    }},
        ReadFailure{"BlockRead",
                    [](SimulatedPciCard& c) {
                        c.FailBlockRead(true);
                        c.Block("x");
                    }}),
        [](const ::testing::TestParamInfo<ReadFailure>& info) { return std::string(info.param.name); });

    // Close and Drop while a status wait and a write are both held inside the driver; everything
    // ends once the held calls return.
    TEST_F(PciResourceTest, CloseWithCallsInTheDriverEndsEverythingOnceTheyReturn)
    {
        // Held from the start, so the first status wait blocks inside the driver.
        card.HoldWaits(true);
        Open();
        auto holder = NewClient();
        Ask(holder, Request::Link);
        ASSERT_TRUE(card.AwaitHeldWait());
        card.HoldWrites(true);
        resource->Write(reinterpret_cast<const unsigned char*>("AA\r"), 3);
        ASSERT_TRUE(card.AwaitHeldWrite());

        // Close returns while both calls are still inside the driver.
        resource->Close();
        io.restart();
        io.poll();
        // The resource thread is gone; the node stays open for the calls inside it.
        EXPECT_TRUE(ThreadsLeft(2));
        EXPECT_EQ(card.OpenDescriptors(), (std::set<int>{3}));

        // A reply that arrives now is not routed: the resource is closed.
        card.Reply(0xBA, "late");
        // The release runs on another thread after 50ms, because Drop blocks this thread until the
        // driver calls return.
        std::thread release([&] {
            std::this_thread::sleep_for(50ms);
            card.HoldWaits(false);
            card.HoldWrites(false);
        });
        Drop();   // waits here for the driver to return
        release.join();

        EXPECT_TRUE(ThreadsLeft(0));
        EXPECT_TRUE(card.OpenDescriptors().empty());
        // The node is closed only after the held calls have returned, as the last logged call.
        EXPECT_EQ(card.Calls().back(), "close 3");
        EXPECT_EQ(card.InsideDriver(), 0);
        // The holder receives neither the late reply nor an acknowledgement for the held write.
        EXPECT_EQ(holder->Output(), "");
    }

    // Dropping the last reference without calling Close still stops all threads and closes the
    // node.
    TEST_F(PciResourceTest, DroppedWithoutCloseStillEndsItsThreads)
    {
        Open();
        ASSERT_TRUE(card.AwaitCalls("ioctl 3 I", 1));
        Drop();
        EXPECT_TRUE(ThreadsLeft(0));
        EXPECT_TRUE(card.OpenDescriptors().empty());
    }
}
