// The cache layer: stamps of files and directories, and the one store of
// entries under a single memory limit that the reads' caches keep in.
#pragma once

#include "os/os.h"

#include <memory>
#include <string>
#include <vector>

namespace vs {

// ---- Caches ------------------------------------------------------------------------
// What reads keep in memory between calls (the e-mail index and the sync
// documents) is derived from the files and trusted only while the stamps of
// the directories that every library write renames into are unchanged.

// A file's or directory's identity and times, as stat gives them. A stamp
// younger than the file system's timestamp granularity when it was taken is
// not trusted: a change in the same tick would leave it as it is.
struct Stamp {
    enum State : uint8_t { error, absent, present };
    State state = error;
    bool trusted = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime {}, ctime {};

    // Equal stamps of present or absent files; a failed stat equals nothing.
    bool same(const Stamp &o) const;
    // Equal, and trusted when it was taken: nothing can have changed unseen.
    bool holds(const Stamp &now) const { return trusted && same(now); }
};
// Stat of path (following links) taken at `now` (clock_now before the stat).
Stamp take_stamp(const char *path, int64_t now);
Stamp take_stamp_at(int dirfd, const char *name, int64_t now);
Stamp stamp_of(const struct stat &sb, int64_t now);

// The heap a block from malloc or new takes, as the allocator counts it
// (its usable size and its size word); 0 for null. What an entry is
// accounted at is the sum of the blocks it owns, so that the limit holds
// by the allocator's own count, slack included.
std::size_t block_bytes(const void *p);
// The block a string owns beside itself (none while it is held inline).
std::size_t text_bytes(const std::string &s);

// An allocator that adds the block it hands out to *out: for the one block
// of an owner made by std::allocate_shared.
template <typename T>
struct NotingAlloc {
    using value_type = T;
    std::size_t *out;
    explicit NotingAlloc(std::size_t *o) : out(o) {}
    template <typename U>
    NotingAlloc(const NotingAlloc<U> &o) : out(o.out) {}
    T *allocate(std::size_t n) {
        T *p = std::allocator<T>().allocate(n);
        *out += block_bytes(p);
        return p;
    }
    void deallocate(T *p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
    template <typename U>
    bool operator==(const NotingAlloc<U> &o) const { return out == o.out; }
};

// Anything a cache keeps, held by shared ownership so that an entry evicted
// or replaced while a reader copies from it stays valid for that reader.
struct CacheEntry {
    virtual ~CacheEntry() = default;
};
namespace cache {
// Whether caching is on (the limit is above 0), and the limit.
bool enabled();
uint64_t limit();
// The entry under key (now the most recently used), or null.
std::shared_ptr<CacheEntry> get(const std::string &key);
// Keeps (or replaces) the entry under key, accounted at bytes (the blocks
// it owns; the store adds its own for the key and its place), evicting the
// least recently used entries until everything fits the limit. False, and
// nothing kept under key, when it alone does not fit.
bool put(const std::string &key, std::shared_ptr<CacheEntry> entry, std::size_t bytes);
void erase(const std::string &key);
void set_limit(uint64_t bytes);
// Empties the store.
void drop();
}  // namespace cache

// ---- Reports of changed entries ------------------------------------------------------
// On a local file system the kernel reports every entry created in, renamed
// into or out of, removed from, or written and closed in a watched
// directory, in the writer's own system call. A cached document built after a watch was started is checked
// against the reports that came in since, not against stamps: that sees a
// file replaced by one that got the same inode number back (as ext4 hands
// out a just-freed one), which neither a listing nor a directory stamp
// shows, and it needs no stamp to have grown old. Network file systems do
// not report what other machines change: there no watch is started.
class DirWatch;
namespace watch {
// Which names of the directory matter to the watcher; reports of other
// names (temporary files, locks) are not kept.
using Relevant = bool (*)(const char *name);
// The watch of the directory at path (whose stamp is at), started or
// shared; null when none can be kept (not a local file system, no watch
// left, a forked child's inherited queue).
std::shared_ptr<DirWatch> start(const char *path, const Stamp &at, Relevant relevant);
// Takes in the reports that have arrived, of every watch, and returns how
// many relevant ones w has had so far.
uint64_t drain(const DirWatch &w);
// Takes in the reports that have arrived and appends to names those of w
// after its count `seen`; upto is then w's count. False when w cannot vouch
// for them: the watch ended or lost reports, or the directory of stamp now
// is no longer the one watched. in_place (when given) tells whether every
// name reported was renamed over or written, none created or removed, on a
// file system where that keeps each entry's place in the listing: the
// listing is then the one before, in the same order.
bool since(const DirWatch &w, uint64_t seen, const Stamp &now, std::vector<std::string> &names,
           uint64_t &upto, bool *in_place = nullptr);
}  // namespace watch

}  // namespace vs
