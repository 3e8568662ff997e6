#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/icmp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

#include "broker/deadline_clock.hpp"
#include "broker/name_lookup.hpp"
#include "broker/ping_counter.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

class Requestor;

// The 8-byte ICMP header of an echo request or reply; 16-bit fields are big-endian on the wire.
class IcmpHeader
{
public:
    enum { EchoReply = 0, EchoRequest = 8 };
    static constexpr std::size_t Size = 8;

    unsigned char Type() const { return bytes[0]; }
    unsigned char Code() const { return bytes[1]; }
    std::uint16_t Checksum() const { return Decode(2); }
    std::uint16_t Identifier() const { return Decode(4); }
    std::uint16_t SequenceNumber() const { return Decode(6); }

    void SetType(unsigned char type) { bytes[0] = type; }
    void SetCode(unsigned char code) { bytes[1] = code; }
    void SetChecksum(std::uint16_t value) { Encode(2, value); }
    void SetIdentifier(std::uint16_t value) { Encode(4, value); }
    void SetSequenceNumber(std::uint16_t value) { Encode(6, value); }

    friend std::istream& operator>>(std::istream& in, IcmpHeader& header);
    friend std::ostream& operator<<(std::ostream& out, const IcmpHeader& header);

private:
    std::uint16_t Decode(std::size_t at) const { return static_cast<std::uint16_t>(bytes[at] * 256 + bytes[at + 1]); }
    void Encode(std::size_t at, std::uint16_t value)
    {
        bytes[at] = static_cast<unsigned char>(value >> 8);
        bytes[at + 1] = static_cast<unsigned char>(value & 0xFF);
    }

    std::array<unsigned char, Size> bytes{};
};

// A received IPv4 header, options included (20 to 60 bytes).
class Ipv4Header
{
public:
    static constexpr std::size_t FixedSize = 20;
    static constexpr std::size_t MaxSize = 60;

    unsigned Version() const { return bytes[0] >> 4; }
    unsigned HeaderLength() const { return (bytes[0] & 0x0F) * 4u; }
    unsigned TimeToLive() const { return bytes[8]; }
    boost::asio::ip::address_v4 SourceAddress() const
    {
        return boost::asio::ip::address_v4({bytes[12], bytes[13], bytes[14], bytes[15]});
    }

    // Fails the stream on a version other than 4 or a header length outside 20..60.
    friend std::istream& operator>>(std::istream& in, Ipv4Header& header);

private:
    std::array<unsigned char, MaxSize> bytes{};
};

// The Internet checksum (RFC 1071) over the header, its checksum field taken as 0, and the body.
void ComputeChecksum(IcmpHeader& header, const unsigned char* body_first, const unsigned char* body_end);

// What the pinger puts after the ICMP header of every request.
extern const std::string EchoBody;

// One echo request as it goes on the wire after the IPv4 header: ICMP header and body.
std::string MakeEchoRequest(std::uint16_t identifier, std::uint16_t sequence);

// The parts of a matching echo reply that its line shows.
struct EchoReplyInfo
{
    std::size_t icmp_bytes = 0;  // packet size less the IPv4 header
    boost::asio::ip::address_v4 source;
    std::uint16_t sequence = 0;
    unsigned ttl = 0;
};

// A received IPv4 packet read as the echo reply from `from` to (identifier, sequence); nothing when
// it is not one. Anyone can send an echo reply that carries the right identifier and sequence, so
// only one from the address pinged counts.
std::optional<EchoReplyInfo> MatchEchoReply(const unsigned char* packet, std::size_t size,
                                            const boost::asio::ip::address_v4& from, std::uint16_t identifier,
                                            std::uint16_t sequence);

// "28 bytes from 127.0.0.1: icmp_seq=1, ttl=64, time=0 ms\r\n"
std::string EchoReplyLine(const EchoReplyInfo& reply, long long milliseconds);

// Carries out one "ping": resolves the host, then one echo request a second, each reply or
// time-out answered to the client. The second is on the deadline clock, which tests drive. Build it with boost::make_shared, call Ping and let go of it:
// its pending operations keep it alive until the last answer, or until the client is gone. Its
// slot in the server's count of pings goes with the object, and with its name lookup while that
// runs, so that a stopped ping whose lookup is still on its way goes on counting.
class Pinger : public boost::enable_shared_from_this<Pinger>
{
public:
    // From one echo request to the next; a request unanswered by then has timed out.
    static constexpr std::chrono::seconds Cycle{1};
    // A name lookup not answered by then fails the ping; the lookup itself may go on.
    static constexpr std::chrono::seconds ResolveLimit{5};

    // Opens the raw socket; throws boost::system::system_error when the process may not.
    explicit Pinger(boost::asio::io_context& io);
    Pinger(const Pinger&) = delete;
    Pinger& operator=(const Pinger&) = delete;

    // Tests replace the system's lookup of names; numeric addresses never reach it.
    void SetResolve(NameLookup::Resolve resolve_) { resolve = std::move(resolve_); }
    // Any count below 2 gives one cycle. The pinger does not keep the client alive.
    void Ping(const std::string& host, int count, boost::weak_ptr<Requestor> requestor, PingSlot slot = {});
    // Until the last answer or Stop; the object itself lives on until its operations have ended.
    bool Running() const { return !stopped; }
    // Ends the ping without an answer: closes the socket and cancels the timer; the result of a
    // lookup still on its way is dropped.
    void Stop();

    static std::uint16_t GetIdentifier();
    // Every pinger of the process draws its sequence numbers from this one counter, so that two
    // pings at once never wait for the same (identifier, sequence) pair.
    static std::uint16_t NextSequence();

    // At most one: the reply buffer takes one receive at a time.
    int ReceivesOutstanding() const { return receives_outstanding; }

private:
    using Clock = DeadlineClock;

    void StartLookup(const std::string& host);
    void HandleResolve(const boost::system::error_code& error, const boost::asio::ip::address_v4& address,
                       PingSlot returned);
    void HandleResolveTimeout(const boost::system::error_code& error);
    void StartSend();
    void HandleSend(const boost::shared_ptr<std::string>& request, const boost::system::error_code& error,
                    std::size_t sent);
    void StartReceive();
    void HandleReceive(const boost::system::error_code& error, std::size_t received);
    void HandleTimeout(const boost::system::error_code& error);

    // The client, or nothing once it is gone or closed.
    boost::shared_ptr<Requestor> Client() const;
    void Answer(bool final, const std::string& text, int code);

    boost::asio::io_context& io;
    NameLookup::Resolve resolve = NameLookup::SystemResolve;
    boost::asio::ip::icmp::socket socket;
    DeadlineTimer timer;
    boost::asio::ip::icmp::endpoint destination;
    std::uint16_t sequence = 0;
    Clock::time_point time_sent;
    // Taken at the first receive: a ping still resolving holds no buffer.
    std::vector<unsigned char> reply_buffer;
    boost::weak_ptr<Requestor> requestor;
    PingSlot slot;
    int count_left = 0;
    bool replied = false;
    bool resolving = false;
    bool stopped = false;
    int receives_outstanding = 0;
};
