/*
 * Checks that text is well-formed UTF-8 by walking it one sequence at a time, and builds on that
 * to accept instance names, cut text at a character boundary and form a default name from a host
 * name. SequenceAt does the byte checks; IsUtf8 fails on the first sequence it rejects.
 */
#include "service_name.hpp"

namespace Zeroconf
{
    namespace
    {
        const char* const Suffix = " korvo";

        // The length of the well-formed sequence at text[at], or 0.
        std::size_t SequenceAt(const std::string& text, std::size_t at)
        {
            const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
            const unsigned char lead = byte(at);
            if (lead < 0x80)
                return 1;
            std::size_t length = 0;
            // Only the second byte's range depends on the lead byte; these defaults are narrowed
            // for E0, ED, F0 and F4, and any later bytes must be plain continuation bytes.
            unsigned char low = 0x80, high = 0xBF;   // range of the second byte
            if (lead >= 0xC2 && lead <= 0xDF)
                length = 2;
            else if (lead >= 0xE0 && lead <= 0xEF)
            {
                length = 3;
                if (lead == 0xE0)
                    low = 0xA0;   // overlong
                else if (lead == 0xED)
                    high = 0x9F;   // surrogates
            }
            else if (lead >= 0xF0 && lead <= 0xF4)
            {
                length = 4;
                if (lead == 0xF0)
                    low = 0x90;   // overlong
                else if (lead == 0xF4)
                    high = 0x8F;   // past U+10FFFF
            }
            else
                return 0;
            // A sequence cut short by the end of the text is rejected, not read past the end.
            if (at + length > text.size())
                return 0;
            if (byte(at + 1) < low || byte(at + 1) > high)
                return 0;
            for (std::size_t i = 2; i < length; ++i)
                if (byte(at + i) < 0x80 || byte(at + i) > 0xBF)
                    return 0;
            return length;
        }
    }

    bool IsUtf8(const std::string& text)
    {
        for (std::size_t at = 0; at < text.size();)
        {
            const std::size_t length = SequenceAt(text, at);
            if (length == 0)
                return false;
            at += length;
        }
        return true;
    }

    bool ValidServiceName(const std::string& name)
    {
        return name.size() <= MaxServiceName && name.find('\0') == std::string::npos && IsUtf8(name);
    }

    std::string CutUtf8(const std::string& text, std::size_t limit)
    {
        if (text.size() <= limit)
            return text;
        // text[limit] exists because the text is longer than limit; if it is a continuation byte,
        // the character it belongs to starts before limit and is dropped whole.
        std::size_t end = limit;
        // Back to the first byte of the character that would be cut.
        while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
            --end;
        return text.substr(0, end);
    }

    std::string DefaultServiceName(const std::string& host)
    {
        const std::string suffix = Suffix;
        if (host.empty() || host.find('\0') != std::string::npos || !IsUtf8(host))
            return "korvo";
        // With MaxServiceName 63 and a 6-byte suffix, the host name keeps at most 57 bytes, so the
        // result is at most 63.
        return CutUtf8(host, MaxServiceName - suffix.size()) + suffix;
    }
}
