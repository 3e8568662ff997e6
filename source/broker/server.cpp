#include "broker/server.hpp"

#include "broker/config_file.hpp"
#include "broker/locations.hpp"
#include "broker/open_request.hpp"
#include "broker/pci_resource.hpp"
#include "broker/request.hpp"
#include "broker/self_signed_certificate.hpp"
#include "broker/serial_resource.hpp"
#include "broker/settings_files.hpp"
#include "broker/shortage_error.hpp"
#include "broker/tcp_requestor.hpp"
#include "broker/tcp_resource.hpp"
#include "broker/udp_requestor.hpp"
#include "broker/udp_resource.hpp"
#include "broker/udp_socket_muxer.hpp"
#include "discovery/zeroconf_manager.hpp"
#include "netservices/dhcp_server.hpp"
#include "netservices/resource_lister.hpp"

#include <boost/weak_ptr.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <stdexcept>
#include <type_traits>

#include <malloc.h>

namespace asio = boost::asio;
using asio::ip::tcp;

Server::Server()
{
    dhcp = boost::make_shared<DhcpServer>(io);
    int dhcp_timeout = -1;
    {
        const ConfigFile config;
        // Listening from the default would save it over the stored limit.
        if (!config.WhollyRead())
            throw ShortageError("cannot read korvo.xml just now");
        dhcp_timeout = config.TreeConst().get<int>("dhcp.timeout", -1);
    }
    if (dhcp_timeout < 0)
    {
        try
        {
            dhcp->Listen(-1);
        }
        catch (const std::bad_alloc&)
        {
            throw;
        }
        catch (const std::exception&)
        {
            // The responder listens; only its save failed (said on standard
            // error), or waits for the remembered assignments, which the
            // check reads.
        }
    }
    if (!dhcp->EnsureLoaded())
        recovery.Failed();
    lister = boost::make_shared<ResourceLister>(io);
}

Server::~Server()
{
    dhcp.reset();
    lister.reset();
    zeroconf.reset();
    acceptor_of.clear();
    requestor_places.clear();
    requestors.clear();
    muxers.clear();
    resources.clear();
    pending.clear();
    acceptors.clear();
}

int Server::Run(PublishSettings* settings_)
{
    settings = settings_;
    zeroconf = boost::make_shared<ZeroconfManager>(io, settings);

    std::string address = "127.0.0.1";
    if (settings->publish)
    {
        address = "0.0.0.0";
        zeroconf->Publish(settings->name, settings->port);
    }
    listen_addresses.assign(1, address);

    for (const std::string& listen : listen_addresses)
        OpenListeners(listen);
    ReserveSocketStates();

    // Every listener keeps work pending, but a guard makes sure only Stop or
    // Restart ends the loop.
    auto guard = asio::make_work_guard(io);
    while (state == StateRun)
    {
        try
        {
            if (recovery.Stranded())
            {
                // Not even the check's wait could be made: serve a while, then ask again.
                io.run_for(RecoveryCheck::Interval);
                recovery.Failed();
            }
            else
                io.run();
        }
        catch (const std::exception& error)
        {
            // A fault in one handler must not take every client down with it,
            // nor leave a listener that accepts no more: the check mends what it left.
            // Written without allocating: memory may be what ran out.
            std::cerr << "korvo: unexpected error: " << error.what() << std::endl;
            recovery.Failed();
        }
        io.restart();
    }
    guard.reset();

    TearDown();
    return state;
}

void Server::ReserveSocketStates()
{
    // The event loop keeps what it knows of each socket in a pool that it never
    // gives back, one entry for each socket held at once. Made one by one as a
    // crowd connects, each entry lies among its client's memory and keeps a page
    // of it from the system after the crowd has gone: 8 MB after 2,048 clients.
    // Made here side by side (and freed to the pool at once), they are what the
    // sockets of a crowd take. Short of descriptors, as many as there are.
    std::vector<asio::ip::udp::socket> sockets;
    sockets.reserve(ReservedSockets);
    for (std::size_t i = 0; i < ReservedSockets; ++i)
    {
        boost::system::error_code error;
        sockets.emplace_back(io);
        sockets.back().open(asio::ip::udp::v4(), error);
        if (error)
            break;
    }
}

void Server::OpenListeners(const std::string& address)
{
    const std::string where = address + ":" + std::to_string(Locations::ClientPort());

    // UDP first: once TCP accepts, clients may take the broker as ready.
    try
    {
        muxers.push_back(boost::make_shared<UdpSocketMuxer>(io, address, *this));
        muxers.back()->StartReceive();
    }
    catch (const boost::system::system_error& error)
    {
        // The code stays with it: short of memory or descriptors, a restart tries again.
        throw boost::system::system_error(error.code(), "cannot listen on " + where + " (UDP)");
    }

    boost::system::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4(address, ec), Locations::ClientPort());
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    const char* step = "open";
    if (!ec)
        acceptor->open(endpoint.protocol(), ec);
    if (!ec)
    {
        step = "set address reuse";
        acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec)
    {
        // Every accepted connection takes this over. The kernel doubles what it
        // is asked for, to count its bookkeeping with the bytes.
        step = "set send buffer";
        const int asked = static_cast<int>(TcpRequestor::KernelSendBuffer / 2);
        acceptor->set_option(tcp::socket::send_buffer_size(asked), ec);
    }
    if (!ec)
    {
        step = "bind";
        acceptor->bind(endpoint, ec);
    }
    if (!ec)
    {
        step = "listen";
        acceptor->listen(128, ec);
    }
    if (ec)
        throw boost::system::system_error(ec, "cannot listen on " + where + " (TCP " + std::string(step) + ")");

    accept_marks[acceptor.get()] = std::make_shared<char>();
    acceptors.push_back(std::move(acceptor));
    StartAccept(*acceptors.back());
}

void Server::StartAccept(tcp::acceptor& acceptor)
{
    boost::shared_ptr<TcpRequestor> requestor;
    try
    {
        // Certificate files changed on disk apply from this accept on.
        requestor = boost::make_shared<TcpRequestor>(io, tls_contexts.ForNextAccept(), *this, *this);
        acceptor_of[requestor.get()] = &acceptor;
        AddRequestor(requestor);
        acceptor.async_accept(requestor->Socket(), [requestor, mark = accept_marks.at(&acceptor)](
                                                       const boost::system::error_code& error) {
            requestor->HandleAccept(error);
        });
    }
    catch (const std::exception& error)
    {
        // Most likely no memory for the context or the connection. Left like
        // this the acceptor would never accept again: the check sets up its
        // accept again, after a pause, so that a cause that stays does not spin.
        if (requestor)
        {
            acceptor_of.erase(requestor.get());
            RemoveRequestor(requestor);
        }
        recovery.Failed();
        try
        {
            SettingsFiles::Say(std::string("cannot wait for the next TLS client: ") + error.what() +
                               "; trying again shortly");
        }
        catch (const std::exception&)
        {
        }
    }
}

bool Server::AcceptPending(tcp::acceptor& acceptor) const
{
    const auto mark = accept_marks.find(&acceptor);
    return mark != accept_marks.end() && mark->second.use_count() > 1;
}

void Server::ForgetWaiting(tcp::acceptor& acceptor)
{
    for (auto entry = acceptor_of.begin(); entry != acceptor_of.end();)
    {
        if (entry->second != &acceptor)
        {
            ++entry;
            continue;
        }
        const auto place = requestor_places.find(entry->first);
        entry = acceptor_of.erase(entry);
        if (place != requestor_places.end())
        {
            const boost::shared_ptr<Requestor> waiting = *place->second;
            RemoveRequestor(waiting);
        }
    }
}

bool Server::Recover()
{
    if (state != StateRun)
        return true;
    bool whole = true;
    // Each part on its own: one that fails again leaves the others mended. A
    // part says whether it found all whole, or fails by throwing.
    const auto mend = [&whole](auto part) {
        try
        {
            if constexpr (std::is_same_v<decltype(part()), bool>)
                whole = part() && whole;
            else
                part();
        }
        catch (const std::exception&)
        {
            whole = false;
        }
    };

    for (const auto& listener : acceptors)
    {
        tcp::acceptor& acceptor = *listener;
        mend([&] {
            if (!acceptor.is_open() || AcceptPending(acceptor))
                return true;
            ForgetWaiting(acceptor);
            StartAccept(acceptor);
            return AcceptPending(acceptor);
        });
    }
    for (const auto& muxer : muxers)
        mend([&] { muxer->EnsureReceiving(); });
    mend([&] { dhcp->EnsureReceiving(); });
    mend([&] { return dhcp->EnsureLoaded(); });
    for (const auto& entry : resources)
        mend([&] { entry.second->Rearm(); });

    for (const auto& requestor : requestors)
        mend([&] { requestor->Rearm(); });
    // A close that could not post its removal (or a UDP client's leave the muxer's table).
    mend([&] {
        std::vector<boost::shared_ptr<Requestor>> closed;
        for (const auto& requestor : requestors)
            if (requestor->IsClosed())
                closed.push_back(requestor);
        for (const auto& requestor : closed)
            RemoveRequestor(requestor);
    });
    for (const auto& muxer : muxers)
        mend([&] { muxer->RemoveClosed(); });
    return whole;
}

void Server::AcceptNext(boost::shared_ptr<Requestor> requestor)
{
    const auto entry = acceptor_of.find(requestor.get());
    if (entry == acceptor_of.end())
        return;
    tcp::acceptor* acceptor = entry->second;
    acceptor_of.erase(entry);
    if (state == StateRun && acceptor->is_open())
        StartAccept(*acceptor);
}

void Server::AcceptFailed(boost::shared_ptr<Requestor> requestor, const boost::system::error_code& error)
{
    const auto entry = acceptor_of.find(requestor.get());
    if (entry == acceptor_of.end())
        return;
    tcp::acceptor* acceptor = entry->second;
    acceptor_of.erase(entry);
    // Closing the acceptor cancels its accept: the tear-down closes the requestor.
    if (error == asio::error::operation_aborted || state != StateRun || !acceptor->is_open())
        return;

    // The connection never existed; only its slot in the list is left to free.
    RemoveRequestor(requestor);

    const bool exhausted = error == asio::error::no_descriptors || error == asio::error::no_memory ||
                           error == asio::error::no_buffer_space ||
                           error == boost::system::errc::too_many_files_open_in_system;
    if (!exhausted)
    {
        StartAccept(*acceptor);
        return;
    }
    // Out of descriptors or memory: the check accepts again after a moment.
    recovery.Failed();
}

bool Server::ClientConnected(const std::string& address)
{
    return tls_clients.Start(address);
}

void Server::ClientDisconnected(const std::string& address)
{
    tls_clients.End(address);
}

bool Server::HandshakeStarted(TcpRequestor& connection)
{
    const std::string address = connection.Address();
    // An address at its share is refused and takes nobody else's place.
    if (handshakes.AddressFull(address))
        return false;
    // At the cap in all the oldest handshake still pending makes room: a crowd
    // that never finishes its handshakes cannot keep newcomers waiting, and one
    // that does finish at once gets in while the crowd is there.
    if (handshakes.Full() && !handshake_order.empty())
        CloseOldestHandshake();
    if (!handshakes.Start(address))
        return false;
    handshake_order.push_back(connection);
    return true;
}

void Server::CloseOldestHandshake()
{
    // Its place is given back even when the rest of its close fails (no memory
    // to post its removal): that costs the connection closed, not the newcomer.
    try
    {
        handshake_order.front().Close();
    }
    catch (const std::exception&)
    {
    }
}

void Server::HandshakeEnded(TcpRequestor& connection)
{
    connection.unlink();
    handshakes.End(connection.Address());
    // The allocator keeps what a flood's handshakes freed (hundreds of MB after
    // a few thousand) unless told to give it back.
    if (handshakes.FloodOver())
        GiveBackMemoryAfterThis();
}

void Server::GiveBackMemoryAfterThis()
{
    // The client being closed or removed now is freed by handlers already
    // queued (its cancelled operations, its removal): give back after them,
    // or its memory stays with the process.
    asio::post(io, [] { malloc_trim(0); });
}

void Server::RecordBuffersReleased()
{
    // Freed memory stays with the process until it is given back. Giving back
    // walks the whole heap: at most once a second, for all the connections
    // that fell quiet meanwhile.
    if (give_back_pending)
        return;
    give_back_timer.expires_at(std::max(DeadlineClock::now(), last_give_back + std::chrono::seconds(1)));
    give_back_timer.async_wait([this](const boost::system::error_code& error) {
        give_back_pending = false;
        if (error)
            return;
        last_give_back = DeadlineClock::now();
        malloc_trim(0);
    });
    // Only once the wait is made: one that could not be is asked for again by the next release.
    give_back_pending = true;
}

void Server::RequestorClosed(boost::shared_ptr<Requestor> requestor)
{
    RemoveRequestor(requestor);
}

boost::shared_ptr<Requestor> Server::NewUdpRequestor(UdpSocketMuxer* muxer)
{
    return MakeUdpRequestor(muxer);
}

boost::shared_ptr<Requestor> Server::MakeUdpRequestor(UdpSocketMuxer* muxer)
{
    auto requestor = boost::make_shared<UdpRequestor>(io, *this, *muxer);
    AddRequestor(requestor);
    return requestor;
}

int Server::SendRequest(int id, boost::shared_ptr<Request> request)
{
    const auto entry = resources.find(id);
    if (entry == resources.end())
        return -2;
    entry->second->PostRequest(std::move(request));
    return 0;
}

void Server::OpenResource(OpenRequest* raw_request)
{
    std::unique_ptr<OpenRequest> request(raw_request);

    for (const auto& entry : resources)
    {
        if (!entry.second->Matches(*request))
            continue;
        // An open serial line takes the newly asked speed.
        if (request->type == KindSerial)
            entry.second->PostRequest(boost::make_shared<Request>(Request::BaudRate,
                                                                  static_cast<int>(request->baud),
                                                                  boost::weak_ptr<Requestor>()));
        return;
    }
    for (const auto& waiting : pending)
        if (*waiting == *request || (waiting->type == KindSerial && request->type == KindSerial &&
                                     SerialResource::SameLine(waiting->address, request->address)))
            return;
    if (resources.size() + pending.size() >= MaxResources)
        throw std::runtime_error("too many controllers open");

    boost::shared_ptr<Resource> resource;
    switch (request->type)
    {
    case KindTcp: resource = boost::make_shared<TcpResource>(io, *this, next_id); break;
    case KindUdp: resource = boost::make_shared<UdpResource>(io, *this, next_id); break;
    case KindSerial: resource = boost::make_shared<SerialResource>(io, *this, next_id); break;
    case KindPci: resource = boost::make_shared<PciResource>(io, *this, next_id); break;
    default:
        return;
    }
    ++next_id;

    request->id = resource->Id();
    pending.push_back(std::move(request));
    opening[resource->Id()] = resource;
    try
    {
        resource->Open(*pending.back());
    }
    catch (const std::exception&)
    {
        // Never started (no thread or descriptor left): nothing will report back.
        pending.pop_back();
        opening.erase(resource->Id());
    }
}

void Server::ResourceOpened(boost::shared_ptr<Resource> resource, boost::system::error_code error)
{
    opening.erase(resource->Id());
    const auto record = std::find_if(pending.begin(), pending.end(),
                                     [&](const std::unique_ptr<OpenRequest>& r) { return r->id == resource->Id(); });
    if (record != pending.end())
        pending.erase(record);
    if (error)
        return;
    if (state != StateRun)
    {
        // Opened while the run ends: nobody will use it.
        resource->Close();
        return;
    }
    resources[resource->Id()] = resource;
}

void Server::CloseResource(int id)
{
    const auto entry = resources.find(id);
    if (entry == resources.end())
        return;
    entry->second->Close();
    resources.erase(entry);
}

void Server::CloseAllResources()
{
    for (const auto& entry : resources)
        entry.second->Close();
    resources.clear();
}

std::string Server::ResourceList(bool verbose)
{
    std::string text;
    for (const auto& entry : resources)
    {
        text += entry.second->StatusLine() + "\r\n";
        if (verbose)
            text += entry.second->RequestorsStatus() + "\r\n";
    }
    return text;
}

int Server::FindResource(const std::string& name, const std::string& protocol)
{
    for (const auto& entry : resources)
        if (entry.second->Name() == name && (protocol.empty() || entry.second->TypeName() == protocol))
            return entry.first;
    throw std::exception();
}

std::string Server::DeviceLists()
{
    std::string text;
    for (const auto* list : {&lister->EthernetList(), &lister->PciList(), &lister->SerialList()})
        for (const std::string& line : *list)
            text += line + "\r\n";
    return text;
}

void Server::SearchResources()
{
    lister->Search();
}

void Server::DhcpListen(int ms) { dhcp->Listen(ms); }
int Server::DhcpTimeout() { return dhcp->Timeout(); }
std::string Server::DhcpStatus() { return dhcp->List(); }
void Server::SetDhcpRemember(bool remember) { dhcp->SetRemember(remember); }
bool Server::DhcpRemember() { return dhcp->Remember(); }
void Server::DhcpAssign(const std::string& mac, const std::string& ip) { dhcp->Assign(mac, ip); }
std::string Server::ZeroconfServerInfo(const std::string& name) { return zeroconf->ServerInfo(name); }
std::string Server::ZeroconfServers() { return zeroconf->Servers(); }
std::string Server::ZeroconfStatus() { return zeroconf->Status(); }

void Server::AddRequestor(const boost::shared_ptr<Requestor>& requestor)
{
    requestors.push_back(requestor);
    try
    {
        requestor_places[requestor.get()] = std::prev(requestors.end());
    }
    catch (...)
    {
        // Listed without a place, it could never be removed.
        requestors.pop_back();
        throw;
    }
    all_clients.Add();
    KindHeld(*requestor).Add();
}

CrowdCount& Server::KindHeld(const Requestor& requestor)
{
    return requestor.Protocol() == "udp" ? udp_clients_held : tls_clients_held;
}

void Server::RemoveRequestor(const boost::shared_ptr<Requestor>& requestor)
{
    const auto place = requestor_places.find(requestor.get());
    if (place == requestor_places.end())
        return;
    requestors.erase(place->second);
    requestor_places.erase(place);
    // The allocator keeps what a crowd of clients freed (megabytes after a few
    // thousand) unless told to give it back: each time the crowd has halved,
    // down to its last, whose memory may lie anywhere in the heap.
    const bool all_halved = all_clients.Remove();
    const bool kind_halved = KindHeld(*requestor).Remove();
    if (all_halved || kind_halved)
    {
        for (CrowdCount* count : {&all_clients, &tls_clients_held, &udp_clients_held})
            count->GaveBack();
        GiveBackMemoryAfterThis();
    }
}

void Server::Stop()
{
    state = StateStop;
    io.stop();
}

void Server::Restart()
{
    state = StateRestart;
    io.stop();
}

void Server::ApplySettings(const PublishSettings& s)
{
    settings->publish = s.publish;
    settings->name = s.name;
    settings->port = s.port;
    if (zeroconf)
        zeroconf->Unpublish();
    Restart();
}

std::string Server::ClientAddresses() const
{
    std::string text;
    std::vector<std::string> seen;
    for (const auto& requestor : requestors)
    {
        const std::string address = requestor->Address();
        if (address.empty() || address == "127.0.0.1")
            continue;
        if (std::find(seen.begin(), seen.end(), address) != seen.end())
            continue;
        seen.push_back(address);
        text += address + "\n";
    }
    return text;
}

void Server::TearDown()
{
    recovery.Cancel();
    // Short of memory a close may fail halfway (no memory to post what follows
    // it): each is tried on its own, and what is left open goes with the
    // loop when the server is destroyed. A restart must not fail for it.
    const auto attempt = [](auto step) {
        try
        {
            step();
        }
        catch (const std::exception&)
        {
        }
    };
    attempt([&] { dhcp->Stop(); });
    attempt([&] { give_back_timer.cancel(); });

    for (auto& acceptor : acceptors)
    {
        boost::system::error_code ignored;
        acceptor->close(ignored);
    }
    // The accepts they cancel still refer to them: destroy them after the drain.

    // Each close posts its removal, so the list does not change while it is walked.
    for (const auto& requestor : requestors)
        attempt([&] { requestor->Close(); });
    for (const auto& muxer : muxers)
        attempt([&] { muxer->Close(); });
    for (const auto& entry : resources)
        attempt([&] { entry.second->Close(); });
    // An open still under way ends too: a line between two attempts is not tried again.
    for (const auto& entry : opening)
        if (const auto resource = entry.second.lock())
            attempt([&] { resource->Close(); });

    // Carry out the posted closes and the completions of everything closed above.
    // Bounded, so that one stuck operation cannot hold a restart forever; a
    // handler that fails costs only itself.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (bool drained = false; !drained && std::chrono::steady_clock::now() < end;)
    {
        try
        {
            io.restart();
            io.run_until(end);
            drained = true;
        }
        catch (const std::exception&)
        {
        }
    }

    requestor_places.clear();
    requestors.clear();
    muxers.clear();
    acceptor_of.clear();
    accept_marks.clear();
    acceptors.clear();
    pending.clear();
    opening.clear();
}
