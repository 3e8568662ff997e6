#pragma once

#include <cstdint>
#include <string>

// Resource kinds: the value of OpenRequest::type and of Resource::Type. Any
// other value is no kind: it opens nothing and is shown as "???".
enum ResourceKind : int
{
    KindTcp = 0,
    KindUdp = 1,
    KindSerial = 2,
    KindPci = 3
};

// "tcp", "udp", "ser", "pci"; "???" for anything else.
const char* KindName(ResourceKind kind);

// What the shell's "open" asks for.
struct OpenRequest
{
    std::string address;
    std::uint32_t baud = 115200;
    bool handshake = true;
    std::uint16_t port = 60007;
    ResourceKind type = KindUdp;
    int id = 0;   // set by the registry before the open starts

    // Kind and address decide whether two requests name the same connection.
    bool operator==(const OpenRequest& other) const
    {
        return type == other.type && address == other.address;
    }
};
