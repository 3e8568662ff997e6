/*
 * Tracks running pings per server and per client address. Take checks both limits, counts the ping
 * and returns a move-only PingSlot that shares ownership of the counter. The slot gives its place
 * back through Give when released, destroyed or assigned over.
 */
#include "broker/ping_counter.hpp"

#include <stdexcept>
#include <utility>

PingSlot::PingSlot(boost::shared_ptr<PingCounter> counter_, std::string address_)
    : counter(std::move(counter_)), address(std::move(address_))
{
}

PingSlot::PingSlot(PingSlot&& other) noexcept
    : counter(std::move(other.counter)), address(std::move(other.address))
{
    other.counter.reset();
}

PingSlot& PingSlot::operator=(PingSlot&& other) noexcept
{
    if (this != &other)
    {
        Release();
        counter = std::move(other.counter);
        address = std::move(other.address);
        other.counter.reset();
    }
    return *this;
}

void PingSlot::Release()
{
    if (!counter)
        return;
    // The slot is emptied before Give runs, so a second Release or the destructor does nothing.
    // The moved pointer keeps the counter alive through Give.
    const auto from = std::move(counter);
    counter.reset();
    from->Give(address);
}

PingSlot PingCounter::Take(const std::string& address)
{
    if (running >= MaxRunning || RunningFrom(address) >= MaxPerAddress)
        throw std::runtime_error("too many pings running");
    ++running;
    ++per_address[address];
    return PingSlot(shared_from_this(), address);
}

int PingCounter::RunningFrom(const std::string& address) const
{
    const auto found = per_address.find(address);
    return found == per_address.end() ? 0 : found->second;
}

void PingCounter::Give(const std::string& address)
{
    --running;
    const auto found = per_address.find(address);
    // An address whose count reaches zero is erased, so the map holds only addresses with running
    // pings.
    if (found != per_address.end() && --found->second <= 0)
        per_address.erase(found);
}
