/*
 * Counts failed OpenSSL allocations on each thread by routing OpenSSL's allocations through
 * wrappers around malloc, realloc and free, and can make chosen allocations fail on purpose.
 * Allocate and Reallocate first ask Injected whether to fail, then count a null result from the C
 * allocator. All three counters are thread_local, so each thread sees only its own failures and
 * injections.
 */
#include "broker/openssl_allocations.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdlib>

namespace
{
    thread_local unsigned long failures = 0;
    thread_local long countdown = -1;
    thread_local unsigned long run = 0;   // failures left once the countdown is out

    void* Counted(void* p)
    {
        if (p == nullptr)
            ++failures;
        return p;
    }

    bool Injected()
    {
        // Example: FailNth(2, 3) sets countdown 2 and run 3. The first two calls only count down;
        // the third, fourth and fifth fail, each resetting countdown to 0 until run reaches 0,
        // after which countdown stays -1.
        if (countdown < 0 || countdown-- != 0)
            return false;
        if (--run != 0)
            countdown = 0;
        ++failures;
        return true;
    }

    void* Allocate(std::size_t size, const char*, int)
    {
        if (size == 0)
            return nullptr;   // as OpenSSL's own
        if (Injected())
            return nullptr;
        return Counted(std::malloc(size));
    }

    void* Reallocate(void* p, std::size_t size, const char*, int)
    {
        if (size == 0)
        {
            std::free(p);
            return nullptr;
        }
        if (Injected())
            return nullptr;
        return Counted(std::realloc(p, size));
    }

    void Free(void* p, const char*, int)
    {
        std::free(p);
    }
}

namespace OpenSslAllocations
{
    bool Watch()
    {
        return CRYPTO_set_mem_functions(Allocate, Reallocate, Free) == 1;
    }

    unsigned long Failures()
    {
        return failures;
    }

    bool ShortageSince(unsigned long before)
    {
        if (failures != before)
            return true;
        // ERR_peek_error reads the oldest code without removing it, and ERR_get_error then drops
        // it. The loop so empties the queue, unless it stops at a malloc failure, which leaves
        // that code and the later ones queued.
        for (unsigned long code; (code = ERR_peek_error()) != 0; ERR_get_error())
            if (ERR_GET_REASON(code) == ERR_R_MALLOC_FAILURE)
                return true;
        return false;
    }

    void FailNth(long n, unsigned long count)
    {
        countdown = count == 0 ? -1 : n;
        run = count;
    }
}
