#pragma once

#include <avahi-common/watch.h>

#include <cstddef>

namespace Zeroconf
{
    // Gives the Avahi library an allocator that returns NULL when memory runs
    // short, so that a failed allocation is a failed call; its own aborts the
    // process. Installed once per process; call it before any other Avahi
    // call and before any Avahi thread is started (the library reads the hook
    // without a lock).
    void InstallAvahiAllocator();

    // How many of the library's allocations on this thread have failed so
    // far. Some calls go on after one: avahi_client_new then hands back a
    // client that waits for a daemon already there.
    std::size_t AvahiAllocationFailures();

    // The same poll, but freeing no timeout is no error: the library's D-Bus
    // glue, when it cannot make its dispatch timeout, frees the timeout it
    // did not get, which the poll's own free asserts on. Must outlive every
    // client made on it.
    AvahiPoll ShortageSafePoll(const AvahiPoll& api);

    // For tests: while one lives, the library's allocations made on the
    // thread that made it succeed `allowed` more times and then fail.
    class FailAvahiAllocations
    {
    public:
        explicit FailAvahiAllocations(std::size_t allowed = 0);
        ~FailAvahiAllocations();
        FailAvahiAllocations(const FailAvahiAllocations&) = delete;
        FailAvahiAllocations& operator=(const FailAvahiAllocations&) = delete;

        // How many allocations have been refused since it was made.
        std::size_t Refused() const;

    private:
        std::size_t before;
    };
}
