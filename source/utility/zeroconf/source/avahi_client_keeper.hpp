#pragma once

#include <avahi-client/client.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/watch.h>

#include <functional>
#include <string>

namespace Zeroconf
{
    // avahi_strerror as a text that "..." + can append to.
    std::string ErrorText(int code);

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
            // avahi_client_new, before Client() knows it.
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

        explicit AvahiClientKeeper(Handlers handlers);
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
        // The client can no longer serve: a new one replaces it after the
        // delay. With the lock held.
        void ReplaceClient();

    private:
        void Connect();

        static void client_callback(AvahiClient* client, AvahiClientState state, void* keeper);
        static void reconnect_callback(AvahiTimeout* timeout, void* keeper);

        Handlers handlers;
        AvahiThreadedPoll* poll = nullptr;
        AvahiClient* client = nullptr;
        AvahiTimeout* reconnect = nullptr;
        bool unreachable_reported = false;
    };
}
