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
#include <condition_variable>
#include <mutex>
#include <sys/file.h>
#include <unordered_map>

namespace vs {
namespace {

// The writers of one directory in this process are served in the order
// they came: each draws a ticket and waits for its turn, so that none of
// them waits while later ones go by (the flock across processes keeps no
// order of its own).
struct LockEntry {
    std::mutex mu;
    std::condition_variable turn;
    uint64_t next = 0;     // the ticket the next writer draws
    uint64_t serving = 0;  // the ticket whose writer holds the lock
    int users = 0;
    void lock() {
        std::unique_lock<std::mutex> g(mu);
        const uint64_t mine = next++;
        turn.wait(g, [&] { return serving == mine; });
    }
    // The lock when no writer holds it or waits for it; false otherwise.
    bool try_lock() {
        std::lock_guard<std::mutex> g(mu);
        if (serving != next) return false;
        ++next;
        return true;
    }
    void unlock() {
        {
            std::lock_guard<std::mutex> g(mu);
            ++serving;
        }
        turn.notify_all();
    }
};
using LockTable = std::unordered_map<std::string, std::unique_ptr<LockEntry>>;
LockTable s_locks;
uint64_t s_generation = 0;

// A child leaves the parent's table behind whole, whether or not a thread
// was changing it: its entries may be held or awaited by threads that do
// not exist here. A lock taken before the fork (a hold of the thread that
// forked) sees the generation change and lets its leaked entry be.
void renew_table(void *, bool) noexcept {
    renew_in_place(s_locks);
    ++s_generation;
}
ForkMutex s_locks_mu{&renew_table};

}  // namespace

// The holds (Span::hold) with an open lock file, each with its thread. The
// mutex covers the open of a hold's lock file and its closing, so that a
// fork, which takes it, finds every open one listed; nothing else is
// locked under it.
struct HeldLocks {
    static constinit pthread_mutex_t mu;
    static constinit DirLock *head;
    static constinit pthread_once_t once;
    static thread_local char thread;  // its address names the thread

    static void link(DirLock *l) noexcept {
        l->thread_ = &thread;
        l->next_hold_ = head;
        if (head) head->prev_hold_ = l;
        head = l;
    }
    static void unlink(DirLock *l) noexcept {
        if (l->prev_hold_)
            l->prev_hold_->next_hold_ = l->next_hold_;
        else
            head = l->next_hold_;
        if (l->next_hold_) l->next_hold_->prev_hold_ = l->prev_hold_;
        l->prev_hold_ = l->next_hold_ = nullptr;
    }
    static void prepare() noexcept { pthread_mutex_lock(&mu); }
    static void parent() noexcept { pthread_mutex_unlock(&mu); }
    // The child closes its copies of the other threads' holds: those
    // threads are not here to release them, and the copy would keep the
    // parent's lock held after the parent let it go.
    static void child() noexcept {
        for (DirLock *l = head, *next; l; l = next) {
            next = l->next_hold_;
            if (l->thread_ == &thread) continue;
            close(l->fd_);
            l->fd_ = -1;
            unlink(l);
        }
        pthread_mutex_unlock(&mu);
    }
    static void install() noexcept { pthread_atfork(&prepare, &parent, &child); }
};
constinit pthread_mutex_t HeldLocks::mu = PTHREAD_MUTEX_INITIALIZER;
constinit DirLock *HeldLocks::head = nullptr;
constinit pthread_once_t HeldLocks::once = PTHREAD_ONCE_INIT;
thread_local char HeldLocks::thread = 0;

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

DirLock::DirLock(std::string dir, Span span) : dir_(std::move(dir)), span_(span) {
    const std::string file = in_dir(dir_, names::kLockFile);  // before any lock: it may throw
    LockEntry *e;
    {
        std::lock_guard<ForkMutex> g(s_locks_mu);
        auto &slot = s_locks[dir_];
        if (!slot) slot = std::make_unique<LockEntry>();
        e = slot.get();
        ++e->users;
        generation_ = s_generation;
    }
    if (span_ != Span::attempt) {
        e->lock();
    } else if (!e->try_lock()) {
        entered_ = false;
        err_ = EWOULDBLOCK;
        return;
    }
    if (span_ == Span::hold) {
        pthread_once(&HeldLocks::once, &HeldLocks::install);
        pthread_mutex_lock(&HeldLocks::mu);
        fd_ = open_lock_file(file.c_str(), O_RDONLY);
        err_ = errno;
        if (fd_ >= 0) HeldLocks::link(this);
        pthread_mutex_unlock(&HeldLocks::mu);
    } else {
        fd_ = open_lock_file(file.c_str(), O_RDONLY);
        err_ = errno;
    }
    if (fd_ < 0) {
        if ((err_ == ENOENT || err_ == ENOTDIR) && dir_absent(dir_)) missing_ = true;
        // A lock path over the platform's limit: every path of the user's
        // data is longer still, so nothing can be written there, and the
        // operation fails as it does on a missing directory, on its own.
        if (err_ == ENAMETOOLONG) missing_ = true;
        return;
    }
    err_ = 0;
    while (flock(fd_, span_ == Span::attempt ? LOCK_EX | LOCK_NB : LOCK_EX) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        close_lock();
        err_ = err;
        break;
    }
}

// A lock of one call ends with an explicit unlock, for a child forked while
// it was held shares the open file; a hold ends with the close alone, so
// that a child of the thread that took it keeps the hold it inherited.
void DirLock::close_lock() noexcept {
    if (fd_ < 0) return;
    if (span_ != Span::hold) {
        flock(fd_, LOCK_UN);
        close(fd_);
    } else {
        pthread_mutex_lock(&HeldLocks::mu);
        HeldLocks::unlink(this);
        close(fd_);
        pthread_mutex_unlock(&HeldLocks::mu);
    }
    fd_ = -1;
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

// The revision a lock file holds as its text, "<ms> <ms>\n": written where
// the file system cuts the times it keeps to whole seconds (or two, on
// FAT), since there a modification time cannot carry milliseconds. The
// value is written twice, so that a read that meets the write half done
// (the kernel does not make them exclusive) is told from a whole one.
constexpr std::size_t kStampTextCap = 64;

int stamp_text(char (&out)[kStampTextCap], int64_t ms) {
    return std::snprintf(out, sizeof out, "%lld %lld\n", static_cast<long long>(ms), static_cast<long long>(ms));
}

// The value of such a text, or -1 when it is none.
int64_t stamp_of(const char *text, std::size_t n) {
    long long a = -1, b = -2;
    char end = 0;
    std::string_view t(text, n);
    if (t.size() < 4 || t.back() != '\n') return -1;
    if (std::sscanf(text, "%lld %lld%c", &a, &b, &end) != 3 || a != b || a < 0 || end != '\n') return -1;
    return a;
}

// The revision in the text of the lock file file (sb its status), -1 when
// it holds none. An empty file, as every lock file starts, is not read.
int64_t stamp_in_file(const char *file, const struct stat &sb) {
    if (!S_ISREG(sb.st_mode) || sb.st_size <= 0 || sb.st_size >= static_cast<off_t>(kStampTextCap)) return -1;
    Fd fd(at_open(file, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return -1;
    char text[kStampTextCap];
    ssize_t n;
    do {
        n = pread(fd.get(), text, sizeof text - 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return -1;
    text[n] = '\0';
    return stamp_of(text, static_cast<std::size_t>(n));
}
}  // namespace

bool user_revision(const std::string &dir, int64_t &ms) {
    struct stat sb;
    if (at_stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
    int64_t best = mtime_ms(sb);
    for (std::string_view sub : {names::kCiphersDir, names::kTrashDir}) {
        if (at_stat(in_dir(dir, sub).c_str(), &sb) == 0) best = std::max(best, mtime_ms(sb));
    }
    const std::string lock = in_dir(dir, names::kLockFile);
    if (at_stat(lock.c_str(), &sb) == 0) {
        best = std::max(best, mtime_ms(sb));
        best = std::max(best, stamp_in_file(lock.c_str(), sb));
    }
    ms = best;
    return true;
}

// The kernel stamps a directory with its coarse clock, so two changes in one
// tick leave the same times, and a clock set back stamps older ones. The lock
// file is touched by nothing else: set to a millisecond past the latest
// stamp (or to now when later), it makes every change move the revision.
// Where the file system keeps whole seconds only (ext4 with small inodes,
// FAT), the time set comes back cut, and the revision goes into the file's
// text as well; a reader takes the later of the two, so that no step of
// this write, nor a stamp set ahead of the clock by hand, makes it go back.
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
    if (futimens(fd_, times) != 0) return;
    struct stat held;
    if (fstat(fd_, &held) != 0 || mtime_ms(held) >= next) return;
    write_stamp(next, held);
    futimens(fd_, times);  // the write stamped the file with the clock
}

// Writes the revision into the lock file's text, through a descriptor of its
// own (the lock's is read-only, so that the lock opens on a store mounted
// read-only), opened by name and checked to be the locked file.
void DirLock::write_stamp(int64_t ms, const struct stat &held) noexcept {
    char text[kStampTextCap];
    const int n = stamp_text(text, ms);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return;
    try {
        const std::string file = in_dir(dir_, names::kLockFile);
        Fd fd(at_open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        struct stat sb;
        if (!fd || fstat(fd.get(), &sb) != 0 || sb.st_dev != held.st_dev || sb.st_ino != held.st_ino) return;
        if (pwrite(fd.get(), text, static_cast<std::size_t>(n), 0) != n) return;
        if (sb.st_size > n && ftruncate(fd.get(), n) != 0) return;
    } catch (const std::bad_alloc &) {
        // no memory for the path: the cut time stays
    }
}

DirLock::~DirLock() {
    close_lock();
    std::lock_guard<ForkMutex> g(s_locks_mu);
    if (generation_ != s_generation) return;  // taken before a fork: its table is left behind
    auto it = s_locks.find(dir_);
    LockEntry *e = it->second.get();
    if (entered_) e->unlock();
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
    auto lock = std::make_unique<vs::DirLock>(dir, vs::DirLock::Span::hold);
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
