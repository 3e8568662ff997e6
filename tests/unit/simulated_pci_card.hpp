#pragma once

// A PCI card and its driver, simulated behind the device seam from what the
// broker expects of the driver: nodes, descriptors, the configure request, the
// status wait (statuses in the low byte of the wait word, -1 when none came),
// the read FIFO, block reads, reset and chunked writes, with failures on demand.
// Every call is logged; all of it is safe to use from several threads.

#include "pci/pci_device.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class SimulatedPciCard : public PciDevice
{
public:
    SimulatedPciCard();
    ~SimulatedPciCard() override;

    // ---- set-up ----
    void AddNode(const std::string& path, bool character_device = true);
    // The lowest descriptor number handed out (the kernel hands out the lowest free one).
    void SetFirstDescriptor(int fd);
    // How long one unit of the wait word lasts.
    void SetWaitUnit(std::chrono::microseconds unit);

    // ---- the driver's behaviour ----
    void RefuseConfigure(bool on);
    void RefuseReset(bool on);
    // The status wait fails with a result below -1.
    void FailWait(bool on);
    void FailFifoCount(bool on);
    void FailRead(bool on);
    void FailBlockRead(bool on);
    void FailWrite(bool on);
    // The most bytes one write call takes (0: the card takes nothing).
    void SetWriteTake(std::size_t most);
    // The most each of the coming write calls takes, in order (0: nothing);
    // SetWriteTake's limit applies again after them.
    void ScriptWriteTakes(const std::vector<std::size_t>& takes);
    // Status waits and writes stay inside the driver until released.
    void HoldWaits(bool on);
    void HoldWrites(bool on);

    // ---- traffic from the card ----
    // A status that brings bytes in the FIFO (0x00, 0xBA, 0xBB).
    void Reply(unsigned char status, const std::string& bytes);
    // Status 0xBC; the next block read gets these bytes.
    void Block(const std::string& bytes);
    // A status that brings nothing.
    void Interrupt(unsigned char status);
    // Bytes in the FIFO without any status: the wait ends with -1.
    void FifoOnly(const std::string& bytes);

    // ---- what the broker did ----
    // One line per call, such as "open /dev/tarvopci0 2", "ioctl 3 I 25", "write 3 512", "close 3".
    std::vector<std::string> Calls() const;
    // The calls whose line starts with one of the prefixes.
    std::vector<std::string> Calls(const std::vector<std::string>& prefixes) const;
    std::vector<std::size_t> WriteSizes() const;
    std::string Written() const;
    int Resets() const;
    std::set<int> OpenDescriptors() const;
    // Calls made on a descriptor that was not open, and closes of a descriptor
    // while a call was still inside the driver with it.
    int Misuses() const;
    int InsideDriver() const;

    // Wait until a call is inside a held wait / write; false after the time-out.
    bool AwaitHeldWait(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    bool AwaitHeldWrite(std::chrono::milliseconds timeout = std::chrono::seconds(5));
    // Wait until the log has at least `count` calls with the prefix.
    bool AwaitCalls(const std::string& prefix, std::size_t count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // PciDevice
    int Open(const char* path, int flags) override;
    int Ioctl(int fd, unsigned long request, void* argument) override;
    ssize_t Read(int fd, void* buffer, std::size_t size) override;
    ssize_t Write(int fd, const void* bytes, std::size_t count) override;
    int Close(int fd) override;
    int Fstat(int fd, struct stat* info) override;

private:
    struct Event
    {
        unsigned char status;
        std::string fifo;
        std::string block;
    };

    // Under the lock: false (with errno EBADF) when fd is not open.
    bool Enter(int fd);
    void Leave(int fd);
    void Log(const std::string& line);
    std::size_t CountCalls(const std::string& prefix) const;
    int WaitStatus(int fd, std::int32_t* word, std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex;
    std::condition_variable changed;

    std::map<std::string, bool> nodes;   // path -> is a character device
    std::map<int, std::string> open;     // descriptor -> path
    std::map<int, int> inside;           // descriptor -> calls inside the driver
    int first_descriptor = 3;
    std::chrono::microseconds wait_unit{50};

    bool refuse_configure = false;
    bool refuse_reset = false;
    bool fail_wait = false;
    bool fail_fifo_count = false;
    bool fail_read = false;
    bool fail_block_read = false;
    bool fail_write = false;
    std::size_t write_take = 512;
    std::deque<std::size_t> scripted_takes;
    bool hold_waits = false;
    bool hold_writes = false;
    int held_waits = 0;
    int held_writes = 0;

    std::deque<Event> events;
    std::string fifo;
    std::string block;
    bool unannounced = false;   // the FIFO got bytes without a status

    std::vector<std::string> calls;
    std::vector<std::size_t> write_sizes;
    std::string written;
    int resets = 0;
    int misuses = 0;
};

// Puts a card behind the device seam for the lifetime of the object.
class InstalledCard
{
public:
    explicit InstalledCard(PciDevice& card) { PciDevice::SetCurrent(&card); }
    ~InstalledCard() { PciDevice::SetCurrent(nullptr); }
    InstalledCard(const InstalledCard&) = delete;
    InstalledCard& operator=(const InstalledCard&) = delete;
};
