/*
 * Admits a handshake only within both caps, and tracks the peak that FloodOver checks.
 */
#include "broker/handshake_limits.hpp"

bool HandshakeLimits::Start(const std::string& address)
{
    if (Full() || !counts.Add(address, MaxPerAddress))
        return false;
    if (counts.Count() > peak)
        peak = counts.Count();
    return true;
}

bool HandshakeLimits::FloodOver()
{
    if (counts.Count() != 0 || peak < FloodSize)
        return false;
    // Resetting the peak reports each drained flood only once.
    peak = 0;
    return true;
}
