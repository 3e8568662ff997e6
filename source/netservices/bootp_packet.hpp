#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

using MacAddress = std::array<unsigned char, 6>;

// The one shape of BOOTP message the responder sends and reads: 326 bytes whose
// DHCP options, when present, always sit at the same offsets. Numbers are
// big-endian on the wire and in host order through the accessors.
class BootpPacket
{
public:
    static constexpr std::size_t PacketSize = 326;

    // Option offsets; a request is read at these same places.
    static constexpr std::size_t MessageTypeOffset = 240;   // 53, 1, type
    static constexpr std::size_t ServerIdOffset = 243;      // 54, 4, address
    static constexpr std::size_t LeaseTimeOffset = 249;     // 51, 4, seconds
    static constexpr std::size_t SubnetMaskOffset = 255;    // 1, 4, mask
    static constexpr std::size_t EndOffset = 325;           // 255

    // How much of a received datagram must be there before any of it is read:
    // everything up to and including the message type byte.
    static constexpr std::size_t MinimumRequestSize = MessageTypeOffset + 3;

    enum MessageType : unsigned char { Discover = 1, Offer = 2, Request = 3, Ack = 5 };
    // Byte 0: clients send requests to port 67, servers replies to port 68.
    static constexpr unsigned char BootRequest = 1;
    static constexpr unsigned char BootReply = 2;

    BootpPacket() { Reset(); }

    void Reset();

    void SetOp(unsigned char op) { bytes[0] = op; }
    unsigned char Op() const { return bytes[0]; }
    void SetXid(std::uint32_t xid) { Put32(4, xid); }
    std::uint32_t Xid() const { return Get32(4); }
    void SetYiaddr(std::uint32_t address) { Put32(16, address); }
    void SetYiaddrText(const std::string& address);
    std::uint32_t Yiaddr() const { return Get32(16); }
    void SetChaddr(const MacAddress& mac);
    MacAddress Chaddr() const;
    unsigned char ModelCode() const { return bytes[31]; }

    void SetMessageType(unsigned char type);
    void ClearMessageType();
    unsigned char MessageType() const { return bytes[MessageTypeOffset + 2]; }
    void SetServerId(std::uint32_t address);
    void SetServerIdText(const std::string& address);
    void ClearServerId();
    std::uint32_t ServerId() const { return Get32(ServerIdOffset + 2); }
    void SetLeaseTime(std::uint32_t seconds);
    void SetSubnetMask(const std::string& mask);
    void SetEnd() { bytes[EndOffset] = 255; }

    // Takes what identifies a request over into this reply: transaction id,
    // MAC address and message type byte.
    void CopyRequest(const BootpPacket& request);

    unsigned char* Data() { return bytes.data(); }
    const unsigned char* Data() const { return bytes.data(); }
    static constexpr std::size_t Size() { return PacketSize; }

    bool operator==(const BootpPacket& other) const { return bytes == other.bytes; }

private:
    void Put32(std::size_t offset, std::uint32_t value);
    // A four-byte option at its fixed place: code, length 4, value.
    void PutOption32(std::size_t offset, unsigned char code, std::uint32_t value);
    std::uint32_t Get32(std::size_t offset) const;

    std::array<unsigned char, PacketSize> bytes;
};

// Dotted decimal; 0 gives "0.0.0.0".
std::string IpToString(std::uint32_t address);
// Only four decimal numbers 0 to 255 separated by dots parse; anything else gives 0.
std::uint32_t StringToIp(const std::string& text);
// "02:6B:3D:58:01:02"
std::string MacToString(const MacAddress& mac);
// Six hexadecimal fields separated by colons, or by hyphens when the text has no
// colon. Fewer than six fields fail and leave `mac` untouched; each field keeps
// its low 8 bits, and whatever follows the sixth field is ignored.
bool ParseMac(const std::string& text, MacAddress& mac);

// The DHCP DISCOVER with which the responder asks whether another server serves
// an interface: op 1, message type 1, the interface's MAC, no other option.
BootpPacket MakeDiscover(const MacAddress& mac, std::uint32_t xid);
