// Service discovery against a private D-Bus and Avahi daemon. The bus listens
// on a socket file in a temporary folder (no network); the Avahi daemon runs
// in a network and mount namespace of its own with only lo, so that nothing
// reaches the machine's network. Needs root; skipped otherwise.

#include "avahi_allocator.hpp"
#include "discovery/zeroconf_manager.hpp"
#include "service_publisher.hpp"
#include "service_watcher.hpp"
#include "zeroconf_no_bus.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>

#include <avahi-client/client.h>
#include <avahi-common/error.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace
{
    using namespace std::chrono_literals;

    bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!condition())
        {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    std::string ReadFile(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    bool Executable(const char* path)
    {
        return ::access(path, X_OK) == 0;
    }

    class PrivateAvahi : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            if (::geteuid() != 0)
                GTEST_SKIP() << "needs root for a network namespace";
            for (const char* tool : {"/usr/bin/dbus-daemon", "/usr/sbin/avahi-daemon", "/usr/bin/avahi-publish",
                                     "/usr/bin/unshare"})
                if (!Executable(tool))
                    GTEST_SKIP() << tool << " is missing";

            // The bus library reads the bus address once per process: every
            // test of the process uses the same one.
            folder = "/tmp/korvo-zeroconf-" + std::to_string(::getpid());
            boost::system::error_code ignored;
            boost::filesystem::remove_all(folder, ignored);
            ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder;
            bus_socket = folder + "/bus";

            std::ofstream(folder + "/bus.conf")
                << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig><type>system</type><listen>unix:path=" << bus_socket << "</listen>"
                   "<auth>EXTERNAL</auth><policy context=\"default\">"
                   "<allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"method_call\"/>"
                   "<allow send_type=\"signal\"/>"
                   "<allow send_requested_reply=\"true\" send_type=\"method_return\"/>"
                   "<allow send_requested_reply=\"true\" send_type=\"error\"/>"
                   "<allow receive_type=\"method_call\"/><allow receive_type=\"method_return\"/>"
                   "<allow receive_type=\"error\"/><allow receive_type=\"signal\"/>"
                   "</policy></busconfig>\n";
            std::ofstream(folder + "/avahi.conf") << "[server]\nhost-name=korvo-test\nuse-ipv4=yes\nuse-ipv6=no\n"
                                                     "enable-dbus=yes\n[wide-area]\nenable-wide-area=no\n"
                                                     "[publish]\npublish-hinfo=no\npublish-workstation=no\n";

            const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
            had_address = old != nullptr;
            if (had_address)
                saved_address = old;
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + bus_socket).c_str(), 1);
        }

        void TearDown() override
        {
            if (folder.empty())
                return;   // skipped
            for (pid_t& pid : tools)
                Stop(pid);
            StopAvahi();
            StopBus();
            boost::system::error_code ignored;
            boost::filesystem::remove_all(folder, ignored);
            if (had_address)
                ::setenv("DBUS_SYSTEM_BUS_ADDRESS", saved_address.c_str(), 1);
            else
                ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        }

        // Runs argv in a session of its own, output to folder/log.
        pid_t Spawn(const std::vector<std::string>& argv, const std::string& log)
        {
            std::vector<char*> args;
            for (const std::string& arg : argv)
                args.push_back(const_cast<char*>(arg.c_str()));
            args.push_back(nullptr);
            const std::string log_path = folder + "/" + log;

            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
            posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            posix_spawn_file_actions_adddup2(&actions, 1, 2);
            posix_spawnattr_t attributes;
            posix_spawnattr_init(&attributes);
            posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
            pid_t pid = -1;
            const int failed = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environ);
            posix_spawnattr_destroy(&attributes);
            posix_spawn_file_actions_destroy(&actions);
            EXPECT_EQ(failed, 0) << argv[0];
            return failed ? -1 : pid;
        }

        // The whole session: unshare's child goes as well.
        static void Stop(pid_t& pid)
        {
            if (pid <= 0)
                return;
            ::kill(-pid, SIGTERM);
            const auto deadline = std::chrono::steady_clock::now() + 5s;
            while (::waitpid(pid, nullptr, WNOHANG) == 0)
            {
                if (std::chrono::steady_clock::now() >= deadline)
                {
                    ::kill(-pid, SIGKILL);
                    ::waitpid(pid, nullptr, 0);
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            ::kill(-pid, SIGKILL);
            pid = -1;
        }

        void StartBus()
        {
            bus = Spawn({"dbus-daemon", "--config-file=" + folder + "/bus.conf", "--nofork", "--nopidfile"},
                        "dbus.log");
            struct stat info;
            ASSERT_TRUE(WaitFor([&] { return ::stat(bus_socket.c_str(), &info) == 0; }, 10s))
                << ReadFile(folder + "/dbus.log");
        }

        void StopBus()
        {
            Stop(bus);
            ::unlink(bus_socket.c_str());
        }

        void StartAvahi()
        {
            const std::string log = "avahi." + std::to_string(++avahi_starts) + ".log";
            avahi = Spawn({"unshare", "--net", "--mount", "--propagation", "private", "--fork", "sh", "-c",
                           "ip link set lo up && mount -t tmpfs tmpfs /run && exec avahi-daemon --no-drop-root "
                           "--no-chroot --no-rlimits -f " + folder + "/avahi.conf"},
                          log);
            ASSERT_TRUE(WaitFor([&] { return ReadFile(folder + "/" + log).find("Server startup complete") !=
                                             std::string::npos; },
                                10s))
                << ReadFile(folder + "/" + log);
        }

        void StopAvahi()
        {
            Stop(avahi);
        }

        // avahi-publish of another server on the same daemon; returns once established.
        pid_t PublishOther(const std::string& name, int port)
        {
            const std::string log = "publish." + std::to_string(tools.size()) + ".log";
            const pid_t pid = Spawn({"avahi-publish", "-s", name, "_korvo._tcp", std::to_string(port)}, log);
            tools.push_back(pid);
            EXPECT_TRUE(WaitFor([&] { return ReadFile(folder + "/" + log).find("Established under name '" + name +
                                                                               "'") != std::string::npos; },
                                10s))
                << ReadFile(folder + "/" + log);
            return pid;
        }

        void StopOther(pid_t pid)
        {
            for (pid_t& tool : tools)
                if (tool == pid)
                    Stop(tool);
        }

        // WaitFor, carrying out meanwhile what the discovery thread posts to
        // the "server" loop: the manager answers from what arrived there.
        bool Until(const std::function<bool()>& condition, std::chrono::milliseconds limit)
        {
            return WaitFor(
                [&] {
                    io.restart();
                    io.poll();
                    return condition();
                },
                limit);
        }

        boost::asio::io_context io;

        std::string folder;
        std::string bus_socket;
        bool had_address = false;
        std::string saved_address;
        pid_t bus = -1;
        pid_t avahi = -1;
        int avahi_starts = 0;
        std::vector<pid_t> tools;
    };

    PublishSettings Settings(const std::string& name)
    {
        PublishSettings settings;
        settings.publish = true;
        settings.name = name;
        settings.port = 23;
        return settings;
    }

    // What the watcher's signals carried, from the poll's thread.
    struct Recorded
    {
        std::mutex mutex;
        std::vector<Zeroconf::ServiceWatcher::Service> added;
        std::vector<Zeroconf::ServiceWatcher::Service> removed;
    };
}

TEST_F(PrivateAvahi, WatcherListsAnotherServerUntilItLeaves)
{
    StartBus();
    StartAvahi();
    const pid_t other = PublishOther("other", 4321);

    Zeroconf::ServiceWatcher watcher("_korvo", "_tcp");
    Recorded recorded;
    watcher.added.connect([&](Zeroconf::ServiceWatcher::Service s) {
        std::lock_guard<std::mutex> lock(recorded.mutex);
        recorded.added.push_back(s);
    });
    watcher.removed.connect([&](Zeroconf::ServiceWatcher::Service s) {
        std::lock_guard<std::mutex> lock(recorded.mutex);
        recorded.removed.push_back(s);
    });
    watcher.Browse();

    ASSERT_TRUE(WaitFor([&] { return watcher.ServerInfo("other") == "korvo-test.local, 4321"; }, 10s))
        << watcher.ServerInfo("other");
    EXPECT_EQ(watcher.ServerNames("lab"), "other\n");
    EXPECT_EQ(watcher.ServerNames("other"), "");
    {
        std::lock_guard<std::mutex> lock(recorded.mutex);
        ASSERT_EQ(recorded.added.size(), 1u);
        const Zeroconf::ServiceWatcher::Service& seen = recorded.added.front();
        EXPECT_EQ(seen.name, "other");
        EXPECT_EQ(seen.type, "_korvo._tcp");
        EXPECT_EQ(seen.interface_name, "lo");
        EXPECT_EQ(seen.address.rfind("127.", 0), 0u) << seen.address;
    }

    StopOther(other);
    ASSERT_TRUE(WaitFor([&] { return watcher.ServerNames("lab").empty(); }, 10s));
    EXPECT_EQ(watcher.ServerInfo("other"), "none");
    std::lock_guard<std::mutex> lock(recorded.mutex);
    ASSERT_EQ(recorded.removed.size(), 1u);
    EXPECT_EQ(recorded.removed.front().host_name, "korvo-test.local");
}

TEST_F(PrivateAvahi, ManagerPublishesRenamesAndWithdraws)
{
    StartBus();
    StartAvahi();
    PublishSettings settings = Settings("lab");
    ZeroconfManager manager(io, &settings);
    // Nothing is published before Publish.
    EXPECT_EQ(manager.Status(), "lab, false");

    manager.Publish(settings.name, settings.port);
    ASSERT_TRUE(Until([&] { return manager.Status() == "lab, true"; }, 10s)) << manager.Status();
    // Its own watcher sees it, and leaves it out of the other servers.
    ASSERT_TRUE(Until([&] { return manager.ServerInfo("lab") == "korvo-test.local, 23"; }, 10s))
        << manager.ServerInfo("lab");
    EXPECT_EQ(manager.Servers(), "");

    PublishOther("other", 4321);
    ASSERT_TRUE(Until([&] { return manager.Servers() == "other\n"; }, 10s)) << manager.Servers();

    // A new name and port while established: withdrawn, then registered anew.
    manager.Publish("lab2", 2323);
    ASSERT_TRUE(Until([&] { return manager.Status() == "lab2, true"; }, 10s)) << manager.Status();
    ASSERT_TRUE(Until([&] { return manager.ServerInfo("lab2") == "korvo-test.local, 2323"; }, 10s));
    ASSERT_TRUE(Until([&] { return manager.ServerInfo("lab") == "none"; }, 10s));
    EXPECT_EQ(manager.Servers(), "other\n");

    manager.Unpublish();
    EXPECT_TRUE(Until([&] { return manager.Status() == "lab2, false"; }, 10s)) << manager.Status();
    EXPECT_TRUE(Until([&] { return manager.ServerInfo("lab2") == "none"; }, 10s));
}

TEST_F(PrivateAvahi, NameHeldElsewhereGivesTheAlternativeName)
{
    StartBus();
    StartAvahi();
    PublishOther("lab", 4000);

    PublishSettings settings = Settings("lab");
    ZeroconfManager manager(io, &settings);
    manager.Publish(settings.name, settings.port);
    ASSERT_TRUE(Until([&] { return manager.Status() == "lab #2, true"; }, 10s)) << manager.Status();
    // The holder of the configured name is another server now.
    ASSERT_TRUE(Until([&] { return manager.Servers() == "lab\n"; }, 10s)) << manager.Servers();
    EXPECT_EQ(manager.ServerInfo("lab"), "korvo-test.local, 4000");
    // Its own service is resolved on its own time.
    EXPECT_TRUE(Until([&] { return manager.ServerInfo("lab #2") == "korvo-test.local, 23"; }, 10s))
        << manager.ServerInfo("lab #2");
    // The settings keep the configured name for the next run.
    EXPECT_EQ(settings.name, "lab");
}

TEST_F(PrivateAvahi, BusAndDaemonComingLateAndGoingAgain)
{
    PublishSettings settings = Settings("lab");
    auto manager = std::make_unique<ZeroconfManager>(io, &settings);
    manager->Publish(settings.name, settings.port);
    EXPECT_EQ(manager->Status(), "lab, false");

    // A bus without a daemon, then the daemon.
    StartBus();
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(manager->Status(), "lab, false");
    StartAvahi();
    ASSERT_TRUE(Until([&] { return manager->Status() == "lab, true"; }, 10s)) << manager->Status();
    PublishOther("other", 4321);
    ASSERT_TRUE(Until([&] { return manager->Servers() == "other\n"; }, 10s)) << manager->Servers();

    StopAvahi();
    ASSERT_TRUE(Until([&] { return manager->Status() == "lab, false"; }, 5s));
    StartAvahi();
    ASSERT_TRUE(Until([&] { return manager->Status() == "lab, true"; }, 10s)) << manager->Status();
    // The list starts again with the new daemon: avahi-publish ended with
    // the old one, and its entry with it.
    ASSERT_TRUE(Until([&] { return manager->ServerInfo("lab") == "korvo-test.local, 23"; }, 10s));
    EXPECT_EQ(manager->Servers(), "");
    PublishOther("other", 4321);
    ASSERT_TRUE(Until([&] { return manager->Servers() == "other\n"; }, 10s)) << manager->Servers();

    // Dropping it while published withdraws the service, on its own thread.
    manager.reset();
    EXPECT_TRUE(ZeroconfManager::AwaitRetired(10s));
    Zeroconf::ServiceWatcher watcher("_korvo", "_tcp");
    watcher.Browse();
    ASSERT_TRUE(WaitFor([&] { return watcher.ServerInfo("other") != "none"; }, 10s));
    // Its records would otherwise live for their TTL of 120 s.
    EXPECT_TRUE(WaitFor([&] { return watcher.ServerInfo("lab") == "none"; }, 5s));
}

TEST_F(PrivateAvahi, ClientsReplacedOnTheDrivenClockPublishAndBrowseAgain)
{
    DrivenClock clock;
    const std::chrono::milliseconds period = 30s;
    PublishSettings settings = Settings("lab");
    auto manager = std::make_unique<ZeroconfManager>(io, &settings, clock.Retry(period));
    manager->Publish(settings.name, settings.port);

    // No bus: the publisher's and the watcher's clients each wait for their
    // replacement, which comes once per period, again and again.
    ASSERT_TRUE(Until([&] { return clock.Waiting() == 2; }, 10s));
    clock.Advance(period);
    EXPECT_EQ(clock.Waiting(), 2u);
    EXPECT_EQ(clock.Asked().size(), 4u);

    StartBus();
    StartAvahi();
    PublishOther("other", 4321);
    // Until then nothing reaches it.
    io.restart();
    io.poll();
    EXPECT_EQ(manager->Status(), "lab, false");
    EXPECT_EQ(manager->Servers(), "");

    // The replacements reach the daemon: the current name is published and
    // the other server found, without a new manager.
    clock.Advance(period);
    ASSERT_TRUE(Until([&] { return manager->Status() == "lab, true"; }, 10s)) << manager->Status();
    ASSERT_TRUE(Until([&] { return manager->Servers() == "other\n"; }, 10s)) << manager->Servers();
    EXPECT_EQ(clock.Waiting(), 0u);

    // Nothing of it may ask the clock once the test has dropped it.
    manager.reset();
    EXPECT_TRUE(ZeroconfManager::AwaitRetired(10s));
}

TEST_F(PrivateAvahi, WithdrawnServiceStaysWithdrawnUnderANewClient)
{
    DrivenClock clock;
    const std::chrono::milliseconds period = 30s;
    StartBus();
    StartAvahi();
    PublishSettings settings = Settings("lab");
    auto manager = std::make_unique<ZeroconfManager>(io, &settings, clock.Retry(period));
    manager->Publish(settings.name, settings.port);
    ASSERT_TRUE(Until([&] { return manager->Status() == "lab, true"; }, 10s)) << manager->Status();
    manager->Unpublish();
    ASSERT_TRUE(Until([&] { return manager->Status() == "lab, false"; }, 10s)) << manager->Status();

    // The bus goes: both clients fail and wait for their replacements.
    StopAvahi();
    StopBus();
    ASSERT_TRUE(Until([&] { return clock.Waiting() == 2; }, 10s));
    StartBus();
    StartAvahi();
    clock.Advance(period);
    // Registered after the new clients were made: by the time it is found,
    // a publication of theirs would have been found as well.
    PublishOther("other", 4321);
    ASSERT_TRUE(Until([&] { return manager->Servers() == "other\n"; }, 10s)) << manager->Servers();
    EXPECT_EQ(manager->ServerInfo("lab"), "none");
    EXPECT_EQ(manager->Status(), "lab, false");

    manager.reset();
    EXPECT_TRUE(ZeroconfManager::AwaitRetired(10s));
}

// A listed broker that announces itself again under the same name with another
// port: "serverinfo" shows the new one. The daemon tells only the resolver that
// found it, and the manager hears of it through the watcher's update.
TEST_F(PrivateAvahi, ManagerFollowsAListedBrokerToItsNewPort)
{
    StartBus();
    StartAvahi();
    const pid_t first = PublishOther("other", 4321);
    PublishSettings settings = Settings("lab");
    ZeroconfManager manager(io, &settings);
    ASSERT_TRUE(Until([&] { return manager.ServerInfo("other") == "korvo-test.local, 4321"; }, 10s))
        << manager.ServerInfo("other");

    StopOther(first);
    PublishOther("other", 5555);
    EXPECT_TRUE(Until([&] { return manager.ServerInfo("other") == "korvo-test.local, 5555"; }, 10s))
        << manager.ServerInfo("other");
    EXPECT_EQ(manager.Servers(), "other\n");
}

// A name the bus library cannot carry aborted the whole process: the
// publisher keeps it from the bus, withdraws what it held, and publishes
// again once it is given a name that can be carried.
TEST_F(PrivateAvahi, PublisherNeverHandsTheBusANameItCannotCarry)
{
    StartBus();
    StartAvahi();
    Zeroconf::ServiceWatcher watcher("_korvo", "_tcp");
    watcher.Browse();
    Zeroconf::ServicePublisher publisher("lab", "_korvo", "_tcp", 23);
    std::mutex mutex;
    std::vector<int> codes;
    publisher.error.connect([&](int code, const std::string&) {
        std::lock_guard<std::mutex> lock(mutex);
        codes.push_back(code);
    });
    const auto reported = [&](int code) {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count(codes.begin(), codes.end(), code);
    };

    publisher.Republish("lab", 23);
    ASSERT_TRUE(WaitFor([&] { return publisher.Status() == "lab, true"; }, 10s)) << publisher.Status();
    ASSERT_TRUE(WaitFor([&] { return watcher.ServerInfo("lab") == "korvo-test.local, 23"; }, 10s));

    // While established: the withdrawal would name the new instance.
    const std::vector<std::string> names = {"lab\xffhost", "\xed\xa0\x80", std::string(64, 'x')};
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        SCOPED_TRACE(i);
        publisher.Republish(names[i], 23);
        EXPECT_EQ(publisher.Status(), names[i] + ", false");
        EXPECT_EQ(reported(1017), static_cast<long>(i + 1));
    }
    EXPECT_TRUE(WaitFor([&] { return watcher.ServerInfo("lab") == "none"; }, 10s));
    publisher.Unpublish();

    publisher.Republish("lab \xe2\x98\x83", 2323);
    ASSERT_TRUE(WaitFor([&] { return publisher.Status() == "lab \xe2\x98\x83, true"; }, 10s))
        << publisher.Status();
    EXPECT_TRUE(WaitFor([&] { return watcher.ServerInfo("lab \xe2\x98\x83") == "korvo-test.local, 2323"; }, 10s));
    EXPECT_EQ(reported(1017), 3);
}

// The library's own allocator aborts the process when an allocation fails.
// Failing them one position further each round: every failure inside
// avahi_client_new is a failed call, whose client is made again at the next
// retry, until the client is made with nothing failing.
TEST_F(PrivateAvahi, FailedAllocationWhileMakingTheClientIsAFailedCall)
{
    StartBus();
    StartAvahi();
    DrivenClock clock;
    const std::chrono::milliseconds period = 30s;
    std::atomic<int> failures{0};
    Zeroconf::AvahiClientKeeper keeper({[&failures](AvahiClient*, AvahiClientState state) {
                                            if (state == AVAHI_CLIENT_FAILURE)
                                                ++failures;
                                        },
                                        [](int) {}, [] {}},
                                       clock.Retry(period));
    ASSERT_TRUE(keeper.Start());
    const auto running = [&keeper] {
        Zeroconf::AvahiClientKeeper::Lock lock(keeper);
        return keeper.Client() && avahi_client_get_state(keeper.Client()) == AVAHI_CLIENT_S_RUNNING;
    };
    const auto client = [&keeper] {
        Zeroconf::AvahiClientKeeper::Lock lock(keeper);
        return keeper.Client();
    };
    ASSERT_TRUE(running());

    std::size_t failed_rounds = 0;
    for (std::size_t allowed = 0;; ++allowed)
    {
        ASSERT_LT(allowed, 1000u);
        SCOPED_TRACE(allowed);
        {
            Zeroconf::AvahiClientKeeper::Lock lock(keeper);
            keeper.ReplaceClient();
        }
        ASSERT_EQ(clock.Waiting(), 1u);
        std::size_t refused = 0;
        {
            // The replacement is made on this thread.
            Zeroconf::FailAvahiAllocations fail(allowed);
            clock.Advance(period);
            refused = fail.Refused();
        }
        if (refused == 0)
        {
            EXPECT_TRUE(running());
            break;
        }
        ++failed_rounds;
        // None, or one told as failed: either waits for its replacement.
        EXPECT_FALSE(running());
        EXPECT_EQ(failures.exchange(0), client() ? 1 : 0);
        ASSERT_EQ(clock.Waiting(), 1u);
        clock.Advance(period);
        EXPECT_TRUE(running());
    }
    EXPECT_GT(failed_rounds, 0u);
}

// A replacement client that cannot be made for want of memory is tried again
// after the retry period, like one that found no daemon.
TEST_F(PrivateAvahi, ClientLeftUnmadeForWantOfMemoryIsMadeAtTheNextRetry)
{
    DrivenClock clock;
    const std::chrono::milliseconds period = 30s;
    Zeroconf::ServicePublisher publisher("lab", "_korvo", "_tcp", 23, clock.Retry(period));
    publisher.Republish("lab", 23);
    // No bus yet: a replacement waits.
    ASSERT_EQ(clock.Waiting(), 1u);
    StartBus();
    StartAvahi();
    {
        Zeroconf::FailAvahiAllocations fail;
        // On this thread, with the poll's lock held.
        clock.Advance(period);
        EXPECT_GT(fail.Refused(), 0u);
    }
    EXPECT_EQ(clock.Waiting(), 1u);
    EXPECT_EQ(publisher.Status(), "lab, false");
    clock.Advance(period);
    ASSERT_TRUE(WaitFor([&] { return publisher.Status() == "lab, true"; }, 10s)) << publisher.Status();
    EXPECT_EQ(clock.Waiting(), 0u);
}
