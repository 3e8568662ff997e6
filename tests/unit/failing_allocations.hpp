#pragma once

// The unit tests' operator new can be told to fail once, on the calling
// thread only, as it would when the process runs out of memory. OpenSSL's
// allocations are watched as in the broker (OpenSslAllocations::FailNth).
namespace FailingAllocations
{
    // Whether OpenSSL's allocations could be watched (they must be before its first one).
    bool OpenSslWatched();

    // The allocation `n` allocations from now on this thread (0: the next) throws std::bad_alloc.
    void FailNth(long n);
    // That one and every later one on this thread throws, until Disarm: a
    // shortage that lasts.
    void FailFrom(long n);
    // Whether the armed failure happened; disarms either way.
    bool Disarm();
}
