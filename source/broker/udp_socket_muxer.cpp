#include "broker/udp_socket_muxer.hpp"

#include "broker/locations.hpp"
#include "broker/requestor.hpp"
#include "broker/server.hpp"

#include <boost/asio/placeholders.hpp>
#include <boost/bind/bind.hpp>

#include <algorithm>
#include <memory>

namespace asio = boost::asio;
using asio::ip::udp;

UdpSocketMuxer::UdpSocketMuxer(asio::io_context& io_, const std::string& address_, Server& server_)
    : io(io_), socket(io_), address(address_), server(server_)
{
    const udp::endpoint endpoint(asio::ip::make_address_v4(address), Locations::ClientPort());
    socket.open(endpoint.protocol());
    socket.bind(endpoint);
    StartReceive();
}

void UdpSocketMuxer::StartReceive()
{
    // The server keeps the muxer in its list until the completions after its close have run.
    socket.async_receive_from(asio::buffer(buffer), sender,
                              boost::bind(&UdpSocketMuxer::HandleReceive, this,
                                          asio::placeholders::error,
                                          asio::placeholders::bytes_transferred));
}

void UdpSocketMuxer::HandleReceive(const boost::system::error_code& error, std::size_t count)
{
    if (error)
    {
        if (socket.is_open())
            StartReceive();
        return;
    }

    try
    {
        auto client = clients.find(sender);
        if (client == clients.end() && clients.size() < MaxClients)
            client = clients.emplace(sender, server.NewUdpRequestor(this)).first;
        if (client != clients.end())
        {
            // Hold it: the chunk may close the client and drop the map's reference.
            const boost::shared_ptr<Requestor> requestor = client->second;
            const unsigned size = static_cast<unsigned>(std::min<std::size_t>(count, sizeof buffer));
            requestor->SetReadBuffer(buffer, size);
            requestor->HandleRead(boost::system::error_code(), size);
        }
    }
    catch (const std::exception&)
    {
        // Whatever failed for this datagram, the next one is still received.
    }

    if (socket.is_open())
        StartReceive();
}

void UdpSocketMuxer::SendTo(const udp::endpoint& endpoint, const unsigned char* bytes, unsigned count)
{
    if (!socket.is_open())
        return;
    // The caller's bytes do not outlive the call; the datagram keeps its own copy.
    auto datagram = std::make_shared<std::string>(reinterpret_cast<const char*>(bytes), count);
    socket.async_send_to(asio::buffer(*datagram), endpoint,
                         [datagram](const boost::system::error_code&, std::size_t) {});
}

void UdpSocketMuxer::Remove(const udp::endpoint& client)
{
    clients.erase(client);
}

void UdpSocketMuxer::Close()
{
    if (!socket.is_open())
        return;
    boost::system::error_code ignored;
    socket.shutdown(udp::socket::shutdown_both, ignored);
    socket.close(ignored);
}
