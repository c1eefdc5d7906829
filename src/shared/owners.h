// Owners of what the library, vaultctl and the tests open: stdio streams,
// directory streams, descriptors, yyjson documents and heap texts, each
// released on every path. Header-only and free of library symbols, so that
// the tools and tests use the very same owners.
#pragma once

#include <dirent.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace vs {

struct FileCloser { void operator()(FILE *f) const { std::fclose(f); } };
struct DirCloser { void operator()(DIR *d) const { closedir(d); } };
struct DocFree { void operator()(yyjson_doc *d) const { yyjson_doc_free(d); } };
struct MutDocFree { void operator()(yyjson_mut_doc *d) const { yyjson_mut_doc_free(d); } };
struct HeapFree { void operator()(void *p) const { std::free(p); } };

// A plain descriptor, closed on every path; it moves, so that a function
// can hand one it opened to its caller.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd &&o) noexcept : fd_(o.release()) {}
    Fd &operator=(Fd &&o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up, for a caller that closes it itself to see
    // close's result.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes what it holds and takes fd instead.
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

using File = std::unique_ptr<FILE, FileCloser>;
using Dir = std::unique_ptr<DIR, DirCloser>;
using Doc = std::unique_ptr<yyjson_doc, DocFree>;
using MutDoc = std::unique_ptr<yyjson_mut_doc, MutDocFree>;
using Text = std::unique_ptr<char, HeapFree>;

// Strict parse (no reader flags) of len bytes.
inline Doc parse(const char *text, std::size_t len) {
    return Doc(yyjson_read_opts(const_cast<char *>(text), len, 0, nullptr, nullptr));
}

}  // namespace vs
