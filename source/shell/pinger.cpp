/*
 * Builds ICMP echo requests, reads echo replies out of raw IPv4 packets, and drives one ping on an
 * asio io_context. Ping either uses a numeric address at once or starts a name lookup, which races
 * the ResolveLimit timer. Each cycle then sends one request, arms the timer for one Cycle and
 * keeps at most one receive waiting. A matching reply, or the timer firing unanswered, answers the
 * client and counts down count_left. When that reaches zero, or the client is gone, Stop closes
 * the socket and cancels the timer, so pending handlers return early. Those handlers hold
 * shared_from_this, which keeps the object alive until the last one has run.
 */
#include "shell/pinger.hpp"

#include "broker/requestor.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <atomic>
#include <exception>
#include <sstream>
#include <streambuf>

#include <unistd.h>

namespace
{
    // Lets the stream operators read a received packet where it lies.
    class PacketBuffer : public std::streambuf
    {
    public:
        // The get area points straight at the caller's bytes without copying. The stream reads
        // them in place, so the packet must outlive the stream.
        PacketBuffer(const unsigned char* data, std::size_t size)
        {
            char* first = const_cast<char*>(reinterpret_cast<const char*>(data));
            setg(first, first, first + size);
        }
    };

    // The reply buffer's size; an IPv4 packet's 16-bit total length cannot exceed 65535.
    constexpr std::size_t MaxPacket = 65536;
}

const std::string EchoBody = "Tarvo Motion Control";

std::istream& operator>>(std::istream& in, IcmpHeader& header)
{
    // Reads exactly 8 bytes; a shorter remainder fails the stream.
    return in.read(reinterpret_cast<char*>(header.bytes.data()), IcmpHeader::Size);
}

std::ostream& operator<<(std::ostream& out, const IcmpHeader& header)
{
    return out.write(reinterpret_cast<const char*>(header.bytes.data()), IcmpHeader::Size);
}

std::istream& operator>>(std::istream& in, Ipv4Header& header)
{
    // The fixed 20 bytes come first; only they hold the length nibble that says how many option
    // bytes follow.
    if (!in.read(reinterpret_cast<char*>(header.bytes.data()), Ipv4Header::FixedSize))
        return in;
    // For example, a first byte of 0x46 gives a length of 24, so 4 option bytes are read. A nibble
    // below 5 makes this negative and fails the stream.
    const int options = static_cast<int>(header.HeaderLength()) - static_cast<int>(Ipv4Header::FixedSize);
    if (header.Version() != 4 || options < 0 || options > 40)
    {
        in.setstate(std::ios::failbit);
        return in;
    }
    return in.read(reinterpret_cast<char*>(header.bytes.data()) + Ipv4Header::FixedSize, options);
}

void ComputeChecksum(IcmpHeader& header, const unsigned char* body_first, const unsigned char* body_end)
{
    // The checksum field is left out, so it counts as 0. Type and code form one 16-bit word, and
    // identifier and sequence form two more.
    std::uint32_t sum = (header.Type() << 8) + header.Code() + header.Identifier() + header.SequenceNumber();
    for (const unsigned char* byte = body_first; byte != body_end; byte += 2)
    {
        sum += static_cast<std::uint32_t>(*byte) << 8;
        // With an odd body length, the last byte is added as a high byte with a zero low byte.
        if (byte + 1 == body_end)
            break;
        sum += byte[1];
    }
    // Two folds return the carries to the low 16 bits, and the cast drops what is left. For
    // example, 0x1FFFF folds to 0x10000, then to 0x10001, and the complement's low half is 0xFFFE.
    sum = (sum >> 16) + (sum & 0xFFFF);
    sum += sum >> 16;
    header.SetChecksum(static_cast<std::uint16_t>(~sum));
}

std::string MakeEchoRequest(std::uint16_t identifier, std::uint16_t sequence)
{
    IcmpHeader header;
    header.SetType(IcmpHeader::EchoRequest);
    header.SetCode(0);
    header.SetIdentifier(identifier);
    header.SetSequenceNumber(sequence);
    const auto* body = reinterpret_cast<const unsigned char*>(EchoBody.data());
    ComputeChecksum(header, body, body + EchoBody.size());

    std::ostringstream request;
    // The raw 8 header bytes, then the body text, with no terminator.
    request << header << EchoBody;
    return request.str();
}

std::optional<EchoReplyInfo> MatchEchoReply(const unsigned char* packet, std::size_t size,
                                            const boost::asio::ip::address_v4& from, std::uint16_t identifier,
                                            std::uint16_t sequence)
{
    PacketBuffer buffer(packet, size);
    std::istream in(&buffer);
    Ipv4Header ip;
    IcmpHeader icmp;
    // Both headers must read in full; a packet that is too short or not IPv4 is no match.
    if (!(in >> ip >> icmp))
        return std::nullopt;
    if (icmp.Type() != IcmpHeader::EchoReply || icmp.Identifier() != identifier ||
        icmp.SequenceNumber() != sequence || ip.SourceAddress() != from)
        return std::nullopt;
    EchoReplyInfo reply;
    // For example, a 48-byte packet with a 20-byte IPv4 header reports 28: the 8-byte ICMP header
    // plus the 20-byte body.
    reply.icmp_bytes = size - ip.HeaderLength();
    reply.source = ip.SourceAddress();
    reply.sequence = icmp.SequenceNumber();
    reply.ttl = ip.TimeToLive();
    return reply;
}

std::string EchoReplyLine(const EchoReplyInfo& reply, long long milliseconds)
{
    return std::to_string(reply.icmp_bytes) + " bytes from " + reply.source.to_string() +
           ": icmp_seq=" + std::to_string(reply.sequence) + ", ttl=" + std::to_string(reply.ttl) +
           ", time=" + std::to_string(milliseconds) + " ms\r\n";
}

Pinger::Pinger(boost::asio::io_context& io_)
    : io(io_), socket(io_, boost::asio::ip::icmp::v4()), timer(io_)
{
}

std::uint16_t Pinger::GetIdentifier()
{
    // The process id cut to 16 bits, shared by every pinger in the process.
    return static_cast<std::uint16_t>(::getpid());
}

std::uint16_t Pinger::NextSequence()
{
    static std::atomic<std::uint16_t> counter{0};
    // The first call returns 1. After 65535 the atomic unsigned counter wraps to 0.
    return ++counter;
}

void Pinger::Ping(const std::string& host, int count, boost::weak_ptr<Requestor> requestor_, PingSlot slot_)
{
    requestor = std::move(requestor_);
    slot = std::move(slot_);
    // Every count below 1 means one cycle; lowering the smallest int would overflow.
    count_left = std::max(count, 1);

    // A numeric address needs no lookup, and must not wait behind a name server that hangs.
    boost::system::error_code error;
    const auto numeric = boost::asio::ip::make_address_v4(host, error);
    if (!error)
    {
        // ICMP has no port, so the endpoint takes 0.
        destination = boost::asio::ip::icmp::endpoint(numeric, 0);
        StartSend();
        StartReceive();
        return;
    }
    StartLookup(host);
}

void Pinger::StartLookup(const std::string& host)
{
    // While set, the first of HandleResolve or HandleResolveTimeout to run acts and clears it; the
    // other then returns.
    resolving = true;
    // The lookup's handler holds only a weak pointer, so a lookup that outlasts the ping does not
    // keep the pinger alive.
    const boost::weak_ptr<Pinger> weak = shared_from_this();
    NameLookup::Handler handler = [weak](const boost::system::error_code& error,
                                         const boost::asio::ip::address_v4& address, PingSlot returned) {
        if (const auto self = weak.lock())
            self->HandleResolve(error, address, std::move(returned));
    };
    if (!NameLookup::Start(io, host, resolve, std::move(handler), slot))
    {
        // As if the lookup had failed; answered from the loop, not from within the command.
        boost::asio::post(io, [self = shared_from_this()] {
            self->HandleResolve(boost::asio::error::host_not_found, {}, {});
        });
        return;
    }
    timer.expires_after(ResolveLimit);
    timer.async_wait(
        [self = shared_from_this()](const boost::system::error_code& error) { self->HandleResolveTimeout(error); });
}

void Pinger::HandleResolve(const boost::system::error_code& error, const boost::asio::ip::address_v4& address,
                           PingSlot returned)
{
    // Too late (the limit passed, or the client went): the slot goes back with `returned`.
    if (stopped || !resolving)
        return;
    resolving = false;
    // An empty returned slot leaves the one already kept here.
    if (returned.Held())
        slot = std::move(returned);
    // The timer's handler then sees an error and does nothing.
    timer.cancel();
    if (error)
    {
        Answer(true, "Ping Resolve failed", 1);
        Stop();
        return;
    }
    destination = boost::asio::ip::icmp::endpoint(address, 0);
    StartSend();
    StartReceive();
}

void Pinger::HandleResolveTimeout(const boost::system::error_code& error)
{
    // Cancelled, or the lookup's answer came first.
    if (error || stopped || !resolving)
        return;
    resolving = false;
    Answer(true, "Ping Resolve failed", 1);
    Stop();
}

void Pinger::StartSend()
{
    // A fresh sequence each cycle, so a late reply to the previous request no longer matches.
    sequence = NextSequence();
    const auto request = boost::make_shared<std::string>(MakeEchoRequest(GetIdentifier(), sequence));
    time_sent = Clock::now();
    // The handler holds the bytes until the send is done; a failed send shows as a time-out.
    socket.async_send_to(boost::asio::buffer(*request), destination,
                         [self = shared_from_this(), request](const boost::system::error_code& error,
                                                              std::size_t count) {
                             self->HandleSend(request, error, count);
                         });
    // Timing from time_sent keeps cycles one Cycle apart from each send, however long the send
    // took to post.
    timer.expires_at(time_sent + Cycle);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) { self->HandleTimeout(error); });
    // Cleared here safely: no handler runs inside this call, only from the loop.
    replied = false;
}

void Pinger::HandleSend(const boost::shared_ptr<std::string>&, const boost::system::error_code&, std::size_t)
{
}

void Pinger::StartReceive()
{
    // A receive left waiting by a silent cycle serves the next cycle too: it compares with the
    // current sequence when its packet comes.
    if (receives_outstanding > 0 || !socket.is_open())
        return;
    if (reply_buffer.empty())
        reply_buffer.resize(MaxPacket);
    ++receives_outstanding;
    socket.async_receive(boost::asio::buffer(reply_buffer),
                         [self = shared_from_this()](const boost::system::error_code& error, std::size_t count) {
                             self->HandleReceive(error, count);
                         });
}

void Pinger::HandleReceive(const boost::system::error_code& error, std::size_t received)
{
    // Counted down first, so the StartReceive below may start the next receive.
    --receives_outstanding;
    if (error || !socket.is_open())
        return;
    const auto reply =
        MatchEchoReply(reply_buffer.data(), received, destination.address().to_v4(), GetIdentifier(), sequence);
    if (!reply)
    {
        // A packet that is not ours, such as another echo reply on the raw socket, only reposts
        // the receive within the same cycle.
        StartReceive();
        return;
    }
    // The coming timer skips its time-out answer but still starts the next cycle, which posts the
    // next receive.
    replied = true;
    if (!Client())
        return;
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - time_sent);
    const std::string line = EchoReplyLine(*reply, elapsed.count());
    --count_left;
    // For example, with a count of 3 and every reply arriving, two non-final lines go out, then a
    // final one with code 0, and the ping stops.
    if (count_left < 1)
    {
        Answer(true, line, 0);
        Stop();
    }
    else
        Answer(false, line, 0);
}

void Pinger::HandleTimeout(const boost::system::error_code& error)
{
    // Stopped already (a final reply may race a timer that had just fired).
    if (error || !socket.is_open())
        return;
    if (!Client())
    {
        Stop();
        return;
    }
    // A silent cycle counts as spent. The last one answers final with code 2; earlier ones send a
    // non-final line.
    if (!replied)
    {
        --count_left;
        if (count_left < 1)
            Answer(true, "Request timed out", 2);
        else
            Answer(false, "Request timed out\r\n", 0);
    }
    if (count_left < 1)
    {
        Stop();
        return;
    }
    // An answer that failed may have stopped us.
    if (!socket.is_open())
        return;
    StartSend();
    StartReceive();
}

boost::shared_ptr<Requestor> Pinger::Client() const
{
    // A closed client counts as gone even while its object still exists.
    auto client = requestor.lock();
    if (client && client->IsClosed())
        client.reset();
    return client;
}

void Pinger::Answer(bool final, const std::string& text, int code)
{
    const auto client = Client();
    if (!client)
        return;
    try
    {
        client->SendText(final, text, code);
    }
    catch (const std::exception&)
    {
        // A client that cannot take its answer ends this ping, not the event loop.
        Stop();
    }
}

void Pinger::Stop()
{
    // Only this flag drops a lookup result still on its way, since neither the socket nor the
    // timer carries it.
    stopped = true;
    boost::system::error_code ignored;
    timer.cancel();
    // Closing aborts a pending receive, and its handler then returns on the error.
    socket.close(ignored);
}
