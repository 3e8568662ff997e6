#pragma once

#include <cstddef>
#include <map>
#include <string>

#include <boost/date_time/posix_time/ptime.hpp>

#include "netservices/bootp_packet.hpp"
#include "netservices/dhcp_entry.hpp"

// The DHCP responder's record of the controllers: who asked, where and when,
// and the addresses assigned to them, kept within bounds and stored in the
// settings file. No sockets and no clock: the responder passes the time in.
class DhcpTable
{
public:
    using Time = boost::posix_time::ptime;

    // Anyone on the controllers' network can make up maker MACs: at most this
    // many controllers without an address are recorded at a time.
    static constexpr std::size_t MaxUnassignedEntries = 1024;
    // Anyone who reaches the shell can assign, and remembered assignments are
    // saved: at most this many entries hold an address.
    static constexpr std::size_t MaxAssignedEntries = 1024;

    // MAC addresses alike in their last three bytes share one entry.
    static int MacKey(const MacAddress& mac);

    // A controller's request, heard on that interface, where `foreign_server`
    // tells whether another DHCP server answers. Returns its entry; none when
    // the controller is new and the table holds as many unassigned controllers
    // still asking as it may.
    DhcpEntry* Record(const BootpPacket& request, const std::string& interface_name,
                      const std::string& interface_address, bool foreign_server, Time now);
    // Gives the entry of that MAC the address (none when empty or not an
    // address) and an OFFER to send. Throws std::runtime_error, changing
    // nothing, when the address would go to an entry without one while
    // MaxAssignedEntries entries hold one already.
    DhcpEntry& Assign(const MacAddress& mac, const std::string& address);
    void ClearAssignments();
    void Erase(const MacAddress& mac);
    // Erases the entries that have stopped asking, unless they hold an
    // address that is remembered.
    void Purge(Time now);
    // One line per entry that is not ignored, each ending in "\r\n".
    std::string List() const;

    bool Remember() const { return remember; }
    // Switching it off forgets every entry.
    void SetRemember(bool value);

    // Replaces "dhcp" in the settings: the timeout and, while remembering,
    // every assignment. Until a Load has read the settings it throws
    // ShortageError and writes nothing: written from what the table holds,
    // korvo.xml would lose the assignments that could not be read.
    void Save(int timeout) const;
    // Reads the remembered assignments into the table; never writes the
    // settings. False, changing nothing, when the settings could not be read
    // (they may hold assignments): the table is then not loaded.
    bool Load();
    bool Loaded() const { return loaded; }

    const std::map<int, DhcpEntry>& Entries() const { return entries; }

private:
    // Whether the entry asked within its model's lifetime.
    static bool Recent(const DhcpEntry& entry, Time now);
    // The entry of a controller that asks, within the bound on unassigned ones.
    DhcpEntry* Heard(const MacAddress& mac, Time now);
    // Whether the entry of that key may hold an address.
    bool RoomForAddress(int key) const { return RoomForAddress(entries, key); }
    static bool RoomForAddress(const std::map<int, DhcpEntry>& entries, int key);
    std::size_t CountAssigned() const { return CountAssigned(entries); }
    static std::size_t CountAssigned(const std::map<int, DhcpEntry>& entries);
    template <typename Predicate>
    void EraseWhere(Predicate erase);

    bool remember = false;
    bool loaded = false;
    std::map<int, DhcpEntry> entries;
};
