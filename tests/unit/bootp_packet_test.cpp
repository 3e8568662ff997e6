/*
 * Checks a fixed 326-byte BOOTP/DHCP packet buffer and the helpers built on it. Setters write
 * big-endian fields and option slots at fixed offsets, accessors read them back, and CopyRequest
 * takes only a few bytes from a request. MakeDiscover and MakeReply build whole packets, and
 * DhcpEntry derives a controller model from the fourth hardware-address byte. Most tests compare
 * every byte against ResetBytes with the expected changes applied, so a stray write anywhere in
 * the buffer fails. The text conversions for IP and MAC addresses are checked in both directions,
 * including the inputs they refuse.
 */
#include "netservices/bootp_packet.hpp"
#include "netservices/dhcp_entry.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>

namespace
{
    using Bytes = std::vector<unsigned char>;

    // Copies Data() through Data() + Size() into a vector, so gtest compares and prints whole
    // packets rather than single fields.
    Bytes BytesOf(const BootpPacket& packet)
    {
        return Bytes(packet.Data(), packet.Data() + packet.Size());
    }

    // A fresh packet: zero everywhere but hardware type, address length,
    // broadcast flag and magic cookie.
    Bytes ResetBytes()
    {
        // Offsets run from 0 to 325. Options begin at 240, right after the cookie, and 325 is the
        // byte SetEnd later sets to 255.
        Bytes bytes(326, 0);
        bytes[1] = 1;
        bytes[2] = 6;
        bytes[10] = 0x80;
        bytes[236] = 99;
        bytes[237] = 130;
        bytes[238] = 83;
        bytes[239] = 99;
        return bytes;
    }

    // The two addresses differ only in byte 3, which ModelCode reads. 0x58 (88) is a DHCP model in
    // the table below, and 0 is a BOOTP-only model.
    const MacAddress controller88 = {0x02, 0x6B, 0x3D, 0x58, 0x01, 0x02};
    const MacAddress controller0 = {0x02, 0x6B, 0x3D, 0x00, 0x01, 0x02};

    // Reset must return the buffer to the same bytes a new packet has, undoing header fields,
    // options and the end marker alike.
    TEST(BootpPacket, FreshPacketHoldsOnlyTheFixedFields)
    {
        BootpPacket packet;
        EXPECT_EQ(packet.Size(), 326u);
        EXPECT_EQ(BytesOf(packet), ResetBytes());
        // Byte 325 stays 0 until SetEnd writes 255 there, as the "end" case below shows.
        EXPECT_EQ(packet.Data()[325], 0) << "no end option until SetEnd";

        packet.SetXid(0x01020304);
        packet.SetYiaddr(0x0A000001);
        packet.SetEnd();
        // A header field, an option-free field and the end marker were set, so Reset is shown to
        // clear all three kinds of change.
        packet.Reset();
        EXPECT_EQ(BytesOf(packet), ResetBytes());
    }

    // Each setter writes exactly its bytes, big-endian, and nothing else.
    TEST(BootpPacket, SettersWriteTheirOffsets)
    {
        // Each case applies one setter to a new packet and lists the only bytes allowed to differ
        // from ResetBytes, with the value each must hold.
        struct Case
        {
            const char* what;
            void (*apply)(BootpPacket&);
            std::vector<std::pair<std::size_t, unsigned char>> changed;
        };
        // Options sit in fixed slots rather than being appended: type at 240, server id at 243,
        // lease at 249, mask at 255. For example, a lease of 86400 is 0x00015180, stored as 0x00
        // 0x01 0x51 0x80, and 0xC0A80132 becomes 192, 168, 1, 50.
        const std::vector<Case> cases = {
            {"op", [](BootpPacket& p) { p.SetOp(2); }, {{0, 2}}},
            {"xid", [](BootpPacket& p) { p.SetXid(0xDEADBEEF); }, {{4, 0xDE}, {5, 0xAD}, {6, 0xBE}, {7, 0xEF}}},
            {"yiaddr", [](BootpPacket& p) { p.SetYiaddr(0xC0A80132); }, {{16, 192}, {17, 168}, {18, 1}, {19, 50}}},
            {"yiaddr text", [](BootpPacket& p) { p.SetYiaddrText("10.1.2.3"); }, {{16, 10}, {17, 1}, {18, 2}, {19, 3}}},
            {"chaddr", [](BootpPacket& p) { p.SetChaddr(controller88); },
             {{28, 0x02}, {29, 0x6B}, {30, 0x3D}, {31, 0x58}, {32, 0x01}, {33, 0x02}}},
            {"message type", [](BootpPacket& p) { p.SetMessageType(5); }, {{240, 53}, {241, 1}, {242, 5}}},
            {"server id", [](BootpPacket& p) { p.SetServerId(0xC0A8010A); },
             {{243, 54}, {244, 4}, {245, 192}, {246, 168}, {247, 1}, {248, 10}}},
            {"server id text", [](BootpPacket& p) { p.SetServerIdText("192.168.1.10"); },
             {{243, 54}, {244, 4}, {245, 192}, {246, 168}, {247, 1}, {248, 10}}},
            {"lease", [](BootpPacket& p) { p.SetLeaseTime(86400); },
             {{249, 51}, {250, 4}, {251, 0x00}, {252, 0x01}, {253, 0x51}, {254, 0x80}}},
            {"mask", [](BootpPacket& p) { p.SetSubnetMask("255.255.255.0"); },
             {{255, 1}, {256, 4}, {257, 255}, {258, 255}, {259, 255}, {260, 0}}},
            {"end", [](BootpPacket& p) { p.SetEnd(); }, {{325, 255}}},
        };
        // A new packet for each case keeps one setter's bytes from hiding another's, and
        // SCOPED_TRACE names the case in any failure message.
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.what);
            BootpPacket packet;
            c.apply(packet);
            Bytes expected = ResetBytes();
            for (const auto& change : c.changed)
                expected[change.first] = change.second;
            EXPECT_EQ(BytesOf(packet), expected);
        }
    }

    // ModelCode is expected to be 0x58 because SetChaddr put controller88's byte 3, offset 31, at
    // that value.
    TEST(BootpPacket, AccessorsReadBackAndClearsZero)
    {
        BootpPacket packet;
        packet.SetXid(0x89ABCDEF);
        packet.SetYiaddr(0xC0A80132);
        packet.SetChaddr(controller88);
        packet.SetMessageType(3);
        packet.SetServerId(0xC0A8010A);
        EXPECT_EQ(packet.Xid(), 0x89ABCDEFu);
        EXPECT_EQ(packet.Yiaddr(), 0xC0A80132u);
        EXPECT_EQ(packet.Chaddr(), controller88);
        EXPECT_EQ(packet.ModelCode(), 0x58);
        EXPECT_EQ(packet.MessageType(), 3);
        EXPECT_EQ(packet.ServerId(), 0xC0A8010Au);

        // Clearing removes each whole slot, code and length bytes included, so offsets 240 through
        // 248 must all be zero again.
        packet.ClearMessageType();
        packet.ClearServerId();
        for (std::size_t i = 240; i <= 248; ++i)
            EXPECT_EQ(packet.Data()[i], 0) << "byte " << i;
        EXPECT_EQ(packet.ServerId(), 0u);

        // 300 does not fit in an octet, so StringToIp gives 0 and the setter stores 0 rather than
        // leaving the old address.
        packet.SetYiaddrText("192.168.1.300");
        EXPECT_EQ(packet.Yiaddr(), 0u) << "an address that does not parse clears the field";
    }

    // The reply first gets its own yiaddr and server id, so the test shows that CopyRequest
    // overwrites only the listed request bytes and keeps the rest.
    TEST(BootpPacket, CopyRequestTakesXidMacAndTypeOnly)
    {
        BootpPacket request;
        // The repeating pattern 0xA0 to 0xA6 makes every request byte nonzero, so each copied byte
        // can be told apart from the reply's own.
        for (std::size_t i = 0; i < request.Size(); ++i)
            request.Data()[i] = static_cast<unsigned char>(0xA0 + i % 7);

        BootpPacket reply;
        reply.SetYiaddr(0xC0A80132);
        reply.SetServerId(0xC0A8010A);
        Bytes expected = BytesOf(reply);
        // Xid at 4 to 7, chaddr at 28 to 33 and only the value byte 242 of the message-type slot
        // come from the request. The code and length bytes at 240 and 241 stay as the reply had
        // them.
        for (std::size_t i : {4, 5, 6, 7, 28, 29, 30, 31, 32, 33, 242})
            expected[i] = request.Data()[i];

        reply.CopyRequest(request);
        EXPECT_EQ(BytesOf(reply), expected);
    }

    // A discover has op 1, the given xid and MAC, and the type option holding 1, with no server
    // id, lease, mask or end marker.
    TEST(BootpPacket, DiscoverCarriesNoOptionButItsType)
    {
        const MacAddress mac = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
        const BootpPacket discover = MakeDiscover(mac, 0x11223344);
        Bytes expected = ResetBytes();
        expected[0] = 1;
        expected[4] = 0x11, expected[5] = 0x22, expected[6] = 0x33, expected[7] = 0x44;
        for (std::size_t i = 0; i < 6; ++i)
            expected[28 + i] = mac[i];
        expected[240] = 53, expected[241] = 1, expected[242] = 1;
        EXPECT_EQ(BytesOf(discover), expected);
    }

    TEST(TextConversions, IpAddresses)
    {
        const std::vector<std::pair<std::string, std::uint32_t>> both_ways = {
            {"0.0.0.0", 0}, {"192.168.1.10", 0xC0A8010A}, {"255.255.255.255", 0xFFFFFFFF}, {"10.0.0.1", 0x0A000001}};
        for (const auto& c : both_ways)
        {
            EXPECT_EQ(StringToIp(c.first), c.second) << c.first;
            EXPECT_EQ(IpToString(c.second), c.first);
        }
        // The last input has length 12 and holds a NUL after a valid address. The whole string
        // must count, so trailing bytes after the NUL make the parse fail.
        for (const std::string& bad : std::vector<std::string>{"", "192.168.1", "192.168.1.300", "192.168.1.1 ", " 192.168.1.1", "a.b.c.d",
                                      "192.168.1.1.1", "0x1.2.3.4", std::string("1.2.3.4\0junk", 12)})
            EXPECT_EQ(StringToIp(bad), 0u) << bad;
    }

    // Each byte is written as two uppercase hex digits, zero-padded, with colons between bytes.
    TEST(TextConversions, MacToStringIsUpperCaseWithColons)
    {
        EXPECT_EQ(MacToString(controller88), "02:6B:3D:58:01:02");
        EXPECT_EQ(MacToString({0xFF, 0xAB, 0, 0x0C, 0xDE, 0x10}), "FF:AB:00:0C:DE:10");
    }

    // Either ':' or '-' may separate the six fields, and a field may have fewer than two digits.
    TEST(TextConversions, ParseMac)
    {
        const MacAddress target = {0x02, 0x6B, 0x3D, 0x20, 0x01, 0x02};
        const std::vector<std::string> good = {
            "02:6b:3d:20:01:02", "02-6B-3D-20-01-02", "2:6b:3d:20:1:2",
            "102:6B:3D:20:01:02",                     // a field keeps its low 8 bits
            "0x02:0x6B:0x3D:0x20:0x01:0x02",          // as sscanf reads %x
            " 02: 6b: 3d: 20: 01: 02",
            "02:6B:3D:20:01:02:99 and more",          // nothing after the sixth field counts
        };
        for (const std::string& text : good)
        {
            MacAddress mac{};
            EXPECT_TRUE(ParseMac(text, mac)) << text;
            EXPECT_EQ(mac, target) << text;
        }

        const MacAddress untouched = {9, 9, 9, 9, 9, 9};
        // These are refused: mixed separators, five fields, dotted groups, a non-hex field,
        // blank-only separators and the empty string.
        for (const std::string& text : std::vector<std::string>{"", "02:6B:3D:20:01", "026B.3D20.0102", "02-6B:3D:20:01:02", "zz:6b:3d:20:01:02",
                                       "02 6B 3D 20 01 02"})
        {
            // Presetting all nines shows that a failed parse writes nothing into the output
            // address.
            MacAddress mac = untouched;
            EXPECT_FALSE(ParseMac(text, mac)) << text;
            EXPECT_EQ(mac, untouched) << text;
        }
    }

    // Codes 0 to 24 are older BOOTP models, 32 to 80 are newer BOOTP models, and 88 is newer but
    // not BOOTP. BOOTP models have a request lifetime of 6, and every other code has 61. Unlisted
    // codes, including ones between the multiples of 8, get the generic name and count as neither
    // newer nor BOOTP.
    TEST(ControllerModels, Table)
    {
        struct Row
        {
            unsigned char code;
            const char* name;
            bool newer;
            bool bootp;
            int lifetime;
        };
        const char* const other = "Tarvo Ethernet Controller";
        const Row rows[] = {
            {0, "VTR5810", false, true, 6},    {8, "VTR6623", false, true, 6},   {16, "PLX3391", false, true, 6},
            {24, "WNQ8842", false, true, 6},   {32, "VTR7150", true, true, 6},   {40, "HQL92051", true, true, 6},
            {48, "VTRK527", true, true, 6},    {56, "VTR7298", true, true, 6},   {64, "VTR61844", true, true, 6},
            {72, "VTR63917", true, true, 6},   {80, "VTR64270", true, true, 6},  {88, "VTR5946", true, false, 61},
            {1, other, false, false, 61},      {4, other, false, false, 61},     {33, other, false, false, 61},
            {96, other, false, false, 61},     {255, other, false, false, 61},   {0x87, other, false, false, 61},
        };
        for (const Row& row : rows)
        {
            DhcpEntry entry;
            // Only byte 3 of the address varies, so each row tests the code alone.
            entry.packet.SetChaddr({0x02, 0x6B, 0x3D, row.code, 0, 1});
            SCOPED_TRACE(int(row.code));
            EXPECT_EQ(entry.ModelName(), row.name);
            EXPECT_EQ(entry.IsNewerModel(), row.newer);
            EXPECT_EQ(entry.IsBootpModel(), row.bootp);
            EXPECT_EQ(entry.RequestLifetime(), row.lifetime);
        }
    }

    // The second field is the last two address bytes read as one big-endian number: 0x01, 0x02
    // gives 258, and 0xFF, 0xFF gives 65535. The fields after it are the MAC, the interface name,
    // the server id and yiaddr.
    TEST(DhcpEntryFormat, ListingLine)
    {
        DhcpEntry entry;
        // A default entry has no last-seen time and is not ignored, and its empty interface name
        // leaves a blank field between two commas.
        EXPECT_TRUE(entry.last_seen.is_not_a_date_time());
        EXPECT_FALSE(entry.ignored);
        entry.packet.SetChaddr({0x02, 0x6B, 0x3D, 0x20, 0x01, 0x02});
        EXPECT_EQ(entry.Format(), "VTR7150, 258, 02:6B:3D:20:01:02, , 0.0.0.0, 0.0.0.0");

        entry.interface_name = "eth0";
        entry.packet.SetServerIdText("192.168.1.10");
        entry.packet.SetYiaddrText("192.168.1.50");
        EXPECT_EQ(entry.Format(), "VTR7150, 258, 02:6B:3D:20:01:02, eth0, 192.168.1.10, 192.168.1.50");

        entry.packet.SetChaddr({0x02, 0x6B, 0x3D, 0x04, 0xFF, 0xFF});
        EXPECT_EQ(entry.Format(), "Tarvo Ethernet Controller, 65535, 02:6B:3D:04:FF:FF, eth0, 192.168.1.10, 192.168.1.50");
    }

    DhcpEntry Asking(const MacAddress& mac, unsigned char type)
    {
        DhcpEntry entry;
        entry.packet.SetChaddr(mac);
        entry.packet.SetXid(0x01020304);
        entry.packet.SetServerIdText("192.168.77.1");
        entry.packet.SetYiaddrText("192.168.77.50");
        if (type != 0)
            entry.packet.SetMessageType(type);
        return entry;
    }

    // Code 88 is a DHCP model, so the reply has op 2 and, at 240, the type, server id, a lease of
    // 86400 s (0x00015180) and the mask from the text argument, with 255 at 325.
    TEST(Reply, DhcpModelGetsLeaseMaskAndEnd)
    {
        DhcpEntry entry = Asking(controller88, BootpPacket::Offer);
        const Bytes reply = BytesOf(MakeReply(entry, "255.255.255.0"));

        Bytes expected = ResetBytes();
        expected[0] = 2;
        expected[4] = 1, expected[5] = 2, expected[6] = 3, expected[7] = 4;
        expected[16] = 192, expected[17] = 168, expected[18] = 77, expected[19] = 50;
        for (std::size_t i = 0; i < 6; ++i)
            expected[28 + i] = controller88[i];
        const Bytes options = {53, 1, 2, 54, 4, 192, 168, 77, 1, 51, 4, 0, 1, 0x51, 0x80, 1, 4, 255, 255, 255, 0};
        std::copy(options.begin(), options.end(), expected.begin() + 240);
        expected[325] = 255;
        EXPECT_EQ(reply, expected);
        // MakeReply also writes the reply into entry.packet, so the next request starts from these
        // bytes.
        EXPECT_EQ(BytesOf(entry.packet), expected) << "the entry keeps the reply it was given";
    }

    // Code 0 is a BOOTP model, so every option byte from 240 to 325 must be zero. The entry still
    // keeps its server id, and its message type reads 0. ASSERT stops at the first nonzero byte
    // instead of reporting up to 86 failures.
    TEST(Reply, BootpModelGetsBareReplyAndKeepsItsServerId)
    {
        DhcpEntry entry = Asking(controller0, BootpPacket::Offer);
        const BootpPacket reply = MakeReply(entry, "255.255.255.0");
        EXPECT_EQ(reply.Data()[0], 2);
        EXPECT_EQ(reply.Yiaddr(), StringToIp("192.168.77.50"));
        for (std::size_t i = 240; i < 326; ++i)
            ASSERT_EQ(reply.Data()[i], 0) << "byte " << i;
        EXPECT_EQ(entry.packet.ServerId(), StringToIp("192.168.77.1"));
        EXPECT_EQ(entry.packet.MessageType(), 0);
    }

    // A DHCP model asking by plain BOOTP after an earlier DHCP exchange: its
    // packet still holds 53, 1 at 240 but the type byte copied from the request is 0.
    TEST(Reply, PlainBootpRequestOfDhcpModelHasNoMessageTypeOption)
    {
        // The first reply leaves 53, 1 at 240 in entry.packet. CopyRequest then brings in the
        // BOOTP request's type byte, 0, at 242, and the second reply must drop the whole type slot
        // while keeping the server id, lease, mask and end marker.
        DhcpEntry entry = Asking(controller88, BootpPacket::Offer);
        MakeReply(entry, "255.255.255.0");
        BootpPacket bootp_request;
        bootp_request.SetXid(0x0A0B0C0D);
        bootp_request.SetChaddr(controller88);
        entry.packet.CopyRequest(bootp_request);

        const BootpPacket reply = MakeReply(entry, "255.255.255.0");
        EXPECT_EQ(reply.Data()[240], 0);
        EXPECT_EQ(reply.Data()[241], 0);
        EXPECT_EQ(reply.Data()[242], 0);
        EXPECT_EQ(reply.ServerId(), StringToIp("192.168.77.1"));
        EXPECT_EQ(reply.Data()[249], 51);
        EXPECT_EQ(reply.Data()[255], 1);
        EXPECT_EQ(reply.Data()[325], 255);
    }
}
