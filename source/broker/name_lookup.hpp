#pragma once

#include "broker/ping_counter.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

// Looks a host name up for a ping or for the open of a controller, on a thread
// of its own. The system's lookup blocks for as long as its name servers stay
// silent: on the event library's one resolver thread it held up every other
// lookup behind it, and restart and shutdown, which join that thread, with
// them. Nothing waits for this thread: its result is posted to the loop it was
// started for while that loop exists, and dropped once the loop has gone.
class NameLookup
{
public:
    // The blocking lookup of the host's first IPv4 address; runs on the lookup's thread.
    using Resolve =
        std::function<boost::system::error_code(const std::string& host, boost::asio::ip::address_v4& address)>;
    // Runs on the loop's thread with the result and the ping's slot given back. When the loop
    // has gone first, it is destroyed on the lookup's thread: it may hold only weak references.
    using Handler = std::function<void(const boost::system::error_code& error,
                                       const boost::asio::ip::address_v4& address, PingSlot slot)>;

    // Lookups of pings whose thread still runs, in the whole process. Within a server's run
    // the slots bound them (the slot of a ping stays with its lookup until the lookup ends);
    // this bounds what restarts leave behind.
    static constexpr int MaxRunning = 2 * PingCounter::MaxRunning;
    // Lookups of opens whose thread still runs, in the whole process: as many as a run may
    // have opens under way (the registry's bound). An open that gave up on its lookup frees
    // its place in the registry, not here. Counted apart from the pings', so that neither
    // kind held up by a silent name server leaves the other without lookups.
    static constexpr int MaxRunningForOpens = 256;
    // getaddrinfo and the name service modules need far less than a default thread's 8 MiB.
    static constexpr std::size_t StackSize = 512 * 1024;
    // A result that cannot be posted for want of memory is posted again after this.
    static constexpr std::chrono::milliseconds PostRetryPause{100};

    // getaddrinfo for IPv4, with addresses of the configured families only.
    static boost::system::error_code SystemResolve(const std::string& host, boost::asio::ip::address_v4& address);

    // Starts the lookup on a detached thread and takes the slot along, so that a lookup that
    // outlasts its ping goes on counting. False, with the slot left with the caller, when
    // MaxRunning lookups run or no thread can be started.
    static bool Start(boost::asio::io_context& io, const std::string& host, Resolve resolve, Handler handler,
                      PingSlot& slot);
    // The same for an open, which has no slot: its handler is given an empty one.
    static bool StartForOpen(boost::asio::io_context& io, const std::string& host, Resolve resolve,
                             Handler handler);

    // Lookups of pings, and of opens, whose thread still runs.
    static int Running();
    static int RunningForOpens();
};
