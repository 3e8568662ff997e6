/*
 * Declares a controller resource reached over one TCP socket. It is opened by looking up the
 * address and then connecting to it. A close also ends a lookup still in progress.
 */
#pragma once

#include "broker/address_lookup.hpp"
#include "broker/resource.hpp"

#include <boost/asio/ip/tcp.hpp>

// A controller reached over TCP.
class TcpResource : public Resource
{
public:
    TcpResource(boost::asio::io_context& io, ResourceRegistry& server, int id);

    ResourceKind Type() const override { return KindTcp; }
    void Open(const OpenRequest& request) override;
    std::string Info() const override;
    bool Matches(const OpenRequest& request) const override;
    // Tests replace the system's lookup of names; numeric addresses never reach it.
    void SetResolve(NameLookup::Resolve resolve) { lookup.SetResolve(std::move(resolve)); }

private:
    void HandleResolve(const boost::system::error_code& error, const boost::asio::ip::tcp::endpoint& endpoint);
    void HandleConnect(const boost::system::error_code& error);
    void DoClose(boost::shared_ptr<Resource> self) override;
    void AsyncWrite(const unsigned char* bytes, unsigned count) override;
    void StartRead() override;
    void ResumeRead() override;
    // Reading goes on only while the socket is open, from the connect until the close.
    bool ReadsNow() const override { return socket.is_open(); }

    boost::asio::ip::tcp::socket socket;
    // Turns the requested address into an IPv4 address before the connect.
    AddressLookup lookup;
};
