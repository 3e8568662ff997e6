#pragma once

#include <cstddef>
#include <string>

namespace Zeroconf
{
    // The bytes of a DNS label, which is what an instance name becomes.
    constexpr std::size_t MaxServiceName = 63;

    // Well-formed UTF-8 (no overlong forms, no surrogates, nothing past
    // U+10FFFF). The bus library aborts the process on a string that is not.
    bool IsUtf8(const std::string& text);

    // A name the bus can carry and a DNS-SD instance can hold: UTF-8 without
    // a zero byte, at most MaxServiceName bytes. The empty name is one.
    bool ValidServiceName(const std::string& name);

    // The longest start of text, at most `limit` bytes, that does not cut a
    // character of a UTF-8 text in two.
    std::string CutUtf8(const std::string& text, std::size_t limit);

    // host + " korvo", the host name cut so that the whole fits; "korvo" when
    // the host name is empty or no usable text.
    std::string DefaultServiceName(const std::string& host);
}
