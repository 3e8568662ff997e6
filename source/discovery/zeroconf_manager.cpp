#include "discovery/zeroconf_manager.hpp"

#include "service_publisher.hpp"
#include "service_watcher.hpp"
#include "utility/printable.hpp"

#include <boost/weak_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace
{
    const char* const ServiceType = "_korvo";
    const char* const ServiceProtocol = "_tcp";

    // Done once the manager made last has withdrawn and released everything;
    // each manager waits for the one before it, so that two runs never hold
    // the name at once. Used on the server thread only.
    std::shared_future<void>& LastRetired()
    {
        static std::shared_future<void> last;
        return last;
    }
}

// The publisher and the watcher on their own thread and event loop: every
// call into them, which may wait for the daemon, happens there.
class ZeroconfManager::Discovery
{
public:
    Discovery(boost::asio::io_context& server_, boost::weak_ptr<Known> known_, Zeroconf::Retry retry_)
        : work(boost::asio::make_work_guard(loop)), server(&server_), known(std::move(known_)),
          retry(std::move(retry_))
    {
    }

    // Runs on the discovery thread.
    template <typename Job>
    void Do(Job job)
    {
        boost::asio::post(loop, std::move(job));
    }

    void Make(const std::string& name, int port)
    {
        publisher = std::make_unique<Zeroconf::ServicePublisher>("", ServiceType, ServiceProtocol, 0, retry);
        watcher = std::make_unique<Zeroconf::ServiceWatcher>(ServiceType, ServiceProtocol, retry);
        publisher->changed.connect([this](const std::string& name_, bool established) {
            Tell([name_, established](Known& state) {
                state.name = name_;
                state.established = established;
            });
        });
        watcher->added.connect([this](Zeroconf::Service service) { Tell(Change(std::move(service), "Add")); });
        watcher->updated.connect([this](Zeroconf::Service service) { Tell(Change(std::move(service), "Add")); });
        watcher->removed.connect([this](Zeroconf::Service service) { Tell(Change(std::move(service), "Remove")); });
        SetService(name, port);
        watcher->Browse();
    }

    void SetService(const std::string& name, int port)
    {
        if (!name.empty())
            publisher->SetName(name);
        publisher->SetPort(static_cast<std::uint16_t>(port));
    }

    // The watcher hears of the name before the publisher probes for it.
    void Publish(const std::string& name, int port)
    {
        watcher->Claim(name);
        publisher->Republish(name, static_cast<std::uint16_t>(port));
    }

    void Unpublish()
    {
        publisher->Unpublish();
        watcher->Claim("");
    }

    // From the server thread, when its run ends: nothing is told to it any
    // more, and the discovery objects go on their own thread. Never throws:
    // it runs while the server is destroyed.
    void Retire() noexcept
    {
        {
            std::lock_guard<std::mutex> lock(server_mutex);
            server = nullptr;
        }
        try
        {
            Do([this] { Withdraw(); });
        }
        catch (...)
        {
            // No memory to hand the job over: the loop stops instead, and the
            // thread withdraws once it has left it.
            withdraw_when_stopped = true;
            loop.stop();
        }
    }

    // The body of the discovery thread.
    void Run(const std::shared_future<void>& previous)
    {
        if (previous.valid())
            previous.wait();
        for (;;)
        {
            try
            {
                loop.run();
                if (withdraw_when_stopped)
                    Withdraw();
                return;
            }
            catch (const std::exception&)
            {
                // One failed call must not end discovery for the rest of the run.
            }
        }
    }

private:
    void Withdraw()
    {
        // The publisher withdraws an established service first.
        publisher.reset();
        watcher.reset();
        work.reset();
    }

    static std::function<void(Known&)> Change(Zeroconf::Service service, const char* action)
    {
        return [service = std::move(service), action](Known& state) {
            Zeroconf::Service record;
            state.found.Update(service, action, record);
        };
    }

    // From the publisher's and the watcher's threads, with their poll's lock
    // held, so that the server thread sees their changes in order. Only the
    // post itself is done under this lock.
    void Tell(std::function<void(Known&)> change)
    {
        std::lock_guard<std::mutex> lock(server_mutex);
        if (!server)
            return;
        try
        {
            boost::asio::post(*server, [known = known, change = std::move(change)] {
                if (const auto state = known.lock())
                    change(*state);
            });
        }
        catch (const std::exception&)
        {
            // No memory to tell it: this change is lost to the listings, and
            // an exception must not unwind through the library's C callbacks.
        }
    }

    boost::asio::io_context loop;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::unique_ptr<Zeroconf::ServicePublisher> publisher;
    std::unique_ptr<Zeroconf::ServiceWatcher> watcher;
    // The server's loop until its run ends; the server thread clears it.
    std::mutex server_mutex;
    boost::asio::io_context* server;
    boost::weak_ptr<Known> known;
    Zeroconf::Retry retry;
    std::atomic<bool> withdraw_when_stopped{false};
};

ZeroconfManager::ZeroconfManager(boost::asio::io_context& io_, PublishSettings* settings_, Zeroconf::Retry retry)
    : known(boost::make_shared<Known>()), io(io_), settings(settings_)
{
    known->name = settings->name;
    discovery = boost::make_shared<Discovery>(io, known, std::move(retry));
    const std::string name = settings->name;
    const int port = settings->port;
    discovery->Do([discovery = discovery.get(), name, port] { discovery->Make(name, port); });

    std::promise<void> retired;
    std::shared_future<void> previous = std::exchange(LastRetired(), retired.get_future().share());
    std::thread([discovery = discovery, previous, retired = std::move(retired)]() mutable {
        discovery->Run(previous);
        // Released here, off the server thread, before anyone is told.
        discovery.reset();
        retired.set_value();
    }).detach();
}

ZeroconfManager::~ZeroconfManager()
{
    discovery->Retire();
}

void ZeroconfManager::SetService(const std::string& name, int port)
{
    discovery->Do([discovery = discovery.get(), name, port] { discovery->SetService(name, port); });
}

void ZeroconfManager::Publish(const std::string& name, int port)
{
    discovery->Do([discovery = discovery.get(), name, port] { discovery->Publish(name, port); });
}

void ZeroconfManager::Unpublish()
{
    discovery->Do([discovery = discovery.get()] { discovery->Unpublish(); });
}

std::string ZeroconfManager::ServerInfo(const std::string& name) const
{
    return known->found.Info(name);
}

std::string ZeroconfManager::Servers() const
{
    return known->found.Names(known->name);
}

std::string ZeroconfManager::Status() const
{
    // Any client may set the name, and every client reads it.
    return PeerName(known->name) + ", " + (known->established ? "true" : "false");
}

bool ZeroconfManager::AwaitRetired(std::chrono::milliseconds limit)
{
    const std::shared_future<void>& last = LastRetired();
    return !last.valid() || last.wait_for(limit) == std::future_status::ready;
}
