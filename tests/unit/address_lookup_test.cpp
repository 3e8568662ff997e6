#include "broker/address_lookup.hpp"

#include "broker/deadline_clock.hpp"
#include "broker/open_request.hpp"
#include "broker/tcp_resource.hpp"
#include "broker/udp_resource.hpp"
#include "fakes.hpp"
#include "held_lookups.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The opens of network controllers look names up off the loop: a name server that does not
// answer holds up only the open of that name, and nothing waits for it at the end of a run.

namespace
{
    namespace asio = boost::asio;
    using asio::ip::tcp;
    using fakes::FakeServer;
    using held::Lookups;

    constexpr std::chrono::milliseconds OneMillisecond{1};

    // A TCP or UDP resource opened to address:port, its names looked up by `lookups`.
    boost::shared_ptr<Resource> StartOpen(asio::io_context& io, FakeServer& server, ResourceKind kind, int id,
                                          const std::string& address, std::uint16_t port,
                                          const std::shared_ptr<Lookups>& lookups)
    {
        OpenRequest request;
        request.address = address;
        request.port = port;
        request.type = kind;
        request.id = id;
        if (kind == KindTcp)
        {
            auto resource = boost::make_shared<TcpResource>(io, server, id);
            resource->SetResolve(Lookups::Resolve(lookups));
            resource->Open(request);
            return resource;
        }
        auto resource = boost::make_shared<UdpResource>(io, server, id);
        resource->SetResolve(Lookups::Resolve(lookups));
        resource->Open(request);
        return resource;
    }

    // What the registry was told of this resource's open, if anything.
    std::optional<boost::system::error_code> ResultOf(const FakeServer& server,
                                                      const boost::shared_ptr<Resource>& resource)
    {
        for (const auto& result : server.open_results)
            if (result.first == resource)
                return result.second;
        return std::nullopt;
    }

    // Runs the loop until the condition holds; false after a generous while.
    bool RunUntil(asio::io_context& io, const std::function<bool()>& condition)
    {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!condition() && std::chrono::steady_clock::now() < limit)
        {
            io.restart();
            io.run_for(std::chrono::milliseconds(5));
        }
        return condition();
    }

    // Opens of either kind, on the deadline clock that the test drives, with a TCP controller on
    // loopback that accepts every connection.
    class OpenLookup : public ::testing::TestWithParam<ResourceKind>
    {
    protected:
        asio::io_context io;
        // Destroyed before the loop, with the resources it was told of.
        FakeServer server;
        tcp::acceptor acceptor{io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
        std::vector<tcp::socket> accepted;
        std::vector<boost::shared_ptr<Resource>> resources;
        const std::shared_ptr<Lookups> lookups = std::make_shared<Lookups>();
        const int running_before = NameLookup::RunningForOpens();

        void SetUp() override
        {
            DeadlineClock::Drive();
            Accept();
        }

        void TearDown() override
        {
            for (const auto& resource : resources)
                resource->Close();
            boost::system::error_code ignored;
            acceptor.close(ignored);
            fakes::Drain(io);
            EXPECT_TRUE(lookups->Release(running_before, NameLookup::RunningForOpens));
            fakes::Drain(io);
            server.open_results.clear();
        }

        void Accept()
        {
            acceptor.async_accept([this](const boost::system::error_code& error, tcp::socket socket) {
                if (error)
                    return;
                accepted.push_back(std::move(socket));
                Accept();
            });
        }

        std::uint16_t Port() const { return acceptor.local_endpoint().port(); }

        boost::shared_ptr<Resource> Open(int id, const std::string& address)
        {
            resources.push_back(StartOpen(io, server, GetParam(), id, address, Port(), lookups));
            return resources.back();
        }

        std::optional<boost::system::error_code> Result(const boost::shared_ptr<Resource>& resource) const
        {
            return ResultOf(server, resource);
        }

        // Moves the clock on and lets what has come due run; the driven clock's waits wake every
        // millisecond.
        void Advance(DeadlineClock::duration by)
        {
            DeadlineClock::Advance(by);
            io.restart();
            io.run_for(std::chrono::milliseconds(20));
        }

        // What the resource shows of its connection: where it sends.
        std::string Destination(const boost::shared_ptr<Resource>& resource) const
        {
            const std::string info = resource->Info();
            const auto at = info.find("dst(");
            return at == std::string::npos ? info : info.substr(at);
        }
    };

    INSTANTIATE_TEST_SUITE_P(Kinds, OpenLookup, ::testing::Values(KindTcp, KindUdp),
                             [](const ::testing::TestParamInfo<ResourceKind>& kind) {
                                 return std::string(KindName(kind.param));
                             });

    TEST_P(OpenLookup, AHungLookupHoldsUpOnlyItsOwnOpenWhichFailsAtTheLimit)
    {
        const auto hung = Open(1, Lookups::Hung);
        ASSERT_TRUE(RunUntil(io, [&] { return lookups->Asked() == 1; }));

        // Served meanwhile: a numeric address and a name that answers.
        const auto numeric = Open(2, "127.0.0.1");
        const auto named = Open(3, "answers.test");
        ASSERT_TRUE(RunUntil(io, [&] { return Result(numeric) && Result(named); }));
        EXPECT_EQ(*Result(numeric), boost::system::error_code());
        EXPECT_EQ(*Result(named), boost::system::error_code());
        const std::string destination = "dst(127.0.0.1:" + std::to_string(Port()) + ")";
        EXPECT_EQ(Destination(numeric), destination);
        EXPECT_EQ(Destination(named), destination);
        if (GetParam() == KindTcp)
        {
            EXPECT_TRUE(RunUntil(io, [&] { return accepted.size() == 2; }));
        }
        EXPECT_EQ(lookups->AskedFor(), (std::vector<std::string>{Lookups::Hung, "answers.test"}))
            << "a numeric address is never looked up";

        // The hung open fails at its limit, not before, as a name that does not resolve.
        Advance(AddressLookup::Limit - OneMillisecond);
        EXPECT_FALSE(Result(hung));
        Advance(OneMillisecond);
        ASSERT_TRUE(RunUntil(io, [&] { return Result(hung).has_value(); }));
        EXPECT_EQ(*Result(hung), asio::error::host_not_found);
        EXPECT_EQ(lookups->Returned(), 1) << "the hung lookup still runs";

        // Its answer comes too late and is dropped: nothing reported again, nothing connected or
        // aimed at. An open started after the answer shows that the loop has served it.
        ASSERT_TRUE(lookups->Release(running_before, NameLookup::RunningForOpens));
        const auto marker = Open(4, "127.0.0.1");
        ASSERT_TRUE(RunUntil(io, [&] { return Result(marker).has_value(); }));
        if (GetParam() == KindTcp)
        {
            ASSERT_TRUE(RunUntil(io, [&] { return accepted.size() >= 3; }));
        }
        fakes::Drain(io);
        EXPECT_EQ(server.open_results.size(), 4u);
        EXPECT_EQ(accepted.size(), GetParam() == KindTcp ? 3u : 0u);
        EXPECT_EQ(Destination(hung), GetParam() == KindTcp ? "none" : "dst(0.0.0.0:0)");
    }

    // The end of a server's run closes the opens under way and runs the loop until it has no work
    // left, then destroys it: neither waits for a lookup, and a lookup that ends after that is
    // dropped, on whichever side of the loop's destruction it ends.
    TEST_P(OpenLookup, TheRunEndsAndTheLoopGoesWhileALookupHangs)
    {
        for (const bool ends_before_destruction : {true, false})
        {
            SCOPED_TRACE(ends_before_destruction ? "ends before the loop goes" : "ends after the loop has gone");
            const int before = NameLookup::RunningForOpens();
            const auto hanging = std::make_shared<Lookups>();
            auto run_server = std::make_unique<FakeServer>();
            auto run_io = std::make_unique<asio::io_context>();
            boost::weak_ptr<Resource> weak;
            {
                const auto resource = StartOpen(*run_io, *run_server, GetParam(), 1, Lookups::Hung, Port(), hanging);
                weak = resource;
                ASSERT_TRUE(RunUntil(*run_io, [&] { return hanging->Asked() == 1; }));
                resource->Close();
            }
            run_io->restart();
            run_io->run_for(std::chrono::seconds(30));
            EXPECT_TRUE(run_io->stopped()) << "the loop waited for the lookup";
            ASSERT_EQ(run_server->open_results.size(), 1u);
            EXPECT_EQ(run_server->open_results[0].second, asio::error::operation_aborted);
            run_server->open_results.clear();
            EXPECT_TRUE(weak.expired()) << "the lookup kept its resource";
            EXPECT_EQ(hanging->Returned(), 0);

            if (ends_before_destruction)
            {
                // Its answer is posted to a loop that no longer runs, and goes with the loop.
                ASSERT_TRUE(hanging->Release(before, NameLookup::RunningForOpens));
                run_io.reset();
            }
            else
            {
                run_io.reset();
                EXPECT_EQ(hanging->Returned(), 0) << "the loop's destruction waited for the lookup";
                // Its answer finds no loop; the thread ends on its own.
                ASSERT_TRUE(hanging->Release(before, NameLookup::RunningForOpens));
            }
            run_server.reset();
        }
    }

    // Lookups of opens have a bound of their own in the whole process: past it, an open of a name
    // fails at once as a name that does not resolve, while numeric opens and pings' lookups go on.
    TEST(OpenLookupBound, OpensLookUpUnderABoundOfTheirOwn)
    {
        // A lookup of an earlier test may still be on its last steps.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (NameLookup::RunningForOpens() != 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(NameLookup::RunningForOpens(), 0) << "a lookup of another test still runs";
        const int pings_before = NameLookup::Running();
        // Time stands still: nothing below fails by its limit.
        DeadlineClock::Drive();

        asio::io_context io;
        FakeServer server;
        const auto lookups = std::make_shared<Lookups>();
        std::vector<boost::shared_ptr<Resource>> resources;
        for (int id = 1; id <= NameLookup::MaxRunningForOpens; ++id)
            resources.push_back(StartOpen(io, server, KindUdp, id, Lookups::Hung, 60007, lookups));
        EXPECT_EQ(NameLookup::RunningForOpens(), NameLookup::MaxRunningForOpens);

        const auto refused = StartOpen(io, server, KindUdp, 1000, "answers.test", 60007, lookups);
        const auto numeric = StartOpen(io, server, KindUdp, 1001, "127.0.0.1", 60007, lookups);
        resources.push_back(refused);
        resources.push_back(numeric);
        EXPECT_TRUE(RunUntil(io, [&] { return ResultOf(server, refused) && ResultOf(server, numeric); }));
        EXPECT_EQ(ResultOf(server, refused), std::optional<boost::system::error_code>(asio::error::host_not_found));
        EXPECT_EQ(ResultOf(server, numeric), std::optional<boost::system::error_code>(boost::system::error_code()));
        EXPECT_EQ(server.open_results.size(), 2u) << "the hung opens wait on";

        bool ping_answered = false;
        PingSlot none;
        EXPECT_TRUE(NameLookup::Start(io, "answers.test", Lookups::Resolve(lookups),
                                      [&](const boost::system::error_code&, const asio::ip::address_v4&,
                                          PingSlot) { ping_answered = true; },
                                      none));
        EXPECT_TRUE(RunUntil(io, [&] { return ping_answered; }));

        for (const auto& resource : resources)
            resource->Close();
        fakes::Drain(io);
        EXPECT_TRUE(lookups->Release(0, NameLookup::RunningForOpens));
        EXPECT_TRUE(lookups->Release(pings_before));
        fakes::Drain(io);
        server.open_results.clear();
    }
}
