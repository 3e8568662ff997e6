#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstdint>
#include <map>
#include <string>

class Requestor;
class Server;

// Owns the UDP client socket of one listen address and turns datagrams into
// client connections, one per source address and port.
class UdpSocketMuxer : public boost::enable_shared_from_this<UdpSocketMuxer>
{
public:
    // Datagrams cost no handshake: past this many clients, new senders wait
    // until others close or idle out.
    static constexpr std::size_t MaxClients = 4096;

    // Throws boost::system::system_error when the socket cannot be opened or bound.
    UdpSocketMuxer(boost::asio::io_context& io, const std::string& address, Server& server);

    void StartReceive();
    void HandleReceive(const boost::system::error_code& error, std::size_t count);
    void SendTo(const boost::asio::ip::udp::endpoint& endpoint, const unsigned char* bytes, unsigned count);
    void Remove(const boost::asio::ip::udp::endpoint& client);
    void Close();

    const boost::asio::ip::udp::endpoint& Sender() const { return sender; }

private:
    boost::asio::io_context& io;
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint sender;
    // Keyed by address and port: two hosts may well write from the same port.
    std::map<boost::asio::ip::udp::endpoint, boost::shared_ptr<Requestor>> clients;
    std::string address;
    unsigned char buffer[450];
    Server& server;
};
