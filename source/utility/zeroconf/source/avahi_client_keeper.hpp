#pragma once

#include <boost/shared_ptr.hpp>
#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/watch.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Zeroconf
{
    // avahi_strerror as a text that "..." + can append to.
    std::string ErrorText(int code);

    // The error of a call that never reached the daemon or got no answer from
    // it (a hung or vanished daemon or bus): the client is no use any more.
    bool Unreachable(int code);

    // How often a failed client is replaced. Tests drive `after` with a clock
    // of their own; left empty, a timeout on the client's poll does it.
    struct Retry
    {
        static constexpr std::chrono::milliseconds DefaultPeriod{2000};

        std::chrono::milliseconds period = DefaultPeriod;
        // Calls `again` once, `delay` from now, on any thread but the poll's.
        std::function<void(std::chrono::milliseconds delay, std::function<void()> again)> after;
    };

    // Keeps one Avahi client on a threaded poll of its own alive across a
    // daemon or bus that goes away or is not there yet: a failed client is
    // replaced after a delay, from a timer on the poll's thread, since the
    // client may not be freed inside its own callbacks and the poll may not
    // be quit off its own thread.
    //
    // The handlers run with the poll's lock held: on the poll's thread, or
    // inside Start on the calling thread before the poll's thread runs.
    class AvahiClientKeeper
    {
    public:
        struct Handlers
        {
            // Every state the current client reports, also from inside
            // avahi_client_new, before Client() knows it; a client made in
            // spite of a failed allocation is told as failed.
            std::function<void(AvahiClient*, AvahiClientState)> state;
            // The first of a run of attempts that got no client at all (no
            // bus), with the library's error code; retries follow quietly.
            std::function<void(int)> unreachable;
            // The failed client has been freed and a new one is about to be
            // made: drop whatever belonged to the old one.
            std::function<void()> released;
        };

        // Takes the poll's lock, if there is a poll, for the scope.
        class Lock
        {
        public:
            explicit Lock(const AvahiClientKeeper& keeper);
            ~Lock();
            Lock(const Lock&) = delete;
            Lock& operator=(const Lock&) = delete;

        private:
            AvahiThreadedPoll* poll;
        };

        AvahiClientKeeper(Handlers handlers, Retry retry);
        ~AvahiClientKeeper();

        AvahiClientKeeper(const AvahiClientKeeper&) = delete;
        AvahiClientKeeper& operator=(const AvahiClientKeeper&) = delete;

        // Makes the poll and the first client, then starts the poll's
        // thread. False when the poll cannot be made or started; the keeper
        // is then inert (no client, no thread, Lock does nothing).
        bool Start();
        // Stops the poll's thread, so that no handler runs any more, then
        // frees the client and the poll. Not from a handler.
        void Stop();

        // The current client, or none while the bus cannot be reached.
        AvahiClient* Client() const;
        // The client can no longer serve (it failed, or a call of it timed
        // out): a new one replaces it after the retry period, and again after
        // each attempt that fails, until one reaches the daemon. With the
        // lock held.
        void ReplaceClient();

    private:
        void Connect();
        void Reconnect();

        static void client_callback(AvahiClient* client, AvahiClientState state, void* keeper);
        static void reconnect_callback(AvahiTimeout* timeout, void* keeper);

        Handlers handlers;
        Retry retry;
        AvahiThreadedPoll* poll = nullptr;
        // The poll's calls as the clients get them (see ShortageSafePoll).
        AvahiPoll api = {};
        AvahiClient* client = nullptr;
        // The replacement timer on the poll (without Retry::after), made by Start.
        AvahiTimeout* reconnect = nullptr;
        bool unreachable_reported = false;
        // A replacement is already on its way.
        bool replacing = false;
        // Expires when the keeper stops: a replacement that comes due later
        // through Retry::after does nothing.
        boost::shared_ptr<bool> alive;
    };
}
