/*
 * Take adds requests and bytes to the backlog and returns a Ticket that holds the same amounts and
 * shares ownership of it. The Ticket gives them back through Give: its requests at EndWaiting, and
 * whatever remains when it is destroyed or assigned over. Give runs the drained action once the
 * backlog falls below half.
 */
#include "broker/backlog.hpp"

#include <utility>

Backlog::Ticket::Ticket(boost::shared_ptr<Backlog> owner_, std::size_t requests_, std::size_t bytes_)
    : owner(std::move(owner_)), requests(requests_), bytes(bytes_)
{
}

Backlog::Ticket::Ticket(Ticket&& other) noexcept
    : owner(std::move(other.owner)), requests(other.requests), bytes(other.bytes)
{
    // Zeroed so the moved-from ticket gives nothing back.
    other.requests = 0;
    other.bytes = 0;
}

Backlog::Ticket& Backlog::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other)
    {
        // The old share goes back before it is overwritten, or it would stay counted.
        Return();
        owner = std::move(other.owner);
        requests = other.requests;
        bytes = other.bytes;
        other.requests = 0;
        other.bytes = 0;
    }
    return *this;
}

void Backlog::Ticket::EndWaiting()
{
    if (owner && requests != 0)
        owner->Give(requests, 0);
    requests = 0;
}

void Backlog::Ticket::Return()
{
    if (owner)
        owner->Give(requests, bytes);
    owner.reset();
    requests = 0;
    bytes = 0;
}

Backlog::Ticket Backlog::Take(std::size_t more_requests, std::size_t more_bytes)
{
    requests += more_requests;
    bytes += more_bytes;
    return Ticket(shared_from_this(), more_requests, more_bytes);
}

void Backlog::Give(std::size_t fewer_requests, std::size_t fewer_bytes)
{
    requests -= fewer_requests;
    bytes -= fewer_bytes;
    // For example, at 130 requests, Give(3, 0) leaves 127, which is under 128; if the bytes are
    // also under half, the action runs.
    if (on_drained && Drained())
    {
        // Taken out first: the action may well set the next one.
        auto action = std::move(on_drained);
        on_drained = nullptr;
        action();
    }
}
