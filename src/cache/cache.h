// The cache layer: stamps of files and directories, and the one store of
// entries under a single memory limit that the reads' caches keep in.
#pragma once

#include "os/os.h"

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
// Keeps (or replaces) the entry under key, accounted at bytes, evicting the
// least recently used entries until every entry fits the limit. False, and
// nothing kept under key, when it alone is larger than the limit.
bool put(const std::string &key, std::shared_ptr<CacheEntry> entry, std::size_t bytes);
void erase(const std::string &key);
void set_limit(uint64_t bytes);
// Empties the store.
void drop();
}  // namespace cache

}  // namespace vs
