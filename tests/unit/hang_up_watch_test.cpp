// The watch on a socket that is not being read: it fires when the peer ends
// its stream or resets it, never for bytes that wait unread, and takes none
// of them; with no descriptor to spare it looks at the socket on a clock.

#include "broker/deadline_clock.hpp"
#include "broker/hang_up_watch.hpp"
#include "fakes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace
{
    namespace asio = boost::asio;
    using asio::ip::tcp;
    using namespace std::chrono_literals;

    // Until it goes, the process can open no more descriptors.
    class NoSpareDescriptors
    {
    public:
        NoSpareDescriptors()
        {
            // The sanitizers' runtime needs descriptors of its own the first
            // time it checks a type; a wait started and ended before meets
            // the types the watch's own wait is checked against.
            {
                asio::io_context io;
                DeadlineTimer timer(io);
                timer.expires_at(DeadlineClock::now());
                timer.async_wait([](const boost::system::error_code&) {});
                io.run();
            }
            ::getrlimit(RLIMIT_NOFILE, &saved);
            const int lowest_free = ::dup(0);
            ::close(lowest_free);
            rlimit limit = saved;
            limit.rlim_cur = static_cast<rlim_t>(lowest_free);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
        ~NoSpareDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved); }

    private:
        rlimit saved{};
    };

    struct Departure
    {
        const char* name;
        bool reset;            // a reset rather than an end of stream
        bool spare_descriptor; // false: the watch has to look on its clock
    };

    void PrintTo(const Departure& row, std::ostream* out) { *out << row.name; }

    class HangUpWatchTest : public ::testing::TestWithParam<Departure>
    {
    protected:
        HangUpWatchTest()
        {
            DeadlineClock::Drive();
            acceptor.open(tcp::v4());
            acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
            acceptor.listen();
            peer.connect(acceptor.local_endpoint());
            acceptor.accept(watched);
        }

        void StartWatch()
        {
            if (GetParam().spare_descriptor)
                watch.Start(watched.native_handle(), [this] { ++hang_ups; });
            else
            {
                NoSpareDescriptors none;
                watch.Start(watched.native_handle(), [this] { ++hang_ups; });
            }
            EXPECT_EQ(watch.UsesEvents(), GetParam().spare_descriptor);
        }

        void Leave()
        {
            if (GetParam().reset)
                peer.set_option(asio::socket_base::linger(true, 0));
            peer.close();
        }

        // Lets a watch on its clock look once more; returns the handlers run.
        std::size_t Look()
        {
            if (!GetParam().spare_descriptor)
            {
                EXPECT_TRUE(fakes::Elapse(io, HangUpWatch::CheckInterval));
            }
            io.restart();
            return io.run_for(20ms);
        }

        asio::io_context io;
        tcp::acceptor acceptor{io};
        tcp::socket peer{io};
        tcp::socket watched{io};
        HangUpWatch watch{io};
        int hang_ups = 0;
    };

    TEST_P(HangUpWatchTest, UnreadBytesKeepItQuietAndTheirSenderLeavingFiresItOnce)
    {
        const std::string sent(3000, 'x');
        asio::write(peer, asio::buffer(sent));
        StartWatch();
        // The loop's first look sees the sockets as they were before the watch.
        Look();
        // Readable all along, yet nothing runs: no wake-up for bytes waiting.
        for (int look = 0; look < 3; ++look)
            EXPECT_EQ(Look(), 0u);
        EXPECT_EQ(hang_ups, 0);
        EXPECT_TRUE(watch.Watching());

        Leave();
        for (int look = 0; look < 100 && hang_ups == 0; ++look)
            Look();
        EXPECT_EQ(hang_ups, 1);
        EXPECT_FALSE(watch.Watching());
        if (!GetParam().reset)
        {
            EXPECT_EQ(watched.available(), sent.size()) << "the watch took bytes";
        }
        Look();
        Look();
        EXPECT_EQ(hang_ups, 1);
    }

    TEST_P(HangUpWatchTest, AStoppedWatchStaysSilentAndARestartedOneFiresOnlyItsOwnHandler)
    {
        StartWatch();
        Look();
        watch.Stop();
        Leave();
        Look();
        Look();
        EXPECT_EQ(hang_ups, 0);

        // The peer has gone already: a new watch sees it at its first look.
        int later = 0;
        watch.Start(watched.native_handle(), [&] { ++later; });
        for (int look = 0; look < 100 && later == 0; ++look)
            Look();
        EXPECT_EQ(later, 1);
        EXPECT_EQ(hang_ups, 0);
    }

    INSTANTIATE_TEST_SUITE_P(Departures, HangUpWatchTest, ::testing::Values(
        Departure{"EndOfStream", false, true},
        Departure{"Reset", true, true},
        Departure{"EndOfStreamOnTheClock", false, false},
        Departure{"ResetOnTheClock", true, false}),
        [](const ::testing::TestParamInfo<Departure>& info) { return std::string(info.param.name); });

    TEST(HangUpWatchClock, WithoutASpareDescriptorItLooksEveryInterval)
    {
        DeadlineClock::Drive();
        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        tcp::socket peer(io);
        tcp::socket watched(io);
        peer.connect(acceptor.local_endpoint());
        acceptor.accept(watched);
        HangUpWatch watch(io);
        int hang_ups = 0;
        {
            NoSpareDescriptors none;
            watch.Start(watched.native_handle(), [&] { ++hang_ups; });
        }
        ASSERT_FALSE(watch.UsesEvents());
        ASSERT_TRUE(fakes::Elapse(io, 0ms));
        peer.close();
        ASSERT_TRUE(fakes::Elapse(io, HangUpWatch::CheckInterval - 1ms));
        EXPECT_EQ(hang_ups, 0);
        ASSERT_TRUE(fakes::Elapse(io, 1ms));
        EXPECT_EQ(hang_ups, 1);
    }
}
