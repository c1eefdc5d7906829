// Peak heap of one stretch of code, for the tests and the benchmark alike.
// Every allocation of the process, the library's and yyjson's included, goes
// through these wrappers around the platform allocator, which keep the bytes
// in use and their high-water mark. Anonymous mappings count too (a large
// text may grow in one of its own). Built only without sanitizers, which
// bring allocators of their own (heap_none.cpp stands in there).
#include "heap_count.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstddef>

namespace heap {
namespace {
std::atomic<long long> in_use{0};
std::atomic<long long> high{0};
std::atomic<long long> base{0};

void raise_high(long long now) {
    long long seen = high.load(std::memory_order_relaxed);
    while (now > seen && !high.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
    }
}
void gained(void *p) {
    if (p) raise_high(in_use.fetch_add(static_cast<long long>(malloc_usable_size(p))) +
                      static_cast<long long>(malloc_usable_size(p)));
}
void lost(void *p) {
    if (p) in_use.fetch_sub(static_cast<long long>(malloc_usable_size(p)));
}
// Whether the platform allocator serves the block by its own mapping: the
// IS_MMAPPED bit of the size word in front of it. Such a block is moved by
// remapping its pages; any other block that moves is copied, the old one
// still held during the copy.
bool mapped(void *p) { return (reinterpret_cast<const size_t *>(p)[-1] & 2) != 0; }

// Anonymous mappings made through the interposed calls below, in a fixed
// table (no allocation may happen in here).
struct Region {
    void *p;
    size_t n;
};
Region regions[256];
std::atomic_flag regions_busy = ATOMIC_FLAG_INIT;
struct RegionGuard {
    RegionGuard() { while (regions_busy.test_and_set(std::memory_order_acquire)) {} }
    ~RegionGuard() { regions_busy.clear(std::memory_order_release); }
};
void track(void *p, size_t n) {
    RegionGuard g;
    for (Region &r : regions) {
        if (!r.p) {
            r = Region{p, n};
            raise_high(in_use.fetch_add(static_cast<long long>(n)) + static_cast<long long>(n));
            return;
        }
    }
}
bool untrack(void *p, size_t n) {
    RegionGuard g;
    for (Region &r : regions) {
        if (r.p == p) {
            in_use.fetch_sub(static_cast<long long>(r.n));
            r = Region{nullptr, 0};
            return true;
        }
    }
    (void)n;
    return false;
}
}  // namespace

std::atomic<long> countdown{0};
std::atomic<bool> struck{false};

// Whether this allocation is the one armed to fail.
bool inject() {
    if (countdown.load(std::memory_order_relaxed) <= 0) return false;
    if (countdown.fetch_sub(1) != 1) return false;
    struck.store(true);
    errno = ENOMEM;
    return true;
}

bool available() { return true; }

void fail_nth(long n) {
    struck.store(false);
    countdown.store(n);
}

bool failed() { return struck.load(); }

void start() {
    const long long now = in_use.load();
    base.store(now);
    high.store(now);
}

int64_t live() { return in_use.load() - base.load(); }

int64_t stop() { return high.load() - base.load(); }

}  // namespace heap

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void *__libc_valloc(size_t);
void *__libc_pvalloc(size_t);
void __libc_free(void *);

void *malloc(size_t n) noexcept {
    if (heap::inject()) return nullptr;
    void *p = __libc_malloc(n);
    heap::gained(p);
    return p;
}
void *calloc(size_t n, size_t size) noexcept {
    if (heap::inject()) return nullptr;
    void *p = __libc_calloc(n, size);
    heap::gained(p);
    return p;
}
void *realloc(void *old, size_t n) noexcept {
    if (n && heap::inject()) return nullptr;
    const long long before = old ? static_cast<long long>(malloc_usable_size(old)) : 0;
    const bool remaps = old && heap::mapped(old);
    void *p = __libc_realloc(old, n);
    if (p && old && p != old && !(remaps && heap::mapped(p)))
        heap::raise_high(heap::in_use.load(std::memory_order_relaxed) +
                         static_cast<long long>(malloc_usable_size(p)));
    if (p || (old && n == 0)) heap::in_use.fetch_sub(before);  // moved, or freed by a size of 0
    heap::gained(p);
    return p;
}
void free(void *p) noexcept {
    heap::lost(p);
    __libc_free(p);
}
void *memalign(size_t align, size_t n) noexcept {
    if (heap::inject()) return nullptr;
    void *p = __libc_memalign(align, n);
    heap::gained(p);
    return p;
}
void *aligned_alloc(size_t align, size_t n) noexcept { return memalign(align, n); }
int posix_memalign(void **out, size_t align, size_t n) noexcept {
    if (align < sizeof(void *) || (align & (align - 1)) != 0) return EINVAL;
    void *p = memalign(align, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void *valloc(size_t n) noexcept {
    void *p = __libc_valloc(n);
    heap::gained(p);
    return p;
}
void *pvalloc(size_t n) noexcept {
    void *p = __libc_pvalloc(n);
    heap::gained(p);
    return p;
}

// Anonymous mappings count as heap too: a large text may grow in one of its
// own. The platform allocator maps its blocks through internal calls that do
// not come here, so nothing is counted twice.
void *mmap(void *addr, size_t n, int prot, int flags, int fd, off_t off) noexcept {
    void *p = reinterpret_cast<void *>(syscall(SYS_mmap, addr, n, prot, flags, fd, off));
    if (p != MAP_FAILED && (flags & MAP_ANONYMOUS)) heap::track(p, n);
    return p;
}
void *mremap(void *old, size_t old_n, size_t n, int flags, ...) noexcept {
    va_list ap;
    va_start(ap, flags);
    void *want = (flags & MREMAP_FIXED) ? va_arg(ap, void *) : nullptr;
    va_end(ap);
    void *p = reinterpret_cast<void *>(syscall(SYS_mremap, old, old_n, n, flags, want));
    if (p != MAP_FAILED && heap::untrack(old, old_n)) heap::track(p, n);
    return p;
}
int munmap(void *p, size_t n) noexcept {
    heap::untrack(p, n);
    return static_cast<int>(syscall(SYS_munmap, p, n));
}
}
