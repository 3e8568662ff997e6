#include "broker/backlog.hpp"
#include "shell/command_session.hpp"

#include "failing_allocations.hpp"
#include "fakes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

// A client that sends faster than its controller takes is slowed down, not
// closed: a TLS client stops being read, a datagram client is refused what
// would pass its bound.

namespace
{
    using fakes::FakeRequestor;
    using fakes::FakeResource;
    using fakes::FakeServer;

    std::string Commands(std::size_t count)
    {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
            text += "1;";
        return text;
    }

    struct Flood
    {
        const char* name;
        const char* escape;   // the mode the client sends in
        std::string read;     // what each read carries
        bool by_requests;     // the bound reached is the request count, not the bytes
    };

    void PrintTo(const Flood& row, std::ostream* out) { *out << row.name; }

    class BackpressureTest : public ::testing::TestWithParam<Flood>
    {
    protected:
        boost::asio::io_context io;
        FakeServer server;
        boost::shared_ptr<FakeRequestor> client = boost::make_shared<FakeRequestor>(io, server);
        boost::shared_ptr<FakeRequestor> other = boost::make_shared<FakeRequestor>(io, server);
        boost::shared_ptr<FakeResource> resource = boost::make_shared<FakeResource>(io, server, 3);

        void SetUp() override
        {
            server.ids.insert(3);
            client->Session().Link(3);
            client->Feed(GetParam().escape);
            server.sent.clear();
            server.requests.clear();
        }

        Backlog& Queued() { return client->Session().Queued(); }

        // The controller takes what waits: requests are granted (raw) or dropped
        // from the queue until fewer than `keep` of the client's remain.
        void Take(std::size_t keep)
        {
            if (std::string(GetParam().escape) == "\033R")
            {
                client->Grant(server.requests.front(), resource);
                return;
            }
            while (server.requests.size() > keep)
                server.requests.erase(server.requests.begin());
        }
    };

    TEST_P(BackpressureTest, ATlsClientStopsBeingReadAtItsBoundAndReadsAgainBelowHalf)
    {
        client->pausable = true;
        const int reads_before = client->reads_started;
        int reads = 0;
        while (!client->IsReadingPaused() && reads < 20000)
        {
            client->Feed(GetParam().read);
            ++reads;
        }
        ASSERT_TRUE(client->IsReadingPaused());
        EXPECT_FALSE(client->IsClosed());
        // Every read but the one that reached the bound started the next.
        EXPECT_EQ(client->reads_started, reads_before + reads - 1);
        if (GetParam().by_requests)
        {
            EXPECT_GE(Queued().Requests(), Backlog::MaxRequests);
            EXPECT_LT(Queued().Requests(), Backlog::MaxRequests + Requestor::ReadSize);
        }
        else
            EXPECT_GT(Queued().Bytes(), Backlog::MaxBytes);
        // Nothing was refused or lost on the way.
        EXPECT_EQ(client->Output(), "");

        // Another client of the same controller is read as before.
        const int other_reads = other->reads_started;
        other->Feed("te\r");
        EXPECT_EQ(other->reads_started, other_reads + 1);

        if (GetParam().by_requests)
        {
            Take(Backlog::MaxRequests / 2);
            fakes::Drain(io);
            EXPECT_TRUE(client->IsReadingPaused()) << "not yet below half";
        }
        Take(Backlog::MaxRequests / 2 - 1);
        fakes::Drain(io);
        EXPECT_FALSE(client->IsReadingPaused());
        EXPECT_EQ(client->reads_started, reads_before + reads);
    }

    TEST_P(BackpressureTest, ADatagramClientIsRefusedWhatWouldPassItsBoundAndStays)
    {
        std::size_t sent = 0;
        while (client->Output().empty() && sent < 20000)
        {
            client->Feed(GetParam().read);
            ++sent;
        }
        ASSERT_EQ(client->Output(), "\\");
        EXPECT_EQ(client->Session().LastError(), "controller busy");
        EXPECT_FALSE(client->IsClosed());
        EXPECT_LE(Queued().Requests(), Backlog::MaxRequests);
        EXPECT_LE(Queued().Bytes(), Backlog::MaxBytes);
        const auto before = server.sent.size();
        const auto queued = Queued().Bytes();

        // Refused whole: none of its bytes went anywhere.
        client->Feed(GetParam().read);
        EXPECT_EQ(server.sent.size(), before);
        EXPECT_EQ(Queued().Bytes(), queued);

        // Once the controller has taken what waited, the next datagram goes through.
        Take(0);
        client->Feed(GetParam().read);
        EXPECT_EQ(client->Output(), "\\\\");
        EXPECT_GT(server.sent.size() + resource->writes.size(), before);
    }

    INSTANTIATE_TEST_SUITE_P(Bounds, BackpressureTest, ::testing::Values(
        Flood{"CookedCommands", "\033C", Commands(Requestor::ReadSize / 2), true},
        Flood{"RawBytes", "\033R", std::string(Requestor::ReadSize, 'x'), false},
        // Each byte a queue entry of its own: bounded by what the entries take.
        Flood{"RawSingleBytes", "\033R", "x", false}),
        [](const ::testing::TestParamInfo<Flood>& info) { return std::string(info.param.name); });

    // Raw bytes held behind a waiting request of their client add bytes but no
    // request: at the request bound they still pass, from a datagram client too.
    TEST(BackpressureHeldRaw, RawBytesHeldBehindAWaitingRequestAreNotOneMoreRequest)
    {
        struct Case
        {
            const char* name;
            std::size_t cooked;     // cooked commands queued on controller 3 first
            std::string then;       // what starts the raw reads
        };
        const Case cases[] = {
            {"BehindTheCookedCommands", Backlog::MaxRequests, "\033R"},
            {"BehindARawRequest", Backlog::MaxRequests - 1, "\033Slink --id 4 -m 1\r"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            boost::asio::io_context io;
            FakeServer server;
            server.ids = {3, 4};
            const auto client = boost::make_shared<FakeRequestor>(io, server);
            client->Session().Link(3);
            client->Feed("\033C");
            for (std::size_t left = c.cooked; left > 0;)
            {
                const std::size_t take = std::min<std::size_t>(left, Requestor::ReadSize / 2);
                client->Feed(Commands(take));
                left -= take;
            }
            client->Feed(c.then);
            client->Feed("a");
            // At the bound, which a datagram client may reach.
            const std::size_t requests = client->Session().Queued().Requests();
            const std::size_t bytes = client->Session().Queued().Bytes();
            EXPECT_EQ(requests, Backlog::MaxRequests);

            client->Feed("b");
            client->Feed("c");
            client->Feed("d");
            EXPECT_EQ(client->Output().find('\\'), std::string::npos) << client->Output();
            EXPECT_EQ(client->Session().LastError(), "");
            EXPECT_EQ(client->Session().Queued().Requests(), requests);
            // b to d are held: each counts at what its queue entry will take.
            EXPECT_EQ(client->Session().Queued().Bytes(), bytes + 3 * Resource::EntryCost(1));
        }
    }

    // The idle close on a clock the test drives.
    class RequestorIdle : public ::testing::Test
    {
    protected:
        RequestorIdle() { DeadlineClock::Drive(); }

        void Elapse(std::chrono::milliseconds time) { ASSERT_TRUE(fakes::Elapse(io, time)); }

        boost::asio::io_context io;
        FakeServer server;
        const boost::shared_ptr<FakeRequestor> client = boost::make_shared<FakeRequestor>(io, server);
    };

    TEST_F(RequestorIdle, AClientThatIsNotReadIsNotClosedForIdlenessAndIsOnceReadAgain)
    {
        server.ids.insert(3);
        client->pausable = true;
        client->Session().Link(3);
        client->Feed("\033C");
        client->SetIdleTimeout(1000);
        while (!client->IsReadingPaused())
            client->Feed(Commands(Requestor::ReadSize / 2));

        // Several idle periods pass while the client waits for us.
        for (int period = 0; period < 5; ++period)
            Elapse(std::chrono::milliseconds(1000));
        EXPECT_FALSE(client->IsClosed());

        server.requests.clear();
        Elapse(std::chrono::milliseconds(0));
        EXPECT_FALSE(client->IsReadingPaused());
        Elapse(std::chrono::milliseconds(1000));
        EXPECT_TRUE(client->IsClosed()) << "idle once it is read again";
    }

    // A new timeout counts from the next chunk on; until then the deadline
    // set by the last one stands, whether the new timeout is shorter or longer.
    TEST_F(RequestorIdle, AChangedTimeoutAppliesFromTheNextChunk)
    {
        client->SetIdleTimeout(10000);
        client->Feed("admin -t 1000\r");
        EXPECT_EQ(client->IdleTimeout(), 1000u);
        Elapse(std::chrono::milliseconds(2000));
        EXPECT_FALSE(client->IsClosed()) << "the chunk that set it still counted 10 s";

        client->Feed("\r");
        Elapse(std::chrono::milliseconds(900));
        EXPECT_FALSE(client->IsClosed());
        Elapse(std::chrono::milliseconds(100));
        EXPECT_TRUE(client->IsClosed()) << "1 s after the next chunk, long before the first 10 s";
    }

    // Each allocation in turn fails once in the idle timer's step, for a client
    // linked to a controller, in a loop like the server's with other work on
    // it: at the deadline (the close: its unlink, its removal) or where a chunk
    // moved the deadline on (the wait made again). The client is still closed,
    // unlinked and its removal asked for, a pause after its deadline at most.
    TEST_F(RequestorIdle, AnIdleStepThatFailsIsTriedAgainUntilTheClientIsClosed)
    {
        using std::chrono::milliseconds;
        for (const bool moved : {false, true})
        {
            SCOPED_TRACE(moved ? "the wait made again" : "the close");
            int failed = 0;
            std::string kept;
            for (long n = 0; n < 200; ++n)
            {
                FakeServer clients;
                clients.ids.insert(3);
                clients.closed.reserve(4);
                clients.sent.reserve(4);
                clients.requests.reserve(4);
                const auto idle = boost::make_shared<FakeRequestor>(io, clients);
                idle->Session().Link(3);
                idle->SetIdleTimeout(1000);
                idle->Feed("\r");
                if (moved)
                {
                    Elapse(milliseconds(500));
                    idle->Feed("\r");
                }
                fakes::QueueOtherWork(io);
                fakes::ElapseLikeTheServer(io, milliseconds(moved ? 500 : 1000), n);
                if (!FailingAllocations::Disarm())
                    break;
                ++failed;
                if (moved && idle->IsClosed())
                    kept += " early:" + std::to_string(n);
                fakes::ElapseLikeTheServer(io, milliseconds(1000));
                const bool unlinked =
                    clients.sent.size() == 2 && clients.sent[1].actions == std::vector<int>{Request::Unlink};
                if (!idle->IsClosed() || clients.closed.empty() || !unlinked)
                    kept += " " + std::to_string(n);
            }
            EXPECT_EQ(kept, "") << "not closed, unlinked and removed after these allocations failed";
            EXPECT_GT(failed, 0);
        }
    }

    // A chunk whose idle wait cannot be made is served all the same; the
    // server is told, and its check makes the wait, so that the client is
    // still closed at its deadline.
    TEST_F(RequestorIdle, AWaitThatCannotBeMadeIsMadeByTheCheck)
    {
        client->SetIdleTimeout(1000);
        FailingAllocations::FailNth(0);
        client->Feed("\r");
        ASSERT_TRUE(FailingAllocations::Disarm());
        EXPECT_EQ(client->Output(), "~");
        EXPECT_EQ(server.handler_failures, 1);

        client->Rearm();
        Elapse(std::chrono::milliseconds(1000));
        EXPECT_TRUE(client->IsClosed());
    }

    TEST_F(RequestorIdle, ALongerTimeoutAndSwitchingItOffAndOnAgain)
    {
        client->SetIdleTimeout(1000);
        client->Feed("admin -t 5000\r");
        Elapse(std::chrono::milliseconds(500));
        client->Feed("\r");
        Elapse(std::chrono::milliseconds(4900));
        EXPECT_FALSE(client->IsClosed()) << "the first wait found the deadline moved on";

        client->Feed("admin -t 0\r");
        client->Feed("\r");
        Elapse(std::chrono::milliseconds(60000));
        EXPECT_FALSE(client->IsClosed()) << "switched off";

        client->Feed("admin -t 2000\r");
        client->Feed("\r");
        Elapse(std::chrono::milliseconds(1900));
        EXPECT_FALSE(client->IsClosed());
        Elapse(std::chrono::milliseconds(100));
        EXPECT_TRUE(client->IsClosed());
    }
}
