#include "service_watcher.hpp"

#include "service_name.hpp"

#include <avahi-common/address.h>
#include <avahi-common/error.h>

#include <net/if.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace Zeroconf
{
    constexpr std::size_t ServiceWatcher::MaxNames;
    constexpr std::size_t ServiceWatcher::MaxResolving;

    namespace
    {
        std::string Text(const char* text)
        {
            return text ? text : "";
        }
    }

    ServiceWatcher::ServiceWatcher(const std::string& type_, const std::string& protocol_, Retry retry,
                                   Resolvers resolvers_)
        : type(type_), protocol(protocol_), resolvers(std::move(resolvers_)),
          keeper({[this](AvahiClient* client, AvahiClientState state) { client_callback(client, state, this); },
                  [this](int code) { Report(2002, "Failed to create client: " + ErrorText(code) + "\n"); },
                  // The old client's resolvers went with it. The new browser
                  // reports again whatever is still there; entries of the old
                  // one would never see their removal.
                  [this] { Forget(); }},
                 std::move(retry))
    {
        if (!resolvers.start)
            resolvers.start = [](AvahiClient* client, AvahiIfIndex interface, AvahiProtocol protocol,
                                 const char* name, const char* type, const char* domain, ServiceWatcher* watcher) {
                return avahi_service_resolver_new(client, interface, protocol, name, type, domain, AVAHI_PROTO_INET,
                                                  AvahiLookupFlags(0), resolve_callback, watcher);
            };
        if (!resolvers.free)
            resolvers.free = [](AvahiServiceResolver* resolver) { avahi_service_resolver_free(resolver); };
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

    void ServiceWatcher::Claim(const std::string& name)
    {
        AvahiClientKeeper::Lock lock(keeper);
        claimed = name;
        std::vector<Key> resumed;
        for (auto& [key, instance] : announced)
        {
            if (instance.following && Claimed(key.name))
            {
                resolvers.free(instance.resolver);
                instance.resolver = nullptr;
                instance.following = false;
            }
            else if (!instance.resolver && !instance.waiting && !Claimed(key.name))
                resumed.push_back(key);
        }
        // Listed ones no longer under our name are followed again.
        for (const Key& key : resumed)
        {
            const auto known = announced.find(key);
            if (known != announced.end() && !known->second.resolver && !known->second.waiting)
                Resolve(key, known->second);
        }
    }

    // A collision turns "name" into "name #2", and "name #2" into "name #3".
    bool ServiceWatcher::Claimed(const std::string& name) const
    {
        const auto stem = [](const std::string& text) {
            const std::size_t mark = text.rfind(" #");
            if (mark == std::string::npos || mark + 2 == text.size() ||
                !std::all_of(text.begin() + static_cast<std::ptrdiff_t>(mark + 2), text.end(),
                             [](char c) { return c >= '0' && c <= '9'; }))
                return text;
            return text.substr(0, mark);
        };
        return !claimed.empty() && stem(name) == stem(claimed);
    }

    std::string ServiceWatcher::ServerNames(const std::string& own_name) const
    {
        AvahiClientKeeper::Lock lock(keeper);
        return found.Names(own_name);
    }

    std::string ServiceWatcher::ServerInfo(const std::string& name) const
    {
        AvahiClientKeeper::Lock lock(keeper);
        return found.Info(name);
    }

    void ServiceWatcher::UpdateService(const Service& service, const std::string& action)
    {
        AvahiClientKeeper::Lock lock(keeper);
        UpdateServiceLocked(service, action);
    }

    std::size_t ServiceWatcher::Known() const
    {
        AvahiClientKeeper::Lock lock(keeper);
        return announced.size();
    }

    std::size_t ServiceWatcher::Resolving() const
    {
        AvahiClientKeeper::Lock lock(keeper);
        return resolving;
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
        // The bus library aborts the process on a string that is not UTF-8.
        if (!IsUtf8(service_type))
        {
            Report(2003, "Failed to create service browser: " + ErrorText(AVAHI_ERR_INVALID_SERVICE_TYPE) + "\n");
            return;
        }
        if (!avahi_service_browser_new(client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, service_type.c_str(), nullptr,
                                       AvahiLookupFlags(0), browse_callback, this))
        {
            const int code = avahi_client_errno(client);
            Report(2003, "Failed to create service browser: " + ErrorText(code) + "\n");
            // A daemon that did not answer: a new client browses again.
            if (Unreachable(code))
            {
                browse_pending = true;
                Fail();
            }
            return;
        }
        browsing = true;
    }

    void ServiceWatcher::UpdateServiceLocked(const Service& service, const std::string& action)
    {
        Service record;
        switch (found.Update(service, action, record))
        {
        case ServiceList::Change::Added: added(record); break;
        case ServiceList::Change::Updated: updated(record); break;
        case ServiceList::Change::Removed: removed(record); break;
        case ServiceList::Change::None: break;
        }
    }

    // A new-instance event: resolve it, unless too many are known already.
    void ServiceWatcher::Appeared(const Key& key, AvahiIfIndex interface, const char* type_, const char* domain)
    {
        auto known = announced.find(key);
        if (known == announced.end())
        {
            if (announced.size() >= MaxNames)
                return;
            known = announced.emplace(key, Announced()).first;
        }
        Announced& instance = known->second;
        instance.interface = interface;
        instance.type = Text(type_);
        instance.domain = Text(domain);
        // Resolved again, as an update of what is listed.
        if (!instance.resolver && !instance.waiting)
            Resolve(key, instance);
    }

    // A removal: whatever is listed or under way for the instance goes, so
    // that a resolution that would come later lists nothing.
    void ServiceWatcher::Vanished(const Key& key)
    {
        const auto known = announced.find(key);
        if (known != announced.end())
        {
            if (known->second.resolver)
            {
                resolvers.free(known->second.resolver);
                if (!known->second.following)
                    --resolving;
            }
            if (known->second.waiting)
            {
                // At most MaxNames wait: a name that comes and goes never
                // leaves anything behind.
                const auto queued = std::find_if(waiting.begin(), waiting.end(), [&key](const Key& other) {
                    return !(other < key) && !(key < other);
                });
                if (queued != waiting.end())
                    waiting.erase(queued);
            }
            announced.erase(known);
        }
        Service service;
        service.interface_name = key.interface_name;
        service.protocol = key.protocol;
        service.name = key.name;
        UpdateServiceLocked(service, "Remove");
        ResolveWaiting();
    }

    void ServiceWatcher::Resolve(const Key& key, Announced& instance)
    {
        if (resolving >= MaxResolving)
        {
            instance.waiting = true;
            waiting.push_back(key);
            return;
        }
        // What the bus reported is UTF-8; whatever is handed back to it must
        // be, or the bus library aborts the process.
        const bool carried = IsUtf8(key.name) && IsUtf8(instance.type) && IsUtf8(instance.domain);
        instance.resolver = carried ? resolvers.start(keeper.Client(), instance.interface, key.protocol,
                                                      key.name.c_str(), instance.type.c_str(),
                                                      instance.domain.c_str(), this)
                                    : nullptr;
        if (instance.resolver)
        {
            ++resolving;
            return;
        }
        Report(2006, "Failed to resolve service");
        Service listed;
        listed.interface_name = key.interface_name;
        listed.protocol = key.protocol;
        listed.name = key.name;
        if (!found.Lists(listed))
            announced.erase(key);
        if (carried && Unreachable(ClientError()))
            Fail();
    }

    void ServiceWatcher::ResolveWaiting()
    {
        while (resolving < MaxResolving && !waiting.empty())
        {
            const Key key = waiting.front();
            waiting.pop_front();
            const auto known = announced.find(key);
            if (known == announced.end() || !known->second.waiting)
                continue;
            known->second.waiting = false;
            Resolve(key, known->second);
        }
    }

    // The end of a resolution: result is the record, or none when it failed.
    void ServiceWatcher::Resolved(AvahiServiceResolver* resolver, const Service* result)
    {
        const auto known = std::find_if(announced.begin(), announced.end(), [resolver](const auto& entry) {
            return entry.second.resolver == resolver;
        });
        // Not a resolver of a known instance: that has left.
        if (known == announced.end())
        {
            resolvers.free(resolver);
            return;
        }
        Announced& instance = known->second;
        const Key& key = known->first;
        Service listed;
        if (result)
            listed = *result;
        listed.interface_name = key.interface_name;
        listed.protocol = key.protocol;
        listed.name = key.name;
        if (instance.following)
        {
            // The instance moved to another host, address or port under the
            // same name: the listing follows it. A resolver that gave up
            // leaves the listing as it was, until the instance's removal.
            if (result)
                UpdateServiceLocked(listed, "Add");
            else
            {
                resolvers.free(resolver);
                instance.resolver = nullptr;
                instance.following = false;
            }
            return;
        }
        --resolving;
        if (result && !Claimed(key.name))
        {
            // Kept: without it, a broker that announces itself again under
            // the same name, with another port or host, would never be seen.
            instance.following = true;
            UpdateServiceLocked(listed, "Add");
        }
        else if (result)
        {
            resolvers.free(resolver);
            instance.resolver = nullptr;
            UpdateServiceLocked(listed, "Add");
        }
        else
        {
            resolvers.free(resolver);
            instance.resolver = nullptr;
            if (!found.Lists(listed))
                announced.erase(known);
        }
        ResolveWaiting();
    }

    // The client is gone, and its resolvers with it.
    void ServiceWatcher::Forget()
    {
        announced.clear();
        waiting.clear();
        resolving = 0;
        while (!found.Empty())
        {
            Service gone = found.Entries().front();
            UpdateServiceLocked(gone, "Remove");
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

    int ServiceWatcher::ClientError() const
    {
        AvahiClient* client = keeper.Client();
        return client ? avahi_client_errno(client) : AVAHI_ERR_DISCONNECTED;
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
            self->Appeared({InterfaceName(interface), protocol, Text(name)}, interface, type, domain);
            break;
        case AVAHI_BROWSER_REMOVE:
            self->Vanished({InterfaceName(interface), protocol, Text(name)});
            break;
        case AVAHI_BROWSER_FAILURE:
            self->Report(2005, "(Browser) " +
                                   ErrorText(avahi_client_errno(avahi_service_browser_get_client(browser))) + "\n");
            self->Fail();
            break;
        default:
            break;
        }
    }

    void ServiceWatcher::resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                          AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                                          const char* type, const char* domain, const char* host_name,
                                          const AvahiAddress* address, std::uint16_t port, AvahiStringList*,
                                          AvahiLookupResultFlags, void* user)
    {
        auto* self = static_cast<ServiceWatcher*>(user);
        if (event != AVAHI_RESOLVER_FOUND)
        {
            self->Report(2004, "Failed to resolve service '" + Text(name) + "' of type '" + Text(type) +
                                   "' in domain '" + Text(domain) + "': " + ErrorText(self->ClientError()) + "\n");
            self->Resolved(resolver, nullptr);
            return;
        }
        Service service;
        service.host_name = Text(host_name);
        service.port = port;
        service.type = Text(type);
        service.name = Text(name);
        service.interface_name = InterfaceName(interface);
        service.protocol = protocol;
        char text[AVAHI_ADDRESS_STR_MAX] = {};
        if (address)
            avahi_address_snprint(text, sizeof text, address);
        service.address = text;
        self->Resolved(resolver, &service);
    }
}
