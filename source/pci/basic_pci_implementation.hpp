#pragma once

#include "pci/pci_device.hpp"

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

// The blocking calls on one open device node of the PCI card. Open, Close and
// Reset come from the owner's thread; Read from the service's read thread and
// Write from its write thread, at the same time. Each operation sets `error`
// only on failure.
class BasicPciImplementation
{
public:
    // The driver's requests: plain letter codes, no direction or size bits.
    enum DriverRequest : unsigned long
    {
        RequestConfigure = 'F',
        RequestWaitStatus = 'I',
        RequestFifoCount = 'f',
        RequestBlockRead = 'r',
        RequestReset = 'R'
    };

    // Status bytes that bring data; any other status is itself the news.
    enum Status : unsigned char
    {
        StatusFifo = 0x00,
        StatusFifoBA = 0xBA,
        StatusFifoBB = 0xBB,
        StatusBlock = 0xBC
    };

    static constexpr std::int32_t ConfigureValue = 15;
    static constexpr std::int32_t FirstWait = 25;
    static constexpr std::int32_t StatusWait = 1000;
    static constexpr std::size_t MaxTransfer = 512;
    // A driver that keeps taking nothing fails the write after this many calls in a row.
    static constexpr int StalledWriteLimit = 50;
    static constexpr std::chrono::milliseconds StalledWritePause{2};

    // Uses PciDevice::Current() as it is now.
    BasicPciImplementation();
    explicit BasicPciImplementation(PciDevice& device);
    ~BasicPciImplementation();
    BasicPciImplementation(const BasicPciImplementation&) = delete;
    BasicPciImplementation& operator=(const BasicPciImplementation&) = delete;

    void Open(const std::string& path, boost::system::error_code& error);
    void Configure(boost::system::error_code& error);
    bool IsOpen() const;
    void Close();
    void Destroy();
    void Reset(boost::system::error_code& error);
    int FifoCount(boost::system::error_code& error);
    std::size_t ReadFifo(unsigned char* buffer, std::size_t size, boost::system::error_code& error);
    std::size_t ReadBlock(unsigned char* buffer, std::size_t size, boost::system::error_code& error);
    // Waits for a status; the bytes it brings go to `buffer`. A wait that yields
    // no status leaves `*status` untouched and returns 0.
    std::size_t Read(unsigned char* status, unsigned char* buffer, std::size_t size,
                     boost::system::error_code& error);
    // Writes all of the bytes in chunks of at most MaxTransfer.
    std::size_t Write(const unsigned char* bytes, std::size_t count, boost::system::error_code& error);

    int Descriptor() const;
    // The wait value for the next status wait (read thread only).
    std::int32_t Wait() const { return wait; }

private:
    // A descriptor held open for one operation, or -1 when the node is closed.
    class Use
    {
    public:
        explicit Use(BasicPciImplementation& owner);
        ~Use();
        Use(const Use&) = delete;
        Use& operator=(const Use&) = delete;
        int Fd() const { return fd; }

    private:
        BasicPciImplementation& owner;
        int fd;
    };

    int Acquire();
    void Leave();
    int FifoCountOn(int descriptor, boost::system::error_code& error);
    std::size_t ReadFifoOn(int descriptor, unsigned char* buffer, std::size_t size, boost::system::error_code& error);
    std::size_t ReadBlockOn(int descriptor, unsigned char* buffer, std::size_t size,
                            boost::system::error_code& error);

    PciDevice& device;
    // A descriptor is closed only when no call is inside the driver with it, so
    // that its number cannot go to another file while a call still uses it.
    // The lock guards only this bookkeeping, never a driver call.
    mutable std::mutex guard;
    int fd = -1;
    int in_flight = 0;
    std::vector<int> retired;
    std::int32_t wait = FirstWait;
};
