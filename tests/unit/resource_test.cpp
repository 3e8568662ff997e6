#include "broker/resource.hpp"

#include "broker/open_request.hpp"
#include "broker/request.hpp"
#include "failing_allocations.hpp"
#include "fakes.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace
{
    using fakes::DataRequest;
    using fakes::FakeRequestor;
    using fakes::FakeServer;
    using fakes::TestResource;
    using Strings = std::vector<std::string>;

    class ResourceTest : public ::testing::Test
    {
    protected:
        // The server keeps closed requestors, whose timers must go before the io_context.
        boost::asio::io_context io;
        FakeServer server;
        boost::shared_ptr<TestResource> resource = boost::make_shared<TestResource>(io, server, 1);

        void Drain() { fakes::Drain(io); }

        boost::shared_ptr<FakeRequestor> Client(const std::string& address = "127.0.0.1")
        {
            return boost::make_shared<FakeRequestor>(io, server, address);
        }

        // A client whose session takes grants and writes its data to the device.
        boost::shared_ptr<FakeRequestor> Cooked()
        {
            auto client = Client();
            client->Type("\033C");
            return client;
        }

        // One request with these actions, in this order, handled by the resource.
        void Act(const boost::shared_ptr<Requestor>& owner, std::initializer_list<Request::Action> actions)
        {
            auto request = boost::make_shared<Request>(*actions.begin(), owner);
            for (auto action = actions.begin() + 1; action != actions.end(); ++action)
                request->PushAction(*action);
            resource->PostRequest(request);
            Drain();
        }

        void Send(const boost::shared_ptr<Requestor>& owner, const std::string& data)
        {
            resource->PostRequest(DataRequest(data, owner));
            Drain();
        }

        void Option(boost::weak_ptr<Requestor> owner, Request::Option code, int value)
        {
            resource->PostRequest(boost::make_shared<Request>(code, value, std::move(owner)));
            Drain();
        }
    };

    // ---- links and subscriptions ----

    struct ActionStep
    {
        char who;                  // 'a' or 'b'
        std::vector<Request::Action> actions;  // one request carrying these, in order
        const char* members;       // the sets afterwards
        bool dropped;              // the resource's removal has been posted by now
    };

    struct ActionRow
    {
        const char* name;
        std::vector<ActionStep> steps;
    };

    TEST_F(ResourceTest, LinkAndSubscriptionActionsKeepOrDropTheResource)
    {
        using R = Request;
        const auto unknown = static_cast<Request::Action>(42);
        const std::vector<ActionRow> rows = {
            {"unlink of the only client drops the resource at once",
             {{'a', {R::Link}, "L1 M0 D0 I0", false}, {'a', {R::Unlink}, "L0 M0 D0 I0", true}}},
            {"unlink of one of two keeps it",
             {{'a', {R::Link}, "L1 M0 D0 I0", false},
              {'b', {R::Link}, "L2 M0 D0 I0", false},
              {'a', {R::Unlink}, "L1 M0 D0 I0", false}}},
            {"a subscription alone keeps it",
             {{'a', {R::MessagesOn}, "L0 M1 D0 I0", false},
              {'a', {R::DataRecordsOn}, "L0 M1 D1 I0", false},
              {'a', {R::MessagesOff}, "L0 M0 D1 I0", false},
              {'a', {R::DataRecordsOff}, "L0 M0 D0 I0", true}}},
            {"the unlink request of a session with every subscription on",
             {{'a', {R::Link, R::MessagesOn, R::DataRecordsOn, R::InterruptsOn}, "L1 M1 D1 I1", false},
              {'a', {R::Unlink, R::MessagesOff, R::DataRecordsOff, R::InterruptsOff}, "L0 M0 D0 I0", true}}},
            {"a client is in a set once",
             {{'a', {R::Link}, "L1 M0 D0 I0", false},
              {'a', {R::Link}, "L1 M0 D0 I0", false},
              {'a', {R::Unlink}, "L0 M0 D0 I0", true}}},
            {"erasing a client that is not in the set changes nothing",
             {{'a', {R::Link}, "L1 M0 D0 I0", false},
              {'b', {R::Unlink, R::InterruptsOff}, "L1 M0 D0 I0", false}}},
            {"an unknown action is ignored",
             {{'a', {R::Link}, "L1 M0 D0 I0", false}, {'a', {unknown}, "L1 M0 D0 I0", false}}},
            {"any request with actions drops a resource nobody uses",
             {{'a', {unknown}, "L0 M0 D0 I0", true}}},
        };

        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            resource = boost::make_shared<TestResource>(io, server, 1);
            server.closed_ids.clear();
            const auto a = Client();
            const auto b = Client();
            for (std::size_t i = 0; i < row.steps.size(); ++i)
            {
                SCOPED_TRACE("step " + std::to_string(i + 1));
                const auto& step = row.steps[i];
                auto request = boost::make_shared<Request>(step.actions.front(), step.who == 'a' ? a : b);
                for (std::size_t k = 1; k < step.actions.size(); ++k)
                    request->PushAction(step.actions[k]);
                resource->PostRequest(request);
                Drain();
                EXPECT_EQ(resource->Members(), step.members);
                EXPECT_EQ(server.closed_ids, step.dropped ? std::vector<int>{1} : std::vector<int>{});
            }
        }
    }

    TEST_F(ResourceTest, CheckLinkedCountsLiveMembershipsAndForgetsGoneClients)
    {
        auto a = Client();
        auto b = Client();
        auto gone = Client();
        Act(a, {Request::Link, Request::MessagesOn});
        Act(b, {Request::MessagesOn});
        Act(gone, {Request::Link, Request::InterruptsOn});
        gone.reset();

        EXPECT_EQ(resource->CheckLinked(false), 3) << "a counts once per set";
        EXPECT_EQ(resource->Members(), "L1 M2 D0 I0");
        Drain();
        EXPECT_TRUE(server.closed_ids.empty());

        a.reset();
        b.reset();
        EXPECT_EQ(resource->CheckLinked(false), 0);
        Drain();
        EXPECT_EQ(server.closed_ids, std::vector<int>{1});
    }

    // ---- arbitration ----

    TEST_F(ResourceTest, DataRequestsAreGrantedOneAtATimeInOrderOfArrival)
    {
        const auto a = Cooked();
        const auto b = Cooked();
        const auto c = Cooked();
        for (const auto& client : {a, b, c})
            Act(client, {Request::Link});

        Send(a, "A1\r");
        Send(c, "C1\r");
        Send(b, "B1\r");
        EXPECT_EQ(resource->device_writes, Strings{"A1\r"});
        EXPECT_EQ(resource->Holder(), a);
        EXPECT_EQ(resource->Waiting(), 2u);

        // a's reply ends: its session releases, and the next grant is posted, not run inside.
        resource->Receive("0\r\n:");
        EXPECT_EQ(a->writes, Strings{"0\r\n:"});
        EXPECT_EQ(resource->releases, 1);
        EXPECT_EQ(resource->Holder(), nullptr);
        EXPECT_EQ(resource->device_writes, Strings{"A1\r"});
        Drain();
        EXPECT_EQ(resource->device_writes, (Strings{"A1\r", "C1\r"}));
        EXPECT_EQ(resource->Holder(), c);

        resource->Receive("1\r\n:");
        Drain();
        EXPECT_EQ(c->writes, Strings{"1\r\n:"});
        EXPECT_EQ(resource->device_writes, (Strings{"A1\r", "C1\r", "B1\r"}));
        EXPECT_EQ(resource->Holder(), b);
        EXPECT_EQ(resource->Waiting(), 0u);
    }

    TEST_F(ResourceTest, AHolderGoneBeforeItsTurnIsPassedBy)
    {
        const auto a = Cooked();
        auto b = Cooked();
        const auto c = Cooked();
        Act(a, {Request::Link});
        Send(a, "A1\r");
        Send(b, "B1\r");
        Send(c, "C1\r");
        b.reset();

        resource->Receive(":");  // a's reply ends
        Drain();
        EXPECT_EQ(resource->device_writes, (Strings{"A1\r", "C1\r"}));
        EXPECT_EQ(resource->Holder(), c);
    }

    TEST_F(ResourceTest, AGrantToAClientThatClosedMovesTheQueueOnAtOnce)
    {
        const auto a = Cooked();
        const auto b = Cooked();
        const auto c = Cooked();
        Act(a, {Request::Link});
        Send(a, "A1\r");
        Send(b, "B1\r");
        Send(c, "C1\r");
        // b still exists (the server holds it until its removal runs) but takes nothing more.
        b->Close();

        resource->Receive(":");  // a's reply ends
        Drain();
        EXPECT_EQ(resource->device_writes, (Strings{"A1\r", "C1\r"}));
        EXPECT_EQ(resource->Holder(), c);
        EXPECT_EQ(resource->Waiting(), 0u);
        EXPECT_TRUE(b->writes.empty());
    }

    TEST_F(ResourceTest, AClientWithManyRequestsWaitingIsServedInTurnNotClosed)
    {
        // The bound on what one client may have waiting is its session's
        // backlog, which slows the client down; the resource closes nobody for it.
        const auto a = Cooked();
        const auto busy = Cooked();
        const auto b = Cooked();
        Act(a, {Request::Link});
        Send(a, "A1\r");
        for (std::size_t i = 0; i < Backlog::MaxRequests + 50; ++i)
            resource->PostRequest(DataRequest(std::to_string(i) + "\r", busy));
        Send(b, "B1\r");
        Drain();
        EXPECT_FALSE(busy->IsClosed());
        EXPECT_EQ(resource->Waiting(), Backlog::MaxRequests + 51);
        EXPECT_FALSE(b->IsClosed());
    }

    TEST_F(ResourceTest, RequestsLeftWaitingByClientsThatLeftDoNotPileUp)
    {
        // Clients that queue commands behind a holder and leave, one after the
        // other: closed (the server still holds them) or gone altogether.
        const auto a = Cooked();
        const auto keeper = Cooked();
        Act(a, {Request::Link});
        Send(a, "A1\r");
        Strings kept{"A1\r"};
        for (int round = 0; round < 100; ++round)
        {
            auto leaver = Cooked();
            for (int i = 0; i < 200; ++i)
                resource->PostRequest(DataRequest("L" + std::to_string(i) + "\r", leaver));
            kept.push_back("K" + std::to_string(round) + "\r");
            resource->PostRequest(DataRequest(kept.back(), keeper));
            Drain();
            if (round % 2)
                leaver->Close();
            else
                leaver.reset();
        }
        // What live clients have waiting, and at most a round's worth of what leavers left.
        EXPECT_LT(resource->Waiting(), 100 + 3 * Backlog::MaxRequests);

        // The keeper's commands go out in turn; none of the leavers' do.
        resource->Receive(":");  // a's reply ends
        Drain();
        for (int turn = 0; turn < 200 && resource->Waiting() != 0; ++turn)
        {
            resource->Receive(":");
            Drain();
        }
        resource->Receive(":");
        Drain();
        EXPECT_EQ(resource->device_writes, kept);
        EXPECT_EQ(resource->Waiting(), 0u);
    }

    // The sweep forgets the data of clients that left, not an option they
    // asked for: a baud rate still changes at its turn.
    TEST_F(ResourceTest, TheSweepOfClientsThatLeftKeepsTheirOptions)
    {
        const auto a = Cooked();
        const auto c = Cooked();
        Act(a, {Request::Link});
        Send(a, "A1\r");
        {
            const auto b = Cooked();
            Send(b, "B1\r");
            Option(b, Request::BaudRate, 9600);
            b->Close();
        }
        const std::size_t commands = Backlog::MaxRequests + 44;
        for (std::size_t i = 0; i < commands; ++i)
            resource->PostRequest(DataRequest("C" + std::to_string(i) + "\r", c));
        Drain();
        ASSERT_EQ(resource->Waiting(), commands + 1) << "the sweep ran: b's command is gone, its option stays";
        EXPECT_TRUE(resource->options.empty());

        resource->Receive(":");  // a's reply ends
        Drain();
        EXPECT_EQ(resource->options, (std::vector<std::pair<int, int>>{{Request::BaudRate, 9600}}));
        EXPECT_EQ(resource->Holder(), c);
    }

    TEST_F(ResourceTest, ADeviceThatDoesNotKeepUpClosesItsFeederInsteadOfQueueingForEver)
    {
        const auto holder = Client();
        resource->SetHolder(holder);
        const std::string chunk(64 * 1024, 'x');
        resource->Write(fakes::Bytes(chunk), static_cast<unsigned>(chunk.size()));
        // The first write is with the device; the rest queue up to the limit.
        const std::size_t cost = Resource::EntryCost(chunk.size());
        for (std::size_t queued = cost; queued + cost <= Resource::MaxQueuedBytes; queued += cost)
            resource->Write(fakes::Bytes(chunk), static_cast<unsigned>(chunk.size()));
        const std::size_t entries = resource->Queued();
        EXPECT_FALSE(holder->IsClosed());

        resource->Write(fakes::Bytes(chunk), static_cast<unsigned>(chunk.size()));
        EXPECT_EQ(resource->Queued(), entries);
        Drain();
        EXPECT_TRUE(holder->IsClosed());
        // Everything taken before the limit still reaches the device.
        EXPECT_EQ(resource->device_writes.size(), entries);
    }

    // A kind that queues a line feed of its own after every chunk it reads, as
    // the TCP kind does, on a device that completes a write only when told.
    class LineFeedResource : public TestResource
    {
    public:
        using TestResource::TestResource;

        std::deque<std::size_t> in_flight;  // sizes handed to the device, not yet completed
        int reads_resumed = 0;

        // The device finishes its oldest write, whole or with an error.
        void Complete(const boost::system::error_code& error = {})
        {
            const std::size_t size = in_flight.front();
            in_flight.pop_front();
            HandleWrite(error, error ? 0 : size);
        }

        // One device write after another until nothing is queued (bounded).
        void CompleteAll()
        {
            for (int i = 0; i < 1000000 && !in_flight.empty(); ++i)
                Complete();
        }

    protected:
        void StartRead() override
        {
            static const unsigned char line_feed = '\n';
            WriteOwn(&line_feed, 1);
            if (PauseReadWhileFull())
                return;
            ++reads_started;
        }
        void ResumeRead() override
        {
            ++reads_resumed;
            ++reads_started;
        }
        void AsyncWrite(const unsigned char* bytes, unsigned count) override
        {
            device_writes.push_back(fakes::Text(bytes, count));
            in_flight.push_back(count);
        }
    };

    TEST_F(ResourceTest, TinyWritesAreBoundedByTheMemoryTheyTakeNotByTheirBytes)
    {
        const auto stalled = boost::make_shared<LineFeedResource>(io, server, 1);
        const auto holder = Client();
        stalled->SetHolder(holder);
        const std::size_t cost = Resource::EntryCost(1);
        ASSERT_GE(cost, 16u) << "an entry costs more than its byte";
        std::size_t writes = 0;
        while (stalled->Queued() == writes && writes < Resource::MaxQueuedBytes)
        {
            stalled->Write(fakes::Bytes("x"), 1);
            ++writes;
        }
        EXPECT_EQ(stalled->Queued(), Resource::MaxQueuedBytes / cost);
        Drain();
        EXPECT_TRUE(holder->IsClosed()) << "the one feeding it";
    }

    TEST_F(ResourceTest, LineFeedsOwedToAControllerThatNeverReadsTakeOneEntry)
    {
        const auto flood = boost::make_shared<LineFeedResource>(io, server, 1);
        const auto holder = Client();
        flood->SetHolder(holder);
        flood->SetPass(5);
        const int chunks = 200000;
        for (int i = 0; i < chunks; ++i)
            flood->Receive("x");
        EXPECT_EQ(flood->Queued(), 1u) << "one entry with a count, whatever the number of chunks";
        EXPECT_EQ(flood->reads_started, chunks) << "far from the bound: read on";
        EXPECT_EQ(flood->device_writes.size(), 1u);

        // The controller starts to read: one device write per line feed, each
        // measured against `pass` as before.
        flood->CompleteAll();
        Drain();
        EXPECT_EQ(flood->device_writes, Strings(chunks, "\n"));
        EXPECT_EQ(flood->Queued(), 0u);
        EXPECT_EQ(std::count(holder->writes.begin(), holder->writes.end(), "\x06"), 5);
        EXPECT_EQ(flood->Pass(), 0u);
        EXPECT_FALSE(holder->IsClosed());

        // Every repeat written gave its byte back: the whole bound is free again.
        EXPECT_EQ(flood->QueuedCost(), 0u);
        const std::string full(Resource::MaxQueuedBytes - Resource::EntryCost(0), 'w');
        flood->Write(fakes::Bytes(full), static_cast<unsigned>(full.size()));
        Drain();
        EXPECT_FALSE(holder->IsClosed());
        EXPECT_EQ(flood->device_writes.back(), full);
    }

    TEST_F(ResourceTest, AtTheBoundTheControllerIsReadNoFurtherUntilItsQueueDrainsToHalf)
    {
        const auto flood = boost::make_shared<LineFeedResource>(io, server, 1);
        const auto holder = Client();
        flood->SetHolder(holder);
        // A write of the holder fills all but room for ten line feeds (the first
        // of them makes an entry of its own).
        const std::size_t room = Resource::EntryCost(1) + 9;
        const std::string big(Resource::MaxQueuedBytes - Resource::EntryCost(0) - room, 'b');
        flood->Write(fakes::Bytes(big), static_cast<unsigned>(big.size()));
        ASSERT_EQ(flood->in_flight.size(), 1u);

        for (int i = 0; i < 10; ++i)
            flood->Receive("x");
        EXPECT_EQ(flood->reads_started, 9) << "the tenth line feed reached the bound: no read after it";
        EXPECT_EQ(flood->reads_resumed, 0);
        Drain();
        EXPECT_FALSE(holder->IsClosed()) << "the controller's own line feeds close nobody";

        // The big write completes: the queue is far below half, reading resumes once.
        flood->Complete();
        EXPECT_EQ(flood->reads_resumed, 1);
        flood->CompleteAll();
        EXPECT_EQ(flood->reads_resumed, 1);
        EXPECT_EQ(flood->device_writes.size(), 11u);
        EXPECT_EQ(Strings(flood->device_writes.begin() + 1, flood->device_writes.end()), Strings(10, "\n"))
            << "every line feed owed went out, none dropped";
        Drain();
        EXPECT_FALSE(holder->IsClosed());
    }

    TEST_F(ResourceTest, AResourceClosedWhileItsReadIsPausedReadsAgainSoThatItsClientsAreClosed)
    {
        const auto flood = boost::make_shared<LineFeedResource>(io, server, 1);
        // A small write with the device, a big one behind it, and the line feed that fills the queue.
        flood->Write(fakes::Bytes("a"), 1);
        const std::string big(Resource::MaxQueuedBytes - 2 * Resource::EntryCost(1) - Resource::EntryCost(0), 'b');
        flood->Write(fakes::Bytes(big), static_cast<unsigned>(big.size()));
        flood->Receive("x");
        ASSERT_EQ(flood->reads_started, 0);

        flood->Close();
        Drain();
        // Closing the device ends its write with an error. The queue is still
        // full, but the read goes on: its own error (the device is closed) is
        // what closes the clients.
        flood->Complete(boost::asio::error::operation_aborted);
        EXPECT_EQ(flood->reads_resumed, 1);
        // Closing, a full queue pauses nothing.
        flood->Receive("x");
        EXPECT_EQ(flood->reads_started, 2);
    }

    struct OptionRow
    {
        const char* name;
        bool held;       // a holds the device when the option arrives
        char owner;      // 'a' the holder, 'b' another live client, 'x' a client gone, '-' none
        bool at_once;    // applied on arrival rather than at the release
    };

    TEST_F(ResourceTest, OptionRequestsWaitForTheDeviceUnlessNobodyElseHoldsIt)
    {
        const std::vector<OptionRow> rows = {
            {"the holder's own option", true, 'a', true},
            {"another client's option while the device is held", true, 'b', false},
            {"an owner-less option while nobody holds the device", false, '-', true},
            {"an owner-less option while the device is held", true, '-', false},
            {"the option of a client gone while nobody holds the device", false, 'x', true},
            {"another client's option while nobody holds the device", false, 'b', false},
        };
        const std::vector<std::pair<int, int>> baud = {{Request::BaudRate, 9600}};

        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            resource = boost::make_shared<TestResource>(io, server, 1);
            server.closed_ids.clear();
            const auto a = Cooked();
            const auto b = Cooked();
            const auto c = Cooked();
            Act(a, {Request::Link});
            if (row.held)
                Send(a, "A1\r");

            boost::weak_ptr<Requestor> owner;
            if (row.owner == 'a')
                owner = a;
            else if (row.owner == 'b')
                owner = b;
            else if (row.owner == 'x')
                owner = Client();  // gone when this statement ends
            Option(owner, Request::BaudRate, 9600);
            Send(c, "C1\r");

            if (!row.held && !row.at_once)
            {
                // Nobody holds it and b is not nobody: the option is queued and
                // applied in the same pass that grants c.
                EXPECT_EQ(resource->options, baud);
                EXPECT_EQ(resource->Holder(), c);
                continue;
            }
            const std::vector<std::pair<int, int>> none;
            EXPECT_EQ(resource->options, row.at_once ? baud : none);
            if (row.held)
            {
                EXPECT_EQ(resource->Waiting(), row.at_once ? 1u : 2u);
                resource->Receive(":");  // a's reply ends
                Drain();
                // Applied once, and the request behind the option is granted in the same pass.
                EXPECT_EQ(resource->options, baud);
                EXPECT_EQ(resource->device_writes, (Strings{"A1\r", "C1\r"}));
            }
            else
                EXPECT_EQ(resource->device_writes, Strings{"C1\r"});
            EXPECT_EQ(resource->Holder(), c);
            EXPECT_EQ(resource->Waiting(), 0u);
            EXPECT_TRUE(server.closed_ids.empty()) << "a is still linked";
        }
    }

    TEST_F(ResourceTest, AnOwnerlessOptionOnAResourceNobodyUsesIsAppliedThenDropsIt)
    {
        Option({}, Request::BaudRate, 19200);
        EXPECT_EQ(resource->options, (std::vector<std::pair<int, int>>{{Request::BaudRate, 19200}}));
        EXPECT_EQ(server.closed_ids, std::vector<int>{1});
    }

    // ---- the write queue ----

    TEST_F(ResourceTest, OneWriteIsOutstandingAndEntriesGoOutWholeInOrder)
    {
        resource->Write(fakes::Bytes("ab"), 2);
        resource->Write(fakes::Bytes("cde"), 3);
        resource->Write(fakes::Bytes("f"), 1);
        EXPECT_EQ(resource->device_writes, Strings{"ab"});
        EXPECT_TRUE(resource->Writing());
        EXPECT_EQ(resource->Queued(), 3u);

        Drain();
        EXPECT_EQ(resource->device_writes, (Strings{"ab", "cde", "f"}));
        EXPECT_FALSE(resource->Writing());
        EXPECT_EQ(resource->Queued(), 0u);
    }

    struct PassRow
    {
        const char* name;
        unsigned pass;
        bool holder;
        std::vector<std::string> writes;
        int acks;
        unsigned pass_after;
    };

    TEST_F(ResourceTest, WrittenBytesEarnAcknowledgementsWithinThePassBudget)
    {
        const std::vector<PassRow> rows = {
            {"10 with writes of 4, 4, 4", 10, true, {"aaaa", "bbbb", "cccc"}, 2, 2},
            {"one byte with nothing to pass", 0, true, {"\n"}, 0, 0},
            {"one byte with one to pass", 1, true, {"\n"}, 1, 0},
            {"a write larger than the budget earns nothing and keeps it", 4, true, {"abcde", "abcd"}, 1, 0},
            {"without a holder the budget is still used", 10, false, {"abcd"}, 0, 6},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            resource = boost::make_shared<TestResource>(io, server, 1);
            const auto holder = Client();
            if (row.holder)
                resource->SetHolder(holder);
            resource->SetPass(row.pass);
            for (const auto& bytes : row.writes)
                resource->Write(fakes::Bytes(bytes), static_cast<unsigned>(bytes.size()));
            Drain();
            EXPECT_EQ(holder->writes, Strings(static_cast<std::size_t>(row.acks), "\x06"));
            EXPECT_EQ(resource->Pass(), row.pass_after);
        }
    }

    TEST_F(ResourceTest, AFailedWriteIsDroppedWithoutAcknowledgementAndNeverSentAgain)
    {
        const auto holder = Client();
        resource->SetHolder(holder);
        resource->SetPass(10);
        resource->write_errors.push_back(boost::asio::error::broken_pipe);

        resource->Write(fakes::Bytes("abc"), 3);
        resource->Write(fakes::Bytes("de"), 2);
        Drain();
        EXPECT_EQ(resource->device_writes, (Strings{"abc", "de"})) << "the queue moves on after the failure";
        EXPECT_EQ(holder->writes, Strings{"\x06"}) << "only the write that succeeded is acknowledged";
        EXPECT_EQ(resource->Pass(), 8u);

        resource->Write(fakes::Bytes("f"), 1);
        Drain();
        EXPECT_EQ(resource->device_writes, (Strings{"abc", "de", "f"}));
        EXPECT_EQ(resource->Queued(), 0u);
    }

    // ---- the read side: the reply stream's pieces reach the clients ----

    struct ReadRow
    {
        const char* name;
        const char* holder_mode;  // the holder's mode, or nullptr: nobody holds the device
        std::string chunk;
        std::string holder_gets;
        std::string messages_get;
    };

    TEST_F(ResourceTest, AChunkReachesTheHolderAndTheMessageSubscribersOnly)
    {
        const std::string record = std::string("\x80\x00\x04\x00", 4) + "r";
        const std::vector<ReadRow> rows = {
            {"text to the holder, message characters to the subscribers", "\033C", "12\xC8\xE9\r\n:", "12\r\n:",
             "Hi"},
            {"a record and the text after it to the holder", "\033C", record + "ab", record + "ab", ""},
            {"without a holder the text to the subscribers", nullptr, "12\xC8\xE9", "", "12Hi"},
            {"a raw holder gets the chunk unparsed", "\033R", "\xC8" + record, "\xC8" + record, ""},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            resource = boost::make_shared<TestResource>(io, server, 1);
            const auto holder = Client();
            const auto m = Client();
            const auto d = Client();
            const auto i = Client();
            Act(holder, {Request::Link});
            Act(m, {Request::MessagesOn});
            Act(d, {Request::DataRecordsOn});
            Act(i, {Request::InterruptsOn});
            if (row.holder_mode)
            {
                holder->Type(row.holder_mode);
                resource->SetHolder(holder);
            }

            resource->Receive(row.chunk);
            EXPECT_EQ(holder->Output(), row.holder_gets);
            EXPECT_EQ(m->Output(), row.messages_get);
            EXPECT_EQ(d->Output() + i->Output(), "") << "the stream is not theirs";
            EXPECT_EQ(resource->reads_started, 1) << "the next read after the chunk";
        }
    }

    // A chunk that cannot be passed on (no memory for a client's copy) is lost
    // to its readers, but the controller is read on: it would be deaf for good.
    TEST_F(ResourceTest, AChunkThatCannotBePassedOnStillLeavesTheControllerRead)
    {
        const auto failing = Client();
        const auto other = Client();
        Act(failing, {Request::MessagesOn});
        Act(other, {Request::MessagesOn});
        failing->fail_writes = true;
        EXPECT_NO_THROW(resource->Receive("Hi"));
        EXPECT_EQ(resource->reads_started, 1);
        failing->fail_writes = false;
        resource->Receive("Ho");
        EXPECT_EQ(resource->reads_started, 2);
        EXPECT_EQ(failing->Output(), "Ho");
        EXPECT_NE(other->Output().find("Ho"), std::string::npos);
    }

    // A release caused by a delivery does not redirect the rest of the chunk,
    // and the next holder is granted only after the chunk.
    TEST_F(ResourceTest, AReleaseDuringAChunkLeavesTheRestWithTheSameHolder)
    {
        const auto holder = Cooked();
        const auto next = Cooked();
        const auto subscriber = Client();
        Act(holder, {Request::Link});
        Act(next, {Request::Link});
        Act(subscriber, {Request::MessagesOn});
        Send(holder, "R\r");
        Send(next, "N\r");
        ASSERT_EQ(resource->Holder(), holder);

        const std::string record = std::string("\x80\x00\x14\x00", 4) + std::string(17, 'r');
        resource->Receive(record + "ab\r\n:");
        EXPECT_EQ(holder->writes, (Strings{record, "ab\r\n:"}));
        EXPECT_TRUE(subscriber->writes.empty());
        EXPECT_TRUE(next->writes.empty());
        EXPECT_EQ(resource->releases, 1) << "the record ended the reply";
        EXPECT_EQ(resource->device_writes, Strings{"R\r"});

        Drain();
        EXPECT_EQ(resource->Holder(), next);
        EXPECT_EQ(resource->device_writes, (Strings{"R\r", "N\r"}));
    }

    TEST_F(ResourceTest, DeliveryToASetSkipsAndForgetsClientsThatHaveGone)
    {
        const auto kept = Client();
        auto gone = Client();
        Act(kept, {Request::MessagesOn});
        Act(gone, {Request::MessagesOn});
        gone.reset();
        EXPECT_EQ(resource->Members(), "L0 M2 D0 I0");

        resource->Receive("tick");
        EXPECT_EQ(kept->writes, Strings{"tick"});
        EXPECT_EQ(resource->Members(), "L0 M1 D0 I0");
    }

    TEST_F(ResourceTest, AReadErrorClosesEveryLinkedAndSubscribedClientAndDropsTheResource)
    {
        const auto linked = Client();
        const auto subscriber = Client();
        const auto everywhere = Client();
        const auto bystander = Client();
        Act(linked, {Request::Link});
        Act(subscriber, {Request::InterruptsOn});
        Act(everywhere, {Request::Link, Request::MessagesOn, Request::DataRecordsOn, Request::InterruptsOn});

        resource->ReadFails(boost::asio::error::connection_reset);
        EXPECT_TRUE(linked->IsClosed());
        EXPECT_TRUE(subscriber->IsClosed());
        EXPECT_TRUE(everywhere->IsClosed());
        EXPECT_FALSE(bystander->IsClosed());
        EXPECT_EQ(resource->reads_started, 0) << "no read after an error";

        Drain();
        EXPECT_EQ(server.closed_ids, std::vector<int>{1});
    }

    TEST_F(ResourceTest, AReadErrorDropsAResourceNobodyUses)
    {
        resource->ReadFails();
        Drain();
        EXPECT_EQ(server.closed_ids, std::vector<int>{1});
    }

    // ---- the idle timer ----

    // The resource's idle period, with the clock driven by the test.
    class ResourceIdleTest : public ResourceTest
    {
    protected:
        using Ms = std::chrono::milliseconds;
        static constexpr Ms Period{Resource::DefaultIdlePeriod};

        ResourceIdleTest() { DeadlineClock::Drive(); }

        void Elapse(Ms time) { ASSERT_TRUE(fakes::Elapse(io, time)); }

        bool Dropped() const { return server.closed_ids == std::vector<int>{1}; }
    };

    TEST_F(ResourceIdleTest, AResourceOpenedAndNeverUsedIsDroppedOnePeriodAfterItsOpen)
    {
        resource->Opened(boost::asio::error::connection_refused);
        Elapse(Period);
        EXPECT_FALSE(Dropped()) << "a failed open watches nothing";

        resource->Opened(boost::system::error_code());
        Elapse(Period - Ms(1));
        EXPECT_FALSE(Dropped());
        Elapse(Ms(1));
        EXPECT_TRUE(Dropped());
    }

    TEST_F(ResourceIdleTest, EveryWriteThatStartsMovesTheDeadlineOn)
    {
        resource->Opened(boost::system::error_code());
        Elapse(Period / 2);
        resource->Write(fakes::Bytes("a"), 1);
        Drain();
        // The wait set at the open ends here, finds the deadline moved and waits again.
        Elapse(Period / 2);
        EXPECT_FALSE(Dropped());
        Elapse(Period / 2 - Ms(1));
        EXPECT_FALSE(Dropped());
        Elapse(Ms(1));
        EXPECT_TRUE(Dropped());
    }

    TEST_F(ResourceIdleTest, AtExpiryALiveClientKeepsItForAnotherPeriodAndItGoesOnceNoneIsLeft)
    {
        auto client = Client();
        Act(client, {Request::Link});
        resource->Opened(boost::system::error_code());
        Elapse(Period);
        EXPECT_TRUE(server.closed_ids.empty());

        // A client that goes away without unlinking is noticed at the next expiry.
        client.reset();
        Elapse(Period - Ms(1));
        EXPECT_TRUE(server.closed_ids.empty());
        Elapse(Ms(1));
        EXPECT_TRUE(Dropped());
        Elapse(Period);
        EXPECT_TRUE(Dropped()) << "not watched again once the removal is posted";
    }

    TEST_F(ResourceIdleTest, CloseEndsTheWatchAndPostsTheDevicesClose)
    {
        resource->Opened(boost::system::error_code());
        resource->Close();
        EXPECT_EQ(resource->closes, 0);
        Drain();
        EXPECT_EQ(resource->closes, 1);
        resource->Write(fakes::Bytes("a"), 1);
        Elapse(2 * Period);
        EXPECT_TRUE(server.closed_ids.empty()) << "a closed resource removes nothing at expiry";
    }

    TEST_F(ResourceIdleTest, TheWatchDoesNotKeepAResourceTheRegistryLetGoOf)
    {
        resource->Opened(boost::system::error_code());
        Drain();
        server.open_results.clear();
        const boost::weak_ptr<Resource> weak = resource;
        resource.reset();
        EXPECT_TRUE(weak.expired());
        Elapse(Period);
        EXPECT_TRUE(server.closed_ids.empty());
    }

    // Each allocation in turn fails once in the idle timer's step at expiry
    // (posting the removal, or waiting again), in a loop like the server's with
    // other work on it: the resource nobody uses is still dropped, a pause later
    // at most, and one with a client is still watched and dropped once it is gone.
    TEST_F(ResourceIdleTest, AnIdleStepThatFailsIsTriedAgain)
    {
        for (const bool used : {false, true})
        {
            SCOPED_TRACE(used ? "a linked client" : "nobody");
            int failed = 0;
            std::string missed;
            for (long n = 0; n < 200; ++n)
            {
                FakeServer registry;
                registry.closed_ids.reserve(4);
                const auto watched = boost::make_shared<TestResource>(io, registry, 1);
                auto client = Client();
                if (used)
                    watched->PostRequest(boost::make_shared<Request>(Request::Link, client));
                watched->Opened(boost::system::error_code());
                Drain();
                fakes::QueueOtherWork(io);
                fakes::ElapseLikeTheServer(io, Period, n);
                if (!FailingAllocations::Disarm())
                    break;
                ++failed;
                fakes::ElapseLikeTheServer(io, Ms(1000));
                // A client that goes without unlinking is noticed at the next expiry.
                client.reset();
                fakes::ElapseLikeTheServer(io, used ? Period : Ms(0));
                if (registry.closed_ids != std::vector<int>{1})
                    missed += " " + std::to_string(n);
            }
            EXPECT_EQ(missed, "") << "never dropped after these allocations failed";
            EXPECT_GT(failed, 0);
        }
    }

    // ---- a holder that lets go before its answer has ended ----

    struct LeaveRow
    {
        const char* name;
        std::string before;                  // what the holder read of its answer
        std::function<void(FakeRequestor&)> leave;
        std::vector<std::string> rest;       // the rest of its answer, chunk by chunk
        std::string messages;                // what a message subscriber gets of it
    };

    // The next client's command waits until the answer has ended, and none of
    // it reaches anyone but the message subscribers.
    TEST_F(ResourceTest, AnAnswerLetGoOfGoesToNobodyAndTheNextClientWaitsForItsEnd)
    {
        const std::string record = std::string("\x80\x00\x05\x00", 4) + "rr";
        const std::vector<LeaveRow> rows = {
            {"the holder closes", "", [](FakeRequestor& a) { a.Close(); }, {" 5", "\r\n:"}, ""},
            {"the holder resets with ESC C", "", [](FakeRequestor& a) { a.Type("\033C"); }, {" 5\r\n:"}, ""},
            {"the holder goes to the shell and quits", "",
             [](FakeRequestor& a) { a.Feed("\033Squit\r"); }, {" 5\xC8\r\n:"}, "H"},
            {"the holder closes halfway through its answer", " 1.0\r", [](FakeRequestor& a) { a.Close(); },
             {"\n:"}, ""},
            {"a data record ends the answer", "", [](FakeRequestor& a) { a.Close(); }, {"x", record}, ""},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            resource = boost::make_shared<TestResource>(io, server, 1);
            const auto a = Cooked();
            const auto b = Cooked();
            const auto m = Client();
            Act(a, {Request::Link});
            Act(b, {Request::Link});
            Act(m, {Request::MessagesOn});
            Send(a, "A1\r");
            Send(b, "B1\r");
            if (!row.before.empty())
                resource->Receive(row.before);
            const std::string a_got = a->Output();
            EXPECT_EQ(a_got, row.before);

            row.leave(*a);
            Drain();
            for (const auto& chunk : row.rest)
            {
                EXPECT_EQ(resource->device_writes, Strings{"A1\r"}) << "b waits for the answer's end";
                EXPECT_EQ(resource->Holder(), nullptr);
                resource->Receive(chunk);
                Drain();
            }
            EXPECT_EQ(resource->device_writes, (Strings{"A1\r", "B1\r"}));
            EXPECT_EQ(resource->Holder(), b);
            resource->Receive(" 6\r\n:");
            Drain();
            EXPECT_EQ(b->Output(), " 6\r\n:");
            EXPECT_EQ(a->Output(), a_got);
            EXPECT_EQ(m->Output(), row.messages);
        }
    }

    // Granted at one controller while another still owes it an answer, a
    // client gets both answers, and the next client at the other its own.
    TEST_F(ResourceTest, AClientGrantedElsewhereStillGetsTheAnswerItLetGoOf)
    {
        const auto two = boost::make_shared<TestResource>(io, server, 2);
        const auto h = Cooked();
        const auto x = Cooked();
        const auto w = Cooked();
        Act(h, {Request::Link});
        Act(x, {Request::Link});
        two->PostRequest(boost::make_shared<Request>(Request::Link, w));
        Send(h, "H1\r");
        Send(x, "X1\r");
        two->PostRequest(DataRequest("X2\r", x));
        two->PostRequest(DataRequest("W2\r", w));
        Drain();
        ASSERT_EQ(two->device_writes, Strings{"X2\r"});

        // h's answer ends: x's turn at 1 comes while its answer at 2 is due.
        resource->Receive("h\r\n:");
        Drain();
        EXPECT_EQ(resource->device_writes, (Strings{"H1\r", "X1\r"}));
        EXPECT_EQ(two->Holder(), nullptr);
        EXPECT_EQ(two->device_writes, Strings{"X2\r"}) << "w waits for x's answer";

        two->Receive("x2\r\n:");
        Drain();
        EXPECT_EQ(two->device_writes, (Strings{"X2\r", "W2\r"}));
        resource->Receive("x1\r\n:");
        two->Receive("w2\r\n:");
        Drain();
        EXPECT_EQ(x->Output(), "x2\r\n:x1\r\n:");
        EXPECT_EQ(w->Output(), "w2\r\n:");
    }

    TEST_F(ResourceIdleTest, AnAnswerThatNeverComesHoldsTheNextClientUpForABoundedTime)
    {
        const auto a = Cooked();
        const auto b = Cooked();
        Act(a, {Request::Link});
        Act(b, {Request::Link});
        Send(a, "A1\r");
        a->Close();
        Drain();
        // Held for the answer, the device changes for nobody: an owner-less option waits its turn too.
        Option({}, Request::BaudRate, 9600);
        EXPECT_TRUE(resource->options.empty());
        Send(b, "B1\r");

        Elapse(Resource::UnfinishedReplyLimit - Ms(1));
        EXPECT_EQ(resource->device_writes, Strings{"A1\r"});
        EXPECT_TRUE(resource->HeldForAnswer());
        Elapse(Ms(1));
        EXPECT_FALSE(resource->HeldForAnswer());
        EXPECT_EQ(resource->options, (std::vector<std::pair<int, int>>{{Request::BaudRate, 9600}}));
        EXPECT_EQ(resource->device_writes, (Strings{"A1\r", "B1\r"}));
        EXPECT_EQ(resource->Holder(), b);

        // A second let-go gets its time anew.
        b->Type("\033C");
        Drain();
        Elapse(Resource::UnfinishedReplyLimit - Ms(1));
        EXPECT_TRUE(resource->HeldForAnswer());
        Elapse(Ms(1));
        EXPECT_FALSE(resource->HeldForAnswer());
    }

    // ---- status text ----

    struct StatusRow
    {
        int id;
        const char* name;
        ResourceKind type;
        const char* info;
        const char* line;
    };

    TEST_F(ResourceTest, StatusLineAlignsIdAndNameAndNamesTheKind)
    {
        const std::vector<StatusRow> rows = {
            {3, "192.168.1.20", KindTcp, "none", "  3,     192.168.1.20, tcp, none"},
            {12, "abcdefghijklmnopqrst", KindUdp, "dst(10.0.0.1:5001)", " 12, abcdefghijklmnopqrst, udp, dst(10.0.0.1:5001)"},
            {1234, "", KindSerial, "baud(9600) fc(hw)", "1234,                 , ser, baud(9600) fc(hw)"},
            {7, "/dev/pci0", KindPci, "none", "  7,        /dev/pci0, pci, none"},
            {8, "x", static_cast<ResourceKind>(9), "none", "  8,                x, ???, none"},
        };
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.line);
            const auto item = boost::make_shared<TestResource>(io, server, row.id, row.type);
            OpenRequest request;
            request.address = row.name;
            item->Open(request);
            item->info = row.info;
            EXPECT_EQ(item->Name(), row.name);
            EXPECT_EQ(item->StatusLine(), row.line);
        }
    }

    TEST_F(ResourceTest, RequestorsStatusHasALinePerLinkedClientAndForgetsGoneOnes)
    {
        EXPECT_EQ(resource->RequestorsStatus(), "");

        const auto a = Client("10.0.0.7");
        const auto b = boost::make_shared<FakeRequestor>(io, server, "127.0.0.1", 50001, "udp");
        b->Type("\033C");
        auto gone = Client("10.0.0.9");
        const auto subscriber = Client("10.0.0.8");
        Act(a, {Request::Link});
        Act(b, {Request::Link});
        Act(gone, {Request::Link});
        Act(subscriber, {Request::MessagesOn});
        gone.reset();

        const std::string text = resource->RequestorsStatus();
        const std::string first = "        10.0.0.7, tcp, 0, 0, \r\n";
        const std::string second = "       127.0.0.1, udp, 0, 2, \r\n";
        // The set's order follows the client objects, not their addresses.
        EXPECT_TRUE(text == first + second || text == second + first) << text;
        EXPECT_EQ(resource->Members(), "L2 M1 D0 I0");
    }

    // A chunk read just before the registry closed a TCP resource still queues
    // the line feed after it; that write must not arm the idle timer again, which
    // would keep the closed resource for a whole idle period (and hold a
    // restart's tear-down until its time bound).
    TEST_F(ResourceTest, AClosedResourceDoesNotArmItsIdleTimerAgain)
    {
        const boost::weak_ptr<Resource> gone = resource;
        resource->Close();
        resource->Write(fakes::Bytes("\n"), 1);
        resource.reset();
        Drain();
        EXPECT_TRUE(gone.expired());
    }
}
