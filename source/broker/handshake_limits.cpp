#include "broker/handshake_limits.hpp"

bool HandshakeLimits::Start(const std::string& address)
{
    int& count = per_address[address];
    if (count >= MaxPerAddress)
        return false;
    ++count;
    if (++in_progress > peak)
        peak = in_progress;
    return true;
}

void HandshakeLimits::End(const std::string& address)
{
    const auto entry = per_address.find(address);
    if (entry == per_address.end())
        return;
    --in_progress;
    if (--entry->second == 0)
        per_address.erase(entry);
}

int HandshakeLimits::InProgress(const std::string& address) const
{
    const auto entry = per_address.find(address);
    return entry == per_address.end() ? 0 : entry->second;
}

bool HandshakeLimits::FloodOver()
{
    if (in_progress != 0 || peak < FloodSize)
        return false;
    peak = 0;
    return true;
}
