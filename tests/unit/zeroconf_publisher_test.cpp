#include "service_publisher.hpp"

#include "broker/publish_settings.hpp"
#include "discovery/zeroconf_manager.hpp"

#include <gtest/gtest.h>

#include "zeroconf_no_bus.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace
{
    using Bytes = std::vector<std::uint8_t>;

    Bytes Of(const std::string& text)
    {
        return Bytes(text.begin(), text.end());
    }

    Bytes Join(std::initializer_list<Bytes> parts)
    {
        Bytes all;
        for (const Bytes& part : parts)
            all.insert(all.end(), part.begin(), part.end());
        return all;
    }

    class ServicePublisherNoBus : public ZeroconfNoBusTest
    {
    };
}

TEST(ServicePublisherRecords, SrvRdata)
{
    const Bytes srv = Zeroconf::ServicePublisher::SrvRdata("brokerhost1", 23);
    ASSERT_EQ(srv.size(), 25u);
    EXPECT_EQ(srv, Join({{0, 0, 0, 0, 0x00, 0x17, 11}, Of("brokerhost1"), {5}, Of("local"), {0}}));

    // High byte first.
    const Bytes high = Zeroconf::ServicePublisher::SrvRdata("h", 0xABCD);
    EXPECT_EQ(high, Join({{0, 0, 0, 0, 0xAB, 0xCD, 1}, Of("h"), {5}, Of("local"), {0}}));
}

TEST(ServicePublisherRecords, PtrRdataAndFullName)
{
    struct Case
    {
        std::string name;
        Bytes ptr;
        std::string full;
    };
    const std::string longer(300, 'x');
    const std::vector<Case> cases = {
        {"abc", Join({{3}, Of("abc"), {6}, Of("_korvo"), {4}, Of("_tcp"), {5}, Of("local"), {0}}),
         "abc._korvo._tcp.local"},
        // A dot stays inside the first label of the PTR data, while the
        // textual owner name splits at it.
        {"a.b", Join({{3}, Of("a.b"), {6}, Of("_korvo"), {4}, Of("_tcp"), {5}, Of("local"), {0}}),
         "a.b._korvo._tcp.local"},
        {"lab #2", Join({{6}, Of("lab #2"), {6}, Of("_korvo"), {4}, Of("_tcp"), {5}, Of("local"), {0}}),
         "lab #2._korvo._tcp.local"},
        // The length byte is the low 8 bits, unchecked.
        {longer, Join({{300 & 0xff}, Of(longer), {6}, Of("_korvo"), {4}, Of("_tcp"), {5}, Of("local"), {0}}),
         longer + "._korvo._tcp.local"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name.substr(0, 10));
        EXPECT_EQ(Zeroconf::ServicePublisher::PtrRdata(c.name, "_korvo", "_tcp"), c.ptr);
        EXPECT_EQ(Zeroconf::ServicePublisher::FullName(c.name, "_korvo", "_tcp"), c.full);
    }
    EXPECT_EQ(Zeroconf::ServicePublisher::PtrRdata("abc", "_korvo", "_tcp").size(), 23u);
}

TEST_F(ServicePublisherNoBus, PublicationWaitsWhileNoDaemonCanBeReached)
{
    DrivenClock clock;
    const std::chrono::milliseconds period(3000);
    std::vector<int> codes;
    {
        Zeroconf::ServicePublisher publisher("lab", "_korvo", "_tcp", 23, clock.Retry(period));
        publisher.error.connect([&codes](int code, const std::string&) { codes.push_back(code); });
        std::vector<std::string> told;
        publisher.changed.connect([&told](const std::string& name, bool established) {
            told.push_back(name + (established ? " true" : " false"));
        });
        EXPECT_EQ(publisher.Status(), "lab, false");
        publisher.Republish("other", 24);
        EXPECT_EQ(publisher.Status(), "other, false");
        EXPECT_EQ(publisher.Name(), "other");
        publisher.SetName("third");
        EXPECT_EQ(publisher.Status(), "third, false");
        publisher.Unpublish();
        EXPECT_EQ(publisher.Status(), "third, false");
        // Each change of the name told once, in order.
        EXPECT_EQ(told, (std::vector<std::string>{"other false", "third false"}));

        // A client is tried again once per period for as long as no bus
        // answers; the failure was reported by the first attempt, inside the
        // constructor, and the retries are quiet.
        EXPECT_EQ(clock.Waiting(), 1u);
        clock.Advance(period - std::chrono::milliseconds(1));
        EXPECT_EQ(clock.Asked().size(), 1u);
        for (int round = 0; round < 3; ++round)
            clock.Advance(period);
        EXPECT_EQ(clock.Asked(), std::vector<std::chrono::milliseconds>(4, period));
        EXPECT_EQ(publisher.Status(), "third, false");
    }
    EXPECT_TRUE(codes.empty());
    // Once it is gone, a replacement that comes due finds nothing to do.
    clock.Advance(period);
}

// Any client may set the broker's name, and every client reads it in
// "serverstatus": a name must not end or split that reply. Valid UTF-8 stays.
TEST_F(ServicePublisherNoBus, StatusShowsTheNameAsText)
{
    DrivenClock clock;
    boost::asio::io_context io;
    for (const auto& [name, shown] : {std::pair<std::string, std::string>{"lab\\ one~", "lab\\x5C one\\x7E"},
                                      {"lab\r\n\x1B", "lab\\x0D\\x0A\\x1B"},
                                      {"B\xC3\xBCro \xE2\x98\x83", "B\xC3\xBCro \xE2\x98\x83"}})
    {
        PublishSettings settings;
        settings.name = name;
        const auto manager = boost::make_shared<ZeroconfManager>(io, &settings, clock.Retry(std::chrono::seconds(3)));
        EXPECT_EQ(manager->Status(), shown + ", false");
    }
    EXPECT_TRUE(ZeroconfManager::AwaitRetired(std::chrono::seconds(10)));
}
