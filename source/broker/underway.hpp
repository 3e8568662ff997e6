#pragma once

#include <boost/shared_ptr.hpp>

#include <utility>

// Rides in the handler of a TLS handshake, read or write. Each of its steps reaches the
// next through the executor, which allocates: short of memory the step
// throws and the handler is destroyed uncalled. Then `lost` is set on the
// owner, for the server's check to find; a call takes the owner out first.
template <typename Owner>
class Underway
{
public:
    Underway(boost::shared_ptr<Owner> owner, bool Owner::*lost) : owner(std::move(owner)), lost(lost) {}
    Underway(Underway&& other) noexcept = default;
    Underway(const Underway&) = delete;
    Underway& operator=(const Underway&) = delete;
    ~Underway()
    {
        if (owner)
            (*owner).*lost = true;
    }

    boost::shared_ptr<Owner> Arrived() { return std::move(owner); }

private:
    boost::shared_ptr<Owner> owner;
    bool Owner::*lost;
};
