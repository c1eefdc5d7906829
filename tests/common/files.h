// Looking at a store's directories from outside, without the test framework,
// so that the tests and the fuzz targets share it.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace vt {

// The library's own directory in users/ (the on-disk part of the e-mail
// index, the registrations being built and the deletions being removed):
// derived and working state, which the tests of what a call leaves in
// users/ pass over as they pass over the lock files.
inline constexpr const char *kStoreDir = ".store";

// Names in a directory (no "." and ".."), sorted, the library's own
// directory aside; none when it cannot be read.
inline std::set<std::string> names(const std::filesystem::path &dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename() != kStoreDir) out.insert(e.path().filename().string());
    return out;
}

}  // namespace vt
