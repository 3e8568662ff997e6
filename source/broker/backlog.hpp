#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <cstddef>
#include <functional>

// What one client has sent towards controllers that has not reached them yet:
// its requests still waiting for a grant and its bytes not yet written to a
// device. A client past either bound is slowed down (its reads pause) rather
// than closed; it reads again once both have drained below half.
class Backlog : public boost::enable_shared_from_this<Backlog>
{
public:
    static constexpr std::size_t MaxRequests = 256;
    static constexpr std::size_t MaxBytes = 1 << 20;

    // Counts a share of the backlog for as long as it lives; move-only.
    class Ticket
    {
    public:
        Ticket() = default;
        Ticket(boost::shared_ptr<Backlog> owner, std::size_t requests, std::size_t bytes);
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        // Inline: most tickets that end are empty ones, left behind by a move.
        ~Ticket()
        {
            if (owner)
                Return();
        }

        // The request was granted: from now on only its bytes count.
        void EndWaiting();

    private:
        void Return();

        boost::shared_ptr<Backlog> owner;
        std::size_t requests = 0;
        std::size_t bytes = 0;
    };

    Ticket Take(std::size_t requests, std::size_t bytes);

    std::size_t Requests() const { return requests; }
    std::size_t Bytes() const { return bytes; }
    // At a bound: the client must not add more.
    bool Full() const { return requests >= MaxRequests || bytes > MaxBytes; }
    // Whether `requests` more requests carrying `bytes` more bytes would pass a bound.
    bool WouldOverflow(std::size_t more_requests, std::size_t more_bytes) const
    {
        return requests + more_requests > MaxRequests || bytes + more_bytes > MaxBytes;
    }
    bool Drained() const { return requests < MaxRequests / 2 && bytes < MaxBytes / 2; }

    // Called once, the next time the backlog drains below half.
    void OnDrained(std::function<void()> action) { on_drained = std::move(action); }

private:
    void Give(std::size_t requests, std::size_t bytes);

    std::size_t requests = 0;
    std::size_t bytes = 0;
    std::function<void()> on_drained;
};
