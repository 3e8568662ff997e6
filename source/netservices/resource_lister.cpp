/*
 * Runs one search for openable resources: a multicast probe sent out of every local IPv4
 * interface, plus synchronous scans of the device folder for card nodes and serial ports. Each
 * asynchronous send and receive, and the window timer, adds one to `pending`, and its handler
 * takes one away. Searching therefore stays true until the timer has closed the sockets and every
 * receive has returned. Handlers capture shared_from_this(), so the lister must be owned by a
 * boost::shared_ptr, and it outlives its outstanding operations.
 */
#include "netservices/resource_lister.hpp"

#include "broker/unique_fd.hpp"
#include "utility/printable.hpp"

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/serial_port.hpp>

#include <chrono>

#include <fcntl.h>
#include <unistd.h>

namespace asio = boost::asio;
using asio::ip::udp;

namespace
{
    const unsigned char Probe[] = {0x12, 0x16, 0x0D, 'I', 'H', 'S', '=', '>', '-', '1', 0x0D};
    constexpr unsigned short ProbePort = 50000;
}

// These are out-of-class definitions, needed before C++17 wherever the constants are bound to
// references, as Window is by expires_after.
constexpr int ResourceLister::MaxAnswersPerSender;
constexpr std::size_t ResourceLister::MaxAnswers;
constexpr std::size_t ResourceLister::MaxAnswerText;
constexpr std::chrono::milliseconds ResourceLister::Window;

ResourceLister::ResourceLister(asio::io_context& io_) : io(io_), timer(io_), list_interfaces(ListInterfaces) {}

ResourceLister::~ResourceLister()
{
    DeleteSockets();
}

void ResourceLister::Search()
{
    // Without this guard, a second call would clear the answers of the running search and add a
    // second set of pending operations.
    if (pending != 0)
        return;
    SearchEthernet();
    SearchPci();
    SearchSerial();
}

void ResourceLister::DeleteSockets()
{
    for (const auto& probe : sockets)
    {
        boost::system::error_code ignored;
        probe->socket.close(ignored);
    }
    sockets.clear();
}

void ResourceLister::MakeSockets()
{
    DeleteSockets();
    std::vector<NetInterface> interfaces;
    // If enumeration fails, no socket exists and the search is only the timer window.
    if (!list_interfaces(interfaces))
        return;
    for (const NetInterface& interface : interfaces)
    {
        auto probe = boost::make_shared<SearchSocket>(io);
        probe->interface_name = interface.name;
        probe->interface_address = interface.address;
        boost::system::error_code ec;
        const auto address = asio::ip::make_address_v4(interface.address, ec);
        if (!ec)
            probe->socket.open(udp::v4(), ec);
        if (!ec)
            probe->socket.set_option(asio::ip::multicast::outbound_interface(address), ec);
        // An interface is skipped when its address does not parse or its socket cannot be opened
        // or pointed at it. The socket is never bound, so the system picks a port at the first
        // send, and answers come back to that port.
        if (ec)
            continue;
        sockets.push_back(probe);
    }
}

void ResourceLister::SearchEthernet()
{
    MakeSockets();
    const udp::endpoint group(asio::ip::make_address_v4("239.255.19.56"), ProbePort);
    auto self = shared_from_this();
    for (const auto& probe : sockets)
    {
        probe->socket.async_send_to(asio::buffer(Probe), group,
                                    [self, probe](const boost::system::error_code&, std::size_t) { self->HandleSent(); });
        ++pending;
        // Each socket keeps one send and one receive outstanding, both counted in pending.
        StartReceive(probe);
    }
    timer.expires_after(Window);
    timer.async_wait([self](const boost::system::error_code&) { self->HandleTimeout(); });
    ++pending;
    // The lists are reset only after the operations have started; this is fine because Asio never
    // calls a completion handler from inside the call that starts the operation.
    ethernet.clear();
    answers_from.clear();
    ethernet_text = 0;
}

void ResourceLister::StartReceive(const boost::shared_ptr<SearchSocket>& probe)
{
    auto self = shared_from_this();
    probe->socket.async_receive_from(asio::buffer(probe->buffer), probe->sender,
                                     [self, probe](const boost::system::error_code& error, std::size_t count) {
                                         self->HandleReceive(error, count, probe);
                                     });
    ++pending;
}

void ResourceLister::HandleSent()
{
    --pending;
}

void ResourceLister::HandleReceive(const boost::system::error_code& error, std::size_t count,
                                   const boost::shared_ptr<SearchSocket>& probe)
{
    --pending;
    if (error && error != asio::error::message_size)
        return;
    // The last three bytes of a datagram are cut from the answer, so a 10-byte datagram yields 7
    // bytes of text. A datagram of three bytes or fewer is not kept.
    if (count > 3)
        AddAnswer(probe, count);
    // Dropped answers are still read, so that the socket's queue keeps room
    // for those that count.
    if (probe->socket.is_open())
        StartReceive(probe);
}

void ResourceLister::AddAnswer(const boost::shared_ptr<SearchSocket>& probe, std::size_t count)
{
    if (ethernet.size() >= MaxAnswers)
        return;
    const asio::ip::address sender = probe->sender.address();
    // Limits count per sender address, whatever its port. Every check runs before any counter
    // changes, so a refused answer is not charged to its sender.
    const auto known = answers_from.find(sender);
    if (known != answers_from.end() && known->second >= MaxAnswersPerSender)
        return;
    // Anyone may answer, with anything: the answer must not end the client's
    // reply early or add lines of its own to it.
    const std::string answer = PeerText(std::string(reinterpret_cast<const char*>(probe->buffer), count - 3));
    std::string line =
        sender.to_string() + ", " + answer + ", " + probe->interface_address + ", " + probe->interface_name;
    // As the listing shows it, with its line end.
    if (ethernet_text + line.size() + 2 > MaxAnswerText)
        return;
    // Example: with 49100 of the 49152 bytes used, a 60-character line needs 62 bytes and was
    // refused above, while a 48-character line needs 50 bytes and is kept.
    ethernet_text += line.size() + 2;
    ++answers_from[sender];
    ethernet.push_back(std::move(line));
}

void ResourceLister::HandleTimeout()
{
    --pending;
    // Closing a socket ends its outstanding receive with an error, and that handler returns
    // without starting another, which lets pending reach zero. The closed sockets stay in the list
    // until the next search or the destructor.
    for (const auto& probe : sockets)
    {
        boost::system::error_code ignored;
        probe->socket.close(ignored);
    }
}

void ResourceLister::SearchPci()
{
    pci.clear();
    // Tries sixteen numbered nodes under the device folder. A node is listed only when it opens
    // read-write.
    for (int n = 0; n <= 15; ++n)
    {
        const std::string path = device_folder + "/tarvopci" + std::to_string(n);
        if (!UniqueFd(::open(path.c_str(), O_RDWR | O_CLOEXEC)))
            continue;
        pci.push_back(path);
    }
}

void ResourceLister::SearchSerial()
{
    serial.clear();
    // Three name families of 256 numbers each make 768 paths. A port is listed only when it opens,
    // and it is closed again at once.
    for (const char* prefix : {"/ttyS", "/ttyUSB", "/ttyACM"})
        for (int n = 0; n <= 255; ++n)
        {
            const std::string path = device_folder + prefix + std::to_string(n);
            // Most of these do not exist: skip them without asking the port to try.
            if (::access(path.c_str(), F_OK) != 0)
                continue;
            asio::serial_port port(io);
            boost::system::error_code ec;
            port.open(path, ec);
            if (ec)
                continue;
            port.close(ec);
            serial.push_back(path);
        }
}
