#pragma once

#include "broker/address_counts.hpp"

#include <string>

// The TLS clients connected, in all and per client address, from the accept
// to the close. An idle client keeps about 70 KiB for its whole idle time, so
// a peer that opens thousands and lets them idle must not have them all.
class ClientLimits
{
public:
    static constexpr int MaxPerAddress = 256;
    static constexpr int MaxInAll = 2048;

    // Counts one more from the address; false, counting nothing, when the
    // address or the broker has as many as it may.
    bool Start(const std::string& address)
    {
        return counts.Count() < MaxInAll && counts.Add(address, MaxPerAddress);
    }
    void End(const std::string& address) { counts.Remove(address); }

    int Connected() const { return counts.Count(); }
    int Connected(const std::string& address) const { return counts.Count(address); }

private:
    AddressCounts counts;
};
