#pragma once

// Clients of a broker that runs in the test's own process, on a loopback port:
// TLS and UDP, each on an event loop of its own, every wait bounded.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace loopback
{
    namespace asio = boost::asio;
    using asio::ip::tcp;
    using asio::ip::udp;

    inline asio::ip::address Loopback() { return asio::ip::make_address("127.0.0.1"); }

    inline unsigned short FreePort()
    {
        asio::io_context io;
        tcp::acceptor probe(io, tcp::endpoint(Loopback(), 0));
        return probe.local_endpoint().port();
    }

    // Whether the text ends a shell reply ("~" or a lone backslash) or a
    // controller's reply passed through in cooked mode (':', '?', '>').
    inline bool ShellReplyEnds(const std::string& text)
    {
        return !text.empty() && (text.back() == '~' || text.back() == '\\');
    }
    inline bool ControllerReplyEnds(const std::string& text)
    {
        return !text.empty() && (text.back() == ':' || text.back() == '?' || text.back() == '>');
    }

    // One TLS connection to the broker.
    class TlsClient
    {
    public:
        TlsClient() : context(asio::ssl::context::tls_client)
        {
            context.set_verify_mode(asio::ssl::verify_none);
            stream = std::make_unique<asio::ssl::stream<tcp::socket>>(io, context);
        }

        // Connects (again while the port refuses) and finishes the handshake;
        // false when `bound` passed first or the handshake failed.
        bool Connect(unsigned short port, std::chrono::milliseconds bound)
        {
            const auto end = std::chrono::steady_clock::now() + bound;
            for (;;)
            {
                bool connected = false;
                bool refused = false;
                bool done = false;
                stream->lowest_layer().async_connect(tcp::endpoint(Loopback(), port),
                                                     [&](const boost::system::error_code& error) {
                    connected = !error;
                    refused = error == asio::error::connection_refused;
                    if (error)
                        return;
                    stream->async_handshake(asio::ssl::stream_base::client,
                                            [&](const boost::system::error_code& error) { done = !error; });
                });
                Run(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()),
                    [&] { return done || refused; });
                if (!refused || std::chrono::steady_clock::now() >= end)
                    return done;
                boost::system::error_code ignored;
                stream->lowest_layer().close(ignored);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }

        // Sends the text and reads until `ends` holds for what came (or the
        // connection ends, or `bound` passes); what came.
        std::string Exchange(const std::string& text, const std::function<bool(const std::string&)>& ends,
                             std::chrono::milliseconds bound = std::chrono::seconds(5))
        {
            bool failed = false;
            bool written = false;
            asio::async_write(*stream, asio::buffer(text), [&](const boost::system::error_code& error, std::size_t) {
                written = true;
                failed = failed || error;
            });
            std::string reply;
            if (ends)
            {
                Read(reply, ends, failed);
                Run(bound, [&] { return failed || ends(reply); });
            }
            else
                Run(bound, [&] { return written; });
            return reply;
        }

        void Close()
        {
            boost::system::error_code ignored;
            stream->lowest_layer().close(ignored);
            io.restart();
            io.poll();
        }

    private:
        void Read(std::string& reply, const std::function<bool(const std::string&)>& ends, bool& failed)
        {
            stream->async_read_some(asio::buffer(buffer), [&, ends](const boost::system::error_code& error,
                                                                    std::size_t count) {
                if (error)
                {
                    failed = true;
                    return;
                }
                reply.append(buffer, count);
                if (!ends(reply))
                    Read(reply, ends, failed);
            });
        }

        template <typename Condition>
        void Run(std::chrono::milliseconds bound, Condition condition)
        {
            const auto end = std::chrono::steady_clock::now() + bound;
            io.restart();
            while (!condition() && std::chrono::steady_clock::now() < end)
                io.run_one_for(std::chrono::milliseconds(10));
            // What is still pending goes with the connection.
            if (!condition())
            {
                boost::system::error_code ignored;
                stream->lowest_layer().cancel(ignored);
                io.restart();
                io.poll();
            }
        }

        asio::io_context io;
        asio::ssl::context context;
        std::unique_ptr<asio::ssl::stream<tcp::socket>> stream;
        char buffer[4096];
    };

    // One UDP client port.
    class UdpClient
    {
    public:
        explicit UdpClient(unsigned short broker_port)
            : socket(io, udp::endpoint(Loopback(), 0)), broker(Loopback(), broker_port)
        {
        }

        // Sends the text as one datagram and collects the datagrams back until
        // `ends` holds for them (or `bound` passes); what came.
        std::string Exchange(const std::string& text, const std::function<bool(const std::string&)>& ends,
                             std::chrono::milliseconds bound = std::chrono::seconds(2))
        {
            boost::system::error_code ignored;
            socket.send_to(asio::buffer(text), broker, 0, ignored);
            std::string reply;
            if (!ends)
                return reply;
            bool waiting = false;
            const auto end = std::chrono::steady_clock::now() + bound;
            io.restart();
            while (!ends(reply) && std::chrono::steady_clock::now() < end)
            {
                if (!waiting)
                {
                    waiting = true;
                    socket.async_receive(asio::buffer(buffer),
                                         [&](const boost::system::error_code& error, std::size_t count) {
                                             waiting = false;
                                             if (!error)
                                                 reply.append(buffer, count);
                                         });
                }
                io.run_one_for(std::chrono::milliseconds(10));
            }
            if (waiting)
            {
                socket.cancel(ignored);
                io.restart();
                io.poll();
            }
            return reply;
        }

    private:
        asio::io_context io;
        udp::socket socket;
        udp::endpoint broker;
        char buffer[65536];
    };

    // Connects, finishes the handshake, sends an empty command line and reads
    // until its reply ends; what came back, or "" when `bound` passed first.
    inline std::string EmptyCommandOverTls(unsigned short port, std::chrono::milliseconds bound)
    {
        TlsClient client;
        if (!client.Connect(port, bound))
            return "";
        const std::string reply = client.Exchange("\r", ShellReplyEnds, bound);
        return ShellReplyEnds(reply) ? reply : std::string();
    }

    // Sends an empty command line from a new UDP port; the reply, or "" when `bound` passed first.
    inline std::string EmptyCommandOverUdp(unsigned short port, std::chrono::milliseconds bound)
    {
        UdpClient client(port);
        return client.Exchange("\r", ShellReplyEnds, bound);
    }
}
