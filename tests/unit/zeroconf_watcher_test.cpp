#include "service_watcher.hpp"

#include <gtest/gtest.h>

#include "zeroconf_no_bus.hpp"

#include <avahi-common/address.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace
{
    using Service = Zeroconf::ServiceWatcher::Service;

    Service Make(const std::string& interface, const std::string& name, const std::string& host = "h.local",
                 int port = 23, const std::string& address = "10.0.0.1")
    {
        Service service;
        service.interface_name = interface;
        service.name = name;
        service.host_name = host;
        service.port = port;
        service.address = address;
        service.type = "_korvo._tcp";
        return service;
    }

    Service Removal(const std::string& interface, const std::string& name)
    {
        Service service;
        service.interface_name = interface;
        service.name = name;
        return service;
    }

    // Records what the three list signals carried, in order.
    class Signals
    {
    public:
        explicit Signals(Zeroconf::ServiceWatcher& watcher)
        {
            watcher.added.connect([this](Service s) { Note("added", s); });
            watcher.updated.connect([this](Service s) { Note("updated", s); });
            watcher.removed.connect([this](Service s) { Note("removed", s); });
        }

        // "kind interface name host port" per signal since the last call.
        std::vector<std::string> Take()
        {
            std::lock_guard<std::mutex> lock(mutex);
            return std::exchange(seen, {});
        }

    private:
        void Note(const char* kind, const Service& s)
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(std::string(kind) + " " + s.interface_name + " " + s.name + " " + s.host_name + " " +
                           std::to_string(s.port));
        }

        std::mutex mutex;
        std::vector<std::string> seen;
    };

    class ServiceWatcherList : public ZeroconfNoBusTest
    {
    protected:
        void SetUp() override
        {
            // No bus, and a clock that never moves: no callback runs and no
            // new client clears the list, which is ours.
            ZeroconfNoBusTest::SetUp();
            watcher = std::make_unique<Zeroconf::ServiceWatcher>("_korvo", "_tcp",
                                                                 clock.Retry(std::chrono::seconds(2)));
            signals = std::make_unique<Signals>(*watcher);
        }
        void TearDown() override
        {
            signals.reset();
            watcher.reset();
            ZeroconfNoBusTest::TearDown();
        }

        using Seen = std::vector<std::string>;
        DrivenClock clock;
        std::unique_ptr<Zeroconf::ServiceWatcher> watcher;
        std::unique_ptr<Signals> signals;
    };
}

TEST_F(ServiceWatcherList, EmptyListAnswers)
{
    watcher->Browse();
    EXPECT_EQ(watcher->ServerNames("lab"), "");
    EXPECT_EQ(watcher->ServerInfo("lab"), "none");
}

TEST_F(ServiceWatcherList, AddUpdateRemove)
{
    watcher->UpdateService(Make("lo", "alpha", "a.local", 1), "Add");
    watcher->UpdateService(Make("eth0", "beta", "b.local", 2), "Add");
    EXPECT_EQ(signals->Take(), (Seen{"added lo alpha a.local 1", "added eth0 beta b.local 2"}));
    EXPECT_EQ(watcher->ServerNames("me"), "beta\nalpha\n");
    EXPECT_EQ(watcher->ServerNames("beta"), "alpha\n");
    EXPECT_EQ(watcher->ServerInfo("alpha"), "a.local, 1");
    EXPECT_EQ(watcher->ServerInfo("ALPHA"), "none");

    // A repeated report of a listed instance updates it only when host,
    // port, address or the further text changed.
    watcher->UpdateService(Make("lo", "alpha", "a.local", 5), "Add");
    EXPECT_EQ(signals->Take(), (Seen{"updated lo alpha a.local 5"}));
    EXPECT_EQ(watcher->ServerInfo("alpha"), "a.local, 5");
    watcher->UpdateService(Make("lo", "alpha", "a.local", 5), "Add");
    Service other_type = Make("lo", "alpha", "a.local", 5);
    other_type.type = "_other._tcp";
    watcher->UpdateService(other_type, "Update");
    EXPECT_EQ(signals->Take(), Seen{});
    Service moved = Make("lo", "alpha", "a.local", 5, "10.0.0.9");
    watcher->UpdateService(moved, "Update");
    Service noted = moved;
    noted.text = "x";
    watcher->UpdateService(noted, "Add");
    EXPECT_EQ(signals->Take(), (Seen{"updated lo alpha a.local 5", "updated lo alpha a.local 5"}));

    // An unknown action touches nothing; neither does removing the unlisted.
    watcher->UpdateService(Make("lo", "alpha", "z.local", 9), "Refresh");
    watcher->UpdateService(Removal("lo", "gamma"), "Remove");
    watcher->UpdateService(Removal("eth0", "alpha"), "Remove");
    EXPECT_EQ(signals->Take(), Seen{});
    EXPECT_EQ(watcher->ServerNames("me"), "beta\nalpha\n");

    // The removal carries the listed entry, not the bare report.
    watcher->UpdateService(Removal("lo", "alpha"), "Remove");
    EXPECT_EQ(signals->Take(), (Seen{"removed lo alpha a.local 5"}));
    EXPECT_EQ(watcher->ServerNames("me"), "beta\n");
    EXPECT_EQ(watcher->ServerInfo("alpha"), "none");
}

TEST_F(ServiceWatcherList, OneNameOnTwoInterfacesIsListedTwice)
{
    watcher->UpdateService(Make("lo", "lab", "a.local", 1), "Add");
    watcher->UpdateService(Make("eth0", "lab", "b.local", 2), "Add");
    EXPECT_EQ(watcher->ServerNames("me"), "lab\nlab\n");
    EXPECT_EQ(watcher->ServerNames("lab"), "");
    // The entry added last answers.
    EXPECT_EQ(watcher->ServerInfo("lab"), "b.local, 2");

    watcher->UpdateService(Removal("eth0", "lab"), "Remove");
    EXPECT_EQ(watcher->ServerInfo("lab"), "a.local, 1");
    EXPECT_EQ(signals->Take(),
              (Seen{"added lo lab a.local 1", "added eth0 lab b.local 2", "removed eth0 lab b.local 2"}));
}

// Any host may announce any name and host name; in a reply they must not end
// it early, split it or add lines. Names are text that people read: valid
// UTF-8 stays.
TEST_F(ServiceWatcherList, NamesAndHostsCannotForgeTheReplysFraming)
{
    const std::string forged = "lab~ admin --shutdown\\\x1BS\r\nforged";
    const std::string utf8 = "B\xC3\xBCro \xE2\x98\x83";
    watcher->UpdateService(Make("lo", forged, "h\\\r\n~.local", 1), "Add");
    watcher->UpdateService(Make("lo", utf8, "b\xC3\xBCro.local", 2), "Add");
    watcher->UpdateService(Make("lo", "half \xC3", "plain.local", 3), "Add");
    EXPECT_EQ(watcher->ServerNames("me"), "half \\xC3\n" + utf8 + "\n" +
                                              "lab\\x7E admin --shutdown\\x5C\\x1BS\\x0D\\x0Aforged\n");
    // Looked up by the name as announced.
    EXPECT_EQ(watcher->ServerInfo(forged), "h\\x5C\\x0D\\x0A\\x7E.local, 1");
    EXPECT_EQ(watcher->ServerInfo(utf8), "b\xC3\xBCro.local, 2");
    EXPECT_EQ(watcher->ServerNames(forged), "half \\xC3\n" + utf8 + "\n");
}

TEST(ServiceWatcherInterfaces, NamesAndUnknownIndexes)
{
    EXPECT_EQ(Zeroconf::ServiceWatcher::InterfaceName(1), "lo");
    for (AvahiIfIndex index : {0, -1, 999999})
        EXPECT_EQ(Zeroconf::ServiceWatcher::InterfaceName(index), "unknown") << index;
}

namespace
{
    // A watcher without a bus whose callbacks the test drives by hand, with
    // fake resolvers and a clock it drives for the client's replacement.
    class ServiceWatcherCallbacks : public ZeroconfNoBusTest
    {
    protected:
        static constexpr std::chrono::milliseconds Period{5000};
        // lo, and an index without an interface ("unknown").
        static constexpr AvahiIfIndex Lo = 1;
        static constexpr AvahiIfIndex Gone = 999999;

        void SetUp() override
        {
            ZeroconfNoBusTest::SetUp();
            Zeroconf::ServiceWatcher::Resolvers fakes;
            fakes.start = [this](AvahiClient*, AvahiIfIndex, AvahiProtocol, const char* name, const char*,
                                 const char*, Zeroconf::ServiceWatcher*) {
                auto* resolver = reinterpret_cast<AvahiServiceResolver*>(++made);
                started.push_back(name);
                resolver_of[name] = resolver;
                return resolver;
            };
            fakes.free = [this](AvahiServiceResolver* resolver) { freed.push_back(resolver); };
            watcher = std::make_unique<Zeroconf::ServiceWatcher>("_korvo", "_tcp", clock.Retry(Period), fakes);
            signals = std::make_unique<Signals>(*watcher);
        }

        void TearDown() override
        {
            signals.reset();
            watcher.reset();
            ZeroconfNoBusTest::TearDown();
        }

        void Browsed(AvahiBrowserEvent event, const std::string& name, AvahiIfIndex interface = Lo,
                     AvahiProtocol protocol = AVAHI_PROTO_INET)
        {
            Zeroconf::ServiceWatcher::browse_callback(nullptr, interface, protocol, event, name.c_str(),
                                                      "_korvo._tcp", "local", AvahiLookupResultFlags(0),
                                                      watcher.get());
        }

        // The resolution last started for name ends.
        void Resolved(const std::string& name, int port = 23, AvahiIfIndex interface = Lo,
                      AvahiProtocol protocol = AVAHI_PROTO_INET, AvahiResolverEvent event = AVAHI_RESOLVER_FOUND,
                      const char* host = "h.local")
        {
            AvahiAddress address;
            avahi_address_parse("10.0.0.7", AVAHI_PROTO_INET, &address);
            Zeroconf::ServiceWatcher::resolve_callback(resolver_of.at(name), interface, protocol, event,
                                                       name.c_str(), "_korvo._tcp", "local", host, &address,
                                                       static_cast<std::uint16_t>(port), nullptr,
                                                       AvahiLookupResultFlags(0), watcher.get());
        }

        using Seen = std::vector<std::string>;
        DrivenClock clock;
        std::uintptr_t made = 0;
        Seen started;
        std::map<std::string, AvahiServiceResolver*> resolver_of;
        std::vector<AvahiServiceResolver*> freed;
        std::unique_ptr<Zeroconf::ServiceWatcher> watcher;
        std::unique_ptr<Signals> signals;
    };

    std::string Numbered(int n)
    {
        return "broker " + std::to_string(n);
    }
}

TEST_F(ServiceWatcherCallbacks, RemovedBeforeItsResolutionIsNeverListed)
{
    Browsed(AVAHI_BROWSER_NEW, "ghost");
    ASSERT_EQ(started, Seen{"ghost"});
    AvahiServiceResolver* first = resolver_of.at("ghost");
    Browsed(AVAHI_BROWSER_REMOVE, "ghost");
    // The resolution under way ends with the removal.
    EXPECT_EQ(freed, std::vector<AvahiServiceResolver*>{first});
    EXPECT_EQ(watcher->Resolving(), 0u);
    EXPECT_EQ(watcher->Known(), 0u);
    // A result that still comes lists nothing.
    Resolved("ghost");
    EXPECT_EQ(watcher->ServerNames("me"), "");
    EXPECT_EQ(watcher->ServerInfo("ghost"), "none");
    EXPECT_EQ(signals->Take(), Seen{});

    // Announced again, it is resolved and listed again.
    Browsed(AVAHI_BROWSER_NEW, "ghost");
    ASSERT_EQ(started, (Seen{"ghost", "ghost"}));
    EXPECT_NE(resolver_of.at("ghost"), first);
    Resolved("ghost", 4000);
    EXPECT_EQ(watcher->ServerNames("me"), "ghost\n");
    EXPECT_EQ(watcher->ServerInfo("ghost"), "h.local, 4000");
    Browsed(AVAHI_BROWSER_REMOVE, "ghost");
    Browsed(AVAHI_BROWSER_NEW, "ghost");
    Resolved("ghost", 4001);
    EXPECT_EQ(watcher->ServerInfo("ghost"), "h.local, 4001");
    EXPECT_EQ(signals->Take(), (Seen{"added lo ghost h.local 4000", "removed lo ghost h.local 4000",
                                     "added lo ghost h.local 4001"}));
}

// A broker that announces itself again under the same name, with another
// port or host, is not removed and announced anew: only the resolver that
// found it hears of it, so it stays with the listed instance until it leaves.
TEST_F(ServiceWatcherCallbacks, AListedInstanceIsFollowedToItsNewPortAndHost)
{
    Browsed(AVAHI_BROWSER_NEW, "lab");
    AvahiServiceResolver* const following = resolver_of.at("lab");
    Resolved("lab", 4321);
    EXPECT_EQ(watcher->Resolving(), 0u) << "found: no longer a resolution under way";
    EXPECT_EQ(freed, std::vector<AvahiServiceResolver*>{});

    Resolved("lab", 5555);
    EXPECT_EQ(watcher->ServerInfo("lab"), "h.local, 5555");
    Resolved("lab", 5555, Lo, AVAHI_PROTO_INET, AVAHI_RESOLVER_FOUND, "other.local");
    EXPECT_EQ(watcher->ServerInfo("lab"), "other.local, 5555");
    // The same again changes nothing; a new-instance report starts no second resolver.
    Resolved("lab", 5555, Lo, AVAHI_PROTO_INET, AVAHI_RESOLVER_FOUND, "other.local");
    Browsed(AVAHI_BROWSER_NEW, "lab");
    EXPECT_EQ(started, Seen{"lab"});
    EXPECT_EQ(signals->Take(), (Seen{"added lo lab h.local 4321", "updated lo lab h.local 5555",
                                     "updated lo lab other.local 5555"}));

    // It goes with its instance.
    Browsed(AVAHI_BROWSER_REMOVE, "lab");
    EXPECT_EQ(freed, std::vector<AvahiServiceResolver*>{following});
    EXPECT_EQ(watcher->ServerInfo("lab"), "none");

    // A follower that gives up is freed; what it found stays listed until the removal.
    Browsed(AVAHI_BROWSER_NEW, "lab");
    AvahiServiceResolver* const second = resolver_of.at("lab");
    Resolved("lab", 6000);
    Resolved("lab", 0, Lo, AVAHI_PROTO_INET, AVAHI_RESOLVER_FAILURE);
    EXPECT_EQ(freed, (std::vector<AvahiServiceResolver*>{following, second}));
    EXPECT_EQ(watcher->ServerInfo("lab"), "h.local, 6000");
    EXPECT_EQ(watcher->Known(), 1u);
    Browsed(AVAHI_BROWSER_REMOVE, "lab");
    EXPECT_EQ(freed.size(), 2u);
    EXPECT_EQ(watcher->Known(), 0u);
}

// Our own publication's name, and the names a collision renames it to, are
// listed but not followed: a follower's queries would keep the other host
// from defending that name against our probes.
TEST_F(ServiceWatcherCallbacks, InstancesUnderTheClaimedNameAreListedButNotFollowed)
{
    watcher->Claim("lab");
    const std::vector<std::pair<std::string, bool>> cases = {
        {"lab", false},     {"lab #2", false}, {"lab #17", false}, {"lab2", true},   {"lab #", true},
        {"lab #2x", true},  {"lab #2 #3", true}, {"Lab", true},    {"la", true},     {"my lab", true},
    };
    for (const auto& [name, followed] : cases)
    {
        Browsed(AVAHI_BROWSER_NEW, name);
        AvahiServiceResolver* const resolver = resolver_of.at(name);
        Resolved(name, 4000);
        const bool freed_now = std::find(freed.begin(), freed.end(), resolver) != freed.end();
        EXPECT_EQ(freed_now, !followed) << name;
        EXPECT_EQ(watcher->ServerInfo(name), "h.local, 4000") << name;
    }
    EXPECT_EQ(watcher->Resolving(), 0u);
    EXPECT_EQ(watcher->Known(), cases.size());

    // A claimed name that is itself an alternative: a collision moves it on to "lab #3".
    watcher->Claim("lab #2");
    Browsed(AVAHI_BROWSER_NEW, "lab #3");
    Resolved("lab #3");
    EXPECT_EQ(freed.back(), resolver_of.at("lab #3"));
    watcher->Claim("lab");

    // Claiming a followed name lets go of its follower, and of one whose
    // resolution is still under way once it ends; both stay listed. Those
    // no longer claimed are resolved again, and followed from there on.
    Browsed(AVAHI_BROWSER_NEW, "busy");
    AvahiServiceResolver* const busy = resolver_of.at("busy");
    AvahiServiceResolver* const lab2 = resolver_of.at("lab2");
    freed.clear();
    started.clear();
    watcher->Claim("lab2");
    EXPECT_EQ(freed, std::vector<AvahiServiceResolver*>{lab2});
    std::sort(started.begin(), started.end());
    EXPECT_EQ(started, (Seen{"lab", "lab #17", "lab #2", "lab #3"}));
    watcher->Claim("busy");
    EXPECT_EQ(started.back(), "lab2");
    Resolved("busy", 4100);
    EXPECT_EQ(freed, (std::vector<AvahiServiceResolver*>{lab2, busy}));
    EXPECT_EQ(watcher->ServerInfo("lab2"), "h.local, 4000");
    EXPECT_EQ(watcher->ServerInfo("busy"), "h.local, 4100");
    Resolved("lab", 5000);
    Resolved("lab", 5001);
    EXPECT_EQ(watcher->ServerInfo("lab"), "h.local, 5001");
    EXPECT_EQ(freed.size(), 2u);
    EXPECT_EQ(watcher->Resolving(), 4u);
}

TEST_F(ServiceWatcherCallbacks, KeyedByInterfaceProtocolAndName)
{
    Browsed(AVAHI_BROWSER_NEW, "alpha", Lo, AVAHI_PROTO_INET);
    Resolved("alpha", 1, Lo, AVAHI_PROTO_INET);
    Browsed(AVAHI_BROWSER_NEW, "alpha", Gone, AVAHI_PROTO_INET);
    Resolved("alpha", 2, Gone, AVAHI_PROTO_INET);
    Browsed(AVAHI_BROWSER_NEW, "alpha", Lo, AVAHI_PROTO_INET6);
    Resolved("alpha", 3, Lo, AVAHI_PROTO_INET6);
    // Once per interface, newest first.
    EXPECT_EQ(watcher->ServerNames("me"), "alpha\nalpha\n");
    EXPECT_EQ(watcher->ServerInfo("alpha"), "h.local, 3");

    // A removal on one interface does not hide the name found on another.
    Browsed(AVAHI_BROWSER_REMOVE, "alpha", Gone, AVAHI_PROTO_INET);
    EXPECT_EQ(watcher->ServerNames("me"), "alpha\n");
    // Nor one over one protocol the name still announced over the other.
    Browsed(AVAHI_BROWSER_REMOVE, "alpha", Lo, AVAHI_PROTO_INET6);
    EXPECT_EQ(watcher->ServerNames("me"), "alpha\n");
    EXPECT_EQ(watcher->ServerInfo("alpha"), "h.local, 1");
    Browsed(AVAHI_BROWSER_REMOVE, "alpha", Lo, AVAHI_PROTO_INET);
    EXPECT_EQ(watcher->ServerNames("me"), "");
    EXPECT_EQ(watcher->Known(), 0u);
}

TEST_F(ServiceWatcherCallbacks, ResolutionsTakeTurnsAndFailedOnesAreNotListed)
{
    const int announced = 100;
    for (int n = 0; n < announced; ++n)
        Browsed(AVAHI_BROWSER_NEW, Numbered(n));
    EXPECT_EQ(started.size(), Zeroconf::ServiceWatcher::MaxResolving);
    EXPECT_EQ(watcher->Resolving(), Zeroconf::ServiceWatcher::MaxResolving);
    EXPECT_EQ(watcher->Known(), static_cast<std::size_t>(announced));

    // A waiting one that leaves is never resolved; each end of a resolution
    // lets the next waiting one start.
    Browsed(AVAHI_BROWSER_REMOVE, Numbered(64));
    Resolved(Numbered(0));
    EXPECT_EQ(started.back(), Numbered(65));
    Resolved(Numbered(1), 23, Lo, AVAHI_PROTO_INET, AVAHI_RESOLVER_FAILURE);
    EXPECT_EQ(started.back(), Numbered(66));
    EXPECT_EQ(watcher->Resolving(), Zeroconf::ServiceWatcher::MaxResolving);
    EXPECT_EQ(watcher->ServerNames("me"), Numbered(0) + "\n");

    // Every one still announced is listed in the end.
    for (std::size_t next = 2; next < started.size(); ++next)
        Resolved(started[next]);
    EXPECT_EQ(started.size(), static_cast<std::size_t>(announced - 1));
    EXPECT_EQ(watcher->Resolving(), 0u);
    EXPECT_EQ(watcher->Known(), static_cast<std::size_t>(announced - 2));
    EXPECT_EQ(watcher->ServerInfo(Numbered(1)), "none");
    EXPECT_EQ(watcher->ServerInfo(Numbered(64)), "none");
    EXPECT_EQ(watcher->ServerInfo(Numbered(99)), "h.local, 23");
}

TEST_F(ServiceWatcherCallbacks, NewcomersPastTheBoundAreNotListed)
{
    const std::string longest(63, 'n');
    const auto name = [&](int n) { return longest.substr(0, 63 - std::to_string(n).size()) + std::to_string(n); };
    const int announced = 700;
    for (int n = 0; n < announced; ++n)
    {
        Browsed(AVAHI_BROWSER_NEW, name(n));
        if (resolver_of.count(name(n)))
            Resolved(name(n));
    }
    EXPECT_EQ(watcher->Known(), Zeroconf::ServiceWatcher::MaxNames);
    EXPECT_EQ(started.size(), Zeroconf::ServiceWatcher::MaxNames);
    EXPECT_EQ(watcher->ServerInfo(name(Zeroconf::ServiceWatcher::MaxNames)), "none");
    // The whole list fits one datagram.
    const std::string names = watcher->ServerNames("me");
    EXPECT_EQ(static_cast<std::size_t>(std::count(names.begin(), names.end(), '\n')),
              Zeroconf::ServiceWatcher::MaxNames);
    EXPECT_LE(names.size() + 1, 65507u);

    // Room again once one has left.
    Browsed(AVAHI_BROWSER_REMOVE, name(0));
    Browsed(AVAHI_BROWSER_NEW, name(announced));
    Resolved(name(announced));
    EXPECT_NE(watcher->ServerInfo(name(announced)), "none");
    EXPECT_EQ(watcher->Known(), Zeroconf::ServiceWatcher::MaxNames);
}

TEST_F(ServiceWatcherCallbacks, ReplacedClientOnTheDrivenClockStartsTheListAfresh)
{
    // Without a bus the first client never came: its replacement is asked for.
    ASSERT_EQ(clock.Waiting(), 1u);
    Browsed(AVAHI_BROWSER_NEW, "alpha");
    Resolved("alpha");
    Browsed(AVAHI_BROWSER_NEW, "beta");
    EXPECT_EQ(signals->Take(), Seen{"added lo alpha h.local 23"});

    // Nothing happens before the period is over.
    clock.Advance(Period - std::chrono::milliseconds(1));
    EXPECT_EQ(watcher->ServerNames("me"), "alpha\n");
    EXPECT_EQ(watcher->Resolving(), 1u);

    // The new client starts from nothing: the old one's resolvers (the one
    // following alpha, the one under way for beta) went with it, none freed
    // here, and each listed entry is removed.
    clock.Advance(std::chrono::milliseconds(1));
    EXPECT_EQ(watcher->ServerNames("me"), "");
    EXPECT_EQ(watcher->Known(), 0u);
    EXPECT_EQ(watcher->Resolving(), 0u);
    EXPECT_EQ(freed, std::vector<AvahiServiceResolver*>{});
    EXPECT_EQ(signals->Take(), Seen{"removed lo alpha h.local 23"});

    // And again, each period, while the bus is not there.
    clock.Advance(Period);
    clock.Advance(Period);
    EXPECT_EQ(clock.Asked(), std::vector<DrivenClock::Duration>(4, Period));
    EXPECT_EQ(clock.Waiting(), 1u);
}

// Names come from the bus, but what the watcher hands back to it is checked:
// the bus library aborts the process on a text that is not UTF-8.
TEST_F(ServiceWatcherCallbacks, NameTheBusCannotCarryIsNeverResolved)
{
    const std::size_t retries = clock.Waiting();
    for (const std::string& name : {std::string("bad\xff"), std::string("\xed\xa0\x80"), std::string("cut\xe2\x82")})
        Browsed(AVAHI_BROWSER_NEW, name);
    EXPECT_EQ(started, Seen{});
    EXPECT_EQ(watcher->Known(), 0u);
    EXPECT_EQ(watcher->Resolving(), 0u);
    // Not taken for a client that failed.
    EXPECT_EQ(clock.Waiting(), retries);

    Browsed(AVAHI_BROWSER_NEW, "Pr\xc3\xbc" "fstand");
    ASSERT_EQ(started, Seen{"Pr\xc3\xbc" "fstand"});
    Resolved("Pr\xc3\xbc" "fstand");
    EXPECT_EQ(watcher->ServerNames("me"), "Pr\xc3\xbc" "fstand\n");
}
