#pragma once

// What the fuzz targets share: a private settings folder, and a check that
// stops the run with a readable message (libFuzzer then keeps the input).

#include "broker/locations.hpp"

#include <boost/filesystem/operations.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <stdlib.h>

namespace fuzz
{
    // Commands such as "publish -s" write korvo.xml: keep that out of the real folder.
    inline void UsePrivateSettingsFolder()
    {
        static const bool done = [] {
            char folder[] = "/tmp/korvo-fuzz-XXXXXX";
            if (!::mkdtemp(folder))
            {
                std::perror("mkdtemp");
                std::abort();
            }
            Locations::SetSettingsFolder(folder);
            static const std::string made = folder;
            std::atexit([] { boost::filesystem::remove_all(made); });
            return true;
        }();
        (void)done;
    }

    [[noreturn]] inline void Fail(const char* what, const std::string& detail = {})
    {
        std::fprintf(stderr, "\n*** fuzz check failed: %s\n%s\n", what, detail.c_str());
        std::abort();
    }

    inline void Check(bool condition, const char* what, const std::string& detail = {})
    {
        if (!condition)
            Fail(what, detail);
    }

    // Whether the reply text cut from these controller bytes may hold the marker
    // 0x50 0x11 0x01 that the reply stream removes. The text leaves out the
    // unsolicited bytes (top bit set), so the three may stand apart in the bytes.
    inline bool MayHoldMarker(const std::string& bytes)
    {
        std::string text;
        for (const char c : bytes)
            if (!(static_cast<unsigned char>(c) & 0x80))
                text += c;
        return text.find(std::string("\x50\x11\x01", 3)) != std::string::npos;
    }

    // Bytes as C-style text, for messages.
    inline std::string Printable(const std::string& bytes, std::size_t limit = 400)
    {
        std::string text;
        for (std::size_t i = 0; i < bytes.size() && i < limit; ++i)
        {
            const unsigned char c = static_cast<unsigned char>(bytes[i]);
            if (c >= 0x20 && c < 0x7F && c != '\\')
                text += static_cast<char>(c);
            else
            {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
                text += escaped;
            }
        }
        if (bytes.size() > limit)
            text += "...(" + std::to_string(bytes.size()) + " bytes)";
        return text;
    }
}
