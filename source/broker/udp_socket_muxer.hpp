#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>
#include <vector>

class Requestor;
class UdpSocketMuxer;

// What a muxer needs of the listener that owns it. `Server` implements it.
class UdpListener
{
public:
    virtual ~UdpListener() = default;

    // A new client connection, never null, for the sender of the datagram the
    // muxer is handling.
    virtual boost::shared_ptr<Requestor> NewUdpRequestor(UdpSocketMuxer* muxer) = 0;
    // A datagram's handling failed, and with it maybe a client's close.
    virtual void HandlerFailed() {}
};

// Owns the UDP client socket of one listen address and turns datagrams into
// client connections, one per source address and port.
class UdpSocketMuxer : public boost::enable_shared_from_this<UdpSocketMuxer>
{
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Datagrams cost no handshake: past this many clients, a newcomer takes the
    // place of one that has nothing to lose, or waits.
    static constexpr std::size_t MaxClients = 4096;
    // Every broker serves from this port: a datagram from it is another
    // broker's reply (or forged to look like one), and answering it would loop.
    static constexpr std::uint16_t BrokerPort = 23;
    // Datagrams taken in one turn of the event loop.
    static constexpr int BatchSize = 32;

    // Throws boost::system::system_error when the socket cannot be opened or bound.
    UdpSocketMuxer(boost::asio::io_context& io, const std::string& address, UdpListener& listener);

    // Once a shared pointer holds it.
    void StartReceive();
    void HandleReceive(const boost::system::error_code& error, std::size_t count);
    // After a failed handler: receives again unless a receive is pending or it
    // is closed; throws when it cannot.
    void EnsureReceiving();
    // Lets go of the clients that closed without leaving the table.
    void RemoveClosed();
    void SendTo(const boost::asio::ip::udp::endpoint& endpoint, const unsigned char* bytes, unsigned count);
    void Remove(const boost::asio::ip::udp::endpoint& client);
    void Close();

    const boost::asio::ip::udp::endpoint& Sender() const { return sender; }
    boost::asio::ip::udp::endpoint LocalEndpoint() const;
    std::size_t Clients() const { return clients.size(); }

    // The clock the clients' error budgets run on; tests drive their own.
    std::chrono::steady_clock::time_point Now() const { return now(); }
    void SetClock(Clock clock) { now = std::move(clock); }

private:
    // One datagram of `count` bytes from the sender, in the buffer, to its client.
    void Deliver(std::size_t count);
    // The client of the sender, made when there is none and there is room.
    boost::shared_ptr<Requestor> ClientOfSender();
    // Closes the client whose last datagram is oldest among those that lose
    // nothing by it, those without a link first; false when there is none.
    bool MakeRoom();

    struct Client
    {
        boost::shared_ptr<Requestor> requestor;
        std::list<boost::asio::ip::udp::endpoint>::iterator age;
    };

    boost::asio::io_context& io;
    boost::asio::ip::udp::socket socket;
    boost::asio::ip::udp::endpoint sender;
    // Keyed by address and port: two hosts may well write from the same port.
    std::map<boost::asio::ip::udp::endpoint, Client> clients;
    // The clients' endpoints, the one with the oldest last datagram first.
    std::list<boost::asio::ip::udp::endpoint> by_age;
    std::string address;
    // Holds the longest datagram: one is never cut short.
    std::vector<unsigned char> buffer;
    bool receiving = false;   // a receive is pending
    UdpListener& listener;
    Clock now = [] { return std::chrono::steady_clock::now(); };
};
