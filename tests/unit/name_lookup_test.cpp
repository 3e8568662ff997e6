// A name lookup's thread hands its answer to the loop even when that first
// fails for want of memory: the ping or open that waits for it gets it (and
// the ping's place comes back), and the process goes on.

#include "broker/name_lookup.hpp"
#include "broker/ping_counter.hpp"
#include "failing_allocations.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace
{
    namespace asio = boost::asio;

    TEST(NameLookup, AnAnswerThatCannotBePostedIsPostedAgain)
    {
        // The first allocations on the lookup's thread once the name is looked up fail.
        for (long n = 0; n < 3; ++n)
        {
            SCOPED_TRACE("allocation " + std::to_string(n) + " after the lookup");
            asio::io_context io;
            const auto counter = boost::make_shared<PingCounter>();
            PingSlot slot = counter->Take("127.0.0.1");
            std::optional<asio::ip::address_v4> answer;
            bool slot_back = false;
            const auto resolve = [n](const std::string&, asio::ip::address_v4& address) {
                address = asio::ip::make_address_v4("10.0.0.7");
                FailingAllocations::FailNth(n);
                return boost::system::error_code();
            };
            ASSERT_TRUE(NameLookup::Start(
                io, "controller.test", resolve,
                [&](const boost::system::error_code& error, const asio::ip::address_v4& address, PingSlot returned) {
                    if (!error)
                        answer = address;
                    slot_back = returned.Held();
                },
                slot));

            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!answer && std::chrono::steady_clock::now() < end)
            {
                io.restart();
                io.run_for(std::chrono::milliseconds(10));
            }
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->to_string(), "10.0.0.7");
            EXPECT_TRUE(slot_back) << "the ping's place comes back with the answer";
            EXPECT_EQ(counter->Running(), 0);
            for (int i = 0; i < 1000 && NameLookup::Running() != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_EQ(NameLookup::Running(), 0);
        }
    }
}
