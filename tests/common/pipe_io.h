// Bytes between a test and the processes it forks: whole writes, reads to
// the end, and text split into lines. No test framework here, so that the
// distributed driver and forked children can use it as well.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vt {

// Writes all of s, again after an interruption; false when the descriptor
// takes no more.
inline bool write_all(int fd, std::string_view s) {
    std::size_t done = 0;
    while (done < s.size()) {
        ssize_t n = write(fd, s.data() + done, s.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Everything up to the end of file (or the first error other than an
// interruption).
inline std::string read_all(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Exactly n bytes into buf; false when the other end closed or failed first.
inline bool read_exact(int fd, void *buf, std::size_t n) {
    for (std::size_t at = 0; at < n;) {
        ssize_t got = read(fd, static_cast<char *>(buf) + at, n - at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        at += static_cast<std::size_t>(got);
    }
    return true;
}

// The lines of s without their newlines; a last line needs none.
inline std::vector<std::string> split_lines(std::string_view s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < s.size()) {
        std::size_t nl = s.find('\n', at);
        if (nl == std::string_view::npos) nl = s.size();
        out.emplace_back(s.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

}  // namespace vt
