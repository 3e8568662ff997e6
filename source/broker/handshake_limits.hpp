#pragma once

#include "broker/address_counts.hpp"

#include <string>

// The TLS handshakes in progress, in all and per client address. A connection
// costs a descriptor and about 100 KB until its handshake ends, so a peer that
// opens many and never finishes them must not have them all.
class HandshakeLimits
{
public:
    static constexpr int MaxInProgress = 256;
    static constexpr int MaxPerAddress = 32;

    // Counts one more from the address; false, counting nothing, when the
    // address has its share in progress already, or all are taken.
    bool Start(const std::string& address);
    void End(const std::string& address) { counts.Remove(address); }

    // All are taken: a handshake ends before another may start.
    bool Full() const { return counts.Count() >= MaxInProgress; }
    bool AddressFull(const std::string& address) const { return counts.Count(address) >= MaxPerAddress; }
    int InProgress() const { return counts.Count(); }
    int InProgress(const std::string& address) const { return counts.Count(address); }

    // True once when the last of a flood (FloodSize or more at once) has ended:
    // the time to give back the memory their handshakes took.
    bool FloodOver();

    static constexpr int FloodSize = MaxPerAddress;

private:
    AddressCounts counts;
    int peak = 0;   // since the last flood was over
};
