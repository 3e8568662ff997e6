#pragma once

#include <array>
#include <string>
#include <vector>

struct ifaddrs;

// One local IPv4 interface, as the DHCP responder and the hardware search see it.
struct NetInterface
{
    std::string name;
    std::string address;    // numeric dotted IPv4
    std::string netmask;    // numeric dotted IPv4
    std::array<unsigned char, 6> mac{};
    // From the link-layer entry (0 without one). A device removed and made
    // again under the same name and address has a new index, and sockets bound
    // to the old one hear nothing.
    int index = 0;
    // Another DHCP server answered our probe on this interface.
    bool foreign_server = false;
};

// Rebuilds the list from the operating system: one record per interface name
// that holds an IPv4 address other than 127.0.0.1, in enumeration order.
// Returns false, leaving the list exactly as it was, when enumeration fails.
bool ListInterfaces(std::vector<NetInterface>& list);

// The same, from an enumeration the caller already has (tests build their own).
void FillInterfaces(std::vector<NetInterface>& list, const ifaddrs* first);

// The record of that name (exact comparison), appended with defaults when missing.
// The reference is valid only until the list next changes.
NetInterface& FindOrAddInterface(std::vector<NetInterface>& list, const std::string& name);
