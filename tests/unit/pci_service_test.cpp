/*
 * Tests BasicPci, the asynchronous PCI I/O object, against the simulated card. Reads and writes
 * are started on an owner io_context that the test runs through RunUntil or run. Completion
 * handlers record their error code, byte count and thread into vectors that the tests then
 * inspect. The tests cover completion order and thread, errors thrown on open and reset,
 * operations on closed or destroyed objects, and destruction while a call is still inside the
 * driver.
 */
#include "pci/boost/asio/basic_pci_service.hpp"

#include "simulated_pci_card.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using boost::system::error_code;
    using namespace std::chrono_literals;

    const std::string Node = "/dev/tarvopci0";

    // One recorded completion: the error value, the byte count and the thread the handler ran on.
    struct Completion
    {
        int error = -1;
        std::size_t count = 0;
        std::thread::id thread;
    };

    class PciServiceTest : public ::testing::Test
    {
    protected:
        void SetUp() override { card.AddNode(Node); }

        // The handler captures the vector by reference, so the vector must outlive every operation
        // started with it.
        auto Record(std::vector<Completion>& into)
        {
            return [&into](const error_code& error, std::size_t count) {
                into.push_back(Completion{error.value(), count, std::this_thread::get_id()});
            };
        }

        // Runs the owner loop until the condition holds, giving up after five seconds; it restarts
        // the loop each pass because run_one_for leaves it stopped once it runs out of work.
        bool RunUntil(const std::function<bool()>& done)
        {
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (!done())
            {
                if (std::chrono::steady_clock::now() > deadline)
                    return false;
                owner.restart();
                if (owner.run_one_for(5ms) == 0)
                    std::this_thread::sleep_for(1ms);
            }
            return true;
        }

        SimulatedPciCard card;
        InstalledCard installed{card};
        boost::asio::io_context owner;
    };

    // Two reads and a write started back to back complete in the order they were started, on the
    // thread running the owner loop.
    TEST_F(PciServiceTest, CompletionsRunOnTheOwnerLoopInTheOrderStarted)
    {
        BasicPci pci(owner);
        pci.Open(Node);
        // Two replies are queued, and each read receives exactly one of them together with its
        // status.
        card.Reply(0xBA, "one");
        card.Reply(0xBB, "two");

        std::vector<Completion> reads, writes;
        unsigned char first[512], second[512];
        unsigned char first_status = 0, second_status = 0;
        pci.AsyncReadSome(first, sizeof first, &first_status, Record(reads));
        pci.AsyncReadSome(second, sizeof second, &second_status, Record(reads));
        const std::string bytes(1300, 'w');
        pci.AsyncWriteSome(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), Record(writes));

        ASSERT_TRUE(RunUntil([&] { return reads.size() == 2 && writes.size() == 1; }));
        EXPECT_EQ(first_status, 0xBA);
        EXPECT_EQ(std::string(first, first + reads[0].count), "one");
        EXPECT_EQ(second_status, 0xBB);
        EXPECT_EQ(std::string(second, second + reads[1].count), "two");
        EXPECT_EQ(writes[0].error, 0);
        // The completion reports all 1300 bytes, although the card saw three chunks of 512, 512
        // and 276.
        EXPECT_EQ(writes[0].count, 1300u);
        EXPECT_EQ(card.WriteSizes(), (std::vector<std::size_t>{512, 512, 276}));
        for (const auto& done : {reads[0], reads[1], writes[0]})
        {
            EXPECT_EQ(done.error, 0);
            EXPECT_EQ(done.thread, std::this_thread::get_id());
        }
    }

    // A read held inside the driver keeps the owner loop's run from returning until the read's
    // completion has run.
    TEST_F(PciServiceTest, OwnerLoopKeepsRunningWhileAnOperationIsInTheDriver)
    {
        BasicPci pci(owner);
        pci.Open(Node);
        card.HoldWaits(true);
        std::vector<Completion> reads;
        unsigned char buffer[512];
        unsigned char status = 0;
        pci.AsyncReadSome(buffer, sizeof buffer, &status, Record(reads));
        ASSERT_TRUE(card.AwaitHeldWait());
        // Queued while the wait is held; the read picks up status 0x42 once the wait is released.
        card.Interrupt(0x42);
        std::thread release([&] {
            std::this_thread::sleep_for(20ms);
            card.HoldWaits(false);
        });
        // This blocks until the release thread unholds the wait after 20ms and the completion
        // runs.
        owner.run();   // returns only once the read's completion has run
        release.join();
        ASSERT_EQ(reads.size(), 1u);
        EXPECT_EQ(status, 0x42);
    }

    // Open and Reset report failures by throwing system_error with the card's errno.
    TEST_F(PciServiceTest, SetUpFailuresAreThrownWithTheirCodes)
    {
        BasicPci pci(owner);
        try
        {
            pci.Open("/dev/tarvopci5");
            FAIL() << "opened a missing node";
        }
        catch (const boost::system::system_error& failure)
        {
            EXPECT_EQ(failure.code().value(), ENODEV);
        }
        card.RefuseConfigure(true);
        try
        {
            pci.Open(Node);
            FAIL() << "opened a node that refused to be configured";
        }
        catch (const boost::system::system_error& failure)
        {
            EXPECT_EQ(failure.code().value(), EOPNOTSUPP);
        }
        // The same object can be opened again after a failed open.
        card.RefuseConfigure(false);
        pci.Open(Node);
        card.RefuseReset(true);
        try
        {
            pci.Reset();
            FAIL() << "a refused reset passed";
        }
        catch (const boost::system::system_error& failure)
        {
            EXPECT_EQ(failure.code().value(), EOPNOTSUPP);
        }
    }

    // A write on a closed node fails with EBADF. When the object is destroyed with one write in
    // the driver and one queued, the held write still completes, the queued one is cancelled, and
    // the node is closed afterwards.
    TEST_F(PciServiceTest, OperationsOfAClosedOrReleasedNodeFail)
    {
        std::vector<Completion> writes;
        const unsigned char bytes[4] = {'a', 'b', 'c', '\r'};
        {
            BasicPci pci(owner);
            pci.Open(Node);
            pci.Close();
            pci.AsyncWriteSome(bytes, sizeof bytes, Record(writes));
            // Even the failure is delivered through the owner loop.
            ASSERT_TRUE(RunUntil([&] { return writes.size() == 1; }));
            EXPECT_EQ(writes[0].error, EBADF);
            EXPECT_EQ(writes[0].count, 0u);

            // One write inside the driver, one queued behind it; then the object goes.
            pci.Open(Node);
            card.HoldWrites(true);
            pci.AsyncWriteSome(bytes, sizeof bytes, Record(writes));
            pci.AsyncWriteSome(bytes, sizeof bytes, Record(writes));
            ASSERT_TRUE(card.AwaitHeldWrite());
        }
        // The object is gone, but the descriptor stays open until the held write returns.
        EXPECT_FALSE(card.OpenDescriptors().empty());   // the held write still uses it
        card.HoldWrites(false);
        ASSERT_TRUE(RunUntil([&] { return writes.size() == 3; }));
        EXPECT_EQ(writes[1].error, 0);
        EXPECT_EQ(writes[1].count, 4u);
        // The write queued behind the held one never reaches the driver and completes with
        // ECANCELED and no bytes.
        EXPECT_EQ(writes[2].error, ECANCELED);
        EXPECT_EQ(writes[2].count, 0u);
        EXPECT_TRUE(card.OpenDescriptors().empty());
        EXPECT_EQ(card.Misuses(), 0);
    }

    // Destroying the io_context waits for a status wait held in the driver and drops the read's
    // handler without running it.
    TEST_F(PciServiceTest, DestroyingTheServiceWaitsForTheCallInTheDriver)
    {
        auto loop = std::make_unique<boost::asio::io_context>();
        auto pci = std::make_unique<BasicPci>(*loop);
        pci->Open(Node);
        card.HoldWaits(true);
        bool ran = false;
        unsigned char buffer[512];
        unsigned char status = 0;
        pci->AsyncReadSome(buffer, sizeof buffer, &status, [&ran](const error_code&, std::size_t) { ran = true; });
        ASSERT_TRUE(card.AwaitHeldWait());

        // Destruction runs on another thread because it blocks until the held wait returns.
        auto destroyed = std::async(std::launch::async, [&] {
            pci.reset();
            loop.reset();   // takes the service with it
        });
        // Still blocked after 100ms, which shows destruction waits for the call in the driver.
        EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout);
        card.HoldWaits(false);
        // Once the wait is released, destruction finishes well within five seconds.
        ASSERT_EQ(destroyed.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(ran);   // the loop it belonged to is gone; it is dropped, not run
        EXPECT_TRUE(card.OpenDescriptors().empty());
        EXPECT_EQ(card.InsideDriver(), 0);
        EXPECT_EQ(card.Misuses(), 0);
    }
}
