#pragma once

#include "broker/requestor.hpp"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstddef>

class ServerInterface;
class UdpSocketMuxer;

// At most PerSecond error replies in any one second. A peer that answers every
// datagram (an echo service, a controller answering "\" with "?", another
// broker) would otherwise keep an endless exchange of errors going.
class ErrorReplyBudget
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::size_t PerSecond = 10;

    // True when one more error reply may go at `now`; it then counts.
    bool Take(Clock::time_point now);

private:
    // The times of the last PerSecond replies; `next` is the oldest once all are used.
    std::array<Clock::time_point, PerSecond> sent{};
    std::size_t used = 0;
    std::size_t next = 0;
};

// A client that talks in datagrams; its replies leave through the muxer's socket.
class UdpRequestor : public Requestor
{
public:
    // The largest UDP payload over IPv4: a longer datagram is refused by the
    // socket, and the client would never hear of it.
    static constexpr std::size_t MaxDatagram = 65535 - 20 - 8;

    UdpRequestor(boost::asio::io_context& io, ServerInterface& server, UdpSocketMuxer& muxer);

    void Close() override;
    std::string Protocol() const override { return "udp"; }
    std::uint16_t Port() const override { return client.port(); }
    std::string Address() const override { return client.address().to_string(); }
    void StartRead() override {}
    void Write(const unsigned char* bytes, unsigned count) override;
    bool TakeErrorReply() override;
    std::size_t MaxReply() const override { return MaxDatagram; }

private:
    UdpSocketMuxer& muxer;
    boost::asio::ip::udp::endpoint client;
    ErrorReplyBudget error_replies;
};
