#pragma once

#include "broker/resource.hpp"

#include <boost/asio/ip/udp.hpp>

// A controller reached over UDP: one datagram per write, silent until the first.
class UdpResource : public Resource
{
public:
    UdpResource(boost::asio::io_context& io, ResourceRegistry& server, int id);

    int Type() const override { return 1; }
    void Open(const OpenRequest& request) override;
    void Close() override;
    std::string Info() const override;
    bool Matches(const OpenRequest& request) const override;

private:
    void HandleResolve(const boost::system::error_code& error,
                       const boost::asio::ip::udp::resolver::results_type& results);
    void HandleReceive(const boost::system::error_code& error, std::size_t count);
    void DoClose(boost::shared_ptr<Resource> self) override;
    void AsyncWrite(const unsigned char* bytes, unsigned count) override;
    void StartRead() override;

    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::resolver resolver;
    boost::asio::ip::udp::endpoint remote;
    boost::asio::ip::udp::endpoint sender;
    bool receiving = false;
};
