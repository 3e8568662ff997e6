/*
 * Checks how ReplyStream::Parse splits each chunk of the controller's bytes into deliveries, to
 * the device's holder or to the message subscribers, each marked as a completed data record or as
 * text. Parse here turns every piece into a Got, so a row's chunks and holders can be compared
 * with one expected list. Each row runs on a fresh stream, and afterwards the stream's RecordState
 * and RecordLeft show whether a record was left open. A second test fills one chunk with shortest
 * records.
 */
#include "broker/reply_stream.hpp"
#include "data_records.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

// The controller's byte stream, chunk by chunk, and the deliveries it makes:
// to whom, in what order, and which of them are data records.

namespace
{
    // One delivery: 'H' the holder or 'M' the message subscribers; 'b' a
    // completed data record, '-' text.
    struct Got
    {
        char to;
        char how;
        std::string bytes;

        // EXPECT_EQ on vectors of Got needs this to compare deliveries.
        bool operator==(const Got& other) const
        {
            return to == other.to && how == other.how && bytes == other.bytes;
        }
    };

    // gtest prints mismatching deliveries through this. Bytes outside printable ASCII, and the
    // backslash itself, are written as \x with two lowercase hex digits, so 0xC8 shows as \xc8 and
    // output stays unambiguous.
    std::ostream& operator<<(std::ostream& out, const Got& got)
    {
        out << got.to << ' ' << got.how << " \"";
        for (const unsigned char c : got.bytes)
        {
            if (c >= 0x20 && c < 0x7F && c != '\\')
                out << c;
            else
            {
                static const char* const digits = "0123456789abcdef";
                // c is an unsigned char, so c >> 4 and c & 0xF each lie in 0..15 and index the 16
                // digits.
                out << "\\x" << digits[c >> 4] << digits[c & 0xF];
            }
        }
        return out << '"';
    }

    // Parses one chunk; who holds the device: 'c' a client in cooked mode, 'r'
    // one in raw mode, '-' nobody.
    std::vector<Got> Parse(ReplyStream& stream, const std::string& chunk, char holder)
    {
        std::vector<Got> got;
        // The third argument says whether anyone holds the device, the fourth whether that holder
        // is raw. Each piece is copied into a string at once, so the test does not rely on
        // piece.bytes staying valid past this loop.
        for (const auto& piece : stream.Parse(reinterpret_cast<const unsigned char*>(chunk.data()),
                                              static_cast<unsigned>(chunk.size()), holder != '-', holder == 'r'))
        {
            got.push_back({piece.to == ReplyStream::Target::Holder ? 'H' : 'M', piece.binary ? 'b' : '-',
                           std::string(reinterpret_cast<const char*>(piece.bytes), piece.count)});
        }
        return got;
    }

    using records::Bytes;
    using records::Fill;
    using records::Head;

    // A record of length field 24: 25 bytes in the stream, arriving as 10 and 15.
    const std::string split = Head(24) + Fill(21, 's');
    // A cut at 10 falls inside the 25-byte record, so the first part is delivered as text and the
    // rest completes the record.
    const std::string split_first = split.substr(0, 10);
    const std::string split_rest = split.substr(10);

    struct StreamRow
    {
        const char* name;
        const char* holders;  // who holds the device at each chunk
        std::vector<std::string> chunks;
        std::vector<Got> expected;
        // 0 when no record is open; the row that stops 18 bytes into a 19-byte record expects 4.
        int record_state = 0;  // the parser's state afterwards
    };

    TEST(ReplyStream, ChunksSplitIntoDeliveriesByTheirFraming)
    {
        // 21 bytes: the head, 16 fill bytes and a ':', so the ':' is the record's last byte and
        // anything after it is text.
        const std::string record20 = Head(20) + Fill(16, 'r') + ":";
        // By these rows a record spans its length field plus one bytes, but never less than its
        // head: fields 0 to 3 all end right after the head, while 4 takes one byte more. "\xC8"
        // "b" is split in two literals so that b is not read as a third hex digit of the escape.
        const std::vector<StreamRow> rows = {
            {"plain reply text goes to the holder in one piece", "c", {"1234\r\n:"}, {{'H', '-', "1234\r\n:"}}},
            {"message characters go to the subscribers after the holder's text", "c", {"12\xC8\xE9\r\n:"},
             {{'H', '-', "12\r\n:"}, {'M', '-', "Hi"}}},
            {"without a holder reply text goes to the subscribers", "-", {"1234\r\n:"}, {{'M', '-', "1234\r\n:"}}},
            {"without a holder the text goes before the chunk's message", "-", {"ok\xC8\xE9"},
             {{'M', '-', "ok"}, {'M', '-', "Hi"}}},
            {"a record of length 20 takes the ':' after it; the CR is text", "c", {record20 + "\r"},
             {{'H', 'b', record20}, {'H', '-', "\r"}}},
            {"a record of length 0x0100 ends after 257 bytes, whatever they hold", "c",
             {Head(256) + Fill(253, '\xC8') + "OK"}, {{'H', 'b', Head(256) + Fill(253, '\xC8')}, {'H', '-', "OK"}}},
            {"a record split 10/15 arrives as text, then as a record", "cc", {split_first, split_rest},
             {{'H', '-', split_first}, {'H', 'b', split_rest}}},
            {"text before a record leaves with it, as a record", "c", {"ab" + Head(4) + "z"},
             {{'H', 'b', "ab" + Head(4) + "z"}}},
            {"records back to back each go on their own, the text after them last", "c",
             {"a" + Head(0) + Head(5, 0x97) + "xy" + Head(1) + "\xC8" "b"},
             {{'H', 'b', "a" + Head(0)}, {'H', 'b', Head(5, 0x97) + "xy"}, {'H', 'b', Head(1)}, {'H', '-', "b"},
              {'M', '-', "H"}}},
            {"a record without a holder goes to the subscribers with the text", "-", {record20 + "\r"},
             {{'M', '-', record20 + "\r"}}},
            {"length field 0 ends the record after it", "c", {Head(0) + "OK\r\n:"},
             {{'H', 'b', Head(0)}, {'H', '-', "OK\r\n:"}}},
            {"length field 3 ends the record after it", "c", {Head(3) + "OK"}, {{'H', 'b', Head(3)}, {'H', '-', "OK"}}},
            {"length field 4 takes one byte more", "c", {Head(4) + "OK"}, {{'H', 'b', Head(4) + "O"}, {'H', '-', "K"}}},
            {"a record of the stream's 41 bytes with 40 in the length field", "c", {Head(40, 0x87) + Fill(37, 'd')},
             {{'H', 'b', Head(40, 0x87) + Fill(37, 'd')}}},
            {"a record still open at the end of the chunk is text so far", "c", {Head(18) + Fill(14, 'q')},
             {{'H', '-', Head(18) + Fill(14, 'q')}}, 4},
            {"a raw holder gets the chunk unparsed", "r", {"\xC8" + Head(20) + "ab"}, {{'H', '-', "\xC8" + Head(20) + "ab"}}},
            {"a raw chunk leaves the parser's state as it was", "crc", {split_first, "\xC8xyz", split_rest},
             {{'H', '-', split_first}, {'H', '-', "\xC8xyz"}, {'H', 'b', split_rest}}},
            {"a change of holder does not end a record", "c-c", {split_first, Fill(5, 's'), split_rest.substr(5)},
             {{'H', '-', split_first}, {'M', '-', Fill(5, 's')}, {'H', 'b', split_rest.substr(5)}}},
            {"zero bytes deliver nothing to a raw holder", "r", {""}, {}},
            {"zero bytes deliver nothing and keep the parser's state", "ccc", {split_first, "", split_rest},
             {{'H', '-', split_first}, {'H', 'b', split_rest}}},
            {"interrupt-like bytes in the stream are text and messages", "c", {Bytes({0x01, 0xA5, 0xB6, 0x0D})},
             {{'H', '-', "\x01\r"}, {'M', '-', "%6"}}},
            {"the marker cut drops the marker line and the chunk's messages", "c",
             {Bytes({0x50, 0x11, 0x01, 'a', 0xC8, 'b', 0x00, 'z', 'O', 'K'})}, {{'H', '-', "OK"}}},
            {"a ':' before the marker keeps the reply whole", "c",
             {Bytes({':', 0x50, 0x11, 0x01, 'a', 'b', 0x00, 'z', 'O', 'K', 0xC8})},
             {{'H', '-', Bytes({':', 0x50, 0x11, 0x01, 'a', 'b', 0x00, 'z', 'O', 'K'})}, {'M', '-', "H"}}},
            {"a ':' after the marker does not keep it", "c", {Bytes({0x50, 0x11, 0x01, ':', 0x00, 'x', 'O'})},
             {{'H', '-', "O"}}},
            {"a marker without a zero byte removes no more than the reply holds", "c",
             {Bytes({'x', 0x50, 0x11, 0x01, 'y'})}, {}},
            {"a marker after the first zero byte is not cut", "c", {Bytes({'a', 0x00, 0x50, 0x11, 0x01})},
             {{'H', '-', Bytes({'a', 0x00, 0x50, 0x11, 0x01})}}},
            {"the marker cut also applies without a holder", "-",
             {Bytes({0x50, 0x11, 0x01, 0x00, 'z', 'O', 'K', 0xC8})}, {{'M', '-', "OK"}}},
            {"the marker cut looks only at the text after the last record", "c",
             {Head(0) + Bytes({0x50, 0x11, 0x01, 0x00, 'z', 'O', 'K'})}, {{'H', 'b', Head(0)}, {'H', '-', "OK"}}},
        };

        for (const auto& row : rows)
        {
            SCOPED_TRACE(row.name);
            // Each chunk needs one holder letter; a mismatch would index past the holders string.
            ASSERT_EQ(std::string(row.holders).size(), row.chunks.size());
            // A fresh stream per row, so an open record cannot leak into the next row.
            ReplyStream stream;
            std::vector<Got> got;
            for (std::size_t i = 0; i < row.chunks.size(); ++i)
                for (auto& piece : Parse(stream, row.chunks[i], row.holders[i]))
                    got.push_back(piece);
            EXPECT_EQ(got, row.expected);
            EXPECT_EQ(stream.RecordState(), row.record_state);
            // RecordLeft is checked only when no record is open, where it is expected to be -1.
            if (row.record_state == 0)
            {
                EXPECT_EQ(stream.RecordLeft(), -1);
            }
        }
    }

    // Shortest records fill a whole chunk: every one is handed on by itself.
    TEST(ReplyStream, AChunkOfShortestRecordsDeliversEachOne)
    {
        // 128 records of 4 bytes make a 512-byte chunk. The second byte i keeps each record
        // distinct, so a merged, dropped or reordered delivery shows up in the comparison.
        std::string chunk;
        for (int i = 0; i < 128; ++i)
            chunk += Bytes({0x80, i, 0x00, 0x00});
        ReplyStream stream;
        const std::vector<Got> got = Parse(stream, chunk, 'c');
        ASSERT_EQ(got.size(), 128u);
        for (int i = 0; i < 128; ++i)
            EXPECT_EQ(got[static_cast<std::size_t>(i)], (Got{'H', 'b', Bytes({0x80, i, 0x00, 0x00})}));
        EXPECT_EQ(stream.RecordState(), 0);
    }
}
