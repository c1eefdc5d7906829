// The caches' common ground: directory and file stamps with the guard
// against stamps too young to be trusted, and one store of entries under a
// single memory limit, least recently used first out.
#include "cache/cache.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <list>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vs {

namespace {

// A file system that keeps whole seconds shows stamps without nanoseconds;
// FAT keeps two. Finer ones still take times from a coarse clock, a tick or
// two behind the real-time clock; network file systems from the server's.
constexpr int64_t kCoarseGrain = 2'000'000'000;
constexpr int64_t kFineGrain = 100'000'000;

int64_t ns_of(const struct timespec &t) {
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

bool Stamp::same(const Stamp &o) const {
    if (state != o.state || state == error) return false;
    if (state == absent) return true;
    return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
           mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
           ctime.tv_nsec == o.ctime.tv_nsec;
}

Stamp stamp_of(const struct stat &sb, int64_t now) {
    Stamp s;
    s.state = Stamp::present;
    s.dev = sb.st_dev;
    s.ino = sb.st_ino;
    s.size = sb.st_size;
    s.mtime = sb.st_mtim;
    s.ctime = sb.st_ctim;
    int64_t grain = sb.st_mtim.tv_nsec == 0 && sb.st_ctim.tv_nsec == 0 ? kCoarseGrain : kFineGrain;
    int64_t newest = std::max(ns_of(sb.st_mtim), ns_of(sb.st_ctim));
    s.trusted = newest + grain < now;
    return s;
}

namespace {
Stamp failed_stamp() {
    Stamp s;
    // Something that is not there can only come into being visibly.
    if (errno == ENOENT || errno == ENOTDIR) {
        s.state = Stamp::absent;
        s.trusted = true;
    }
    return s;
}
}  // namespace

Stamp take_stamp(const char *path, int64_t now) {
    struct stat sb;
    if (at_stat(path, &sb) != 0) return failed_stamp();
    return stamp_of(sb, now);
}

Stamp take_stamp_at(int dirfd, const char *name, int64_t now) {
    struct stat sb;
    if (stat_entry(dirfd, name, &sb) != 0) return failed_stamp();
    return stamp_of(sb, now);
}

namespace cache {
namespace {

struct Slot {
    std::shared_ptr<CacheEntry> entry;
    std::size_t bytes = 0;
    std::list<std::string>::iterator at;  // place in the use order
};

std::mutex s_mu;
uint64_t s_limit = VAULT_STORAGE_CACHE_DEFAULT_LIMIT;
std::size_t s_total = 0;
std::list<std::string> s_order;  // most recently used first
std::unordered_map<std::string, Slot> s_slots;

void erase_locked(std::unordered_map<std::string, Slot>::iterator it) {
    s_total -= it->second.bytes;
    s_order.erase(it->second.at);
    s_slots.erase(it);
}

// Entries leave the store under its lock, but are destroyed after it (an
// entry's destructor may take time): what leaves goes into gone.
using Gone = std::vector<std::shared_ptr<CacheEntry>>;

// Evicts the least recently used entries until at most `to` bytes are held.
void shrink_locked(uint64_t to, Gone &gone) {
    while (s_total > to && !s_order.empty()) {
        auto it = s_slots.find(s_order.back());
        gone.push_back(std::move(it->second.entry));
        erase_locked(it);
    }
}

std::unordered_map<std::string, Slot> take_all() {
    std::lock_guard<std::mutex> g(s_mu);
    std::unordered_map<std::string, Slot> out;
    out.swap(s_slots);
    s_order.clear();
    s_total = 0;
    return out;
}

}  // namespace

bool enabled() {
    std::lock_guard<std::mutex> g(s_mu);
    return s_limit > 0;
}

uint64_t limit() {
    std::lock_guard<std::mutex> g(s_mu);
    return s_limit;
}

std::shared_ptr<CacheEntry> get(const std::string &key) {
    std::lock_guard<std::mutex> g(s_mu);
    auto it = s_slots.find(key);
    if (it == s_slots.end()) return nullptr;
    s_order.splice(s_order.begin(), s_order, it->second.at);
    return it->second.entry;
}

bool put(const std::string &key, std::shared_ptr<CacheEntry> entry, std::size_t bytes) {
    Gone gone;
    std::lock_guard<std::mutex> g(s_mu);
    auto it = s_slots.find(key);
    if (it != s_slots.end()) {
        gone.push_back(std::move(it->second.entry));
        erase_locked(it);
    }
    bytes += key.size() + sizeof(Slot) + 64;  // the slot and its place in the order
    if (bytes > s_limit) return false;
    shrink_locked(s_limit - bytes, gone);
    s_order.push_front(key);
    Slot &slot = s_slots[key];
    slot.entry = std::move(entry);
    slot.bytes = bytes;
    slot.at = s_order.begin();
    s_total += bytes;
    return true;
}

void erase(const std::string &key) {
    std::shared_ptr<CacheEntry> old;
    std::lock_guard<std::mutex> g(s_mu);
    auto it = s_slots.find(key);
    if (it == s_slots.end()) return;
    old = std::move(it->second.entry);
    erase_locked(it);
}

void set_limit(uint64_t bytes) {
    Gone gone;
    std::lock_guard<std::mutex> g(s_mu);
    s_limit = bytes;
    shrink_locked(s_limit, gone);
}

void drop() { take_all(); }

}  // namespace cache
}  // namespace vs
