#include "service_watcher.hpp"

#include <gtest/gtest.h>

#include "zeroconf_no_bus.hpp"

#include <unistd.h>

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
            // No bus: no callback runs, the list is ours.
            ZeroconfNoBusTest::SetUp();
            watcher = std::make_unique<Zeroconf::ServiceWatcher>("_korvo", "_tcp");
            signals = std::make_unique<Signals>(*watcher);
        }
        void TearDown() override
        {
            signals.reset();
            watcher.reset();
            ZeroconfNoBusTest::TearDown();
        }

        using Seen = std::vector<std::string>;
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

TEST(ServiceWatcherInterfaces, NamesAndUnknownIndexes)
{
    EXPECT_EQ(Zeroconf::ServiceWatcher::InterfaceName(1), "lo");
    for (AvahiIfIndex index : {0, -1, 999999})
        EXPECT_EQ(Zeroconf::ServiceWatcher::InterfaceName(index), "unknown") << index;
}
