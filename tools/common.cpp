/*
 * Gives the vaultctl commands their shared plumbing: messages and progress on standard error,
 * size-bounded reads, hashed copies, staging names and directory work relative to an open
 * descriptor. The calls that take a directory descriptor and a relative path split off the last
 * name, walk to its parent one component at a time without following links, then act on that name
 * through the parent's descriptor. Whole-file reads end in one loop that enforces the size limit.
 * Failures come back as false or a status plus a reason string, and the caller decides whether to
 * print it. One process-wide flag picks text or JSON for messages and progress.
 */
#include "owners.h"
#include "utf8.h"
#include "common.h"

#include "sha256.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vaultctl {

namespace {
// Read by both report functions and by Progress, whose constructor also samples it to decide on
// in-place redrawing, so it has to be set before a Progress is built.
bool g_json_errors = false;

// The one sequence rule the library holds too.
using vs::utf8::sequence_len;
}  // namespace

void set_json_errors(bool on) { g_json_errors = on; }
bool json_errors() { return g_json_errors; }

int report_error(const std::string &text, int code, const std::string &usage) {
    std::string line;
    if (g_json_errors) {
        line = "{\"error\":" + json_str(text) + ",\"code\":" + std::to_string(code);
        if (!usage.empty()) line += ",\"usage\":" + json_str(usage);
        line += "}\n";
    } else {
        line = "vaultctl: " + shown(text) + "\n";
        if (!usage.empty()) line += "usage: " + shown(usage) + "\n(see 'vaultctl --help')\n";
    }
    // Standard output is flushed first so that, when both streams go to the same place, results
    // already printed appear before the failure.
    std::fflush(stdout);
    std::fputs(line.c_str(), stderr);
    return code;
}

void report_warning(const std::string &text) {
    std::string line = g_json_errors ? "{\"warning\":" + json_str(text) + "}\n" : "vaultctl: " + shown(text) + "\n";
    std::fputs(line.c_str(), stderr);
}

std::string shown(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        std::size_t n = sequence_len(p, end);
        // Stays 0 for one-byte and four-byte sequences, so the code point ranges tested below can
        // match only two-byte and three-byte ones.
        uint32_t cp = 0;
        if (n == 2) cp = (c & 0x1Fu) << 6 | (p[1] & 0x3Fu);
        if (n == 3) cp = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
        // Doubling the backslash keeps the output unambiguous: a stored backslash followed by the
        // letter n prints as \\n, while a real line feed prints as \n.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (n == 0 || c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
            // Only the one bad byte is consumed, so decoding resumes at the next byte and valid
            // text after it still prints normally.
            n = 1;
        } else if ((n == 2 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
                   (cp >= 0x2066 && cp <= 0x2069)) {
            char buf[12];
            std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(cp));
            out += buf;
        } else {
            out.append(reinterpret_cast<const char *>(p), n);
        }
        p += n ? n : 1;
    }
    return out;
}

namespace {

// Reads to the end, at most kFileLimit bytes: a secret or a document from
// /dev/zero, a sparse file or a pipe that never ends is refused, not read
// until memory runs out.
bool read_fd(int fd, std::string &out, std::string &err) {
    out.clear();
    struct stat sb;
    // The size is trusted for an early refusal only on a regular file; a pipe or device has no
    // meaningful size and is caught by the running total in the loop below.
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && static_cast<uint64_t>(sb.st_size) > kFileLimit) {
        err = over_limit(static_cast<uint64_t>(sb.st_size));
        return false;
    }
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            err = std::strerror(errno);
            return false;
        }
        // Tested before the append, so out never grows past kFileLimit (64 << 20 = 67108864
        // bytes); a file of exactly that size is accepted.
        if (out.size() + static_cast<std::size_t>(n) > kFileLimit) {
            err = over_limit(out.size() + static_cast<std::size_t>(n));
            out.clear();
            return false;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
}
}  // namespace


namespace {
bool read_open(const std::string &path, int flags, bool regular_only, std::string &out, std::string &err) {
    vs::Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
    if (!f) {
        // With O_NOFOLLOW, ELOOP means that the last component is a link; without it, the same
        // code means a chain of links too long to resolve, so the system's own text is used.
        err = errno == ELOOP && (flags & O_NOFOLLOW) ? "a symbolic link" : std::strerror(errno);
        return false;
    }
    struct stat sb;
    if (fstat(f.get(), &sb) != 0) {
        err = std::strerror(errno);
        return false;
    }
    // A directory opens read-only without error, so it is turned away here with the usual EISDIR
    // text.
    if (S_ISDIR(sb.st_mode)) {
        err = std::strerror(EISDIR);
        return false;
    }
    if (regular_only && !S_ISREG(sb.st_mode)) {
        err = "not a regular file";
        return false;
    }
    if ((flags & O_NOFOLLOW) && sb.st_nlink > 1) {
        err = "a hard link";
        return false;
    }
    return read_fd(f.get(), out, err);
}
}  // namespace

std::string over_limit(uint64_t size) {
    return std::to_string(size) + " bytes, over the limit of " + std::to_string(kFileLimit) + " bytes";
}

namespace {
// O_NOFOLLOW guards only the last component of the path given to one open call. That is why
// open_dir_below opens a single component per call instead of passing the whole path.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Splits rel into the directory part and the last name.
void split_last(const std::string &rel, std::string &dir, std::string &name) {
    // "a/b/c" gives "a/b" and "c"; "c" gives "" and "c"; "" gives two empty strings. An empty
    // directory part makes open_dir_below return the starting directory itself.
    std::size_t slash = rel.rfind('/');
    dir = slash == std::string::npos ? "" : rel.substr(0, slash);
    name = slash == std::string::npos ? rel : rel.substr(slash + 1);
}
}  // namespace

int open_dir_below(int dir, const std::string &rel) {
    // Opening "." gives a descriptor of this function's own, so the loop can close cur at each
    // step without ever closing the caller's dir, and the result is the caller's to close.
    int cur = openat(dir, ".", kDirFlags);
    for (std::size_t s = 0; cur >= 0 && s < rel.size();) {
        std::size_t t = rel.find('/', s);
        if (t == std::string::npos) t = rel.size();
        std::string part = rel.substr(s, t - s);
        s = t + 1;
        // Doubled, leading and trailing slashes yield empty parts, which are skipped: "/a//b"
        // walks to a, then b, below dir.
        if (part.empty()) continue;
        int next = openat(cur, part.c_str(), kDirFlags);
        // close may overwrite errno, and callers turn the errno of a failed openat into their
        // message, so it is kept across the close.
        int e = errno;
        close(cur);
        errno = e;
        cur = next;
    }
    return cur;
}

bool stat_below(int dir, const std::string &rel, struct stat &sb) {
    std::string parent, name;
    split_last(rel, parent, name);
    vs::Fd p(open_dir_below(dir, parent));
    // An empty last name, as from an empty rel, becomes "." and so yields the status of the
    // directory itself.
    return p && fstatat(p.get(), name.empty() ? "." : name.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0;
}

int open_file_below(int dir, const std::string &rel) {
    std::string parent, name;
    split_last(rel, parent, name);
    vs::Fd p(open_dir_below(dir, parent));
    if (!p) return -1;
    // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; read_below then checks
    // the type and refuses it. An empty last name fails here with ENOENT.
    return openat(p.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

namespace {
bool list_stream(DIR *d, std::vector<std::string> &names, std::string &err) {
    // A listing cut short by an error is no listing: a check must not pass
    // over what it could not see.
    errno = 0;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        // readdir returns null both at the end and on an error, and only errno tells them apart.
        // It is cleared again because storing a name may have changed it.
        errno = 0;
    }
    if (errno != 0) {
        err = std::strerror(errno);
        names.clear();
        return false;
    }
    std::sort(names.begin(), names.end());
    return true;
}

// The opens whose errors come here use O_NOFOLLOW, so ELOOP is reported as the link it met.
std::string reason(int e) { return e == ELOOP ? "a symbolic link" : std::strerror(e); }

// The stream of a directory just opened (fd, or -1 with errno when the open
// failed), owning the descriptor from then on; null with err set otherwise.
vs::Dir stream_of(int fd, std::string &err) {
    // errno must still be that of the failed open, so nothing may run between the open and this
    // call; callers pass the open directly as the argument.
    if (fd < 0) {
        err = reason(errno);
        return vs::Dir();
    }
    vs::Dir d(fdopendir(fd));
    if (!d) {
        err = std::strerror(errno);
        // fdopendir takes over the descriptor only when it succeeds. The reason is saved first,
        // since close could change errno.
        close(fd);
    }
    return d;
}
}  // namespace

bool list_below(int dir, const std::string &rel, std::vector<std::string> &names, std::string &err) {
    names.clear();
    vs::Dir d = stream_of(open_dir_below(dir, rel), err);
    // When no stream was opened, err already holds the reason from stream_of and the listing is
    // not tried.
    return d && list_stream(d.get(), names, err);
}

bool read_below(int dir, const std::string &rel, std::string &out, std::string &err) {
    out.clear();
    vs::Fd f(open_file_below(dir, rel));
    if (!f) {
        err = reason(errno);
        return false;
    }
    struct stat sb;
    if (fstat(f.get(), &sb) != 0) {
        err = std::strerror(errno);
        return false;
    }
    // Type and size are taken from the open descriptor, so what is checked is the very file that
    // is read, even if the name is replaced meanwhile.
    if (!S_ISREG(sb.st_mode)) {
        err = S_ISDIR(sb.st_mode) ? std::strerror(EISDIR) : "not a regular file";
        return false;
    }
    if (static_cast<uint64_t>(sb.st_size) > kFileLimit) {
        err = over_limit(static_cast<uint64_t>(sb.st_size));
        return false;
    }
    // Read in steps up to the limit: a file that grew since its size was
    // taken is still refused rather than read without end.
    return read_fd(f.get(), out, err);
}

std::string link_below(int dir, const std::string &rel) {
    std::string parent, name;
    split_last(rel, parent, name);
    vs::Fd p(open_dir_below(dir, parent));
    char target[4096];
    // readlinkat adds no terminating null, so the string is built from the returned length.
    ssize_t n = p ? readlinkat(p.get(), name.c_str(), target, sizeof target - 1) : -1;
    return n >= 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

namespace {
// Removes the entry name of the open directory parent, a directory with
// everything in it; depth bounds a tree that nothing in a store comes near.
bool remove_entry(int parent, const std::string &name, int depth, std::string &err) {
    // Unlinking is tried before anything is known about the entry: it removes a file, or a link
    // itself and not its target. An entry already gone counts as removed.
    if (unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return true;
    // Unlinking a directory fails with EISDIR on Linux and with EPERM under POSIX, so these two
    // lead on to the directory case and anything else is final.
    if (errno != EISDIR && errno != EPERM) {
        err = std::strerror(errno);
        return false;
    }
    // The first entry has depth 0, so depth 64 is still handled and 65 is refused. Each level
    // keeps a directory stream open during the recursion, so this also bounds the descriptors in
    // use.
    if (depth > 64) {
        err = std::strerror(ELOOP);
        return false;
    }
    std::vector<std::string> names;
    {
        vs::Dir d = stream_of(openat(parent, name.c_str(), kDirFlags), err);
        // All names are collected before the first removal, so the directory is not being read
        // while its entries disappear.
        if (!d || !list_stream(d.get(), names, err)) return false;
        // Borrowed from d, which must stay open until the loop ends; the enclosing block then
        // closes it before the directory itself is removed.
        const int dfd = dirfd(d.get());
        for (const auto &n : names)
            if (!remove_entry(dfd, n, depth + 1, err)) return false;
    }
    // This succeeds only on an empty directory, so an entry added since the listing makes the
    // removal fail rather than vanish unseen.
    if (unlinkat(parent, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        err = std::strerror(errno);
        return false;
    }
    return true;
}
}  // namespace

bool remove_below(int dir, const std::string &rel, std::string &err) {
    std::string parent, name;
    split_last(rel, parent, name);
    vs::Fd p(open_dir_below(dir, parent));
    // A missing parent is a failure, whereas a missing last entry counts as success in
    // remove_entry.
    if (!p) {
        err = reason(errno);
        return false;
    }
    return remove_entry(p.get(), name, 0, err);
}

// Reads from the current offset of in and closes neither descriptor. sha256 is set only on
// Copied::ok; after any other result out may hold part of the data, which the caller has to deal
// with.
Copied copy_hashed(int in, int out, uint64_t limit, uint64_t &bytes, std::string &sha256, std::string &err) {
    Sha256 h;
    bytes = 0;
    char buf[65536];
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            err = std::strerror(errno);
            return Copied::read_failed;
        }
        bytes += static_cast<uint64_t>(n);
        // Checked before hashing and writing, so the block that crosses the limit never reaches
        // out.
        if (bytes > limit) {
            err = over_limit(bytes);
            return Copied::over_limit;
        }
        // Must come before the write loop, which counts n down to 0.
        h.update(buf, static_cast<std::size_t>(n));
        for (const char *p = buf; out >= 0 && n > 0;) {
            ssize_t w = write(out, p, static_cast<std::size_t>(n));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = std::strerror(errno);
                return Copied::write_failed;
            }
            // A write may take less than asked: if 4096 of 65536 bytes go out, p moves on by 4096
            // and the next round offers the remaining 61440.
            p += w;
            n -= w;
        }
    }
    sha256 = h.hex();
    return Copied::ok;
}

std::string file_kind(unsigned mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    return S_ISREG(mode) ? "a regular file" : "of an unknown kind";
}

bool read_opened(int fd, std::string &out, std::string &err) {
    // From the start each time: one file may be named by two options. A pipe
    // cannot seek and is read once, as by path.
    lseek(fd, 0, SEEK_SET);
    return read_fd(fd, out, err);
}

bool read_input(const std::string &path, std::string &out, std::string &err) {
    // Only the exact string "-" means standard input; a file of that name can be given as "./-".
    // With no extra flags, links in the operator's path are followed.
    if (path != "-") return read_open(path, 0, false, out, err);
    return read_fd(STDIN_FILENO, out, err);
}

std::string restore_staging_name(const std::string &root_name, long pid) {
    return "." + root_name + ".restore." + std::to_string(pid);
}

namespace {
// ".<name><marker><pid>", the hidden name of a directory that becomes <name>.
bool hidden_stage(std::string_view entry, std::string_view marker, std::string &name, long &pid) {
    // The last marker counts, so a name may contain the marker itself: ".a.restore.b.restore.77"
    // gives "a.restore.b" and 77.
    std::size_t at = entry.rfind(marker);
    // Requiring at >= 2 leaves at least one character for the name. ".restore.77" has its marker
    // at 0 and is refused here; inner_restore_staging handles that form.
    if (entry.size() < 2 || entry[0] != '.' || at == std::string_view::npos || at < 2) return false;
    std::string_view digits = entry.substr(at + marker.size());
    // Nine digits at most, 999999999, fit even a 32-bit long, so std::stol cannot overflow.
    if (!vs::names::detail::all_digits(digits) || digits.size() > 9) return false;
    // For ".db.restore.42" the marker is at 3, so two characters from position 1 give "db".
    name = std::string(entry.substr(1, at - 1));
    pid = std::stol(std::string(digits));
    return true;
}

// The hidden directories in parent whose process is gone.
std::vector<DeadStage> dead_stages(const std::string &parent, std::string_view marker) {
    std::vector<DeadStage> out;
    std::vector<std::string> names;
    std::string err;
    // A parent that cannot be read gives an empty list, the same as one without leftovers.
    if (!list_dir(parent, names, err)) return out;
    for (const auto &n : names) {
        std::string name;
        long pid = 0;
        struct stat sb;
        // Only the process id is compared, so a leftover whose id now belongs to some other
        // running process is treated as live and left out.
        if (!hidden_stage(n, marker, name, pid) || process_running(pid)) continue;
        // lstat does not follow links, so a link or file that merely has a matching name is not
        // taken for a staging directory.
        if (lstat(join(parent, n).c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) continue;
        out.push_back({n, name});
    }
    return out;
}
}  // namespace

std::string inner_restore_staging_name(long pid) { return ".restore." + std::to_string(pid); }

bool inner_restore_staging(std::string_view entry, long &pid) {
    constexpr std::string_view prefix = ".restore.";
    // The prefix must open the entry, unlike in hidden_stage, where a name precedes the marker.
    // pid is written only when the whole entry matches.
    if (entry.substr(0, prefix.size()) != prefix) return false;
    std::string_view digits = entry.substr(prefix.size());
    if (!vs::names::detail::all_digits(digits) || digits.size() > 9) return false;
    pid = std::stol(std::string(digits));
    return true;
}

bool restore_staging(std::string_view entry, std::string &root_name, long &pid) {
    return hidden_stage(entry, ".restore.", root_name, pid);
}

std::string backup_partial_name(const std::string &dest_name, long pid) {
    return "." + dest_name + ".partial." + std::to_string(pid);
}

bool backup_partial(std::string_view entry, std::string &dest_name, long &pid) {
    return hidden_stage(entry, ".partial.", dest_name, pid);
}

std::vector<DeadStage> dead_restore_stages(const std::string &parent) { return dead_stages(parent, ".restore."); }

std::vector<DeadStage> dead_backup_partials(const std::string &parent) { return dead_stages(parent, ".partial."); }

std::vector<Removal> remove_dead_backup_partials(const std::string &parent, const std::string &dest_name) {
    std::vector<Removal> out;
    std::vector<DeadStage> dead = dead_backup_partials(parent);
    if (dead.empty()) return out;
    vs::Fd p(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // One failed open of the parent becomes the error of every selected entry, so each is still
    // reported.
    const std::string no_parent = p ? "" : std::strerror(errno);
    for (DeadStage &d : dead) {
        if (!dest_name.empty() && d.root_name != dest_name) continue;
        std::string err = no_parent;  // stays empty when the removal succeeds
        if (p) remove_below(p.get(), d.entry, err);
        // d is moved from here, so its entry name has to be used for the removal first.
        out.push_back({std::move(d), err});
    }
    return out;
}

bool process_running(long pid) {
    // Signal 0 delivers nothing and only checks the target. EPERM means that the process exists
    // but belongs to another account. Ids of 0 and below address groups of processes, so they are
    // ruled out first.
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Best effort: a failed open or sync is not reported to the caller.
void sync_dir(const std::string &path) {
    vs::Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) fsync(fd.get());
}

bool list_dir(const std::string &path, std::vector<std::string> &names, std::string &err) {
    names.clear();
    // opendir follows links in the path, unlike list_below.
    vs::Dir d(opendir(path.c_str()));
    if (!d) {
        err = std::strerror(errno);
        return false;
    }
    return list_stream(d.get(), names, err);
}

std::string json_str(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++p;
        } else if (c == '\n') {
            out += "\\n", ++p;
        } else if (c == '\t') {
            out += "\\t", ++p;
        } else if (c == '\r') {
            out += "\\r", ++p;
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++p;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++p;
        } else {
            // One UTF-8 sequence; anything else (overlong forms, surrogates,
            // bytes that lead no sequence) is replaced.
            const std::size_t n = sequence_len(p, end);
            const bool ok = n != 0;
            if (ok && c == 0xC2 && p[1] < 0xA0) {
                // C1 controls: the same value, but no terminal takes the escape for a command.
                out += "\\u00";
                out += hex[p[1] >> 4];
                out += hex[p[1] & 15];
                p += n;
            } else if (ok) {
                out.append(reinterpret_cast<const char *>(p), n);
                p += n;
            } else {
                out += "\\ufffd";
                // One byte is skipped per replacement, so a valid character right after a bad byte
                // is kept.
                ++p;
            }
        }
    }
    out += '"';
    return out;
}

bool parse_count(const std::string &s, uint64_t max, uint64_t &out) {
    // Twenty digits is the length of the largest 64-bit value. The digit test keeps out the spaces
    // and signs that strtoull would accept, such as "-1", which it would wrap to a huge number.
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    // strtoull sets errno only on failure, so an old value must be cleared. Twenty nines pass the
    // length test but overflow, and are caught by ERANGE.
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    if (errno || v > max) return false;
    out = v;
    return true;
}

bool progress_wanted(bool asked) { return asked || isatty(STDERR_FILENO); }

// Under JSON tty_ is false even on a terminal, so each report is a line of its own and comes at
// whole percents.
Progress::Progress(std::string what, bool on, uint64_t files_total, uint64_t bytes_total)
    : what_(std::move(what)), on_(on), tty_(isatty(STDERR_FILENO) && !g_json_errors),
      files_total_(files_total), bytes_total_(bytes_total) {}

void Progress::file_done(uint64_t bytes) {
    ++files_;
    bytes_ += bytes;
    // Raising the totals keeps the share at or below 100 percent, and since files_ is at least 1
    // here, the division by files_total_ below cannot be by zero.
    files_total_ = std::max(files_total_, files_);
    bytes_total_ = std::max(bytes_total_, bytes_);
    if (!on_) return;
    // A terminal line is redrawn at each tenth of a percent, a log line
    // written at each percent, of files or of bytes, whichever moves first.
    const uint64_t steps = tty_ ? 1000 : 100;
    uint64_t by_files = files_ * steps / files_total_;
    // With 200 files and 1000000 bytes expected, 3 files holding 50000 bytes give 1 by files and 5
    // by bytes on the log scale, so the step is 5. When no bytes are expected, files alone decide.
    uint64_t by_bytes = bytes_total_ ? bytes_ * steps / bytes_total_ : by_files;
    uint64_t step = std::max(by_files, by_bytes);
    // shown_step_ starts at the largest 64-bit value, which no real step matches, so the first
    // finished file is reported even at step 0.
    if (step == shown_step_) return;
    shown_step_ = step;
    print(false);
}

void Progress::finish() {
    // Estimates that were too high are brought down to the real counts, so the last line reads N
    // of N. It is printed whatever step was shown last, so this call belongs after the final
    // file_done.
    files_total_ = files_;
    bytes_total_ = bytes_;
    if (on_) print(true);
}

void Progress::print(bool last) {
    std::string line;
    if (g_json_errors) {
        line = "{\"progress\":" + json_str(what_) + ",\"files\":" + std::to_string(files_) +
               ",\"files_total\":" + std::to_string(files_total_) + ",\"bytes\":" + std::to_string(bytes_) +
               ",\"bytes_total\":" + std::to_string(bytes_total_) + "}\n";
    } else {
        line = what_ + ": " + std::to_string(files_) + " of " + std::to_string(files_total_) + " files, " +
               std::to_string(bytes_) + " of " + std::to_string(bytes_total_) + " bytes";
        // On a terminal the carriage return goes back to the start of the line to overwrite it,
        // and only the last report ends with a line feed.
        line = tty_ ? "\r" + line + (last ? "\n" : "") : line + "\n";
    }
    std::fputs(line.c_str(), stderr);
}

// Trailing slashes go first, or "a/b/" would yield "a/b" instead of "a". "/a" and "/" both give
// "/", and "a" gives ".".
std::string parent_of(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string join(const std::string &dir, const std::string &name) {
    // A directory that already ends in a slash, such as "/", gets no second one: "/" and "x" give
    // "/x".
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace vaultctl
