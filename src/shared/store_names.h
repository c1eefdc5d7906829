// The names the store gives its own files, written once for the library,
// vaultctl and the tests: lock files, the store-wide stamps, temporary
// siblings, a registration's staging directory and a deletion's hidden
// leftover. Header-only and free of library symbols.
#pragma once

#include <string_view>

// As text macros too, so that format strings are put together from them.
#define VS_LOCK_FILE ".lock"
#define VS_TEMP_MARK ".tmp."
#define VS_DELETED_MARK ".deleted."

namespace vs::names {

// A user directory's writer lock, and users/'s registration lock.
constexpr std::string_view kLockFile = VS_LOCK_FILE;
// The store-wide stamps in users/: ".stamp" moves with every change of
// e-mail; ".refresh" when an operator asks every process to drop its caches.
constexpr std::string_view kUsersStamp = ".stamp";
constexpr std::string_view kRefreshStamp = ".refresh";
// What every temporary name carries; every scan passes over such names.
constexpr std::string_view kTempMark = VS_TEMP_MARK;
constexpr std::string_view kDeletedMark = VS_DELETED_MARK;

namespace detail {
constexpr bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
// "<seconds>" or "<seconds>.<n>", the tail of a temporary or hidden name.
constexpr bool stamp_tail(std::string_view rest) {
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return all_digits(rest);
    return all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}
}  // namespace detail

// A temporary sibling "<target>.tmp.<seconds>[.<n>]", as the atomic write
// makes it (seconds are a signed 32-bit number), or a registration's staging
// directory ".<id prefix>.tmp.<seconds>[.<n>]".
constexpr bool temp_name(std::string_view name) {
    std::size_t at = name.rfind(kTempMark);
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view rest = name.substr(at + kTempMark.size());
    if (!rest.empty() && rest[0] == '-') rest.remove_prefix(1);
    return detail::stamp_tail(rest);
}

// A deletion's hidden leftover in users/: ".<id>.deleted.<seconds>[.<n>]".
constexpr bool deleted_name(std::string_view name) {
    std::size_t at = name.rfind(kDeletedMark);
    if (name.empty() || name[0] != '.' || at == std::string_view::npos || at < 2) return false;
    return detail::stamp_tail(name.substr(at + kDeletedMark.size()));
}

}  // namespace vs::names
