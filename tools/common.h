// What the parts of vaultctl share: exit codes, the one style of failure
// messages, whole-file reading, the identifier rule, the temporary-file name
// rule, and text for people and for scripts.
#pragma once

#include "id_rule.h"
#include "store_names.h"
#include <cstdint>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace vaultctl {

// A descriptor, closed on every path, that can be handed on (a walk through
// directories moves from one to the next; vs::Fd stays where it was made).
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(Descriptor &&o) noexcept : fd_(o.release()) {}
    Descriptor &operator=(Descriptor &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// Exit statuses: success; a soft outcome (the thing asked for is not there,
// the e-mail is already registered, the store or the copy is not clean);
// anything else.
constexpr int kExitOk = 0;
constexpr int kExitNotFound = 1;
constexpr int kExitError = 2;

// Whether failures and warnings go to standard error as JSON (under --json).
void set_json_errors(bool on);
bool json_errors();

// Reports a failure and returns code. As text: "vaultctl: TEXT", then for a
// usage error "usage: USAGE" and a pointer to --help; under --json one line
// {"error":TEXT,"code":CODE} (with "usage":USAGE for a usage error).
int report_error(const std::string &text, int code = kExitError, const std::string &usage = "");

// A note on standard error that does not end the command:
// "vaultctl: TEXT", or {"warning":TEXT} under --json.
void report_warning(const std::string &text);

// Text for a person's terminal: control characters (C0, DEL, C1), line and
// paragraph separators, bidirectional overrides, bytes that are not UTF-8
// and the backslash come out as backslash escapes, so that stored text can
// neither drive the terminal nor forge lines or columns.
std::string shown(std::string_view s);

// The library's rule for identifiers: 1 to 64 characters, each a letter or
// digit, "-" or "_".
using vs::id_safe;

// The names the library gives its own files (temporary siblings, a
// registration's staging directory, a deletion's leftover, lock files and
// stamps), from the library's one definition of them.
using vs::names::deleted_name;
using vs::names::temp_name;

// Reads a whole data file (of a store or a backup). It is opened without
// blocking and must be a regular file: a FIFO or a device is refused with
// "not a regular file" instead of hanging the tool or reading forever.
bool read_whole(const std::string &path, std::string &out, std::string &err);

// read_whole for input that may come from anywhere (a backup): the file must
// also be no symbolic link ("a symbolic link") and have no other name ("a
// hard link"), so that only the bytes of the file itself are taken.
bool read_own_file(const std::string &path, std::string &out, std::string &err);

// Reads an open input (a file root opened for the owner) from its start
// (what is left of it, for a pipe).
bool read_opened(int fd, std::string &out, std::string &err);

// What a file that is neither a regular file nor a directory is, for
// messages: "a symbolic link", "a FIFO", "a socket", "a character device",
// "a block device".
std::string file_kind(unsigned mode);

// Reads an operator's input: a file (a pipe such as <(command) included,
// a directory refused), or standard input for "-".
bool read_input(const std::string &path, std::string &out, std::string &err);

// The staging directory of a restore into <dir>/<name>:
// "<dir>/.<name>.restore.<pid>". restore_staging parses such an entry name.
std::string restore_staging_name(const std::string &root_name, long pid);
bool restore_staging(std::string_view entry, std::string &root_name, long &pid);

// The staging directory of a restore inside the root it restores into:
// ".restore.<pid>". inner_restore_staging parses such an entry name.
std::string inner_restore_staging_name(long pid);
bool inner_restore_staging(std::string_view entry, long &pid);

// The staging directories that killed restores left in parent (their
// process is gone): the entry name and the name of the root it was for.
struct DeadStage {
    std::string entry;
    std::string root_name;
};
std::vector<DeadStage> dead_restore_stages(const std::string &parent);

// Whether a process of that id exists.
bool process_running(long pid);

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

// A whole decimal number from 0 to max, digits only.
bool parse_count(const std::string &s, uint64_t max, uint64_t &out);

// Progress of a copy on standard error: "WHAT: F of N files, B of M bytes".
// On a terminal one line is rewritten in place; elsewhere (with --progress)
// a line is printed at each whole percent; under --json each is one JSON
// line. The totals are estimates taken before the copy; a store that grew
// meanwhile raises them.
class Progress {
public:
    Progress(std::string what, bool on, uint64_t files_total, uint64_t bytes_total);
    void file_done(uint64_t bytes);
    // The last line, totals equal to what was done.
    void finish();

private:
    void print(bool last);
    std::string what_;
    bool on_, tty_;
    uint64_t files_ = 0, bytes_ = 0, files_total_, bytes_total_;
    uint64_t shown_step_ = ~uint64_t(0);
};

// Whether progress is wanted: --progress given, or standard error is a terminal.
bool progress_wanted(bool asked);

// The directory that holds path ("." for a bare name).
std::string parent_of(const std::string &path);

// Path of a name under a directory.
std::string join(const std::string &dir, const std::string &name);

}  // namespace vaultctl
