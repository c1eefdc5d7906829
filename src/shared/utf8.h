// The UTF-8 sequence rule, written once for the library and vaultctl: a
// well-formed sequence is the shortest form of one code point, no surrogate,
// nothing above U+10FFFF. What each does with a byte outside such a sequence
// (refuse the text, or replace the byte) stays its own.
// Header-only and free of library symbols.
#pragma once

#include <cstddef>

namespace vs::utf8 {

// The length (1 to 4) of the well-formed sequence that starts at p, or 0
// when none does (a byte that leads no sequence, a sequence cut short by end,
// an overlong form, a surrogate, a code point above U+10FFFF). p < end.
constexpr std::size_t sequence_len(const unsigned char *p, const unsigned char *end) {
    const unsigned char c = *p;
    if (c < 0x80) return 1;
    const std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (!n || static_cast<std::size_t>(end - p) < n) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    // The second byte bounds what the first leaves open: E0 and F0 would
    // start overlong forms below A0 and 90, ED a surrogate from A0, F4 a
    // code point above U+10FFFF from 90.
    if (n == 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0))) return 0;
    if (n == 4 && ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))) return 0;
    return n;
}

// Whether all of [p, end) is well-formed UTF-8.
constexpr bool well_formed(const unsigned char *p, const unsigned char *end) {
    while (p < end) {
        const std::size_t n = sequence_len(p, end);
        if (!n) return false;
        p += n;
    }
    return true;
}

}  // namespace vs::utf8
