/*
 * Runs the shell's connection commands through a parameterised table of rows. Each Row picks a
 * starting link state, which Prepare builds, and types one client read into a FakeRequestor. The
 * test then compares the client's output, the session's last error, a flat list of calls and the
 * final mode, link, pass counter and idle timeout. Calls turns the fake server's per-kind records,
 * and the held FakeResource's pass counts, into strings, so expected calls are listed by kind
 * rather than in the order they happened. Each group of rows becomes its own suite, and each test
 * is named after its row.
 */
#include "shell/command_session.hpp"

#include "broker/ierror.hpp"
#include "broker/open_request.hpp"
#include "fakes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// The shell's connection commands, one client read per row: what the client
// gets back, the last error left behind, and every call the commands made on
// the server, the held resource and the connection.

namespace
{
    using fakes::FakeRequestor;
    using fakes::FakeResource;
    using fakes::FakeServer;

    // Starting state for a row, built by Prepare before the row's input is typed.
    enum class Before
    {
        Unlinked,
        Linked,    // linked to resource 3
        HoldsTcp,  // linked to 3, and a TCP resource granted in cooked mode is still held in shell mode
        HoldsUdp,  // the same with a UDP resource
    };

    // State read back from the session and client after the row's input, compared as one value so
    // a failure prints all four fields together.
    struct After
    {
        int mode;
        unsigned link;
        unsigned pass;
        // Defaults to the requestor's own default, so rows that never touch the timeout can give
        // just mode, link and pass, as in {0, 3, 0}.
        std::uint32_t timeout = Requestor::DefaultIdleTimeout;

        bool operator==(const After& other) const
        {
            return mode == other.mode && link == other.link && pass == other.pass && timeout == other.timeout;
        }
    };

    // Found by argument-dependent lookup when the test runner prints an After in a failed
    // EXPECT_EQ; without it the value would print as raw bytes.
    void PrintTo(const After& after, std::ostream* out)
    {
        *out << "{mode " << after.mode << ", link " << after.link << ", pass " << after.pass << ", timeout "
             << after.timeout << "}";
    }

    // One table row: the starting state, one client read, and everything expected once that read
    // has been handled.
    struct Row
    {
        const char* name;
        Before before;
        std::string input;  // one client read
        std::string reply;  // every byte the client receives
        // The session's LastError after the whole read; empty when no error occurred or when a
        // later te consumed it.
        std::string last_error;
        // Expected in the order Calls builds them, with any thrown IError appended last.
        std::vector<std::string> calls;
        After after;
    };

    // Prints only the row name, so a failing parameter is identified by its name instead of a dump
    // of every field.
    void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

    // Rewrites carriage return and line feed as the two-character escapes \r and \n, so sent data
    // fits on one line of an expected call. For example, "AB\r" becomes AB\r written with a
    // backslash.
    std::string Visible(const std::string& bytes)
    {
        std::string text;
        for (const char c : bytes)
            text += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
        return text;
    }

    // One line per call, grouped by kind in a fixed order.
    std::vector<std::string> Calls(const FakeServer& server, const FakeResource* held)
    {
        // Because each kind is gathered in its own loop, every send comes before every open,
        // close, list, stop or restart. A row must list its calls in this grouping, whatever order
        // the commands actually ran in.
        std::vector<std::string> calls;
        for (const auto& sent : server.sent)
        {
            // A send's action list, data and option are added only when present. A bare send
            // therefore prints as "send 3", and a send with one action prints as "send 3 [1]".
            std::string call = "send " + std::to_string(sent.id);
            if (!sent.actions.empty())
            {
                call += " [";
                for (std::size_t i = 0; i < sent.actions.size(); ++i)
                    call += (i ? " " : "") + std::to_string(sent.actions[i]);
                call += "]";
            }
            if (!sent.data.empty())
                call += " data " + Visible(sent.data);
            // The option is printed when either its code or its value is non-zero.
            if (sent.option_code != 0 || sent.option_value != 0)
                call += " option " + std::to_string(sent.option_code) + "=" + std::to_string(sent.option_value);
            calls.push_back(call);
        }
        for (const auto& open : server.opened)
            calls.push_back("open " + std::string(KindName(open->type)) + " " + open->address + " port " +
                            std::to_string(open->port) + " baud " + std::to_string(open->baud) + " handshake " +
                            (open->handshake ? "on" : "off"));
        for (const int id : server.closed_ids)
            calls.push_back("close " + std::to_string(id));
        for (int i = 0; i < server.close_alls; ++i)
            calls.push_back("close all");
        for (const bool verbose : server.list_calls)
            calls.push_back(verbose ? "list verbose" : "list");
        for (int i = 0; i < server.stops; ++i)
            calls.push_back("stop");
        for (int i = 0; i < server.restarts; ++i)
            calls.push_back("restart");
        // Pass counts come from the held resource alone, so rows starting Unlinked or Linked can
        // never expect a SetPass line.
        if (held)
            for (const unsigned count : held->passes)
                calls.push_back("SetPass " + std::to_string(count));
        return calls;
    }

    // The list the fake server answers with; an open with no address echoes it before the "~"
    // marker.
    const std::string ResourceList = "1  udp  192.168.1.20\r\n";

    // Member order matters: io and server are declared before client because client is built from
    // both, and members are initialised in declaration order.
    class CommandTable : public ::testing::TestWithParam<Row>
    {
    protected:
        boost::asio::io_context io;
        FakeServer server;
        // A shared pointer because the final check compares each request's Owner().lock() against
        // this exact pointer.
        boost::shared_ptr<FakeRequestor> client = boost::make_shared<FakeRequestor>(io, server);
        // Stays null unless the row starts HoldsTcp or HoldsUdp.
        boost::shared_ptr<FakeResource> held;

        CommandSession& session() { return client->Session(); }

        void SetUp() override
        {
            // Ids the fake server treats as existing. Linking to 9 still sends to 9, but the link
            // stays 0, as row IdMissing expects.
            server.ids = {3, 4, 5};
            server.named = {{"10.0.0.7", "tcp", 4}, {"10.0.0.7", "udp", 5}};
            server.resource_list = ResourceList;
        }

        // The ASSERT_EQ calls here return only from Prepare on failure, so the test body must
        // check HasFatalFailure before going on.
        void Prepare(Before before)
        {
            if (before == Before::Unlinked)
                return;
            // Links the session directly rather than by typing a command, so building the starting
            // state leaves no command output or last error behind.
            session().Link(3);
            ASSERT_EQ(session().LinkId(), 3u);
            if (before == Before::HoldsTcp || before == Before::HoldsUdp)
            {
                // The resource gets id 3 to match the link, and its kind follows the row's state.
                held = boost::make_shared<FakeResource>(io, server, 3, before == Before::HoldsTcp ? KindTcp : KindUdp);
                // The escape sequences switch modes so the grant happens in cooked mode. The
                // session then returns to shell mode, and the assert below checks the resource was
                // not released by that switch.
                client->Type("\033C");
                client->Grant(fakes::DataRequest("AA\r", client), held);
                client->Type("\033S");
                ASSERT_EQ(held->releases, 0);
            }
            // Clears only the records Prepare itself produced, so a row's expected sends, requests
            // and output start empty.
            server.sent.clear();
            server.requests.clear();
            client->writes.clear();
        }
    };

    TEST_P(CommandTable, Line)
    {
        const Row& row = GetParam();
        Prepare(row.before);
        if (HasFatalFailure())
            return;

        // Holds at most one line, which is added after the call lines so that rows can show a quit
        // as the last event.
        std::vector<std::string> thrown;
        try
        {
            // The whole input goes in as one read, so several commands in one row, such as
            // "zz\rte\r", run in sequence against the same session.
            client->Type(row.input);
        }
        catch (const IError& quit)
        {
            // The code carried by the thrown error becomes an entry of the form "IError 0", which
            // the quit rows expect.
            thrown.push_back("IError " + std::to_string(quit.Code()));
        }

        auto calls = Calls(server, held.get());
        calls.insert(calls.end(), thrown.begin(), thrown.end());
        EXPECT_EQ(client->Output(), row.reply);
        EXPECT_EQ(session().LastError(), row.last_error);
        EXPECT_EQ(calls, row.calls);
        // Timeout is read from the client rather than the session; admin -t changes it there.
        EXPECT_EQ((After{session().Mode(), session().LinkId(), session().Pass(), client->IdleTimeout()}), row.after);
        // Whatever a command sends, the resource must know whom to answer.
        for (const auto& request : server.requests)
            EXPECT_EQ(request->Owner().lock(), client);
    }

    // Error messages and usage texts shared by several rows. In the replies, "\\" starts an error
    // answer and "~" ends a normal one.
    const std::string Invalid = "invalid korvo command";
    const std::string NotFound = "std::exception";  // what the registry's empty exception says
    const std::string QuitUsage = "Delete requestor in korvo, disconnects client.\n~";
    const std::string TeUsage = "Report error text from last error.\n~";
    const std::string CtrlHelp = "  --baud arg            Change baud rate of linked resource.\n"
                                 "  --stopbits arg        Stop bits (1, 2).\n"
                                 "  --help                Print help, all other options ignored.\n";

    // One-letter aliases that keep most rows on a single line.
    const Before U = Before::Unlinked;
    const Before L = Before::Linked;

    // Link rows: plain link prints the current id followed by "\r\n~". In cooked or raw mode only
    // "~" is printed, and the rest of the same read is treated as data for the new mode.
    std::vector<Row> LinkRows()
    {
        return {
            {"Alone", U, "link\r", "0\r\n~", "", {}, {0, 0, 0}},
            {"AloneLinked", L, "l\r", "3\r\n~", "", {}, {0, 3, 0}},
            {"PositionalWordIgnored", U, "link 3\r", "0\r\n~", "", {}, {0, 0, 0}},
            {"UndeclaredOptionAndHelpIgnored", L, "link --bogus 5 --help\r", "3\r\n~", "", {}, {0, 3, 0}},
            {"IdExisting", U, "link --id 3\r", "3\r\n~", "", {"send 3 [1]"}, {0, 3, 0}},
            {"IdMissing", U, "link --id 9\r", "0\r\n~", "", {"send 9 [1]"}, {0, 0, 0}},
            {"SameIdSendsNothing", L, "link --id 3\r", "3\r\n~", "", {}, {0, 3, 0}},
            {"OtherIdUnlinksFirst", L, "link --id=5\r", "5\r\n~", "", {"send 3 [2]", "send 5 [1]"}, {0, 5, 0}},
            {"IdZeroUnlinks", L, "link --id 0\r", "0\r\n~", "", {"send 3 [2]"}, {0, 0, 0}},
            {"CookedAnswersMarkerOnly", U, "link -m 2 --id 3\r", "~", "", {"send 3 [1]"}, {2, 3, 0}},
            {"CookedEvenWhenLinkFails", U, "link -m 2 --id 9\r", "~", "", {"send 9 [1]"}, {2, 0, 0}},
            {"RawAttachedValue", L, "link -m1\r", "~", "", {}, {1, 3, 0}},
            {"AbbreviatedLongName", L, "link --mo 2\r", "~", "", {}, {2, 3, 0}},
            {"OtherModeIsShell", L, "link -m 5\r", "3\r\n~", "", {}, {0, 3, 0}},
            {"AddressFirstMatch", U, "link -a 10.0.0.7\r", "4\r\n~", "", {"send 4 [1]"}, {0, 4, 0}},
            {"AddressNarrowedByProtocol", U, "link -a 10.0.0.7 -p udp\r", "5\r\n~", "", {"send 5 [1]"}, {0, 5, 0}},
            {"AddressReplacesId", U, "link --id 3 --address 10.0.0.7\r", "4\r\n~", "", {"send 4 [1]"}, {0, 4, 0}},
            {"AddressNotFound", L, "link -a 10.0.0.8\rte\r", "\\" + NotFound + "\r\n~", "", {}, {0, 3, 0}},
            {"ProtocolMatchesNone", U, "link -a 10.0.0.7 -p ser\r", "\\", NotFound, {}, {0, 0, 0}},
            {"ProtocolCaseCounts", U, "link -a 10.0.0.7 -p UDP\r", "\\", NotFound, {}, {0, 0, 0}},
            // Mode and pass counter are in force before the search fails.
            {"NotFoundAfterModeAndPass", L, "link -m 2 --pass 4 -a 10.0.0.8\r", "\\", NotFound, {}, {2, 3, 4}},
            {"PassToHeldTcp", Before::HoldsTcp, "link --pass 4\r", "3\r\n~", "", {"SetPass 4"}, {0, 3, 4}},
            {"PassZeroNotToHeldTcp", Before::HoldsTcp, "link --pass 0\r", "3\r\n~", "", {}, {0, 3, 0}},
            {"PassNotToHeldUdp", Before::HoldsUdp, "link --pass 4\r", "3\r\n~", "", {}, {0, 3, 4}},
            {"PassWithNothingHeld", L, "link --pass 4\r", "3\r\n~", "", {}, {0, 3, 4}},
            // "link\r" uses up 5 of the 9, then clears the rest.
            {"WithoutPassClearsCounter", U, "link --pass 9\rlink\r", "0\r\n~0\r\n~", "", {}, {0, 0, 0}},
            {"BadNumber", L, "link --id x\r", "\\", "the argument ('x') for option '--id' is invalid", {},
             {0, 3, 0}},
            {"MissingValue", L, "link -m\r", "\\", "the required argument for option '--mode' is missing", {},
             {0, 3, 0}},
            {"TwiceIsError", L, "link -m 1 -m 2\r", "\\", "option '--mode' cannot be specified more than once", {},
             {0, 3, 0}},
            // The new mode governs the rest of the same read.
            {"CookedTakesRestOfRead", L, "link -m 2\rAB\r", "~", "", {"send 3 data AB\\r"}, {2, 3, 0}},
            {"CookedLinkThenData", U, "link -m 2 --id 3\rAB;", "~", "", {"send 3 [1]", "send 3 data AB\\r"},
             {2, 3, 0}},
            {"RawTakesRestOfRead", L, "link -m 1\rxy", "~", "", {"send 3 data xy"}, {1, 3, 0}},
        };
    }

    // Open rows: the protocol defaults to udp with port 60007, while tcp, or --port given with no
    // value, yields 23. A /dev/tty address becomes serial, but an explicit tcp still wins over it.
    // With no address, open lists resources instead.
    std::vector<Row> OpenRows()
    {
        // A positional address and -a fill the same option, so giving two of them in any mix is
        // refused with this message.
        const std::string Twice = "option '--address' cannot be specified more than once";
        return {
            {"TcpPort23", U, "open 192.168.1.20 -p tcp\r", "~", "",
             {"open tcp 192.168.1.20 port 23 baud 115200 handshake on"}, {0, 0, 0}},
            {"TcpGivenPort", U, "open 192.168.1.20 -p tcp --port 5000\r", "~", "",
             {"open tcp 192.168.1.20 port 5000 baud 115200 handshake on"}, {0, 0, 0}},
            {"UdpByDefault", L, "o 192.168.1.20\r", "~", "",
             {"open udp 192.168.1.20 port 60007 baud 115200 handshake on"}, {0, 3, 0}},
            {"PortAloneIs23", U, "open 192.168.1.20 --port\r", "~", "",
             {"open udp 192.168.1.20 port 23 baud 115200 handshake on"}, {0, 0, 0}},
            {"AddressOptionAndUdpPort", U, "open -a 192.168.1.20 --port=5000\r", "~", "",
             {"open udp 192.168.1.20 port 5000 baud 115200 handshake on"}, {0, 0, 0}},
            {"ProtocolCaseCounts", U, "open 192.168.1.20 -p TCP\r", "~", "",
             {"open udp 192.168.1.20 port 60007 baud 115200 handshake on"}, {0, 0, 0}},
            {"ProtocolAloneIsUdp", U, "open 192.168.1.20 -p\r", "~", "",
             {"open udp 192.168.1.20 port 60007 baud 115200 handshake on"}, {0, 0, 0}},
            {"SerialBaud", U, "open /dev/ttyUSB0 -b 9600\r", "~", "",
             {"open ser /dev/ttyUSB0 port 60007 baud 9600 handshake on"}, {0, 0, 0}},
            {"SerialNoHandshake", U, "open /dev/ttyUSB0 --handshake none\r", "~", "",
             {"open ser /dev/ttyUSB0 port 60007 baud 115200 handshake off"}, {0, 0, 0}},
            {"OtherHandshakeWordKeepsIt", U, "open /dev/ttyUSB0 --handshake off\r", "~", "",
             {"open ser /dev/ttyUSB0 port 60007 baud 115200 handshake on"}, {0, 0, 0}},
            {"BaudAloneIs115200", U, "open /dev/ttyUSB0 -b\r", "~", "",
             {"open ser /dev/ttyUSB0 port 60007 baud 115200 handshake on"}, {0, 0, 0}},
            {"Pci", U, "open /dev/tarvopci0\r", "~", "",
             {"open pci /dev/tarvopci0 port 60007 baud 115200 handshake on"}, {0, 0, 0}},
            {"TtyBeforePci", U, "open /dev/ttypci1\r", "~", "",
             {"open ser /dev/ttypci1 port 60007 baud 115200 handshake on"}, {0, 0, 0}},
            {"TcpBeforeTty", U, "open /dev/ttyS0 -p tcp\r", "~", "",
             {"open tcp /dev/ttyS0 port 23 baud 115200 handshake on"}, {0, 0, 0}},
            {"TwoBlanks", U, "open  192.168.1.20\r", "~", "",
             {"open udp 192.168.1.20 port 60007 baud 115200 handshake on"}, {0, 0, 0}},
            {"AloneLists", U, "open\r", ResourceList + "~", "", {"list"}, {0, 0, 0}},
            {"HelpLists", U, "open --help\r", ResourceList + "~", "", {"list"}, {0, 0, 0}},
            {"OptionsWithoutAddressList", U, "open -p tcp --port 5000\r", ResourceList + "~", "", {"list"},
             {0, 0, 0}},
            {"TwoAddresses", U, "open a b\r", "\\", Twice, {}, {0, 0, 0}},
            {"AddressOptionAndPositional", U, "open -a a b\r", "\\", Twice, {}, {0, 0, 0}},
            {"UndeclaredOption", U, "open x --bogus\r", "\\", "unrecognised option '--bogus'", {}, {0, 0, 0}},
            {"PortOutOfRange", U, "open x --port 70000\r", "\\",
             "the argument ('70000') for option '--port' is invalid", {}, {0, 0, 0}},
        };
    }

    // Close rows: positional ids and repeated -c values are closed in the order given. -a sends
    // one close all and ignores the ids, and every close answers "~".
    std::vector<Row> CloseRows()
    {
        return {
            {"InOrder", U, "close 1 2 3\r", "~", "", {"close 1", "close 2", "close 3"}, {0, 0, 0}},
            {"OptionOccurrencesAccumulate", U, "c -c 4 -c 2 7\r", "~", "", {"close 4", "close 2", "close 7"},
             {0, 0, 0}},
            {"AllIgnoresIds", U, "close -a 5\r", "~", "", {"close all"}, {0, 0, 0}},
            {"UnknownIdStillAnswered", U, "close 99\r", "~", "", {"close 99"}, {0, 0, 0}},
            {"UndeclaredOptionIgnored", U, "close --bogus\r", "~", "", {}, {0, 0, 0}},
            {"Alone", U, "close\r", "~", "", {}, {0, 0, 0}},
            // Nothing is closed when one id does not convert.
            {"BadId", U, "close 1 x\r", "\\", "the argument ('x') for option '--close' is invalid", {}, {0, 0, 0}},
        };
    }

    // Quit rows: any extra word or option prints the usage text instead of quitting. A bare quit
    // or exit throws IError 0, first unlinking if the session is linked, and the rest of the read
    // is dropped.
    std::vector<Row> QuitRows()
    {
        return {
            {"QuitWithWord", L, "quit now\r", QuitUsage, "", {}, {0, 3, 0}},
            {"ExitWithWords", L, "exit a b\r", QuitUsage, "", {}, {0, 3, 0}},
            {"QWithOption", U, "q --help\r", QuitUsage, "", {}, {0, 0, 0}},
            {"QuitUnlinksAndThrows", L, "quit\r", "", "", {"send 3 [2]", "IError 0"}, {0, 0, 0}},
            {"ExitUnlinkedRestOfReadDropped", U, "exit\rte\r", "", "", {"IError 0"}, {0, 0, 0}},
        };
    }

    // Admin rows: shutdown outranks restart, and both print nothing at all. Among the printing
    // options, version outranks compatibility, which outranks the bare timeout. A -t value is
    // stored even when a higher action wins.
    std::vector<Row> AdminRows()
    {
        // A bad timeout must leave the stored timeout at this default.
        const std::uint32_t Default = Requestor::DefaultIdleTimeout;
        return {
            {"ShutdownBeforeVersion", U, "admin --shutdown --version\r", "", "", {"stop"}, {0, 0, 0}},
            {"Restart", U, "a --restart\r", "", "", {"restart"}, {0, 0, 0}},
            {"ShutdownBeforeRestart", U, "admin --restart --shutdown\r", "", "", {"stop"}, {0, 0, 0}},
            {"TimeoutStoredBeforeShutdown", U, "admin -t 5000 --shutdown\r", "", "", {"stop"}, {0, 0, 0, 5000}},
            {"TimeoutAlone", U, "admin -t\r", "600000\r\n~", "", {}, {0, 0, 0}},
            {"TimeoutAndVersion", U, "admin -t 5000 -v\r", "2.1.19\r\n~", "", {}, {0, 0, 0, 5000}},
            {"TimeoutZeroThenRead", U, "admin -t 0\radmin -t\r", "0\r\n~0\r\n~", "", {}, {0, 0, 0, 0}},
            {"Compatibility", U, "admin -c\r", "2\r\n~", "", {}, {0, 0, 0}},
            {"VersionBeforeCompatibility", U, "admin -c -v\r", "2.1.19\r\n~", "", {}, {0, 0, 0}},
            {"CompatibilityBeforeTimeout", U, "admin -t 7 -c\r", "2\r\n~", "", {}, {0, 0, 0, 7}},
            {"WithoutDashes", U, "admin version\r", "~", "", {}, {0, 0, 0}},
            {"UndeclaredOptionIgnored", U, "admin --bogus -v\r", "2.1.19\r\n~", "", {}, {0, 0, 0}},
            {"Alone", U, "admin\r", "~", "", {}, {0, 0, 0}},
            {"BadTimeout", U, "admin -t abc\r", "\\", "the argument ('abc') for option '--timeout' is invalid", {},
             {0, 0, 0, Default}},
        };
    }

    // te rows: te prints the last error once and then clears it. With an extra word it prints
    // usage and keeps the error.
    std::vector<Row> TeRows()
    {
        return {
            {"Empty", U, "te\r", "~", "", {}, {0, 0, 0}},
            {"OnceThenEmpty", U, "zz\rte\rte\r", "\\" + Invalid + "\r\n~~", "", {}, {0, 0, 0}},
            {"WithWordKeepsError", U, "zz\rte x\r", "\\" + TeUsage, Invalid, {}, {0, 0, 0}},
            {"LatestErrorWins", U, "zz\radmin -t abc\rte\r",
             "\\\\the argument ('abc') for option '--timeout' is invalid\r\n~", "", {}, {0, 0, 0}},
            // A client's own bytes in the error come back as text.
            {"UnprintableBytesAsText", U, "open x --b\x02\x7f\xc3\xa9\rte\r",
             "\\unrecognised option '--b\\x02\\x7F\\xC3\\xA9'\r\n~", "", {}, {0, 0, 0}},
        };
    }

    // Ctrl rows: baud is sent before stop bits whatever order the options come in, and the first
    // failed send stops the rest. While unlinked, the send goes to id 0.
    std::vector<Row> CtrlRows()
    {
        return {
            // A request that cannot be sent keeps the previous error.
            {"UnlinkedKeepsLastError", U, "zz\rctrl --baud 9600\r", "\\\\", Invalid, {"send 0 [9] option 2=9600"},
             {0, 0, 0}},
            {"Baud", L, "ctrl --baud 9600\r", "~", "", {"send 3 [9] option 2=9600"}, {0, 3, 0}},
            {"StopBits", L, "ctrl --stopbits 2\r", "~", "", {"send 3 [9] option 3=2"}, {0, 3, 0}},
            {"BaudThenStopBits", L, "ctrl --stopbits 2 --baud 9600\r", "~", "",
             {"send 3 [9] option 2=9600", "send 3 [9] option 3=2"}, {0, 3, 0}},
            {"FailedBaudStopsBeforeStopBits", U, "ctrl --baud 9600 --stopbits 2\r", "\\", "",
             {"send 0 [9] option 2=9600"}, {0, 0, 0}},
            {"PositionalWord", L, "ctrl 9600\r", "\\", "unrecognised option '9600'", {}, {0, 3, 0}},
            // A word after an undeclared option is positional, so it fails as above.
            {"WordAfterUndeclaredOption", L, "ctrl --bogus 5\r", "\\", "unrecognised option '5'", {}, {0, 3, 0}},
            {"UndeclaredOptionIgnored", L, "ctrl --bogus\r", "~", "", {}, {0, 3, 0}},
            {"HelpSendsNothing", L, "ctrl --help --baud 9600\r", CtrlHelp + "~", "", {}, {0, 3, 0}},
            {"Alone", L, "ctrl\r", "~", "", {}, {0, 3, 0}},
            {"MissingValue", L, "ctrl --baud\r", "\\", "the required argument for option '--baud' is missing", {},
             {0, 3, 0}},
            {"BadNumber", L, "ctrl --baud fast\r", "\\", "the argument ('fast') for option '--baud' is invalid", {},
             {0, 3, 0}},
        };
    }

    // Command names are matched exactly and case-sensitively, and an unknown command's options
    // change nothing.
    std::vector<Row> UnknownRows()
    {
        return {
            {"UpperCaseLink", L, "LINK --id 5\r", "\\", Invalid, {}, {0, 3, 0}},
            {"CapitalisedOpen", U, "Open 192.168.1.20\r", "\\", Invalid, {}, {0, 0, 0}},
            {"PrefixOfCommand", U, "lin\r", "\\", Invalid, {}, {0, 0, 0}},
            {"UnknownLeavesModeLinkAndPass", L, "zz -m 2 --pass 4\r", "\\", Invalid, {}, {0, 3, 0}},
            {"CapitalisedNoip", U, "NOIP\r", "\\", Invalid, {}, {0, 0, 0}},
        };
    }

    // The test runner requires these names to use only letters, digits and underscores and to be
    // unique within one suite; the same name may appear in different suites.
    std::string RowName(const ::testing::TestParamInfo<Row>& info) { return info.param.name; }

    INSTANTIATE_TEST_SUITE_P(Link, CommandTable, ::testing::ValuesIn(LinkRows()), RowName);
    INSTANTIATE_TEST_SUITE_P(Open, CommandTable, ::testing::ValuesIn(OpenRows()), RowName);
    INSTANTIATE_TEST_SUITE_P(Close, CommandTable, ::testing::ValuesIn(CloseRows()), RowName);
    INSTANTIATE_TEST_SUITE_P(Quit, CommandTable, ::testing::ValuesIn(QuitRows()), RowName);
    INSTANTIATE_TEST_SUITE_P(Admin, CommandTable, ::testing::ValuesIn(AdminRows()), RowName);
    INSTANTIATE_TEST_SUITE_P(Te, CommandTable, ::testing::ValuesIn(TeRows()), RowName);
    INSTANTIATE_TEST_SUITE_P(Ctrl, CommandTable, ::testing::ValuesIn(CtrlRows()), RowName);
    INSTANTIATE_TEST_SUITE_P(Unknown, CommandTable, ::testing::ValuesIn(UnknownRows()), RowName);

    // The option library fills its message by replacing placeholders until none
    // is left: a client's word holding one must fail with the plain text, and
    // must not make the message grow for ever.
    std::vector<Row> PlaceholderRows()
    {
        // Each expected message quotes the client's word unchanged, placeholder text included.
        return {
            {"AdminValue", U, "admin -t x%value%y\r", "\\",
             "the argument ('x%value%y') for option '--timeout' is invalid", {}, {0, 0, 0}},
            {"OpenOptionName", U, "open --%canonical_option%\r", "\\", "unrecognised option '--%canonical_option%'", {},
             {0, 0, 0}},
            {"LinkTwoPlaceholders", U, "link --id %value%%original_token%\r", "\\",
             "the argument ('%value%%original_token%') for option '--id' is invalid", {}, {0, 0, 0}},
            {"CloseAttachedValue", U, "close --close=%option%\r", "\\",
             "the argument ('%option%') for option '--close' is invalid", {}, {0, 0, 0}},
            // Percent signs are masked with a byte the client did not send:
            // every byte comes back as it was, and "te" writes controls as \xNN.
            {"ControlBytesBesidePercent", U, "admin -t \x01%\x02\r", "\\",
             "the argument ('\x01%\x02') for option '--timeout' is invalid", {}, {0, 0, 0}},
            {"ControlBytesAsTeShowsThem", U, "open --\x02%\x01\rte\r",
             "\\unrecognised option '--\\x02%\\x01'\r\n~", "", {}, {0, 0, 0}},
            {"NulByte", U, std::string("admin -t a\0%b\r", 14), "\\",
             std::string("the argument ('a\0%b') for option '--timeout' is invalid", 55), {}, {0, 0, 0}},
        };
    }

    // "open"'s port reads as a 16-bit conversion would (a minus sign counts
    // modulo 2^16), without that conversion's int overflow on words such as
    // "1.00000". A port below 0 marks a word that is refused.
    Row PortWord(const char* name, const std::string& word, int port)
    {
        // Every word goes after --port= with no blank, so a word starting with a minus sign is
        // taken as the value rather than as a new option.
        const std::string line = "open 10.0.0.7 --port=" + word + "\r";
        // The refused case expects the error marker, the invalid-argument message and no open
        // call.
        if (port < 0)
            return {name, U, line, "\\", "the argument ('" + word + "') for option '--port' is invalid", {}, {0, 0, 0}};
        // Accepted ports expect a udp open, since no protocol is given. For example, "-1" is
        // expected to give 65536 - 1 = 65535.
        return {name, U, line, "~", "", {"open udp 10.0.0.7 port " + std::to_string(port) + " baud 115200 handshake on"},
                {0, 0, 0}};
    }

    std::vector<Row> PortWordRows()
    {
        // Empty is written out in full because an empty value after the equal sign is refused by
        // the option library with its own message, not the invalid-argument one PortWord builds.
        return {
            PortWord("Plain", "5000", 5000),
            PortWord("Zero", "0", 0),
            PortWord("Highest", "65535", 65535),
            PortWord("OneTooHigh", "65536", -1),
            PortWord("TooHigh", "70000", -1),
            PortWord("MinusOneWraps", "-1", 65535),
            PortWord("MinusHighestWraps", "-65535", 1),
            PortWord("MinusOneTooHigh", "-65536", -1),
            PortWord("PlusSign", "+7", 7),
            PortWord("LeadingZeros", "007", 7),
            PortWord("Letter", "x", -1),
            PortWord("Hexadecimal", "0x10", -1),
            PortWord("TrailingLetter", "5000x", -1),
            {"Empty", U, "open 10.0.0.7 --port=\r", "\\",
             "the argument for option '--port' should follow immediately after the equal sign", {}, {0, 0, 0}},
            PortWord("MinusAlone", "-", -1),
            PortWord("PlusAlone", "+", -1),
            PortWord("MinusPlus", "-+5", -1),
            PortWord("TwoMinuses", "--5", -1),
            PortWord("Beyond32Bits", "4294967296", -1),
            PortWord("DecimalPoint", "1.00000", -1),
        };
    }

    // Defined after the earlier instantiations only because these row functions come later in the
    // file; they run in the same fixture.
    INSTANTIATE_TEST_SUITE_P(Placeholders, CommandTable, ::testing::ValuesIn(PlaceholderRows()), RowName);
    INSTANTIATE_TEST_SUITE_P(OpenPortWords, CommandTable, ::testing::ValuesIn(PortWordRows()), RowName);
}
