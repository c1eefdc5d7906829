// What the parts of vaultctl share: exit codes, whole-file reading, the
// identifier rule, the temporary-file name rule and JSON text output.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vaultctl {

// Exit statuses: success, the thing asked for is not there (or, for check and
// backup, the store is not clean), anything else.
constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitError = 2;

// The library's rule for identifiers: 1 to 64 characters, each a letter or
// digit, "-" or "_".
bool id_safe(std::string_view s);

// Whether a file name is one that the library's atomic write leaves behind
// when it is interrupted: "<target>.tmp.<seconds>" or "<target>.tmp.<seconds>.<n>".
bool temp_name(std::string_view name);

// Reads a whole file opened read-only; false with the reason in err.
bool read_whole(const std::string &path, std::string &out, std::string &err);

// Reads a whole file, or standard input for "-".
bool read_input(const std::string &path, std::string &out, std::string &err);

// Creates a new file (it must not exist) with the bytes, synced to disk.
bool write_new_file(const std::string &path, std::string_view bytes, std::string &err);

// Syncs a directory so that entries created in it survive a crash.
void sync_dir(const std::string &path);

// Entry names of a directory without "." and "..", sorted bytewise; false
// with the reason when it cannot be read.
bool list_dir(const std::string &path, std::vector<std::string> &names, std::string &err);

// A JSON string literal (with its quotes). Bytes that are not valid UTF-8
// come out as U+FFFD, so the output always parses.
std::string json_str(std::string_view s);

// Path of a name under a directory.
std::string join(const std::string &dir, const std::string &name);

}  // namespace vaultctl
