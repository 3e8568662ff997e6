/*
 * Keeps one DhcpEntry per controller in a map keyed by the last three MAC bytes, and persists the
 * remembered assignments in the settings file. Record admits a requesting controller through
 * Heard, which caps the unassigned entries. Assign and Load cap the assigned ones through
 * RoomForAddress. Purge drops entries that stopped asking unless they hold a remembered address.
 * Save refuses until Load has once succeeded, so unread assignments are never overwritten.
 */
#include "netservices/dhcp_table.hpp"

#include <algorithm>
#include <stdexcept>

#include <boost/property_tree/ptree.hpp>

#include "broker/config_file.hpp"
#include "broker/settings_files.hpp"
#include "broker/shortage_error.hpp"

int DhcpTable::MacKey(const MacAddress& mac)
{
    // Controllers share the first three bytes, so the rest identifies one: bytes 01:02:03 give
    // 65536 + 512 + 3 = 66051.
    return mac[3] * 65536 + mac[4] * 256 + mac[5];
}

template <typename Predicate>
void DhcpTable::EraseWhere(Predicate erase)
{
    // erase returns the following item, which keeps the loop valid while removing.
    for (auto item = entries.begin(); item != entries.end();)
    {
        if (erase(item->second))
            item = entries.erase(item);
        else
            ++item;
    }
}

DhcpEntry* DhcpTable::Record(const BootpPacket& request, const std::string& interface_name,
                             const std::string& interface_address, bool foreign_server, Time now)
{
    DhcpEntry* const entry = Heard(request.Chaddr(), now);
    if (entry == nullptr)
        return nullptr;
    entry->packet.CopyRequest(request);
    entry->interface_name = interface_name;
    // The receiving interface's address becomes the server identifier, which SendReply later
    // matches against the interface list.
    entry->packet.SetServerIdText(interface_address);
    entry->last_seen = now;
    // Worked out again on each request, so an entry stops being ignored once no foreign server
    // answers on its interface.
    entry->ignored = entry->IsNewerModel() && foreign_server;
    return entry;
}

DhcpEntry* DhcpTable::Heard(const MacAddress& mac, Time now)
{
    const auto found = entries.find(MacKey(mac));
    if (found != entries.end())
        return &found->second;
    // No purge here: it would also erase an address assigned in advance to a
    // controller not heard yet, and the next newcomer would take it away. Room
    // comes only from controllers without an address that have stopped asking;
    // neither an assignment nor a controller still asking gives way to a newcomer.
    auto unassigned = [this] { return entries.size() - CountAssigned(); };
    // When full, only stale entries without an address are dropped. If that frees nothing, the
    // request is not recorded and gets no reply.
    if (unassigned() >= MaxUnassignedEntries)
    {
        EraseWhere([now](const DhcpEntry& entry) { return entry.packet.Yiaddr() == 0 && !Recent(entry, now); });
        if (unassigned() >= MaxUnassignedEntries)
            return nullptr;
    }
    // A new entry starts with last_seen as not_a_date_time; Record sets it right after.
    return &entries[MacKey(mac)];
}

DhcpEntry& DhcpTable::Assign(const MacAddress& mac, const std::string& address)
{
    // Clearing an address, or re-addressing a controller that already holds one, needs no room.
    if (StringToIp(address) != 0 && !RoomForAddress(MacKey(mac)))
        throw std::runtime_error("too many assignments");
    DhcpEntry& entry = entries[MacKey(mac)];
    entry.packet.SetChaddr(mac);
    // An empty address becomes 0, which clears the assignment.
    entry.packet.SetYiaddrText(address.empty() ? "0.0.0.0" : address);
    // Prepared as an offer so that SendReply can answer at once.
    entry.packet.SetMessageType(BootpPacket::Offer);
    return entry;
}

void DhcpTable::ClearAssignments()
{
    // Entries stay; the caller's Purge then drops those no longer asking.
    for (auto& item : entries)
        item.second.packet.SetYiaddr(0);
}

void DhcpTable::Erase(const MacAddress& mac)
{
    entries.erase(MacKey(mac));
}

void DhcpTable::Purge(Time now)
{
    EraseWhere([this, now](const DhcpEntry& entry) {
        // A remembered address keeps its entry however old; every other entry lives only while
        // recent.
        const bool kept = remember && entry.packet.Yiaddr() != 0;
        return !Recent(entry, now) && !kept;
    });
}

std::string DhcpTable::List() const
{
    std::string text;
    for (const auto& item : entries)
        if (!item.second.ignored)
            text += item.second.Format() + "\r\n";
    return text;
}

void DhcpTable::SetRemember(bool value)
{
    remember = value;
    if (!value)
        entries.clear();
}

void DhcpTable::Save(int timeout) const
{
    // Writing now would replace the file's assignments with an incomplete set.
    if (!loaded)
    {
        SettingsFiles::Say("cannot save the DHCP settings: the remembered assignments could not be read "
                           "just now; korvo.xml is left as it is");
        throw ShortageError("korvo.xml could not be read just now: the DHCP settings are not saved");
    }
    ConfigFile config;
    boost::property_tree::ptree& tree = config.Tree();
    // The whole section is rewritten; put then recreates the "dhcp" node, so get_child finds it.
    tree.erase("dhcp");
    tree.put("dhcp.timeout", timeout);
    boost::property_tree::ptree& dhcp = tree.get_child("dhcp");
    for (const auto& item : entries)
    {
        const BootpPacket& packet = item.second.packet;
        if (!remember || packet.Yiaddr() == 0)
            continue;
        boost::property_tree::ptree assign;
        assign.put("mac", MacToString(packet.Chaddr()));
        assign.put("ip", IpToString(packet.Yiaddr()));
        dhcp.add_child("assign", assign);
    }
    if (!config.Save())
        throw std::runtime_error("korvo.xml could not be saved");
}

bool DhcpTable::Load()
{
    try
    {
        const ConfigFile config;
        // A partial read leaves loaded false, so Save keeps refusing.
        if (!config.WhollyRead())
            return false;
        // Into a copy: a load cut short by a failed allocation changes nothing.
        std::map<int, DhcpEntry> merged = entries;
        bool assigned = false;
        if (const auto dhcp = config.TreeConst().get_child_optional("dhcp"))
        {
            for (const auto& child : *dhcp)
            {
                if (child.first != "assign")
                    continue;
                const std::string mac_text = child.second.get("mac", std::string());
                const std::string address = child.second.get("ip", std::string());
                MacAddress mac;
                // A file edited by hand may hold more than an "assign" could ever make.
                if (mac_text.empty() || address.empty() || !ParseMac(mac_text, mac) ||
                    !RoomForAddress(merged, MacKey(mac)))
                    continue;
                DhcpEntry& entry = merged[MacKey(mac)];
                entry.packet.SetChaddr(mac);
                entry.packet.SetYiaddrText(address);
                assigned = assigned || entry.packet.Yiaddr() != 0;
            }
        }
        entries.swap(merged);
        // Only remembered assignments are ever saved: finding one means remembering was on.
        if (assigned)
            remember = true;
        loaded = true;
        return true;
    }
    catch (const std::exception&)
    {
        // Most likely no memory: not loaded, and so nothing saved, until a later load.
        return false;
    }
}

bool DhcpTable::Recent(const DhcpEntry& entry, Time now)
{
    // An entry never heard, such as one loaded from the file, is never recent. With a lifetime of
    // 6, it is recent 5 seconds after its last request but not after 6.
    return !entry.last_seen.is_special() && (now - entry.last_seen).total_seconds() < entry.RequestLifetime();
}

bool DhcpTable::RoomForAddress(const std::map<int, DhcpEntry>& entries, int key)
{
    const auto existing = entries.find(key);
    const bool holds_one = existing != entries.end() && existing->second.packet.Yiaddr() != 0;
    // At the cap, a key that already holds an address still has room, since replacing its address
    // does not raise the count.
    return holds_one || CountAssigned(entries) < MaxAssignedEntries;
}

std::size_t DhcpTable::CountAssigned(const std::map<int, DhcpEntry>& entries)
{
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [](const auto& item) {
        return item.second.packet.Yiaddr() != 0;
    }));
}
