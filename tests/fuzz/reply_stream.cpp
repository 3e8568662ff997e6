// The controller's reply stream: chunks of any bytes, each with nobody, a
// cooked client or a raw client holding the device.
//
// Checks, chunk by chunk, against the framing written here from the protocol
// rather than taken from the code: the deliveries are exactly the records
// completed in the chunk (to the holder, in order), then the reply text, then
// the message characters; a raw holder gets the chunk unchanged and the
// parser's state stays as it was; nothing goes to a holder that is not there.

#include "broker/reply_stream.hpp"
#include "fuzz_support.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace
{
    // What the stream should hand on for one chunk: 'H' the holder, 'M' the
    // message subscribers; 'b' a record, '-' text.
    struct Expected
    {
        char to;
        char how;
        std::string bytes;
    };

    class Model
    {
    public:
        std::vector<Expected> Chunk(const std::string& chunk, bool holder)
        {
            std::vector<Expected> out;
            std::string text;
            std::string messages;
            for (const char c : chunk)
            {
                const unsigned char byte = static_cast<unsigned char>(c);
                if (state == 0 && (byte & 0xE8) != 0x80)
                {
                    if (byte & 0x80)
                        messages += static_cast<char>(byte & 0x7F);
                    else
                        text += c;
                    continue;
                }
                text += c;
                if (!RecordEnds(byte))
                    continue;
                state = 0;
                left = -1;
                if (holder)
                {
                    out.push_back({'H', 'b', text});
                    text.clear();
                }
            }
            if (CutMarker(text))
                messages.clear();
            if (!text.empty())
                out.push_back({holder ? 'H' : 'M', '-', text});
            if (!messages.empty())
                out.push_back({'M', '-', messages});
            return out;
        }

        int state = 0;
        int left = -1;

    private:
        // Start byte, any byte, then the length N in two bytes, low first; the
        // record is N + 1 bytes in all, and ends at its fourth when N < 4.
        bool RecordEnds(unsigned char byte)
        {
            switch (state)
            {
            case 0: state = 1; return false;
            case 1: state = 2; return false;
            case 2: left = byte; state = 3; return false;
            case 3: left += 256 * byte - 3; state = 4; return left <= 0;
            default: return --left == 0;
            }
        }

        // The text up to its first zero byte holds 0x50 0x11 0x01 before any
        // ':': that text, the zero byte and one more go.
        static bool CutMarker(std::string& text)
        {
            const std::size_t end = std::min(text.find('\0'), text.size());
            const std::string line = text.substr(0, end);
            const std::size_t marker = line.find(std::string("\x50\x11\x01", 3));
            if (marker == std::string::npos || marker > line.find(':'))
                return false;
            text.erase(0, std::min(end + 2, text.size()));
            return true;
        }
    };

    std::string Describe(const std::vector<Expected>& pieces)
    {
        std::string text;
        for (const auto& piece : pieces)
            text += std::string(1, piece.to) + piece.how + " \"" + fuzz::Printable(piece.bytes) + "\"\n";
        return text;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    ReplyStream stream;
    Model model;

    while (provider.remaining_bytes() > 0)
    {
        const int holder = provider.ConsumeIntegralInRange(0, 2);  // nobody, cooked, raw
        const std::string chunk = provider.ConsumeRandomLengthString(ReplyStream::BufferSize);
        const auto& pieces = stream.Parse(reinterpret_cast<const unsigned char*>(chunk.data()),
                                          static_cast<unsigned>(chunk.size()), holder != 0, holder == 2);

        std::vector<Expected> got;
        for (const auto& piece : pieces)
            got.push_back({piece.to == ReplyStream::Target::Holder ? 'H' : 'M', piece.binary ? 'b' : '-',
                           std::string(reinterpret_cast<const char*>(piece.bytes), piece.count)});

        std::vector<Expected> expected;
        if (holder == 2 && !chunk.empty())
            expected.push_back({'H', '-', chunk});
        else if (holder != 2)
            expected = model.Chunk(chunk, holder != 0);

        const bool same = std::equal(got.begin(), got.end(), expected.begin(), expected.end(),
                                     [](const Expected& a, const Expected& b) {
                                         return a.to == b.to && a.how == b.how && a.bytes == b.bytes;
                                     });
        fuzz::Check(same, "the chunk's deliveries differ from its framing",
                    "holder " + std::to_string(holder) + ", chunk " + fuzz::Printable(chunk) + "\ngot\n" +
                        Describe(got) + "expected\n" + Describe(expected));
        fuzz::Check(stream.RecordState() == model.state && stream.RecordLeft() == model.left,
                    "the record parser's state differs from the framing", fuzz::Printable(chunk));
    }
    return 0;
}
