#include "failing_allocations.hpp"

#include "broker/openssl_allocations.hpp"

#include <cstdlib>
#include <new>

// Replaces the global operator new and delete of the test binary. Every
// form that frees is replaced too, so that what one allocates the other frees.
namespace
{
    // -1: nothing armed. Trivial, so it is ready before any allocation.
    thread_local long countdown = -1;
    thread_local bool fired = false;
    thread_local bool lasting = false;

    // As the broker's main does, before any test runs.
    const bool openssl_watched = OpenSslAllocations::Watch();

    void* Allocate(std::size_t size)
    {
        if (countdown >= 0 && countdown-- == 0)
        {
            fired = true;
            if (lasting)
                countdown = 0;
            return nullptr;
        }
        return std::malloc(size == 0 ? 1 : size);
    }

    void* AllocateOrThrow(std::size_t size)
    {
        void* p = Allocate(size);
        if (p == nullptr)
            throw std::bad_alloc();
        return p;
    }
}

namespace FailingAllocations
{
    bool OpenSslWatched()
    {
        return openssl_watched;
    }

    void FailNth(long n)
    {
        fired = false;
        lasting = false;
        countdown = n;
    }

    void FailFrom(long n)
    {
        FailNth(n);
        lasting = true;
    }

    bool Disarm()
    {
        countdown = -1;
        lasting = false;
        const bool was = fired;
        fired = false;
        return was;
    }
}

void* operator new(std::size_t size) { return AllocateOrThrow(size); }
void* operator new[](std::size_t size) { return AllocateOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
