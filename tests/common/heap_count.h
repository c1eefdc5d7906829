// Peak heap of one stretch of code, taken by this binary's own malloc
// wrappers, which the library's allocations pass through as well.
#pragma once

#include <cstdint>

namespace heap {

// Whether this build counts (not under sanitizers, which bring their own
// allocator).
bool available();
// Starts a stretch: live and peak bytes count from here, on every thread.
void start();
// Bytes live now beyond those live at start().
int64_t live();
// Ends the stretch: the highest number of live bytes beyond those at start().
int64_t stop();

// Makes the n-th allocation from now (malloc, calloc, realloc, memalign;
// counted from 1 on every thread) fail as when memory runs out; 0 disarms.
void fail_nth(long n);
// Whether the armed failure has struck since fail_nth.
bool failed();

}  // namespace heap
