/*
 * Keeps the services discovered so far and turns browse events into changes. Update matches an
 * entry by interface, protocol and name, and reports in `record` what was added, changed or
 * removed. Newly added services go to the front of the list. Names and Info then render the list
 * for shell replies through PeerName.
 */
#include "service_list.hpp"

#include "utility/printable.hpp"

#include <iterator>
#include <vector>

namespace Zeroconf
{
    bool Service::SameInstance(const Service& other) const
    {
        return interface_name == other.interface_name && protocol == other.protocol && name == other.name;
    }

    bool Service::Differs(const Service& other) const
    {
        return host_name != other.host_name || port != other.port || address != other.address ||
               text != other.text;
    }

    ServiceList::Change ServiceList::Update(const Service& service, const std::string& action, Service& record)
    {
        // Any other action adds nothing. On a match it falls through both branches, and on no
        // match it ends as None below.
        const bool adds = action == "Add" || action == "Update";
        for (Service& entry : found)
        {
            if (!entry.SameInstance(service))
                continue;
            if (action == "Remove")
            {
                record = entry;
                // The entry is copied out first because the removal destroys it. Every entry of
                // the same instance goes, not only this one.
                found.remove_if([&record](const Service& other) { return other.SameInstance(record); });
                return Change::Removed;
            }
            if (adds)
            {
                // An unchanged repeat leaves record untouched and reports None.
                if (!entry.Differs(service))
                    return Change::None;
                entry = service;
                record = service;
                return Change::Updated;
            }
        }
        if (!adds)
            return Change::None;
        // Pushed to the front, so among same-named services Info finds the most recently added one
        // first.
        found.push_front(service);
        record = service;
        return Change::Added;
    }

    std::size_t ServiceList::Size() const
    {
        return static_cast<std::size_t>(std::distance(found.begin(), found.end()));
    }

    bool ServiceList::Lists(const Service& instance) const
    {
        for (const Service& entry : found)
            if (entry.SameInstance(instance))
                return true;
        return false;
    }

    std::string ServiceList::Names(const std::string& own_name) const
    {
        std::string names;
        std::vector<const Service*> told;
        for (const Service& service : found)
        {
            if (service.name == own_name)
                continue;
            bool again = false;
            // An instance seen on several protocols of one interface is listed only once. The
            // check is linear in the names already listed.
            for (const Service* earlier : told)
                again = again || (earlier->interface_name == service.interface_name && earlier->name == service.name);
            if (again)
                continue;
            told.push_back(&service);
            // Announced by any host: no name may split or end the reply it stands in.
            names += PeerName(service.name) + "\n";
        }
        return names;
    }

    std::string ServiceList::Info(const std::string& name) const
    {
        for (const Service& service : found)
            if (service.name == name)
                return PeerName(service.host_name) + ", " + std::to_string(service.port);
        return "none";
    }
}
