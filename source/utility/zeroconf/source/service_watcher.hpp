#pragma once

#include "avahi_client_keeper.hpp"
#include "service_list.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>

#include <boost/signals2/signal.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <tuple>

namespace Zeroconf
{
    // Browses for DNS-SD instances of one type, resolves each to host, IPv4
    // address and port, and keeps what it found, following each to a new
    // host, address or port under the same name. The library calls back on
    // the poll's one thread with the poll's lock held; the public operations
    // take that lock, so signal handlers must not call them. Its calls may
    // wait for the daemon: keep them off threads that serve anyone else.
    //
    // Any host may announce: at most MaxNames instances are known at once
    // (newcomers past it are not listed), and at most MaxResolving of them
    // are being resolved, the others wait their turn.
    class ServiceWatcher
    {
    public:
        using Service = Zeroconf::Service;

        static constexpr std::size_t MaxNames = 512;
        static constexpr std::size_t MaxResolving = 64;

        // How resolutions are started and ended; empty: through the client
        // library. Tests put fakes here and drive the callbacks by hand.
        struct Resolvers
        {
            std::function<AvahiServiceResolver*(AvahiClient*, AvahiIfIndex, AvahiProtocol, const char* name,
                                                const char* type, const char* domain, ServiceWatcher*)>
                start;
            std::function<void(AvahiServiceResolver*)> free;
        };

        ServiceWatcher(const std::string& type, const std::string& protocol, Retry retry = {},
                       Resolvers resolvers = {});
        ~ServiceWatcher();

        ServiceWatcher(const ServiceWatcher&) = delete;
        ServiceWatcher& operator=(const ServiceWatcher&) = delete;

        void Browse();
        void ClearPending();
        // The name this host publishes under, or "" for none. Instances
        // called so, or so but for a " #N" suffix as a collision renames it,
        // are listed but not followed: a follower's queries carry the other host's records
        // as known answers, which keeps that host from defending the name
        // against our probes, so that it loses its own name to us.
        void Claim(const std::string& name);
        // Every found instance name but own_name, newest first, each + "\n".
        std::string ServerNames(const std::string& own_name) const;
        // "host, port" of the newest instance called name; "none" if none.
        std::string ServerInfo(const std::string& name) const;
        // action: "Add", "Update" or "Remove".
        void UpdateService(const Service& service, const std::string& action);
        // Instances known (listed, being resolved or waiting for it), and
        // resolutions under way.
        std::size_t Known() const;
        std::size_t Resolving() const;

        static std::string InterfaceName(AvahiIfIndex index);

        // Handed to the client library; public so that tests can drive them.
        static void client_callback(AvahiClient* client, AvahiClientState state, void* watcher);
        static void browse_callback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                    AvahiBrowserEvent event, const char* name, const char* type,
                                    const char* domain, AvahiLookupResultFlags flags, void* watcher);
        static void resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                     AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                                     const char* type, const char* domain, const char* host_name,
                                     const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                                     AvahiLookupResultFlags flags, void* watcher);

        boost::signals2::signal<void(Service)> added;
        boost::signals2::signal<void(Service)> updated;
        boost::signals2::signal<void(Service)> removed;
        boost::signals2::signal<void(int, const std::string&)> error;

    private:
        // One announced instance: interface, IP protocol, instance name.
        struct Key
        {
            std::string interface_name;
            AvahiProtocol protocol;
            std::string name;

            bool operator<(const Key& other) const
            {
                return std::tie(interface_name, protocol, name) <
                       std::tie(other.interface_name, other.protocol, other.name);
            }
        };
        // What browsing told of one instance that has not left since.
        struct Announced
        {
            AvahiIfIndex interface = AVAHI_IF_UNSPEC;
            std::string type;
            std::string domain;
            // The resolution under way, or the resolver that found it and
            // stays to report a new host, address or port.
            AvahiServiceResolver* resolver = nullptr;
            bool following = false;
            bool waiting = false;
        };

        void BrowseLocked();
        void UpdateServiceLocked(const Service& service, const std::string& action);
        void Appeared(const Key& key, AvahiIfIndex interface, const char* type, const char* domain);
        void Vanished(const Key& key);
        void Resolve(const Key& key, Announced& announced);
        void ResolveWaiting();
        void Resolved(AvahiServiceResolver* resolver, const Service* result);
        bool Claimed(const std::string& name) const;
        void Forget();
        void Fail();
        int ClientError() const;
        void Report(int code, const std::string& text);

        std::string type;
        std::string protocol;
        bool browse_pending = false;
        ServiceList found;
        std::map<Key, Announced> announced;
        std::deque<Key> waiting;
        std::size_t resolving = 0;
        std::string claimed;
        Resolvers resolvers;
        // A browser of the current client exists: a new client browses again.
        bool browsing = false;
        // Brings a new client after the daemon or the bus went away (or was
        // never there, or stopped answering), so that a later daemon is still
        // browsed.
        AvahiClientKeeper keeper;
    };
}
