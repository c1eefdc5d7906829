// The caches' common ground: directory and file stamps with the guard
// against stamps too young to be trusted, one store of entries under a
// single memory limit, least recently used first out, and the reports of
// watched directories.
#include "cache/cache.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <atomic>
#include <list>
#include <malloc.h>
#include <mutex>
#include <sys/inotify.h>
#include <sys/ioctl.h>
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

std::size_t block_bytes(const void *p) {
    return p ? malloc_usable_size(const_cast<void *>(p)) + sizeof(std::size_t) : 0;
}

std::size_t text_bytes(const std::string &s) {
    return s.capacity() > std::string().capacity() ? block_bytes(s.data()) : 0;
}

// Held in a named namespace: the watch class below has members of these types.
namespace held {

// The blocks of the store's own bookkeeping (keys, nodes, buckets, the
// watches and their reports), counted as they are handed out and given
// back, so that what the store holds beside its entries counts towards the
// limit as well. Atomic: a watch that a forked child let go may be freed
// outside the lock.
std::atomic<int64_t> s_own_bytes{0};

template <typename T>
struct StoreAlloc {
    using value_type = T;
    StoreAlloc() = default;
    template <typename U>
    StoreAlloc(const StoreAlloc<U> &) {}
    T *allocate(std::size_t n) {
        T *p = std::allocator<T>().allocate(n);
        s_own_bytes.fetch_add(static_cast<int64_t>(block_bytes(p)), std::memory_order_relaxed);
        return p;
    }
    void deallocate(T *p, std::size_t n) {
        s_own_bytes.fetch_sub(static_cast<int64_t>(block_bytes(p)), std::memory_order_relaxed);
        std::allocator<T>().deallocate(p, n);
    }
    template <typename U>
    bool operator==(const StoreAlloc<U> &) const { return true; }
};

using Key = std::basic_string<char, std::char_traits<char>, StoreAlloc<char>>;

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    std::size_t operator()(const Key &k) const { return (*this)(std::string_view(k)); }
};
struct KeyEq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A &a, const B &b) const { return std::string_view(a) == std::string_view(b); }
};

using Order = std::list<const Key *, StoreAlloc<const Key *>>;  // most recently used first

struct Slot {
    std::shared_ptr<CacheEntry> entry;
    std::size_t bytes = 0;
    Order::iterator at;  // place in the use order
};
using Slots = std::unordered_map<Key, Slot, KeyHash, KeyEq, StoreAlloc<std::pair<const Key, Slot>>>;

constexpr std::size_t kReportsKept = 32;  // per watch; beyond, the oldest are lost
constexpr std::size_t kWatchesMax = 4096;  // leaves the user's watches to other programs

}  // namespace held
using namespace held;

// One watched directory: the relevant reports, numbered, the latest kept.
class DirWatch {
public:
    struct Report {
        uint64_t seq;
        Key name;
        bool in_place;  // a rename over the name or a write: no entry came or went
    };
    int wd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    bool keeps_places = false;
    watch::Relevant relevant = nullptr;
    bool live = true;
    uint64_t seq = 0;   // relevant reports so far
    uint64_t lost = 0;  // reports up to this number are no longer kept
    std::vector<Report, StoreAlloc<Report>> reports;

    void note(const char *name, uint32_t mask) {
        if (!relevant(name)) return;
        ++seq;
        if (reports.size() == kReportsKept) {
            lost = reports.front().seq;
            reports.erase(reports.begin());
        }
        reports.push_back(Report{seq, Key(name), (mask & (IN_CREATE | IN_DELETE | IN_MOVED_FROM)) == 0});
    }
};

namespace {

using Watches = std::unordered_map<int, std::shared_ptr<DirWatch>, std::hash<int>, std::equal_to<int>,
                                   StoreAlloc<std::pair<const int, std::shared_ptr<DirWatch>>>>;

// The store's whole process-wide state, under one lock. A child of fork()
// whose parent had a thread inside the lock starts with an empty store:
// what that thread may have half-changed is leaked, never walked.
struct State {
    static void renew(void *arg, bool held) noexcept;
    ForkMutex mu{&State::renew, this};
    uint64_t limit = VAULT_STORAGE_CACHE_DEFAULT_LIMIT;
    std::size_t entries = 0;  // what the entries were put at
    Order order;
    Slots slots;
    // The watches share one queue, read by the process that opened it.
    int queue = -1;
    pid_t owner = 0;
    Watches watches;

    uint64_t total() const {
        int64_t own = s_own_bytes.load(std::memory_order_relaxed);
        return entries + static_cast<uint64_t>(own > 0 ? own : 0);
    }
};
State s;

void State::renew(void *arg, bool held) noexcept {
    if (!held) return;
    auto *st = static_cast<State *>(arg);
    renew_in_place(st->order);
    renew_in_place(st->slots);
    renew_in_place(st->watches);
    st->entries = 0;
    s_own_bytes.store(0, std::memory_order_relaxed);
}

void erase_locked(Slots::iterator it) {
    s.entries -= it->second.bytes;
    s.order.erase(it->second.at);
    s.slots.erase(it);
}

// Entries leave the store under its lock, but are destroyed after it (an
// entry's destructor may take time): what leaves goes into gone.
using Gone = std::vector<std::shared_ptr<CacheEntry>>;

// Evicts the least recently used entries, keeping the most recent `keep`,
// until at most `to` bytes are held.
void shrink_locked(uint64_t to, Gone &gone, std::size_t keep = 0) {
    while (s.total() > to && s.order.size() > keep) {
        auto it = s.slots.find(*s.order.back());
        gone.push_back(std::move(it->second.entry));
        erase_locked(it);
    }
}

Slots take_all() {
    std::lock_guard<ForkMutex> g(s.mu);
    Slots out;
    out.swap(s.slots);
    s.order.clear();
    s.entries = 0;
    return out;
}

// ---- Watches, under the lock ----

// A forked child shares the parent's queue: reading it would take reports
// from the parent. The child lets go of its copy and of every watch.
void own_queue_locked() {
    if (s.owner == getpid()) return;
    if (s.queue >= 0) close(s.queue);
    s.queue = -1;
    for (auto &w : s.watches) w.second->live = false;
    s.watches.clear();
    s.owner = getpid();
}

void drain_locked() {
    own_queue_locked();
    if (s.queue < 0) return;
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
        // Asked first: a sync served from the cache then reads nothing.
        int pending = 0;
        if (ioctl(s.queue, FIONREAD, &pending) == 0 && pending == 0) break;
        ssize_t n = read(s.queue, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (char *p = buf; p < buf + n;) {
            auto *ev = reinterpret_cast<struct inotify_event *>(p);
            p += sizeof(struct inotify_event) + ev->len;
            if (ev->mask & IN_Q_OVERFLOW) {
                // Reports are lost: no watch can vouch for anything.
                for (auto &w : s.watches) w.second->live = false;
                continue;
            }
            auto it = s.watches.find(ev->wd);
            if (it == s.watches.end()) continue;
            DirWatch &w = *it->second;
            if (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
                w.live = false;
                continue;
            }
            if (ev->len) w.note(ev->name, ev->mask);
        }
    }
}

// Ends the watches no document holds any longer, and those that ended.
void sweep_locked() {
    for (auto it = s.watches.begin(); it != s.watches.end();) {
        if (it->second.use_count() > 1 && it->second->live) {
            ++it;
            continue;
        }
        if (s.queue >= 0) inotify_rm_watch(s.queue, it->first);
        it->second->live = false;
        it = s.watches.erase(it);
    }
    // No queue is kept open without a watch (a root let go keeps none).
    if (s.watches.empty() && s.queue >= 0) {
        close(s.queue);
        s.queue = -1;
    }
}

}  // namespace

namespace watch {

std::shared_ptr<DirWatch> start(const char *path, const Stamp &at, Relevant relevant) {
    unsigned long type = 0;
    if (at.state != Stamp::present || !local_file_system(path, type)) return nullptr;
    std::lock_guard<ForkMutex> g(s.mu);
    drain_locked();
    sweep_locked();
    if (s.queue < 0) s.queue = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (s.queue < 0 || s.watches.size() >= kWatchesMax) return nullptr;
    constexpr uint32_t kEvents = IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    int wd = at_watch(s.queue, path, kEvents);
    if (wd < 0) return nullptr;
    // The directory watched must be the one stamped: a rename between the
    // two would watch another.
    struct stat sb;
    if (stat_path(path, &sb) != 0 || sb.st_dev != at.dev || sb.st_ino != at.ino) {
        if (!s.watches.count(wd)) inotify_rm_watch(s.queue, wd);
        return nullptr;
    }
    auto found = s.watches.find(wd);
    if (found != s.watches.end() && found->second->live && found->second->relevant == relevant)
        return found->second;
    auto w = std::allocate_shared<DirWatch>(StoreAlloc<DirWatch>());
    w->wd = wd;
    w->dev = at.dev;
    w->ino = at.ino;
    w->relevant = relevant;
    // ext2/3/4 put a file renamed over a name into that name's entry, so
    // the listing's order stays; other file systems may move it.
    w->keeps_places = type == kExtMagic;
    s.watches[wd] = w;
    return w;
}

uint64_t drain(const DirWatch &w) {
    std::lock_guard<ForkMutex> g(s.mu);
    drain_locked();
    return w.seq;
}

bool since(const DirWatch &w, uint64_t seen, const Stamp &now, std::vector<std::string> &names,
           uint64_t &upto, bool *in_place) {
    std::lock_guard<ForkMutex> g(s.mu);
    drain_locked();
    upto = w.seq;
    if (!w.live || now.state != Stamp::present || now.dev != w.dev || now.ino != w.ino || seen < w.lost)
        return false;
    bool placed = w.keeps_places;
    for (const auto &r : w.reports) {
        if (r.seq <= seen) continue;
        names.emplace_back(r.name.data(), r.name.size());
        placed = placed && r.in_place;
    }
    if (in_place) *in_place = placed;
    return true;
}

}  // namespace watch

namespace cache {

bool enabled() {
    std::lock_guard<ForkMutex> g(s.mu);
    return s.limit > 0;
}

uint64_t limit() {
    std::lock_guard<ForkMutex> g(s.mu);
    return s.limit;
}

std::shared_ptr<CacheEntry> get(const std::string &key) {
    std::lock_guard<ForkMutex> g(s.mu);
    auto it = s.slots.find(std::string_view(key));
    if (it == s.slots.end()) return nullptr;
    s.order.splice(s.order.begin(), s.order, it->second.at);
    return it->second.entry;
}

bool put(const std::string &key, std::shared_ptr<CacheEntry> entry, std::size_t bytes) {
    Gone gone;
    gone.push_back(std::move(entry));
    std::lock_guard<ForkMutex> g(s.mu);
    auto it = s.slots.find(std::string_view(key));
    if (it != s.slots.end()) {
        gone.push_back(std::move(it->second.entry));
        erase_locked(it);
    }
    if (bytes >= s.limit) return false;
    auto placed = s.slots.emplace(Key(key.data(), key.size()), Slot{});
    Slot &slot = placed.first->second;
    slot.entry = std::move(gone.front());
    slot.bytes = bytes;
    s.order.push_front(&placed.first->first);
    slot.at = s.order.begin();
    s.entries += bytes;
    shrink_locked(s.limit, gone, 1);
    if (s.total() <= s.limit) return true;
    gone.push_back(std::move(slot.entry));
    erase_locked(placed.first);
    return false;
}

void erase(const std::string &key) {
    std::shared_ptr<CacheEntry> old;
    std::lock_guard<ForkMutex> g(s.mu);
    auto it = s.slots.find(std::string_view(key));
    if (it == s.slots.end()) return;
    old = std::move(it->second.entry);
    erase_locked(it);
}

void set_limit(uint64_t bytes) {
    {
        Gone gone;
        std::lock_guard<ForkMutex> g(s.mu);
        s.limit = bytes;
        shrink_locked(s.limit, gone);
    }
    // The watches of the documents that left end with them.
    std::lock_guard<ForkMutex> g(s.mu);
    own_queue_locked();
    sweep_locked();
}

void drop() {
    take_all();
    std::lock_guard<ForkMutex> g(s.mu);
    own_queue_locked();
    sweep_locked();
}

}  // namespace cache
}  // namespace vs
