#pragma once

#include <cstring>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

// The calling thread in a network namespace of its own with only lo up, so
// that real sockets touch nothing of the machine's; back in the machine's when
// it goes. `entered` is false where the process may not make one.
class PrivateNetwork
{
public:
    PrivateNetwork()
    {
        original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original < 0 || ::unshare(CLONE_NEWNET) != 0)
            return;
        entered = true;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0)
        {
            request.ifr_flags |= IFF_UP;
            ::ioctl(fd, SIOCSIFFLAGS, &request);
        }
        if (fd >= 0)
            ::close(fd);
    }

    ~PrivateNetwork()
    {
        if (entered)
            ::setns(original, CLONE_NEWNET);
        if (original >= 0)
            ::close(original);
    }

    PrivateNetwork(const PrivateNetwork&) = delete;
    PrivateNetwork& operator=(const PrivateNetwork&) = delete;

    bool entered = false;

private:
    int original = -1;
};
