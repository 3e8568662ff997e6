#include "service_watcher.hpp"

#include <avahi-common/address.h>
#include <avahi-common/error.h>
#include <avahi-common/timeval.h>

#include <net/if.h>


namespace Zeroconf
{
    namespace
    {
        // Between a lost (or never reached) daemon or bus and the next client.
        constexpr unsigned ReconnectMilliseconds = 2000;

        class PollLock
        {
        public:
            explicit PollLock(AvahiThreadedPoll* poll_) : poll(poll_)
            {
                if (poll)
                    avahi_threaded_poll_lock(poll);
            }
            ~PollLock()
            {
                if (poll)
                    avahi_threaded_poll_unlock(poll);
            }
            PollLock(const PollLock&) = delete;
            PollLock& operator=(const PollLock&) = delete;

        private:
            AvahiThreadedPoll* poll;
        };

        std::string ErrorText(int code)
        {
            return avahi_strerror(code);
        }

        std::string Text(const char* text)
        {
            return text ? text : "";
        }
    }

    bool ServiceWatcher::Service::SameInstance(const Service& other) const
    {
        return interface_name == other.interface_name && name == other.name;
    }

    bool ServiceWatcher::Service::Differs(const Service& other) const
    {
        return host_name != other.host_name || port != other.port || address != other.address ||
               text != other.text;
    }

    ServiceWatcher::ServiceWatcher(const std::string& type_, const std::string& protocol_)
        : type(type_), protocol(protocol_)
    {
        poll = avahi_threaded_poll_new();
        if (!poll)
        {
            Report(2001, "Failed to create simple poll object.\n");
            return;
        }
        // Callbacks may already run in here, on this thread; nothing is
        // pending yet, so none of them browses.
        Connect();
        if (avahi_threaded_poll_start(poll) < 0)
        {
            Report(2001, "Failed to create simple poll object.\n");
            if (client)
                avahi_client_free(client);
            client = nullptr;
            avahi_threaded_poll_free(poll);
            poll = nullptr;
            reconnect = nullptr;
        }
    }

    ServiceWatcher::~ServiceWatcher()
    {
        if (!poll)
            return;
        // No callback runs once the thread has stopped; the client's end
        // takes its browser and resolvers with it.
        avahi_threaded_poll_stop(poll);
        if (reconnect)
            avahi_threaded_poll_get(poll)->timeout_free(reconnect);
        if (client)
            avahi_client_free(client);
        avahi_threaded_poll_free(poll);
    }

    void ServiceWatcher::Browse()
    {
        PollLock lock(poll);
        BrowseLocked();
    }

    void ServiceWatcher::ClearPending()
    {
        PollLock lock(poll);
        browse_pending = false;
    }

    std::string ServiceWatcher::ServerNames(const std::string& own_name) const
    {
        PollLock lock(poll);
        std::string names;
        for (const Service& service : found)
            if (service.name != own_name)
                names += service.name + "\n";
        return names;
    }

    std::string ServiceWatcher::ServerInfo(const std::string& name) const
    {
        PollLock lock(poll);
        for (const Service& service : found)
            if (service.name == name)
                return service.host_name + ", " + std::to_string(service.port);
        return "none";
    }

    void ServiceWatcher::UpdateService(const Service& service, const std::string& action)
    {
        PollLock lock(poll);
        UpdateServiceLocked(service, action);
    }

    std::string ServiceWatcher::InterfaceName(AvahiIfIndex index)
    {
        char name[IF_NAMESIZE] = {};
        if (index < 0 || !if_indextoname(static_cast<unsigned>(index), name))
            return "unknown";
        return name;
    }

    // Runs with the poll's lock held, or before the poll's thread started.
    void ServiceWatcher::BrowseLocked()
    {
        if (!client || avahi_client_get_state(client) != AVAHI_CLIENT_S_RUNNING)
        {
            browse_pending = true;
            return;
        }
        const std::string service_type = type + "." + protocol;
        if (!avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service_type.c_str(), nullptr,
                                       AvahiLookupFlags(0), browse_callback, this))
        {
            Report(2003, "Failed to create service browser: " + ErrorText(avahi_client_errno(client)) + "\n");
            return;
        }
        browsing = true;
    }

    void ServiceWatcher::UpdateServiceLocked(const Service& service, const std::string& action)
    {
        const bool adds = action == "Add" || action == "Update";
        for (Service& entry : found)
        {
            if (!entry.SameInstance(service))
                continue;
            if (action == "Remove")
            {
                const Service gone = entry;
                removed(gone);
                found.remove_if([&gone](const Service& other) { return other.SameInstance(gone); });
                return;
            }
            if (adds)
            {
                if (entry.Differs(service))
                {
                    updated(service);
                    entry = service;
                }
                return;
            }
        }
        if (adds)
        {
            found.push_front(service);
            added(service);
        }
    }

    // With the lock held, or from the constructor before the thread starts.
    void ServiceWatcher::Connect()
    {
        int code = 0;
        AvahiClient* made =
            avahi_client_new(avahi_threaded_poll_get(poll), AVAHI_CLIENT_NO_FAIL, client_callback, this, &code);
        // A callback inside the failed attempt may have recorded the client
        // that the library has freed again.
        client = made;
        if (made)
        {
            unreachable_reported = false;
            return;
        }
        // Without a system bus there is no client at all, even with NO_FAIL;
        // report the first attempt only, and keep trying.
        if (!unreachable_reported)
            Report(2002, "Failed to create client: " + ErrorText(code) + "\n");
        unreachable_reported = true;
        ScheduleReconnect();
    }

    // The client can no longer serve: a new one replaces it later. Releasing
    // it waits for the reconnect timeout, outside any of its callbacks.
    void ServiceWatcher::Fail()
    {
        if (browsing)
            browse_pending = true;
        browsing = false;
        ScheduleReconnect();
    }

    void ServiceWatcher::ScheduleReconnect()
    {
        if (!poll)
            return;
        const AvahiPoll* api = avahi_threaded_poll_get(poll);
        timeval when;
        avahi_elapse_time(&when, ReconnectMilliseconds, 0);
        if (reconnect)
            api->timeout_update(reconnect, &when);
        else
            reconnect = api->timeout_new(api, &when, reconnect_callback, this);
    }

    void ServiceWatcher::Report(int code, const std::string& text)
    {
        error(code, text);
    }

    void ServiceWatcher::client_callback(AvahiClient* client, AvahiClientState state, void* user)
    {
        auto* self = static_cast<ServiceWatcher*>(user);
        // Also called inside avahi_client_new, before it returns.
        self->client = client;
        switch (state)
        {
        case AVAHI_CLIENT_S_RUNNING:
            if (self->browse_pending)
            {
                self->browse_pending = false;
                self->BrowseLocked();
            }
            break;
        case AVAHI_CLIENT_FAILURE:
            // May run on the constructing thread: never quit the poll here,
            // that aborts off the poll's own thread.
            self->Report(2007, "Server connection failure: " + ErrorText(avahi_client_errno(client)) + "\n");
            self->Fail();
            break;
        default:
            break;
        }
    }

    void ServiceWatcher::browse_callback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                         AvahiBrowserEvent event, const char* name, const char* type,
                                         const char* domain, AvahiLookupResultFlags, void* user)
    {
        auto* self = static_cast<ServiceWatcher*>(user);
        switch (event)
        {
        case AVAHI_BROWSER_NEW:
            // The resolver frees itself in its callback.
            if (!avahi_service_resolver_new(self->client, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                            AvahiLookupFlags(0), resolve_callback, self))
                self->Report(2006, "Failed to resolve service");
            break;
        case AVAHI_BROWSER_REMOVE:
        {
            Service service;
            service.interface_name = InterfaceName(interface);
            service.name = Text(name);
            self->UpdateServiceLocked(service, "Remove");
            break;
        }
        case AVAHI_BROWSER_FAILURE:
            self->Report(2005, "(Browser) " +
                                   ErrorText(avahi_client_errno(avahi_service_browser_get_client(browser))) + "\n");
            self->Fail();
            break;
        default:
            break;
        }
    }

    void ServiceWatcher::resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                                          AvahiResolverEvent event, const char* name, const char* type,
                                          const char* domain, const char* host_name, const AvahiAddress* address,
                                          std::uint16_t port, AvahiStringList*, AvahiLookupResultFlags, void* user)
    {
        auto* self = static_cast<ServiceWatcher*>(user);
        if (event == AVAHI_RESOLVER_FOUND)
        {
            Service service;
            service.host_name = Text(host_name);
            service.port = port;
            service.type = Text(type);
            service.name = Text(name);
            service.interface_name = InterfaceName(interface);
            char text[AVAHI_ADDRESS_STR_MAX] = {};
            if (address)
                avahi_address_snprint(text, sizeof text, address);
            service.address = text;
            self->UpdateServiceLocked(service, "Add");
        }
        else
        {
            self->Report(2004, "Failed to resolve service '" + Text(name) + "' of type '" + Text(type) +
                                   "' in domain '" + Text(domain) + "': " +
                                   ErrorText(avahi_client_errno(avahi_service_resolver_get_client(resolver))) +
                                   "\n");
        }
        avahi_service_resolver_free(resolver);
    }

    // On the poll's thread with its lock held, outside every client callback.
    void ServiceWatcher::reconnect_callback(AvahiTimeout*, void* user)
    {
        auto* self = static_cast<ServiceWatcher*>(user);
        if (self->client)
            avahi_client_free(self->client);
        self->client = nullptr;
        // The new browser reports again whatever is still there; entries of
        // the old one would never see their removal.
        while (!self->found.empty())
        {
            const Service gone = self->found.front();
            self->found.pop_front();
            self->removed(gone);
        }
        self->Connect();
    }
}
