#pragma once

// Some commands a fuzzer types ("ping", "open") start name lookups on a
// resolver thread as soon as they run. The targets therefore run only in a
// network namespace of their own, where nothing can leave the machine:
// scripts/fuzz.sh starts them under "unshare --net".

#include <net/if.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace fuzz
{
    inline void RequireIsolatedNetwork()
    {
        if (std::getenv("KORVO_FUZZ_ANY_NETWORK"))
            return;
        struct if_nameindex* interfaces = ::if_nameindex();
        bool only_loopback = interfaces != nullptr;
        for (struct if_nameindex* entry = interfaces; entry && entry->if_index != 0; ++entry)
            if (std::strcmp(entry->if_name, "lo") != 0)
                only_loopback = false;
        if (interfaces)
            ::if_freenameindex(interfaces);
        if (!only_loopback)
        {
            std::fprintf(stderr, "This fuzz target must run in a network namespace of its own "
                                 "(unshare --net), as scripts/fuzz.sh runs it.\n");
            std::exit(2);
        }
    }
}
