#include "broker/name_lookup.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace
{
    std::atomic<int> running{0};
    std::atomic<int> running_for_opens{0};

    // Where a lookup's thread posts its result: the loop, until the loop goes.
    // This mutex is the one place where a lookup's thread and the server thread meet.
    struct Gate
    {
        explicit Gate(boost::asio::io_context& io_) : io(&io_) {}

        std::mutex mutex;
        boost::asio::io_context* io;
    };

    // Lives and dies with its loop: the loop's destruction shuts it down first,
    // before the loop's queue is destroyed, and from then on no result is posted.
    class GateService : public boost::asio::execution_context::service
    {
    public:
        static boost::asio::execution_context::id id;

        explicit GateService(boost::asio::io_context& io)
            : boost::asio::execution_context::service(io), gate(std::make_shared<Gate>(io))
        {
        }

        const std::shared_ptr<Gate> gate;

    private:
        void shutdown() override
        {
            const std::lock_guard<std::mutex> lock(gate->mutex);
            gate->io = nullptr;
        }
    };

    boost::asio::execution_context::id GateService::id;

    struct Job
    {
        std::shared_ptr<Gate> gate;
        std::string host;
        NameLookup::Resolve resolve;
        NameLookup::Handler handler;
        PingSlot slot;
        std::atomic<int>* running;
    };

    // True once the answer is on its way to the loop, or the loop has gone.
    bool Hand(const std::shared_ptr<Job>& job, const boost::system::error_code& error,
              const boost::asio::ip::address_v4& address)
    {
        const std::lock_guard<std::mutex> lock(job->gate->mutex);
        if (job->gate->io == nullptr)
        {
            // Its server is gone and its counter with it; giving the place back from here
            // would race the server thread's own last releases.
            job->slot.Forget();
            return true;
        }
        try
        {
            // Only the job goes along: should the post fail, the handler and the slot stay
            // with it for the next try. They are taken out on the server thread.
            boost::asio::post(*job->gate->io, [job, error, address] {
                const NameLookup::Handler handler = std::move(job->handler);
                handler(error, address, std::move(job->slot));
            });
            return true;
        }
        catch (const std::exception&)
        {
            return false;
        }
    }

    void Run(const std::shared_ptr<Job>& job)
    {
        boost::asio::ip::address_v4 address;
        boost::system::error_code error;
        try
        {
            error = job->resolve(job->host, address);
        }
        catch (const std::exception&)
        {
            // No memory for the lookup: as if the name did not resolve.
            error = boost::asio::error::host_not_found;
        }
        // No memory to post the answer: its ping or open would wait for it for
        // good (and the ping's place with it). Tried again while the loop is there.
        while (!Hand(job, error, address))
            std::this_thread::sleep_for(NameLookup::PostRetryPause);
        --*job->running;
    }

    bool StartJob(boost::asio::io_context& io, const std::string& host, NameLookup::Resolve resolve,
                  NameLookup::Handler handler, PingSlot& slot, std::atomic<int>& counter, int max)
    {
        if (counter.fetch_add(1) >= max)
        {
            --counter;
            return false;
        }
        std::shared_ptr<Job> job;
        try
        {
            job = std::make_shared<Job>();
            job->gate = boost::asio::use_service<GateService>(io).gate;
            job->host = host;
            job->resolve = std::move(resolve);
            job->handler = std::move(handler);
            job->slot = std::move(slot);
            job->running = &counter;
            boost::thread::attributes attributes;
            attributes.set_stack_size(NameLookup::StackSize);
            boost::thread(attributes, [job] { Run(job); }).detach();
        }
        catch (const std::exception&)
        {
            // No memory or no thread: the lookup never started, and its place is free again.
            if (job)
                slot = std::move(job->slot);
            --counter;
            return false;
        }
        return true;
    }
}

boost::system::error_code NameLookup::SystemResolve(const std::string& host, boost::asio::ip::address_v4& address)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_RAW;
    hints.ai_protocol = IPPROTO_ICMP;
    hints.ai_flags = AI_ADDRCONFIG;
    addrinfo* results = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &results) != 0)
        return boost::asio::error::host_not_found;
    boost::system::error_code error = boost::asio::error::host_not_found;
    for (const addrinfo* result = results; result != nullptr; result = result->ai_next)
    {
        if (result->ai_family != AF_INET || result->ai_addr == nullptr)
            continue;
        const auto* inet = reinterpret_cast<const sockaddr_in*>(result->ai_addr);
        address = boost::asio::ip::address_v4(ntohl(inet->sin_addr.s_addr));
        error = {};
        break;
    }
    ::freeaddrinfo(results);
    return error;
}

bool NameLookup::Start(boost::asio::io_context& io, const std::string& host, Resolve resolve, Handler handler,
                       PingSlot& slot)
{
    return StartJob(io, host, std::move(resolve), std::move(handler), slot, running, MaxRunning);
}

bool NameLookup::StartForOpen(boost::asio::io_context& io, const std::string& host, Resolve resolve,
                              Handler handler)
{
    PingSlot none;
    return StartJob(io, host, std::move(resolve), std::move(handler), none, running_for_opens, MaxRunningForOpens);
}

int NameLookup::Running()
{
    return running.load();
}

int NameLookup::RunningForOpens()
{
    return running_for_opens.load();
}
