#pragma once

#include "avahi_client_keeper.hpp"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>

#include <boost/signals2/signal.hpp>

#include <cstdint>
#include <forward_list>
#include <list>
#include <string>

namespace Zeroconf
{
    // Browses for DNS-SD instances of one type, resolves each to host, IPv4
    // address and port, and keeps what it found. The library calls back on
    // the poll's one thread with the poll's lock held; the public operations
    // take that lock, so signal handlers must not call them.
    class ServiceWatcher
    {
    public:
        struct Service
        {
            std::string host_name;
            std::string name;
            std::string type;
            std::int32_t port = 0;
            std::string address;
            std::string text;
            std::string interface_name;
            std::list<std::string> texts;
            std::int32_t values[3] = {0, 0, 0};

            // One instance: same interface and same instance name.
            bool SameInstance(const Service& other) const;
            // Worth an update of a listed instance.
            bool Differs(const Service& other) const;
        };

        ServiceWatcher(const std::string& type, const std::string& protocol);
        ~ServiceWatcher();

        ServiceWatcher(const ServiceWatcher&) = delete;
        ServiceWatcher& operator=(const ServiceWatcher&) = delete;

        void Browse();
        void ClearPending();
        // Every found instance name but own_name, newest first, each + "\n".
        std::string ServerNames(const std::string& own_name) const;
        // "host, port" of the newest instance called name; "none" if none.
        std::string ServerInfo(const std::string& name) const;
        // action: "Add", "Update" or "Remove".
        void UpdateService(const Service& service, const std::string& action);

        static std::string InterfaceName(AvahiIfIndex index);

        boost::signals2::signal<void(Service)> added;
        boost::signals2::signal<void(Service)> updated;
        boost::signals2::signal<void(Service)> removed;
        boost::signals2::signal<void(int, const std::string&)> error;

    private:
        void BrowseLocked();
        void UpdateServiceLocked(const Service& service, const std::string& action);
        void Fail();
        void Report(int code, const std::string& text);

        static void client_callback(AvahiClient* client, AvahiClientState state, void* watcher);
        static void browse_callback(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                                    AvahiBrowserEvent event, const char* name, const char* type,
                                    const char* domain, AvahiLookupResultFlags flags, void* watcher);
        static void resolve_callback(AvahiServiceResolver* resolver, AvahiIfIndex interface,
                                     AvahiProtocol protocol, AvahiResolverEvent event, const char* name,
                                     const char* type, const char* domain, const char* host_name,
                                     const AvahiAddress* address, std::uint16_t port, AvahiStringList* txt,
                                     AvahiLookupResultFlags flags, void* watcher);

        std::string type;
        std::string protocol;
        bool browse_pending = false;
        std::forward_list<Service> found;
        // A browser of the current client exists: a new client browses again.
        bool browsing = false;
        // Brings a new client after the daemon or the bus went away (or was
        // never there), so that a later daemon is still browsed.
        AvahiClientKeeper keeper;
    };
}
