#include "utility/printable.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Text from outside as it stands in a reply: what each of the three ways
// keeps and what it writes as \xNN.

namespace
{
    struct Case
    {
        const char* name;
        std::string text;
        std::string printable;  // a client's bytes in an error
        std::string peer_text;  // a peer's answer in a listing
        std::string peer_name;  // a service or host name
    };

    TEST(Printable, WhatEachWayKeeps)
    {
        const std::vector<Case> cases = {
            {"plain", "VTR7150 0258 lab-2 #1", "VTR7150 0258 lab-2 #1", "VTR7150 0258 lab-2 #1",
             "VTR7150 0258 lab-2 #1"},
            {"markers", "a~b\\c", "a~b\\c", "a\\x7Eb\\x5Cc", "a\\x7Eb\\x5Cc"},
            {"forged framing", "0258~ admin --shutdown\\\x1BS\r\n",
             "0258~ admin --shutdown\\\\x1BS\\x0D\\x0A",
             "0258\\x7E admin --shutdown\\x5C\\x1BS\\x0D\\x0A",
             "0258\\x7E admin --shutdown\\x5C\\x1BS\\x0D\\x0A"},
            {"zero and delete", std::string("a\0b\x7F", 4), "a\\x00b\\x7F", "a\\x00b\\x7F", "a\\x00b\\x7F"},
            // Two, three and four bytes, the first and last of each range.
            {"valid utf-8", "B\xC3\xBCro \xE2\x98\x83 \xF0\x9F\x98\x80 \xC2\x80\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
             "B\\xC3\\xBCro \\xE2\\x98\\x83 \\xF0\\x9F\\x98\\x80 \\xC2\\x80\\xDF\\xBF\\xEF\\xBF\\xBF\\xF4\\x8F\\xBF\\xBF",
             "B\\xC3\\xBCro \\xE2\\x98\\x83 \\xF0\\x9F\\x98\\x80 \\xC2\\x80\\xDF\\xBF\\xEF\\xBF\\xBF\\xF4\\x8F\\xBF\\xBF",
             "B\xC3\xBCro \xE2\x98\x83 \xF0\x9F\x98\x80 \xC2\x80\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
            // Overlong forms, a surrogate, past U+10FFFF, a lone continuation,
            // a sequence cut short (also at the end), a lead byte never used.
            {"invalid utf-8", "\xC0\xAF|\xE0\x80\xAF|\xED\xA0\x80|\xF4\x90\x80\x80|\x80|\xC3(|\xFF|\xE2\x98",
             "\\xC0\\xAF|\\xE0\\x80\\xAF|\\xED\\xA0\\x80|\\xF4\\x90\\x80\\x80|\\x80|\\xC3(|\\xFF|\\xE2\\x98",
             "\\xC0\\xAF|\\xE0\\x80\\xAF|\\xED\\xA0\\x80|\\xF4\\x90\\x80\\x80|\\x80|\\xC3(|\\xFF|\\xE2\\x98",
             "\\xC0\\xAF|\\xE0\\x80\\xAF|\\xED\\xA0\\x80|\\xF4\\x90\\x80\\x80|\\x80|\\xC3(|\\xFF|\\xE2\\x98"},
            // A valid sequence after an invalid byte is still kept.
            {"valid after invalid", "\xE2\xC3\xA9", "\\xE2\\xC3\\xA9", "\\xE2\\xC3\\xA9", "\\xE2\xC3\xA9"},
        };
        for (const Case& c : cases)
        {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(Printable(c.text), c.printable);
            EXPECT_EQ(PeerText(c.text), c.peer_text);
            EXPECT_EQ(PeerName(c.text), c.peer_name);
        }
    }
}
