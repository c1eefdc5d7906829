// The journal: each save recorded and flushed once in the user's journal
// file before its files are replaced without their own flushes.
#include "store/store.h"

#include <atomic>

namespace vs {
namespace {
std::atomic<int32_t> s_journal_on{1};
}  // namespace

bool journal_wanted() noexcept { return s_journal_on.load(std::memory_order_relaxed) != 0; }

}  // namespace vs

using namespace vs;

extern "C" VS_API int32_t vault_storage_set_journal(int32_t on) {
    return guarded<int32_t>(-1, [&] { return s_journal_on.exchange(on ? 1 : 0); });
}
