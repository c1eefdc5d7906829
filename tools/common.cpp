#include "common.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vaultctl {

bool id_safe(std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    for (unsigned char c : s)
        if (!std::isalnum(c) && c != '-' && c != '_') return false;
    return true;
}

namespace {
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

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

bool temp_name(std::string_view name) {
    std::size_t at = name.rfind(".tmp.");
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view rest = name.substr(at + 5);
    if (!rest.empty() && rest[0] == '-') rest.remove_prefix(1);  // seconds are a signed 32-bit number
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return all_digits(rest);
    return all_digits(rest.substr(0, dot)) && all_digits(rest.substr(dot + 1));
}

bool read_whole(const std::string &path, std::string &out, std::string &err) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err = std::strerror(errno);
        return false;
    }
    struct stat sb;
    if (fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode)) {
        close(fd);
        err = std::strerror(EISDIR);
        return false;
    }
    bool ok = read_fd(fd, out);
    if (!ok) err = std::strerror(errno);
    close(fd);
    return ok;
}

bool read_input(const std::string &path, std::string &out, std::string &err) {
    if (path != "-") return read_whole(path, out, err);
    if (!read_fd(STDIN_FILENO, out)) {
        err = std::strerror(errno);
        return false;
    }
    return true;
}

bool write_new_file(const std::string &path, std::string_view bytes, std::string &err) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        err = std::strerror(errno);
        return false;
    }
    const char *p = bytes.data();
    std::size_t left = bytes.size();
    while (left) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = std::strerror(errno);
            close(fd);
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (fsync(fd) != 0) {
        err = std::strerror(errno);
        close(fd);
        return false;
    }
    if (close(fd) != 0) {
        err = std::strerror(errno);
        return false;
    }
    return true;
}

void sync_dir(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

bool list_dir(const std::string &path, std::vector<std::string> &names, std::string &err) {
    names.clear();
    DIR *d = opendir(path.c_str());
    if (!d) {
        err = std::strerror(errno);
        return false;
    }
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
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
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
            ++p;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++p;
        } else {
            // One UTF-8 sequence: its length from the lead byte, then the
            // continuation bytes; overlong forms and surrogates are refused.
            std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
            bool ok = n && static_cast<std::size_t>(end - p) >= n;
            for (std::size_t i = 1; ok && i < n; ++i) ok = (p[i] & 0xC0) == 0x80;
            if (ok && n == 3) {
                if (c == 0xE0 && p[1] < 0xA0) ok = false;
                if (c == 0xED && p[1] >= 0xA0) ok = false;
            }
            if (ok && n == 4) {
                if (c == 0xF0 && p[1] < 0x90) ok = false;
                if (c == 0xF4 && p[1] >= 0x90) ok = false;
            }
            if (ok) {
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

std::string join(const std::string &dir, const std::string &name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace vaultctl
