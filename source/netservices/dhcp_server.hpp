#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/date_time/posix_time/ptime.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include "broker/deadline_clock.hpp"
#include "netservices/bootp_packet.hpp"
#include "netservices/dhcp_entry.hpp"
#include "netservices/dhcp_table.hpp"
#include "netservices/net_interface.hpp"

// One receiving UDP socket of the responder, bound to one interface.
struct DhcpSocket
{
    DhcpSocket(boost::asio::io_context& io, const std::string& address, const std::string& name, bool probe)
        : socket(io), interface_name(name), interface_address(address), probe(probe)
    {
    }

    boost::asio::ip::udp::socket socket;
    BootpPacket packet;
    std::string interface_name;
    std::string interface_address;
    int interface_index = 0;
    // Port 68, open only while a probe for foreign DHCP servers runs.
    bool probe;
    bool receiving = false;   // a receive is pending
};

// Hands IPv4 addresses to the maker's controllers. It never picks an address:
// it records every controller that asks (in its DhcpTable) and answers one only
// once a client has assigned it an address. Runs entirely on the server's event
// loop; always held by a shared pointer, which every pending wait, receive and
// send keeps.
class DhcpServer : public boost::enable_shared_from_this<DhcpServer>
{
public:
    // Seams, so that tests keep off the machine's interfaces and clock.
    using InterfaceSource = std::function<bool(std::vector<NetInterface>&)>;
    using Clock = std::function<boost::posix_time::ptime()>;
    // Sends a copy of the packet to 255.255.255.255:to_port from address:port;
    // false when the socket could not be set up.
    using Sender = std::function<bool(const std::string& address, unsigned short port,
                                      const BootpPacket& packet, unsigned short to_port)>;

    static constexpr unsigned short ServerPort = 67;
    static constexpr unsigned short ClientPort = 68;
    static constexpr int ProbeMilliseconds = 5000;
    static constexpr std::uint32_t ProbeXid = 0x6B3D5A17;

    // Loads the remembered assignments (see EnsureLoaded); does not listen.
    explicit DhcpServer(boost::asio::io_context& io);
    ~DhcpServer();
    DhcpServer(const DhcpServer&) = delete;
    DhcpServer& operator=(const DhcpServer&) = delete;

    // Below 0: listen without a limit; 0: stop listening; above 0: listen for that long.
    // Saves the settings every time: throws ShortageError, the listening
    // changed all the same, when they could not be read.
    void Listen(int milliseconds);
    // Stops listening (and a probe still running) without saving the settings.
    void Stop();
    int Timeout() const { return timeout; }
    // After a failed handler: every open socket without a pending receive
    // receives again; throws when it cannot.
    void EnsureReceiving();
    // Whether the remembered assignments are in the table; loads them when
    // they are not (the settings could not be read so far). Until then no
    // controller gets its remembered address and nothing is saved.
    bool EnsureLoaded() { return table.Loaded() || table.Load(); }
    bool IsListening() const { return !responder_sockets.empty(); }
    bool IsProbing() const { return !probe_sockets.empty(); }

    // One line per controller seen or remembered, each ending in "\r\n".
    // Restarts listening when the interfaces changed meanwhile.
    std::string List();
    // Assigns the address to the controller of that MAC text; an empty address
    // clears its assignment, an empty MAC text clears every assignment. Throws
    // std::runtime_error, changing nothing, when the table holds as many
    // assignments as it may, or ShortageError when the remembered ones could
    // not be read.
    void Assign(const std::string& mac, const std::string& address);
    // Remembered assignments never age out and are kept in the settings file.
    // Switching it off forgets every entry; either way the settings are saved.
    // Throws ShortageError, changing nothing, as Assign does.
    void SetRemember(bool value);
    bool Remember() const { return table.Remember(); }

    void SetInterfaceSource(InterfaceSource source) { list_interfaces = std::move(source); }
    void SetClock(Clock clock) { now = std::move(clock); }
    void SetSender(Sender sender) { send = std::move(sender); }

    // A datagram received on one of our sockets, read at the packet's fixed offsets:
    // a request on a responder socket, or a foreign server's answer to our probe.
    // Returns whether that socket goes on receiving.
    bool HandleDatagram(const BootpPacket& received, std::size_t count, const std::string& interface_name,
                        const std::string& interface_address, bool probe_socket);
    void HandleListenTimeout(const boost::system::error_code& error);
    void HandleProbeTimeout(const boost::system::error_code& error);

    // True when the lists differ in length, or some current interface has no
    // record of the same name, address and index.
    bool InterfacesChanged(const std::vector<NetInterface>& current) const;
    const DhcpTable& Table() const { return table; }
    const std::vector<NetInterface>& Interfaces() const { return interfaces; }

private:
    using SocketList = std::vector<boost::shared_ptr<DhcpSocket>>;
    struct Outgoing;

    void Probe();
    // Opens one for each listed interface that has none in the list yet.
    void OpenSockets(unsigned short port, SocketList& list, bool probe);
    void UpdateResponderSockets();
    static void CloseSockets(SocketList& list);
    void StartReceive(const boost::shared_ptr<DhcpSocket>& socket);
    void HandleReceive(const boost::system::error_code& error, std::size_t count,
                       const boost::shared_ptr<DhcpSocket>& socket);
    void HandleRequest(const BootpPacket& received, const std::string& interface_name,
                       const std::string& interface_address);
    void SendReply(DhcpEntry& entry);
    // The production sender.
    bool Broadcast(const std::string& address, unsigned short port, const BootpPacket& packet,
                   unsigned short to_port);
    void HandleSent(const boost::shared_ptr<Outgoing>& outgoing);
    void Save();
    // Throws ShortageError unless the table is loaded: a change made before
    // would be lost, or saved over the assignments not read.
    void RequireLoaded();
    NetInterface* FindInterface(const std::string& name);

    boost::asio::io_context& io;
    int timeout = 0;
    SocketList responder_sockets;
    SocketList probe_sockets;
    DeadlineTimer listen_timer;
    DeadlineTimer probe_timer;
    DhcpTable table;
    std::vector<NetInterface> interfaces;

    InterfaceSource list_interfaces;
    Clock now;
    Sender send;
};
