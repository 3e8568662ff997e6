#pragma once

// OpenSSL reports a failed allocation only as a failed call, and not always
// with "malloc failure" on its error queue. Its allocations are routed
// through here, so that a failure can be told apart from a damaged file.
namespace OpenSslAllocations
{
    // Must run before OpenSSL allocates anything (first in main). False when
    // it was too late: failures are then known from the error queue alone.
    bool Watch();

    // OpenSSL allocations that failed on this thread so far.
    unsigned long Failures();

    // Whether an allocation failed on this thread since Failures() was
    // `before`, or the error queue holds a malloc failure. Reads the queue
    // (and so empties it): take what else it says first.
    bool ShortageSince(unsigned long before);

    // For tests: the OpenSSL allocation `n` allocations from now on this
    // thread (0: the next) fails, and so do the `count` - 1 after it. A
    // negative `n` disarms.
    void FailNth(long n, unsigned long count = 1);
}
