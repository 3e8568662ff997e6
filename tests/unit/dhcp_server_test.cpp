/*
 * Tests DhcpServer, the responder that answers controllers' BOOTP and DHCP requests with addresses
 * assigned to their MACs, and the interface-list helpers it builds on. The fixture swaps the
 * server's interface enumeration, clock and packet sender for hooks over its own fields. Most
 * tests therefore feed packets straight into HandleDatagram and read back the captured replies,
 * the table and the settings file in a temporary folder. Timers run on a driven DeadlineClock that
 * only Advance moves, while entry time stamps come from the separate fixture clock. Tests that
 * bind real sockets need a private network namespace and skip without one.
 */
#include "netservices/dhcp_server.hpp"
#include "netservices/net_interface.hpp"

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "broker/deadline_clock.hpp"
#include "broker/locations.hpp"
#include "failing_allocations.hpp"
#include "private_network.hpp"

namespace fs = boost::filesystem;
namespace pt = boost::property_tree;
using boost::posix_time::ptime;
using boost::posix_time::seconds;
using namespace std::chrono_literals;

namespace
{
    // Prefix that PutSettings writes before every body and that SettingsBody expects and strips,
    // so the tests compare only the part after it.
    const std::string declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n";

    // Builds an interface record from its texts; index and foreign_server keep their defaults,
    // which several tests rely on (index 0 unless a test sets it).
    NetInterface Interface(const std::string& name, const std::string& address, const std::string& netmask,
                           const MacAddress& mac = {})
    {
        NetInterface record;
        record.name = name;
        record.address = address;
        record.netmask = netmask;
        record.mac = mac;
        return record;
    }

    // A client request: op 1 with the controller's MAC as chaddr. A type of 0 adds no message-type
    // option, giving a plain BOOTP request; any other value is written as the DHCP message type.
    BootpPacket Request(const MacAddress& mac, unsigned char type, std::uint32_t xid = 0x11223344)
    {
        BootpPacket packet;
        packet.SetOp(1);
        packet.SetXid(xid);
        packet.SetChaddr(mac);
        if (type != 0)
            packet.SetMessageType(type);
        return packet;
    }

    struct Sent
    {
        std::string address;
        unsigned short port;
        BootpPacket packet;
        unsigned short to_port;
    };

    // Controller MACs share their first three bytes and differ in the fourth, which the names give
    // in decimal (0x58 is 88, 0x20 is 32). The tests key entries on the last three bytes. stranger
    // starts with other bytes and is never recorded as a requester.
    const MacAddress model88 = {0x02, 0x6B, 0x3D, 0x58, 0x01, 0x02};
    const MacAddress model0 = {0x02, 0x6B, 0x3D, 0x00, 0x01, 0x02};
    const MacAddress model8 = {0x02, 0x6B, 0x3D, 0x08, 0x01, 0x02};
    const MacAddress model32 = {0x02, 0x6B, 0x3D, 0x20, 0x01, 0x02};
    const MacAddress stranger = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

    // Each test gets its own server(s), settings folder, io_context and, where possible, private
    // network namespace. All servers made here are stopped and dropped in TearDown before the
    // folder goes.
    class DhcpServerTest : public ::testing::Test
    {
    protected:
        // Called first, so that neither the listening limit nor the probe's five-second window
        // ends while a test runs unless the test calls Advance.
        void SetUp() override
        {
            // The listening limit and the probe's window wait for the test to move time on.
            DeadlineClock::Drive();
            // Entering a network namespace may fail; entered records whether it did, and the first
            // interface's name depends on it.
            network = std::make_unique<PrivateNetwork>();
            // mkdtemp replaces the X's in place, so the pattern must be a writable array rather
            // than a string literal.
            char pattern[] = "/tmp/korvo-dhcp-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            root = pattern;
            // Every settings read and save of the servers made below goes to this temporary folder
            // instead of the installed one.
            Locations::SetSettingsFolder(root + "/korvo");
            // "lo" gets real sockets in the private network; "kvt1" exists nowhere,
            // so its sockets fail to bind to the device and are left out.
            // Outside a private network no socket may bind to a real device.
            machine = {Interface(network->entered ? "lo" : "kvt0", "127.0.0.1", "255.0.0.0"),
                       Interface("kvt1", "192.168.77.1", "255.255.255.0", stranger)};
        }

        // Tests that make Listen bind real sockets check this and skip, since outside a namespace
        // of its own no socket may bind to a real device.
        bool HasOwnNetwork() const { return network->entered; }

        // Lets whatever is due run: the driven clock's waits wake every millisecond.
        void Settle()
        {
            // restart clears the stopped state an earlier run leaves when it ran out of work;
            // without it run_for would return at once and nothing due would run.
            io.restart();
            io.run_for(20ms);
        }

        // Moves the timers' clock on and lets what has come due run.
        void Advance(std::chrono::milliseconds by)
        {
            // Only the driven timer clock moves; the fixture clock field handed to the server
            // through SetClock stays where it is.
            DeadlineClock::Advance(by);
            Settle();
        }

        // Stop cancels each server's sockets and timers, and the 100 ms run lets their cancelled
        // handlers finish while the servers are still alive. Only then are the servers dropped,
        // the settings folder set back to the installed one, the temporary folder removed and the
        // namespace left.
        void TearDown() override
        {
            for (auto& server : servers)
                server->Stop();
            io.run_for(std::chrono::milliseconds(100));
            servers.clear();
            Locations::SetSettingsFolder("/usr/share/Tarvo/korvo");
            boost::system::error_code ec;
            fs::remove_all(root, ec);
            network.reset();
        }

        // Wires the three hooks. The interface source yields the fixture's machine list, or
        // reports failure when enumeration_fails is set. The clock hook returns the fixture's
        // clock, so last_seen values are exactly what the test set. The sender records every
        // packet and reports success, so no reply reaches a network. Keeping the pointer in
        // servers lets TearDown stop it.
        boost::shared_ptr<DhcpServer> Make()
        {
            auto server = boost::make_shared<DhcpServer>(io);
            server->SetInterfaceSource([this](std::vector<NetInterface>& list) {
                if (enumeration_fails)
                    return false;
                list = machine;
                return true;
            });
            server->SetClock([this] { return clock; });
            server->SetSender([this](const std::string& address, unsigned short port, const BootpPacket& packet,
                                     unsigned short to_port) {
                sent.push_back({address, port, packet, to_port});
                return true;
            });
            servers.push_back(server);
            return server;
        }

        // A request heard on the responder socket of the interface at that index.
        bool Hear(DhcpServer& server, const BootpPacket& packet, std::size_t interface = 1,
                  std::size_t count = BootpPacket::PacketSize, bool probe_socket = false)
        {
            return server.HandleDatagram(packet, count, machine[interface].name, machine[interface].address,
                                         probe_socket);
        }

        // Writes the settings file directly, declaration first, before a server is made so that
        // its construction reads it.
        void PutSettings(const std::string& body)
        {
            fs::create_directories(root + "/korvo");
            std::ofstream(root + "/korvo/korvo.xml") << declaration << body;
        }

        // nullopt when the file does not exist, which lets a test remove the file first and prove
        // afterwards that a command wrote nothing.
        std::optional<std::string> Settings() const
        {
            std::ifstream in(root + "/korvo/korvo.xml");
            if (!in)
                return std::nullopt;
            std::ostringstream text;
            text << in.rdbuf();
            return text.str();
        }

        // The settings body after the declaration line.
        std::string SettingsBody() const
        {
            // A missing file or one without the expected declaration gives a marker text, so a
            // comparison fails visibly instead of comparing a partial body.
            const auto text = Settings();
            if (!text || text->compare(0, declaration.size(), declaration) != 0)
                return "<unreadable>";
            return text->substr(declaration.size());
        }

        // Splits List() into lines at CR LF. After the loop, start sits just past the last CR LF,
        // so it equals the text's size only when nothing unterminated trails; an empty listing
        // gives no lines.
        std::vector<std::string> Listing(DhcpServer& server)
        {
            std::vector<std::string> lines;
            const std::string text = server.List();
            std::size_t start = 0;
            for (std::size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
                lines.push_back(text.substr(start, end - start));
            EXPECT_EQ(start, text.size()) << "every line ends in CR LF: " << text;
            return lines;
        }

        // The namespace, if entered, lasts the whole test and is left last in TearDown.
        std::unique_ptr<PrivateNetwork> network;
        std::string root;
        // Shared by every server of the test and by the real client sockets; it only runs inside
        // Settle, Advance or a test's own run calls.
        boost::asio::io_context io;
        // What the interface source hook hands the server; tests edit it to simulate address
        // changes.
        std::vector<NetInterface> machine;
        bool enumeration_fails = false;
        // Entry time stamps come from here through SetClock; tests move it by hand, independently
        // of the driven timer clock.
        ptime clock{boost::gregorian::date(2024, 5, 1), seconds(0)};
        // Every packet the servers sent, in order. Some tests reserve room so that recording a
        // reply never allocates while an allocation failure is armed.
        std::vector<Sent> sent;
        std::vector<boost::shared_ptr<DhcpServer>> servers;
    };
}

// --- requests and replies -----------------------------------------------------

TEST_F(DhcpServerTest, DhcpControllerIsListedUnansweredUntilAssignedThenOfferedAndAcked)
{
    auto server = Make();
    // -1 means listening without a limit. Listen also starts a probe, which sends one DISCOVER per
    // interface through the send hook.
    server->Listen(-1);
    sent.clear();   // the probe's DISCOVERs

    Hear(*server, Request(model88, BootpPacket::Discover));
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(Listing(*server),
              std::vector<std::string>{"VTR5946, 258, 02:6B:3D:58:01:02, kvt1, 192.168.77.1, 0.0.0.0"});

    // Assigned while it is asking: offered at once.
    server->Assign("02-6b-3d-58-01-02", "192.168.77.50");
    Hear(*server, Request(model88, BootpPacket::Discover, 0xAABBCCDD));
    Hear(*server, Request(model88, BootpPacket::Request, 0xAABBCCDD));

    // The OFFER sent by Assign, then the OFFER to the second DISCOVER, then the ACK to the
    // REQUEST.
    ASSERT_EQ(sent.size(), 3u);
    const unsigned char types[] = {BootpPacket::Offer, BootpPacket::Offer, BootpPacket::Ack};
    for (std::size_t i = 0; i < sent.size(); ++i)
    {
        SCOPED_TRACE(i);
        const BootpPacket& reply = sent[i].packet;
        EXPECT_EQ(sent[i].address, "192.168.77.1");
        EXPECT_EQ(sent[i].port, 67);
        EXPECT_EQ(sent[i].to_port, 68);
        // Byte 0 is the BOOTP op, 2 for a reply. The message-type option follows the 236-byte
        // header and the 4-byte magic cookie, at byte 240.
        EXPECT_EQ(reply.Data()[0], 2);
        EXPECT_EQ(reply.Data()[240], 53);
        EXPECT_EQ(reply.MessageType(), types[i]);
        EXPECT_EQ(reply.Chaddr(), model88);
        EXPECT_EQ(reply.Yiaddr(), StringToIp("192.168.77.50"));
        EXPECT_EQ(reply.ServerId(), StringToIp("192.168.77.1"));
        // The bytes after the server id are compared literally as one fixed run.
        EXPECT_EQ(std::vector<unsigned char>(reply.Data() + 249, reply.Data() + 261),
                  (std::vector<unsigned char>{51, 4, 0, 1, 0x51, 0x80, 1, 4, 255, 255, 255, 0}));
        EXPECT_EQ(reply.Data()[325], 255);
    }
    // The OFFER made by Assign carries the transaction id of the stored first DISCOVER, while the
    // ACK carries that of the new exchange.
    EXPECT_EQ(sent[0].packet.Xid(), 0x11223344u);
    EXPECT_EQ(sent[2].packet.Xid(), 0xAABBCCDDu);
}

TEST_F(DhcpServerTest, BootpControllerGetsBareReplyAndIsForgottenWithoutRemember)
{
    auto server = Make();
    server->Listen(-1);
    sent.clear();

    // Type 0: a plain BOOTP request from a model whose fourth MAC byte is 0x00.
    Hear(*server, Request(model0, 0));
    server->Assign("02:6B:3D:00:01:02", "192.168.77.60");
    // Only the reply that Assign sent to the stored request; no probe DISCOVERs were left after
    // the clear.
    ASSERT_EQ(sent.size(), 1u);
    const BootpPacket& reply = sent[0].packet;
    EXPECT_EQ(reply.Data()[0], 2);
    EXPECT_EQ(reply.Yiaddr(), StringToIp("192.168.77.60"));
    // A bare BOOTP reply carries no options at all: every byte from 240 to 325 is zero.
    for (std::size_t i = 240; i < 326; ++i)
        ASSERT_EQ(reply.Data()[i], 0) << "byte " << i;

    // Erased right after the assignment: the next request is only recorded.
    EXPECT_TRUE(server->Table().Entries().empty());
    Hear(*server, Request(model0, 0));
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(Listing(*server),
              std::vector<std::string>{"VTR5810, 258, 02:6B:3D:00:01:02, kvt1, 192.168.77.1, 0.0.0.0"});
}

TEST_F(DhcpServerTest, PlainBootpRequestOfDhcpModelIsAnsweredWithoutMessageTypeOption)
{
    auto server = Make();
    // Remembering keeps the assignment after the first reply, so the later plain request still
    // finds it.
    server->SetRemember(true);
    server->Listen(-1);
    server->Assign("02:6B:3D:58:01:02", "192.168.77.50");
    Hear(*server, Request(model88, BootpPacket::Discover));
    Hear(*server, Request(model88, 0));
    ASSERT_EQ(sent.size(), 4u);   // two DISCOVERs of the probe, the OFFER, the reply
    const BootpPacket& reply = sent[3].packet;
    // The message-type option is absent, yet the server id and the other options are still written
    // after it.
    EXPECT_EQ(reply.Data()[240], 0);
    EXPECT_EQ(reply.Data()[241], 0);
    EXPECT_EQ(reply.Data()[242], 0);
    EXPECT_EQ(reply.ServerId(), StringToIp("192.168.77.1"));
    EXPECT_EQ(reply.Data()[249], 51);
    EXPECT_EQ(reply.Data()[325], 255);
}

// The host hands the responder a copy of each reply it broadcasts to port 68,
// where the probe sockets listen; whatever comes back must not be answered.
TEST_F(DhcpServerTest, OwnRepliesHeardBackAreNeverAnswered)
{
    // Its fourth byte, 0x01, is a model the table does not know; the test expects even a reply to
    // it to go unanswered when heard back.
    const MacAddress outside = {0x02, 0x6B, 0x3D, 0x01, 0x01, 0x02};   // model code not in the table
    struct Case
    {
        const char* what;
        MacAddress mac;
        unsigned char type;
    };
    // Four replies, one per case: bare BOOTP, a reply to an unknown model, an OFFER and an ACK.
    // Each is first produced by the server itself and then heard back.
    for (const Case& c : {Case{"bare BOOTP reply", model0, 0}, Case{"reply to a model outside the table", outside, 0},
                          Case{"OFFER", model88, BootpPacket::Discover}, Case{"ACK", model88, BootpPacket::Request}})
    {
        SCOPED_TRACE(c.what);
        auto server = Make();
        server->SetRemember(true);
        server->Listen(-1);
        ASSERT_TRUE(server->IsProbing());
        // The assignment answers nothing here because nothing has been heard yet; the request just
        // below gets the single reply.
        server->Assign(MacToString(c.mac), "192.168.77.60");
        sent.clear();
        Hear(*server, Request(c.mac, c.type));
        ASSERT_EQ(sent.size(), 1u);
        // Copied before the rounds so that last_seen and the stored packet can be compared
        // afterwards.
        const DhcpEntry before = server->Table().Entries().at(DhcpTable::MacKey(c.mac));

        // A few rounds are enough: an answered reply would be answered again each time.
        for (int round = 0; round < 3; ++round)
        {
            // Moving the clock each round means any answer or record of the heard-back reply would
            // change last_seen.
            clock += seconds(1);
            // Copied by value, because a reply pushed into sent during the Hear calls could
            // reallocate the vector and leave a reference dangling.
            const BootpPacket reply = sent.back().packet;
            EXPECT_TRUE(Hear(*server, reply, 1, 326, true));
            EXPECT_TRUE(Hear(*server, reply, 1, 326, false));
        }
        EXPECT_EQ(sent.size(), 1u);
        const DhcpEntry& after = server->Table().Entries().at(DhcpTable::MacKey(c.mac));
        EXPECT_EQ(after.last_seen, before.last_seen);
        EXPECT_EQ(after.packet, before.packet);
        // A reply from our own server must not be taken for another server's OFFER.
        EXPECT_FALSE(server->Interfaces()[1].foreign_server);
    }
}

TEST_F(DhcpServerTest, OnlyRequestsOnResponderSocketsAreHandled)
{
    auto server = Make();
    server->SetRemember(true);
    server->Listen(-1);
    server->Assign("02:6B:3D:58:01:02", "192.168.77.50");
    sent.clear();

    // A request on a probe socket, and anything but a request on a responder socket.
    BootpPacket request = Request(model88, BootpPacket::Discover);
    // A DISCOVER heard on a probe socket (the last argument true) is not answered.
    EXPECT_TRUE(Hear(*server, request, 1, 326, true));
    // Op 1 is the only request op; 0, 2, 3 and 255 on the responder socket are all passed over.
    for (unsigned char op : {0, 2, 3, 255})
    {
        request.SetOp(op);
        EXPECT_TRUE(Hear(*server, request)) << int(op);
    }
    EXPECT_TRUE(sent.empty());
    // The entry exists only through Assign; since it was never heard, last_seen is still
    // not-a-date-time, proving none of the calls above were recorded.
    EXPECT_TRUE(server->Table().Entries().at(DhcpTable::MacKey(model88)).last_seen.is_not_a_date_time());

    // The same packet with op 1 is answered, so the earlier silence came from the op and the
    // socket kind alone.
    request.SetOp(1);
    Hear(*server, request);
    EXPECT_EQ(sent.size(), 1u);
}

TEST_F(DhcpServerTest, OtherMessageTypesUpdateTheEntryWithoutReply)
{
    auto server = Make();
    server->SetRemember(true);
    server->Listen(-1);
    server->Assign("02:6B:3D:58:01:02", "192.168.77.50");
    sent.clear();
    // 2 and 4 to 8 are the DHCP message types other than DISCOVER (1) and REQUEST (3).
    for (unsigned char type : {2, 4, 5, 6, 7, 8})
    {
        SCOPED_TRACE(int(type));
        clock += seconds(1);
        // Interface 0, so the update shows which interface last heard the controller.
        Hear(*server, Request(model88, type), 0);
        EXPECT_TRUE(sent.empty());
        const DhcpEntry& entry = server->Table().Entries().at(DhcpTable::MacKey(model88));
        EXPECT_EQ(entry.last_seen, clock);
        EXPECT_EQ(entry.interface_name, "lo");
        // The stored packet's server id becomes the address of the interface that heard it, here
        // lo's 127.0.0.1.
        EXPECT_EQ(entry.packet.ServerId(), StringToIp("127.0.0.1"));
    }
}

TEST_F(DhcpServerTest, ShortDatagramsAndStrangersAreIgnored)
{
    auto server = Make();
    server->SetRemember(true);
    server->Listen(-1);
    server->Assign("02:6B:3D:58:01:02", "192.168.77.50");
    Hear(*server, Request(model88, BootpPacket::Discover));
    sent.clear();
    // The reference time: none of the rejected datagrams below may move last_seen away from it.
    const ptime first = clock;

    // Too short to hold the MAC address or the message type: nothing is read.
    clock += seconds(10);
    // Counts from empty to one byte short of the message-type position. The packet buffer holds
    // the full contents each time; only the count limits what may be read.
    for (std::size_t count : {0, 1, 33, 242})
    {
        EXPECT_TRUE(Hear(*server, Request(model88, BootpPacket::Discover), 1, count)) << count;
        EXPECT_TRUE(sent.empty()) << count;
        EXPECT_EQ(server->Table().Entries().at(DhcpTable::MacKey(model88)).last_seen, first) << count;
    }
    // Exactly the minimum request size is enough to be answered.
    Hear(*server, Request(model88, BootpPacket::Discover), 1, BootpPacket::MinimumRequestSize);
    EXPECT_EQ(sent.size(), 1u);

    // A MAC without the controllers' first three bytes is not recorded; the table keeps only
    // model88.
    EXPECT_TRUE(Hear(*server, Request(stranger, BootpPacket::Discover)));
    EXPECT_EQ(server->Table().Entries().size(), 1u);
}

TEST_F(DhcpServerTest, NoReplyWithoutAnInterfaceOfThatAddress)
{
    auto server = Make();
    server->SetRemember(true);
    server->Listen(-1);
    server->Assign("02:6B:3D:58:01:02", "192.168.77.50");
    sent.clear();
    // A datagram from an interface name and address the server has not enumerated. The entry
    // records them, but no reply is sent, since no listed interface has that address.
    server->HandleDatagram(Request(model88, BootpPacket::Discover), 326, "gone0", "10.1.1.1", false);
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(Listing(*server),
              std::vector<std::string>{"VTR5946, 258, 02:6B:3D:58:01:02, gone0, 10.1.1.1, 192.168.77.50"});
}

// --- foreign DHCP servers --------------------------------------------------------

TEST_F(DhcpServerTest, ForeignOfferLeavesNewerModelsToThatServer)
{
    // The probe must really bind sockets, which is only allowed inside a namespace of its own.
    if (!HasOwnNetwork())
        GTEST_SKIP() << "needs a network namespace of its own";
    auto server = Make();
    server->SetRemember(true);
    server->Listen(-1);
    ASSERT_TRUE(server->IsProbing());
    // Each controller gets 192.168.77 plus its model byte: .32, .8 and .88.
    for (const MacAddress& mac : {model32, model8, model88})
        server->Assign(MacToString(mac), "192.168.77." + std::to_string(mac[3]));

    // Builds a server's answer to our probe, op 2 unless given, with the chaddr and transaction id
    // wanted.
    auto reply = [](const MacAddress& mac, unsigned char type, std::uint32_t xid, unsigned char op = 2) {
        BootpPacket packet = Request(mac, type, xid);
        packet.SetOp(op);
        return packet;
    };
    // Only this shape counts as a foreign server: op 2, type OFFER, the probe's transaction id and
    // a non-controller chaddr.
    const BootpPacket offer = reply(stranger, BootpPacket::Offer, DhcpServer::ProbeXid);
    // Wrong transaction id, type or op, or an offer for a controller (which only
    // we would send): no foreign server.
    for (const BootpPacket& other : {reply(stranger, BootpPacket::Offer, 0x1),
                                     reply(stranger, BootpPacket::Ack, DhcpServer::ProbeXid),
                                     reply(stranger, BootpPacket::Offer, DhcpServer::ProbeXid, 1),
                                     reply(model32, BootpPacket::Offer, DhcpServer::ProbeXid)})
        EXPECT_TRUE(Hear(*server, other, 1, 326, true));
    // None of the four near misses, heard on the probe socket, marks the interface.
    EXPECT_FALSE(server->Interfaces()[1].foreign_server);

    // A probe socket has heard enough; a responder socket keeps serving.
    EXPECT_FALSE(Hear(*server, offer, 1, 326, true));
    EXPECT_TRUE(Hear(*server, offer, 1, 326, false));
    EXPECT_TRUE(server->Interfaces()[1].foreign_server);
    EXPECT_FALSE(server->Interfaces()[0].foreign_server);

    sent.clear();
    for (const MacAddress& mac : {model32, model8, model88})
        Hear(*server, Request(mac, BootpPacket::Discover));
    // With a foreign server on kvt1, only model8 of the three assigned controllers is answered
    // there; model32 and model88 are left unanswered.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].packet.Chaddr(), model8);
    // The listing then holds this single line, for model8.
    EXPECT_EQ(Listing(*server),
              std::vector<std::string>{"VTR6623, 258, 02:6B:3D:08:01:02, kvt1, 192.168.77.1, 192.168.77.8"});

    // Elsewhere nothing changes.
    Hear(*server, Request(model32, BootpPacket::Discover), 0);
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(DhcpServerTest, OfferOutsideAProbeMarksNothing)
{
    auto server = Make();
    server->Listen(-1);
    // Stop ends the probe, and with it the window in which an offer could mark an interface.
    server->Stop();
    ASSERT_FALSE(server->IsProbing());
    BootpPacket offer = Request(stranger, BootpPacket::Offer, DhcpServer::ProbeXid);
    offer.SetOp(2);
    EXPECT_TRUE(Hear(*server, offer, 1, 326, true));
    EXPECT_FALSE(server->Interfaces()[1].foreign_server);
}

// --- assignments -----------------------------------------------------------------

TEST_F(DhcpServerTest, AssignmentsToUnheardControllers)
{
    auto server = Make();
    // Remember off: a BOOTP model leaves nothing, a DHCP model stays until the next purge.
    server->Assign("02:6B:3D:00:09:09", "192.168.77.9");
    EXPECT_TRUE(server->Table().Entries().empty());
    // A DHCP model gets an entry that waits to be purged, yet Listing shows nothing of it while
    // remembering is off.
    server->Assign("02:6B:3D:58:09:09", "192.168.77.9");
    EXPECT_EQ(server->Table().Entries().size(), 1u);
    EXPECT_TRUE(Listing(*server).empty());
    EXPECT_TRUE(sent.empty());

    server->SetRemember(true);
    server->Assign("02:6B:3D:58:09:09", "192.168.77.9");
    EXPECT_EQ(Listing(*server),
              std::vector<std::string>{"VTR5946, 2313, 02:6B:3D:58:09:09, , 0.0.0.0, 192.168.77.9"});
    EXPECT_TRUE(sent.empty()) << "never heard: no reply";
}

TEST_F(DhcpServerTest, AssignmentSharesTheEntryOfTheSameLastThreeBytes)
{
    auto server = Make();
    server->SetRemember(true);
    Hear(*server, Request(model88, BootpPacket::Discover));
    // A different first three bytes, same last three: the assignment lands on model88's entry, and
    // the listing shows the MAC text given here until the controller is heard again.
    server->Assign("AA:BB:CC:58:01:02", "192.168.77.50");
    EXPECT_EQ(Listing(*server),
              std::vector<std::string>{"VTR5946, 258, AA:BB:CC:58:01:02, kvt1, 192.168.77.1, 192.168.77.50"});
    Hear(*server, Request(model88, BootpPacket::Discover));
    // The next request puts the heard MAC back into the entry while the assignment stays.
    EXPECT_EQ(Listing(*server),
              std::vector<std::string>{"VTR5946, 258, 02:6B:3D:58:01:02, kvt1, 192.168.77.1, 192.168.77.50"});
}

TEST_F(DhcpServerTest, ClearingAndBadMacTexts)
{
    auto server = Make();
    server->SetRemember(true);
    server->Assign("02:6B:3D:58:01:02", "192.168.77.50");
    server->Assign("02:6B:3D:58:01:03", "192.168.77.51");
    // The save after two assignments, compared at the end against the expected body.
    const std::string saved = SettingsBody();

    // A MAC text that does not parse changes nothing and writes nothing.
    fs::remove(root + "/korvo/korvo.xml");
    // Only five bytes, so the text does not parse; both existing assignments remain.
    server->Assign("02:6B:3D:58:01", "192.168.77.52");
    EXPECT_FALSE(Settings());
    EXPECT_EQ(Listing(*server).size(), 2u);

    // One controller's assignment, then every one.
    server->Assign("02:6B:3D:58:01:03", "");
    EXPECT_EQ(Listing(*server),
              std::vector<std::string>{"VTR5946, 258, 02:6B:3D:58:01:02, , 0.0.0.0, 192.168.77.50"});
    // An empty MAC text with an empty address clears every assignment, and the save holds only the
    // timeout.
    server->Assign("", "");
    EXPECT_TRUE(Listing(*server).empty());
    EXPECT_EQ(SettingsBody(), "<dhcp><timeout>0</timeout></dhcp>");
    EXPECT_EQ(saved, "<dhcp><timeout>0</timeout>"
                     "<assign><mac>02:6B:3D:58:01:02</mac><ip>192.168.77.50</ip></assign>"
                     "<assign><mac>02:6B:3D:58:01:03</mac><ip>192.168.77.51</ip></assign></dhcp>");
}

// --- ageing ----------------------------------------------------------------------

TEST_F(DhcpServerTest, EntriesOutliveTheirLastRequestByTheModelsLifetime)
{
    struct Case
    {
        MacAddress mac;
        int lifetime;
    };
    // A plain BOOTP model lives 6 seconds after its last request, model88 lives 61.
    for (const Case& c : {Case{model0, 6}, Case{model88, 61}})
    {
        SCOPED_TRACE(c.lifetime);
        auto server = Make();
        const ptime heard = clock;
        Hear(*server, Request(c.mac, BootpPacket::Discover));
        // One second before the lifetime the entry is still listed; at exactly the lifetime it is
        // gone, as Listing purges by the current clock.
        clock = heard + seconds(c.lifetime - 1);
        EXPECT_EQ(Listing(*server).size(), 1u);
        clock = heard + seconds(c.lifetime);
        EXPECT_TRUE(Listing(*server).empty());
        // Reset so that the next case's server starts from the same time.
        clock = heard;
    }
}

// Any host on the controllers' network can send requests with made-up maker MACs.
TEST_F(DhcpServerTest, UnassignedControllersAreRecordedOnlyUpToTheCap)
{
    auto server = Make();
    server->SetRemember(true);
    server->Listen(-1);
    // Entry keys are 0x580000 plus i, since a key is made from the last three MAC bytes.
    auto mac = [](int i) { return MacAddress{0x02, 0x6B, 0x3D, 0x58, std::uint8_t(i >> 8), std::uint8_t(i)}; };
    const int cap = static_cast<int>(DhcpTable::MaxUnassignedEntries);

    // Assignments neither count towards the cap nor give way to it.
    server->Assign(MacToString(mac(0)), "192.168.77.50");
    Hear(*server, Request(mac(0), BootpPacket::Discover));
    server->Assign(MacToString(mac(1)), "192.168.77.51");
    for (int i = 2; i < cap + 2; ++i)
        Hear(*server, Request(mac(i), BootpPacket::Discover));
    // cap unassigned newcomers (2 to cap+1) plus the two assigned entries.
    EXPECT_EQ(server->Table().Entries().size(), DhcpTable::MaxUnassignedEntries + 2);

    // Full: a newcomer is not recorded, one already there is still heard.
    clock += seconds(30);
    // The table is full of unassigned entries and none has aged yet, so this newcomer is not
    // recorded.
    Hear(*server, Request(mac(cap + 2), BootpPacket::Discover));
    EXPECT_EQ(server->Table().Entries().count(DhcpTable::MacKey(mac(cap + 2))), 0u);
    // An entry already present is refreshed, and the count stays the same.
    Hear(*server, Request(mac(2), BootpPacket::Discover));
    EXPECT_EQ(server->Table().Entries().at(DhcpTable::MacKey(mac(2))).last_seen, clock);
    EXPECT_EQ(server->Table().Entries().size(), DhcpTable::MaxUnassignedEntries + 2);

    // An assignment to a new controller still goes in, and it is answered.
    server->Assign(MacToString(mac(cap + 3)), "192.168.77.53");
    sent.clear();
    Hear(*server, Request(mac(cap + 3), BootpPacket::Discover));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].packet.Chaddr(), mac(cap + 3));

    // Once the silent ones have aged out, the next newcomer makes room by itself.
    clock += seconds(40);
    Hear(*server, Request(mac(cap + 4), BootpPacket::Discover));
    std::vector<int> left;
    for (const auto& item : server->Table().Entries())
        left.push_back(item.first & 0xFFFF);
    // Recording mac(cap+4) purged the aged entries first, making room for itself.
    EXPECT_EQ(left, (std::vector<int>{0, 1, 2, cap + 3, cap + 4}));
}

// Addresses are often assigned before the controller is first switched on.
TEST_F(DhcpServerTest, AnEarlyAssignmentWaitsForItsControllerWhileOthersAsk)
{
    auto server = Make();
    server->Listen(-1);
    sent.clear();  // the probe's DISCOVERs
    server->Assign("02:6B:3D:58:01:02", "192.168.77.50");
    // Ten minutes pass with the assignment never heard.
    clock += seconds(600);
    // Other controllers come and go meanwhile, the table at its bound included.
    auto mac = [](int i) { return MacAddress{0x02, 0x6B, 0x3D, 0x20, std::uint8_t(i >> 8), std::uint8_t(i)}; };
    // Two more newcomers than the unassigned cap, so the table reaches its bound and turns
    // newcomers away.
    for (int i = 0; i < static_cast<int>(DhcpTable::MaxUnassignedEntries) + 2; ++i)
        Hear(*server, Request(mac(i), BootpPacket::Discover));
    // Two more minutes let the unassigned entries age past their lifetime, so mac(5000) can purge
    // them.
    clock += seconds(120);
    Hear(*server, Request(mac(5000), BootpPacket::Discover));
    // None of the others had an assignment, so nothing has been sent.
    EXPECT_TRUE(sent.empty());

    // The assignment made long before is still there and is answered with an OFFER.
    Hear(*server, Request(model88, BootpPacket::Discover));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].packet.Chaddr(), model88);
    EXPECT_EQ(sent[0].packet.MessageType(), BootpPacket::Offer);
    EXPECT_EQ(sent[0].packet.Yiaddr(), StringToIp("192.168.77.50"));
}

TEST_F(DhcpServerTest, AssignmentsStopAtTheirBound)
{
    auto server = Make();
    // Entry keys 0x580000 + i.
    auto mac = [](int i) {
        return MacToString(MacAddress{0x02, 0x6B, 0x3D, 0x58, std::uint8_t(i >> 8), std::uint8_t(i)});
    };
    // Filling every assignment place with keys 0x580000 to 0x580000+cap-1 while remembering is
    // off.
    const int cap = static_cast<int>(DhcpTable::MaxAssignedEntries);
    // A controller heard, without an address yet.
    Hear(*server, Request(model32, BootpPacket::Discover));
    for (int i = 0; i < cap; ++i)
        server->Assign(mac(i), "192.168.77.50");
    // Remembered, so that the purges of the assignments below keep them.
    server->SetRemember(true);
    // All cap assignments plus model32's unassigned entry.
    ASSERT_EQ(server->Table().Entries().size(), DhcpTable::MaxAssignedEntries + 1);

    // Returns the error text Assign throws, or "accepted" when it returns.
    auto refused = [&](const std::string& text, const std::string& address) {
        try
        {
            server->Assign(text, address);
        }
        catch (const std::runtime_error& error)
        {
            return std::string(error.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(refused(mac(cap), "192.168.77.51"), "too many assignments") << "a new controller";
    // The refused controller gets no entry either.
    EXPECT_EQ(server->Table().Entries().count(0x580000 + cap), 0u);
    EXPECT_EQ(refused(MacToString(model32), "192.168.77.51"), "too many assignments") << "one heard, unassigned";
    // model32 is already known, but giving it an address would add an assignment, so it is refused
    // too and its address stays 0.
    EXPECT_EQ(server->Table().Entries().at(DhcpTable::MacKey(model32)).packet.Yiaddr(), 0u);
    // An address text that is not an address adds no assignment, so the bound does not refuse it.
    EXPECT_EQ(refused(mac(cap), "no address"), "accepted") << "nothing to hold";
    // Changing the address of a controller that already holds one does not add an assignment.
    EXPECT_EQ(refused(mac(7), "192.168.77.57"), "accepted") << "a new address for one that holds one";
    EXPECT_EQ(server->Table().Entries().at(0x580000 + 7).packet.Yiaddr(),
              StringToIp("192.168.77.57"));

    // Clearing one makes room for one.
    EXPECT_EQ(refused(mac(7), ""), "accepted");
    EXPECT_EQ(refused(MacToString(model32), "192.168.77.51"), "accepted");
    EXPECT_EQ(refused(mac(cap + 1), "192.168.77.52"), "too many assignments");
}

TEST_F(DhcpServerTest, LoadingKeepsAtMostTheBoundOfAssignments)
{
    std::string body = "<dhcp><timeout>0</timeout>";
    const int cap = static_cast<int>(DhcpTable::MaxAssignedEntries);
    // cap+5 assignments in the file, with keys 0x580000 to 0x580000+cap+4.
    for (int i = 0; i < cap + 5; ++i)
        body += "<assign><mac>" + MacToString(MacAddress{0x02, 0x6B, 0x3D, 0x58, std::uint8_t(i >> 8), std::uint8_t(i)}) +
                "</mac><ip>192.168.77.50</ip></assign>";
    PutSettings(body + "</dhcp>");
    auto server = Make();
    EXPECT_EQ(server->Table().Entries().size(), DhcpTable::MaxAssignedEntries);
    // Reading stops at the bound, so the file's first cap assignments are kept, up to key
    // 0x580000+cap-1.
    EXPECT_EQ(server->Table().Entries().count(cap - 1 + 0x580000), 1u) << "the first ones in the file";
}

TEST_F(DhcpServerTest, RememberedAssignmentsDoNotAge)
{
    auto server = Make();
    server->SetRemember(true);
    Hear(*server, Request(model88, BootpPacket::Discover));
    // model0 is heard but unassigned, so after an hour it has aged out and is not listed.
    Hear(*server, Request(model0, BootpPacket::Discover));
    server->Assign("02:6B:3D:58:01:02", "192.168.77.50");
    clock += seconds(3600);
    // The assigned model88 is still listed an hour later, with remembering on.
    EXPECT_EQ(Listing(*server),
              std::vector<std::string>{"VTR5946, 258, 02:6B:3D:58:01:02, kvt1, 192.168.77.1, 192.168.77.50"});

    // Switching remembering off forgets every entry at once and saves that.
    server->SetRemember(false);
    EXPECT_TRUE(server->Table().Entries().empty());
    EXPECT_EQ(SettingsBody(), "<dhcp><timeout>0</timeout></dhcp>");
}

// --- settings ----------------------------------------------------------------------

TEST_F(DhcpServerTest, LoadedAssignmentsAreRememberedAndSurviveEverySave)
{
    // Of the assignments, only the first and the last are valid; the four-byte MAC, the one
    // without an address and the one without a MAC are dropped. The server section and the other
    // element surround the dhcp section.
    PutSettings("<server><name>lab</name></server>"
                "<dhcp><timeout>-1</timeout>"
                "<assign><mac>02-6b-3d-58-01-02</mac><ip>192.168.77.50</ip></assign>"
                "<assign><mac>02:6B:3D:58</mac><ip>192.168.77.51</ip></assign>"
                "<assign><mac>02:6B:3D:58:01:04</mac></assign>"
                "<assign><ip>192.168.77.53</ip></assign>"
                "<other>x</other>"
                "<assign><mac>02:6B:3D:00:01:05</mac><ip>192.168.77.55</ip></assign></dhcp>");
    auto server = Make();
    // Loading at least one assignment switches remembering on.
    EXPECT_TRUE(server->Remember());
    // Listed in key order: 0x000105 comes before 0x580102.
    const std::vector<std::string> listed = {
        "VTR5810, 261, 02:6B:3D:00:01:05, , 0.0.0.0, 192.168.77.55",
        "VTR5946, 258, 02:6B:3D:58:01:02, , 0.0.0.0, 192.168.77.50"};
    EXPECT_EQ(Listing(*server), listed);

    // The start-up save, a time later: both assignments are still there and in the file.
    clock += seconds(3600);
    // Listen saves the settings, here after an hour of the clock, and the loaded assignments have
    // not aged.
    server->Listen(-1);
    EXPECT_EQ(Listing(*server), listed);
    // The server section survives the save, the assignments are written in key order with colon
    // MACs, and the other element inside dhcp is not written back.
    const std::string body = "<server><name>lab</name></server>"
                             "<dhcp><timeout>-1</timeout>"
                             "<assign><mac>02:6B:3D:00:01:05</mac><ip>192.168.77.55</ip></assign>"
                             "<assign><mac>02:6B:3D:58:01:02</mac><ip>192.168.77.50</ip></assign></dhcp>";
    EXPECT_EQ(SettingsBody(), body);

    // And the next start reads them back the same.
    server->Stop();
    // A second server made from the saved file reads the same two assignments and turns
    // remembering on again.
    auto next = Make();
    EXPECT_TRUE(next->Remember());
    EXPECT_EQ(Listing(*next), listed);

    // Once remembering is switched off, a restart brings nothing back.
    next->SetRemember(false);
    auto third = Make();
    EXPECT_FALSE(third->Remember());
    EXPECT_TRUE(third->Table().Entries().empty());
}

TEST_F(DhcpServerTest, NothingToRememberLeavesRememberingOff)
{
    // An empty body, a timeout without assignments, and an assignment whose address does not
    // parse.
    for (const std::string& body : std::vector<std::string>{"", "<dhcp><timeout>5000</timeout></dhcp>",
                                   "<dhcp><assign><mac>02:6B:3D:58:01:02</mac><ip>300.1.1.1</ip></assign></dhcp>"})
    {
        SCOPED_TRACE(body);
        PutSettings(body);
        auto server = Make();
        EXPECT_FALSE(server->Remember());
        // Making the server only reads; the file is byte for byte what was put there.
        EXPECT_EQ(Settings(), declaration + body) << "loading never writes";
    }
}

// The remembered assignments could not be read when the responder was made
// (no descriptor left, as for a process that ran out; memory alike): no save
// is built from the table without them, a later command's neither, until a
// read succeeds. Then they are back, and saved with the change.
TEST_F(DhcpServerTest, AssignmentsThatCouldNotBeReadAreNeverSavedAway)
{
#if defined(__SANITIZE_ADDRESS__)
    // Under the address sanitizer the descriptor limit would also starve the sanitizer's own
    // needs.
    GTEST_SKIP() << "the sanitizers' checks need descriptors of their own";
#endif
    const std::string stored = "<dhcp><timeout>0</timeout>"
                               "<assign><mac>02:6B:3D:58:01:02</mac><ip>192.168.77.50</ip></assign></dhcp>";
    PutSettings(stored);
    // The limit is restored afterwards so that the rest of the test and the process have
    // descriptors again.
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = 0;

    // The loop's own descriptors are made first.
    const DeadlineTimer made_first(io);
    bool refused = false;
    // Capturing is started before the limit drops, since it needs a descriptor of its own.
    testing::internal::CaptureStderr();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    // With no descriptor the settings file cannot be read, so the server starts without the
    // remembered assignment.
    auto server = Make();
    try
    {
        // Saving now would write a table that lacks the stored assignment, so the command throws
        // instead.
        server->Assign("02:6B:3D:58:01:03", "192.168.77.51");
    }
    catch (const std::exception&)
    {
        refused = true;
    }
    ::setrlimit(RLIMIT_NOFILE, &before);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(refused) << "the change is refused, not answered as done";
    // The file is exactly what was stored, and the message on standard error names the file as
    // left unchanged.
    EXPECT_EQ(SettingsBody(), stored);
    EXPECT_NE(said.find("korvo.xml is left as it is"), std::string::npos) << said;

    // With descriptors back, the command reads the stored assignment first; both are in the table,
    // remembering is on, and both are saved.
    server->Assign("02:6B:3D:58:01:03", "192.168.77.51");
    EXPECT_TRUE(server->Remember());
    EXPECT_EQ(SettingsBody(), "<dhcp><timeout>0</timeout>"
                              "<assign><mac>02:6B:3D:58:01:02</mac><ip>192.168.77.50</ip></assign>"
                              "<assign><mac>02:6B:3D:58:01:03</mac><ip>192.168.77.51</ip></assign></dhcp>");
}

TEST_F(DhcpServerTest, SwitchingRememberingOnSavesTheAssignmentsThere)
{
    auto server = Make();
    server->Assign("02:6B:3D:58:01:02", "192.168.77.50");
    // With remembering off the save holds only the timeout.
    EXPECT_EQ(SettingsBody(), "<dhcp><timeout>0</timeout></dhcp>");
    // Switching remembering on saves at once, including the assignment made earlier.
    server->SetRemember(true);
    EXPECT_EQ(SettingsBody(), "<dhcp><timeout>0</timeout>"
                              "<assign><mac>02:6B:3D:58:01:02</mac><ip>192.168.77.50</ip></assign></dhcp>");
}

// --- listening -----------------------------------------------------------------------

TEST_F(DhcpServerTest, ListenStatesAndTheirSaves)
{
    if (!HasOwnNetwork())
        GTEST_SKIP() << "needs a network namespace of its own";
    auto server = Make();

    // A timeout of 0 is saved but does not start listening.
    server->Listen(0);
    EXPECT_EQ(SettingsBody(), "<dhcp><timeout>0</timeout></dhcp>");
    EXPECT_FALSE(server->IsListening());

    server->Listen(-1);
    // Only lo gets a socket: binding to kvt1, a device that does not exist, fails and that
    // interface is skipped.
    EXPECT_TRUE(server->IsListening()) << "lo is bound; kvt1 is skipped";
    EXPECT_TRUE(server->IsProbing());
    EXPECT_EQ(server->Timeout(), -1);
    // One probe DISCOVER per interface goes through the send hook, kvt1 included, each with that
    // interface's MAC and the probe's transaction id.
    ASSERT_EQ(sent.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i)
    {
        EXPECT_EQ(sent[i].address, machine[i].address);
        EXPECT_EQ(sent[i].port, 68);
        EXPECT_EQ(sent[i].to_port, 67);
        EXPECT_EQ(sent[i].packet, MakeDiscover(machine[i].mac, DhcpServer::ProbeXid));
    }

    // Again: saved again, but no second probe while one runs.
    fs::remove(root + "/korvo/korvo.xml");
    server->Listen(-1);
    EXPECT_EQ(SettingsBody(), "<dhcp><timeout>-1</timeout></dhcp>");
    // A probe is running, so no second set of DISCOVERs is sent.
    EXPECT_EQ(sent.size(), 2u);

    server->Stop();
    EXPECT_FALSE(server->IsListening());
    EXPECT_FALSE(server->IsProbing());
    // Stop sets the timeout to 0 but does not write it, so the file still reads -1.
    EXPECT_EQ(server->Timeout(), 0);
    EXPECT_EQ(SettingsBody(), "<dhcp><timeout>-1</timeout></dhcp>") << "Stop does not save";
}

TEST_F(DhcpServerTest, ProbeEndsAfterFiveSecondsAndTheLimitEndsListening)
{
    if (!HasOwnNetwork())
        GTEST_SKIP() << "needs a network namespace of its own";
    auto server = Make();
    // An 8000 ms limit, with the probe's own five-second window running alongside it.
    server->Listen(8000);
    ASSERT_TRUE(server->IsListening());
    ASSERT_TRUE(server->IsProbing());
    ASSERT_EQ(sent.size(), 2u);

    Advance(4999ms);
    EXPECT_TRUE(server->IsProbing());
    // The probe ends at exactly 5000 ms while listening goes on.
    Advance(1ms);
    EXPECT_FALSE(server->IsProbing());
    EXPECT_TRUE(server->IsListening());

    // A probe ended, the next Listen probes again; the limit starts afresh.
    server->Listen(8000);
    EXPECT_TRUE(server->IsProbing());
    EXPECT_EQ(sent.size(), 4u);
    Advance(7999ms);
    EXPECT_TRUE(server->IsListening());
    EXPECT_EQ(server->Timeout(), 8000);
    Advance(1ms);
    // 8000 ms after the second Listen the limit ends listening and sets the timeout to 0 without
    // saving.
    EXPECT_FALSE(server->IsListening());
    EXPECT_FALSE(server->IsProbing());
    EXPECT_EQ(server->Timeout(), 0);
    EXPECT_EQ(SettingsBody(), "<dhcp><timeout>8000</timeout></dhcp>") << "the limit ends without a save";
}

// Each allocation in turn fails once while listening starts without a limit:
// the command may fail, but no probe socket stays open past the probe's
// window, and listening can be started again.
TEST_F(DhcpServerTest, AListenThatFailsHalfwayLeavesNoProbeOpenForGood)
{
    if (!HasOwnNetwork())
        GTEST_SKIP() << "needs a network namespace of its own";
    int failed = 0;
    std::string stuck;
    // Room reserved so that the send hook's push_back never allocates, which would take the armed
    // failure itself.
    sent.reserve(64);
    // The loop runs until an attempt in which the armed allocation never happens, which means
    // every allocation of Listen has been failed once.
    for (long n = 0; n < 500; ++n)
    {
        auto server = Make();
        // Arms the n-th allocation from now on to fail once; Disarm below reports whether it did.
        FailingAllocations::FailNth(n);
        try
        {
            server->Listen(-1);
        }
        catch (const std::exception&)
        {
        }
        const bool fired = FailingAllocations::Disarm();
        // Moving through the whole probe window must end any probe, even one whose start failed
        // halfway.
        Advance(std::chrono::milliseconds(DhcpServer::ProbeMilliseconds));
        if (fired)
        {
            ++failed;
            if (server->IsProbing())
                stuck += " " + std::to_string(n);
            // After a failure, a plain Listen must still succeed.
            server->Listen(-1);
            EXPECT_TRUE(server->IsListening()) << n;
        }
        server->Stop();
        if (!fired)
            break;
    }
    EXPECT_EQ(stuck, "") << "still probing after these allocations failed";
    // More than three failures show the loop really reached several allocations inside Listen.
    EXPECT_GT(failed, 3);
}

// Each allocation in turn fails once while a listening limit is set anew:
// whatever the command managed, nothing listens past the longer limit.
TEST_F(DhcpServerTest, ANewLimitThatFailsLeavesNoListeningWithoutEnd)
{
    if (!HasOwnNetwork())
        GTEST_SKIP() << "needs a network namespace of its own";
    int failed = 0;
    std::string endless;
    sent.reserve(64);
    for (long n = 0; n < 500; ++n)
    {
        auto server = Make();
        // A running 60 s limit is replaced by a 30 s one while the n-th allocation fails.
        server->Listen(60000);
        FailingAllocations::FailNth(n);
        try
        {
            server->Listen(30000);
        }
        catch (const std::exception&)
        {
        }
        const bool fired = FailingAllocations::Disarm();
        // 60 s covers both the old and the new limit, so whichever took effect must have ended
        // listening and any probe.
        Advance(std::chrono::milliseconds(60000));
        if (fired)
        {
            ++failed;
            if (server->IsListening() || server->IsProbing())
                endless += " " + std::to_string(n);
        }
        server->Stop();
        if (!fired)
            break;
    }
    EXPECT_EQ(endless, "") << "still listening after these allocations failed";
    EXPECT_GT(failed, 0);
}

// A limit that expired while the loop was busy has its completion queued already;
// a Listen handled before that completion must win.
TEST_F(DhcpServerTest, ListenRightAfterTheLimitExpiredStands)
{
    for (int next : {60000, -1})
    {
        SCOPED_TRACE(next);
        auto server = Make();
        // A 20 ms limit whose timer is bound to expire once the driven clock moves.
        server->Listen(20);
        // The first handler moves the clock past the limit, so the timer's completion is queued
        // behind it; the Listen is posted after that, so it runs before the stale completion.
        boost::asio::post(io, [&] {
            DeadlineClock::Advance(60ms);
            boost::asio::post(io, [&] { server->Listen(next); });
        });
        Settle();
        // The new Listen's timeout must hold, not be ended by the stale completion that follows.
        EXPECT_EQ(server->Timeout(), next);

        // The same, with the stale completion handed over directly.
        server->Listen(next);
        // A success code handed in directly plays the stale completion, arriving after the Listen
        // it must not undo.
        server->HandleListenTimeout(boost::system::error_code());
        EXPECT_EQ(server->Timeout(), next);
        server->Stop();
    }
}

TEST_F(DhcpServerTest, ListingRestartsListeningWhenAddressesChanged)
{
    auto server = Make();
    // No entries give an empty listing, before and after listening starts.
    EXPECT_TRUE(server->List().empty());
    server->Listen(-1);
    sent.clear();

    EXPECT_TRUE(server->List().empty());
    // Listing enumerates the interfaces and compares them with the ones listened on; unchanged,
    // nothing is sent.
    EXPECT_TRUE(sent.empty()) << "same addresses: nothing restarts";

    machine[1].address = "192.168.78.1";
    // The changed address makes List restart listening with the same -1 timeout, which starts a
    // new probe and takes in the new address.
    server->List();
    EXPECT_EQ(server->Timeout(), -1);
    ASSERT_EQ(sent.size(), 2u) << "a new probe";
    EXPECT_EQ(server->Interfaces()[1].address, "192.168.78.1");

    // A failed enumeration looks like no interfaces; the probe then keeps the old records.
    enumeration_fails = true;
    server->Stop();
    server->Listen(-1);
    EXPECT_EQ(server->Interfaces().size(), 2u);
}

// A device removed and made again keeps its name and address but not its
// index, and the sockets bound to the old one hear nothing.
TEST_F(DhcpServerTest, InterfacesChangedComparesNamesAddressesAndIndexes)
{
    // Indexes are set so that one can be changed to stand for a device made again.
    machine[0].index = 1;
    machine[1].index = 4;
    auto server = Make();
    server->Listen(-1);
    struct Case
    {
        const char* what;
        std::function<void(std::vector<NetInterface>&)> change;
        bool changed;
    };
    // Netmask, MAC and order are not compared; a changed name, address or index, or a different
    // count, is a change.
    const Case cases[] = {
        {"nothing", [](auto&) {}, false},
        {"netmask and MAC", [](auto& list) { list[0].netmask = "255.255.0.0", list[0].mac = stranger; }, false},
        {"order", [](auto& list) { std::swap(list[0], list[1]); }, false},
        {"address", [](auto& list) { list[1].address = "10.0.0.1"; }, true},
        {"name", [](auto& list) { list[0].name = "renamed"; }, true},
        {"made again", [](auto& list) { list[1].index = 9; }, true},
        {"one fewer", [](auto& list) { list.pop_back(); }, true},
        {"one more", [](auto& list) { list.push_back(Interface("kvt2", "10.0.0.2", "255.0.0.0")); }, true},
    };
    for (const auto& c : cases)
    {
        // Each case starts from a fresh copy of the list the server listened on.
        std::vector<NetInterface> current = machine;
        c.change(current);
        EXPECT_EQ(server->InterfacesChanged(current), c.changed) << c.what;
    }
}

// --- the real receive path --------------------------------------------------------

TEST_F(DhcpServerTest, ReceivedDatagramsOfAnyShapeAreSurvived)
{
    if (!HasOwnNetwork())
        GTEST_SKIP() << "needs a network namespace of its own";
    // A real socket on lo receives these, so it needs the private namespace.
    auto server = Make();
    server->SetRemember(true);
    server->Assign("02:6B:3D:58:01:02", "192.168.77.50");
    server->Listen(-1);
    ASSERT_TRUE(server->IsListening());
    sent.clear();

    boost::asio::ip::udp::socket client(io, boost::asio::ip::udp::v4());
    // The responder socket is bound to lo's address and port 67; the client sends there from an
    // unbound socket.
    const boost::asio::ip::udp::endpoint responder(boost::asio::ip::make_address_v4("127.0.0.1"), 67);
    // Each send is followed by a 30 ms run to let the receive handler run; restart then clears any
    // stopped state before the next run.
    auto deliver = [&](const unsigned char* data, std::size_t size) {
        client.send_to(boost::asio::buffer(data, size), responder);
        io.run_for(std::chrono::milliseconds(30));
        io.restart();
    };

    const BootpPacket discover = Request(model88, BootpPacket::Discover);
    deliver(discover.Data(), discover.Size());
    // The real path answers just as Hear does, from lo's address.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].address, "127.0.0.1");
    const ptime first = clock;

    // What the previous datagram left in the buffer must not make a one-byte
    // datagram look like its repeat.
    clock += seconds(5);
    const unsigned char one = 1;
    // A one-byte datagram right after a full DISCOVER: its buffer still holds the earlier bytes,
    // but only the one byte received may count, so last_seen must not move.
    deliver(&one, 1);
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(server->Table().Entries().at(DhcpTable::MacKey(model88)).last_seen, first);

    std::mt19937 random(7);
    // Random bytes, sent with random lengths from 0 to 1499.
    std::vector<unsigned char> junk(1500);
    for (int round = 0; round < 200; ++round)
    {
        for (auto& byte : junk)
            byte = static_cast<unsigned char>(random());
        if (round % 2)
            std::copy(ControllerMacPrefix, ControllerMacPrefix + 3, junk.begin() + 28);
        client.send_to(boost::asio::buffer(junk.data(), random() % junk.size()), responder);
        // Within the socket's receive buffer: what is dropped there proves nothing.
        if (round % 20 == 19)
        {
            io.run_for(std::chrono::milliseconds(20));
            io.restart();
        }
    }
    // A final well-formed DISCOVER must still be received and recorded at the current clock.
    deliver(discover.Data(), discover.Size());
    EXPECT_TRUE(server->IsListening());
    EXPECT_EQ(server->Table().Entries().at(DhcpTable::MacKey(model88)).last_seen, clock)
        << "still receiving after the junk";
}

// Each allocation in turn fails once while a new controller's DISCOVER is
// received and recorded: that DISCOVER may be lost, the next one is answered,
// and nothing escapes into the loop (which would lose the socket's receive).
TEST_F(DhcpServerTest, AFailedAllocationCostsTheDatagramInHandNotTheSocket)
{
    if (!HasOwnNetwork())
        GTEST_SKIP() << "needs a network namespace of its own";
    auto server = Make();
    server->SetRemember(true);
    server->Assign("02:6B:3D:58:01:02", "192.168.77.50");
    server->Listen(-1);
    ASSERT_TRUE(server->IsListening());

    boost::asio::ip::udp::socket client(io, boost::asio::ip::udp::v4());
    const boost::asio::ip::udp::endpoint responder(boost::asio::ip::make_address_v4("127.0.0.1"), 67);
    // Sends a DISCOVER at a new time, the armed failure waiting for its receive.
    int escaped = 0;
    // Each delivery is at a fresh clock time, so a recorded request is told apart by last_seen.
    // fail below 0 arms nothing.
    auto deliver = [&](const MacAddress& mac, long fail) {
        clock += seconds(5);
        sent.clear();
        if (fail >= 0)
            boost::asio::post(io, [fail] { FailingAllocations::FailNth(fail); });
        const BootpPacket discover = Request(mac, BootpPacket::Discover);
        client.send_to(boost::asio::buffer(discover.Data(), discover.Size()), responder);
        // Three 30 ms turns, each catching anything that escapes run_for so that escapes are
        // counted rather than ending the test.
        for (int turn = 0; turn < 3; ++turn)
        {
            try
            {
                io.restart();
                io.run_for(std::chrono::milliseconds(30));
            }
            catch (const std::exception&)
            {
                ++escaped;
            }
        }
    };
    // model88 is already in the table, so an answer plus a fresh last_seen shows the socket still
    // receiving after a failure.
    auto answered = [&] {
        deliver(model88, -1);
        return sent.size() == 1 && server->Table().Entries().at(DhcpTable::MacKey(model88)).last_seen == clock;
    };
    ASSERT_TRUE(answered());

    int failed = 0;
    std::string deaf;
    MacAddress newcomer = model88;
    for (long n = 0; n < 500; ++n)
    {
        // A new last MAC byte each round makes every DISCOVER come from a controller not yet
        // recorded, so it has to be added.
        newcomer[5] = static_cast<unsigned char>(n + 3);
        deliver(newcomer, n);
        // The armed failure never happened: every allocation of the path has been tried, so the
        // loop ends.
        if (!FailingAllocations::Disarm())
            break;
        ++failed;
        if (!answered())
            deaf += " " + std::to_string(n);
    }
    EXPECT_EQ(deaf, "") << "not answered after these allocations failed";
    EXPECT_GT(failed, 0);
    // No exception may leave the handler into the loop, since the escape would be counted here.
    EXPECT_EQ(escaped, 0);
    EXPECT_TRUE(server->IsListening());
}

// --- the interface list --------------------------------------------------------------

namespace
{
    // A hand-made enumeration in the shape getifaddrs gives.
    class Enumeration
    {
    public:
        // A link-layer entry: AF_PACKET with the interface index and a 6-byte hardware address.
        void Link(const char* name, const MacAddress& mac, int index = 0)
        {
            auto address = std::make_unique<sockaddr_storage>();
            auto* link = reinterpret_cast<sockaddr_ll*>(address.get());
            link->sll_family = AF_PACKET;
            link->sll_ifindex = index;
            link->sll_halen = 6;
            std::copy(mac.begin(), mac.end(), link->sll_addr);
            Add(name, std::move(address), nullptr);
        }

        void Inet(const char* name, const char* address_text, const char* netmask_text)
        {
            // A null netmask text leaves ifa_netmask null.
            Add(name, Inet4(address_text), netmask_text ? Inet4(netmask_text) : nullptr);
        }

        // Only the family is set, enough for an IPv6 entry to be passed over.
        void Inet6(const char* name)
        {
            auto address = std::make_unique<sockaddr_storage>();
            address->ss_family = AF_INET6;
            Add(name, std::move(address), nullptr);
        }

        // An entry with no address at all.
        void NoAddress(const char* name) { Add(name, nullptr, nullptr); }

        // Links the entries in order each time it is called; with no entries it returns null.
        const ifaddrs* First()
        {
            // The last entry keeps the null next pointer it was zeroed with, ending the list.
            for (std::size_t i = 0; i + 1 < entries.size(); ++i)
                entries[i]->ifa_next = entries[i + 1].get();
            return entries.empty() ? nullptr : entries.front().get();
        }

    private:
        // s_addr is in network byte order, so StringToIp's value goes through htonl.
        static std::unique_ptr<sockaddr_storage> Inet4(const char* text)
        {
            auto address = std::make_unique<sockaddr_storage>();
            auto* inet = reinterpret_cast<sockaddr_in*>(address.get());
            inet->sin_family = AF_INET;
            inet->sin_addr.s_addr = htonl(StringToIp(text));
            return address;
        }

        void Add(const char* name, std::unique_ptr<sockaddr_storage> address,
                 std::unique_ptr<sockaddr_storage> netmask)
        {
            // Zeroed, so flags, the broadcast address and data stay null and the next pointer is
            // null until First links it.
            auto entry = std::make_unique<ifaddrs>();
            *entry = ifaddrs{};
            entry->ifa_name = const_cast<char*>(name);
            entry->ifa_addr = reinterpret_cast<sockaddr*>(address.get());
            entry->ifa_netmask = reinterpret_cast<sockaddr*>(netmask.get());
            storage.push_back(std::move(address));
            // A null netmask or address is pushed too; storage only has to keep the non-null ones
            // alive.
            storage.push_back(std::move(netmask));
            entries.push_back(std::move(entry));
        }

        std::vector<std::unique_ptr<ifaddrs>> entries;
        std::vector<std::unique_ptr<sockaddr_storage>> storage;
    };

    // One line per record: name, address, mask, MAC, index, and "foreign" when marked, so list
    // comparisons show all of them at once.
    std::string Describe(const NetInterface& record)
    {
        return record.name + " " + record.address + " " + record.netmask + " " + MacToString(record.mac) + " #" +
               std::to_string(record.index) + (record.foreign_server ? " foreign" : "");
    }

    std::vector<std::string> Describe(const std::vector<NetInterface>& list)
    {
        std::vector<std::string> lines;
        for (const auto& record : list)
            lines.push_back(Describe(record));
        return lines;
    }
}

TEST(NetInterfaceList, BuiltFromTheEnumeration)
{
    const MacAddress eth0 = {0x52, 0x54, 0, 1, 2, 3};
    Enumeration e;
    e.Link("lo", {}, 1);
    e.Link("eth0", eth0, 2);
    // wlan0 has only a link entry: without an IPv4 address it is not listed.
    e.Link("wlan0", {0x52, 0x54, 0, 9, 9, 9}, 3);     // no IPv4 address: left out
    e.NoAddress("ppp0");
    e.Inet("lo", "127.0.0.1", "255.0.0.0");            // left out by its address text
    e.Inet("eth0", "192.168.1.10", "255.255.255.0");
    e.Inet("tun0", "10.8.0.1", "255.255.255.255");     // no link-layer entry: zero MAC
    e.Inet("eth1", "172.16.0.1", "255.255.0.0");
    e.Inet("eth1", "172.17.0.1", nullptr);             // the last address wins; the mask stays
    e.Inet("lo:1", "127.0.1.1", "255.0.0.0");          // any other loopback address stays
    e.Inet6("eth0");

    // The old record and its foreign mark must vanish: FillInterfaces replaces the list rather
    // than adding to it.
    std::vector<NetInterface> list = {Interface("old", "1.2.3.4", "255.0.0.0")};
    list[0].foreign_server = true;
    FillInterfaces(list, e.First());
    // Listed in the order of their IPv4 entries. eth0 takes MAC and index from its link entry, and
    // names without one get a zero MAC and index 0. eth1's second address replaces the first while
    // its mask stays.
    EXPECT_EQ(Describe(list), (std::vector<std::string>{
                                  "eth0 192.168.1.10 255.255.255.0 52:54:00:01:02:03 #2",
                                  "tun0 10.8.0.1 255.255.255.255 00:00:00:00:00:00 #0",
                                  "eth1 172.17.0.1 255.255.0.0 00:00:00:00:00:00 #0",
                                  "lo:1 127.0.1.1 255.0.0.0 00:00:00:00:00:00 #0",
                              }));

    std::vector<NetInterface> empty = {Interface("old", "1.2.3.4", "255.0.0.0")};
    // A null enumeration empties the list.
    FillInterfaces(empty, nullptr);
    EXPECT_TRUE(empty.empty());
}

TEST(NetInterfaceList, FindOrAddInterface)
{
    std::vector<NetInterface> list;
    FindOrAddInterface(list, "eth0").address = "10.0.0.1";
    // Names are matched case-sensitively, so "ETH0" is a second record, with empty netmask, zero
    // MAC and no foreign mark.
    FindOrAddInterface(list, "ETH0").address = "10.0.0.2";
    // Found, not added: the first record still holds its own address.
    EXPECT_EQ(FindOrAddInterface(list, "eth0").address, "10.0.0.1");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "ETH0");
    EXPECT_EQ(list[1].netmask, "");
    EXPECT_EQ(list[1].mac, MacAddress{});
    EXPECT_FALSE(list[1].foreign_server);
}

TEST(NetInterfaceList, FromTheSystem)
{
    std::vector<NetInterface> first;
    std::vector<NetInterface> second;
    // Two enumerations of the system in a row give the same records.
    ASSERT_TRUE(ListInterfaces(first));
    ASSERT_TRUE(ListInterfaces(second));
    EXPECT_EQ(Describe(first), Describe(second));
    for (const auto& record : first)
    {
        EXPECT_NE(record.address, "127.0.0.1");
        EXPECT_NE(StringToIp(record.address), 0u) << record.address;
        // Every interface of the system has its link-layer entry; aliases ("eth0:1") have none.
        if (record.name.find(':') == std::string::npos)
        {
            // if_nametoindex gives the system's index for a real device, which must match the one
            // taken from its link-layer entry.
            EXPECT_EQ(record.index, static_cast<int>(::if_nametoindex(record.name.c_str()))) << record.name;
        }
    }

    PrivateNetwork network;
    if (!network.entered)
        GTEST_SKIP() << "needs a network namespace of its own";
    std::vector<NetInterface> alone = first;
    EXPECT_TRUE(ListInterfaces(alone));
    EXPECT_TRUE(alone.empty()) << "only 127.0.0.1 here";
}
