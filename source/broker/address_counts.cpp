/*
 * Keeps a running total and a count per address; Remove erases an address once it falls to zero,
 * so the map holds only addresses with one or more.
 */
#include "broker/address_counts.hpp"

bool AddressCounts::Add(const std::string& address, int share)
{
    const auto entry = per_address.find(address);
    if (entry != per_address.end() && entry->second >= share)
        return false;
    // A new address is created here at zero, then counted to one.
    ++per_address[address];
    ++total;
    return true;
}

void AddressCounts::Remove(const std::string& address)
{
    const auto entry = per_address.find(address);
    if (entry == per_address.end())
        return;
    --total;
    if (--entry->second == 0)
        per_address.erase(entry);
}

int AddressCounts::Count(const std::string& address) const
{
    const auto entry = per_address.find(address);
    return entry == per_address.end() ? 0 : entry->second;
}
