#include "owners.h"
#include "common.h"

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
bool g_json_errors = false;

// The length of the valid UTF-8 sequence at p (1 to 4), or 0.
std::size_t utf8_len(const unsigned char *p, const unsigned char *end) {
    unsigned char c = *p;
    if (c < 0x80) return 1;
    std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
    if (!n || static_cast<std::size_t>(end - p) < n) return 0;
    for (std::size_t i = 1; i < n; ++i)
        if ((p[i] & 0xC0) != 0x80) return 0;
    if (n == 3 && ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] >= 0xA0))) return 0;
    if (n == 4 && ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] >= 0x90))) return 0;
    return n;
}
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
        std::size_t n = utf8_len(p, end);
        uint32_t cp = 0;
        if (n == 2) cp = (c & 0x1Fu) << 6 | (p[1] & 0x3Fu);
        if (n == 3) cp = (c & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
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

bool read_fd(int fd, std::string &out) {
    out.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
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
        err = errno == ELOOP && (flags & O_NOFOLLOW) ? "a symbolic link" : std::strerror(errno);
        return false;
    }
    struct stat sb;
    if (fstat(f.get(), &sb) != 0) {
        err = std::strerror(errno);
        return false;
    }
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
    if (!read_fd(f.get(), out)) {
        err = std::strerror(errno);
        return false;
    }
    return true;
}
}  // namespace

bool read_whole(const std::string &path, std::string &out, std::string &err) {
    return read_open(path, O_NONBLOCK, true, out, err);
}

bool read_own_file(const std::string &path, std::string &out, std::string &err) {
    return read_open(path, O_NONBLOCK | O_NOFOLLOW, true, out, err);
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
    if (read_fd(fd, out)) return true;
    err = std::strerror(errno);
    return false;
}

bool read_input(const std::string &path, std::string &out, std::string &err) {
    if (path != "-") return read_open(path, 0, false, out, err);
    if (!read_fd(STDIN_FILENO, out)) {
        err = std::strerror(errno);
        return false;
    }
    return true;
}

std::string restore_staging_name(const std::string &root_name, long pid) {
    return "." + root_name + ".restore." + std::to_string(pid);
}

bool restore_staging(std::string_view entry, std::string &root_name, long &pid) {
    std::size_t at = entry.rfind(".restore.");
    if (entry.size() < 2 || entry[0] != '.' || at == std::string_view::npos || at < 2) return false;
    std::string_view digits = entry.substr(at + 9);
    if (!vs::names::detail::all_digits(digits) || digits.size() > 9) return false;
    root_name = std::string(entry.substr(1, at - 1));
    pid = std::stol(std::string(digits));
    return true;
}

std::string inner_restore_staging_name(long pid) { return ".restore." + std::to_string(pid); }

bool inner_restore_staging(std::string_view entry, long &pid) {
    constexpr std::string_view prefix = ".restore.";
    if (entry.substr(0, prefix.size()) != prefix) return false;
    std::string_view digits = entry.substr(prefix.size());
    if (!vs::names::detail::all_digits(digits) || digits.size() > 9) return false;
    pid = std::stol(std::string(digits));
    return true;
}

std::vector<DeadStage> dead_restore_stages(const std::string &parent) {
    std::vector<DeadStage> out;
    std::vector<std::string> names;
    std::string err;
    if (!list_dir(parent, names, err)) return out;
    for (const auto &n : names) {
        std::string name;
        long pid = 0;
        struct stat sb;
        if (!restore_staging(n, name, pid) || process_running(pid)) continue;
        if (lstat(join(parent, n).c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) continue;
        out.push_back({n, name});
    }
    return out;
}

bool process_running(long pid) {
    return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

bool write_new_file(const std::string &path, std::string_view bytes, std::string &err) {
    vs::Fd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) {
        err = std::strerror(errno);
        return false;
    }
    const char *p = bytes.data();
    std::size_t left = bytes.size();
    while (left) {
        ssize_t n = write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = std::strerror(errno);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (fsync(fd.get()) != 0) {
        err = std::strerror(errno);
        return false;
    }
    if (close(fd.release()) != 0) {
        err = std::strerror(errno);
        return false;
    }
    return true;
}

void sync_dir(const std::string &path) {
    vs::Fd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) fsync(fd.get());
}

bool list_dir(const std::string &path, std::vector<std::string> &names, std::string &err) {
    names.clear();
    vs::Dir d(opendir(path.c_str()));
    if (!d) {
        err = std::strerror(errno);
        return false;
    }
    // A listing cut short by an error is no listing: a check must not pass
    // over what it could not see.
    errno = 0;
    while (dirent *e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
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
            const std::size_t n = utf8_len(p, end);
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
                ++p;
            }
        }
    }
    out += '"';
    return out;
}

bool parse_count(const std::string &s, uint64_t max, uint64_t &out) {
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    if (errno || v > max) return false;
    out = v;
    return true;
}

bool progress_wanted(bool asked) { return asked || isatty(STDERR_FILENO); }

Progress::Progress(std::string what, bool on, uint64_t files_total, uint64_t bytes_total)
    : what_(std::move(what)), on_(on), tty_(isatty(STDERR_FILENO) && !g_json_errors),
      files_total_(files_total), bytes_total_(bytes_total) {}

void Progress::file_done(uint64_t bytes) {
    ++files_;
    bytes_ += bytes;
    files_total_ = std::max(files_total_, files_);
    bytes_total_ = std::max(bytes_total_, bytes_);
    if (!on_) return;
    // A terminal line is redrawn at each tenth of a percent, a log line
    // written at each percent, of files or of bytes, whichever moves first.
    const uint64_t steps = tty_ ? 1000 : 100;
    uint64_t by_files = files_ * steps / files_total_;
    uint64_t by_bytes = bytes_total_ ? bytes_ * steps / bytes_total_ : by_files;
    uint64_t step = std::max(by_files, by_bytes);
    if (step == shown_step_) return;
    shown_step_ = step;
    print(false);
}

void Progress::finish() {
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
        line = tty_ ? "\r" + line + (last ? "\n" : "") : line + "\n";
    }
    std::fputs(line.c_str(), stderr);
}

std::string parent_of(const std::string &path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    std::size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

std::string join(const std::string &dir, const std::string &name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace vaultctl
