// Builds with sanitizers keep their own allocator: no heap counting there.
#include "heap_count.h"

namespace heap {

bool available() { return false; }
void start() {}
int64_t live() { return 0; }
int64_t stop() { return 0; }
void fail_nth(long) {}
bool failed() { return false; }

}  // namespace heap
