/*
 * Runs every driver operation on the card's node through PciDevice. Each public operation takes a
 * Use, which counts itself in in_flight under the lock and gets the current descriptor, or -1 once
 * the node is closed. While calls are in flight, Close only retires the descriptor, and the last
 * Leave closes it. Read chooses between FIFO and block data by the status the driver returns,
 * adjusting its wait word between calls.
 */
#include "pci/basic_pci_implementation.hpp"

#include <boost/asio/error.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace
{
    const boost::system::error_code NoDevice = boost::asio::error::no_such_device;            // 19
    const boost::system::error_code NotSupported = boost::asio::error::operation_not_supported; // 95
    const boost::system::error_code BadDescriptor = boost::asio::error::bad_descriptor;         // 9
}

BasicPciImplementation::BasicPciImplementation() : BasicPciImplementation(PciDevice::Current()) {}

BasicPciImplementation::BasicPciImplementation(PciDevice& device_) : device(device_) {}

BasicPciImplementation::~BasicPciImplementation()
{
    Close();
}

BasicPciImplementation::Use::Use(BasicPciImplementation& owner_) : owner(owner_), fd(owner_.Acquire()) {}

BasicPciImplementation::Use::~Use()
{
    // Only a Use that Acquire counted leaves, which keeps in_flight balanced.
    if (fd >= 0)
        owner.Leave();
}

int BasicPciImplementation::Acquire()
{
    std::lock_guard<std::mutex> lock(guard);
    if (fd < 0)
        return -1;
    ++in_flight;
    return fd;
}

void BasicPciImplementation::Leave()
{
    std::vector<int> to_close;
    {
        std::lock_guard<std::mutex> lock(guard);
        // Retired descriptors close only when no call at all is in flight, all together and
        // outside the lock. Example: the read thread is inside Read on descriptor 5 when Close
        // runs, so 5 is retired and fd becomes -1; when Read's Use ends, in_flight drops to 0 and
        // 5 is closed.
        if (--in_flight == 0)
            to_close.swap(retired);
    }
    for (const int descriptor : to_close)
        device.Close(descriptor);
}

namespace
{
    // The driver's nodes are /dev/tarvopci0 to /dev/tarvopci15. A client's text
    // may not lead the broker, running as root, to open anything else read-write
    // (a watchdog, a tty that blocks, a disk) just because its name holds "pci".
    bool IsCardNode(const std::string& path)
    {
        static const std::string prefix = "/dev/tarvopci";
        if (path.compare(0, prefix.size(), prefix) != 0)
            return false;
        const std::string number = path.substr(prefix.size());
        // Example: suffixes 7 and 15 pass, while 07, 16, 123, an empty suffix or one with a
        // non-digit fail. At most two digits ever reach stoi.
        if (number.empty() || number.size() > 2 || number.find_first_not_of("0123456789") != std::string::npos)
            return false;
        return (number.size() == 1 || number[0] != '0') && std::stoi(number) <= 15;
    }
}

void BasicPciImplementation::Open(const std::string& path, boost::system::error_code& error)
{
    // The previous node is closed first, so any failure below leaves the object closed.
    Close();
    if (!IsCardNode(path))
    {
        error = NoDevice;
        return;
    }
    const int opened = device.Open(path.c_str(), O_RDWR);
    if (opened < 0)
    {
        std::lock_guard<std::mutex> lock(guard);
        fd = opened;
        error = NoDevice;
        return;
    }
    // Only the card's character nodes: anything else under a "pci" name is not a card.
    struct stat info;
    if (device.Fstat(opened, &info) != 0 || !S_ISCHR(info.st_mode))
    {
        // This descriptor is not yet published in fd, so no Use can hold it and it is closed
        // directly.
        device.Close(opened);
        error = NoDevice;
        return;
    }
    {
        std::lock_guard<std::mutex> lock(guard);
        fd = opened;
    }
    // fd must be published before Configure, because Configure works through a Use. A failed
    // configure closes the node again and leaves `error` set.
    Configure(error);
    if (error)
        Close();
}

void BasicPciImplementation::Configure(boost::system::error_code& error)
{
    Use use(*this);
    std::int32_t value = ConfigureValue;
    if (use.Fd() < 0 || device.Ioctl(use.Fd(), RequestConfigure, &value) < 0)
        error = NotSupported;
}

bool BasicPciImplementation::IsOpen() const
{
    std::lock_guard<std::mutex> lock(guard);
    return fd >= 0;
}

int BasicPciImplementation::Descriptor() const
{
    std::lock_guard<std::mutex> lock(guard);
    return fd;
}

void BasicPciImplementation::Close()
{
    int to_close = -1;
    {
        std::lock_guard<std::mutex> lock(guard);
        if (fd < 0)
            return;
        // Clearing fd at once makes every later Use see -1, even while the retired descriptor
        // stays open.
        if (in_flight == 0)
            to_close = fd;
        else
            retired.push_back(fd);   // the last call to leave the driver closes it
        fd = -1;
    }
    if (to_close >= 0)
        device.Close(to_close);
}

void BasicPciImplementation::Destroy()
{
    Close();
}

void BasicPciImplementation::Reset(boost::system::error_code& error)
{
    Use use(*this);
    if (use.Fd() < 0 || device.Ioctl(use.Fd(), RequestReset, nullptr) < 0)
        error = NotSupported;
}

int BasicPciImplementation::FifoCount(boost::system::error_code& error)
{
    Use use(*this);
    return FifoCountOn(use.Fd(), error);
}

std::size_t BasicPciImplementation::ReadFifo(unsigned char* buffer, std::size_t size, boost::system::error_code& error)
{
    Use use(*this);
    return ReadFifoOn(use.Fd(), buffer, size, error);
}

std::size_t BasicPciImplementation::ReadBlock(unsigned char* buffer, std::size_t size,
                                              boost::system::error_code& error)
{
    Use use(*this);
    return ReadBlockOn(use.Fd(), buffer, size, error);
}

int BasicPciImplementation::FifoCountOn(int descriptor, boost::system::error_code& error)
{
    std::int32_t count = 0;
    if (descriptor < 0 || device.Ioctl(descriptor, RequestFifoCount, &count) < 0)
    {
        error = BadDescriptor;
        return 0;
    }
    // A negative count from the driver is reported as zero.
    return std::max<std::int32_t>(count, 0);
}

std::size_t BasicPciImplementation::ReadFifoOn(int descriptor, unsigned char* buffer, std::size_t size,
                                               boost::system::error_code& error)
{
    const ssize_t got = descriptor < 0 ? -1 : device.Read(descriptor, buffer, size);
    if (got < 0)
    {
        error = BadDescriptor;
        return 0;
    }
    // The result never exceeds the size asked for, even if the driver reports more.
    return std::min(static_cast<std::size_t>(got), size);
}

std::size_t BasicPciImplementation::ReadBlockOn(int descriptor, unsigned char* buffer, std::size_t size,
                                                boost::system::error_code& error)
{
    // Example: size 1000 gives n = 512, while size 6 is shorter than the two request words and
    // fails. The first word carries n and the second zero. The call returns n without learning how
    // much the driver filled.
    const std::size_t n = std::min(size, MaxTransfer);
    // The request words live at the start of the buffer.
    if (descriptor < 0 || n < 2 * sizeof(std::int32_t))
    {
        error = BadDescriptor;
        return 0;
    }
    const std::int32_t words[2] = {static_cast<std::int32_t>(n), 0};
    std::memcpy(buffer, words, sizeof words);
    if (device.Ioctl(descriptor, RequestBlockRead, buffer) < 0)
    {
        error = BadDescriptor;
        return 0;
    }
    return n;
}

std::size_t BasicPciImplementation::Read(unsigned char* status, unsigned char* buffer, std::size_t size,
                                         boost::system::error_code& error)
{
    Use use(*this);
    if (use.Fd() < 0)
    {
        error = BadDescriptor;
        return 0;
    }
    // The driver answers in the wait word itself: the status in its low byte.
    const int result = device.Ioctl(use.Fd(), RequestWaitStatus, &wait);
    // Any non-negative result counts as a status, and the following waits use StatusWait until a
    // wait fails.
    if (result >= 0)
    {
        *status = static_cast<unsigned char>(wait & 0xFF);
        wait = StatusWait;
    }
    else if (result == -1)
    {
        // Only a result of exactly -1 falls back to the FIFO: waiting bytes are read as StatusFifo
        // and the wait goes back to FirstWait. With nothing waiting, 0 is returned and `*status`
        // is left alone.
        const int waiting = FifoCountOn(use.Fd(), error);
        if (error || waiting == 0)
            return 0;
        wait = FirstWait;
        *status = StatusFifo;
    }
    else
    {
        error = BadDescriptor;
        return 0;
    }

    switch (*status)
    {
    case StatusFifo:
    case StatusFifoBA:
    case StatusFifoBB:
        return ReadFifoOn(use.Fd(), buffer, size, error);
    case StatusBlock:
        return ReadBlockOn(use.Fd(), buffer, size, error);
    default:
        // A status outside these four carries no data, so the caller gets the status with 0 bytes.
        return 0;
    }
}

std::size_t BasicPciImplementation::Write(const unsigned char* bytes, std::size_t count,
                                          boost::system::error_code& error)
{
    Use use(*this);
    if (use.Fd() < 0)
    {
        error = BadDescriptor;
        return 0;
    }
    std::size_t done = 0;
    int stalled = 0;
    // Example: 1200 bytes go out as 512, 512 and 176, in more calls if the driver takes less. A
    // count of 0 calls the driver not at all.
    while (done < count)
    {
        const std::size_t chunk = std::min(count - done, MaxTransfer);
        const ssize_t taken = device.Write(use.Fd(), bytes + done, chunk);
        // A result larger than the chunk fails like a negative one. A failed write returns 0 even
        // when earlier chunks were taken.
        if (taken < 0 || static_cast<std::size_t>(taken) > chunk)
        {
            error = BadDescriptor;
            return 0;
        }
        if (taken == 0)
        {
            // A full card drains in time; one that never does must not hold the write thread for ever.
            if (++stalled >= StalledWriteLimit)
            {
                error = BadDescriptor;
                return 0;
            }
            std::this_thread::sleep_for(StalledWritePause);
            continue;
        }
        stalled = 0;
        done += static_cast<std::size_t>(taken);
    }
    return count;
}
