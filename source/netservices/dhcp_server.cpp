#include "netservices/dhcp_server.hpp"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <algorithm>
#include <chrono>
#include <cstring>

#include <sys/socket.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>

namespace asio = boost::asio;
using asio::ip::udp;

// A reply or probe in flight: the packet lives with its socket until the send completes.
struct DhcpServer::Outgoing
{
    explicit Outgoing(asio::io_context& io, const BootpPacket& packet_) : socket(io), packet(packet_) {}

    udp::socket socket;
    BootpPacket packet;
};

namespace
{
    bool IsController(const MacAddress& mac)
    {
        return std::equal(std::begin(ControllerMacPrefix), std::end(ControllerMacPrefix), mac.begin());
    }

    // SO_BINDTODEVICE takes the name as plain text; longer than 15 bytes cannot name a device.
    bool BindToDevice(udp::socket& socket, const std::string& name)
    {
        char device[32] = {};
        std::memcpy(device, name.data(), std::min<std::size_t>(name.size(), 15));
        return ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_BINDTODEVICE, device, sizeof device) == 0;
    }

    bool SameInterface(const NetInterface& a, const NetInterface& b)
    {
        return a.name == b.name && a.address == b.address && a.index == b.index;
    }

    bool OnInterface(const DhcpSocket& socket, const NetInterface& record)
    {
        return socket.interface_name == record.name && socket.interface_address == record.address &&
               socket.interface_index == record.index;
    }
}

DhcpServer::DhcpServer(asio::io_context& io_)
    : io(io_), listen_timer(io_), probe_timer(io_), list_interfaces(ListInterfaces),
      now([] { return boost::posix_time::second_clock::universal_time(); }),
      send([this](const std::string& address, unsigned short port, const BootpPacket& packet,
                  unsigned short to_port) { return Broadcast(address, port, packet, to_port); })
{
    // Should the settings not be read now, the first save or the server's check loads again.
    table.Load();
}

DhcpServer::~DhcpServer()
{
    Stop();
}

void DhcpServer::Save()
{
    EnsureLoaded();
    table.Save(timeout);
}

void DhcpServer::RequireLoaded()
{
    if (!EnsureLoaded())
        table.Save(timeout);   // refuses, and says so
}

void DhcpServer::Listen(int milliseconds)
{
    if (milliseconds == 0)
    {
        timeout = 0;
        Stop();
        Save();
        return;
    }
    if (milliseconds > 0)
    {
        listen_timer.expires_after(std::chrono::milliseconds(milliseconds));
        try
        {
            listen_timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
                self->HandleListenTimeout(error);
            });
        }
        catch (const std::exception&)
        {
            // The earlier limit is cancelled already: without one the responder
            // would listen for good, so it stops now and the command fails.
            Stop();
            throw;
        }
    }
    else if (timeout > 0)
        listen_timer.cancel();

    timeout = milliseconds;
    Probe();
    UpdateResponderSockets();
    // Last: a save refused for settings that could not be read leaves the listening as asked.
    Save();
}

// Follows the list the last probe took: an interface added since gets a
// socket, one that went (or was made again with a new index) loses its old one.
// The sockets of interfaces that stayed are left as they are.
void DhcpServer::UpdateResponderSockets()
{
    for (auto socket = responder_sockets.begin(); socket != responder_sockets.end();)
    {
        const bool listed = std::any_of(interfaces.begin(), interfaces.end(),
                                        [&](const NetInterface& record) { return OnInterface(**socket, record); });
        if (listed)
        {
            ++socket;
            continue;
        }
        boost::system::error_code ignored;
        (*socket)->socket.close(ignored);
        socket = responder_sockets.erase(socket);
    }
    OpenSockets(ServerPort, responder_sockets, false);
}

void DhcpServer::Stop()
{
    timeout = 0;
    listen_timer.cancel();
    CloseSockets(responder_sockets);
    // A probe only serves listening; ending it here also keeps a tear-down from
    // waiting for its timer.
    probe_timer.cancel();
    CloseSockets(probe_sockets);
}

void DhcpServer::HandleListenTimeout(const boost::system::error_code& error)
{
    // A wait that completed just before a new Listen re-armed or cancelled the
    // timer still arrives here with success: only a limit really due may stop.
    if (error == asio::error::operation_aborted || timeout <= 0 ||
        listen_timer.expiry() > DeadlineClock::now())
        return;
    // The settings keep the positive value; at the next start it means "not listening".
    Stop();
}

void DhcpServer::Probe()
{
    if (IsProbing())
        return;
    // A failed enumeration keeps the records of the last probe.
    list_interfaces(interfaces);
    // Armed before the sockets open: should it fail, none is left open for good.
    probe_timer.expires_after(std::chrono::milliseconds(ProbeMilliseconds));
    probe_timer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& error) { self->HandleProbeTimeout(error); });
    OpenSockets(ClientPort, probe_sockets, true);

    for (NetInterface& record : interfaces)
        record.foreign_server = false;
    try
    {
        for (const NetInterface& record : interfaces)
            send(record.address, ClientPort, MakeDiscover(record.mac, ProbeXid), ServerPort);
    }
    catch (const std::exception&)
    {
        // No memory for a probe: it finds no foreign server, and listening goes on.
    }
}

void DhcpServer::HandleProbeTimeout(const boost::system::error_code& error)
{
    // Cancelled by Stop, which closed the sockets itself, or re-armed by a newer probe.
    if (error == asio::error::operation_aborted || probe_timer.expiry() > DeadlineClock::now())
        return;
    CloseSockets(probe_sockets);
}

void DhcpServer::OpenSockets(unsigned short port, SocketList& list, bool probe)
{
    for (const NetInterface& record : interfaces)
    {
        const bool served = std::any_of(list.begin(), list.end(), [&](const boost::shared_ptr<DhcpSocket>& socket) {
            return OnInterface(*socket, record);
        });
        if (served)
            continue;
        auto socket = boost::make_shared<DhcpSocket>(io, record.address, record.name, probe);
        socket->interface_index = record.index;
        boost::system::error_code ec;
        socket->socket.open(udp::v4(), ec);
        if (!ec)
            socket->socket.set_option(udp::socket::reuse_address(true), ec);
        // On the device before the port: bound to 0.0.0.0 first, the socket would
        // meanwhile take broadcasts of every interface as this one's.
        const bool on_device = !ec && BindToDevice(socket->socket, record.name);
        if (on_device)
            socket->socket.bind(udp::endpoint(asio::ip::address_v4::any(), port), ec);
        // An interface we cannot bind to is skipped; the others still serve.
        if (!on_device || ec)
        {
            socket->socket.close(ec);
            continue;
        }
        list.push_back(socket);
        StartReceive(socket);
    }
}

void DhcpServer::CloseSockets(SocketList& list)
{
    for (const auto& socket : list)
    {
        boost::system::error_code ignored;
        socket->socket.close(ignored);
    }
    list.clear();
}

void DhcpServer::StartReceive(const boost::shared_ptr<DhcpSocket>& socket)
{
    socket->socket.async_receive(asio::buffer(socket->packet.Data(), socket->packet.Size()),
                                 [self = shared_from_this(), socket](const boost::system::error_code& error,
                                                                     std::size_t count) {
                                     self->HandleReceive(error, count, socket);
                                 });
    socket->receiving = true;
}

void DhcpServer::EnsureReceiving()
{
    for (const SocketList* list : {&responder_sockets, &probe_sockets})
        for (const auto& socket : *list)
            if (!socket->receiving && socket->socket.is_open())
                StartReceive(socket);
}

void DhcpServer::HandleReceive(const boost::system::error_code& error, std::size_t count,
                               const boost::shared_ptr<DhcpSocket>& socket)
{
    socket->receiving = false;
    // Closed meanwhile: whatever arrived belongs to a listening period that is over.
    if (!socket->socket.is_open())
        return;
    if (error)
    {
        if (error == asio::error::message_size)
            StartReceive(socket);
        return;
    }
    // Nothing of an earlier datagram may pass for part of this one.
    count = std::min(count, socket->packet.Size());
    std::fill(socket->packet.Data() + count, socket->packet.Data() + socket->packet.Size(), 0);

    bool go_on = true;
    try
    {
        go_on = HandleDatagram(socket->packet, count, socket->interface_name, socket->interface_address,
                               socket->probe);
    }
    catch (const std::exception&)
    {
        // Most likely no memory for its entry or its reply: this datagram is
        // lost, the next one is read.
    }
    if (go_on)
        StartReceive(socket);
}

bool DhcpServer::HandleDatagram(const BootpPacket& received, std::size_t count, const std::string& interface_name,
                                const std::string& interface_address, bool probe_socket)
{
    if (count < BootpPacket::MinimumRequestSize)
        return true;

    const MacAddress mac = received.Chaddr();
    const bool controller = IsController(mac);
    // Only requests to port 67 are answered. The host hands us a copy of every
    // reply we broadcast to port 68, where the probe sockets listen: answering
    // any of those would answer our own reply again, for ever.
    if (received.Op() == BootpPacket::BootRequest)
    {
        if (controller && !probe_socket)
            HandleRequest(received, interface_name, interface_address);
        return true;
    }

    // Our own replies all carry a controller's MAC: only another server's offer
    // for one of our interfaces counts.
    if (received.Op() == BootpPacket::BootReply && !controller && IsProbing() && received.Xid() == ProbeXid &&
        received.MessageType() == BootpPacket::Offer)
    {
        if (NetInterface* record = FindInterface(interface_name))
            record->foreign_server = true;
        // One answer is enough for a probe socket; a responder socket must keep
        // serving, whoever sent this.
        return !probe_socket;
    }
    return true;
}

void DhcpServer::HandleRequest(const BootpPacket& received, const std::string& interface_name,
                               const std::string& interface_address)
{
    const NetInterface* record = FindInterface(interface_name);
    DhcpEntry* const heard =
        table.Record(received, interface_name, interface_address, record != nullptr && record->foreign_server, now());
    if (heard == nullptr)
        return;
    DhcpEntry& entry = *heard;
    switch (entry.packet.MessageType())
    {
    case 0:
        SendReply(entry);
        break;
    case BootpPacket::Discover:
        entry.packet.SetMessageType(BootpPacket::Offer);
        SendReply(entry);
        break;
    case BootpPacket::Request:
        entry.packet.SetMessageType(BootpPacket::Ack);
        SendReply(entry);
        break;
    default:
        break;
    }
}

void DhcpServer::SendReply(DhcpEntry& entry)
{
    if (entry.packet.Yiaddr() == 0 || entry.last_seen.is_not_a_date_time() || entry.ignored)
        return;
    const std::uint32_t server_id = entry.packet.ServerId();
    for (const NetInterface& record : interfaces)
    {
        if (StringToIp(record.address) != server_id)
            continue;
        if (send(record.address, ServerPort, MakeReply(entry, record.netmask), ClientPort))
            break;
    }
    entry.packet.SetServerId(server_id);
}

bool DhcpServer::Broadcast(const std::string& address, unsigned short port, const BootpPacket& packet,
                           unsigned short to_port)
{
    boost::system::error_code ec;
    const asio::ip::address_v4 local = asio::ip::make_address_v4(address, ec);
    if (ec)
        return false;
    auto outgoing = boost::make_shared<Outgoing>(io, packet);
    udp::socket& socket = outgoing->socket;
    socket.open(udp::v4(), ec);
    if (!ec)
        socket.set_option(udp::socket::reuse_address(true), ec);
    if (!ec)
        socket.bind(udp::endpoint(local, port), ec);
    if (!ec)
        socket.set_option(udp::socket::broadcast(true), ec);
    if (ec)
    {
        socket.close(ec);
        return false;
    }
    socket.async_send_to(asio::buffer(outgoing->packet.Data(), outgoing->packet.Size()),
                         udp::endpoint(asio::ip::address_v4::broadcast(), to_port),
                         [self = shared_from_this(), outgoing](const boost::system::error_code&, std::size_t) {
                             self->HandleSent(outgoing);
                         });
    return true;
}

void DhcpServer::HandleSent(const boost::shared_ptr<Outgoing>& outgoing)
{
    boost::system::error_code ignored;
    outgoing->socket.close(ignored);
}

std::string DhcpServer::List()
{
    table.Purge(now());
    const std::string text = table.List();

    if (timeout != 0)
    {
        std::vector<NetInterface> current;
        list_interfaces(current);
        if (InterfacesChanged(current))
        {
            const int limit = timeout;
            Listen(0);
            Listen(limit);
        }
    }
    return text;
}

bool DhcpServer::InterfacesChanged(const std::vector<NetInterface>& current) const
{
    if (current.size() != interfaces.size())
        return true;
    for (const NetInterface& record : current)
    {
        const bool known = std::any_of(interfaces.begin(), interfaces.end(), [&](const NetInterface& old) {
            return SameInterface(old, record);
        });
        if (!known)
            return true;
    }
    return false;
}

void DhcpServer::Assign(const std::string& mac_text, const std::string& address)
{
    RequireLoaded();
    if (mac_text.empty())
    {
        table.ClearAssignments();
        table.Purge(now());
        Save();
        return;
    }

    MacAddress mac;
    if (!ParseMac(mac_text, mac))
        return;

    DhcpEntry& entry = table.Assign(mac, address);
    // Purge may erase the entry: take what is needed of it first.
    const bool bootp = entry.IsBootpModel();
    if (entry.packet.Yiaddr() != 0)
        SendReply(entry);
    else
        table.Purge(now());

    if (!table.Remember() && bootp)
        table.Erase(mac);
    Save();
}

void DhcpServer::SetRemember(bool value)
{
    RequireLoaded();
    table.SetRemember(value);
    // Assignments are remembered through the file alone: save at once, so that a
    // restart neither brings erased ones back nor loses the ones just kept.
    Save();
}

NetInterface* DhcpServer::FindInterface(const std::string& name)
{
    for (NetInterface& record : interfaces)
        if (record.name == name)
            return &record;
    return nullptr;
}
