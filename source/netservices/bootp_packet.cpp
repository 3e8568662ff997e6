/*
 * Builds and reads the one fixed-layout DHCP datagram the responder uses, kept as a 326-byte
 * array. Reset zeroes it and sets the fixed header bytes, and each setter writes its field or
 * option at a fixed offset. Put32 and Get32 turn host-order numbers into big-endian bytes and
 * back. Free helpers turn addresses and MACs into text and back, and MakeDiscover builds a probe
 * packet from them.
 */
#include "netservices/bootp_packet.hpp"

#include <algorithm>
#include <cstdio>

#include <arpa/inet.h>

void BootpPacket::Reset()
{
    bytes.fill(0);
    bytes[1] = 1;       // Ethernet
    bytes[2] = 6;       // hardware address length
    bytes[10] = 0x80;   // broadcast: the controller has no address to be answered at
    bytes[236] = 99;
    bytes[237] = 130;
    bytes[238] = 83;
    bytes[239] = 99;
}

void BootpPacket::SetYiaddrText(const std::string& address)
{
    SetYiaddr(StringToIp(address));
}

void BootpPacket::SetChaddr(const MacAddress& mac)
{
    // The six MAC bytes go at 28 to 33; the rest of the hardware address field keeps what Reset
    // left.
    std::copy(mac.begin(), mac.end(), bytes.begin() + 28);
}

MacAddress BootpPacket::Chaddr() const
{
    MacAddress mac;
    std::copy_n(bytes.begin() + 28, mac.size(), mac.begin());
    return mac;
}

void BootpPacket::SetMessageType(unsigned char type)
{
    // Code, length and value are written together, so an option that ClearMessageType zeroed is
    // made whole again.
    bytes[MessageTypeOffset] = 53;
    bytes[MessageTypeOffset + 1] = 1;
    bytes[MessageTypeOffset + 2] = type;
}

void BootpPacket::ClearMessageType()
{
    // Zeroed, the three bytes read as option code 0, which DHCP readers skip as padding.
    std::fill_n(bytes.begin() + MessageTypeOffset, 3, 0);
}

void BootpPacket::SetServerId(std::uint32_t address)
{
    PutOption32(ServerIdOffset, 54, address);
}

void BootpPacket::SetServerIdText(const std::string& address)
{
    SetServerId(StringToIp(address));
}

void BootpPacket::ClearServerId()
{
    // Six bytes: code, length and the four address bytes.
    std::fill_n(bytes.begin() + ServerIdOffset, 6, 0);
}

void BootpPacket::SetLeaseTime(std::uint32_t seconds)
{
    PutOption32(LeaseTimeOffset, 51, seconds);
}

void BootpPacket::SetSubnetMask(const std::string& mask)
{
    PutOption32(SubnetMaskOffset, 1, StringToIp(mask));
}

void BootpPacket::CopyRequest(const BootpPacket& request)
{
    // Bytes 4 to 7 hold the transaction id and 28 to 33 the MAC. Only the type byte is copied; its
    // code and length come from this packet's own SetMessageType.
    std::copy_n(request.bytes.begin() + 4, 4, bytes.begin() + 4);
    std::copy_n(request.bytes.begin() + 28, 6, bytes.begin() + 28);
    bytes[MessageTypeOffset + 2] = request.bytes[MessageTypeOffset + 2];
}

void BootpPacket::PutOption32(std::size_t offset, unsigned char code, std::uint32_t value)
{
    bytes[offset] = code;
    bytes[offset + 1] = 4;
    Put32(offset + 2, value);
}

void BootpPacket::Put32(std::size_t offset, std::uint32_t value)
{
    // 0xC0A80001 is written as C0 A8 00 01.
    bytes[offset] = static_cast<unsigned char>(value >> 24);
    bytes[offset + 1] = static_cast<unsigned char>(value >> 16);
    bytes[offset + 2] = static_cast<unsigned char>(value >> 8);
    bytes[offset + 3] = static_cast<unsigned char>(value);
}

std::uint32_t BootpPacket::Get32(std::size_t offset) const
{
    return (std::uint32_t(bytes[offset]) << 24) | (std::uint32_t(bytes[offset + 1]) << 16) |
           (std::uint32_t(bytes[offset + 2]) << 8) | std::uint32_t(bytes[offset + 3]);
}

std::string IpToString(std::uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

std::uint32_t StringToIp(const std::string& text)
{
    in_addr parsed;
    // inet_pton reads up to the first NUL; a text with one inside is no address.
    if (text.find('\0') != std::string::npos || ::inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return 0;
    // s_addr is in network order, so ntohl gives the host-order value that Put32 writes back
    // big-endian.
    return ntohl(parsed.s_addr);
}

std::string MacToString(const MacAddress& mac)
{
    // 17 characters for six pairs and five colons, plus the NUL.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X",
                  mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return text;
}

bool ParseMac(const std::string& text, MacAddress& mac)
{
    const char* pattern = text.find(':') != std::string::npos ? "%x:%x:%x:%x:%x:%x" : "%x-%x-%x-%x-%x-%x";
    unsigned int fields[6];
    if (std::sscanf(text.c_str(), pattern, &fields[0], &fields[1], &fields[2],
                    &fields[3], &fields[4], &fields[5]) != 6)
        return false;
    for (std::size_t i = 0; i < mac.size(); ++i)
        mac[i] = static_cast<unsigned char>(fields[i] & 0xFF);
    return true;
}

BootpPacket MakeDiscover(const MacAddress& mac, std::uint32_t xid)
{
    BootpPacket discover;
    discover.SetOp(1);
    discover.SetMessageType(BootpPacket::Discover);
    discover.SetChaddr(mac);
    discover.SetXid(xid);
    return discover;
}
