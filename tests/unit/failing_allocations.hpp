#pragma once

// The unit tests' operator new can be told to fail once, on the calling
// thread only, as it would when the process runs out of memory.
namespace FailingAllocations
{
    // The allocation `n` allocations from now on this thread (0: the next) throws std::bad_alloc.
    void FailNth(long n);
    // Whether the armed failure happened; disarms either way.
    bool Disarm();
}
