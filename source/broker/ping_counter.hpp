#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <map>
#include <string>

class PingCounter;

// One running ping's place in its counter; given back when the slot goes.
class PingSlot
{
public:
    PingSlot() = default;
    PingSlot(PingSlot&& other) noexcept;
    PingSlot& operator=(PingSlot&& other) noexcept;
    PingSlot(const PingSlot&) = delete;
    PingSlot& operator=(const PingSlot&) = delete;
    ~PingSlot() { Release(); }

    void Release();
    // Lets go of the counter without giving the place back: for a slot that outlived its
    // server's run, on a thread that may not touch the counter.
    void Forget() { counter.reset(); }
    bool Held() const { return counter != nullptr; }

private:
    friend class PingCounter;
    PingSlot(boost::shared_ptr<PingCounter> counter, std::string address);

    boost::shared_ptr<PingCounter> counter;
    std::string address;
};

// The pings running in one server, each with a raw socket and a 64 KiB buffer:
// a client address may run only a few at once, and the server only so many.
// A client runs one at a time (Requestor::PingRunning). Server thread only.
// Slots share the counter, so a ping that outlives its server finds it still there.
class PingCounter : public boost::enable_shared_from_this<PingCounter>
{
public:
    static constexpr int MaxPerAddress = 4;
    static constexpr int MaxRunning = 32;

    // Throws std::runtime_error("too many pings running") at either bound.
    PingSlot Take(const std::string& address);
    int Running() const { return running; }
    int RunningFrom(const std::string& address) const;

private:
    friend class PingSlot;
    void Give(const std::string& address);

    std::map<std::string, int> per_address;
    int running = 0;
};
