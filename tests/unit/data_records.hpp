#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

// Building blocks of a controller's data records, shared by the tests of the
// reply stream and of the UDP kind.
namespace records
{
    inline std::string Bytes(std::initializer_list<int> values)
    {
        std::string text;
        for (const int value : values)
            text += static_cast<char>(value);
        return text;
    }

    // The first four bytes of a data record whose length field reads `length`.
    inline std::string Head(unsigned length, int start = 0x80)
    {
        return Bytes({start, 0x00, static_cast<int>(length & 0xFF), static_cast<int>(length >> 8)});
    }

    inline std::string Fill(std::size_t count, char byte) { return std::string(count, byte); }
}
