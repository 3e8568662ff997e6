#pragma once

// Small stand-ins for the server core, a controller connection and a client
// connection, so that sessions and resources can be driven without sockets.

#include "broker/deadline_clock.hpp"
#include "broker/open_request.hpp"
#include "broker/publish_settings.hpp"
#include "broker/request.hpp"
#include "broker/requestor.hpp"
#include "broker/resource.hpp"
#include "broker/server_interface.hpp"
#include "failing_allocations.hpp"
#include "broker/ping_counter.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace fakes
{
    inline std::string Text(const unsigned char* bytes, unsigned count)
    {
        return std::string(reinterpret_cast<const char*>(bytes), count);
    }

    inline const unsigned char* Bytes(const std::string& text)
    {
        return reinterpret_cast<const unsigned char*>(text.data());
    }

    // What one request carried when it reached the server. The actions are
    // taken off the request as it is recorded.
    struct Sent
    {
        Sent(int id_ = 0, std::vector<int> actions_ = {}, std::string data_ = {}, int option_code_ = 0,
             int option_value_ = 0)
            : id(id_), actions(std::move(actions_)), data(std::move(data_)), option_code(option_code_),
              option_value(option_value_)
        {
        }

        int id;
        std::vector<int> actions;
        std::string data;
        int option_code;
        int option_value;

        bool operator==(const Sent& other) const
        {
            return std::tie(id, actions, data, option_code, option_value) ==
                   std::tie(other.id, other.actions, other.data, other.option_code, other.option_value);
        }
    };

    inline std::ostream& operator<<(std::ostream& out, const Sent& sent)
    {
        out << "{id " << sent.id << ", actions [";
        for (std::size_t i = 0; i < sent.actions.size(); ++i)
            out << (i ? " " : "") << sent.actions[i];
        out << "], data \"";
        for (const unsigned char c : sent.data)
        {
            if (c >= 0x20 && c < 0x7F && c != '\\')
                out << c;
            else
            {
                static const char* const digits = "0123456789abcdef";
                out << "\\x" << digits[c >> 4] << digits[c & 0xF];
            }
        }
        out << "\"";
        if (sent.option_code != 0 || sent.option_value != 0)
            out << ", option " << sent.option_code << "=" << sent.option_value;
        return out << "}";
    }

    // Records what it is asked: the resource registry, the shell's services and
    // the closed clients. It keeps closed requestors (and reported resources)
    // alive: destroy it before their io_context.
    class FakeServer : public ServerInterface
    {
    public:
        // The resource registry.
        // Ids that have a resource: requests to them are taken (0), others refused (-2).
        std::set<int> ids;
        // When set, decides the result instead of `ids` (and may throw).
        std::function<int(int id, const boost::shared_ptr<Request>& request)> answer;

        // What FindResource searches, first match wins: name, kind name ("tcp", "udp", ...), id.
        struct Named
        {
            std::string name;
            std::string kind;
            int id;
        };
        std::vector<Named> named;
        std::string resource_list;

        std::vector<Sent> sent;
        std::vector<boost::shared_ptr<Request>> requests;
        std::vector<std::unique_ptr<OpenRequest>> opened;
        std::vector<int> closed_ids;
        int close_alls = 0;
        std::vector<bool> list_calls;  // the verbose flag of each ResourceList
        std::vector<std::pair<boost::shared_ptr<Resource>, boost::system::error_code>> open_results;
        int handler_failures = 0;

        void HandlerFailed() override { ++handler_failures; }

        int SendRequest(int id, boost::shared_ptr<Request> request) override
        {
            Sent record;
            record.id = id;
            for (int action = request->PopAction(); action != Request::NoAction; action = request->PopAction())
                record.actions.push_back(action);
            record.data = Text(request->Data(), request->Size());
            record.option_code = request->OptionCode();
            record.option_value = request->OptionValue();
            sent.push_back(record);
            requests.push_back(request);
            if (answer)
                return answer(id, request);
            return ids.count(id) ? 0 : -2;
        }

        void OpenResource(OpenRequest* request) override { opened.emplace_back(request); }
        void CloseResource(int id) override { closed_ids.push_back(id); }
        void CloseAllResources() override { ++close_alls; }

        std::string ResourceList(bool verbose) override
        {
            list_calls.push_back(verbose);
            return resource_list;
        }

        int FindResource(const std::string& name, const std::string& protocol) override
        {
            for (const auto& entry : named)
                if (entry.name == name && (protocol.empty() || entry.kind == protocol))
                    return entry.id;
            throw std::exception();
        }

        void ResourceOpened(boost::shared_ptr<Resource> resource, boost::system::error_code error) override
        {
            open_results.emplace_back(std::move(resource), error);
        }

        // The shell's services: run control counted, the rest recorded as text.
        int stops = 0;
        int restarts = 0;
        std::vector<std::string> service_calls;
        int dhcp_timeout = -1;
        bool dhcp_remember = false;
        std::string dhcp_status;
        std::string zeroconf_servers;
        std::string zeroconf_status;
        std::string client_addresses;
        std::string device_lists;
        std::vector<PublishSettings> applied;

        void Stop() override { ++stops; }
        void Restart() override { ++restarts; }
        void DhcpListen(int ms) override { service_calls.push_back("listen " + std::to_string(ms)); }
        int DhcpTimeout() override { return dhcp_timeout; }
        std::string DhcpStatus() override { return dhcp_status; }
        void SetDhcpRemember(bool remember) override
        {
            dhcp_remember = remember;
            service_calls.push_back(std::string("remember ") + (remember ? "1" : "0"));
        }
        bool DhcpRemember() override { return dhcp_remember; }
        void DhcpAssign(const std::string& mac, const std::string& ip) override
        {
            service_calls.push_back("assign '" + mac + "' '" + ip + "'");
        }
        void SearchResources() override { service_calls.push_back("search"); }
        std::string DeviceLists() override { return device_lists; }
        std::string ZeroconfServerInfo(const std::string& name) override
        {
            service_calls.push_back("serverinfo '" + name + "'");
            return "none";
        }
        std::string ZeroconfServers() override { return zeroconf_servers; }
        std::string ZeroconfStatus() override { return zeroconf_status; }
        void ApplySettings(const PublishSettings& settings) override { applied.push_back(settings); }
        std::string ClientAddresses() const override { return client_addresses; }

        boost::shared_ptr<PingCounter> pings = boost::make_shared<PingCounter>();
        PingCounter& Pings() override { return *pings; }

        // The clients closed, in order.
        std::vector<boost::shared_ptr<Requestor>> closed;
        void RequestorClosed(boost::shared_ptr<Requestor> requestor) override { closed.push_back(requestor); }
    };

    // A controller connection that only records what a session asks of it.
    // Make it with boost::make_shared (the base uses shared_from_this).
    class FakeResource : public Resource
    {
    public:
        FakeResource(boost::asio::io_context& io_, ServerInterface& server_, int id_ = 1,
                     ResourceKind type_ = KindTcp)
            : Resource(io_, server_, id_), type(type_)
        {
        }

        ResourceKind type;
        std::vector<std::string> writes;
        // Every let-go, those before an answer ended included.
        int releases = 0;
        // The let-goes before an answer ended: how each says the answer ends,
        // and who gets the rest of it.
        std::vector<ReplyEnd> unfinished_ends;
        std::vector<boost::weak_ptr<Requestor>> unfinished_recipients;
        std::vector<unsigned> passes;

        ResourceKind Type() const override { return type; }
        using Resource::Write;
        void Write(const unsigned char* bytes, unsigned count, Backlog::Ticket) override
        {
            writes.push_back(Text(bytes, count));
        }
        void Release() override { ++releases; }
        void ReleaseUnfinished(ReplyEnd ended, boost::weak_ptr<Requestor> recipient) override
        {
            ++releases;
            unfinished_ends.push_back(std::move(ended));
            unfinished_recipients.push_back(std::move(recipient));
        }
        void SetPass(unsigned count) override { passes.push_back(count); }

    protected:
        void DoClose(boost::shared_ptr<Resource>) override {}
        void AsyncWrite(const unsigned char*, unsigned) override {}
        void StartRead() override {}
    };

    // A client connection without a socket. Make it with boost::make_shared:
    // the session takes request owners from shared_from_this.
    class FakeRequestor : public Requestor
    {
    public:
        FakeRequestor(boost::asio::io_context& io_, ServerInterface& server_,
                      std::string address_ = "127.0.0.1", std::uint16_t port_ = 50000,
                      std::string protocol_ = "tcp")
            : Requestor(io_, server_), address(std::move(address_)), port(port_), protocol(std::move(protocol_))
        {
        }

        std::string address;
        std::uint16_t port;
        std::string protocol;
        // Every Write call, one string each.
        std::vector<std::string> writes;
        int reads_started = 0;
        // Makes Write throw, as a failing client write would.
        bool fail_writes = false;
        // Stops reading while its backlog drains, as a TLS client does; a
        // datagram client cannot.
        bool pausable = false;

        std::string Protocol() const override { return protocol; }
        bool CanPauseReading() const override { return pausable; }
        std::uint16_t Port() const override { return port; }
        std::string Address() const override { return address; }
        void StartRead() override { ++reads_started; }

        void Write(const unsigned char* bytes, unsigned count) override
        {
            if (fail_writes)
                throw std::runtime_error("client write failed");
            writes.push_back(Text(bytes, count));
        }

        // Everything the client has received so far.
        std::string Output() const
        {
            std::string all;
            for (const auto& chunk : writes)
                all += chunk;
            return all;
        }

        // One client read straight into the session (exceptions pass out).
        void Type(const std::string& chunk)
        {
            Session().Input(Bytes(chunk), static_cast<unsigned>(chunk.size()));
        }

        // One client read the way the transport hands it over (at most ReadSize bytes).
        void Feed(const std::string& chunk)
        {
            const auto count = std::min<std::size_t>(chunk.size(), ReadSize);
            SetReadBuffer(Bytes(chunk), static_cast<unsigned>(count));
            HandleRead(boost::system::error_code(), count);
        }
    };

    // A controller connection on the real base class: what the base asks of the
    // device is recorded, and every device write completes (posted, as a real one
    // would) through HandleWrite. Make it with boost::make_shared.
    class TestResource : public Resource
    {
    public:
        TestResource(boost::asio::io_context& io_, ServerInterface& server_, int id_ = 1,
                     ResourceKind type_ = KindTcp)
            : Resource(io_, server_, id_), type(type_)
        {
        }

        ResourceKind type;
        std::string info = "none";
        // Every write handed to the device, one string each.
        std::vector<std::string> device_writes;
        // Outcomes of the coming device writes, oldest first. A failed write
        // reports 0 bytes written; one without an entry succeeds whole.
        std::deque<boost::system::error_code> write_errors;
        int reads_started = 0;
        int closes = 0;
        int releases = 0;
        std::vector<std::pair<int, int>> options;  // SetOption (code, value)

        ResourceKind Type() const override { return type; }
        std::string Info() const override { return info; }
        void SetOption(Request::Option code, int value) override { options.emplace_back(code, value); }

        void Release() override
        {
            ++releases;
            Resource::Release();
        }

        // One chunk from the device, as the kind's read completes with it.
        void Receive(const std::string& chunk)
        {
            const std::size_t count = std::min<std::size_t>(chunk.size(), BufferSize);
            std::memcpy(ReadBuffer(), chunk.data(), count);
            HandleRead(boost::system::error_code(), count);
        }

        void ReadFails(boost::system::error_code error = boost::asio::error::eof) { HandleRead(error, 0); }

        // The kind's open ends, as it reports to the registry.
        void Opened(const boost::system::error_code& error) { PostOpened(error); }

        // The base's state, for tests.
        void SetHolder(const boost::shared_ptr<Requestor>& holder) { current = holder; }
        boost::shared_ptr<Requestor> Holder() const { return current.lock(); }
        std::size_t Waiting() const { return waiting.size(); }
        std::size_t Queued() const { return write_queue.size(); }
        std::size_t QueuedCost() const { return queued_cost; }
        // Held for an answer that its holder let go of.
        bool HeldForAnswer() const { return static_cast<bool>(unfinished); }
        bool Writing() const { return writing; }
        unsigned Pass() const { return pass; }

        // "L<n> M<n> D<n> I<n>": the entries of the four client sets, gone clients included.
        std::string Members() const
        {
            return "L" + std::to_string(linked.size()) + " M" + std::to_string(message_subscribers.size()) +
                   " D" + std::to_string(record_subscribers.size()) + " I" +
                   std::to_string(interrupt_subscribers.size());
        }

    protected:
        void DoClose(boost::shared_ptr<Resource>) override { ++closes; }
        void StartRead() override { ++reads_started; }

        void AsyncWrite(const unsigned char* bytes, unsigned count) override
        {
            device_writes.push_back(Text(bytes, count));
            boost::system::error_code error;
            if (!write_errors.empty())
            {
                error = write_errors.front();
                write_errors.pop_front();
            }
            const std::size_t written = error ? 0 : count;
            auto self = shared_from_this();
            boost::asio::post(EventLoop(), [self, error, written] { self->HandleWrite(error, written); });
        }
    };

    // Runs everything that is ready, and whatever that makes ready, without
    // waiting for any timer.
    inline void Drain(boost::asio::io_context& io)
    {
        io.restart();
        while (io.poll() != 0)
        {
        }
        io.restart();
    }

    // Moves the driven clock (DeadlineClock::Drive) on, and runs every timer
    // that this makes due and whatever their handlers make ready. False when
    // the loop never looked at its timers.
    inline bool Elapse(boost::asio::io_context& io, DeadlineClock::duration time)
    {
        DeadlineClock::Advance(time);
        // Due now, it fires in the same look at the timers as every other one due.
        bool probed = false;
        DeadlineTimer probe(io);
        probe.expires_at(DeadlineClock::now());
        probe.async_wait([&](const boost::system::error_code&) { probed = true; });
        io.restart();
        for (int turn = 0; turn < 5000 && !probed; ++turn)
            io.run_one_for(std::chrono::milliseconds(1));
        if (!probed)
            probe.cancel();
        Drain(io);
        return probed;
    }

    // Queues a handler with nothing to do, as a busy loop has them: the small
    // block of handler memory it leaves for reuse is the one the next handlers
    // find, so that a timer's step allocates what it arms or posts anew.
    inline void QueueOtherWork(boost::asio::io_context& io)
    {
        boost::asio::post(io, [] {});
    }

    // As Elapse, in a loop like the server's: one run() for 40 ms (so handler
    // memory is reused across handlers, as there), in which an exception that
    // escapes a handler is counted and the loop runs on without the work it
    // dropped. `fail`: the allocation (FailingAllocations) to fail once it runs.
    inline int ElapseLikeTheServer(boost::asio::io_context& io, DeadlineClock::duration time, long fail = -1)
    {
        DeadlineClock::Advance(time);
        boost::asio::steady_timer stopper(io, std::chrono::milliseconds(40));
        stopper.async_wait([&io](const boost::system::error_code& error) {
            if (!error)
                io.stop();
        });
        if (fail >= 0)
            FailingAllocations::FailNth(fail);
        int escaped = 0;
        for (int turn = 0; turn < 20; ++turn)
        {
            try
            {
                io.restart();
                io.run();
                break;
            }
            catch (const std::exception&)
            {
                ++escaped;
            }
        }
        io.restart();
        return escaped;
    }

    inline boost::shared_ptr<Request> DataRequest(const std::string& data, boost::weak_ptr<Requestor> owner = {})
    {
        return boost::make_shared<Request>(Bytes(data), static_cast<unsigned>(data.size()), std::move(owner));
    }
}
