/*
 * Turns a resource kind into a short printable name, with one fallback for unknown values.
 */
#include "broker/open_request.hpp"

const char* KindName(ResourceKind kind)
{
    switch (kind)
    {
    case KindTcp: return "tcp";
    case KindUdp: return "udp";
    case KindSerial: return "ser";
    case KindPci: return "pci";
    default: return "???";
    }
}
