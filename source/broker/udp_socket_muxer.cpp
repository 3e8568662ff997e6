#include "broker/udp_socket_muxer.hpp"

#include "broker/locations.hpp"
#include "broker/requestor.hpp"
#include "broker/udp_requestor.hpp"


#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <algorithm>
#include <memory>

namespace asio = boost::asio;
using asio::ip::udp;

UdpSocketMuxer::UdpSocketMuxer(asio::io_context& io_, const std::string& address_, UdpListener& listener_)
    : io(io_), socket(io_), address(address_), buffer(UdpRequestor::MaxDatagram), listener(listener_)
{
    const udp::endpoint endpoint(asio::ip::make_address_v4(address), Locations::ClientPort());
    socket.open(endpoint.protocol());
    socket.bind(endpoint);
    socket.non_blocking(true);
}

void UdpSocketMuxer::StartReceive()
{
    // Each receive holds the muxer: it outlives the server's list until the completion after its close.
    socket.async_receive_from(asio::buffer(buffer), sender,
                              [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                                  self->HandleReceive(error, count);
                              });
    receiving = true;
}

void UdpSocketMuxer::EnsureReceiving()
{
    if (!receiving && socket.is_open())
        StartReceive();
}

void UdpSocketMuxer::RemoveClosed()
{
    for (auto entry = clients.begin(); entry != clients.end();)
    {
        if (!entry->second.requestor || !entry->second.requestor->IsClosed())
        {
            ++entry;
            continue;
        }
        by_age.erase(entry->second.age);
        entry = clients.erase(entry);
    }
}

void UdpSocketMuxer::HandleReceive(const boost::system::error_code& error, std::size_t count)
{
    receiving = false;
    if (error)
    {
        if (socket.is_open())
            StartReceive();
        return;
    }

    Deliver(count);
    // What else waits is taken at once, up to a batch: under load the event loop
    // comes back to this socket only after every other ready handler, and a
    // kernel buffer that fills meanwhile drops any client's datagrams.
    for (int more = 0; more < BatchSize && socket.is_open(); ++more)
    {
        boost::system::error_code none_left;
        const std::size_t size = socket.receive_from(asio::buffer(buffer), sender, 0, none_left);
        if (none_left)
            break;
        Deliver(size);
    }

    if (socket.is_open())
        StartReceive();
}

void UdpSocketMuxer::Deliver(std::size_t count)
{
    if (sender.port() == BrokerPort)
        return;
    try
    {
        // Held: the chunk may close the client and drop the map's reference.
        if (const boost::shared_ptr<Requestor> requestor = ClientOfSender())
        {
            // In chunks of a TLS read's size, so that none of it is lost; an
            // empty datagram is one chunk of 0 bytes. What follows a quit is not read.
            std::size_t at = 0;
            do
            {
                const auto size = static_cast<unsigned>(std::min<std::size_t>(count - at, Requestor::ReadSize));
                requestor->SetReadBuffer(buffer.data() + at, size);
                requestor->HandleRead(boost::system::error_code(), size);
                at += size;
            } while (at < count && !requestor->IsClosed());
        }
    }
    catch (const std::exception&)
    {
        // Whatever failed for this datagram, the next one is still received;
        // what it left undone (a client's close) is the listener's to mend.
        listener.HandlerFailed();
    }
}

boost::shared_ptr<Requestor> UdpSocketMuxer::ClientOfSender()
{
    const auto found = clients.find(sender);
    if (found != clients.end())
    {
        by_age.splice(by_age.end(), by_age, found->second.age);
        return found->second.requestor;
    }
    if (clients.size() >= MaxClients && !MakeRoom())
        return nullptr;
    // Every place is made before the client: it is added whole or not at all.
    const auto age = by_age.insert(by_age.end(), sender);
    std::map<udp::endpoint, Client>::iterator entry;
    try
    {
        entry = clients.emplace(sender, Client{nullptr, age}).first;
    }
    catch (...)
    {
        by_age.erase(age);
        throw;
    }
    try
    {
        entry->second.requestor = listener.NewUdpRequestor(this);
    }
    catch (...)
    {
        clients.erase(entry);
        by_age.erase(age);
        throw;
    }
    return entry->second.requestor;
}

bool UdpSocketMuxer::MakeRoom()
{
    // A client without a link goes before one with a link, which its close unlinks.
    for (const bool linked : {false, true})
        for (const udp::endpoint& endpoint : by_age)
        {
            const boost::shared_ptr<Requestor> requestor = clients.at(endpoint).requestor;
            if (requestor->Session().IsLinked() != linked || !requestor->HasNothingToLose())
                continue;
            // As its idle timer would; the close removes it from both lists.
            requestor->Close();
            return true;
        }
    return false;
}

void UdpSocketMuxer::SendTo(const udp::endpoint& endpoint, const unsigned char* bytes, unsigned count)
{
    if (!socket.is_open())
        return;
    // The caller's bytes do not outlive the call; the datagram keeps its own copy.
    auto datagram = boost::make_shared<std::string>(reinterpret_cast<const char*>(bytes), count);
    socket.async_send_to(asio::buffer(*datagram), endpoint,
                         [datagram](const boost::system::error_code&, std::size_t) {});
}

void UdpSocketMuxer::Remove(const udp::endpoint& client)
{
    const auto found = clients.find(client);
    if (found == clients.end())
        return;
    by_age.erase(found->second.age);
    clients.erase(found);
}

udp::endpoint UdpSocketMuxer::LocalEndpoint() const
{
    boost::system::error_code ignored;
    return socket.local_endpoint(ignored);
}

void UdpSocketMuxer::Close()
{
    if (!socket.is_open())
        return;
    boost::system::error_code ignored;
    socket.shutdown(udp::socket::shutdown_both, ignored);
    socket.close(ignored);
}
