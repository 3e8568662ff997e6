#pragma once

#include "broker/requestor.hpp"

#include <boost/asio/ip/udp.hpp>

class Server;
class UdpSocketMuxer;

// A client that talks in datagrams; its replies leave through the muxer's socket.
class UdpRequestor : public Requestor
{
public:
    UdpRequestor(boost::asio::io_context& io, Server& server, UdpSocketMuxer& muxer);

    void Close() override;
    std::string Protocol() const override { return "udp"; }
    std::uint16_t Port() const override { return client.port(); }
    std::string Address() const override { return client.address().to_string(); }
    void StartRead() override {}
    void Write(const unsigned char* bytes, unsigned count) override;

private:
    UdpSocketMuxer& muxer;
    boost::asio::ip::udp::endpoint client;
};
