/*
 * Looks up a controller's model row from a code carried in its packet, formats an entry as one
 * list line, and turns an entry's packet into the reply to send. MakeReply changes the entry's own
 * packet, returns a copy of it, and then puts the server identifier back into the entry.
 */
#include "netservices/dhcp_entry.hpp"

const ControllerModel& ModelOf(unsigned char model_code)
{
    static const ControllerModel models[] = {
        {"VTR5810", false, true, 6},     // 0
        {"VTR6623", false, true, 6},     // 8
        {"PLX3391", false, true, 6},     // 16
        {"WNQ8842", false, true, 6},     // 24
        {"VTR7150", true, true, 6},      // 32
        {"HQL92051", true, true, 6},     // 40
        {"VTRK527", true, true, 6},      // 48
        {"VTR7298", true, true, 6},      // 56
        {"VTR61844", true, true, 6},     // 64
        {"VTR63917", true, true, 6},     // 72
        {"VTR64270", true, true, 6},     // 80
        {"VTR5946", true, false, 61},    // 88
    };
    static const ControllerModel other = {"Tarvo Ethernet Controller", false, false, 61};

    // Only multiples of 8 below 8 times the row count name a row. For example, 40 gives row 5; 41,
    // and 96 (96 / 8 = 12, past the last row), give the generic row.
    if (model_code % 8 != 0 || model_code / 8 >= sizeof models / sizeof models[0])
        return other;
    return models[model_code / 8];
}

std::string DhcpEntry::Format() const
{
    const MacAddress mac = packet.Chaddr();
    // The serial is the last two MAC bytes as one big-endian number: bytes 0x01 and 0x2C give 300.
    const unsigned serial = mac[4] * 256u + mac[5];
    return ModelName() + ", " + std::to_string(serial) + ", " + MacToString(mac) + ", " + interface_name +
           ", " + IpToString(packet.ServerId()) + ", " + IpToString(packet.Yiaddr());
}

BootpPacket MakeReply(DhcpEntry& entry, const std::string& netmask)
{
    constexpr std::uint32_t LeaseSeconds = 86400;
    BootpPacket& packet = entry.packet;
    // Saved first because the BOOTP path clears the server identifier from the entry's packet.
    const std::uint32_t server_id = packet.ServerId();
    packet.SetOp(2);
    if (entry.IsBootpModel())
    {
        packet.ClearMessageType();
        packet.ClearServerId();
    }
    else
    {
        if (packet.MessageType() == 0)
            packet.ClearMessageType();
        packet.SetLeaseTime(LeaseSeconds);
        packet.SetSubnetMask(netmask);
        packet.SetEnd();
    }
    // Copied before the identifier is restored, so a BOOTP model's reply goes out without it.
    const BootpPacket reply = packet;
    packet.SetServerId(server_id);
    return reply;
}
