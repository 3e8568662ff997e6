#pragma once

#include "broker/client_limits.hpp"
#include "broker/crowd_count.hpp"
#include "broker/deadline_clock.hpp"
#include "broker/handshake_limits.hpp"
#include "broker/publish_settings.hpp"
#include "broker/recovery_check.hpp"
#include "broker/server_interface.hpp"
#include "broker/tcp_requestor.hpp"
#include "broker/udp_socket_muxer.hpp"
#include "broker/tls_context_cache.hpp"
#include "broker/ping_counter.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct OpenRequest;
class Requestor;
class Resource;
class DhcpServer;
class ResourceLister;
class ZeroconfManager;

// The broker's core for one run: the event loop, the listeners and the registries.
class Server : public ServerInterface, public TlsListener, public UdpListener
{
public:
    enum State { StateStop = 0, StateRestart = 1, StateRun = 2 };
    // Each open controller holds a descriptor (and the PCI kind threads).
    static constexpr std::size_t MaxResources = 256;
    // The sockets the bounds let the broker hold at once, with room for its own.
    static constexpr std::size_t ReservedSockets = ClientLimits::MaxInAll + MaxResources + 256;
    // A crowd of this many clients, in all or of one kind, gives its memory
    // back each time it has halved, down to its last.
    static constexpr std::size_t TrimClients = 512;

    Server();
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Returns the final state: 0 stop, 1 restart. Throws when a listener cannot be set up,
    // or when memory runs short before the loop runs.
    int Run(PublishSettings* settings);
    boost::asio::io_context& Io() { return io; }

    // The check after a failure (RecoveryCheck): every open acceptor waits for
    // its next client, every UDP socket
    // receives, the DHCP responder has its remembered assignments, every open
    // controller that is not paused is read, and no closed client is left in
    // a list. Mends what it finds; true when everything was whole.
    bool Recover();
    const RecoveryCheck& Recovery() const { return recovery; }
    // What the clients hold, for tests: requestors listed (the waiting one per
    // acceptor included), TLS clients counted, handshakes in progress.
    std::size_t RequestorsListed() const { return requestors.size(); }
    int TlsClientsCounted() const { return tls_clients.Connected(); }
    int HandshakesCounted() const { return handshakes.InProgress(); }

    // The resource registry.
    int SendRequest(int id, boost::shared_ptr<Request> request) override;
    void OpenResource(OpenRequest* request) override;
    void ResourceOpened(boost::shared_ptr<Resource> resource, boost::system::error_code error) override;
    void CloseResource(int id) override;
    void CloseAllResources() override;
    std::string ResourceList(bool verbose) override;
    int FindResource(const std::string& name, const std::string& protocol) override;

    // The services of the shell's commands.
    void Stop() override;
    void Restart() override;
    void DhcpListen(int ms) override;
    int DhcpTimeout() override;
    std::string DhcpStatus() override;
    void SetDhcpRemember(bool remember) override;
    bool DhcpRemember() override;
    void DhcpAssign(const std::string& mac, const std::string& ip) override;
    void SearchResources() override;
    std::string DeviceLists() override;
    std::string ZeroconfServerInfo(const std::string& name) override;
    std::string ZeroconfServers() override;
    std::string ZeroconfStatus() override;
    void ApplySettings(const PublishSettings& s) override;
    std::string ClientAddresses() const override;
    PingCounter& Pings() override { return *pings; }

    // The listeners and their clients.
    void RequestorClosed(boost::shared_ptr<Requestor> requestor) override;
    void AcceptNext(boost::shared_ptr<Requestor> requestor) override;
    void AcceptFailed(boost::shared_ptr<Requestor> requestor, const boost::system::error_code& error) override;
    bool ClientConnected(const std::string& address) override;
    void ClientDisconnected(const std::string& address) override;
    bool HandshakeStarted(TcpRequestor& connection) override;
    void HandshakeEnded(TcpRequestor& connection) override;
    void RecordBuffersReleased() override;
    boost::shared_ptr<Requestor> NewUdpRequestor(UdpSocketMuxer* muxer) override;
    void HandlerFailed() override { recovery.Failed(); }

private:
    void GiveBackMemoryAfterThis();
    void ReserveSocketStates();
    void OpenListeners(const std::string& address);
    void StartAccept(boost::asio::ip::tcp::acceptor& acceptor);
    bool AcceptPending(boost::asio::ip::tcp::acceptor& acceptor) const;
    // The accept of that acceptor died without its handler (the loop failed
    // to take the new socket): the requestor that waited for it goes.
    void ForgetWaiting(boost::asio::ip::tcp::acceptor& acceptor);
    void CloseOldestHandshake();
    void AddRequestor(const boost::shared_ptr<Requestor>& requestor);
    CrowdCount& KindHeld(const Requestor& requestor);
    void RemoveRequestor(const boost::shared_ptr<Requestor>& requestor);
    void TearDown();
    boost::shared_ptr<Requestor> MakeUdpRequestor(UdpSocketMuxer* muxer);

    // Declared first so it is destroyed last: no socket or timer may outlive its loop.
    // One thread runs it and does all its I/O; other threads only post to it.
    // So what its own handlers post is queued without taking the loop's lock,
    // and a socket's operations need no lock of their own.
    boost::asio::io_context io{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
    std::list<boost::shared_ptr<Requestor>> requestors;
    // Where each requestor stands in the list: thousands of clients come and go.
    std::unordered_map<Requestor*, std::list<boost::shared_ptr<Requestor>>::iterator> requestor_places;
    // Clients in all, and of each kind: a crowd of TLS clients (70 KiB each)
    // that leaves while more UDP clients (1 KiB each) stay has not halved in
    // all, but what the clients hold has.
    CrowdCount all_clients{TrimClients};
    CrowdCount tls_clients_held{TrimClients};
    CrowdCount udp_clients_held{TrimClients};
    std::list<boost::shared_ptr<UdpSocketMuxer>> muxers;
    std::map<int, boost::shared_ptr<Resource>> resources;
    int next_id = 1;
    std::list<std::unique_ptr<OpenRequest>> pending;
    // The resources of the pending opens, which their own operations keep.
    std::map<int, boost::weak_ptr<Resource>> opening;
    int state = StateRun;
    std::list<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
    // Only requestors still waiting for their accept have an entry.
    std::map<Requestor*, boost::asio::ip::tcp::acceptor*> acceptor_of;
    HandshakeLimits handshakes;
    // The connections whose handshake is in progress, oldest first.
    boost::intrusive::list<TcpRequestor, boost::intrusive::constant_time_size<false>> handshake_order;
    ClientLimits tls_clients;
    TlsContextCache tls_contexts;
    DeadlineTimer give_back_timer{io};
    DeadlineClock::time_point last_give_back;
    bool give_back_pending = false;
    // One mark for each acceptor, made with it, which its pending accept's
    // handler holds too: shared while an accept is pending, and let go as
    // well by a handler that dies unrun.
    std::map<boost::asio::ip::tcp::acceptor*, std::shared_ptr<char>> accept_marks;
    RecoveryCheck recovery{io, [this] { return Recover(); }};
    boost::shared_ptr<DhcpServer> dhcp;
    boost::shared_ptr<ResourceLister> lister;
    boost::shared_ptr<ZeroconfManager> zeroconf;
    std::vector<std::string> listen_addresses;
    PublishSettings* settings = nullptr;
    boost::shared_ptr<PingCounter> pings = boost::make_shared<PingCounter>();
};
