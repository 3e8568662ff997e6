#pragma once

#include "broker/requestor.hpp"

class Server;

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <string>

// A client over TLS on TCP port 23, the broker being the TLS server.
class TcpRequestor : public Requestor
{
public:
    // A client that stops reading is closed once this much waits unsent.
    static constexpr std::size_t MaxUnsent = 1 << 20;
    // Write buffers larger than this are given back once they are sent.
    static constexpr std::size_t KeptBuffer = 4096;

    TcpRequestor(boost::asio::io_context& io, boost::asio::ssl::context& context, Server& server);

    boost::asio::ip::tcp::socket::lowest_layer_type& Socket() { return stream.lowest_layer(); }

    void HandleAccept(const boost::system::error_code& error);
    void StartHandshake();
    void HandleHandshake(const boost::system::error_code& error);

    void Close() override;
    std::string Protocol() const override { return "tcp"; }
    std::uint16_t Port() const override { return static_cast<std::uint16_t>(port); }
    std::string Address() const override { return address; }
    void StartRead() override;
    void Write(const unsigned char* bytes, unsigned count) override;
    bool CanPauseReading() const override { return true; }

private:
    boost::shared_ptr<TcpRequestor> Self();
    void StartWrite();
    void HandleWrite(const boost::system::error_code& error, std::size_t count);

    boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream;
    Server& core;   // the server that accepted it
    std::int32_t port = 0;
    std::string address;
    // A TLS stream allows one write at a time. What is written meanwhile
    // collects in `waiting` and leaves as one piece when `sending` is done:
    // a client that falls behind costs one TLS write per round, not one per chunk.
    std::string sending;
    std::string waiting;
    bool write_in_flight = false;
    bool handshake_done = false;
    bool overflowed = false;
};
