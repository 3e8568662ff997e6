#include "avahi_client_keeper.hpp"

#include "avahi_allocator.hpp"

#include <boost/weak_ptr.hpp>
#include <boost/make_shared.hpp>
#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include <utility>

namespace Zeroconf
{
    constexpr std::chrono::milliseconds Retry::DefaultPeriod;

    std::string ErrorText(int code)
    {
        return avahi_strerror(code);
    }

    bool Unreachable(int code)
    {
        switch (code)
        {
        case AVAHI_ERR_TIMEOUT:
        case AVAHI_ERR_DBUS_ERROR:
        case AVAHI_ERR_DISCONNECTED:
        case AVAHI_ERR_NO_DAEMON:
            return true;
        default:
            return false;
        }
    }

    AvahiClientKeeper::Lock::Lock(const AvahiClientKeeper& keeper) : poll(keeper.poll)
    {
        if (poll)
            avahi_threaded_poll_lock(poll);
    }

    AvahiClientKeeper::Lock::~Lock()
    {
        if (poll)
            avahi_threaded_poll_unlock(poll);
    }

    AvahiClientKeeper::AvahiClientKeeper(Handlers handlers_, Retry retry_)
        : handlers(std::move(handlers_)), retry(std::move(retry_)), alive(boost::make_shared<bool>(true))
    {
    }

    AvahiClientKeeper::~AvahiClientKeeper()
    {
        Stop();
    }

    bool AvahiClientKeeper::Start()
    {
        // Before the first Avahi call of the process: a failed allocation in
        // the library then fails that call (and the client is made again
        // later) instead of aborting the broker.
        InstallAvahiAllocator();
        poll = avahi_threaded_poll_new();
        if (!poll)
            return false;
        api = ShortageSafePoll(*avahi_threaded_poll_get(poll));
        // Made now, disarmed, and only re-armed later: re-arming allocates
        // nothing, so a shortage cannot leave a failed client without its
        // replacement.
        if (!retry.after)
        {
            reconnect = api.timeout_new(&api, nullptr, reconnect_callback, this);
            if (!reconnect)
            {
                Stop();
                return false;
            }
        }
        Connect();
        if (avahi_threaded_poll_start(poll) < 0)
        {
            Stop();
            return false;
        }
        return true;
    }

    void AvahiClientKeeper::Stop()
    {
        // A replacement that comes due later finds nobody.
        alive.reset();
        if (!poll)
            return;
        avahi_threaded_poll_stop(poll);
        if (reconnect)
            api.timeout_free(reconnect);
        reconnect = nullptr;
        // Takes the client's entry groups, browsers and resolvers with it.
        if (client)
            avahi_client_free(client);
        client = nullptr;
        avahi_threaded_poll_free(poll);
        poll = nullptr;
    }

    AvahiClient* AvahiClientKeeper::Client() const
    {
        return client;
    }

    void AvahiClientKeeper::ReplaceClient()
    {
        if (!poll || replacing)
            return;
        replacing = true;
        if (retry.after)
        {
            boost::weak_ptr<bool> token = alive;
            retry.after(retry.period, [this, token] {
                if (token.expired())
                    return;
                Lock lock(*this);
                Reconnect();
            });
            return;
        }
        timeval when;
        avahi_elapse_time(&when, static_cast<unsigned>(retry.period.count()), 0);
        api.timeout_update(reconnect, &when);
    }

    // With the lock held, outside every client callback.
    void AvahiClientKeeper::Reconnect()
    {
        replacing = false;
        if (client)
            avahi_client_free(client);
        client = nullptr;
        handlers.released();
        Connect();
    }

    // With the lock held, or from Start before the thread runs.
    void AvahiClientKeeper::Connect()
    {
        int code = 0;
        const std::size_t failures = AvahiAllocationFailures();
        // NO_FAIL: a client is made even while the daemon is away, and
        // reports the running state once it is there.
        AvahiClient* made = avahi_client_new(&api, AVAHI_CLIENT_NO_FAIL, client_callback, this, &code);
        // A callback inside the failed attempt may have recorded the client
        // that the library has freed again.
        client = made;
        if (made && AvahiAllocationFailures() != failures)
        {
            // Made in spite of a failed allocation, it may wait for ever for a
            // daemon that is already there: it failed, like a client that
            // lost its daemon, and is replaced the same way.
            handlers.state(made, AVAHI_CLIENT_FAILURE);
            ReplaceClient();
            return;
        }
        if (made)
        {
            unreachable_reported = false;
            return;
        }
        // Without a system bus there is no client at all, even with NO_FAIL;
        // report the first attempt only, and keep trying.
        if (!unreachable_reported)
            handlers.unreachable(code);
        unreachable_reported = true;
        ReplaceClient();
    }

    void AvahiClientKeeper::client_callback(AvahiClient* client, AvahiClientState state, void* user)
    {
        auto* self = static_cast<AvahiClientKeeper*>(user);
        // Also called inside avahi_client_new, before it returns.
        self->client = client;
        self->handlers.state(client, state);
    }

    // On the poll's thread with its lock held, outside every client callback.
    void AvahiClientKeeper::reconnect_callback(AvahiTimeout*, void* user)
    {
        static_cast<AvahiClientKeeper*>(user)->Reconnect();
    }
}
