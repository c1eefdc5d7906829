// The frame of an exported call: its depth on the calling thread, and the
// work registered for the end of the outermost one.
#include "base/base.h"

namespace vs {
namespace {

thread_local int t_call_depth = 0;

// Written only while the library loads, before any thread calls in.
void (*s_call_end[kCallEndCap])() noexcept = {};
std::size_t s_call_end_n = 0;

}  // namespace

bool at_call_end(void (*fn)() noexcept) {
    if (s_call_end_n == kCallEndCap) return false;
    s_call_end[s_call_end_n++] = fn;
    return true;
}

CallScope::CallScope() { ++t_call_depth; }

CallScope::~CallScope() {
    if (--t_call_depth != 0) return;
    for (std::size_t i = 0; i < s_call_end_n; ++i) s_call_end[i]();
}

bool in_call() { return t_call_depth > 0; }

}  // namespace vs
