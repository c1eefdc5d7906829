// Wraps glibc's allocator. Every block's usable size is added while counting
// is on and taken away when it is freed; a realloc that moves a block counts
// old and new block together for that moment, so the peak is an upper bound
// (glibc remaps large blocks without copying them). Anonymous mappings that
// code maps for itself (a large text grown by remapping) count too.
#include "heap_count.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdarg>
#include <cerrno>
#include <cstddef>
#include <cstring>

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

std::atomic<bool> s_on{false};
std::atomic<int64_t> s_live{0};
std::atomic<int64_t> s_peak{0};

void raise_peak(int64_t v) {
    int64_t p = s_peak.load(std::memory_order_relaxed);
    while (v > p && !s_peak.compare_exchange_weak(p, v, std::memory_order_relaxed)) {
    }
}

// Adds d to the live bytes and keeps the peak.
void add_live(int64_t d) { raise_peak(s_live.fetch_add(d) + d); }

int64_t size_of(void *p) { return static_cast<int64_t>(malloc_usable_size(p)); }

void added(void *p) {
    if (p && s_on.load(std::memory_order_relaxed)) add_live(size_of(p));
}

// The anonymous mappings made while counting: start and length.
constexpr int kMaps = 256;
struct Mapping {
    void *addr;
    size_t len;
};
Mapping s_maps[kMaps];
std::atomic_flag s_maps_lock = ATOMIC_FLAG_INIT;

struct MapsGuard {
    MapsGuard() {
        while (s_maps_lock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~MapsGuard() { s_maps_lock.clear(std::memory_order_release); }
};

Mapping *find_map(void *addr) {
    for (auto &m : s_maps)
        if (m.addr == addr) return &m;
    return nullptr;
}

template <typename F>
F real(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using MmapFn = void *(*)(void *, size_t, int, int, int, off_t);
using MunmapFn = int (*)(void *, size_t);
using MremapFn = void *(*)(void *, size_t, size_t, int, void *);

void *counted_mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    static MmapFn fn = real<MmapFn>("mmap");
    void *p = fn(addr, len, prot, flags, fd, off);
    if (p != MAP_FAILED && (flags & MAP_ANONYMOUS) && s_on.load(std::memory_order_relaxed)) {
        MapsGuard g;
        if (Mapping *m = find_map(nullptr)) {
            *m = {p, len};
            add_live(static_cast<int64_t>(len));
        }
    }
    return p;
}

}  // namespace

extern "C" {

void *mmap(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    return counted_mmap(addr, len, prot, flags, fd, off);
}

void *mmap64(void *addr, size_t len, int prot, int flags, int fd, off_t off) {
    return counted_mmap(addr, len, prot, flags, fd, off);
}

int munmap(void *addr, size_t len) {
    static MunmapFn fn = real<MunmapFn>("munmap");
    {
        MapsGuard g;
        if (Mapping *m = addr ? find_map(addr) : nullptr) {
            add_live(-static_cast<int64_t>(m->len));
            *m = {nullptr, 0};
        }
    }
    return fn(addr, len);
}

void *mremap(void *old, size_t old_len, size_t new_len, int flags, ...) {
    static MremapFn fn = real<MremapFn>("mremap");
    void *target = nullptr;
    if (flags & MREMAP_FIXED) {
        va_list ap;
        va_start(ap, flags);
        target = va_arg(ap, void *);
        va_end(ap);
    }
    void *p = fn(old, old_len, new_len, flags, target);
    if (p != MAP_FAILED) {
        // Remapping moves pages, it does not copy them: no moment holds both.
        MapsGuard g;
        if (Mapping *m = find_map(old)) {
            add_live(static_cast<int64_t>(new_len) - static_cast<int64_t>(m->len));
            *m = {p, new_len};
        }
    }
    return p;
}

void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    added(p);
    return p;
}

void *calloc(size_t n, size_t size) {
    void *p = __libc_calloc(n, size);
    added(p);
    return p;
}

void free(void *p) {
    if (p && s_on.load(std::memory_order_relaxed)) add_live(-size_of(p));
    __libc_free(p);
}

void *realloc(void *p, size_t n) {
    if (!s_on.load(std::memory_order_relaxed)) return __libc_realloc(p, n);
    int64_t old = p ? size_of(p) : 0;
    void *q = __libc_realloc(p, n);
    if (!q) return q;
    int64_t now = size_of(q);
    if (q != p) raise_peak(s_live.load() + now);  // both blocks alive during the move
    add_live(now - old);
    return q;
}

void *memalign(size_t align, size_t n) {
    void *p = __libc_memalign(align, n);
    added(p);
    return p;
}

void *aligned_alloc(size_t align, size_t n) { return memalign(align, n); }

int posix_memalign(void **out, size_t align, size_t n) {
    void *p = memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

namespace heap {

bool available() { return true; }

void start() {
    {
        MapsGuard g;
        for (auto &m : s_maps) m = {nullptr, 0};
    }
    s_live.store(0);
    s_peak.store(0);
    s_on.store(true);
}

int64_t stop() {
    s_on.store(false);
    return s_peak.load();
}

}  // namespace heap
