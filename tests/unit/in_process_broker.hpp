#pragma once

// A broker's server core run in the test's own process: a settings folder of
// its own with a TLS identity, a free loopback port, and no bus for discovery.

#include "broker/deadline_clock.hpp"
#include "broker/locations.hpp"
#include "broker/self_signed_certificate.hpp"
#include "broker/server.hpp"
#include "broker/server_runs.hpp"
#include "loopback_clients.hpp"
#include "zeroconf_no_bus.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <dirent.h>
#include <stdlib.h>

class InProcessBrokerTest : public ZeroconfNoBusTest
{
protected:
    static constexpr const char* Declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

    void SetUp() override
    {
        ZeroconfNoBusTest::SetUp();
        // A test before may have left the clock driven: this server's waits
        // (the recovery check's among them) run on real time.
        DeadlineClock::driven.store(false);
        char pattern[] = "/tmp/korvo-in-process-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root = pattern;
        Locations::SetSettingsFolder(root);
        PutSettings("<dhcp><timeout>0</timeout></dhcp>");
        ASSERT_TRUE(CreateSelfSignedCertificate());
        port = loopback::FreePort();
        Locations::SetClientPort(port);
    }

    void TearDown() override
    {
        Locations::SetSettingsFolder("/usr/share/Tarvo/korvo");
        Locations::SetClientPort(23);
        boost::system::error_code ignored;
        boost::filesystem::remove_all(root, ignored);
        ZeroconfNoBusTest::TearDown();
    }

    void PutSettings(const std::string& body) const
    {
        std::ofstream(root + "/korvo.xml", std::ios::binary) << Declaration << body;
    }

    std::string Settings() const
    {
        std::ifstream in(root + "/korvo.xml", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    std::string root;
    unsigned short port = 0;
};

// Runs the work on the loop's thread; false when it has not run within the bound.
inline bool OnLoop(boost::asio::io_context& io, const std::function<void()>& work,
                   std::chrono::milliseconds bound = std::chrono::seconds(5))
{
    const auto done = std::make_shared<std::atomic<bool>>(false);
    boost::asio::post(io, [work, done] {
        work();
        *done = true;
    });
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!*done && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return *done;
}

// Waits until the condition holds; false when it does not within the bound.
inline bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds bound,
                       std::chrono::milliseconds step = std::chrono::milliseconds(20))
{
    const auto end = std::chrono::steady_clock::now() + bound;
    while (!condition())
    {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(step);
    }
    return true;
}

// The descriptors this process holds now.
inline int OpenDescriptors()
{
    int count = 0;
    if (DIR* listing = ::opendir("/proc/self/fd"))
    {
        while (const dirent* entry = ::readdir(listing))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(listing);
    }
    return count - 1;   // the listing's own
}

// Follows the runs of a ServerRuns from the test's thread: the server of the
// current run, and how many runs were made.
class RunsWatch
{
public:
    explicit RunsWatch(ServerRuns& runs)
    {
        runs.SetWatch([this](Server* server) {
            const std::lock_guard<std::mutex> lock(mutex);
            current = server;
            if (server != nullptr)
                ++made;
        });
    }

    // Runs the work on the current run's loop with the server; false when
    // there is none or the work did not run within the bound. Only the test
    // ends a run, so the one found stays while the work waits.
    bool OnCurrent(const std::function<void(Server&)>& work,
                   std::chrono::milliseconds bound = std::chrono::seconds(5))
    {
        Server* server = nullptr;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            server = current;
        }
        return server != nullptr && OnLoop(server->Io(), [&work, server] { work(*server); }, bound);
    }

    int Made()
    {
        const std::lock_guard<std::mutex> lock(mutex);
        return made;
    }

private:
    std::mutex mutex;
    Server* current = nullptr;
    int made = 0;
};
