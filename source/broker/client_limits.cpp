/*
 * Counts clients in all and per address: Start admits one only under both bounds, and End undoes
 * it, erasing an address that reaches zero.
 */
#include "broker/client_limits.hpp"

bool ClientLimits::Start(const std::string& address)
{
    if (connected >= MaxInAll)
        return false;
    // A new address starts at zero here and always passes the per-address bound.
    int& count = per_address[address];
    if (count >= MaxPerAddress)
        return false;
    ++count;
    ++connected;
    return true;
}

void ClientLimits::End(const std::string& address)
{
    const auto entry = per_address.find(address);
    if (entry == per_address.end())
        return;
    --connected;
    if (--entry->second == 0)
        per_address.erase(entry);
}

int ClientLimits::Connected(const std::string& address) const
{
    const auto entry = per_address.find(address);
    return entry == per_address.end() ? 0 : entry->second;
}
