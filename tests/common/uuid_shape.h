// The shape of the ids the library makes: a version-4 UUID of the RFC 4122
// variant in lowercase hexadecimal, groups of 8-4-4-4-12. One check for the
// tests, the fuzz targets and the crash test alike.
#pragma once

#include <cstddef>
#include <string_view>

namespace vt {

inline bool is_uuid(std::string_view s) {
    if (s.size() != 36 || s[14] != '4' || std::string_view("89ab").find(s[19]) == std::string_view::npos)
        return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash != (s[i] == '-')) return false;
        if (!dash && !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'a' && s[i] <= 'f'))) return false;
    }
    return true;
}

}  // namespace vt
