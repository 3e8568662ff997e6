/*
 * Supplies the default PciDevice, which passes each call to the matching POSIX function, and a
 * process-wide atomic pointer that selects what Current returns.
 */
#include "pci/pci_device.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>

namespace
{
    class SystemPciDevice : public PciDevice
    {
    public:
        int Open(const char* path, int flags) override { return ::open(path, flags); }
        int Ioctl(int fd, unsigned long request, void* argument) override { return ::ioctl(fd, request, argument); }
        ssize_t Read(int fd, void* buffer, std::size_t size) override { return ::read(fd, buffer, size); }
        ssize_t Write(int fd, const void* bytes, std::size_t count) override { return ::write(fd, bytes, count); }
        int Close(int fd) override { return ::close(fd); }
        int Fstat(int fd, struct stat* info) override { return ::fstat(fd, info); }
    };

    // Read from the service threads while a test may set it on its own thread.
    std::atomic<PciDevice*> current{nullptr};
}

PciDevice& PciDevice::System()
{
    // A function-local static: built on the first call, with its initialization made thread-safe
    // by the language.
    static SystemPciDevice system;
    return system;
}

PciDevice& PciDevice::Current()
{
    PciDevice* device = current.load();
    // A null pointer, the initial value or one set by SetCurrent(nullptr), falls back to System().
    return device ? *device : System();
}

void PciDevice::SetCurrent(PciDevice* device)
{
    current.store(device);
}
