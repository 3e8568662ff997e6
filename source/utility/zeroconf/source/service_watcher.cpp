#include "service_watcher.hpp"

#include <avahi-common/address.h>

#include <net/if.h>


namespace Zeroconf
{
    namespace
    {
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
        : type(type_), protocol(protocol_),
          keeper({[this](AvahiClient* client, AvahiClientState state) { client_callback(client, state, this); },
                  [this](int code) { Report(2002, "Failed to create client: " + ErrorText(code) + "\n"); },
                  // The new browser reports again whatever is still there;
                  // entries of the old one would never see their removal.
                  [this] {
                      while (!found.empty())
                      {
                          const Service gone = found.front();
                          found.pop_front();
                          removed(gone);
                      }
                  }})
    {
        // Callbacks may already run in here, on this thread; nothing is
        // pending yet, so none of them browses.
        if (!keeper.Start())
            Report(2001, "Failed to create simple poll object.\n");
    }

    ServiceWatcher::~ServiceWatcher()
    {
        // No callback runs once the thread has stopped; the client's end
        // takes its browser and resolvers with it.
        keeper.Stop();
    }

    void ServiceWatcher::Browse()
    {
        AvahiClientKeeper::Lock lock(keeper);
        BrowseLocked();
    }

    void ServiceWatcher::ClearPending()
    {
        AvahiClientKeeper::Lock lock(keeper);
        browse_pending = false;
    }

    std::string ServiceWatcher::ServerNames(const std::string& own_name) const
    {
        AvahiClientKeeper::Lock lock(keeper);
        std::string names;
        for (const Service& service : found)
            if (service.name != own_name)
                names += service.name + "\n";
        return names;
    }

    std::string ServiceWatcher::ServerInfo(const std::string& name) const
    {
        AvahiClientKeeper::Lock lock(keeper);
        for (const Service& service : found)
            if (service.name == name)
                return service.host_name + ", " + std::to_string(service.port);
        return "none";
    }

    void ServiceWatcher::UpdateService(const Service& service, const std::string& action)
    {
        AvahiClientKeeper::Lock lock(keeper);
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
        AvahiClient* client = keeper.Client();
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

    // The client can no longer serve: a new one replaces it later. Releasing
    // it waits for the keeper's timer, outside any of its callbacks.
    void ServiceWatcher::Fail()
    {
        if (browsing)
            browse_pending = true;
        browsing = false;
        keeper.ReplaceClient();
    }

    void ServiceWatcher::Report(int code, const std::string& text)
    {
        error(code, text);
    }

    void ServiceWatcher::client_callback(AvahiClient* client, AvahiClientState state, void* user)
    {
        auto* self = static_cast<ServiceWatcher*>(user);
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
            if (!avahi_service_resolver_new(self->keeper.Client(), interface, protocol, name, type, domain, AVAHI_PROTO_INET,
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
}
