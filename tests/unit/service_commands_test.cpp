/*
 * Types client input into a command session through a fake requestor and compares the session's
 * answers to the service commands with tables of rows. The fake server is seeded with canned
 * listings in SetUp. Each row's outcome is read from four places: the client's output, the
 * session's last error, the recorded calls merged by Calls, and the settings file read back by
 * SettingsFolder::Saved. SettingsFolder is the fixture's first member, so the settings location is
 * redirected before the io context, fake server and client are made, and it is restored only after
 * they are destroyed. Eight row tables are instantiated against the one parameterized test, and
 * each test is named by its row's name field.
 */
#include "shell/command_session.hpp"

#include "broker/config_file.hpp"
#include "broker/locations.hpp"
#include "broker/publish_settings.hpp"
#include "fakes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

// The shell's service commands, one client read per row: what the client gets
// back, the last error left behind, every call made on the services, and what
// the settings file holds afterwards.

namespace
{
    using fakes::FakeRequestor;
    using fakes::FakeServer;
    namespace fs = boost::filesystem;

    // One table entry, filled in by aggregate initialization in field order, so a row that leaves
    // out saved gets the empty string and expects that no settings file exists at all.
    struct Row
    {
        // Used both as the test-name suffix by RowName and as the printed value by PrintTo, so it
        // must be unique within its table and use only characters gtest accepts in test names.
        const char* name;
        // Several commands may share one read, each ended by a carriage return, as in the rows
        // that put a second command after help.
        std::string input;  // one client read
        // In the rows, a tilde ends each answered command and a backslash marks a failed one; the
        // failure's reason stays out of the reply unless a later te line asks for it.
        std::string reply;  // every byte the client receives
        // The session's stored reason after the whole input; it is empty again once te has sent
        // the reason, as the ErrorThenTe row shows.
        std::string last_error;
        // Compared as a whole with Calls(server), so the order counts and an empty list asserts
        // that no service was called.
        std::vector<std::string> calls;
        // The "server" keys of korvo.xml afterwards; empty when no file was written.
        std::string saved = {};
    };

    // gtest finds this through argument-dependent lookup, so failure messages name the row instead
    // of dumping the struct's bytes.
    void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

    // Canned answers that SetUp hands to the fake server; listing rows expect them echoed verbatim
    // and followed by the marker, so editing one changes every such row's expected reply.
    const std::string Listing = "VTR5946, 258, 02:6B:3D:58:01:02, b0, 192.168.77.1, 0.0.0.0\r\n";
    const std::string Devices = "192.168.42.200, ctrl, 192.168.42.1, eth0\r\n/dev/tarvopci0\r\n/dev/ttyUSB0\r\n";
    const std::string Status = "lab, true";
    const std::string Peers = "bench one\nbench two\n";
    const std::string Remote = "192.168.1.7\n";

    // Builds one comparable list: the fake's recorded service calls first, then one line per
    // applied publish setting, so that publish -r, for example, adds apply publish 0 name '' port
    // 23.
    std::vector<std::string> Calls(const FakeServer& server)
    {
        std::vector<std::string> calls = server.service_calls;
        for (const PublishSettings& applied : server.applied)
            calls.push_back(std::string("apply publish ") + (applied.publish ? "1" : "0") + " name '" + applied.name +
                            "' port " + std::to_string(applied.port));
        return calls;
    }

    // Settings go to a folder of the test's own; the real one is never touched.
    class SettingsFolder
    {
    public:
        // If mkdtemp fails, the folder stays empty and is still passed to Locations; Ready then
        // returns false, and the fixture's SetUp stops the test.
        SettingsFolder()
        {
            // mkdtemp replaces the trailing X characters in place, so the pattern must be a
            // writable array, not a string literal.
            char pattern[] = "/tmp/korvo-service-XXXXXX";
            if (::mkdtemp(pattern))
                folder = pattern;
            Locations::SetSettingsFolder(folder);
        }

        // Points the settings location back at its fixed folder before deleting the temporary one;
        // any error from the removal is taken into ec and dropped.
        ~SettingsFolder()
        {
            Locations::SetSettingsFolder("/usr/share/Tarvo/korvo");
            boost::system::error_code ec;
            fs::remove_all(folder, ec);
        }

        bool Ready() const { return !folder.empty(); }
        // Put writes to this path, and Saved checks it to tell whether any file was written.
        std::string File() const { return folder + "/korvo.xml"; }

        // Binary mode keeps the text byte for byte; the temporary stream is flushed and closed at
        // the end of the statement.
        void Put(const std::string& text) const { std::ofstream(File(), std::ios::binary) << text; }

        // "publish=<text> name='<text>'" plus any other key under "server"; empty without a file.
        std::string Saved() const
        {
            // No file means nothing was saved; rows show this by leaving saved empty.
            if (!fs::exists(File()))
                return "";
            // A fresh read after the command, so the check sees the file's contents rather than
            // anything held by the session.
            const ConfigFile config;
            const auto server = config.TreeConst().get_child_optional("server");
            // A distinct text, so a file without a server section is not mistaken for no file at
            // all.
            if (!server)
                return "no server keys";
            std::string text;
            for (const auto& [key, value] : *server)
            {
                const std::string data = value.data();
                // Keys are joined by single spaces in the file's order, and only name is quoted;
                // for example, publish false and name old give publish=false name='old', so the
                // expected text also fixes the stored key order.
                text += (text.empty() ? "" : " ") + key + "=" + (key == "name" ? "'" + data + "'" : data);
            }
            return text;
        }

    private:
        std::string folder;
    };

    class ServiceShell : public ::testing::Test
    {
    protected:
        SettingsFolder settings;
        boost::asio::io_context io;
        FakeServer server;
        // Needs the io context and fake server, which the member order builds before it.
        boost::shared_ptr<FakeRequestor> client = boost::make_shared<FakeRequestor>(io, server);

        // Every test starts with non-empty canned listings; a test that needs empty ones clears
        // them after this has run.
        void SetUp() override
        {
            ASSERT_TRUE(settings.Ready());
            server.dhcp_status = Listing;
            // The noip --timeout row expects this value echoed back as -1 followed by CRLF.
            server.dhcp_timeout = -1;
            server.device_lists = Devices;
            server.zeroconf_status = Status;
            server.zeroconf_servers = Peers;
            server.client_addresses = Remote;
        }
    };

    // Adds only the Row parameter to the fixture, so every instantiated table shares the single
    // test Line.
    class ServiceCommands : public ServiceShell, public ::testing::WithParamInterface<Row>
    {
    };

    // Checks all four outcomes for every row even when an earlier check fails, because EXPECT does
    // not end the test.
    TEST_P(ServiceCommands, Line)
    {
        const Row& row = GetParam();
        client->Type(row.input);
        EXPECT_EQ(client->Output(), row.reply);
        EXPECT_EQ(client->Session().LastError(), row.last_error);
        EXPECT_EQ(Calls(server), row.calls);
        // Checked last, after every command has run; a row without saved expects no file.
        EXPECT_EQ(settings.Saved(), row.saved);
    }

    // Unknown options and stray words are tolerated here, while a bad value or a repeated option
    // fails with the option parser's message and no call.
    std::vector<Row> NoipRows()
    {
        return {
            {"AloneLists", "noip\r", Listing + "~", "", {}},
            {"PositionalWordDropped", "noip 5000\r", Listing + "~", "", {}},
            {"UndeclaredOptionLists", "noip --bogus\r", Listing + "~", "", {}},
            {"ListenWithoutLimit", "noip -l\r", "~", "", {"listen -1"}},
            {"ListenStop", "noip -l 0\r", "~", "", {"listen 0"}},
            {"ListenOneMinute", "noip --listen 60000\r", "~", "", {"listen 60000"}},
            {"Timeout", "noip --timeout\r", "-1\r\n~", "", {}},
            // Listen is looked at before timeout.
            {"TimeoutAndListen", "noip --timeout -l 0\r", "~", "", {"listen 0"}},
            // Written without a value, remember switches remembering off.
            {"RememberAloneIsOff", "noip --remember\r", "~", "", {"remember 0"}},
            {"RememberOn", "noip --remember 1\r", "~", "", {"remember 1"}},
            {"RememberWord", "noip --remember true\r", "~", "", {"remember 1"}},
            {"Remembered", "noip --remembered\r", "0~", "", {}},
            {"RememberThenRemembered", "noip --remember 1 --remembered\r", "~1~", "", {"remember 1"}},
            {"RememberedAfterRememberOff", "noip --remembered --remember 0\r", "~0~", "", {"remember 0"}},
            {"HelpAloneSendsNothing", "noip --help\r", "", "", {}},
            {"HelpThenNextLineAnswered", "noip --help\rnoip --remembered\r", "0~", "", {}},
            {"ListenNotANumber", "noip -l soon\r", "\\", "the argument ('soon') for option '--listen' is invalid", {}},
            {"RememberNotABool", "noip --remember maybe\r", "\\",
             "the argument ('maybe') for option '--remember' is invalid. Valid choices are 'on|off', 'yes|no', "
             "'1|0' and 'true|false'",
             {}},
            {"ListenTwice", "noip -l 0 -l 5\r", "\\", "option '--listen' cannot be specified more than once", {}},
        };
    }

    // Assigning needs both mac and address; either one alone is accepted with no call. A MAC
    // written with dashes or colons is passed on exactly as typed.
    std::vector<Row> AssignRows()
    {
        const std::string Mac = "02-6B-3D-20-01-02";
        return {
            {"Assigns", "assign -m " + Mac + " -a 192.168.1.50\r", "~", "", {"assign '" + Mac + "' '192.168.1.50'"}},
            {"ColonMac", "assign --mac 02:6b:3d:20:01:02 --address 192.168.1.50\r", "~", "",
             {"assign '02:6b:3d:20:01:02' '192.168.1.50'"}},
            {"MacAloneAssignsNothing", "assign -m 02:6B:3D:20:01:02\r", "~", "", {}},
            {"AddressAloneAssignsNothing", "assign -a 192.168.1.50\r", "~", "", {}},
            {"Alone", "assign\r", "~", "", {}},
            {"HelpAlone", "assign --help\r", "~", "", {}},
            {"UndeclaredOptionIgnored", "assign --bogus -m " + Mac + " -a 192.168.1.50\r", "~", "",
             {"assign '" + Mac + "' '192.168.1.50'"}},
            // An address of zero on purpose clears that controller's assignment.
            {"ZeroAddressClears", "assign -m " + Mac + " -a 0.0.0.0\r", "~", "", {"assign '" + Mac + "' '0.0.0.0'"}},
            {"ClearAll", "assign --clear all\r", "~", "", {"assign '' ''"}},
            {"ClearOne", "assign --clear " + Mac + "\r", "~", "", {"assign '" + Mac + "' ''"}},
            // Clearing wins; mac and address are not even checked.
            {"ClearIgnoresMacAndAddress", "assign --clear " + Mac + " -m x -a y\r", "~", "",
             {"assign '" + Mac + "' ''"}},
            {"ClearAllWinsOverAssignment", "assign -m " + Mac + " -a 192.168.1.50 --clear all\r", "~", "",
             {"assign '' ''"}},
            // Only the exact word clears everything; anything else must be a MAC address.
            {"ClearAllUpperCase", "assign --clear ALL\r", "\\", "invalid MAC address 'ALL'", {}},
            {"ClearUnreadableMac", "assign --clear 02-6B-3D\r", "\\", "invalid MAC address '02-6B-3D'", {}},
            {"UnreadableMac", "assign -m zz -a 192.168.1.50\r", "\\", "invalid MAC address 'zz'", {}},
            {"MacCheckedBeforeAddress", "assign -m zz -a yy\r", "\\", "invalid MAC address 'zz'", {}},
            {"ShortAddress", "assign -m " + Mac + " -a 192.168.1\r", "\\", "invalid IPv4 address '192.168.1'", {}},
            {"AddressOutOfRange", "assign -m " + Mac + " -a 192.168.1.300\r", "\\",
             "invalid IPv4 address '192.168.1.300'", {}},
            {"HostNameIsNoAddress", "assign -m " + Mac + " -a controller.lab\r", "\\",
             "invalid IPv4 address 'controller.lab'", {}},
            {"Ipv6IsNoAddress", "assign -m " + Mac + " -a ::1\r", "\\", "invalid IPv4 address '::1'", {}},
            {"MissingValue", "assign -m\r", "\\", "the required argument for option '--mac' is missing", {}},
            {"MacTwice", "assign -m " + Mac + " -m " + Mac + " -a 192.168.1.50\r", "\\",
             "option '--mac' cannot be specified more than once", {}},
            // The reason waits for "te".
            {"ErrorThenTe", "assign -m zz -a 192.168.1.50\rte\r", "\\invalid MAC address 'zz'\r\n~", "", {}},
            // The address is the whole word: a NUL byte does not end it early.
            {"AddressWithNulByte", "assign -m " + Mac + " -a " + std::string("192.168.1.60\0x", 14) + "\r", "\\",
             "invalid IPv4 address '192.168.1.60\\x00x'", {}},
            // "te" shows bytes outside printable ASCII as \xNN.
            {"UnprintableBytesShownByTe", "assign -m " + Mac + " -a " + std::string("192.168.1.60\0\x7f\xe9", 15) + "\rte\r",
             "\\invalid IPv4 address '192.168.1.60\\x00\\x7F\\xE9'\r\n~", "", {}},
        };
    }

    // Only -s or --search calls the services; every other form, help included, lists the devices.
    std::vector<Row> ResourcesRows()
    {
        return {
            {"SearchAnswersAtOnce", "r -s\r", "~", "", {"search"}},
            {"LongSearch", "resources --search\r", "~", "", {"search"}},
            {"SearchTwiceAsksTwice", "r -s\rr -s\r", "~~", "", {"search", "search"}},
            {"AloneLists", "r\r", Devices + "~", "", {}},
            {"HelpLists", "resources --help\r", Devices + "~", "", {}},
            {"PositionalWordIgnored", "r now\r", Devices + "~", "", {}},
            {"UndeclaredOptionIgnored", "r --bogus\r", Devices + "~", "", {}},
        };
    }

    std::vector<Row> PingRows()
    {
        // Only rows that end before a pinger is made: no echo leaves a unit test.
        const std::string NoAddress = "ping requires an address";
        // The address comes from -a or from the single positional word, so giving both, or two
        // words, counts as the option repeated.
        return {
            {"Alone", "ping\r", "\\", NoAddress, {}},
            {"CountOnly", "ping -c 3\r", "\\", NoAddress, {}},
            {"HelpOnly", "ping --help\r", "\\", NoAddress, {}},
            {"UndeclaredOptionIgnored", "ping --bogus\r", "\\", NoAddress, {}},
            {"TwoAddresses", "ping a b\r", "\\", "option '--address' cannot be specified more than once", {}},
            {"AddressOptionAndPositional", "ping -a a b\r", "\\",
             "option '--address' cannot be specified more than once", {}},
            {"CountNotANumber", "ping a -c often\r", "\\", "the argument ('often') for option '--count' is invalid",
             {}},
        };
    }

    // Without --name, serverinfo answers nothing, not even the marker, yet the next line is still
    // served; with a name, its words are joined by a space and the reply is none plus the marker.
    std::vector<Row> DiscoveryRows()
    {
        return {
            {"ServerinfoAloneSendsNothing", "serverinfo\r", "", "", {}},
            {"ServerinfoAloneThenNextLine", "serverinfo\rserverstatus\r", Status + "~", "", {}},
            {"ServerinfoNameWords", "serverinfo -n lab host\r", "none~", "", {"serverinfo 'lab host'"}},
            {"ServerinfoOneWord", "serverinfo --name lab\r", "none~", "", {"serverinfo 'lab'"}},
            {"ServerinfoNameWithoutWord", "serverinfo -n\r", "\\",
             "the required argument for option '--name' is missing", {}},
            {"ServerinfoHelpSendsNothing", "serverinfo --help\r", "", "", {}},
            {"ServerinfoUndeclaredOptionIgnored", "serverinfo --bogus -n lab\r", "none~", "", {"serverinfo 'lab'"}},
            {"ServerinfoPositionalWordDropped", "serverinfo lab\r", "", "", {}},
            {"Serverstatus", "serverstatus\r", Status + "~", "", {}},
            {"ServerstatusWordsIgnored", "serverstatus x y\r", Status + "~", "", {}},
            {"Servers", "servers\r", Peers + "~", "", {}},
            {"ServersWordsIgnored", "servers --bogus\r", Peers + "~", "", {}},
            {"Connections", "connections\r", Remote + "~", "", {}},
            {"ConnectionsWordsIgnored", "connections -v\r", Remote + "~", "", {}},
        };
    }

    // Publishing is applied only when both name and port are given, or when -r asks for removal;
    // -s saves only what was applied, and the saved keys never include the port.
    std::vector<Row> PublishRows()
    {
        return {
            {"NameAndPort", "publish -n lab host -p 23\r", "~", "", {"apply publish 1 name 'lab host' port 23"}},
            {"OtherPort", "publish --name lab --port 4000\r", "~", "", {"apply publish 1 name 'lab' port 4000"}},
            {"NameAloneChangesNothing", "publish -n lab host\r", "~", "", {}},
            {"PortAloneChangesNothing", "publish -p 23\r", "~", "", {}},
            {"Remove", "publish -r\r", "~", "", {"apply publish 0 name '' port 23"}},
            // Remove keeps the name and port it is given.
            {"RemoveWithNameAndPort", "publish -r -n lab -p 99\r", "~", "", {"apply publish 0 name 'lab' port 99"}},
            {"Alone", "publish\r", "~", "", {}},
            {"Help", "publish --help\r", "~", "", {}},
            {"UndeclaredOptionIgnored", "publish --bogus -r\r", "~", "", {"apply publish 0 name '' port 23"}},
            {"PositionalWordDropped", "publish lab -p 23\r", "~", "", {}},
            {"SaveRemove", "publish -r -s\r", "~", "", {"apply publish 0 name '' port 23"}, "publish=false name=''"},
            {"SavePublish", "publish -n lab host -p 4000 -s\r", "~", "", {"apply publish 1 name 'lab host' port 4000"},
             "publish=true name='lab host'"},
            // Nothing applied, nothing saved.
            {"SaveWithoutApplying", "publish -n lab -s\r", "~", "", {}},
            {"PortNotANumber", "publish -n lab -p x -s\r", "\\", "the argument ('x') for option '--port' is invalid",
             {}},
            {"NameWithoutWord", "publish -n -p 23\r", "\\", "the required argument for option '--name' is missing",
             {}},
        };
    }

    // Gives each instantiated test its row's name, so failures read as table prefix, fixture, Line
    // and row.
    std::string RowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

    INSTANTIATE_TEST_SUITE_P(Noip, ServiceCommands, ::testing::ValuesIn(NoipRows()), RowName);
    INSTANTIATE_TEST_SUITE_P(Assign, ServiceCommands, ::testing::ValuesIn(AssignRows()), RowName);
    INSTANTIATE_TEST_SUITE_P(Resources, ServiceCommands, ::testing::ValuesIn(ResourcesRows()), RowName);
    INSTANTIATE_TEST_SUITE_P(Ping, ServiceCommands, ::testing::ValuesIn(PingRows()), RowName);
    INSTANTIATE_TEST_SUITE_P(Discovery, ServiceCommands, ::testing::ValuesIn(DiscoveryRows()), RowName);
    INSTANTIATE_TEST_SUITE_P(Publish, ServiceCommands, ::testing::ValuesIn(PublishRows()), RowName);

    // A client's word holding one of the option library's placeholders fails with
    // the plain text (the library would otherwise fill it in for ever).
    std::vector<Row> PlaceholderRows()
    {
        return {
            {"NoipValue", "noip --remember 1%value%\r", "\\",
             "the argument ('1%value%') for option '--remember' is invalid. Valid choices are 'on|off', 'yes|no', "
             "'1|0' and 'true|false'",
             {}},
            {"PingValue", "ping -c %prefix%\r", "\\", "the argument ('%prefix%') for option '--count' is invalid", {}},
        };
    }

    // A zero byte in a saved service name left a file the next start could not
    // read, dropping every setting with it; a name that is not UTF-8 aborted the
    // broker in the bus library, at every start once saved; one past 63 bytes was
    // saved and never published. Such names are refused, nothing applied or saved.
    std::vector<Row> ServiceNameRows()
    {
        const std::string sixty_three = std::string(61, 'x') + "\xc3\xa9";   // 61 + 2 bytes
        // The first row's explicit length of 29 keeps its embedded zero byte; without it, the
        // string would end at the NUL.
        return {
            {"ZeroByteRefused", std::string("publish -n lab\0host -p 23 -s\r", 29), "\\", "invalid service name", {}},
            {"InvalidByteRefused", "publish -n lab\xffhost -p 23 -s\r", "\\", "invalid service name", {}},
            {"LoneContinuationRefused", "publish -n lab \x80 -p 23 -s\r", "\\", "invalid service name", {}},
            {"CutSequenceRefused", "publish -n lab\xe2\x82 -p 23 -s\r", "\\", "invalid service name", {}},
            {"OverlongFormRefused", "publish -n \xc0\xaf -p 23 -s\r", "\\", "invalid service name", {}},
            {"SurrogateRefused", "publish -n \xed\xa0\x80 -p 23 -s\r", "\\", "invalid service name", {}},
            {"PastLastCodePointRefused", "publish -n \xf4\x90\x80\x80 -p 23 -s\r", "\\", "invalid service name",
             {}},
            {"RemoveWithInvalidNameRefused", "publish -r -n \xff -s\r", "\\", "invalid service name", {}},
            {"SixtyFourBytesRefused", "publish -n " + std::string(64, 'x') + " -p 23 -s\r", "\\",
             "invalid service name", {}},
            // The words are joined first: the blanks count.
            {"JoinedPastSixtyThreeRefused", "publish -n " + std::string(32, 'x') + " " + std::string(31, 'y') +
             " -p 23 -s\r", "\\", "invalid service name", {}},
            {"SixtyThreeBytesTaken", "publish -n " + sixty_three + " -p 23 -s\r", "~", "",
             {"apply publish 1 name '" + sixty_three + "' port 23"}, "publish=true name='" + sixty_three + "'"},
            {"Utf8Taken", "publish -n Pr\xc3\xbc""fstand \xe2\x98\x83 \xf0\x9f\x98\x80 -p 23 -s\r", "~", "",
             {"apply publish 1 name 'Pr\xc3\xbc""fstand \xe2\x98\x83 \xf0\x9f\x98\x80' port 23"},
             "publish=true name='Pr\xc3\xbc""fstand \xe2\x98\x83 \xf0\x9f\x98\x80'"},
        };
    }

    // Uses the same test and fixture as the other tables, so these rows are checked the same way,
    // settings file included.
    INSTANTIATE_TEST_SUITE_P(Placeholders, ServiceCommands, ::testing::ValuesIn(PlaceholderRows()), RowName);
    INSTANTIATE_TEST_SUITE_P(PublishName, ServiceCommands, ::testing::ValuesIn(ServiceNameRows()), RowName);

    // With nothing to report, the listings are the marker alone.
    TEST_F(ServiceShell, EmptyListingsAnswerTheMarkerAlone)
    {
        // Cleared after SetUp has seeded them, so each of the four listings is checked when empty.
        server.dhcp_status.clear();
        server.device_lists.clear();
        server.zeroconf_servers.clear();
        server.client_addresses.clear();
        // One read carrying four commands; each one answers with the marker alone.
        client->Type("noip\rr\rservers\rconnections\r");
        EXPECT_EQ(client->Output(), "~~~~");
        EXPECT_EQ(client->Session().LastError(), "");
    }

    // Saving keeps what else the file holds, and never stores the port.
    TEST_F(ServiceShell, SaveKeepsOtherSettings)
    {
        // A file with a second section and an older server entry; the save must rewrite only the
        // server keys.
        settings.Put("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                     "<dhcp><timeout>0</timeout></dhcp><server><publish>false</publish><name>old</name></server>");
        client->Type("publish -n lab host -p 4000 -s\r");
        EXPECT_EQ(client->Output(), "~");
        EXPECT_EQ(settings.Saved(), "publish=true name='lab host'");
        const ConfigFile config;
        // The -1 fallback makes a dropped dhcp section fail this check rather than pass unnoticed.
        EXPECT_EQ(config.TreeConst().get<int>("dhcp.timeout", -1), 0);
        ASSERT_EQ(server.applied.size(), 1u);
        // The port still reaches the server as applied, even though the saved keys leave it out.
        EXPECT_EQ(server.applied[0].port, 4000);
    }
}
