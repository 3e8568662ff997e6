// The pinger's reading of received IPv4 packets (MatchEchoReply with its IPv4
// and ICMP header parsing) and its checksum.
//
// Checks: a packet is taken as the echo reply exactly when an independent
// reading of the same bytes says it is one (version 4, a header length of 20
// to 60 that the packet holds, 8 ICMP bytes after it, type 0, the source,
// identifier and sequence asked for), and then with the right size and TTL; a
// checksum computed over any body verifies (the one's complement sum of the
// ICMP message comes to 0xFFFF).

#include "fuzz_support.hpp"
#include "network_guard.hpp"
#include "shell/pinger.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
    std::uint32_t OnesComplementSum(const std::string& message)
    {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < message.size(); i += 2)
        {
            std::uint32_t word = static_cast<unsigned char>(message[i]) << 8;
            if (i + 1 < message.size())
                word |= static_cast<unsigned char>(message[i + 1]);
            sum += word;
        }
        while (sum >> 16)
            sum = (sum & 0xFFFF) + (sum >> 16);
        return sum;
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::RequireIsolatedNetwork();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const auto identifier = provider.ConsumeIntegral<std::uint16_t>();
    const auto sequence = provider.ConsumeIntegral<std::uint16_t>();
    const boost::asio::ip::address_v4 from(provider.ConsumeIntegral<std::uint32_t>());
    const bool aim = provider.ConsumeBool();
    std::vector<unsigned char> packet = provider.ConsumeRemainingBytes<unsigned char>();

    // Half the time make the packet look like the awaited reply, so that both answers get exercised.
    if (aim && packet.size() >= 1)
    {
        packet[0] = static_cast<unsigned char>(0x40 | (packet[0] & 0x0F));
        if (packet.size() >= 16)
        {
            const auto source = from.to_bytes();
            std::copy(source.begin(), source.end(), packet.begin() + 12);
        }
        const std::size_t header = (packet[0] & 0x0F) * 4u;
        if (packet.size() >= header + 8)
        {
            packet[header] = 0;
            packet[header + 4] = static_cast<unsigned char>(identifier >> 8);
            packet[header + 5] = static_cast<unsigned char>(identifier);
            packet[header + 6] = static_cast<unsigned char>(sequence >> 8);
            packet[header + 7] = static_cast<unsigned char>(sequence);
        }
    }

    const auto reply = MatchEchoReply(packet.data(), packet.size(), from, identifier, sequence);

    bool expected = false;
    std::size_t header = 0;
    if (!packet.empty() && packet.size() >= 20 && (packet[0] >> 4) == 4)
    {
        header = (packet[0] & 0x0F) * 4u;
        expected = header >= 20 && packet.size() >= header + 8 && packet[header] == 0 &&
                   boost::asio::ip::address_v4::bytes_type{packet[12], packet[13], packet[14], packet[15]} ==
                       from.to_bytes() &&
                   packet[header + 4] * 256u + packet[header + 5] == identifier &&
                   packet[header + 6] * 256u + packet[header + 7] == sequence;
    }
    fuzz::Check(reply.has_value() == expected, expected ? "an echo reply was not recognised"
                                                        : "something else was taken for the echo reply",
                fuzz::Printable(std::string(packet.begin(), packet.end())));
    if (reply)
    {
        fuzz::Check(reply->icmp_bytes == packet.size() - header, "wrong ICMP size");
        fuzz::Check(reply->ttl == packet[8], "wrong TTL");
        fuzz::Check(reply->sequence == sequence, "wrong sequence");
        fuzz::Check(reply->source == from, "wrong source");
        const std::string line = EchoReplyLine(*reply, 0);
        fuzz::Check(line.size() > 2 && line.compare(line.size() - 2, 2, "\r\n") == 0, "a reply line without its end");
    }

    // A checksum over the same bytes as a body, and over the pinger's own request.
    IcmpHeader icmp;
    icmp.SetType(IcmpHeader::EchoRequest);
    icmp.SetIdentifier(identifier);
    icmp.SetSequenceNumber(sequence);
    ComputeChecksum(icmp, packet.data(), packet.data() + packet.size());
    std::string message;
    for (const unsigned char b : {icmp.Type(), icmp.Code()})
        message += static_cast<char>(b);
    for (const std::uint16_t word : {icmp.Checksum(), icmp.Identifier(), icmp.SequenceNumber()})
    {
        message += static_cast<char>(word >> 8);
        message += static_cast<char>(word & 0xFF);
    }
    message.append(packet.begin(), packet.end());
    fuzz::Check(OnesComplementSum(message) == 0xFFFF, "a checksum that does not verify",
                fuzz::Printable(message));
    fuzz::Check(OnesComplementSum(MakeEchoRequest(identifier, sequence)) == 0xFFFF,
                "the pinger's own request does not verify");
    return 0;
}
