// What the leak checker is not to report in the unit tests.

#if defined(__SANITIZE_ADDRESS__)
// The options library takes an option's value as a bare pointer and lets it
// go when adding the option fails for want of memory: a leak of the library's
// own making, which the tests that fail allocations meet.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:boost::program_options::value<\n";
}
#endif
