/*
 * Simulates the device node's system calls on an in-memory card. Open, Fstat, Close, Ioctl, Read
 * and Write work on a table of registered nodes and open descriptors, and log each call as a line
 * that tests read back. Tests queue events with Reply, Block and Interrupt. The wait-status ioctl
 * pops one event per call and moves its bytes into the FIFO, which Read drains, or into the block
 * buffer, which the block-read ioctl copies out. Flags make calls fail, or hold a wait or write
 * until cleared. All state sits behind one mutex, and the `changed` condition variable is notified
 * on each change so waiting threads recheck.
 */
#include "simulated_pci_card.hpp"

#include "pci/basic_pci_implementation.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace
{
    // Only events with these statuses carry FIFO bytes; WaitStatus appends an event's bytes to the
    // FIFO only when this holds.
    bool BringsFifo(unsigned char status)
    {
        return status == BasicPciImplementation::StatusFifo || status == BasicPciImplementation::StatusFifoBA ||
               status == BasicPciImplementation::StatusFifoBB;
    }
}

SimulatedPciCard::SimulatedPciCard() = default;
SimulatedPciCard::~SimulatedPciCard() = default;

void SimulatedPciCard::AddNode(const std::string& path, bool character_device)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The flag decides whether Fstat reports a character device or a regular file; adding a path
    // again overwrites it.
    nodes[path] = character_device;
}

void SimulatedPciCard::SetFirstDescriptor(int fd)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Open hands out the lowest free descriptor at or above this one.
    first_descriptor = fd;
}

void SimulatedPciCard::SetWaitUnit(std::chrono::microseconds unit)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A wait-status request of n units times out after n times this unit.
    wait_unit = unit;
}

// Each setter notifies so that a thread parked on a hold flag in WaitStatus or Write wakes and
// rechecks it.
#define KORVO_SIM_FLAG(Setter, field)          \
    void SimulatedPciCard::Setter(bool on)     \
    {                                          \
        std::lock_guard<std::mutex> lock(mutex); \
        field = on;                            \
        changed.notify_all();                  \
    }

KORVO_SIM_FLAG(RefuseConfigure, refuse_configure)
KORVO_SIM_FLAG(RefuseReset, refuse_reset)
KORVO_SIM_FLAG(FailWait, fail_wait)
KORVO_SIM_FLAG(FailFifoCount, fail_fifo_count)
KORVO_SIM_FLAG(FailRead, fail_read)
KORVO_SIM_FLAG(FailBlockRead, fail_block_read)
KORVO_SIM_FLAG(FailWrite, fail_write)
KORVO_SIM_FLAG(HoldWaits, hold_waits)
KORVO_SIM_FLAG(HoldWrites, hold_writes)

#undef KORVO_SIM_FLAG

void SimulatedPciCard::SetWriteTake(std::size_t most)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Most bytes one Write accepts once no scripted take remains.
    write_take = most;
}

void SimulatedPciCard::ScriptWriteTakes(const std::vector<std::size_t>& takes)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Scripted takes are used front first, one per successful Write, before write_take applies
    // again.
    scripted_takes.assign(takes.begin(), takes.end());
}

void SimulatedPciCard::Reply(unsigned char status, const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The bytes reach the FIFO only if BringsFifo accepts the status.
    events.push_back(Event{status, bytes, std::string()});
    changed.notify_all();
}

void SimulatedPciCard::Block(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    // The bytes replace the block buffer when a wait returns this event.
    events.push_back(Event{BasicPciImplementation::StatusBlock, std::string(), bytes});
    changed.notify_all();
}

void SimulatedPciCard::Interrupt(unsigned char status)
{
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(Event{status, std::string(), std::string()});
    changed.notify_all();
}

void SimulatedPciCard::FifoOnly(const std::string& bytes)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Bytes arrive with no event: a pending wait wakes, clears `unannounced`, and returns -1 as if
    // it had timed out.
    fifo += bytes;
    unannounced = true;
    changed.notify_all();
}

std::vector<std::string> SimulatedPciCard::Calls() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return calls;
}

std::vector<std::string> SimulatedPciCard::Calls(const std::vector<std::string>& prefixes) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> chosen;
    // A call matching several prefixes is taken once, and calls keep their logged order.
    for (const auto& call : calls)
        for (const auto& prefix : prefixes)
            if (call.compare(0, prefix.size(), prefix) == 0)
            {
                chosen.push_back(call);
                break;
            }
    return chosen;
}

std::vector<std::size_t> SimulatedPciCard::WriteSizes() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return write_sizes;
}

std::string SimulatedPciCard::Written() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return written;
}

int SimulatedPciCard::Resets() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return resets;
}

std::set<int> SimulatedPciCard::OpenDescriptors() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::set<int> descriptors;
    for (const auto& entry : open)
        descriptors.insert(entry.first);
    return descriptors;
}

int SimulatedPciCard::Misuses() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return misuses;
}

int SimulatedPciCard::InsideDriver() const
{
    std::lock_guard<std::mutex> lock(mutex);
    int total = 0;
    // `inside` counts calls in progress per descriptor; the sum covers all descriptors.
    for (const auto& entry : inside)
        total += entry.second;
    return total;
}

bool SimulatedPciCard::AwaitHeldWait(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Returns false if no wait was parked by a hold before the timeout.
    return changed.wait_for(lock, timeout, [this] { return held_waits > 0; });
}

bool SimulatedPciCard::AwaitHeldWrite(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [this] { return held_writes > 0; });
}

bool SimulatedPciCard::AwaitCalls(const std::string& prefix, std::size_t count, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex);
    // CountCalls runs under the lock here; Log's notify triggers the recheck.
    return changed.wait_for(lock, timeout, [&] { return CountCalls(prefix) >= count; });
}

// The caller must hold the mutex.
std::size_t SimulatedPciCard::CountCalls(const std::string& prefix) const
{
    return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
        return call.compare(0, prefix.size(), prefix) == 0;
    }));
}

void SimulatedPciCard::Log(const std::string& line)
{
    // Callers hold the mutex; the notify wakes AwaitCalls.
    calls.push_back(line);
    changed.notify_all();
}

bool SimulatedPciCard::Enter(int fd)
{
    // A descriptor that is not open counts as a misuse and fails with EBADF, as the real call
    // would.
    if (open.count(fd) == 0)
    {
        ++misuses;
        errno = EBADF;
        return false;
    }
    ++inside[fd];
    return true;
}

void SimulatedPciCard::Leave(int fd)
{
    // Erasing at zero lets Close's `inside.count` see only descriptors with a call in progress.
    if (--inside[fd] == 0)
        inside.erase(fd);
    changed.notify_all();
}

int SimulatedPciCard::Open(const char* path, int flags)
{
    std::lock_guard<std::mutex> lock(mutex);
    Log("open " + std::string(path) + " " + std::to_string(flags));
    if (nodes.count(path) == 0)
    {
        errno = ENOENT;
        return -1;
    }
    // With first 10 and 10 and 11 open, the result is 12; a closed descriptor is reused.
    int fd = first_descriptor;
    while (open.count(fd))
        ++fd;
    open[fd] = path;
    return fd;
}

int SimulatedPciCard::Fstat(int fd, struct stat* info)
{
    std::lock_guard<std::mutex> lock(mutex);
    Log("fstat " + std::to_string(fd));
    const auto entry = open.find(fd);
    if (entry == open.end())
    {
        ++misuses;
        errno = EBADF;
        return -1;
    }
    std::memset(info, 0, sizeof *info);
    info->st_mode = nodes[entry->second] ? (S_IFCHR | 0660) : (S_IFREG | 0644);
    return 0;
}

int SimulatedPciCard::Close(int fd)
{
    std::lock_guard<std::mutex> lock(mutex);
    Log("close " + std::to_string(fd));
    // Closing an unknown descriptor, or one another thread is still using (for example in a held
    // wait), counts as a misuse.
    if (open.count(fd) == 0 || inside.count(fd) != 0)
        ++misuses;
    if (open.erase(fd) == 0)
    {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int SimulatedPciCard::Ioctl(int fd, unsigned long request, void* argument)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The request is logged as a single character, its low byte.
    const std::string prefix = "ioctl " + std::to_string(fd) + " " + static_cast<char>(request);
    auto* words = static_cast<std::int32_t*>(argument);
    if (!Enter(fd))
    {
        Log(prefix + " on a closed descriptor");
        return -1;
    }
    int result = 0;
    switch (request)
    {
    case BasicPciImplementation::RequestConfigure:
        Log(prefix + " " + std::to_string(words[0]));
        result = refuse_configure ? -1 : 0;
        break;
    case BasicPciImplementation::RequestWaitStatus:
        // WaitStatus may release the lock while it waits, so other calls can run meanwhile.
        result = WaitStatus(fd, words, lock);
        break;
    case BasicPciImplementation::RequestFifoCount:
        Log(prefix + " " + std::to_string(words[0]));
        if (fail_fifo_count)
            result = -1;
        else
            words[0] = static_cast<std::int32_t>(fifo.size());
        break;
    case BasicPciImplementation::RequestBlockRead:
    {
        // The first word is the byte count; the second is only logged.
        std::int32_t asked[2];
        std::memcpy(asked, argument, sizeof asked);
        Log(prefix + " " + std::to_string(asked[0]) + " " + std::to_string(asked[1]));
        if (fail_block_read || asked[0] < 0)
        {
            result = -1;
            break;
        }
        auto* buffer = static_cast<char*>(argument);
        const std::size_t n = static_cast<std::size_t>(asked[0]);
        // Asked for 8 with a 5-byte block: 5 bytes are copied, 3 are zero, and the block is
        // discarded either way.
        std::memset(buffer, 0, n);
        std::memcpy(buffer, block.data(), std::min(n, block.size()));
        block.clear();
        break;
    }
    case BasicPciImplementation::RequestReset:
        Log(prefix + (argument ? " with an argument" : ""));
        if (refuse_reset)
            result = -1;
        else
            ++resets;
        break;
    default:
        Log(prefix);
        errno = ENOTTY;
        result = -1;
        break;
    }
    // Failures of the wait-status request return its own code, and errno is not set here.
    if (result == -1 && request != BasicPciImplementation::RequestWaitStatus)
        errno = EIO;
    Leave(fd);
    return result;
}

int SimulatedPciCard::WaitStatus(int fd, std::int32_t* word, std::unique_lock<std::mutex>& lock)
{
    const std::int32_t units = *word;
    Log("ioctl " + std::to_string(fd) + " I " + std::to_string(units));
    // Returns -5, not -1, so tests can tell a failed wait from a timeout.
    if (fail_wait)
        return -5;
    if (hold_waits)
    {
        ++held_waits;
        changed.notify_all();
        // Parks until HoldWaits(false); held_waits lets AwaitHeldWait see the parked call.
        changed.wait(lock, [this] { return !hold_waits; });
        --held_waits;
    }
    // Negative units count as zero: the deadline is now, so only an event already queued is taken.
    const auto deadline = std::chrono::steady_clock::now() + wait_unit * std::max<std::int32_t>(units, 0);
    changed.wait_until(lock, deadline, [this] { return !events.empty() || unannounced; });
    // If an event and unannounced bytes are both present, the event wins and `unannounced` stays
    // set for the next wait.
    if (events.empty())
    {
        // Time-out, or FIFO bytes that came without a status.
        unannounced = false;
        return -1;
    }
    const Event event = events.front();
    events.pop_front();
    if (BringsFifo(event.status))
        fifo += event.fifo;
    else if (event.status == BasicPciImplementation::StatusBlock)
        block = event.block;
    *word = event.status;
    return 0;
}

ssize_t SimulatedPciCard::Read(int fd, void* buffer, std::size_t size)
{
    std::lock_guard<std::mutex> lock(mutex);
    Log("read " + std::to_string(fd) + " " + std::to_string(size));
    if (!Enter(fd))
        return -1;
    ssize_t result = -1;
    if (fail_read)
        errno = EIO;
    else
    {
        // Takes up to `size` bytes from the front; an empty FIFO gives 0.
        const std::size_t n = std::min(size, fifo.size());
        std::memcpy(buffer, fifo.data(), n);
        fifo.erase(0, n);
        result = static_cast<ssize_t>(n);
    }
    Leave(fd);
    return result;
}

ssize_t SimulatedPciCard::Write(int fd, const void* bytes, std::size_t count)
{
    std::unique_lock<std::mutex> lock(mutex);
    Log("write " + std::to_string(fd) + " " + std::to_string(count));
    if (!Enter(fd))
        return -1;
    if (hold_writes)
    {
        ++held_writes;
        changed.notify_all();
        changed.wait(lock, [this] { return !hold_writes; });
        --held_writes;
    }
    ssize_t result = -1;
    // The requested size is recorded even when the write then fails.
    write_sizes.push_back(count);
    if (fail_write)
        errno = EIO;
    else
    {
        std::size_t most = write_take;
        if (!scripted_takes.empty())
        {
            most = scripted_takes.front();
            scripted_takes.pop_front();
        }
        // With count 10 and script {4}: the first write takes and returns 4, and later writes use
        // write_take.
        const std::size_t n = std::min(count, most);
        written.append(static_cast<const char*>(bytes), n);
        result = static_cast<ssize_t>(n);
    }
    Leave(fd);
    return result;
}
