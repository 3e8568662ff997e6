// The BOOTP/DHCP responder's handling of datagrams from the network
// (DhcpServer::HandleDatagram, at the packet's fixed offsets), mixed with the
// shell's assignments, listings, the remember switch, listening and the
// passing of time, all through the responder's seams (interfaces, clock,
// sender); the text conversions of the packet module ride along.
//
// Checks: nothing fails; a reply goes only to a MAC that was assigned an
// address, carries the address last assigned to it, and leaves from the
// interface on which the responder last took a request of that controller; a
// probe is a DISCOVER; MAC and address texts convert back to what they were
// made from.

#include "broker/locations.hpp"
#include "fuzz_support.hpp"
#include "network_guard.hpp"
#include "netservices/bootp_packet.hpp"
#include "netservices/dhcp_server.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <boost/asio/io_context.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace
{
    using boost::posix_time::ptime;

    struct Interface
    {
        const char* name;
        const char* address;
        const char* netmask;
    };

    // "lo" can really be bound in the target's own network namespace, so
    // listening and probing open sockets; the others exist only in the list.
    const Interface Interfaces[] = {
        {"lo", "127.0.0.5", "255.0.0.0"},
        {"eth9", "10.1.2.3", "255.255.255.0"},
        {"br-test", "192.168.77.1", "255.255.0.0"},
    };
    const char* const Names[] = {"lo", "eth9", "br-test", "wlan0"};
    const char* const Addresses[] = {"127.0.0.5", "10.1.2.3", "192.168.77.1", "10.9.9.9", "bogus"};

    std::vector<NetInterface> InterfaceList()
    {
        std::vector<NetInterface> list;
        unsigned char n = 1;
        for (const Interface& i : Interfaces)
        {
            NetInterface record;
            record.name = i.name;
            record.address = i.address;
            record.netmask = i.netmask;
            record.mac = {0x02, 0x00, 0x00, 0x00, 0x00, n++};
            list.push_back(record);
        }
        return list;
    }

    struct Sent
    {
        std::string from;
        unsigned short port;
        BootpPacket packet;
        unsigned short to_port;
    };

    std::string Hex(const std::string& text)
    {
        return fuzz::Printable(text);
    }
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::RequireIsolatedNetwork();
    fuzz::UsePrivateSettingsFolder();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    // Every input starts from an empty settings file.
    std::remove(Locations::SettingsFile("korvo.xml").c_str());

    boost::asio::io_context io;
    {
        ptime now(boost::gregorian::date(2024, 1, 1));
        std::vector<Sent> sent;
        const auto dhcp = boost::make_shared<DhcpServer>(io);
        dhcp->SetInterfaceSource([](std::vector<NetInterface>& list) {
            list = InterfaceList();
            return true;
        });
        dhcp->SetClock([&now] { return now; });
        dhcp->SetSender([&sent](const std::string& address, unsigned short port, const BootpPacket& packet,
                                unsigned short to_port) {
            sent.push_back(Sent{address, port, packet, to_port});
            return true;
        });

        // What the responder must have been told, per MAC key.
        std::map<int, std::uint32_t> assigned;
        std::map<int, std::string> heard_on;

        while (provider.remaining_bytes() > 0)
        {
            const std::size_t sent_before = sent.size();
            switch (provider.ConsumeIntegralInRange(0, 9))
            {
            case 0:
            case 1:
            case 2:
            case 3:
            {
                // A datagram as the socket's receive leaves it: clamped to the packet, the rest zero.
                const bool controller = provider.ConsumeBool();
                const std::size_t length = provider.ConsumeIntegralInRange<std::size_t>(0, 400);
                const std::string bytes = provider.ConsumeBytesAsString(length);
                const std::size_t interface = provider.ConsumeIntegralInRange<std::size_t>(0, 3);
                const bool probe_socket = provider.ConsumeBool();
                BootpPacket packet;
                std::memset(packet.Data(), 0, packet.Size());
                std::memcpy(packet.Data(), bytes.data(), std::min(bytes.size(), packet.Size()));
                std::size_t count = std::min(bytes.size(), packet.Size());
                if (controller && count >= 31)
                {
                    packet.Data()[28] = 0x02;
                    packet.Data()[29] = 0x6B;
                    packet.Data()[30] = 0x3D;
                }
                const std::string address = interface < 3 ? Interfaces[interface].address : "10.9.9.9";
                dhcp->HandleDatagram(packet, count, Names[interface], address, probe_socket);

                // Where the responder now knows the controller to be, if it took the datagram as its request.
                const int key = DhcpTable::MacKey(packet.Chaddr());
                const auto entry = dhcp->Table().Entries().find(key);
                if (entry != dhcp->Table().Entries().end() && entry->second.last_seen == now &&
                    entry->second.interface_name == Names[interface] &&
                    entry->second.packet.Chaddr() == packet.Chaddr())
                    heard_on[key] = address;
                break;
            }
            case 4:
            {
                // "assign": a MAC text and an address text, often well formed.
                std::string mac_text = provider.ConsumeRandomLengthString(24);
                if (provider.ConsumeBool() && !heard_on.empty())
                {
                    char text[32];
                    const int key = heard_on.begin()->first;
                    std::snprintf(text, sizeof text, "02:6B:3D:%02X:%02X:%02X", key >> 16, (key >> 8) & 0xFF,
                                  key & 0xFF);
                    mac_text = text;
                }
                std::string address = provider.ConsumeBool() ? provider.ConsumeRandomLengthString(20)
                                                             : provider.PickValueInArray(Addresses);
                dhcp->Assign(mac_text, address);

                MacAddress mac{};
                if (mac_text.empty())
                    for (auto& item : assigned)
                        item.second = 0;
                else if (ParseMac(mac_text, mac))
                {
                    assigned[DhcpTable::MacKey(mac)] = StringToIp(address.empty() ? "0.0.0.0" : address);
                    MacAddress again{};
                    fuzz::Check(ParseMac(MacToString(mac), again) && again == mac,
                                "a MAC address does not survive its text", mac_text);
                }
                const std::uint32_t ip = StringToIp(address);
                fuzz::Check(ip == 0 || StringToIp(IpToString(ip)) == ip, "an address does not survive its text",
                            Hex(address));
                break;
            }
            case 5:
                dhcp->List();
                break;
            case 6:
            {
                const bool remember = provider.ConsumeBool();
                dhcp->SetRemember(remember);
                if (!remember)
                    assigned.clear();
                break;
            }
            case 7:
                now += boost::posix_time::seconds(provider.ConsumeIntegralInRange(0, 120));
                break;
            case 8:
                dhcp->Listen(provider.PickValueInArray({-1, 0, 5000}));
                break;
            default:
                dhcp->Stop();
                break;
            }

            for (std::size_t i = sent_before; i < sent.size(); ++i)
            {
                const Sent& s = sent[i];
                if (s.to_port == DhcpServer::ServerPort)
                {
                    fuzz::Check(s.packet.Op() == 1 && s.packet.MessageType() == BootpPacket::Discover &&
                                    s.packet.Xid() == DhcpServer::ProbeXid,
                                "a probe that is no DISCOVER");
                    continue;
                }
                fuzz::Check(s.to_port == DhcpServer::ClientPort && s.port == DhcpServer::ServerPort,
                            "a reply on the wrong ports");
                const int key = DhcpTable::MacKey(s.packet.Chaddr());
                fuzz::Check(s.packet.Op() == 2, "a reply that is no BOOTREPLY");
                fuzz::Check(s.packet.Yiaddr() != 0 && assigned.count(key) && assigned[key] == s.packet.Yiaddr(),
                            "a reply with an address that was not assigned to that controller",
                            MacToString(s.packet.Chaddr()) + " got " + IpToString(s.packet.Yiaddr()));
                fuzz::Check(heard_on.count(key) && heard_on[key] == s.from,
                            "a reply from another interface than the controller was heard on",
                            MacToString(s.packet.Chaddr()) + " from " + s.from);
            }
        }
        dhcp->Stop();
    }
    return 0;
}
