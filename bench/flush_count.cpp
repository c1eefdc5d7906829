// syncfs as the library calls it, counted: the preload shim logs fsync and
// fdatasync but not syncfs, which a journal's checkpoint may use. The bench
// binary exports its symbols, so this definition is the one every call in
// the process resolves to; it hands the call on to the C library's.
// (No <unistd.h> here: glibc declares syncfs there as throwing nothing,
// which this definition would have to repeat.)
#include <dlfcn.h>

#include <atomic>
#include <cerrno>

namespace {
std::atomic<unsigned long> s_syncfs{0};
}  // namespace

extern "C" int syncfs(int fd) {
    using Fn = int (*)(int);
    static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "syncfs"));
    s_syncfs.fetch_add(1, std::memory_order_relaxed);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd);
}

namespace writes {
unsigned long syncfs_calls() { return s_syncfs.load(std::memory_order_relaxed); }
}  // namespace writes
