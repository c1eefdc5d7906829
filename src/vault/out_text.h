// The growing text the sync document is written into: on the heap while
// small, then in a private mapping that grows by remapping, or in place in a
// caller's fixed buffer. Used by the sync and its cache.
#pragma once

#include "vault/vault.h"

#include <cstring>
#include <sys/mman.h>

namespace vs {

// A growing text. Small texts live on the heap; once a text outgrows
// kMapAbove it moves, once, into a private mapping that grows by remapping
// its pages, never by copying, so a large sync peaks near the size of its
// document. A mapped text handed to a caller is released by vault_free.
class OutText {
public:
    OutText() = default;
    // A text built in place in a caller's fixed buffer, which never grows:
    // an append that does not fit fails and marks the text as overflowed.
    OutText(char *buf, std::size_t cap) : data_(buf), cap_(cap), fixed_(true) { buf[0] = '\0'; }
    OutText(const OutText &) = delete;
    OutText &operator=(const OutText &) = delete;
    ~OutText() {
        if (fixed_) return;
        if (mapped_)
            munmap(data_, cap_);
        else
            std::free(data_);
    }

    bool append(const char *s, std::size_t n) {
        if (len_ + n + 1 > cap_ && (fixed_ || !grow(len_ + n + 1))) {
            overflowed_ = fixed_;
            return false;
        }
        std::memcpy(data_ + len_, s, n);
        len_ += n;
        data_[len_] = '\0';
        return true;
    }
    bool append(std::string_view s) { return append(s.data(), s.size()); }
    std::size_t size() const { return len_; }
    bool overflowed() const { return overflowed_; }
    const char *data() const { return data_; }
    // Room for n bytes from the heap before the first append: a rebuild of a
    // cached document of known size then neither grows nor maps fresh pages.
    void reserve(std::size_t n) {
        if (fixed_ || data_ || n == 0) return;
        if (char *p = static_cast<char *>(std::malloc(n))) {
            data_ = p;
            cap_ = n;
            data_[0] = '\0';
        }
    }
    // Gives back the room grown beyond the text, so that a copy made of it
    // does not sit beside unused capacity.
    void shrink() {
        if (fixed_ || !data_) return;
        if (mapped_) {
            std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            std::size_t want = (len_ + 1 + page - 1) / page * page;
            if (want < cap_ && mremap(data_, cap_, want, 0) != MAP_FAILED) cap_ = want;
        } else if (char *p = static_cast<char *>(std::realloc(data_, len_ + 1))) {
            data_ = p;
            cap_ = len_ + 1;
        }
    }
    // Hands the text to the caller; null when no memory is left to record it.
    char *release() {
        char *p = data_;
        if (mapped_) {
            if (!map_register(p, cap_)) return nullptr;
        } else if (char *trimmed = static_cast<char *>(std::realloc(p, len_ + 1))) {
            p = trimmed;
        }
        data_ = nullptr;
        len_ = cap_ = 0;
        mapped_ = false;
        return p;
    }

private:
    static constexpr std::size_t kMapAbove = std::size_t(1) << 20;

    bool grow(std::size_t need) {
        std::size_t cap = cap_ ? cap_ : 4096;
        while (cap < need) cap += cap / 2;
        if (!mapped_ && cap <= kMapAbove) {
            char *p = static_cast<char *>(std::realloc(data_, cap));
            if (!p) return false;
            data_ = p;
        } else if (!mapped_) {
            void *m = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) return false;
            std::memcpy(m, data_, len_);
            std::free(data_);
            data_ = static_cast<char *>(m);
            mapped_ = true;
        } else {
            void *m = mremap(data_, cap_, cap, MREMAP_MAYMOVE);
            if (m == MAP_FAILED) return false;
            data_ = static_cast<char *>(m);
        }
        cap_ = cap;
        return true;
    }
    char *data_ = nullptr;
    std::size_t len_ = 0, cap_ = 0;
    bool mapped_ = false;
    bool fixed_ = false;
    bool overflowed_ = false;
};

}  // namespace vs
