// Looking at a store's directories from outside, without the test framework,
// so that the tests and the fuzz targets share it.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace vt {

// Names in a directory (no "." and ".."), sorted; none when it cannot be read.
inline std::set<std::string> names(const std::filesystem::path &dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto &e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

}  // namespace vt
