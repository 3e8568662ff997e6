#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

// The system calls that reach the PCI card's driver, behind one narrow
// interface: the default passes them to the operating system, tests put a
// simulated card in its place. Results and errno are those of the system calls.
class PciDevice
{
public:
    virtual ~PciDevice() = default;

    virtual int Open(const char* path, int flags) = 0;
    // `request` is the driver's plain request number; `argument` points at
    // native 32-bit words, or is null for a request without argument.
    virtual int Ioctl(int fd, unsigned long request, void* argument) = 0;
    virtual ssize_t Read(int fd, void* buffer, std::size_t size) = 0;
    virtual ssize_t Write(int fd, const void* bytes, std::size_t count) = 0;
    virtual int Close(int fd) = 0;
    virtual int Fstat(int fd, struct stat* info) = 0;

    // The operating system.
    static PciDevice& System();
    // What device access made from now on uses: System() unless another was set.
    static PciDevice& Current();
    // nullptr goes back to System(). A device set here must outlive every
    // device access made while it was current.
    static void SetCurrent(PciDevice* device);
};
