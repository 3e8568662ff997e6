#include "avahi_allocator.hpp"

#include <avahi-common/malloc.h>

#include <atomic>
#include <cstdlib>
#include <limits>

namespace Zeroconf
{
    namespace
    {
        constexpr std::size_t Unlimited = std::numeric_limits<std::size_t>::max();

        // Per thread: a test that fails its own allocations leaves the
        // library's other threads alone.
        thread_local std::size_t allowed = Unlimited;
        // Every allocation this thread's calls did not get.
        thread_local std::size_t failures = 0;

        bool Refuse()
        {
            if (allowed == Unlimited)
                return false;
            if (allowed > 0)
            {
                --allowed;
                return false;
            }
            return true;
        }

        void* Counted(void* p)
        {
            if (!p)
                ++failures;
            return p;
        }

        void* Malloc(std::size_t size)
        {
            return Counted(Refuse() ? nullptr : std::malloc(size));
        }

        void Free(void* p)
        {
            std::free(p);
        }

        // Like realloc: on failure the old block stays the caller's.
        void* Realloc(void* p, std::size_t size)
        {
            return Counted(Refuse() ? nullptr : std::realloc(p, size));
        }

        void* Calloc(std::size_t count, std::size_t size)
        {
            return Counted(Refuse() ? nullptr : std::calloc(count, size));
        }

        // The library keeps the pointer, not a copy.
        const AvahiAllocator allocator = {Malloc, Free, Realloc, Calloc};

        // The poll library's own; the same for every poll of the process.
        std::atomic<void (*)(AvahiTimeout*)> poll_timeout_free{nullptr};

        void TimeoutFree(AvahiTimeout* timeout)
        {
            if (timeout)
                poll_timeout_free.load()(timeout);
        }
    }

    AvahiPoll ShortageSafePoll(const AvahiPoll& api)
    {
        poll_timeout_free.store(api.timeout_free);
        AvahiPoll safe = api;
        safe.timeout_free = TimeoutFree;
        return safe;
    }

    void InstallAvahiAllocator()
    {
        // Thread-safe once; every Avahi thread is started after it.
        static const bool installed = (avahi_set_allocator(&allocator), true);
        (void)installed;
    }

    std::size_t AvahiAllocationFailures()
    {
        return failures;
    }

    FailAvahiAllocations::FailAvahiAllocations(std::size_t allowed_) : before(failures)
    {
        allowed = allowed_;
    }

    FailAvahiAllocations::~FailAvahiAllocations()
    {
        allowed = Unlimited;
    }

    std::size_t FailAvahiAllocations::Refused() const
    {
        return failures - before;
    }
}
