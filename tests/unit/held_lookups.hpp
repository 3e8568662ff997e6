#pragma once

#include "broker/name_lookup.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace held
{
    // Lookups of "hung.test" wait until the test lets them go (or a generous while passes), then
    // answer 127.0.0.1, too late to count; any other name answers 127.0.0.1 at once. Shared with
    // the lookups' threads, which may outlive the test's loop.
    class Lookups
    {
    public:
        static constexpr const char* Hung = "hung.test";

        static NameLookup::Resolve Resolve(const std::shared_ptr<Lookups>& lookups)
        {
            return [lookups](const std::string& host, boost::asio::ip::address_v4& address) {
                std::unique_lock<std::mutex> lock(lookups->mutex);
                lookups->asked.push_back(host);
                if (host == Hung)
                    lookups->changed.wait_for(lock, std::chrono::seconds(60), [&] { return lookups->released; });
                address = boost::asio::ip::make_address_v4("127.0.0.1");
                ++lookups->returned;
                lookups->changed.notify_all();
                return boost::system::error_code();
            };
        }

        std::size_t Asked()
        {
            const std::lock_guard<std::mutex> lock(mutex);
            return asked.size();
        }

        std::vector<std::string> AskedFor()
        {
            const std::lock_guard<std::mutex> lock(mutex);
            return asked;
        }

        int Returned()
        {
            const std::lock_guard<std::mutex> lock(mutex);
            return returned;
        }

        // Lets the hung lookups answer; true once every lookup asked has returned and its thread
        // has ended (bounded): `running` counts the lookups of the kind that the test started.
        bool Release(int running_before, const std::function<int()>& running = NameLookup::Running)
        {
            std::unique_lock<std::mutex> lock(mutex);
            released = true;
            changed.notify_all();
            changed.wait_for(lock, std::chrono::seconds(15),
                             [&] { return returned == static_cast<int>(asked.size()); });
            lock.unlock();
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(15);
            while (running() != running_before && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return running() == running_before;
        }

    private:
        std::mutex mutex;
        std::condition_variable changed;
        bool released = false;
        std::vector<std::string> asked;
        int returned = 0;
    };
}
