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

}  // namespace heap
