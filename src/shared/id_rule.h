// The safe-identifier rule, once for the library and its tools: 1 to 64
// characters, each an ASCII letter or digit, '-' or '_'. Bytes are compared
// as they are, never through the locale's classification, so that every
// process (whatever locale it runs in) accepts exactly the same ids, and an
// id always names one path component.
#pragma once

#include <cstddef>
#include <string_view>

namespace vs {

constexpr std::size_t kIdMaxLen = 64;  // longest safe identifier

constexpr bool id_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

constexpr bool id_safe(std::string_view s) {
    if (s.empty() || s.size() > kIdMaxLen) return false;
    for (char c : s)
        if (!id_char(static_cast<unsigned char>(c))) return false;
    return true;
}

}  // namespace vs
