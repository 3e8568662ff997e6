/*
 * Checks the Zeroconf service-name helpers. IsUtf8 and ValidServiceName must agree on every entry
 * of a table of well-formed and malformed UTF-8. ValidServiceName also limits a name to 63 bytes
 * and rejects zero bytes. CutUtf8 shortens text to a byte limit without splitting a character.
 * DefaultServiceName appends " korvo" to a usable host name, or returns "korvo" alone when the
 * host name is empty or invalid.
 */
#include "service_name.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
    // Each entry pairs raw bytes with whether they are well-formed UTF-8; every entry is far below
    // 63 bytes and has no zero byte, so only its encoding decides validity.
    struct Text
    {
        std::string bytes;
        bool utf8;
    };

    // The bus library's rule: well-formed UTF-8; noncharacters pass.
    const std::vector<Text> Texts = {
        {"", true},
        {"lab host #2", true},
        {"Pr\xc3\xbc" "fstand", true},
        {"\xe2\x98\x83", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
        {"\xef\xbf\xbf", true},       // U+FFFF
        {"\xed\x9f\xbf", true},       // U+D7FF
        {"\xff", false},
        {"lab\xfe", false},
        {"\x80", false},
        {"\xc3", false},              // cut at the end
        {"\xe2\x82", false},
        {"\xe2\x82x", false},
        {"\xc0\xaf", false},          // overlong
        {"\xc1\xbf", false},
        {"\xe0\x9f\xbf", false},
        {"\xf0\x8f\xbf\xbf", false},
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xf5\x80\x80\x80", false},
    };
}

TEST(ServiceName, Utf8AsTheBusTakesIt)
{
    for (const Text& text : Texts)
    {
        SCOPED_TRACE(testing::PrintToString(text.bytes));
        EXPECT_EQ(Zeroconf::IsUtf8(text.bytes), text.utf8);
        // The length and zero-byte rules cannot reject any entry, so the name check must give the
        // same answer as the encoding check.
        EXPECT_EQ(Zeroconf::ValidServiceName(text.bytes), text.utf8);
    }
}

TEST(ServiceName, OneLabelWithoutZeroBytes)
{
    EXPECT_TRUE(Zeroconf::ValidServiceName(std::string(63, 'x')));
    // One label holds at most 63 bytes.
    EXPECT_FALSE(Zeroconf::ValidServiceName(std::string(64, 'x')));
    // Bytes, not characters.
    EXPECT_TRUE(Zeroconf::ValidServiceName(std::string(61, 'x') + "\xc3\xa9"));
    // 62 + 2 = 64 bytes, although only 63 characters.
    EXPECT_FALSE(Zeroconf::ValidServiceName(std::string(62, 'x') + "\xc3\xa9"));
    // The explicit length 8 keeps the embedded zero byte, which a C string would end at.
    EXPECT_FALSE(Zeroconf::ValidServiceName(std::string("lab\0host", 8)));
}

TEST(ServiceName, CutNeverSplitsACharacter)
{
    const std::string snowmen = "\xe2\x98\x83\xe2\x98\x83";   // 2 x 3 bytes
    EXPECT_EQ(Zeroconf::CutUtf8(snowmen, 6), snowmen);
    EXPECT_EQ(Zeroconf::CutUtf8(snowmen, 5), "\xe2\x98\x83");
    // A 4-byte limit would keep the second snowman's lead byte alone, so the cut falls back to 3
    // bytes.
    EXPECT_EQ(Zeroconf::CutUtf8(snowmen, 4), "\xe2\x98\x83");
    EXPECT_EQ(Zeroconf::CutUtf8(snowmen, 3), "\xe2\x98\x83");
    // Less than one whole character fits, so nothing is kept.
    EXPECT_EQ(Zeroconf::CutUtf8(snowmen, 2), "");
    EXPECT_EQ(Zeroconf::CutUtf8("abc", 2), "ab");
}

TEST(ServiceName, DefaultIsTheHostNameAndAlwaysCarried)
{
    EXPECT_EQ(Zeroconf::DefaultServiceName("brokerhost"), "brokerhost korvo");
    EXPECT_EQ(Zeroconf::DefaultServiceName(""), "korvo");
    EXPECT_EQ(Zeroconf::DefaultServiceName("bad\xff"), "korvo");
    EXPECT_EQ(Zeroconf::DefaultServiceName(std::string("a\0b", 3)), "korvo");

    // A host name of up to 64 bytes: the host part is cut so that the suffix
    // still fits, never inside a character.
    EXPECT_EQ(Zeroconf::DefaultServiceName(std::string(57, 'h')), std::string(57, 'h') + " korvo");
    // 57 host bytes + 6 for " korvo" = 63, the most one label holds.
    EXPECT_EQ(Zeroconf::DefaultServiceName(std::string(64, 'h')), std::string(57, 'h') + " korvo");
    const std::string wide = std::string(56, 'h') + "\xc3\xa9" + "tail";
    // Keeping the 2-byte character would need 58 host bytes, so the whole character goes.
    EXPECT_EQ(Zeroconf::DefaultServiceName(wide), std::string(56, 'h') + " korvo");
    for (std::size_t length = 0; length <= 64; ++length)
    {
        std::string host;
        while (host.size() < length)
            host += "\xe2\x98\x83";
        host.resize(length);
        // resize may end mid-snowman; cutting host + "x" back to `length` drops that partial
        // character.
        host = Zeroconf::CutUtf8(host + "x", length);   // a valid start of it
        const std::string name = Zeroconf::DefaultServiceName(host);
        // Streaming `length` names the failing size in the message.
        EXPECT_TRUE(Zeroconf::ValidServiceName(name)) << length;
    }
}
