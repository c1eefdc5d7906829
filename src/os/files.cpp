// File primitives: whole-file reads (into a heap buffer or the calling
// thread's scratch buffer, regular files only, retried on a stale handle),
// the atomic and durable write, directory creation and removal, and the
// status calls that shared file systems make retry.
#include "os/os.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vs {
namespace {

// How often a status, an open or a whole read starts again from the path
// while a shared file system reports the handle stale (another host has
// just replaced the file).
constexpr int kStaleTries = 4;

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
    const int secs = static_cast<int32_t>(clock_secs());
    std::snprintf(tmp, cap, "%s" VS_TEMP_MARK "%d", path, secs);
    for (int n = 1, stale = 0;; ++n) {
        int fd = at_open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // A stale handle of the directory on a shared file system: again.
        if (fd < 0 && errno == ESTALE && ++stale < kStaleTries) continue;
        if (fd >= 0 || errno != EEXIST || n > 10000) return fd;
        std::snprintf(tmp, cap, "%s" VS_TEMP_MARK "%d.%d", path, secs, n);
    }
}

}  // namespace

void sync_dir_of(const char *path) noexcept {
    try {
        Fd dir(at_open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) fsync(dir.get());
    } catch (const std::bad_alloc &) {
        // Out of memory for the directory's name: its sync is skipped.
    }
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
    int fd = at_open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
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

// How long a name just listed may stay unreadable while its directory still
// names it (another host renaming a new file over it on a shared file
// system), and the most reads tried in that time; the pauses between them
// grow from a millisecond.
constexpr int64_t kListedBudgetNs = 200 * 1000000LL;
constexpr int kListedTries = 16;

int64_t monotonic_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Whether the directory that holds path still names it (a look-up of the
// name itself, not of what a link there points to). Only a definite answer
// of "no such name" counts as gone; any other failure keeps the file.
bool still_named(const char *path) {
    struct stat sb;
    for (int i = 0; i < kStaleTries; ++i) {
        if (fstatat(AT_FDCWD, path, &sb, AT_SYMLINK_NOFOLLOW) == 0) return true;
        if (errno != ESTALE) return errno != ENOENT && errno != ENOTDIR;
    }
    return true;
}

// Runs one whole read of path (attempt returns 0, the errno of a failed
// step, or -1 after recording a failure of its own), from a fresh open
// again while the failure is ESTALE. A name just taken from a directory
// listing (listed) is also read again after ENOENT: on a shared file system
// the open, and even the read of an open descriptor, can fail so while
// another host renames a new file over the name, for longer than a moment.
// The first few reads follow each other a millisecond apart; after them the
// read starts again, with growing pauses and within a bounded time, as long
// as the directory still names the file and the owner's directory is in
// place, so that a replaced file is read rather than dropped. Records
// "read failed: <path> (<reason>)" for an errno.
template <typename F>
bool read_retrying(const char *path, F &&attempt, bool listed = false, const DirMark *owner = nullptr) {
    int err = 0;
    const int tries = listed ? kListedTries : kStaleTries;
    int64_t pause_ns = 1000000;
    int64_t started = 0;
    for (int i = 0; i < tries; ++i) {
        err = attempt();
        if (err == ESTALE && i + 1 < kStaleTries) continue;
        const bool vanished = err == ENOENT || (err == ESTALE && i + 1 >= kStaleTries);
        if (!vanished || !listed || i + 1 == tries || (owner && owner->gone())) break;
        if (i + 1 >= kStaleTries) {
            if (started == 0) started = monotonic_ns();
            const int64_t left = kListedBudgetNs - (monotonic_ns() - started);
            if (left <= 0 || !still_named(path)) break;
            pause_ns = std::min<int64_t>({pause_ns * 2, 64 * 1000000LL, left});
        }
        const timespec pause{0, static_cast<long>(pause_ns)};
        nanosleep(&pause, nullptr);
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
    int rc = at_stat(path, sb);
    for (int i = 1; rc != 0 && errno == ESTALE && i < kStaleTries; ++i) rc = at_stat(path, sb);
    return rc;
}

// Below the root the entry's status stands for access(F_OK): a link there
// is not taken for what it points at.
int access_path(const char *path) {
    struct stat sb;
    auto once = [&] { return below_root(path) ? at_stat(path, &sb) : access(path, F_OK); };
    int rc = once();
    for (int i = 1; rc != 0 && errno == ESTALE && i < kStaleTries; ++i) rc = once();
    return rc;
}

int stat_entry(int dirfd, const char *name, struct stat *sb, bool follow) {
    const int flags = follow ? 0 : AT_SYMLINK_NOFOLLOW;
    int rc = fstatat(dirfd, name, sb, flags);
    for (int i = 1; rc != 0 && errno == ESTALE && i < kStaleTries; ++i) rc = fstatat(dirfd, name, sb, flags);
    return rc;
}

DIR *open_dir(const char *path) {
    DIR *d = at_opendir(path);
    for (int i = 1; !d && errno == ESTALE && i < kStaleTries; ++i) d = at_opendir(path);
    return d;
}

namespace {
// The end of the outermost exported call: a scratch buffer grown large by
// the call is released.
void release_scratch() noexcept {
    if (t_scratch_cap > kScratchKeep) {
        t_scratch.reset();
        t_scratch_cap = 0;
    }
}
[[maybe_unused]] const bool s_release_registered = at_call_end(&release_scratch);
}  // namespace

// The scan of a sync or a lookup reads file after file: one reusable buffer
// per thread and a plain open, read, close spare an allocation per file.
// The buffer is sized from the file's status, so a file that does not grow
// meanwhile is read by one call; a read that does not fill the buffer has
// reached the end.
bool read_scratch(const char *path, std::string_view &out, ReadCap *cap, bool listed,
                  const DirMark *owner) {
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
        if (cap && size > cap->bytes) {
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
            if (cap && n > cap->bytes) {
                too_large = true;  // grew past the limit while being read
                return 0;
            }
            if (got == 0 || n < t_scratch_cap - 1) return 0;
        }
    }, listed, owner);
    if (!ok) return false;
    if (cap) cap->over = too_large;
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

char *dup_text(const char *data, std::size_t len) {
    char *p = static_cast<char *>(std::malloc(len + 1));
    if (!p) return nullptr;
    if (len) std::memcpy(p, data, len);
    p[len] = '\0';
    return p;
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

bool remove_tree(const char *path) {
    Parent p(path);
    return p.ok() && remove_at(p.fd(), p.name(), 8);
}

DirMark::DirMark(const char *dir) : dir_(dir) {
    struct stat sb;
    if (stat_path(dir, &sb) == 0 && S_ISDIR(sb.st_mode)) {
        taken_ = true;
        dev_ = sb.st_dev;
        ino_ = sb.st_ino;
    }
}

bool DirMark::gone() const {
    if (!taken_) return false;
    struct stat sb;
    if (stat_path(dir_, &sb) == 0) {
        if (sb.st_dev == dev_ && sb.st_ino == ino_) return false;
    } else if (errno != ENOENT && errno != ENOTDIR) {
        return false;  // cannot tell; the walk's own reads said what they found
    }
    errno = ENOENT;
    return true;
}

}  // namespace vs

using namespace vs;

// Plain descriptors rather than a stream: the same steps (open, size from
// the file's status, one buffer of size + 1, read, close) without the
// stream's own buffer and its extra copy. Only a regular file is read.
namespace {
// vs_read_file's work, run inside the guard.
int32_t read_whole(const char *path, char **out_buf, uint64_t *out_len) {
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
}  // namespace

extern "C" VS_API int32_t vs_read_file(const char *path, char **out_buf, uint64_t *out_len) {
    return guarded<int32_t>(-1, [&] {
        if (!outs_given("read failed", {path, out_buf, out_len})) return -1;
        return read_whole(path, out_buf, out_len);
    });
}

extern "C" VS_API int32_t vs_rename_replace(const char *src, const char *dst) {
    return guarded<int32_t>(-1, [&] {
        // A null path is the bad address rename(2) would report, without
        // handing the kernel a null pointer.
        if (src && dst && at_rename(src, dst) == 0) return 0;
        const int err = src && dst ? errno : EFAULT;
        note(code_of_errno(err), err);
        errno = err;
        return -1;
    });
}

namespace vs {
namespace {
// One file of an atomic write while it is being written.
struct Pending {
    const FileWrite *w;
    char tmp[kPathUserDir];
    File f;
};

// Removes the temporary files of an atomic write that stopped.
void discard(Pending *p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        p[i].f.reset();
        at_unlink(p[i].tmp);
    }
}
}  // namespace

// Each step is taken for every file before the next, so that the kernel
// writes out the data of all of them and commits them in one go rather
// than one journal commit per file.
int atomic_write_all(const FileWrite *files, std::size_t n, bool sync_parent, bool sync_data) {
    std::unique_ptr<Pending[]> p(new Pending[n]);
    for (std::size_t i = 0; i < n; ++i) {
        const FileWrite &w = files[i];
        p[i].w = &w;
        int fd = open_temp(w.path, p[i].tmp, sizeof p[i].tmp);
        if (fd < 0) {
            int err = errno;
            discard(p.get(), i);
            fail(code_of_errno(err), err, "open failed: %s (%s)", p[i].tmp, std::strerror(err));
            return -1;
        }
        p[i].f.reset(fdopen(fd, "wb"));
        if (!p[i].f) {
            int err = errno;
            close(fd);
            discard(p.get(), i + 1);
            fail(code_of_errno(err), err, "open failed: %s (%s)", p[i].tmp, std::strerror(err));
            return -1;
        }
        // A short write, a failed flush or sync, or the stream's error
        // indicator all mean the bytes may not be on disk: never rename
        // such a file over the target.
        errno = 0;
        bool ok = w.len == 0 || std::fwrite(w.data, 1, static_cast<std::size_t>(w.len), p[i].f.get()) == w.len;
        ok = ok && std::fflush(p[i].f.get()) == 0;
        if (ok && w.mtime) {
            const timespec times[2] = {{0, UTIME_OMIT}, *w.mtime};
            ok = futimens(fileno(p[i].f.get()), times) == 0;
        }
        if (!ok) {
            int err = errno ? errno : EIO;
            discard(p.get(), i + 1);
            fail(code_of_errno(err), err, "write failed: %s (%s)", w.path, std::strerror(err));
            return -1;
        }
    }
    // Starts the write-out of every file before waiting for the first.
    if (n > 1 && sync_data)
        for (std::size_t i = 0; i < n; ++i) sync_file_range(fileno(p[i].f.get()), 0, 0, SYNC_FILE_RANGE_WRITE);
    for (std::size_t i = 0; i < n; ++i) {
        errno = 0;
        bool ok = !sync_data || fsync(fileno(p[i].f.get())) == 0;
        ok = ok && !std::ferror(p[i].f.get());
        if (!ok) {
            int err = errno ? errno : EIO;
            discard(p.get(), n);
            fail(code_of_errno(err), err, "write failed: %s (%s)", p[i].w->path, std::strerror(err));
            return -1;
        }
        if (std::fclose(p[i].f.release()) != 0) {
            int err = errno;
            discard(p.get(), n);
            fail(code_of_errno(err), err, "close failed: %s", p[i].w->path);
            return -1;
        }
    }
    // The renames come last, in order: one that fails leaves the files
    // before it in place, as writing them one by one would.
    for (std::size_t i = 0; i < n; ++i) {
        if (vs_rename_replace(p[i].tmp, p[i].w->path) != 0) {
            int err = errno;
            for (std::size_t j = i; j < n; ++j) at_unlink(p[j].tmp);
            fail(code_of_errno(err), err, "rename failed: %s -> %s", p[i].tmp, p[i].w->path);
            return -1;
        }
    }
    if (sync_parent) sync_dir_of(files[n - 1].path);
    return 0;
}
int stage_file(const char *path, const void *data, std::size_t len, StagedFile &out) {
    out.fd.reset(open_temp(path, out.tmp, sizeof out.tmp));
    if (!out.fd) {
        const int err = errno;
        fail(code_of_errno(err), err, "open failed: %s (%s)", out.tmp, std::strerror(err));
        out.tmp[0] = '\0';  // not made: nothing to remove
        return -1;
    }
    const char *p = static_cast<const char *>(data);
    for (std::size_t left = len; left > 0;) {
        const ssize_t n = write(out.fd.get(), p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int err = n < 0 ? errno : EIO;
            drop_staged(out);
            fail(code_of_errno(err), err, "write failed: %s (%s)", path, std::strerror(err));
            return -1;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return 0;
}

int finish_staged(StagedFile &st, const char *path, bool sync_data, bool sync_parent) {
    if (sync_data && fsync(st.fd.get()) != 0) {
        const int err = errno;
        drop_staged(st);
        fail(code_of_errno(err), err, "write failed: %s (%s)", path, std::strerror(err));
        return -1;
    }
    if (close(st.fd.release()) != 0) {
        const int err = errno;
        drop_staged(st);
        fail(code_of_errno(err), err, "close failed: %s", path);
        return -1;
    }
    if (vs_rename_replace(st.tmp, path) != 0) {
        const int err = errno;
        fail(code_of_errno(err), err, "rename failed: %s -> %s", st.tmp, path);
        drop_staged(st);
        return -1;
    }
    st.tmp[0] = '\0';
    if (sync_parent) sync_dir_of(path);
    return 0;
}

void drop_staged(StagedFile &st) noexcept {
    st.fd.reset();
    if (st.tmp[0]) at_unlink(st.tmp);
    st.tmp[0] = '\0';
}

}  // namespace vs

extern "C" VS_API int32_t vs_atomic_write(const char *path, const void *data, uint64_t len) {
    return guarded<int32_t>(-1, [&] {
        if (!outs_given("write failed", {path, len ? data : ""})) return -1;
        const FileWrite one{path, data, len};
        return atomic_write_all(&one, 1, true);
    });
}

extern "C" VS_API int32_t vs_mkdir(const char *path) {
    return guarded<int32_t>(-1, [&] {
        if (!outs_given("mkdir failed", {path})) return -1;
        if (!below_root(path)) {
            if (access(path, F_OK) == 0) return 0;
        } else if (access_path(path) == 0) {
            return 0;
        } else if (errno == ELOOP) {
            // A link where a directory of the store belongs: named, not used.
            fail(code_of_errno(errno), errno, "mkdir failed: %s (%s)", path, std::strerror(errno));
            return -1;
        }
        if (at_mkdir(path, 0700) == 0 || errno == EEXIST) return 0;
        fail(code_of_errno(errno), errno, "mkdir failed: %s (%s)", path, std::strerror(errno));
        return -1;
    });
}

extern "C" int32_t vs_cat_path(char *out, uint64_t cap, const char *a, const char *b) {
    std::size_t la = std::strlen(a), lb = std::strlen(b);
    if (la + lb + 1 > cap) return -1;
    std::memmove(out, a, la);
    std::memcpy(out + la, b, lb + 1);
    return 0;
}
