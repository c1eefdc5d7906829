// Peak heap of one stretch of code, taken by this binary's own malloc
// wrappers, which the library's allocations pass through as well.
#pragma once

#include <cstdint>

namespace heap {

// Whether this build counts (not under sanitizers, which bring their own
// allocator).
bool available();
// Starts counting from zero on every thread.
void start();
// Stops; the highest number of live bytes seen since start().
int64_t stop();

}  // namespace heap
