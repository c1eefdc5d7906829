// Locks: the writer lock of a user directory (a mutex per directory across
// threads, flock on its ".lock" across processes), the store-wide
// registration lock on users/.lock, the revision stamp that a holder moves,
// and the holds taken through the interface.
#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <sys/file.h>
#include <unordered_map>

namespace vs {
namespace {

struct LockEntry {
    std::mutex mu;
    int users = 0;
};
std::mutex s_locks_mu;
std::unordered_map<std::string, std::unique_ptr<LockEntry>> s_locks;

}  // namespace

namespace {
constexpr int kLockOpenTries = 50;

// Whether the lock file has the owner of the directory that holds it.
bool same_owner_as_dir(const char *file, const struct stat &lock) {
    std::string dir(file);
    const std::size_t slash = dir.rfind('/');
    dir.resize(slash == std::string::npos ? 0 : slash);
    struct stat sb;
    return at_stat(dir.empty() ? "." : dir.c_str(), &sb) == 0 && sb.st_uid == lock.st_uid;
}

// Opens (creating when missing) a lock file without blocking on whatever
// stands there. Read access is all that flock needs, and it still opens on
// a store mounted read-only. Shared file systems can report EEXIST to an
// O_CREAT open when another host creates the file at the same moment; the
// file is then there, so it is opened again. -1 with errno set when it
// cannot be opened or is not a regular file.
int open_lock_file(const char *file, int flags) {
    const int base = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int i = 0; i < kLockOpenTries; ++i) {
        // Below the root neither open follows a link: a lock file that is
        // one fails (ELOOP), and nothing is created where it points.
        int fd = at_open(file, flags | O_CREAT | base, 0600);
        if (fd < 0 && errno == EEXIST) fd = at_open(file, flags | base);
        if (fd < 0) {
            if (errno == EINTR || errno == EEXIST || errno == ESTALE) continue;
            // Gone between the two opens: create it again.
            if (errno == ENOENT && i > 0) continue;
            return -1;
        }
        struct stat sb;
        const bool have = fstat(fd, &sb) == 0;
        if (!have || !S_ISREG(sb.st_mode)) {
            int err = !have ? errno : S_ISDIR(sb.st_mode) ? EISDIR : EINVAL;
            close(fd);
            errno = err;
            return -1;
        }
        // A second name that another account gave a file of its own: locking
        // and stamping it would change that file, with this process's rights
        // (a hard link the directory's owner made to a file of root's). A
        // copy made with hard links (cp -al) keeps one owner and still locks.
        if (sb.st_nlink > 1 && !same_owner_as_dir(file, sb)) {
            close(fd);
            errno = EMLINK;
            return -1;
        }
        return fd;
    }
    return -1;
}

// Whether the directory the lock belongs to is absent (or not a directory).
bool dir_absent(const std::string &dir) {
    struct stat sb;
    if (stat_path(dir.c_str(), &sb) != 0) return errno == ENOENT || errno == ENOTDIR;
    return !S_ISDIR(sb.st_mode);
}
}  // namespace

int create_lock_file(const char *dir) {
    std::string file = in_dir(dir, names::kLockFile);
    int fd = open_lock_file(file.c_str(), O_RDONLY);
    if (fd < 0) return -1;
    close(fd);
    return 0;
}

DirLock::DirLock(std::string dir) : dir_(std::move(dir)) {
    LockEntry *e;
    {
        std::lock_guard<std::mutex> g(s_locks_mu);
        auto &slot = s_locks[dir_];
        if (!slot) slot = std::make_unique<LockEntry>();
        e = slot.get();
        ++e->users;
    }
    e->mu.lock();
    std::string file = in_dir(dir_, names::kLockFile);
    fd_ = open_lock_file(file.c_str(), O_RDONLY);
    if (fd_ < 0) {
        err_ = errno;
        if ((err_ == ENOENT || err_ == ENOTDIR) && dir_absent(dir_)) missing_ = true;
        // A lock path over the platform's limit: every path of the user's
        // data is longer still, so nothing can be written there, and the
        // operation fails as it does on a missing directory, on its own.
        if (err_ == ENAMETOOLONG) missing_ = true;
        return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        err_ = errno;
        close(fd_);
        fd_ = -1;
        break;
    }
}

// A writer's lock file is a step below the operation, worded as the file
// steps are ("read failed: <path> (<reason>)").
bool DirLock::ready() const {
    if (fd_ >= 0 || missing_) return true;
    fail(VAULT_E_LOCK, err_, "lock failed: %s/" VS_LOCK_FILE " (%s)", dir_.c_str(), std::strerror(err_));
    return false;
}

namespace {
int64_t mtime_ms(const struct stat &sb) {
    return static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000 + sb.st_mtim.tv_nsec / 1000000;
}
}  // namespace

bool user_revision(const std::string &dir, int64_t &ms) {
    struct stat sb;
    if (at_stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
    int64_t best = mtime_ms(sb);
    for (std::string_view sub : {names::kCiphersDir, names::kTrashDir, names::kLockFile}) {
        if (at_stat(in_dir(dir, sub).c_str(), &sb) == 0) best = std::max(best, mtime_ms(sb));
    }
    ms = best;
    return true;
}

// The kernel stamps a directory with its coarse clock, so two changes in one
// tick leave the same times, and a clock set back stamps older ones. The lock
// file is touched by nothing else: set to a millisecond past the latest
// stamp (or to now when later), it makes every change move the revision.
void DirLock::mark_changed() noexcept {
    if (fd_ < 0) return;
    int64_t prev = 0;
    try {
        if (!user_revision(dir_, prev)) return;
    } catch (const std::bad_alloc &) {
        return;  // no memory to read the revision: the change's own stamps stay
    }
    const timespec now = real_time();
    int64_t next = std::max(static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000, prev + 1);
    const timespec times[2] = {{0, UTIME_OMIT}, {next / 1000, (next % 1000) * 1000000}};
    futimens(fd_, times);
}

DirLock::~DirLock() {
    if (fd_ >= 0) close(fd_);  // closing the descriptor releases the flock
    std::lock_guard<std::mutex> g(s_locks_mu);
    auto it = s_locks.find(dir_);
    LockEntry *e = it->second.get();
    e->mu.unlock();
    if (--e->users == 0) s_locks.erase(it);
}

}  // namespace vs

using namespace vs;

namespace {
// Locks taken through vault_user_lock, per thread, by user directory.
thread_local std::map<std::string, std::unique_ptr<vs::DirLock>> s_held;

// A lock on dir for a hold through the interface, which promises more than
// the writers' lock: it is held across processes, or it is not taken (null,
// with the message). The hold is the operation "lock", so its failure reads
// "lock: failed: ..." as every operation's messages begin with its name.
std::unique_ptr<vs::DirLock> hold(const std::string &dir) {
    auto lock = std::make_unique<vs::DirLock>(dir);
    if (lock->shared_with_processes()) return lock;
    fail(VAULT_E_LOCK, lock->open_error(), "lock: failed: %s/" VS_LOCK_FILE " (%s)", dir.c_str(),
         std::strerror(lock->open_error()));
    return nullptr;
}
}  // namespace

extern "C" VS_API int32_t vault_user_lock(const char *user_id) {
    return guarded<int32_t>(-1, [&] {
        Root root = root_and_ids("lock: bad user id", {user_id});
        if (!root) return -1;
        const std::string dir = user_dir_of(*root, user_id);
        if (s_held.count(dir)) {
            fail(VAULT_E_LOCK, 0, "lock: already held");
            return -1;
        }
        struct stat sb;
        if (int err = stat_path(dir.c_str(), &sb) != 0 ? errno : S_ISDIR(sb.st_mode) ? 0 : ENOTDIR) {
            fail(VAULT_E_NOT_FOUND, err, "lock: not found");
            return 1;
        }
        auto lock = hold(dir);
        if (!lock) return -1;
        s_held.emplace(dir, std::move(lock));
        return 0;
    });
}

// The store-wide lock that registration takes, held by this thread through
// vault_storage_lock_registrations, with the users directory it was taken on.
thread_local std::unique_ptr<vs::DirLock> s_registrations;

extern "C" VS_API int32_t vault_storage_lock_registrations(void) {
    return guarded<int32_t>(-1, [&] {
        Root root = root_and_ids("lock: not initialized", {});
        if (!root) return -1;
        if (s_registrations) {
            fail(VAULT_E_LOCK, 0, "lock: already held");
            return -1;
        }
        s_registrations = hold(in_dir(*root, names::kUsersDir));
        if (!s_registrations) return -1;
        return 0;
    });
}

extern "C" VS_API int32_t vault_storage_unlock_registrations(void) {
    return guarded<int32_t>(-1, [&] {
        if (!s_registrations) {
            fail(VAULT_E_NOT_FOUND, 0, "unlock: not held");
            return 1;
        }
        s_registrations.reset();
        return 0;
    });
}

extern "C" VS_API int32_t vault_user_unlock(const char *user_id) {
    return guarded<int32_t>(-1, [&] {
        Root root = root_and_ids("unlock: bad user id", {user_id});
        if (!root) return -1;
        if (s_held.erase(user_dir_of(*root, user_id)) == 0) {
            fail(VAULT_E_NOT_FOUND, 0, "unlock: not held");
            return 1;
        }
        return 0;
    });
}
