#pragma once

#include <avahi-common/address.h>

#include <cstdint>
#include <forward_list>
#include <list>
#include <string>

namespace Zeroconf
{
    // One found instance of a browsed service type.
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
        // The IP protocol over which it was announced.
        AvahiProtocol protocol = AVAHI_PROTO_UNSPEC;

        // One instance: same interface, protocol and instance name.
        bool SameInstance(const Service& other) const;
        // Worth an update of a listed instance.
        bool Differs(const Service& other) const;
    };

    // Found instances, newest first. Plain data: the watcher keeps one on its
    // poll's thread, and the server thread a copy that follows its changes.
    class ServiceList
    {
    public:
        enum class Change { None, Added, Updated, Removed };

        // action: "Add", "Update" or "Remove". Returns what happened, and
        // in `record` the added, the new or the removed record.
        Change Update(const Service& service, const std::string& action, Service& record);
        void Clear() { found.clear(); }
        bool Empty() const { return found.empty(); }
        std::size_t Size() const;
        bool Lists(const Service& instance) const;

        // Every instance name but own_name, newest first, each + "\n"; a name
        // seen over two protocols of one interface once. Names and hosts are
        // written for a reply (PeerName).
        std::string Names(const std::string& own_name) const;
        // "host, port" of the newest instance called name; "none" if none.
        std::string Info(const std::string& name) const;

        const std::forward_list<Service>& Entries() const { return found; }

    private:
        std::forward_list<Service> found;
    };
}
