/*
 * Checks CommandSession by driving it through a fake requestor, server and resources. Client reads
 * are parsed as shell lines that answer "~" on success or "\\" on failure. Escapes switch between
 * shell (mode 0), raw (1) and cooked (2) and toggle subscriptions, and cooked commands and raw
 * bytes become requests to the linked controller id. Typed tables check the client's output, the
 * requests the server saw, the mode, the flags and the last error. Step tables also grant requests
 * to two fake resources and feed controller replies, to check when a held resource is written to
 * and released.
 */
#include "shell/command_session.hpp"

#include "broker/ierror.hpp"
#include "fakes.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Byte values in the literals below: \033 ESC, \b backspace, \032 SUB (octal
// escapes stop after three digits, so "\033C" is ESC followed by 'C').

namespace
{
    using fakes::FakeRequestor;
    using fakes::FakeResource;
    using fakes::FakeServer;
    using fakes::Sent;

    std::string Flags(const CommandSession& session)
    {
        std::string flags;
        if (session.Messages())
            flags += 'M';
        if (session.DataRecords())
            flags += 'D';
        if (session.Interrupts())
            flags += 'I';
        return flags;
    }

    // Reads of exactly MaxLine + extra bytes of `fill`, cut like client reads.
    std::vector<std::string> Flood(char fill, std::size_t extra)
    {
        // Splits MaxLine + extra bytes into chunks of at most Requestor::ReadSize, the last one
        // possibly shorter, so the total length is exact.
        std::vector<std::string> chunks;
        for (std::size_t left = CommandSession::MaxLine + extra; left > 0;)
        {
            const std::size_t take = std::min<std::size_t>(left, Requestor::ReadSize);
            chunks.emplace_back(take, fill);
            left -= take;
        }
        return chunks;
    }

    class CommandSessionTest : public ::testing::Test
    {
    protected:
        // The server keeps closed requestors, whose timers must go before the io_context.
        boost::asio::io_context io;
        FakeServer server;
        boost::shared_ptr<FakeRequestor> client = boost::make_shared<FakeRequestor>(io, server);

        // The session lives inside the requestor, so each reference always reaches the current
        // client's session, even after a test replaces client.
        CommandSession& session() { return client->Session(); }

        // Adding the id to server.ids lets the link be taken. Clearing sent and requests
        // afterwards makes each expectation start after the link action {id, {1}}.
        void LinkTo(int id)
        {
            server.ids.insert(id);
            session().Link(static_cast<unsigned>(id));
            ASSERT_EQ(session().LinkId(), static_cast<unsigned>(id));
            server.sent.clear();
            server.requests.clear();
        }

        // Each chunk is a separate read, which keeps the read boundaries that escapes, backspaces
        // and held raw bytes depend on.
        void Type(const std::vector<std::string>& chunks)
        {
            for (const auto& chunk : chunks)
                client->Type(chunk);
        }
    };

    // ---- Input: a conversation of client reads ----

    struct Typed
    {
        const char* name;
        bool linked;                      // linked to resource 3 before the first read
        std::vector<std::string> chunks;  // client reads
        // This is the concatenation of everything written to the client, answers and markers
        // included.
        std::string client;               // every byte the client receives
        // Each Sent holds an id, a list of actions and a data string. In these rows the actions
        // are 1 link, 2 unlink, 3 and 4 for M on and off, 5 and 6 for D, and 7 and 8 for I.
        std::vector<Sent> sent;           // requests that reached the server
        // Mode codes as set by the escapes: 0 for shell after ESC S, 1 for raw after ESC R, 2 for
        // cooked after ESC C.
        int mode;
        std::string flags;
        std::string last_error;
    };

    // gtest calls this to print a parameter, so failures show the row's name instead of a dump of
    // its bytes.
    void PrintTo(const Typed& row, std::ostream* out) { *out << row.name; }

    class CommandSessionInput : public CommandSessionTest, public ::testing::WithParamInterface<Typed>
    {
    };

    TEST_P(CommandSessionInput, Conversation)
    {
        const Typed& row = GetParam();
        if (row.linked)
            LinkTo(3);
        Type(row.chunks);

        EXPECT_EQ(client->Output(), row.client);
        EXPECT_EQ(server.sent, row.sent);
        EXPECT_EQ(session().Mode(), row.mode);
        EXPECT_EQ(Flags(session()), row.flags);
        EXPECT_EQ(session().LastError(), row.last_error);
    }

    // gtest needs each name to be unique within one instantiation and made only of letters, digits
    // and underscores, so row names must keep that form.
    std::string RowName(const ::testing::TestParamInfo<Typed>& info) { return info.param.name; }

    // The last error left by an unknown command word.
    const char* const Invalid = "invalid korvo command";
    // The help text `te` answers with when it is given an extra word. It ends with the success
    // marker.
    const char* const TeUsage = "Report error text from last error.\n~";

    // A shell line ends at CR, and an LF right after it is trimmed from the next line. Only spaces
    // separate words, and backspace deletes across reads but does nothing on an empty line.
    // Command words are case-sensitive. `te` reports the last error and then clears it, and admin
    // answers -v, -c and -t, with 600000 as the timeout before one is set. Options without dashes
    // or that admin does not declare give a bare "~", and a non-numeric -t value fails with the
    // option parser's message.
    INSTANTIATE_TEST_SUITE_P(CommandSessionShellLines, CommandSessionInput, ::testing::Values(
        Typed{"EmptyLine", false, {"\r"}, "~", {}, 0, "", ""},
        Typed{"BlankLine", false, {"   \t \r"}, "~", {}, 0, "", ""},
        Typed{"LineFeedAfterCrTrimmedOnNextLine", false, {"te\r\n", "te\r"}, "~~", {}, 0, "", ""},
        Typed{"TrimmedBothEnds", false, {"  te \t\r"}, "~", {}, 0, "", ""},
        Typed{"RunOfBlanksIsOneSeparator", false, {"te   x\r"}, TeUsage, {}, 0, "", ""},
        Typed{"TabDoesNotSeparate", false, {"te\tx\r"}, "\\", {}, 0, "", Invalid},
        Typed{"LineInSeveralReads", false, {"t", "e x", "\r"}, TeUsage, {}, 0, "", ""},
        Typed{"Backspace", false, {"tx\be\r"}, "~", {}, 0, "", ""},
        Typed{"BackspaceAcrossReads", false, {"te x", "\b\b\r"}, "~", {}, 0, "", ""},
        Typed{"BackspaceOnEmptyLine", false, {"\b\b\bte\r"}, "~", {}, 0, "", ""},
        Typed{"UnknownWord", false, {"LINK\r"}, "\\", {}, 0, "", Invalid},
        Typed{"CommandWordCaseCounts", false, {"Open x\r"}, "\\", {}, 0, "", Invalid},
        Typed{"TeReturnsErrorOnce", false, {"zz\rte\rte\r"}, "\\invalid korvo command\r\n~~", {}, 0, "", ""},
        Typed{"TeWithWordKeepsError", false, {"zz\rte x\r"}, std::string("\\") + TeUsage, {}, 0, "", Invalid},
        Typed{"QuitWithWordStays", true, {"quit now\r"}, "Delete requestor in korvo, disconnects client.\n~",
              {}, 0, "", ""},
        Typed{"AdminVersion", false, {"admin -v\r"}, "2.1.19\r\n~", {}, 0, "", ""},
        Typed{"AdminCompatibility", false, {"a -c\r"}, "2\r\n~", {}, 0, "", ""},
        Typed{"AdminTimeoutAlone", false, {"admin -t\r"}, "600000\r\n~", {}, 0, "", ""},
        Typed{"AdminStoresTimeoutAndAnswersVersion", false, {"admin -t 5000 -v\radmin -t\r"},
              "2.1.19\r\n~5000\r\n~", {}, 0, "", ""},
        Typed{"AdminWithoutDashes", false, {"admin version\r"}, "~", {}, 0, "", ""},
        Typed{"AdminUndeclaredOptionIgnored", false, {"admin --bogus\r"}, "~", {}, 0, "", ""},
        Typed{"PassLetsEscapeAndLetterThrough", false, {"link --pass 3\r", "\033RxR\r"}, "0\r\n~\\", {}, 0, "",
              Invalid},
        Typed{"EscAtEndOfPassStartsEscape", false, {"link --pass 1\r\033R"}, "0\r\n~", {}, 1, "", ""},
        Typed{"PassCountsCookedBytes", true, {"link -m 2 --pass 2\r\033C\r"}, "~", {{3, {}, "\033C\r"}}, 2, "",
              ""},
        Typed{"AdminBadNumber", false, {"admin -t abc\r"}, "\\", {}, 0, "",
              "the argument ('abc') for option '--timeout' is invalid"}),
        RowName);

    INSTANTIATE_TEST_SUITE_P(CommandSessionEscapes, CommandSessionInput, ::testing::Values(
        Typed{"EscC", false, {"\033C"}, "", {}, 2, "", ""},
        Typed{"EscLowerC", false, {"\033c"}, "", {}, 2, "", ""},
        Typed{"EscR", false, {"\033R"}, "", {}, 1, "", ""},
        Typed{"EscLowerR", false, {"\033r"}, "", {}, 1, "", ""},
        Typed{"EscSFromRaw", false, {"\033R\033S"}, "", {}, 0, "", ""},
        Typed{"EscLowerSFromCooked", false, {"\033c\033s"}, "", {}, 0, "", ""},
        Typed{"EscSplitAcrossReads", false, {"\033", "C"}, "", {}, 2, "", ""},
        Typed{"EscEscActsAsEsc", false, {"\033\033C"}, "", {}, 2, "", ""},
        Typed{"UnknownEscapeSwallowed", false, {"\033xte\r"}, "~", {}, 0, "", ""},
        Typed{"EscSInShellKeepsTypedLine", false, {"te", "\033S", " x\r"}, TeUsage, {}, 0, "", ""},
        Typed{"ModeChangeClearsLine", false, {"te\033R\033S x\r"}, "\\", {}, 0, "", Invalid},
        Typed{"EscM", true, {"\033M"}, "", {{3, {3}}}, 0, "M", ""},
        Typed{"EscMTwice", true, {"\033m", "\033m"}, "", {{3, {3}}, {3, {4}}}, 0, "", ""},
        Typed{"EscD", true, {"\033D"}, "", {{3, {5}}}, 0, "D", ""},
        Typed{"EscDTwice", true, {"\033d\033d"}, "", {{3, {5}}, {3, {6}}}, 0, "", ""},
        Typed{"EscI", true, {"\033I"}, "", {{3, {7}}}, 0, "I", ""},
        Typed{"EscITwice", true, {"\033i\033i"}, "", {{3, {7}}, {3, {8}}}, 0, "", ""},
        Typed{"AllSubscriptions", true, {"\033M\033D\033I"}, "", {{3, {3}}, {3, {5}}, {3, {7}}}, 0, "MDI", ""},
        Typed{"EscMUnlinkedRefused", false, {"\033M"}, "", {{0, {3}}}, 0, "", ""},
        Typed{"EscapeInsideRawReadNotForwarded", true, {"\033Ra\033Mb"}, "", {{3, {3}}, {3, {}, "ab"}}, 1, "M",
              ""}),
        RowName);

    // In cooked mode both ';' and CR end a command, and each is sent with a single CR. An LF after
    // CR is not trimmed, so it begins the next command. Backspace is kept as data, and empty
    // commands are still sent as "\r". A 500-byte command goes out as its first 450 bytes only.
    // Sending while unlinked goes to id 0 and answers "\\" without changing the last error. ESC C
    // drops a partial command, and ESC S returns to shell parsing.
    INSTANTIATE_TEST_SUITE_P(CommandSessionCooked, CommandSessionInput, ::testing::Values(
        Typed{"SemicolonAndCrSplit", true, {"\033CAA 1;BB\r"}, "", {{3, {}, "AA 1\r"}, {3, {}, "BB\r"}}, 2, "", ""},
        Typed{"LineFeedStartsNextCommand", true, {"\033CBB\r\n", "CC\r"}, "",
              {{3, {}, "BB\r"}, {3, {}, "\nCC\r"}}, 2, "", ""},
        Typed{"CommandAcrossReads", true, {"\033CA", "A 1", ";"}, "", {{3, {}, "AA 1\r"}}, 2, "", ""},
        Typed{"BackspaceIsOrdinary", true, {"\033CA\bB\r"}, "", {{3, {}, "A\bB\r"}}, 2, "", ""},
        Typed{"EmptyCommandsStillSent", true, {"\033C;\r"}, "", {{3, {}, "\r"}, {3, {}, "\r"}}, 2, "", ""},
        Typed{"CutAt450", true, {"\033C", std::string(300, 'x'), std::string(200, 'y') + "\r"}, "",
              {{3, {}, std::string(300, 'x') + std::string(150, 'y')}}, 2, "", ""},
        Typed{"SendFailureKeepsLastError", false, {"zz\r\033CAA\r"}, "\\\\", {{0, {}, "AA\r"}}, 2, "", Invalid},
        Typed{"EscCDropsPartialCommand", true, {"\033CAA\033CBB\r"}, "", {{3, {}, "BB\r"}}, 2, "", ""},
        Typed{"CommandsStopAtEscS", true, {"\033CAA\r\033Ste\r"}, "~", {{3, {}, "AA\r"}}, 0, "", ""}),
        RowName);

    // Raw bytes go as they are, with no CR added and backspace kept, in one request per read. A
    // read over 450 bytes is cut to 450 for its request. When unlinked, each read's request goes
    // to id 0 and the client gets "\\" for each.
    INSTANTIATE_TEST_SUITE_P(CommandSessionRaw, CommandSessionInput, ::testing::Values(
        // Raw bytes keep their order: later reads wait behind the request until its grant.
        Typed{"ReadsBehindAWaitingRequestWait", true, {"\033Rab\rc", "de;f"}, "", {{3, {}, "ab\rc"}}, 1, "", ""},
        Typed{"BackspaceIsOrdinary", true, {"\033Ra\bb"}, "", {{3, {}, "a\bb"}}, 1, "", ""},
        Typed{"RepeatedEscRKeepsBytes", true, {"\033Rab\033Rcd"}, "", {{3, {}, "abcd"}}, 1, "", ""},
        // Raw bytes before an escape that changes the mode go first, wherever the read ends.
        Typed{"EscCMidReadGoesCooked", true, {"\033Rab\033Ccd", "\r"}, "", {{3, {}, "ab"}, {3, {}, "cd\r"}}, 2, "",
              ""},
        Typed{"EscSMidReadGoesToTheShell", true, {"\033Rab\033Ste\r"}, "~", {{3, {}, "ab"}}, 0, "", ""},
        Typed{"UnlinkedSendFails", false, {"\033Rab", "cd"}, "\\\\", {{0, {}, "ab"}, {0, {}, "cd"}}, 1, "", ""},
        Typed{"LongReadCutByRequest", true, {"\033R" + std::string(460, 'z')}, "", {{3, {}, std::string(450, 'z')}},
              1, "", ""}),
        RowName);

    // "cd" and "ef" wait behind the ungranted "ab". Dropping that request lets the next read ask
    // again with the oldest held bytes, "cd", and the grant then writes everything held, in order,
    // with "gh" last.
    TEST_F(CommandSessionTest, RawReadsHeldBehindARequestThatWentUngrantedAskAgainInOrder)
    {
        LinkTo(3);
        Type({"\033Rab", "cd", "ef"});
        // Only "ab" has reached the server, so the two later reads are being held rather than
        // sent.
        ASSERT_EQ(server.sent, (std::vector<Sent>{{3, {}, "ab"}}));
        // Its controller went away with the request still waiting.
        server.requests.clear();
        Type({"gh"});
        EXPECT_EQ(server.sent, (std::vector<Sent>{{3, {}, "ab"}, {3, {}, "cd"}}));

        const auto resource = boost::make_shared<FakeResource>(io, server, 3);
        client->Grant(server.requests.front(), resource);
        EXPECT_EQ(resource->writes, (std::vector<std::string>{"cd", "ef", "gh"}));
    }

    // Raw bytes go to the controller linked when they were sent: a request still
    // waiting on the old one holds back nothing bound for the new one.
    TEST_F(CommandSessionTest, RawReadsAfterANewLinkGoToTheNewController)
    {
        // The indices follow the order of sent: 0 link 1, 1 raw to 1, 2 unlink 1, 3 link 2, 4 raw
        // to 2. Granting 4 first shows that "A-for-2" does not wait behind the request still open
        // at 1.
        server.ids = {1, 2};
        const auto one = boost::make_shared<FakeResource>(io, server, 1);
        const auto two = boost::make_shared<FakeResource>(io, server, 2);
        // "-m 1" links in raw mode, so the typed text after each link goes to that controller as
        // raw bytes. ESC S returns to the shell for the second link.
        Type({"link --id 1 -m 1\r", "A-for-1", "\033Slink --id 2 -m 1\r", "A-for-2"});
        EXPECT_EQ(client->Output(), "~~");
        const std::vector<Sent> sent{{1, {1}}, {1, {}, "A-for-1"}, {1, {2}}, {2, {1}}, {2, {}, "A-for-2"}};
        ASSERT_EQ(server.sent, sent);

        // Controller 2 is free; controller 1 is let go by its holder later.
        client->Grant(server.requests[4], two);
        client->Grant(server.requests[1], one);
        EXPECT_EQ(two->writes, std::vector<std::string>{"A-for-2"});
        EXPECT_EQ(one->writes, std::vector<std::string>{"A-for-1"});
    }

    // ---- Serving: grants, controller replies and releases ----

    struct Step
    {
        // GrantSent grants the oldest request the session sent that is not granted yet.
        enum Kind { Read, Grant, GrantSent, Reply, Unsolicited, Record, Pinger, Close } kind;
        std::string bytes;
        int resource = 0;  // Grant: 1 or 2
        bool final = true; // Pinger
        int code = 0;      // Pinger
    };

    // Aggregate initialization is positional, so each helper fills only the fields its kind uses
    // and leaves the rest at their defaults.
    Step ClientReads(std::string bytes) { return {Step::Read, std::move(bytes)}; }
    Step GrantBy(int resource, std::string data) { return {Step::Grant, std::move(data), resource}; }
    Step GrantSentBy(int resource) { return {Step::GrantSent, "", resource}; }
    Step ControllerSends(std::string bytes) { return {Step::Reply, std::move(bytes)}; }
    Step UnsolicitedSent(std::string bytes) { return {Step::Unsolicited, std::move(bytes)}; }
    Step RecordSent(std::string bytes) { return {Step::Record, std::move(bytes)}; }
    Step PingerAnswers(bool final, std::string text, int code) { return {Step::Pinger, std::move(text), 0, final, code}; }
    Step ClientCloses() { return {Step::Close, ""}; }

    // A client served by two controllers: the first (id 3) and the second (id 2).
    class CommandSessionSteps : public CommandSessionTest
    {
    protected:
        // Resource number 1 in a Step picks first, id 3, and any other number picks second, id 2.
        boost::shared_ptr<FakeResource> first = boost::make_shared<FakeResource>(io, server, 3);
        boost::shared_ptr<FakeResource> second = boost::make_shared<FakeResource>(io, server, 2);
        // GrantSent steps take server.requests in order starting here, so grants follow the order
        // the session sent its requests in.
        std::size_t granted = 0;

        void Run(const std::vector<Step>& steps)
        {
            for (const Step& step : steps)
            {
                // Computed once per step for the three Deliver kinds; the other kinds ignore them.
                const auto* bytes = fakes::Bytes(step.bytes);
                const auto count = static_cast<unsigned>(step.bytes.size());
                switch (step.kind)
                {
                case Step::Read: client->Type(step.bytes); break;
                case Step::Grant:
                    // The request is made up here with the given data and owned by the client,
                    // rather than being one the session sent.
                    client->Grant(fakes::DataRequest(step.bytes, client), step.resource == 1 ? first : second);
                    break;
                case Step::GrantSent:
                    // A fatal gtest assertion returns only from Run, so a missing request ends the
                    // remaining steps and the test still checks its expectations.
                    ASSERT_LT(granted, server.requests.size());
                    client->Grant(server.requests[granted++], step.resource == 1 ? first : second);
                    break;
                case Step::Reply: client->Deliver(bytes, count, false, false); break;
                case Step::Unsolicited: client->Deliver(bytes, count, true, false); break;
                case Step::Record: client->Deliver(bytes, count, false, true); break;
                case Step::Pinger: client->SendText(step.final, step.bytes, step.code); break;
                case Step::Close: client->Close(); break;
                }
            }
        }
    };

    // The writes and release counts of both fake resources record what the session did with each
    // grant.
    struct Served
    {
        const char* name;
        bool linked;  // linked first to resource 3, the first of the two that grant (the other is 2)
        std::vector<Step> steps;
        std::string client;
        std::vector<Sent> sent;
        std::vector<std::string> first_writes;
        int first_releases;
        std::vector<std::string> second_writes;
        int second_releases;
    };

    void PrintTo(const Served& row, std::ostream* out) { *out << row.name; }

    class CommandSessionServing : public CommandSessionSteps, public ::testing::WithParamInterface<Served>
    {
    };

    TEST_P(CommandSessionServing, Conversation)
    {
        const Served& row = GetParam();
        if (row.linked)
            LinkTo(3);
        Run(row.steps);

        EXPECT_EQ(client->Output(), row.client);
        EXPECT_EQ(server.sent, row.sent);
        EXPECT_EQ(first->writes, row.first_writes);
        EXPECT_EQ(first->releases, row.first_releases);
        EXPECT_EQ(second->writes, row.second_writes);
        EXPECT_EQ(second->releases, row.second_releases);
    }

    std::string ServedName(const ::testing::TestParamInfo<Served>& info) { return info.param.name; }

    // ESC C switches the session to cooked mode.
    const std::string CookedOn = "\033C";

    // In shell mode a grant is released at once without writing. In cooked mode the request's data
    // is written and the resource held until something lets it go, such as a grant from the other
    // resource, ESC C, or the controller's end of reply. Raw reads go straight to a held resource,
    // however long they are, with no new request. Raw bytes read while a request to the same
    // controller waits stay behind it and follow its grant in order.
    INSTANTIATE_TEST_SUITE_P(CommandSessionGrants, CommandSessionServing, ::testing::Values(
        Served{"InShellReleasedAtOnce", true, {GrantBy(1, "AA\r")}, "", {}, {}, 1, {}, 0},
        Served{"InCookedWritesRequest", true, {ClientReads(CookedOn), GrantBy(1, "AA\r")}, "", {}, {"AA\r"}, 0, {}, 0},
        Served{"SecondResourceReleasesFirst", true,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), GrantBy(2, "BB\r"), ControllerSends(":")},
               ":", {}, {"AA\r"}, 1, {"BB\r"}, 1},
        Served{"HeldThroughShellUntilEscC", true,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), ClientReads("\033S"), GrantBy(2, "BB\r"),
                ControllerSends(":")},
               ":", {}, {"AA\r"}, 0, {}, 1},
        Served{"EscCAfterShellReleasesHeld", true,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), ClientReads("\033S"), ClientReads("\033C")},
               "", {}, {"AA\r"}, 1, {}, 0},
        Served{"EscCReleases", true, {ClientReads(CookedOn), GrantBy(1, "AA\r"), ClientReads("\033c")}, "", {},
               {"AA\r"}, 1, {}, 0},
        Served{"RawReadsGoToHeldResource", true,
               {ClientReads("\033R"), GrantBy(1, "AA\r"), ClientReads("xyz"), ClientReads(std::string(450, 'q')),
                ControllerSends(":"), RecordSent("\x01")},
               ":\x01", {}, {"AA\r", "xyz", std::string(450, 'q')}, 0, {}, 0},
        Served{"RawWithoutHeldSendsRequests", true, {ClientReads("\033Rxyz")}, "", {{3, {}, "xyz"}}, {}, 0, {}, 0},
        Served{"RawReadsFollowTheirGrantedRequestInOrder", true,
               {ClientReads("\033Rab"), ClientReads("cd"), ClientReads("ef"), GrantSentBy(1), ClientReads("gh")},
               "", {{3, {}, "ab"}}, {"ab", "cd", "ef", "gh"}, 0, {}, 0},
        // Raw reads behind a waiting cooked command wait for its grant too, and
        // follow it at once: none waits behind the client's own hold.
        Served{"RawReadsFollowAWaitingCookedCommand", true,
               {ClientReads("\033CC1\r\033RX1"), ClientReads("Z2"), GrantSentBy(1), ClientReads("W3")},
               "", {{3, {}, "C1\r"}}, {"C1\r", "X1", "Z2", "W3"}, 0, {}, 0},
        Served{"RawReadsInSeveralWritesFollowAWaitingCookedCommand", true,
               {ClientReads("\033CA1\r"), ClientReads("\033R"), ClientReads("a0"), ClientReads("a1"),
                ClientReads("a2"), GrantSentBy(1), ClientReads("a3"), ClientReads("a4"), ClientReads("a5")},
               "", {{3, {}, "A1\r"}}, {"A1\r", "a0", "a1", "a2", "a3", "a4", "a5"}, 0, {}, 0},
        Served{"RawReadsFollowTheFirstOfSeveralWaitingCommands", true,
               {ClientReads("\033CC1\rC2\r\033RX1"), GrantSentBy(1), ClientReads("Y1")},
               "", {{3, {}, "C1\r"}, {3, {}, "C2\r"}}, {"C1\r", "X1", "Y1"}, 0, {}, 0},
        Served{"RawReadsFollowTheirGrantBackInCookedMode", true,
               {ClientReads("\033CC1\r\033RX1"), ClientReads("\033C"), GrantSentBy(1)},
               "", {{3, {}, "C1\r"}}, {"C1\r", "X1"}, 0, {}, 0},
        // Raw bytes before an escape that changes the mode reach the held
        // controller, as they would in a read of their own.
        Served{"RawBytesBeforeEscCInTheSameReadAreWritten", true,
               {ClientReads("\033R"), GrantBy(1, "AA\r"), ClientReads("PA 5\r\033C")},
               "", {}, {"AA\r", "PA 5\r"}, 1, {}, 0},
        Served{"RawBytesBeforeEscSInTheSameReadAreWritten", true,
               {ClientReads("\033R"), GrantBy(1, "AA\r"), ClientReads("PA 5\r\033S")},
               "", {}, {"AA\r", "PA 5\r"}, 0, {}, 0},
        // The grant of an earlier request, dropped in shell mode, does not end
        // what a later request of ours holds back: the raw read follows L2.
        Served{"AHoldEndedInShellModeKeepsALaterRequestsHold", true,
               {ClientReads("\033CL1\rL2\r\033S"), GrantSentBy(1), ClientReads("\033R"), ClientReads("r"),
                GrantSentBy(1)},
               "", {{3, {}, "L1\r"}, {3, {}, "L2\r"}}, {"L2\r", "r"}, 1, {}, 0},
        // Held only behind a request to the same controller.
        Served{"RawReadsNotHeldBehindAnotherControllersGrant", true,
               {ClientReads("\033CC1\r\033RX1"), GrantBy(2, "BB\r"), ClientReads("Y1")},
               "", {{3, {}, "C1\r"}}, {}, 0, {"BB\r", "Y1"}, 0}),
        ServedName);

    // In these rows a reply ends at ':', '?' or '>' that is either the first counted byte or
    // follows CR LF, and is the last byte delivered. Counting starts again from each release and
    // not from a grant. A data record releases whatever has been counted. Unsolicited bytes and
    // the session's own "~", "\\" and pinger output are not counted, and nothing is released while
    // in shell mode.
    INSTANTIATE_TEST_SUITE_P(CommandSessionReplyEnd, CommandSessionServing, ::testing::Values(
        Served{"CompleteReplyReleases", true,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), ControllerSends(" 1.0000\r\n:")},
               " 1.0000\r\n:", {}, {"AA\r"}, 1, {}, 0},
        Served{"ReplyInTwoChunks", true,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), ControllerSends(" 1.0000\r\n"), ControllerSends(":")},
               " 1.0000\r\n:", {}, {"AA\r"}, 1, {}, 0},
        Served{"IncompleteReplyHolds", true,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), ControllerSends(" 1.0000\r\n")},
               " 1.0000\r\n", {}, {"AA\r"}, 0, {}, 0},
        Served{"EndFollowedByMoreBytesHolds", true,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), ControllerSends("\r\n:x")},
               "\r\n:x", {}, {"AA\r"}, 0, {}, 0},
        Served{"NextReplyCountsFromRelease", true,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), ControllerSends("1\r\n:"), GrantBy(1, "BB\r"),
                ControllerSends("?")},
               "1\r\n:?", {}, {"AA\r", "BB\r"}, 2, {}, 0},
        Served{"GrantDoesNotResetCounts", true,
               {ClientReads(CookedOn), ControllerSends("x"), GrantBy(1, "AA\r"), ControllerSends(":")},
               "x:", {}, {"AA\r"}, 0, {}, 0},
        Served{"RecordReleasesWhateverTheCounts", true,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), ControllerSends("1\r"), RecordSent("\x02\x03")},
               "1\r\x02\x03", {}, {"AA\r"}, 1, {}, 0},
        Served{"UnsolicitedEndDoesNotRelease", true,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), UnsolicitedSent(":")},
               ":", {}, {"AA\r"}, 0, {}, 0},
        Served{"UnsolicitedBytesNotCounted", true,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), UnsolicitedSent("x"), ControllerSends(":")},
               "x:", {}, {"AA\r"}, 1, {}, 0},
        Served{"LinkReplyInCookedNotCounted", true,
               {ClientReads("link -m 2\r"), GrantBy(1, "AA\r"), ControllerSends(":")},
               "~:", {}, {"AA\r"}, 1, {}, 0},
        Served{"OwnOkMarkerNotCounted", true,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), PingerAnswers(true, "", 0), ControllerSends(":")},
               "~:", {}, {"AA\r"}, 1, {}, 0},
        Served{"OwnErrorMarkerNotCounted", false,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), ClientReads("BB\r"), ControllerSends("?")},
               "\\?", {{0, {}, "BB\r"}}, {"AA\r"}, 1, {}, 0},
        Served{"PingerLinesNotCounted", true,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), PingerAnswers(false, "64 bytes\r\n", 0),
                PingerAnswers(true, "timed out", 2), ControllerSends(">")},
               "64 bytes\r\n\\>", {}, {"AA\r"}, 1, {}, 0},
        Served{"UnsolicitedReachesShellUnchanged", true,
               {UnsolicitedSent("MSG 1\r\n"), ClientReads("te\r"), RecordSent("\x05\x06")},
               "MSG 1\r\n~\x05\x06", {}, {}, 0, {}, 0},
        Served{"ShellDeliveryNeitherCountsNorReleases", true,
               {ClientReads(CookedOn), GrantBy(1, "AA\r"), ClientReads("\033S"), ControllerSends(":"),
                RecordSent("\x01")},
               ":\x01", {}, {"AA\r"}, 0, {}, 0}),
        ServedName);

    // ---- Letting go of a controller whose answer is still due ----

    struct LetGoRow
    {
        const char* name;
        std::vector<Step> steps;   // the first controller's hold ends in them
        bool unfinished;           // let go before its answer ended
        bool to_client;            // the rest of the answer still comes to this client
        std::string rest;          // more of the answer, which ends it
    };

    // The session tells the controller whether an answer is still due, and
    // hands on how far it got: the rest ends as the session's own reply would.
    TEST_F(CommandSessionSteps, AHoldThatEndsBeforeTheAnswerLeavesTheControllerHeldForIt)
    {
        // unfinished is false only when the answer had ended before the hold did, or when a data
        // record answered it. Writing again after an answer makes it due once more.
        const std::vector<LetGoRow> rows = {
            {"cooked, answered", {ClientReads(CookedOn), GrantBy(1, "AA\r"), ControllerSends("1\r\n:"),
                                  ClientReads(CookedOn)}, false, false, ""},
            {"cooked, ESC C before the answer", {ClientReads(CookedOn), GrantBy(1, "AA\r"), ClientReads(CookedOn)},
             true, false, ":"},
            {"cooked, closed halfway through the answer",
             {ClientReads(CookedOn), GrantBy(1, "AA\r"), ControllerSends(" 1.0\r"), ClientCloses()}, true, false,
             "\n:"},
            {"cooked, unsolicited bytes are no answer",
             {ClientReads(CookedOn), GrantBy(1, "AA\r"), UnsolicitedSent("\r\n:"), ClientCloses()}, true, false,
             ":"},
            {"the answer read in shell mode counts",
             {ClientReads(CookedOn), GrantBy(1, "AA\r"), ClientReads("\033S"), ControllerSends("1\r\n:"),
              ClientReads(CookedOn)}, false, false, ""},
            {"raw, answered", {ClientReads("\033R"), GrantBy(1, "AA\r"), ControllerSends("ok\r\n:"),
                               ClientReads(CookedOn)}, false, false, ""},
            {"raw, a data record answers", {ClientReads("\033R"), GrantBy(1, "AA\r"), RecordSent("\x80\x01"),
                                            ClientCloses()}, false, false, ""},
            {"raw, written again after the answer",
             {ClientReads("\033R"), GrantBy(1, "AA\r"), ControllerSends("ok\r\n:"), ClientReads("BB\r"),
              ClientCloses()}, true, false, "x\r\n:"},
            {"a grant elsewhere before the answer", {ClientReads(CookedOn), GrantBy(1, "AA\r"), GrantBy(2, "BB\r")},
             true, true, ":"},
        };
        // Each row gets a new client and first resource, so releases and handed-on end checks from
        // one row cannot carry into the next.
        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            client = boost::make_shared<FakeRequestor>(io, server);
            first = boost::make_shared<FakeResource>(io, server, 3);
            Run(row.steps);
            EXPECT_EQ(first->releases, 1);
            // ASSERT stops the test when the count is wrong, before unfinished_ends[0] would be
            // read past its end.
            ASSERT_EQ(first->unfinished_ends.size(), row.unfinished ? 1u : 0u);
            if (!row.unfinished)
                continue;
            // The recipient is this client only when the hold ended because of a grant to another
            // resource. Closing or ESC C leaves no one to receive the rest.
            EXPECT_EQ(first->unfinished_recipients[0].lock(), row.to_client ? client : nullptr);
            // Byte by byte: nothing short of the end ends it.
            std::string ends;
            // For example, the rest "\n:" fed byte by byte must give "01": the LF alone does not
            // end the answer, and the ':' after it does.
            for (const char byte : row.rest)
                ends += first->unfinished_ends[0](fakes::Bytes(std::string(1, byte)), 1, false) ? '1' : '0';
            EXPECT_EQ(ends, std::string(row.rest.size() - 1, '0') + "1");
        }
    }

    // A raw read held behind a request to a controller that went away unserved
    // asks that controller again, never the one linked since.
    TEST_F(CommandSessionTest, ARawReadHeldForOneControllerNeverGoesToTheNextLink)
    {
        server.ids = {3, 4};
        LinkTo(3);
        client->Type("\033Ra1");
        client->Type("a2");
        client->Type("\033Slink --id 4 -m 1\r");
        client->Type("b1");
        // "a2" is held behind the waiting "a1". The new link sends unlink 3 and link 4, and "b1"
        // then goes to 4.
        ASSERT_EQ(server.sent, (std::vector<Sent>{{3, {}, "a1"}, {3, {2}}, {4, {1}}, {4, {}, "b1"}}));

        // Controller 3 goes with a1 unserved.
        server.ids.erase(3);
        // With id 3 gone and the a1 request removed, the read "b2" makes the session ask again for
        // "a2", and it must ask 3, not the newly linked 4.
        server.requests.erase(server.requests.begin());
        client->Type("b2");

        for (const Sent& sent : server.sent)
            EXPECT_FALSE(sent.id == 4 && sent.data.find("a2") != std::string::npos) << sent;
        EXPECT_EQ(server.sent.back(), (Sent{3, {}, "a2"}));
    }

    // ---- Link, unlink and subscriptions ----

    TEST_F(CommandSessionTest, LinkSendsLinkActionAndKeepsIdOnlyWhenTaken)
    {
        // Link stores the id only because the server took the request, and that request is owned
        // by this client.
        server.ids = {3};
        session().Link(3);
        EXPECT_EQ(session().LinkId(), 3u);
        ASSERT_EQ(server.requests.size(), 1u);
        EXPECT_EQ(server.requests[0]->Owner().lock(), client);

        session().Link(9);  // no resource 9: unlinks from 3, then stays unlinked
        EXPECT_EQ(session().LinkId(), 0u);
        session().Link(0);  // already unlinked: nothing to send
        session().Unlink();

        // Link(0) and Unlink send nothing while already unlinked. Calling Link directly also
        // writes nothing to the client.
        const std::vector<Sent> expected{{3, {1}}, {3, {2}}, {9, {1}}};
        EXPECT_EQ(server.sent, expected);
        EXPECT_TRUE(client->writes.empty());
    }

    TEST_F(CommandSessionTest, UnlinkCarriesSubscriptionsOffInOrderAndClearsThem)
    {
        struct Case
        {
            std::string escapes;
            std::vector<int> actions;
        };
        // The unlink action comes first, then the off action of each subscription in the fixed
        // order M, D, I, all in one request, whatever order the escapes were typed in.
        const std::vector<Case> cases{
            {"", {2}},
            {"\033M", {2, 4}},
            {"\033I\033D", {2, 6, 8}},
            {"\033I\033M\033D", {2, 4, 6, 8}},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(::testing::PrintToString(c.escapes));
            LinkTo(3);
            client->Type(c.escapes);
            // Ids change only after the escapes were typed, so resource 3 took the subscriptions
            // and resource 5 can then take the new link.
            server.ids = {3, 5};
            server.sent.clear();

            session().Link(5);

            const std::vector<Sent> expected{{3, c.actions}, {5, {1}}};
            EXPECT_EQ(server.sent, expected);
            EXPECT_EQ(Flags(session()), "");
            EXPECT_EQ(session().LinkId(), 5u);
            // Unlinking at the end lets the next case's LinkTo start from an unlinked session.
            session().Unlink();
        }
    }

    TEST_F(CommandSessionTest, SubscriptionFlagFollowsOnlyTakenRequests)
    {
        LinkTo(3);
        client->Type("\033M");
        EXPECT_EQ(Flags(session()), "M");

        // From here on no request is taken: M's off action (4) and D and I's on actions (5, 7) are
        // sent but change no flag, and refused subscriptions write nothing to the client.
        server.ids.clear();  // resource 3 has gone away
        client->Type("\033M\033D\033I");
        EXPECT_EQ(Flags(session()), "M");

        const std::vector<Sent> expected{{3, {3}}, {3, {4}}, {3, {5}}, {3, {7}}};
        EXPECT_EQ(server.sent, expected);
        EXPECT_TRUE(client->writes.empty());
    }

    // ---- The pinger's answers ----

    TEST_F(CommandSessionTest, PingerAnswers)
    {
        struct Case
        {
            bool final;
            std::string text;
            int code;
            std::vector<std::string> writes;
            std::string last_error;
        };
        // A final answer with code 0 writes its text followed by "~". A nonzero code writes only
        // "\\" and makes the text the last error. A non-final answer writes its text unchanged, or
        // nothing when the text is empty.
        const std::vector<Case> cases{
            {true, "Reply from 10.0.0.7: time<1ms\r\n", 0, {"Reply from 10.0.0.7: time<1ms\r\n~"}, Invalid},
            {true, "", 0, {"~"}, Invalid},
            {true, "Request timed out", 2, {"\\"}, "Request timed out"},
            {false, "Reply from 10.0.0.7\r\n", 0, {"Reply from 10.0.0.7\r\n"}, Invalid},
            {false, "", 0, {}, Invalid},
            {false, "unreachable", 3, {"unreachable"}, "unreachable"},
        };
        for (const auto& c : cases)
        {
            SCOPED_TRACE(::testing::PrintToString(c.text) + " code " + std::to_string(c.code));
            // The unknown command "zz" sets the last error to Invalid, so each case shows whether
            // the pinger's answer replaces it.
            client->Type("zz\r");  // a known last error, to see whether the answer replaces it
            client->writes.clear();

            client->SendText(c.final, c.text, c.code);

            EXPECT_EQ(client->writes, c.writes);
            EXPECT_EQ(session().LastError(), c.last_error);
        }
    }

    // ---- Commands that reach the connection and the server ----

    TEST_F(CommandSessionTest, AdminTimeoutIsStoredOnTheConnection)
    {
        client->Type("admin -t 5000 -v\r");
        EXPECT_EQ(client->IdleTimeout(), 5000u);
        // A timeout of 0 is stored as given, not turned back into the 600000 default.
        client->Type("admin -t 0\r");
        EXPECT_EQ(client->IdleTimeout(), 0u);
        EXPECT_EQ(client->Output(), "2.1.19\r\n~0\r\n~");
    }

    TEST_F(CommandSessionTest, AdminShutdownAndRestartAnswerNothing)
    {
        // The shutdown and restart options reach the server and suppress any answer, even when
        // version is asked for in the same line.
        client->Type("admin --shutdown --version\r");
        EXPECT_EQ(server.stops, 1);
        client->Type("admin --restart -v\r");
        EXPECT_EQ(server.restarts, 1);
        EXPECT_EQ(client->Output(), "");
    }

    TEST_F(CommandSessionTest, QuitThrowsOutOfInputAfterUnlinking)
    {
        // LinkTo clears server.sent each time round, so each word is checked against its own
        // unlink action alone.
        for (const std::string word : {"q", "quit", "exit"})
        {
            SCOPED_TRACE(word);
            LinkTo(3);
            try
            {
                // Type lets the IError escape, so the "te\r" after the quit command in the same
                // read is never handled.
                client->Type(word + "\rte\r");
                ADD_FAILURE() << "no IError";
            }
            catch (const IError& quit)
            {
                EXPECT_EQ(quit.Code(), 0);
            }
            EXPECT_EQ(session().LinkId(), 0u);
            EXPECT_EQ(server.sent, (std::vector<Sent>{{3, {2}}}));
            EXPECT_EQ(client->Output(), "");  // the rest of the read was not handled
        }
    }

    TEST_F(CommandSessionTest, QuitClosesTheConnectionFromHandleRead)
    {
        // Resource 1 is granted in cooked mode and still held when ESC S returns to the shell, so
        // quitting must release it.
        LinkTo(3);
        const auto resource = boost::make_shared<FakeResource>(io, server, 1);
        client->Type("\033C");
        client->Grant(fakes::DataRequest("AA\r", client), resource);
        client->Type("\033S");

        // Feed goes through the requestor's read handling, which catches the quit instead of
        // letting it escape as Type does.
        client->Feed("quit\rte\r");

        EXPECT_TRUE(client->IsClosed());
        EXPECT_EQ(client->reads_started, 0);
        EXPECT_EQ(client->Output(), "");
        EXPECT_EQ(resource->releases, 1);
        EXPECT_EQ(server.sent, (std::vector<Sent>{{3, {2}}}));
        // The server's close is only queued on io, so server.closed stays empty until io.poll()
        // runs it.
        EXPECT_TRUE(server.closed.empty());  // posted, not called
        io.poll();
        ASSERT_EQ(server.closed.size(), 1u);
        EXPECT_EQ(server.closed[0], client);
    }

    TEST_F(CommandSessionTest, OtherExceptionClosesOnlyThatClient)
    {
        const auto other = boost::make_shared<FakeRequestor>(io, server, "127.0.0.1", 50001);
        // Every write by this client fails, so answering its "zz" throws, while other answers
        // normally as its own client.
        client->fail_writes = true;

        client->Feed("zz\r");
        other->Feed("zz\r");

        EXPECT_TRUE(client->IsClosed());
        EXPECT_EQ(client->reads_started, 0);
        EXPECT_FALSE(other->IsClosed());
        EXPECT_EQ(other->reads_started, 1);
        EXPECT_EQ(other->Output(), "\\");
        io.poll();
        ASSERT_EQ(server.closed.size(), 1u);
        EXPECT_EQ(server.closed[0], client);
    }

    // ---- Lines without an end ----

    TEST_F(CommandSessionTest, ShellLineAtTheLimitIsStillServed)
    {
        // Exactly MaxLine bytes is still within the limit, so this blank line gets "~" and leaves
        // no error.
        Type(Flood(' ', 0));
        client->Type("\r");
        EXPECT_EQ(client->Output(), "~");
        EXPECT_EQ(session().LastError(), "");
    }

    TEST_F(CommandSessionTest, OverlongShellLineIsRefusedOnceAndDroppedToItsCr)
    {
        // One byte over the limit is answered "\\" once. The ten more bytes that follow produce no
        // further answer.
        Type(Flood('a', 1));
        EXPECT_EQ(client->Output(), "\\");
        Type(Flood('b', 10));
        // Bytes up to the CR are still the overlong line; the line after it is served.
        client->Type("zz\b\033S\rte\r");

        EXPECT_EQ(client->Output(), "\\line too long\r\n~");
        EXPECT_TRUE(server.sent.empty());
    }

    TEST_F(CommandSessionTest, OverlongCookedCommandIsRefusedOnceAndDroppedToItsTerminator)
    {
        // Both terminators end an overlong cooked command. After the refused one, "CC;" is sent as
        // "CC\r".
        for (const std::string terminator : {";", "\r"})
        {
            SCOPED_TRACE(::testing::PrintToString(terminator));
            LinkTo(3);
            client->writes.clear();
            client->Type("\033C");
            Type(Flood('a', 1));
            client->Type("bb" + terminator + "CC;");

            EXPECT_EQ(client->Output(), "\\");
            EXPECT_EQ(session().LastError(), "line too long");
            EXPECT_EQ(server.sent, (std::vector<Sent>{{3, {}, "CC\r"}}));
            // ESC S and `te` restore shell mode and clear the last error before the next case
            // checks them again.
            client->Type("\033S");
            client->Type("te\r");
        }
    }

    // ---- Reads as the transport hands them over ----

    // A read takes 450 bytes: the 450th ends this line, the ones after it are lost.
    TEST_F(CommandSessionTest, AReadTakesItsFirst450Bytes)
    {
        // "admin -c" is 8 bytes, plus 441 spaces and a CR, making 450. The "zz\r" after it is
        // lost, and that is why the `te` in the next read answers a plain "~" with no error to
        // report.
        const std::string line = "admin -c" + std::string(441, ' ') + "\r";
        ASSERT_EQ(line.size(), 450u);
        client->Feed(line + "zz\r");
        client->Feed("te\r");
        EXPECT_EQ(client->Output(), "2\r\n~~");
    }

    // A read that completed just before the close (the idle timer, an overflow,
    // the server's tear-down) is not handled: the client is gone, and a handled
    // chunk would arm its idle timer again and keep the closed client alive.
    TEST(RequestorRead, AReadCompletedAfterTheCloseIsDropped)
    {
        // io is declared outside the block so it outlives the server and client, and a drain can
        // run after both are gone.
        boost::asio::io_context io;
        boost::weak_ptr<Requestor> gone;
        {
            FakeServer server;
            auto client = boost::make_shared<FakeRequestor>(io, server);
            gone = client;
            client->Close();
            // The client is closed, so this read produces no output and starts no further read.
            client->Feed("admin -v\r");
            EXPECT_EQ(client->Output(), "");
            EXPECT_EQ(client->reads_started, 0);
            // Dropping the test's own reference and the server's closed list, then draining io,
            // must leave nothing holding the client, so the weak pointer expires.
            client.reset();
            server.closed.clear();
            fakes::Drain(io);
        }
        EXPECT_TRUE(gone.expired());
    }
}
