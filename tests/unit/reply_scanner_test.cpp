/*
 * Checks ReplyScanner, which is fed a reply's bytes one chunk per Scan call and returns true when
 * that chunk ends the reply. A parameterized table gives each case as chunks that must all return
 * false except the last, whose result the row states. A second test shows that what the scanner
 * has seen carries across calls until Reset clears it.
 */
#include "shell/reply_scanner.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// \032 is SUB (0x1A).

namespace
{
    struct Chunks
    {
        const char* name;
        std::vector<std::string> chunks;  // handed to Scan one call each
        bool complete;                    // result of the last call; every earlier call is false
    };

    // Lets gtest name a failing row by its name instead of dumping the struct's bytes.
    void PrintTo(const Chunks& row, std::ostream* out) { *out << row.name; }

    class ReplyScannerEnds : public ::testing::TestWithParam<Chunks>
    {
    };

    bool ScanOne(ReplyScanner& scanner, const std::string& chunk)
    {
        // Scan takes unsigned bytes and an unsigned count; the chunks here are a few bytes long,
        // so the size narrows without loss.
        return scanner.Scan(reinterpret_cast<const unsigned char*>(chunk.data()), static_cast<unsigned>(chunk.size()));
    }

    TEST_P(ReplyScannerEnds, AfterReset)
    {
        const Chunks& row = GetParam();
        ReplyScanner scanner;
        // Every chunk but the last must leave the reply open. With one chunk the loop does
        // nothing, and every row needs at least one chunk for back().
        for (std::size_t i = 0; i + 1 < row.chunks.size(); ++i)
            EXPECT_FALSE(ScanOne(scanner, row.chunks[i])) << "chunk " << i;
        EXPECT_EQ(ScanOne(scanner, row.chunks.back()), row.complete);
    }

    // By the table, a terminator ends the reply only as its very first byte or right after a line
    // end or SUB. ':' follows CR, CR LF or SUB; '>' follows only CR LF; '?' follows LF or CR LF.
    // The split rows show the CR and LF may come in earlier calls.
    INSTANTIATE_TEST_SUITE_P(ReplyScanner, ReplyScannerEnds, ::testing::Values(
        Chunks{"Colon", {":"}, true},
        Chunks{"Question", {"?"}, true},
        Chunks{"Greater", {">"}, true},
        Chunks{"OtherSingleByte", {"x"}, false},
        Chunks{"EmptyCall", {""}, false},
        Chunks{"CrLfColon", {" 1.0000\r\n:"}, true},
        Chunks{"CrLfColonInTwoChunks", {" 1.0000\r\n", ":"}, true},
        Chunks{"CrLfColonOneByteAtATime", {" 1", "\r", "\n", ":"}, true},
        Chunks{"EndFollowedByMoreBytes", {" 1.0000\r\n:x"}, false},
        Chunks{"LfColonWithoutCr", {"1\n:"}, false},
        Chunks{"CrColon", {"1\r:"}, true},
        Chunks{"CrLfGreater", {"1\r\n>"}, true},
        Chunks{"CrLfGreaterSplit", {"1\r", "\n>"}, true},
        Chunks{"LfGreater", {"1\n>"}, false},
        Chunks{"CrGreater", {"1\r>"}, false},
        Chunks{"CrQuestion", {"1\r?"}, false},
        Chunks{"LfQuestion", {"1\n?"}, true},
        Chunks{"CrLfQuestion", {"1\r\n?"}, true},
        Chunks{"SubColon", {"\032:"}, true},
        Chunks{"SubGreater", {"\032>"}, false},
        Chunks{"SubQuestion", {"\032?"}, false},
        Chunks{"TwoColons", {"::"}, false},
        Chunks{"TextThenColon", {"x:"}, false},
        Chunks{"TextThenQuestion", {"x?"}, false},
        Chunks{"ColonAfterSingleByteReply", {"x", ":"}, false},
        Chunks{"AcknowledgementThenCrLfColon", {"\006", "\r\n:"}, true}),
        [](const ::testing::TestParamInfo<Chunks>& info) { return std::string(info.param.name); });

    TEST(ReplyScanner, CountsCarryUntilReset)
    {
        ReplyScanner scanner;
        ASSERT_TRUE(ScanOne(scanner, ":"));
        // Without a reset the next ':' is the second byte of the same reply.
        EXPECT_FALSE(ScanOne(scanner, ":"));

        scanner.Reset();
        EXPECT_TRUE(ScanOne(scanner, ":"));

        // A reset forgets positions too: a stale CR at position 2 would complete 'xy:'.
        scanner.Reset();
        EXPECT_FALSE(ScanOne(scanner, "1\r\n"));
        scanner.Reset();
        EXPECT_FALSE(ScanOne(scanner, "xy:"));
    }
}
