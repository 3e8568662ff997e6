// When the server's check after a failure runs: at once after the first
// failure, then at most once a second until it finds everything whole, and
// never while nothing has failed; and when not even its wait can be made.

#include "broker/deadline_clock.hpp"
#include "broker/recovery_check.hpp"
#include "failing_allocations.hpp"
#include "fakes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <chrono>

namespace
{
    using namespace std::chrono_literals;

    class RecoveryCheckTest : public ::testing::Test
    {
    protected:
        void SetUp() override { DeadlineClock::Drive(); }

        // Lets whatever is due run.
        void Settle() { fakes::Elapse(io, 0ms); }
        void Advance(std::chrono::milliseconds by) { fakes::Elapse(io, by); }

        boost::asio::io_context io;
        int broken = 0;   // how many more runs find something not whole
        RecoveryCheck check{io, [this] {
            if (broken == 0)
                return true;
            --broken;
            return false;
        }};
    };

    TEST_F(RecoveryCheckTest, NothingFailedNothingRuns)
    {
        Advance(5s);
        EXPECT_EQ(check.Runs(), 0u);
        EXPECT_FALSE(check.Pending());
    }

    TEST_F(RecoveryCheckTest, RunsAtOnceThenEverySecondUntilEverythingIsWhole)
    {
        broken = 2;
        check.Failed();
        check.Failed();
        EXPECT_TRUE(check.Pending());
        Settle();
        EXPECT_EQ(check.Runs(), 1u) << "two failures, one check, at once";

        Advance(999ms);
        EXPECT_EQ(check.Runs(), 1u) << "not twice in a second";
        Advance(1ms);
        EXPECT_EQ(check.Runs(), 2u);
        // A failure meanwhile asks for nothing more than the run already due.
        check.Failed();
        Advance(1s);
        EXPECT_EQ(check.Runs(), 3u);
        EXPECT_FALSE(check.Pending()) << "the third run found everything whole";

        Advance(10s);
        EXPECT_EQ(check.Runs(), 3u) << "whole: it stops";
    }

    TEST_F(RecoveryCheckTest, AFailureSoonAfterARunWaitsForTheSecondToPass)
    {
        check.Failed();
        Settle();
        ASSERT_EQ(check.Runs(), 1u);
        Advance(300ms);
        check.Failed();
        Advance(600ms);
        EXPECT_EQ(check.Runs(), 1u);
        Advance(100ms);
        EXPECT_EQ(check.Runs(), 2u);
    }

    TEST_F(RecoveryCheckTest, WithoutMemoryForItsWaitTheLoopIsLeftAndTheNextFailureArmsIt)
    {
        FailingAllocations::FailFrom(0);
        check.Failed();
        FailingAllocations::Disarm();
        EXPECT_TRUE(check.Stranded());
        EXPECT_TRUE(io.stopped()) << "whoever runs the loop comes back to the check";

        check.Failed();
        EXPECT_FALSE(check.Stranded());
        Settle();
        EXPECT_EQ(check.Runs(), 1u);
        EXPECT_FALSE(check.Pending());
    }

    TEST_F(RecoveryCheckTest, CancelledItRunsNoMore)
    {
        broken = 100;
        check.Failed();
        Settle();
        check.Cancel();
        check.Failed();
        Advance(5s);
        EXPECT_EQ(check.Runs(), 1u);
    }
}
