#include "utility/printable.hpp"

#include <cstddef>

namespace
{
    unsigned char ByteAt(const std::string& text, std::size_t at)
    {
        return static_cast<unsigned char>(text[at]);
    }

    // The length of the valid UTF-8 sequence of two to four bytes that starts
    // at `at`; 0 when none does (overlong forms and surrogates are not valid).
    std::size_t Utf8Sequence(const std::string& text, std::size_t at)
    {
        const unsigned char lead = ByteAt(text, at);
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF)
            length = 2;
        else if (lead >= 0xE0 && lead <= 0xEF)
        {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        }
        else if (lead >= 0xF0 && lead <= 0xF4)
        {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        else
            return 0;
        if (text.size() - at < length)
            return 0;
        if (ByteAt(text, at + 1) < low || ByteAt(text, at + 1) > high)
            return 0;
        for (std::size_t i = 2; i < length; ++i)
            if (ByteAt(text, at + i) < 0x80 || ByteAt(text, at + i) > 0xBF)
                return 0;
        return length;
    }

    std::string Escaped(const std::string& text, bool markers, bool utf8)
    {
        static const char digits[] = "0123456789ABCDEF";
        std::string shown;
        for (std::size_t at = 0; at < text.size();)
        {
            const unsigned char byte = ByteAt(text, at);
            if (utf8 && byte >= 0x80)
                if (const std::size_t length = Utf8Sequence(text, at))
                {
                    shown.append(text, at, length);
                    at += length;
                    continue;
                }
            if (byte >= 0x20 && byte < 0x7F && !(markers && (byte == '~' || byte == '\\')))
                shown += static_cast<char>(byte);
            else
                shown += std::string("\\x") + digits[byte >> 4] + digits[byte & 0x0F];
            ++at;
        }
        return shown;
    }
}

// A client's bytes quoted in an error come back as text (an exception's
// message would end at a NUL byte, and a control byte in a reply could pass
// for a line end or act on the client's terminal).
std::string Printable(const std::string& text)
{
    return Escaped(text, false, false);
}

std::string PeerText(const std::string& text)
{
    return Escaped(text, true, false);
}

std::string PeerName(const std::string& text)
{
    return Escaped(text, true, true);
}
