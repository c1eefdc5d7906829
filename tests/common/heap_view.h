// The heap as glibc's allocator counts it (mallinfo2), for the tests that
// bound what the caches and the index hold.
#pragma once

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vt {

// Whether the count is blind: under a sanitizer or valgrind the program's
// blocks come from another allocator, which mallinfo2 does not see.
inline bool heap_count_blind() {
    if (const char *pre = std::getenv("LD_PRELOAD"); pre && std::strstr(pre, "vgpreload")) return true;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#else
    return false;
#endif
#else
    return false;
#endif
}

// Heap in use: the arenas' allocated bytes and the blocks mapped on their own.
inline int64_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
}

}  // namespace vt
