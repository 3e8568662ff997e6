/*
 * Drives BasicPciImplementation against a SimulatedPciCard, which logs each call it receives as a
 * string such as "open path flags" or "ioctl descriptor letter argument". The tests compare that
 * log with what each scenario should produce. Table-driven suites cover failed opens, the read
 * path chosen by the status a wait brings, and writes split into chunks. Single tests cover the
 * wait word, reset, stalled writes and closing during a call. Two further tests check which paths
 * are accepted as card nodes, one against the real system device.
 */
#include "pci/basic_pci_implementation.hpp"

#include "simulated_pci_card.hpp"

#include <boost/filesystem.hpp>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace
{
    using Calls = std::vector<std::string>;
    using boost::system::error_code;

    const std::string Node = "/dev/tarvopci0";

    // The card gets a working node /dev/tarvopci0 and a node /dev/tarvopci1 whose false flag makes
    // it fail the fstat check, as the NotACharacterDevice row shows.
    class PciImplementationTest : public ::testing::Test
    {
    protected:
        void SetUp() override
        {
            card.AddNode(Node);
            card.AddNode("/dev/tarvopci1", false);
        }

        // Opens the node and forgets the calls that took.
        void OpenNode()
        {
            error_code error;
            pci.Open(Node, error);
            ASSERT_FALSE(error);
            // Remembers how many calls the open made (open, fstat, configure), so later checks can
            // skip them.
            opened_calls = card.Calls().size();
        }

        Calls CallsSinceOpen() const
        {
            const Calls all = card.Calls();
            return Calls(all.begin() + static_cast<long>(opened_calls), all.end());
        }

        SimulatedPciCard card;
        BasicPciImplementation pci{card};
        std::size_t opened_calls = 0;
    };

    // The simulated card hands out 3 as its first descriptor. The 2 is the read-write open flag,
    // and 25 is the wait word a fresh open starts with.
    TEST_F(PciImplementationTest, OpenIsReadWriteAndConfiguresWithFifteen)
    {
        error_code error;
        pci.Open(Node, error);
        EXPECT_FALSE(error);
        EXPECT_TRUE(pci.IsOpen());
        EXPECT_EQ(card.Calls(), (Calls{"open /dev/tarvopci0 2", "fstat 3", "ioctl 3 F 15"}));
        EXPECT_EQ(pci.Wait(), 25);
    }

    struct OpenFailure
    {
        const char* name;
        std::string path;
        bool refuse_configure;
        int code;
        Calls calls;
    };

    // Makes gtest print a row by its name.
    void PrintTo(const OpenFailure& row, std::ostream* out) { *out << row.name; }

    class PciOpenFailure : public PciImplementationTest, public ::testing::WithParamInterface<OpenFailure>
    {
    };

    TEST_P(PciOpenFailure, FailsWithItsCodeAndLeavesNothingOpen)
    {
        const OpenFailure& row = GetParam();
        card.RefuseConfigure(row.refuse_configure);
        error_code error;
        pci.Open(row.path, error);
        EXPECT_EQ(error.value(), row.code);
        EXPECT_FALSE(pci.IsOpen());
        EXPECT_LT(pci.Descriptor(), 0);
        EXPECT_EQ(card.Calls(), row.calls);
        // Whichever step fails, nothing stays open on the card and no call is made on a closed
        // descriptor.
        EXPECT_TRUE(card.OpenDescriptors().empty());
        EXPECT_EQ(card.Misuses(), 0);
    }

    // Each row shows how far an open gets. A missing node stops at open, a non-character node is
    // closed after fstat, and a refused configure is closed after the ioctl.
    INSTANTIATE_TEST_SUITE_P(Pci, PciOpenFailure, ::testing::Values(
        OpenFailure{"MissingNode", "/dev/tarvopci9", false, ENODEV, {"open /dev/tarvopci9 2"}},
        OpenFailure{"NotACharacterDevice", "/dev/tarvopci1", false, ENODEV,
                    {"open /dev/tarvopci1 2", "fstat 3", "close 3"}},
        OpenFailure{"ConfigureRefused", Node, true, EOPNOTSUPP,
                    {"open /dev/tarvopci0 2", "fstat 3", "ioctl 3 F 15", "close 3"}}),
        [](const ::testing::TestParamInfo<OpenFailure>& info) { return std::string(info.param.name); });

    // Descriptor 0 is a real descriptor here, not a "closed" marker. The second Close must add no
    // second "close 0".
    TEST_F(PciImplementationTest, DescriptorZeroCountsAsOpenAndIsClosed)
    {
        card.SetFirstDescriptor(0);
        OpenNode();
        EXPECT_EQ(pci.Descriptor(), 0);
        EXPECT_TRUE(pci.IsOpen());
        pci.Close();
        pci.Close();
        EXPECT_FALSE(pci.IsOpen());
        EXPECT_EQ(CallsSinceOpen(), (Calls{"close 0"}));
        EXPECT_TRUE(card.OpenDescriptors().empty());
    }

    // ---- one read: the status wait and what follows it ----

    struct ReadCase
    {
        const char* name;
        // Sets up what the card offers before the read.
        std::function<void(SimulatedPciCard&)> card_does;
        std::size_t size;
        int error;
        unsigned char status;   // the byte starts as 0x77
        std::string bytes;      // the first bytes of the buffer
        std::size_t count;
        Calls calls;
        int wait_after;
    };

    void PrintTo(const ReadCase& row, std::ostream* out) { *out << row.name; }

    class PciRead : public PciImplementationTest, public ::testing::WithParamInterface<ReadCase>
    {
    };

    TEST_P(PciRead, FollowsTheStatus)
    {
        const ReadCase& row = GetParam();
        OpenNode();
        row.card_does(card);

        // 0x77 and 0xEE are sentinels that show whether Read touched the status byte or the
        // buffer.
        unsigned char status = 0x77;
        std::vector<unsigned char> buffer(row.size, 0xEE);
        error_code error;
        const std::size_t count = pci.Read(&status, buffer.data(), buffer.size(), error);

        EXPECT_EQ(error.value(), row.error);
        EXPECT_EQ(count, row.count);
        EXPECT_EQ(status, row.status);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + static_cast<long>(row.bytes.size())), row.bytes);
        EXPECT_EQ(CallsSinceOpen(), row.calls);
        EXPECT_EQ(pci.Wait(), row.wait_after);
        EXPECT_EQ(card.Misuses(), 0);
    }

    // A 40-byte block: a 4-byte head followed by 36 'r' bytes.
    const std::string Record40 = std::string("\x80\x01\x28\x00", 4) + std::string(36, 'r');

    // Every read first waits with the current wait word. Status 00, BA or BB reads the FIFO with a
    // plain read. BC reads a block by ioctl and reports the whole requested size, capped at 512
    // and at the buffer; for example, "abc" into 600 bytes yields 512. Any other status brings no
    // bytes. With no status, the FIFO count is asked and what is there reads as status 00. The
    // wait word ends at 1000 whenever a status came and at 25 otherwise.
    INSTANTIATE_TEST_SUITE_P(Pci, PciRead, ::testing::Values(
        ReadCase{"Status00ReadsTheFifo", [](SimulatedPciCard& c) { c.Reply(0x00, "12\r\n:"); }, 512, 0, 0x00,
                 "12\r\n:", 5, {"ioctl 3 I 25", "read 3 512"}, 1000},
        ReadCase{"StatusBAReadsTheFifo", [](SimulatedPciCard& c) { c.Reply(0xBA, ":"); }, 512, 0, 0xBA, ":", 1,
                 {"ioctl 3 I 25", "read 3 512"}, 1000},
        ReadCase{"StatusBBReadsTheFifo", [](SimulatedPciCard& c) { c.Reply(0xBB, "ok"); }, 512, 0, 0xBB, "ok", 2,
                 {"ioctl 3 I 25", "read 3 512"}, 1000},
        ReadCase{"StatusBCReadsAWholeBlock", [](SimulatedPciCard& c) { c.Block(Record40); }, 512, 0, 0xBC,
                 Record40, 512, {"ioctl 3 I 25", "ioctl 3 r 512 0"}, 1000},
        ReadCase{"BlockNoLargerThanTheBuffer", [](SimulatedPciCard& c) { c.Block("abc"); }, 100, 0, 0xBC, "abc",
                 100, {"ioctl 3 I 25", "ioctl 3 r 100 0"}, 1000},
        ReadCase{"BlockNoLargerThan512", [](SimulatedPciCard& c) { c.Block("abc"); }, 600, 0, 0xBC, "abc", 512,
                 {"ioctl 3 I 25", "ioctl 3 r 512 0"}, 1000},
        ReadCase{"OtherStatusBringsNoBytes", [](SimulatedPciCard& c) { c.Interrupt(0x01); }, 512, 0, 0x01, "", 0,
                 {"ioctl 3 I 25"}, 1000},
        ReadCase{"FifoWithoutStatusReadsAsStatus00", [](SimulatedPciCard& c) { c.FifoOnly("abc"); }, 512, 0,
                 0x00, "abc", 3, {"ioctl 3 I 25", "ioctl 3 f 0", "read 3 512"}, 25},
        ReadCase{"NoStatusAndEmptyFifoLeavesTheByte", [](SimulatedPciCard&) {}, 512, 0, 0x77, "", 0,
                 {"ioctl 3 I 25", "ioctl 3 f 0"}, 25},
        ReadCase{"FailedWait", [](SimulatedPciCard& c) { c.FailWait(true); }, 512, EBADF, 0x77, "", 0,
                 {"ioctl 3 I 25"}, 25},
        ReadCase{"FailedFifoCount", [](SimulatedPciCard& c) { c.FailFifoCount(true); }, 512, EBADF, 0x77, "", 0,
                 {"ioctl 3 I 25", "ioctl 3 f 0"}, 25},
        ReadCase{"FailedFifoRead",
                 [](SimulatedPciCard& c) {
                     c.Reply(0xBA, "x");
                     // The status arrives but the FIFO read fails, so the status is still reported
                     // while the count stays 0.
                     c.FailRead(true);
                 },
                 512, EBADF, 0xBA, "", 0, {"ioctl 3 I 25", "read 3 512"}, 1000},
        ReadCase{"FailedBlockRead",
                 [](SimulatedPciCard& c) {
                     c.Block("x");
                     c.FailBlockRead(true);
                 },
                 512, EBADF, 0xBC, "", 0, {"ioctl 3 I 25", "ioctl 3 r 512 0"}, 1000}),
        [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

    // Trace of the wait word: 25 brings status 02, so it becomes 1000. The next wait at 1000
    // brings nothing and it stays 1000. The next at 1000 brings FIFO bytes only, so it drops to
    // 25. The last at 25 brings BA, so it rises to 1000 again.
    TEST_F(PciImplementationTest, WaitWordFollowsWhatTheLastWaitBrought)
    {
        OpenNode();
        unsigned char status = 0;
        unsigned char buffer[512];
        error_code error;

        card.Interrupt(0x02);
        pci.Read(&status, buffer, sizeof buffer, error);   // a status: 1000 from now on
        pci.Read(&status, buffer, sizeof buffer, error);   // nothing at all: unchanged
        card.FifoOnly("z");
        pci.Read(&status, buffer, sizeof buffer, error);   // bytes without status: back to 25
        card.Reply(0xBA, ":");
        pci.Read(&status, buffer, sizeof buffer, error);
        EXPECT_FALSE(error);
        EXPECT_EQ(card.Calls({"ioctl 3 I"}),
                  (Calls{"ioctl 3 I 25", "ioctl 3 I 1000", "ioctl 3 I 1000", "ioctl 3 I 25"}));
        EXPECT_EQ(pci.Wait(), 1000);
    }

    // Nothing was opened, so each call fails before reaching the card and the log stays empty.
    TEST_F(PciImplementationTest, ClosedNodeFailsReadWriteAndReset)
    {
        unsigned char status = 0x77;
        unsigned char buffer[512] = {};
        error_code read_error, write_error, reset_error;
        EXPECT_EQ(pci.Read(&status, buffer, sizeof buffer, read_error), 0u);
        EXPECT_EQ(pci.Write(buffer, 10, write_error), 0u);
        pci.Reset(reset_error);
        EXPECT_EQ(read_error.value(), EBADF);
        EXPECT_EQ(write_error.value(), EBADF);
        EXPECT_EQ(reset_error.value(), EOPNOTSUPP);
        EXPECT_TRUE(card.Calls().empty());
    }

    // Reset passes no argument. Resets counts only the accepted reset, not the refused one.
    TEST_F(PciImplementationTest, ResetSendsRWithoutArgumentAndReportsRefusal)
    {
        OpenNode();
        error_code error;
        pci.Reset(error);
        EXPECT_FALSE(error);
        card.RefuseReset(true);
        pci.Reset(error);
        EXPECT_EQ(error.value(), EOPNOTSUPP);
        EXPECT_EQ(CallsSinceOpen(), (Calls{"ioctl 3 R", "ioctl 3 R"}));
        EXPECT_EQ(card.Resets(), 1);
    }

    // ---- writes ----

    struct WriteCase
    {
        const char* name;
        std::size_t count;
        // Caps how many bytes the card accepts per call.
        std::size_t take;   // the most the card takes per call
        bool fail;
        int error;
        std::size_t result;
        std::vector<std::size_t> calls;   // the size handed to each write call
    };

    void PrintTo(const WriteCase& row, std::ostream* out) { *out << row.name; }

    class PciWrite : public PciImplementationTest, public ::testing::WithParamInterface<WriteCase>
    {
    };

    TEST_P(PciWrite, GoesOutInChunksOfAtMost512)
    {
        const WriteCase& row = GetParam();
        OpenNode();
        card.SetWriteTake(row.take);
        card.FailWrite(row.fail);
        std::string bytes(row.count, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>('a' + i % 26);

        error_code error;
        const std::size_t written =
            pci.Write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), error);

        EXPECT_EQ(error.value(), row.error);
        EXPECT_EQ(written, row.result);
        EXPECT_EQ(card.WriteSizes(), row.calls);
        // The written bytes are compared only on success; a failed write reports 0 whatever the
        // card kept.
        if (!row.error)
        {
            EXPECT_EQ(card.Written(), bytes);
        }
    }

    // With a take of 500, a 1300-byte write hands over 512 and 500 go, then 512 of the remaining
    // 800 and 500 go, then the last 300. That makes the call sizes 512, 512, 300.
    INSTANTIATE_TEST_SUITE_P(Pci, PciWrite, ::testing::Values(
        WriteCase{"Exactly512", 512, 512, false, 0, 512, {512}},
        WriteCase{"ThirteenHundred", 1300, 512, false, 0, 1300, {512, 512, 276}},
        WriteCase{"ShortWritesContinueWithTheRest", 1300, 500, false, 0, 1300, {512, 512, 300}},
        WriteCase{"NothingToWrite", 0, 512, false, 0, 0, {}},
        WriteCase{"FailureStopsAtOnce", 1300, 512, true, EBADF, 0, {512}}),
        [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

    // A bounded number of tries, each after a short pause, is what bounds the time.
    TEST_F(PciImplementationTest, CardThatTakesNothingFailsTheWriteAfterItsTries)
    {
        OpenNode();
        card.SetWriteTake(0);
        const unsigned char bytes[3] = {'a', 'b', '\r'};
        error_code error;
        EXPECT_EQ(pci.Write(bytes, sizeof bytes, error), 0u);
        EXPECT_EQ(error.value(), EBADF);
        // Each call moves nothing, so the write gives up after exactly StalledWriteLimit calls.
        EXPECT_EQ(card.WriteSizes().size(), static_cast<std::size_t>(BasicPciImplementation::StalledWriteLimit));
    }

    TEST_F(PciImplementationTest, CardThatStallsNowAndThenButMovesOnCompletesTheWrite)
    {
        OpenNode();
        // Three times one stall short of the limit, then some progress: more
        // stalls in all than the limit, never that many in a row.
        const std::size_t limit = BasicPciImplementation::StalledWriteLimit;
        std::vector<std::size_t> takes;
        for (int round = 0; round < 3; ++round)
        {
            // Each round has limit minus one stalls and then 100 bytes, which makes limit calls
            // per round. The final call carries the last 100 of the 400 bytes, which gives 3 times
            // limit plus 1 calls in all.
            takes.insert(takes.end(), limit - 1, 0);
            takes.push_back(100);
        }
        card.ScriptWriteTakes(takes);
        std::string bytes(400, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<char>('a' + i % 26);

        error_code error;
        EXPECT_EQ(pci.Write(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), error), 400u);
        EXPECT_FALSE(error) << error.message();
        EXPECT_EQ(card.Written(), bytes);
        EXPECT_EQ(card.WriteSizes().size(), 3 * limit + 1);
    }

    TEST_F(PciImplementationTest, CloseWaitsUntilNoCallIsInTheDriver)
    {
        OpenNode();
        card.HoldWaits(true);
        error_code read_error;
        std::thread reader([&] {
            unsigned char status = 0;
            unsigned char buffer[512];
            pci.Read(&status, buffer, sizeof buffer, read_error);
        });
        // Close must start only once the reader is known to be inside the held wait.
        ASSERT_TRUE(card.AwaitHeldWait());

        pci.Close();
        EXPECT_FALSE(pci.IsOpen());
        // Close reports the node closed at once, yet descriptor 3 stays open on the card while the
        // held call still uses it.
        EXPECT_EQ(card.OpenDescriptors(), (std::set<int>{3}));

        // The number still belongs to the held call, so another open cannot get it.
        BasicPciImplementation other(card);
        error_code error;
        other.Open(Node, error);
        EXPECT_EQ(other.Descriptor(), 4);

        card.HoldWaits(false);
        reader.join();
        // The deferred "close 3" happens only after the held call returns.
        EXPECT_FALSE(read_error);   // the held call finishes on the descriptor it started with
        EXPECT_EQ(card.Calls().back(), "close 3");
        EXPECT_EQ(card.OpenDescriptors(), (std::set<int>{4}));
        EXPECT_EQ(card.Misuses(), 0);
    }

    // The default seam is the operating system: no card here, so only the refusals.
    TEST(PciSystemDevice, RefusesWhatIsNoCardAndLeavesNoDescriptor)
    {
        // The directory iterator's own descriptor is counted in both the before and after totals,
        // so the comparison still balances.
        const auto descriptors = [] {
            std::size_t count = 0;
            for (boost::filesystem::directory_iterator it("/proc/self/fd"), end; it != end; ++it)
                ++count;
            return count;
        };
        const boost::filesystem::path file =
            boost::filesystem::temp_directory_path() / boost::filesystem::unique_path("tarvopci-%%%%%%%%");
        std::ofstream(file.string()) << "not a card";

        const std::size_t before = descriptors();
        struct Row
        {
            std::string path;
            int code;
        };
        // Only /dev/tarvopci0 to /dev/tarvopci15 are the card's: nothing else is even opened.
        for (const Row& row : {Row{"/nonexistent/tarvopci0", ENODEV}, Row{file.string(), ENODEV},
                               Row{"/dev/null", ENODEV}, Row{"/sys/bus/pci/../../../dev/null", ENODEV},
                               Row{"/dev/tarvopci16", ENODEV}, Row{"/dev/tarvopci01", ENODEV},
                               Row{"/dev/tarvopci3/../null", ENODEV}})
        {
            BasicPciImplementation pci(PciDevice::System());
            error_code error;
            pci.Open(row.path, error);
            EXPECT_EQ(error.value(), row.code) << row.path;
            EXPECT_FALSE(pci.IsOpen()) << row.path;
        }
        EXPECT_EQ(descriptors(), before);
        boost::filesystem::remove(file);
    }

    // The driver's nodes are /dev/tarvopci0 to /dev/tarvopci15, each written one
    // way. Every other name is refused before anything is opened, even where
    // the card would answer to it.
    TEST(PciNodeNames, TheCardsSixteenNodesOpenAndNoOtherNameIsTried)
    {
        struct Outcome
        {
            error_code error;
            bool open;
            Calls calls;
        };
        // Opens `node` on a card that has such a node.
        const auto open = [](const std::string& node) {
            SimulatedPciCard card;
            card.AddNode(node);
            BasicPciImplementation pci(card);
            Outcome outcome;
            pci.Open(node, outcome.error);
            outcome.open = pci.IsOpen();
            outcome.calls = card.Calls();
            return outcome;
        };

        // Each of the sixteen names opens, and its first logged call is the read-write open of
        // exactly that name.
        for (int n = 0; n <= 15; ++n)
        {
            const std::string node = "/dev/tarvopci" + std::to_string(n);
            SCOPED_TRACE(node);
            const Outcome outcome = open(node);
            EXPECT_FALSE(outcome.error);
            EXPECT_TRUE(outcome.open);
            ASSERT_FALSE(outcome.calls.empty());
            EXPECT_EQ(outcome.calls.front(), "open " + node + " 2");
        }

        // Names with leading zeros, numbers beyond 15, signs, spaces, suffixes, a double slash, a
        // different case or a relative path are refused with ENODEV. The card is never called,
        // even though it has such a node.
        for (const std::string node : {"/dev/tarvopci16", "/dev/tarvopci99", "/dev/tarvopci100", "/dev/tarvopci00",
                                       "/dev/tarvopci01", "/dev/tarvopci015", "/dev/tarvopci", "/dev/tarvopci-1",
                                       "/dev/tarvopci+1", "/dev/tarvopci 1", "/dev/tarvopci1x", "/dev/tarvopcix",
                                       "/dev//tarvopci1", "/dev/Tarvopci1", "dev/tarvopci1"})
        {
            SCOPED_TRACE(node);
            const Outcome outcome = open(node);
            EXPECT_EQ(outcome.error.value(), ENODEV);
            EXPECT_FALSE(outcome.open);
            EXPECT_EQ(outcome.calls, Calls{});
        }
    }
}
