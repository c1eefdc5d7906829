// What the parts of vaultctl share: exit codes, the one style of failure
// messages, the file limit, reads below a directory that follow no link,
// streamed and hashed copies, the identifier rule, the temporary-file name
// rule, and text for people and for scripts.
#pragma once

#include "id_rule.h"
#include "layout.h"
#include "owners.h"
#include <cstdint>
#include <sys/stat.h>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace vaultctl {

// A descriptor, closed on every path, that can be handed on (a walk through
// directories moves from one to the next): the library's own owner.
using Descriptor = vs::Fd;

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

// The largest file vaultctl reads, copies or verifies, and the largest size a
// manifest may state. Files are streamed, so this bounds no buffer of the
// copy; it refuses what no store holds (a sparse or runaway file) before
// hours go into it, and bounds the JSON files that check reads whole. The
// library serves at most VAULT_SYNC_MAX bytes of a user's whole vault in one
// document, so no file it has written and can serve comes near it.
constexpr uint64_t kFileLimit = 64ull << 20;

// The reason for a file over kFileLimit: "N bytes, over the limit of M".
std::string over_limit(uint64_t size);

// Reads below a directory descriptor without following any link: rel is a
// "/"-separated path under dir, and every part of it is opened with
// O_NOFOLLOW, so a planted link fails (ELOOP, or ENOTDIR on the way) instead
// of leading out of the tree.
//
// The directory at rel ("" for dir itself), or -1 with errno.
int open_dir_below(int dir, const std::string &rel);
// The status of the entry at rel itself (a link is not followed).
bool stat_below(int dir, const std::string &rel, struct stat &sb);
// Opens the file at rel read-only and without blocking; -1 with errno.
int open_file_below(int dir, const std::string &rel);
// Entry names of the directory at rel, as list_dir.
bool list_below(int dir, const std::string &rel, std::vector<std::string> &names, std::string &err);
// Reads the regular file at rel whole, when it has at most kFileLimit bytes;
// err is "a symbolic link", "not a regular file", over_limit(...) or errno's text.
bool read_below(int dir, const std::string &rel, std::string &out, std::string &err);
// Where the link at rel points, "" when it cannot be read.
std::string link_below(int dir, const std::string &rel);
// Removes the tree at rel (a file, or a directory and all in it) without
// following a link inside it; false with errno's text.
bool remove_below(int dir, const std::string &rel, std::string &err);

// Streams the open file in to out (-1: nothing is written, the bytes are
// only hashed), at most limit bytes, and gives their count and their SHA-256
// as lowercase hexadecimal. On over_limit, bytes is past limit and err says
// over_limit(bytes); otherwise err is errno's text.
enum class Copied { ok, read_failed, write_failed, over_limit };
Copied copy_hashed(int in, int out, uint64_t limit, uint64_t &bytes, std::string &sha256, std::string &err);

// Reads an open input (a file root opened for the owner) from its start
// (what is left of it, for a pipe), at most kFileLimit bytes (over_limit).
bool read_opened(int fd, std::string &out, std::string &err);

// What a file that is neither a regular file nor a directory is, for
// messages: "a symbolic link", "a FIFO", "a socket", "a character device",
// "a block device".
std::string file_kind(unsigned mode);

// Reads an operator's input: a file (a pipe such as <(command) included,
// a directory refused), or standard input for "-"; at most kFileLimit
// bytes, like read_opened.
bool read_input(const std::string &path, std::string &out, std::string &err);

// The staging directory of a restore into <dir>/<name>:
// "<dir>/.<name>.restore.<pid>". restore_staging parses such an entry name.
std::string restore_staging_name(const std::string &root_name, long pid);
bool restore_staging(std::string_view entry, std::string &root_name, long &pid);

// The partial copy of a backup into <dir>/<name> until it is whole:
// "<dir>/.<name>.partial.<pid>". backup_partial parses such an entry name.
std::string backup_partial_name(const std::string &dest_name, long pid);
bool backup_partial(std::string_view entry, std::string &dest_name, long &pid);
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
// The same for the partial copies of killed backups: the entry name and the
// name of the backup it was to become.
std::vector<DeadStage> dead_backup_partials(const std::string &parent);

// Removes those partial copies (they hold copies of the secrets), all of
// them or only those for dest_name when it is not empty, without following
// a link inside them. Each one met, with "" or the reason it stays.
struct Removal {
    DeadStage stage;
    std::string error;
};
std::vector<Removal> remove_dead_backup_partials(const std::string &parent, const std::string &dest_name);

// Whether a process of that id exists.
bool process_running(long pid);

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
