#include "broker/korvo.hpp"
#include "broker/openssl_allocations.hpp"

#include <csignal>
#include <cstring>
#include <string>

#include <malloc.h>
#include <sys/resource.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{
    // Every client and controller holds a descriptor; the default soft limit
    // (often 1,024) is far below what the kernel lets this process have.
    void RaiseDescriptorLimit()
    {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
            return;
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }

    // Blocks from 18 KiB up (a TLS handshake's message buffer, a backlog of
    // unsent bytes) are mapped on their own and go back to the system when
    // freed. On the heap, the 21 KiB each handshake uses for a moment is where
    // the next connections' long-lived TLS buffers settle, already touched: an
    // idle client then holds 5 KiB more. Below 18 KiB, the 17 KiB buffers of
    // every connection, the heap serves as it did.
    void MapLargeBlocks()
    {
        mallopt(M_MMAP_THRESHOLD, 18 * 1024);
    }

    // One line, written without allocating: memory may be what ran out.
    void SayCannotStart(const char* reason)
    {
        char start[] = "korvo: cannot start: ";
        char end[] = "\n";
        iovec parts[] = {{start, sizeof start - 1}, {const_cast<char*>(reason), std::strlen(reason)}, {end, 1}};
        ssize_t ignored = ::writev(STDERR_FILENO, parts, 3);
        (void)ignored;
    }
}

int main(int argc, char* argv[])
{
    // A peer that vanishes mid-write must cost an error code, not the process.
    std::signal(SIGPIPE, SIG_IGN);
    RaiseDescriptorLimit();
    MapLargeBlocks();

    // Before OpenSSL allocates anything: a failed allocation there is then
    // known for what it is, not taken for a damaged identity.
    OpenSslAllocations::Watch();

    Korvo korvo;

    try
    {
        std::string options;
        if (argc < 2)
            options = "-l 127.0.0.1";
        for (int i = 1; i < argc; ++i)
        {
            std::string argument = argv[i];
            if (argument == "localhost")
                argument = "127.0.0.1";
            options += " " + argument;
        }

        const int result = korvo.Start(options);
        if (result != 0)
        {
            korvo.Release();
            return result;
        }
    }
    catch (const std::exception& error)
    {
        // Short of memory for the options or the server thread's stack.
        SayCannotStart(error.what());
        return 1;
    }

    // Waiting on the thread itself covers a slow start (key generation) as
    // well as the end of the last run.
    while (!korvo.WaitEnded(5))
    {
    }

    const int status = korvo.ExitStatus();
    korvo.Release();
    return status;
}
