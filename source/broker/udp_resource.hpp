#pragma once

#include "broker/address_lookup.hpp"
#include "broker/resource.hpp"

#include <boost/asio/ip/udp.hpp>

// A controller reached over UDP: one datagram per write, silent until the first.
// Whole data-record and interrupt datagrams go to their subscribers; every
// other datagram is a piece of the reply stream.
class UdpResource : public Resource
{
public:
    UdpResource(boost::asio::io_context& io, ResourceRegistry& server, int id);

    // What a datagram of `count` bytes is, told from the whole of it.
    static bool IsDataRecord(const unsigned char* bytes, unsigned count);
    static bool IsInterrupt(const unsigned char* bytes, unsigned count);

    ResourceKind Type() const override { return KindUdp; }
    void Open(const OpenRequest& request) override;
    void Close() override;
    std::string Info() const override;
    bool Matches(const OpenRequest& request) const override;
    // Tests replace the system's lookup of names; numeric addresses never reach it.
    void SetResolve(NameLookup::Resolve resolve) { lookup.SetResolve(std::move(resolve)); }

private:
    void HandleResolve(const boost::system::error_code& error, const boost::asio::ip::udp::endpoint& endpoint);
    void HandleReceive(const boost::system::error_code& error, std::size_t count);
    // True when the datagram went to the record or interrupt subscribers.
    bool DeliverFramed(unsigned count);
    void DoClose(boost::shared_ptr<Resource> self) override;
    void AsyncWrite(const unsigned char* bytes, unsigned count) override;
    void StartRead() override;
    // Once the first datagram went out.
    bool ReadsNow() const override { return receiving && socket.is_open(); }

    boost::asio::ip::udp::socket socket;
    AddressLookup lookup;
    boost::asio::ip::udp::endpoint remote;
    boost::asio::ip::udp::endpoint sender;
    bool receiving = false;
    // A data-record datagram has arrived: the close text then also stops the records.
    bool data_record_seen = false;
};
