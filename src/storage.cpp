// Storage foundation: the last-error buffer, whole-file read and atomic
// write, directory creation, UUIDs, the storage root and its lifecycle, the
// path builders, the identifier rule and the writer locks.
#include "internal.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <map>
#include <vector>
#include <unordered_map>

namespace vs {
namespace {

// How often a status, an open or a whole read starts again from the path
// while a shared file system reports the handle stale (another host has
// just replaced the file).
constexpr int kStaleTries = 4;

// ---- Errors ----------------------------------------------------------------
thread_local char s_error[kErrorCap] = "OK";
thread_local int32_t s_code = VAULT_E_NONE;
thread_local int32_t s_errno = 0;

void record(int32_t code, int err, const char *fmt, va_list ap) {
    std::vsnprintf(s_error, sizeof s_error, fmt, ap);
    s_code = code;
    if (err != kKeepErrno) s_errno = err;
}

// ---- Root --------------------------------------------------------------------
std::mutex s_root_mu;
Root s_root;

constexpr char kDefaultConfig[] = "{\"title\":\"Fernwick\",\"allow_registrations\":true}";

// ---- Random device -----------------------------------------------------------
// Read unbuffered so that a forked child never inherits random bytes that the
// parent has read ahead; guarded so that threads share one descriptor.
std::mutex s_random_mu;
int s_random_fd = -1;

// Last-resort generator: seeded from the clock, the process id, an address
// and a counter, so that neither another run nor another process repeats it.
uint64_t splitmix(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void fallback_random(unsigned char out[16]) {
    if (getrandom(out, 16, 0) == 16) return;
    static uint64_t counter = 0;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    uint64_t state = static_cast<uint64_t>(ts.tv_sec) * 1000000007ull ^
                     static_cast<uint64_t>(ts.tv_nsec) ^
                     (static_cast<uint64_t>(getpid()) << 32) ^
                     reinterpret_cast<uintptr_t>(&state) ^ (++counter * 0xD1B54A32D192ED03ull);
    uint64_t a = splitmix(state), b = splitmix(state);
    std::memcpy(out, &a, 8);
    std::memcpy(out + 8, &b, 8);
}

void random_bytes(unsigned char out[16]) {
    std::lock_guard<std::mutex> g(s_random_mu);
    if (s_random_fd < 0) s_random_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (s_random_fd < 0) {
        fallback_random(out);
        return;
    }
    ssize_t n = read(s_random_fd, out, 16);
    if (n != 16) {
        close(s_random_fd);
        s_random_fd = -1;
        fallback_random(out);
    }
}

// The directory that holds path: its text up to the last "/", or ".".
std::string parent_dir(const char *path) {
    const char *slash = std::strrchr(path, '/');
    if (!slash) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<std::size_t>(slash - path));
}

// Creates the temporary sibling exclusively. Two writers of one target in
// one second would share "<target>.tmp.<seconds>", and a crash can leave such
// a file behind; a counter after the name then picks a free one. Returns the
// descriptor, or -1 with errno set and tmp holding the name last tried.
int open_temp(const char *path, char *tmp, std::size_t cap) {
    const int secs = static_cast<int32_t>(std::time(nullptr));
    std::snprintf(tmp, cap, "%s.tmp.%d", path, secs);
    for (int n = 1, stale = 0;; ++n) {
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // A stale handle of the directory on a shared file system: again.
        if (fd < 0 && errno == ESTALE && ++stale < kStaleTries) continue;
        if (fd >= 0 || errno != EEXIST || n > 10000) return fd;
        std::snprintf(tmp, cap, "%s.tmp.%d.%d", path, secs, n);
    }
}

// ---- Writer locks ----------------------------------------------------------------
struct LockEntry {
    std::mutex mu;
    int users = 0;
};
std::mutex s_locks_mu;
std::unordered_map<std::string, std::unique_ptr<LockEntry>> s_locks;

}  // namespace

void sync_dir_of(const char *path) {
    Fd dir(open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) fsync(dir.get());
}

bool read_file(const char *path, FileText &out) {
    char *buf = nullptr;
    uint64_t len = 0;
    if (vs_read_file(path, &buf, &len) != 0) return false;
    out.data.reset(buf);
    out.len = static_cast<std::size_t>(len);
    return true;
}

namespace {
// Opens a data file for reading without blocking, whatever stands at the
// path, and takes the status of what was opened: a FIFO must not hang the
// call, a device must not stream without end. The descriptor, or -1 with
// the reason in err (a directory is EISDIR, any other non-regular file
// EINVAL).
int open_regular(const char *path, struct stat &sb, int &err) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        err = errno;
        return -1;
    }
    if (fstat(fd, &sb) != 0) {
        err = errno;
    } else if (!S_ISREG(sb.st_mode)) {
        err = S_ISDIR(sb.st_mode) ? EISDIR : EINVAL;
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

// Runs one whole read of path (attempt returns 0, the errno of a failed
// step, or -1 after recording a failure of its own), from a fresh open
// again while the failure is ESTALE. Records "read failed: <path>
// (<reason>)" for an errno.
template <typename F>
bool read_retrying(const char *path, F &&attempt) {
    int err = 0;
    for (int i = 0; i < kStaleTries; ++i) {
        err = attempt();
        if (err != ESTALE) break;
    }
    if (err > 0) fail(code_of_errno(err), err, "read failed: %s (%s)", path, std::strerror(err));
    return err == 0;
}

// The scratch buffer of read_scratch, per thread. Buffers above kKeep are
// released when the exported call that grew them ends.
constexpr std::size_t kScratchInitial = std::size_t(1) << 16;
constexpr std::size_t kScratchKeep = std::size_t(1) << 22;
thread_local std::unique_ptr<char[]> t_scratch;
thread_local std::size_t t_scratch_cap = 0;
thread_local int t_call_depth = 0;

// Makes room for at least need bytes, keeping the first n. False when out
// of memory (recorded).
bool scratch_reserve(std::size_t need, std::size_t n) {
    if (t_scratch_cap >= need) return true;
    std::size_t grown = t_scratch_cap ? t_scratch_cap : kScratchInitial;
    while (grown < need) grown *= 2;
    std::unique_ptr<char[]> bigger(new (std::nothrow) char[grown]);
    if (!bigger) {
        fail(VAULT_E_NO_MEMORY, ENOMEM, "out of memory");
        return false;
    }
    if (n) std::memcpy(bigger.get(), t_scratch.get(), n);
    t_scratch = std::move(bigger);
    t_scratch_cap = grown;
    return true;
}
}  // namespace

int stat_path(const char *path, struct stat *sb) {
    int rc = stat(path, sb);
    for (int i = 1; rc != 0 && errno == ESTALE && i < kStaleTries; ++i) rc = stat(path, sb);
    return rc;
}

int access_path(const char *path) {
    int rc = access(path, F_OK);
    for (int i = 1; rc != 0 && errno == ESTALE && i < kStaleTries; ++i) rc = access(path, F_OK);
    return rc;
}

DIR *open_dir(const char *path) {
    DIR *d = opendir(path);
    for (int i = 1; !d && errno == ESTALE && i < kStaleTries; ++i) d = opendir(path);
    return d;
}

CallScope::CallScope() { ++t_call_depth; }

CallScope::~CallScope() {
    if (--t_call_depth == 0 && t_scratch_cap > kScratchKeep) {
        t_scratch.reset();
        t_scratch_cap = 0;
    }
}

// The scan of a sync or a lookup reads file after file: one reusable buffer
// per thread and a plain open, read, close spare an allocation per file.
// The buffer is sized from the file's status, so a file that does not grow
// meanwhile is read by one call; a read that does not fill the buffer has
// reached the end.
bool read_scratch(const char *path, std::string_view &out, std::size_t limit, bool *over) {
    std::size_t n = 0;
    bool too_large = false;
    const bool ok = read_retrying(path, [&]() -> int {
        n = 0;
        too_large = false;
        struct stat sb;
        int err = 0;
        Fd fd(open_regular(path, sb, err));
        if (!fd) return err;
        const std::size_t size = static_cast<std::size_t>(sb.st_size);
        if (over && size > limit) {
            too_large = true;
            return 0;
        }
        if (!scratch_reserve(size + 2, 0)) return -1;
        for (;;) {
            if (t_scratch_cap - n < 2 && !scratch_reserve(t_scratch_cap * 2, n)) return -1;
            ssize_t got = read(fd.get(), t_scratch.get() + n, t_scratch_cap - 1 - n);
            if (got < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            n += static_cast<std::size_t>(got);
            if (over && n > limit) {
                too_large = true;  // grew past the limit while being read
                return 0;
            }
            if (got == 0 || n < t_scratch_cap - 1) return 0;
        }
    });
    if (!ok) return false;
    if (over) *over = too_large;
    if (too_large) {
        out = std::string_view("", 0);
        return true;
    }
    t_scratch[n] = '\0';
    out = std::string_view(t_scratch.get(), n);
    return true;
}

void copy_text(char *buf, std::size_t cap, std::string_view text) {
    std::size_t n = text.empty() ? 0 : strnlen(text.data(), std::min(text.size(), cap - 1));
    if (n) std::memcpy(buf, text.data(), n);
    buf[n] = '\0';
}

Root root_acquire() {
    std::lock_guard<std::mutex> g(s_root_mu);
    if (!s_root || s_root->empty()) return nullptr;
    return s_root;
}

int user_dir(char *out, std::size_t cap, const std::string &root, const char *uid) {
    return std::snprintf(out, cap, "%s/users/%s", root.c_str(), uid);
}

std::string user_dir_of(const std::string &root, const char *uid) {
    char dir[kPathUserDir];
    user_dir(dir, sizeof dir, root, uid);
    return dir;
}

void profile_path(char *out, std::size_t cap, const std::string &root, const char *uid) {
    char dir[kPathUserDir];
    user_dir(dir, sizeof dir, root, uid);
    std::snprintf(out, cap, "%s/profile.json", dir);
}

void folders_path(char *out, std::size_t cap, const std::string &root, const char *uid) {
    char dir[kPathUserDir];
    user_dir(dir, sizeof dir, root, uid);
    std::snprintf(out, cap, "%s/folders.json", dir);
}

void cipher_path(char *out, std::size_t cap, const std::string &root, const char *uid,
                 const char *cid, int in_trash) {
    char dir[kPathUserDir];
    user_dir(dir, sizeof dir, root, uid);
    std::snprintf(out, cap, in_trash ? "%s/trash/%s.json" : "%s/ciphers/%s.json", dir, cid);
}

char *dup_text(const char *data, std::size_t len) {
    char *p = static_cast<char *>(std::malloc(len + 1));
    if (!p) return nullptr;
    if (len) std::memcpy(p, data, len);
    p[len] = '\0';
    return p;
}

std::string json_escape(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size() + 8);
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out;
}

int32_t code_of_errno(int err) {
    switch (err) {
    case ENOSPC:
    case EDQUOT: return VAULT_E_NO_SPACE;
    case ENOMEM: return VAULT_E_NO_MEMORY;
    case ENOENT:
    case ENOTDIR: return VAULT_E_NOT_FOUND;
    default: return VAULT_E_IO;
    }
}

ErrorRecord error_record() { return ErrorRecord{s_error, s_code, s_errno}; }

void restore_error(const ErrorRecord &r) {
    std::snprintf(s_error, sizeof s_error, "%s", r.message.c_str());
    s_code = r.code;
    s_errno = r.err;
}

void fail(int32_t code, int err, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record(code, err, fmt, ap);
    va_end(ap);
}

void restate(const char *text) { std::snprintf(s_error, sizeof s_error, "%s", text); }

Root root_and_ids(const char *message, std::initializer_list<const char *> ids) {
    Root root = root_acquire();
    if (!root) {
        fail(VAULT_E_NOT_INITIALIZED, 0, "%s", message);
        return nullptr;
    }
    for (const char *id : ids) {
        if (!vs_id_safe(id)) {
            fail(VAULT_E_BAD_ID, 0, "%s", message);
            return nullptr;
        }
    }
    return root;
}

namespace {
constexpr int kLockOpenTries = 50;

// Opens (creating when missing) a lock file without blocking on whatever
// stands there. Read access is all that flock needs, and it still opens on
// a store mounted read-only. Shared file systems can report EEXIST to an
// O_CREAT open when another host creates the file at the same moment; the
// file is then there, so it is opened again. -1 with errno set when it
// cannot be opened or is not a regular file.
int open_lock_file(const char *file, int flags) {
    const int base = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    for (int i = 0; i < kLockOpenTries; ++i) {
        int fd = open(file, flags | O_CREAT | base, 0600);
        if (fd < 0 && errno == EEXIST) fd = open(file, flags | base);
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
    std::string file = std::string(dir) + "/.lock";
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
    std::string file = dir_ + "/.lock";
    fd_ = open_lock_file(file.c_str(), O_RDONLY);
    if (fd_ < 0) {
        err_ = errno;
        if ((err_ == ENOENT || err_ == ENOTDIR) && dir_absent(dir_)) missing_ = true;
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

bool DirLock::ready() const {
    if (fd_ >= 0 || missing_) return true;
    fail(VAULT_E_LOCK, err_, "lock failed: %s/.lock (%s)", dir_.c_str(), std::strerror(err_));
    return false;
}

namespace {
int64_t mtime_ms(const struct stat &sb) {
    return static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000 + sb.st_mtim.tv_nsec / 1000000;
}
}  // namespace

bool user_revision(const std::string &dir, int64_t &ms) {
    struct stat sb;
    if (stat(dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
    int64_t best = mtime_ms(sb);
    for (const char *sub : {"/ciphers", "/trash", "/.lock"}) {
        if (stat((dir + sub).c_str(), &sb) == 0) best = std::max(best, mtime_ms(sb));
    }
    ms = best;
    return true;
}

// The kernel stamps a directory with its coarse clock, so two changes in one
// tick leave the same times, and a clock set back stamps older ones. The lock
// file is touched by nothing else: set to a millisecond past the latest
// stamp (or to now when later), it makes every change move the revision.
void DirLock::mark_changed() {
    if (fd_ < 0) return;
    int64_t prev = 0;
    if (!user_revision(dir_, prev)) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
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

bool utf8_valid(std::string_view s) {
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
        else return false;
        if (n - i < len) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool profile_texts_valid(const char *op, std::initializer_list<const char *> texts) {
    for (const char *t : texts) {
        if (t && !utf8_valid(t)) {
            fail(VAULT_E_INVALID, 0, "%s: invalid utf-8", op);
            return false;
        }
    }
    return true;
}

bool cipher_entry(const char *n) {
    std::size_t len = std::strlen(n);
    return n[0] != '.' && len >= 6 && std::strcmp(n + len - 5, ".json") == 0 &&
           !std::strstr(n, ".tmp.");
}

namespace {
// Removes the entry name under the directory parent, a directory with its
// contents; depth bounds the descent.
bool remove_at(int parent, const char *name, int depth) {
    if (unlinkat(parent, name, 0) == 0 || errno == ENOENT) return true;
    if (errno != EISDIR && errno != EPERM) return false;
    if (depth == 0) {
        errno = ELOOP;
        return false;
    }
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    Fd dir_fd(fd);
    std::vector<std::string> entries;
    {
        // A stream of its own descriptor: dir_fd stays open for the unlinks.
        int dup_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (dup_fd < 0) return false;
        Dir d(fdopendir(dup_fd));
        if (!d) {
            close(dup_fd);
            return false;
        }
        while (dirent *e = readdir(d.get())) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                entries.emplace_back(e->d_name);
        }
    }
    bool ok = true;
    int err = 0;
    for (const std::string &e : entries) {
        if (!remove_at(fd, e.c_str(), depth - 1)) ok = false, err = errno;
    }
    if (!ok) {
        errno = err;
        return false;
    }
    return unlinkat(parent, name, AT_REMOVEDIR) == 0 || errno == ENOENT;
}
}  // namespace

bool remove_tree(const char *path) { return remove_at(AT_FDCWD, path, 8); }

bool stamp_users(const std::string &root, const char *changing) {
    char path[kPathUserDir];
    std::snprintf(path, sizeof path, "%s/users/.stamp", root.c_str());
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    char text[160];
    int n = changing ? std::snprintf(text, sizeof text, "%s%s\n", kStampChanging, changing)
                     : std::snprintf(text, sizeof text, "%lld.%09ld\n", static_cast<long long>(now.tv_sec),
                                     static_cast<long>(now.tv_nsec));
    return vs_atomic_write(path, text, static_cast<uint64_t>(n)) == 0;
}

void touch_users_stamp(const std::string &root) { stamp_users(root); }

}  // namespace vs

using namespace vs;

// ---- Exported: errors ------------------------------------------------------------

// A message recorded by the host server through the exported recorder has
// no system call behind it that the library knows of.
extern "C" VS_API void vs_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record(VAULT_E_IO, 0, fmt, ap);
    va_end(ap);
}

extern "C" VS_API const char *vs_error_str(void) { return s_error; }

extern "C" VS_API const char *vault_storage_last_error(void) { return s_error; }

extern "C" VS_API int32_t vault_storage_last_error_code(void) { return s_code; }

extern "C" VS_API int32_t vault_storage_last_errno(void) { return s_errno; }

// ---- Exported: file primitives ---------------------------------------------------

// Plain descriptors rather than a stream: the same steps (open, size from
// the end position, one buffer of size + 1, read, close) without the stream's
// own buffer and its extra copy.
// Plain descriptors rather than a stream: the same steps (open, size from
// the file's status, one buffer of size + 1, read, close) without the
// stream's own buffer and its extra copy. Only a regular file is read.
extern "C" VS_API int32_t vs_read_file(const char *path, char **out_buf, uint64_t *out_len) {
    Text text;
    std::size_t n = 0;
    const bool ok = read_retrying(path, [&]() -> int {
        text.reset();
        n = 0;
        struct stat sb;
        int err = 0;
        Fd fd(open_regular(path, sb, err));
        if (!fd) return err;
        const std::size_t want = static_cast<std::size_t>(sb.st_size);
        text.reset(static_cast<char *>(std::malloc(want + 1)));
        if (!text) {
            fail(VAULT_E_NO_MEMORY, ENOMEM, "out of memory");
            return -1;
        }
        // A file that shrank meanwhile yields what was read; a read error
        // does not pass for a whole file.
        while (n < want) {
            ssize_t got = read(fd.get(), text.get() + n, want - n);
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            n += static_cast<std::size_t>(got);
        }
        return 0;
    });
    if (!ok) return -1;
    text.get()[n] = '\0';
    *out_buf = text.release();
    *out_len = n;
    return 0;
}

extern "C" VS_API int32_t vs_rename_replace(const char *src, const char *dst) {
    return std::rename(src, dst) == 0 ? 0 : -1;
}

extern "C" VS_API int32_t vs_atomic_write(const char *path, const void *data, uint64_t len) {
    char tmp[kPathUserDir];
    int fd = open_temp(path, tmp, sizeof tmp);
    if (fd < 0) {
        fail(code_of_errno(errno), errno, "open failed: %s (%s)", tmp, std::strerror(errno));
        return -1;
    }
    File f(fdopen(fd, "wb"));
    if (!f) {
        int err = errno;
        close(fd);
        std::remove(tmp);
        fail(code_of_errno(err), err, "open failed: %s (%s)", tmp, std::strerror(err));
        return -1;
    }
    // A short write, a failed flush or sync, or the stream's error indicator
    // all mean the bytes may not be on disk: never rename such a file over
    // the target.
    errno = 0;
    bool ok = len == 0 || std::fwrite(data, 1, static_cast<std::size_t>(len), f.get()) == len;
    ok = ok && std::fflush(f.get()) == 0;
    ok = ok && fsync(fileno(f.get())) == 0;
    ok = ok && !std::ferror(f.get());
    if (!ok) {
        int err = errno ? errno : EIO;
        f.reset();
        std::remove(tmp);
        fail(code_of_errno(err), err, "write failed: %s (%s)", path, std::strerror(err));
        return -1;
    }
    if (std::fclose(f.release()) != 0) {
        int err = errno;
        std::remove(tmp);
        fail(code_of_errno(err), err, "close failed: %s", path);
        return -1;
    }
    if (vs_rename_replace(tmp, path) != 0) {
        int err = errno;
        std::remove(tmp);
        fail(code_of_errno(err), err, "rename failed: %s -> %s", tmp, path);
        return -1;
    }
    sync_dir_of(path);
    return 0;
}

extern "C" VS_API int32_t vs_mkdir(const char *path) {
    if (access(path, F_OK) == 0) return 0;
    if (mkdir(path, 0700) == 0 || errno == EEXIST) return 0;
    fail(code_of_errno(errno), errno, "mkdir failed: %s (%s)", path, std::strerror(errno));
    return -1;
}

extern "C" VS_API int32_t vs_uuid_generate(char *out) {
    unsigned char b[16];
    random_bytes(b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::snprintf(out, kIdCap,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return 0;
}

extern "C" int32_t vs_cat_path(char *out, uint64_t cap, const char *a, const char *b) {
    std::size_t la = std::strlen(a), lb = std::strlen(b);
    if (la + lb + 1 > cap) return -1;
    std::memmove(out, a, la);
    std::memcpy(out + la, b, lb + 1);
    return 0;
}

// ---- Exported: root and paths ----------------------------------------------------

extern "C" VS_API int32_t vault_storage_init(const char *root) {
    if (!root || !*root) {
        fail(VAULT_E_INVALID, 0, "init: empty root");
        return -1;
    }
    Root fresh;
    {
        std::lock_guard<std::mutex> g(s_root_mu);
        s_root.reset();
        try {
            s_root = std::make_shared<const std::string>(root);
        } catch (...) {
            fail(VAULT_E_NO_MEMORY, ENOMEM, "init: out of memory");
            return -1;
        }
        fresh = s_root;
    }
    char path[kPathUserDir];
    if (vs_mkdir(fresh->c_str()) != 0) return -1;
    std::snprintf(path, sizeof path, "%s/users", fresh->c_str());
    if (vs_mkdir(path) != 0) return -1;
    // The registration lock is made here, before registrations race to
    // create it. A store that cannot take it yet (read-only, say) still
    // starts; registration then fails on the lock.
    create_lock_file(path);
    std::snprintf(path, sizeof path, "%s/config.json", fresh->c_str());
    if (access(path, F_OK) == 0) return 0;
    return vs_atomic_write(path, kDefaultConfig, sizeof kDefaultConfig - 1) == 0 ? 0 : -1;
}

extern "C" VS_API void vault_storage_cleanup(void) {
    std::lock_guard<std::mutex> g(s_root_mu);
    s_root.reset();
}

extern "C" VS_API int32_t vs_user_dir(char *out, uint64_t cap, const char *user_id) {
    Root r = root_acquire();
    return user_dir(out, cap, r ? *r : std::string(), user_id);
}

extern "C" VS_API void vs_profile_path(char *out, uint64_t cap, const char *user_id) {
    Root r = root_acquire();
    profile_path(out, cap, r ? *r : std::string(), user_id);
}

extern "C" VS_API void vs_folders_path(char *out, uint64_t cap, const char *user_id) {
    Root r = root_acquire();
    folders_path(out, cap, r ? *r : std::string(), user_id);
}

extern "C" VS_API void vs_cipher_path(char *out, uint64_t cap, const char *user_id,
                                      const char *cipher_id, int32_t in_trash) {
    Root r = root_acquire();
    cipher_path(out, cap, r ? *r : std::string(), user_id, cipher_id, in_trash);
}

extern "C" int32_t vs_id_safe(const char *s) {
    if (!s) return 0;
    return id_safe(std::string_view(s, strnlen(s, kIdMaxLen + 1))) ? 1 : 0;
}

namespace {
std::mutex s_maps_mu;
std::unordered_map<void *, std::size_t> s_maps;
}  // namespace

bool vs::map_register(void *p, std::size_t size) {
    try {
        std::lock_guard<std::mutex> g(s_maps_mu);
        s_maps.emplace(p, size);
        return true;
    } catch (...) {
        return false;
    }
}

bool vs::map_release(void *p) {
    std::size_t size;
    {
        std::lock_guard<std::mutex> g(s_maps_mu);
        auto it = s_maps.find(p);
        if (it == s_maps.end()) return false;
        size = it->second;
        s_maps.erase(it);
    }
    munmap(p, size);
    return true;
}

extern "C" VS_API void vault_free(void *text) {
    if (text && !map_release(text)) std::free(text);
}

// ---- Exported: the writer lock -------------------------------------------------

namespace {
// Locks taken through vault_user_lock, per thread, by user directory.
thread_local std::map<std::string, std::unique_ptr<vs::DirLock>> s_held;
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
        auto lock = std::make_unique<DirLock>(dir);
        if (!lock->shared_with_processes()) {
            fail(VAULT_E_LOCK, lock->open_error(), "lock: failed: %s/.lock (%s)", dir.c_str(),
                 std::strerror(lock->open_error()));
            return -1;
        }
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
        const std::string users = *root + "/users";
        auto lock = std::make_unique<DirLock>(users);
        if (!lock->shared_with_processes()) {
            fail(VAULT_E_LOCK, lock->open_error(), "lock: failed: %s/.lock (%s)", users.c_str(),
                 std::strerror(lock->open_error()));
            return -1;
        }
        s_registrations = std::move(lock);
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
