/*
 * Builds the list of local IPv4 interfaces from a getifaddrs enumeration. Each name's link-layer
 * entry (hardware address and index) and IPv4 entry (address and netmask) are merged into one
 * record found through FindOrAddInterface. ListInterfaces owns the enumeration and frees it, while
 * FillInterfaces does the merge and then drops the records that have no usable address.
 */
#include "netservices/net_interface.hpp"

#include <algorithm>
#include <cstring>

#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>

namespace
{
    // Formats an IPv4 address as dotted numbers without any name lookup. On false, `text` keeps
    // whatever it held before.
    bool NumericHost(const sockaddr* address, std::string& text)
    {
        if (address == nullptr)
            return false;
        char host[NI_MAXHOST];
        if (::getnameinfo(address, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
            return false;
        text = host;
        return true;
    }
}

bool ListInterfaces(std::vector<NetInterface>& list)
{
    ifaddrs* first = nullptr;
    // The list is cleared only inside FillInterfaces, so this early return leaves it exactly as
    // the caller passed it.
    if (::getifaddrs(&first) == -1)
        return false;
    FillInterfaces(list, first);
    ::freeifaddrs(first);
    return true;
}

void FillInterfaces(std::vector<NetInterface>& list, const ifaddrs* first)
{
    list.clear();
    for (const ifaddrs* entry = first; entry != nullptr; entry = entry->ifa_next)
    {
        if (entry->ifa_addr == nullptr || entry->ifa_name == nullptr)
            continue;
        // The two families may arrive in either order. Lookup by name puts both entries of one
        // interface into the same record, and a later IPv4 entry of that name overwrites the
        // earlier address.
        switch (entry->ifa_addr->sa_family)
        {
        case AF_PACKET:
        {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            NetInterface& record = FindOrAddInterface(list, entry->ifa_name);
            // Takes the first six bytes of the link-layer address.
            std::copy_n(link->sll_addr, record.mac.size(), record.mac.begin());
            record.index = link->sll_ifindex;
            break;
        }
        case AF_INET:
        {
            std::string address;
            if (!NumericHost(entry->ifa_addr, address))
                break;
            NetInterface& record = FindOrAddInterface(list, entry->ifa_name);
            record.address = address;
            record.foreign_server = false;
            std::string netmask;
            if (NumericHost(entry->ifa_netmask, netmask))
                record.netmask = netmask;
            break;
        }
        default:
            break;
        }
    }
    // The loopback interface drops out only through its address text:
    // 127.0.1.1 and the like stay, on purpose.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [](const NetInterface& record) {
                                  return record.address.empty() || record.address == "127.0.0.1";
                              }),
               list.end());
}

NetInterface& FindOrAddInterface(std::vector<NetInterface>& list, const std::string& name)
{
    for (NetInterface& record : list)
        if (record.name == name)
            return record;
    list.emplace_back();
    list.back().name = name;
    return list.back();
}
