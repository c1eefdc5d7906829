/*
 * vshim: an LD_PRELOAD interposer over the libc file calls the library
 * makes, to record their order and to make chosen calls fail.
 *
 * Build: libvshim.so (tests/shim/CMakeLists.txt). Use:
 *   LD_PRELOAD=/path/to/libvshim.so VSHIM_SCOPE=/tmp/x VSHIM_LOG=/tmp/log prog
 *
 * Environment (read again at every call, so a test may change it with
 * setenv between calls):
 *
 *   VSHIM_SCOPE  Substring of the paths the shim acts on. A call on a path
 *                (or on a descriptor / stream whose /proc/self/fd link)
 *                that does not contain it passes straight through, is not
 *                logged and is not counted. Unset or empty: every path.
 *                getrandom has no path and is always in scope.
 *
 *   VSHIM_LOG    File to append one line per call in scope:
 *                  <pid> TAB <op> TAB <fd> TAB <result> TAB <path> [TAB <path2>]
 *                op is the libc name (open, openat, openat2, fopen, read,
 *                fread, write, fwrite, fflush, fsync, fdatasync, close,
 *                fclose, rename, renameat, renameat2, getrandom); openat2
 *                is the system call made through syscall(2). fd is the
 *                descriptor (-1 when none); result is the call's return
 *                value (bytes or items for the data calls, the new fd for
 *                open, 0 / -1 otherwise; fopen logs its fd or -1); path is
 *                the path as resolved after the call (before it, for
 *                close and fclose; a name relative to a directory
 *                descriptor is joined to that directory's path, for the
 *                scope too); path2 is the new name of a rename.
 *                For open the flags follow as "flags=0x..." in path2.
 *
 *   VSHIM_FAIL   Comma-separated list of <class>:<n>:<errno>. The n-th call
 *                in scope of that class (counted from 1) fails with the
 *                error, given by name (EIO, ENOSPC, EACCES, ENOENT, EISDIR,
 *                EXDEV, EROFS, EDQUOT, EINVAL, ENOSYS, EAGAIN, EPERM) or
 *                number; n = 0 fails every call of the class. Classes:
 *                  open       open, open64, openat, openat64, openat2,
 *                             fopen, fopen64 (an O_PATH open resolves a
 *                             path and opens no file: it passes straight
 *                             through, as does the close of its descriptor)
 *                  read       read (returns -1), fread (delivers half the
 *                             items, sets the stream's error indicator)
 *                  write      write (returns -1), fwrite (writes half the
 *                             items, sets the error indicator)
 *                  flush      fflush (flushes nothing, sets the indicator)
 *                  fsync, fdatasync
 *                  close      close, fclose (the descriptor is closed all
 *                             the same, as Linux does)
 *                  rename     rename, renameat, renameat2
 *                  getrandom
 *                  stat       stat, lstat, fstat, fstatat, access (failed only,
 *                             never logged)
 *                  flock
 *                  opendir    opendir (failed only, never logged)
 *                Counts restart from zero whenever VSHIM_FAIL or
 *                VSHIM_SCOPE changes its value.
 *
 *   VSHIM_FULL   Substring of paths that live on a full disk: a successful
 *                open or fopen for writing of such a path keeps the new
 *                file but points its descriptor at /dev/full, so every
 *                write that reaches the kernel fails with ENOSPC, whichever
 *                way the program writes. Later calls on that descriptor
 *                resolve to "/dev/full" and fall outside the scope.
 *
 *   VSHIM_NO_OPENAT2  Non-empty: openat2 through syscall(2) fails with the
 *                error it names (ENOSYS as a kernel without it, EPERM as a
 *                seccomp filter answers), for every path; not counted.
 *
 *   VSHIM_LATE_EVENTS  Non-empty: a read of an inotify descriptor finds
 *                nothing yet (EAGAIN) and leaves the events queued, as when
 *                the kernel reports a change of a directory long after the
 *                change moved its times (a slow rename on a disk mounted
 *                with dirsync). Not counted, not logged, whatever the scope.
 *
 *   VSHIM_HOLD_UNLINK, VSHIM_HOLD_FILE  An unlinkat of a path that contains
 *                the first waits while the file named by the second exists
 *                (at most 10 s in all in a process): a removal that takes
 *                as long as the test wants. Not counted, not logged.
 *
 *   VSHIM_STAT_SECONDS  Non-empty: stat, lstat, fstat and fstatat results
 *                of paths in scope keep whole seconds only (nanoseconds
 *                0), and the times futimens and utimensat set on them are
 *                cut to whole seconds before they are kept (UTIME_NOW and
 *                UTIME_OMIT pass as they are), as on a file system without
 *                finer timestamps.
 *
 *   VSHIM_TRACE  File to append one record per call in scope that changes
 *                the file system or makes it durable, in the order the calls
 *                took effect (a lock is held across each such call and its
 *                record; a flush takes the lock only to note where it
 *                started and to append). Successful calls only: a failed
 *                one changed nothing. One line a record, fields by TAB:
 *                  <seq> TAB <op> TAB <path> TAB <path2 or -> TAB <ino> TAB
 *                  <a> TAB <b> TAB <hex data or ->
 *                seq counts the records of the process from 0; path is
 *                absolute as resolved at the call (a descriptor's through
 *                /proc/self/fd), ino the inode the call acted on (0 none).
 *                Ops and their a, b:
 *                  create    an open with O_CREAT or O_TRUNC (open, openat,
 *                            openat2, fopen for writing): a the flags, b 1
 *                            when the open made the file, 0 when it existed
 *                  write     write, writev, pwrite, pwritev, fwrite: a the
 *                            offset the bytes went to, data the bytes;
 *                            fwrite's bytes are recorded when the stream is
 *                            flushed or closed (fflush, fclose), as they
 *                            reach the file only then
 *                  truncate  ftruncate: a the new size
 *                  fallocate fallocate, posix_fallocate: a offset, b length
 *                            (a mode other than 0 or KEEP_SIZE is noted in
 *                            path2 as "mode=<n>")
 *                  fsync, fdatasync   a the seq at which the call began:
 *                            what it makes durable is what came before it
 *                  syncfs    the same, for the whole file system (sync too)
 *                  rename    rename, renameat, renameat2 (path2 the new
 *                            name; ino the inode moved; a the flags)
 *                  unlink, rmdir   unlink, unlinkat, rmdir, remove
 *                  mkdir     mkdir, mkdirat (ino the new directory)
 *                  link      link, linkat (path2 the new name)
 *                  utimes    futimens, utimensat: a, b the access and
 *                            modification times as <s>.<ns> (or "now",
 *                            "omit")
 *                  mark      vshim_mark(text): path is the text
 *
 *   VSHIM_SKIP_FLUSH  [<call>:]<paths>: the fsync, fdatasync and syncfs
 *                calls (only <call> when given) on a path that contains
 *                <paths> (that ends in it, for "...$") return 0 and do
 *                nothing, nor appear in the trace: the lost flush of a
 *                faulty writer, for showing that the crash-state test sees
 *                it. Not counted, not logged.
 *
 *   VSHIM_BOOT_ID  Non-empty: an open of /proc/sys/kernel/random/boot_id
 *                (open, openat, openat2, fopen) gives a descriptor that
 *                reads this text and a newline, as if the machine had booted
 *                with that id.
 *
 * The symbol vshim_active lets a program see that the shim is loaded;
 * vshim_calls(class) returns how many calls in scope of a class (named as
 * in VSHIM_FAIL) were made since the counts last restarted, and
 * vshim_injected() how many calls were made to fail since then.
 * vshim_restart() restarts the counts now, for a program that sets the
 * same values again (the shim sees a change only at a call in scope).
 * Only glibc on Linux is supported. The shim keeps a few counters and is
 * meant for programs that do their file work on one thread at a time;
 * VSHIM_TRACE alone is made for many (one lock around each call it
 * records and its record).
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

__attribute__((visibility("default"))) int vshim_active = 1;

enum klass { K_OPEN, K_READ, K_WRITE, K_FLUSH, K_FSYNC, K_FDATASYNC, K_CLOSE, K_RENAME,
             K_GETRANDOM, K_STAT, K_FLOCK, K_OPENDIR, K_COUNT };
static const char *const klass_names[K_COUNT] = {"open",  "read",      "write",  "flush",
                                                  "fsync", "fdatasync", "close",  "rename",
                                                  "getrandom", "stat", "flock", "opendir"};

#define REAL(name)                                                                      \
    static __typeof__(name) *real_##name;                                               \
    if (!real_##name) real_##name = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

/* ---- configuration ------------------------------------------------------ */

static pthread_mutex_t s_mu = PTHREAD_MUTEX_INITIALIZER;
static unsigned long s_counts[K_COUNT];
static char s_seen[2048];  /* VSHIM_FAIL "\n" VSHIM_SCOPE last seen */
static unsigned long s_injected;

static const char *env(const char *name) {
    const char *v = getenv(name);
    return v ? v : "";
}

static int in_scope(const char *path) {
    const char *scope = env("VSHIM_SCOPE");
    if (!*scope) return 1;
    return path && strstr(path, scope) != NULL;
}

static int errno_of(const char *s) {
    static const struct { const char *name; int code; } table[] = {
        {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES}, {"ENOENT", ENOENT},
        {"EISDIR", EISDIR}, {"EXDEV", EXDEV},   {"EROFS", EROFS},   {"EDQUOT", EDQUOT},
        {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS}, {"EAGAIN", EAGAIN}, {"EPERM", EPERM}};
    for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i)
        if (strcmp(s, table[i].name) == 0) return table[i].code;
    int n = atoi(s);
    return n > 0 ? n : EIO;
}

/* Counts a call of class k on path (NULL: no path) and returns the errno
 * to inject, or 0 to let it through. */
static int fault(enum klass k, const char *path) {
    if (path && !in_scope(path)) return 0;
    const char *plan = env("VSHIM_FAIL");
    char now[sizeof s_seen];
    snprintf(now, sizeof now, "%s\n%s", plan, env("VSHIM_SCOPE"));
    pthread_mutex_lock(&s_mu);
    if (strcmp(now, s_seen) != 0) {
        memcpy(s_seen, now, sizeof s_seen);
        memset(s_counts, 0, sizeof s_counts);
        s_injected = 0;
    }
    unsigned long n = ++s_counts[k];
    pthread_mutex_unlock(&s_mu);

    char copy[1024];
    snprintf(copy, sizeof copy, "%s", plan);
    char *save = NULL;
    for (char *item = strtok_r(copy, ",", &save); item; item = strtok_r(NULL, ",", &save)) {
        char *c1 = strchr(item, ':');
        char *c2 = c1 ? strchr(c1 + 1, ':') : NULL;
        if (!c2) continue;
        *c1 = *c2 = '\0';
        if (strcmp(item, klass_names[k]) != 0) continue;
        unsigned long want = strtoul(c1 + 1, NULL, 10);
        if (want == 0 || want == n) {
            pthread_mutex_lock(&s_mu);
            ++s_injected;
            pthread_mutex_unlock(&s_mu);
            return errno_of(c2 + 1);
        }
    }
    return 0;
}

/* ---- logging ------------------------------------------------------------- */

static void fd_path(int fd, char *out, size_t cap) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, cap - 1);
    out[n < 0 ? 0 : n] = '\0';
}

/* The path a name relative to dirfd stands for. */
static void at_path(int dirfd, const char *path, char *out, size_t cap) {
    if (!path || path[0] == '/' || dirfd == AT_FDCWD) {
        snprintf(out, cap, "%s", path ? path : "");
        return;
    }
    char dir[4200];
    fd_path(dirfd, dir, sizeof dir);
    snprintf(out, cap, "%s/%s", dir, path);
}

static void log_line(const char *op, int fd, long result, const char *path, const char *path2) {
    const char *file = env("VSHIM_LOG");
    if (!*file) return;
    char line[2 * 4200];
    int n = snprintf(line, sizeof line, "%d\t%s\t%d\t%ld\t%s%s%s\n", (int)getpid(), op, fd, result,
                     path ? path : "-", path2 ? "\t" : "", path2 ? path2 : "");
    if (n < 0) return;
    if ((size_t)n >= sizeof line) n = sizeof line - 1;
    REAL(open);
    REAL(write);
    REAL(close);
    int saved = errno;
    int lfd = real_open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (lfd >= 0) {
        ssize_t w = real_write(lfd, line, (size_t)n);
        (void)w;
        real_close(lfd);
    }
    errno = saved;
}

/* ---- trace (VSHIM_TRACE) ---------------------------------------------------- */

static pthread_mutex_t s_trace_mu = PTHREAD_MUTEX_INITIALIZER;
static int s_trace_fd = -1;
static char s_trace_name[4200];
static unsigned long s_trace_seq;

static int tracing(const char *path) {
    return *env("VSHIM_TRACE") && path && *path && in_scope(path);
}

static void trace_lock(void) { pthread_mutex_lock(&s_trace_mu); }
static void trace_unlock(void) { pthread_mutex_unlock(&s_trace_mu); }

static unsigned long fd_ino(int fd) {
    REAL(fstat);
    struct stat sb;
    return real_fstat(fd, &sb) == 0 ? (unsigned long)sb.st_ino : 0;
}

static unsigned long path_ino(const char *path) {
    REAL(lstat);
    struct stat sb;
    return real_lstat(path, &sb) == 0 ? (unsigned long)sb.st_ino : 0;
}

/* Appends one record; the caller holds s_trace_mu. Keeps errno. */
static void trace_append(const char *op, const char *path, const char *path2, unsigned long ino,
                         const char *a, const char *b, const void *data, size_t n) {
    const char *file = env("VSHIM_TRACE");
    if (!*file) return;
    int saved = errno;
    REAL(open);
    REAL(write);
    REAL(close);
    if (s_trace_fd < 0 || strcmp(file, s_trace_name) != 0) {
        if (s_trace_fd >= 0) real_close(s_trace_fd);
        snprintf(s_trace_name, sizeof s_trace_name, "%s", file);
        s_trace_fd = real_open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    }
    if (s_trace_fd < 0) {
        errno = saved;
        return;
    }
    size_t cap = 2 * 4200 + 256 + 2 * n + 2;
    char *line = malloc(cap);
    if (!line) {
        errno = saved;
        return;
    }
    int h = snprintf(line, cap, "%lu\t%s\t%s\t%s\t%lu\t%s\t%s\t", s_trace_seq++, op, path ? path : "-",
                     path2 && *path2 ? path2 : "-", ino, a ? a : "0", b ? b : "0");
    size_t len = h < 0 ? 0 : (size_t)h;
    if (len > cap - 2 * n - 2) len = cap - 2 * n - 2;
    static const char hex[] = "0123456789abcdef";
    const unsigned char *d = data;
    if (n == 0) line[len++] = '-';
    for (size_t i = 0; i < n; ++i) {
        line[len++] = hex[d[i] >> 4];
        line[len++] = hex[d[i] & 15];
    }
    line[len++] = '\n';
    for (size_t done = 0; done < len;) {
        ssize_t w = real_write(s_trace_fd, line + done, len - done);
        if (w <= 0) break;
        done += (size_t)w;
    }
    free(line);
    errno = saved;
}

static void trace_num(char *out, size_t cap, long long v) { snprintf(out, cap, "%lld", v); }

/* A data record of inode ino: n bytes from data went to offset off. */
static void trace_data_of(unsigned long ino, const char *path, long long off, const void *data, size_t n) {
    char a[32];
    trace_num(a, sizeof a, off);
    trace_append("write", path, NULL, ino, a, NULL, data, n);
}

static void trace_data(int fd, const char *path, long long off, const void *data, size_t n) {
    trace_data_of(fd_ino(fd), path, off, data, n);
}

/* What fwrite put in a stream's buffer reaches the file only when the
 * stream is flushed or closed (the C library's own write then passes by
 * the shim), so its records wait until then: a flush of the descriptor
 * before the stream's is not taken to cover them. Streams beyond
 * kPendingStreams are recorded at the fwrite. */
enum { kPendingStreams = 64 };
static struct pending {
    FILE *f;
    unsigned long ino;
    char path[4200];
    char *buf; /* records: long long offset, size_t length, the bytes */
    size_t len, cap;
} s_pending[kPendingStreams];

/* Keeps a record for f; false when no slot is free or memory ran out. The
 * caller holds the lock. */
static int pend(FILE *f, int fd, const char *path, long long off, const void *data, size_t n) {
    struct pending *p = NULL;
    for (int i = 0; i < kPendingStreams && !p; ++i)
        if (s_pending[i].f == f) p = &s_pending[i];
    for (int i = 0; i < kPendingStreams && !p; ++i)
        if (!s_pending[i].f) {
            p = &s_pending[i];
            p->f = f;
            p->ino = fd_ino(fd);
            snprintf(p->path, sizeof p->path, "%s", path);
            p->len = 0;
        }
    if (!p) return 0;
    size_t need = p->len + sizeof off + sizeof n + n;
    if (need > p->cap) {
        size_t cap = p->cap ? p->cap : 4096;
        while (cap < need) cap *= 2;
        char *grown = realloc(p->buf, cap);
        if (!grown) return 0;
        p->buf = grown;
        p->cap = cap;
    }
    memcpy(p->buf + p->len, &off, sizeof off);
    memcpy(p->buf + p->len + sizeof off, &n, sizeof n);
    memcpy(p->buf + p->len + sizeof off + sizeof n, data, n);
    p->len = need;
    return 1;
}

/* Appends the records kept for f (when emit) and forgets them. The caller
 * holds the lock. */
static void pend_done(FILE *f, int emit) {
    for (int i = 0; i < kPendingStreams; ++i) {
        struct pending *p = &s_pending[i];
        if (p->f != f) continue;
        for (size_t at = 0; emit && at < p->len;) {
            long long off;
            size_t n;
            memcpy(&off, p->buf + at, sizeof off);
            memcpy(&n, p->buf + at + sizeof off, sizeof n);
            trace_data_of(p->ino, p->path, off, p->buf + at + sizeof off + sizeof n, n);
            at += sizeof off + sizeof n + n;
        }
        p->f = NULL;
        p->len = 0;
    }
}

/* The record of a flush that began at record start. */
static void trace_sync(const char *op, int fd, const char *path, unsigned long start) {
    REAL(fstat);
    struct stat sb;
    int dir = real_fstat(fd, &sb) == 0 && S_ISDIR(sb.st_mode);
    char a[32];
    trace_num(a, sizeof a, (long long)start);
    trace_lock();
    trace_append(op, path, dir ? "dir" : "file", fd_ino(fd), a, NULL, NULL, 0);
    trace_unlock();
}

static unsigned long trace_start(void) {
    trace_lock();
    unsigned long s = s_trace_seq;
    trace_unlock();
    return s;
}

/* An open that may create or truncate: whether it is traced (the lock is
 * then held until trace_opened) and whether the file existed before. */
static int trace_opening(const char *path, int flags, int *existed) {
    if (!(flags & (O_CREAT | O_TRUNC)) || (flags & O_PATH) || !tracing(path)) return 0;
    trace_lock();
    *existed = path_ino(path) != 0;
    return 1;
}

static void trace_opened(int fd, int flags, int existed) {
    if (fd >= 0) {
        char path[4200], a[32];
        fd_path(fd, path, sizeof path);
        snprintf(a, sizeof a, "0x%x", (unsigned)flags);
        trace_append("create", path, NULL, fd_ino(fd), a, existed ? "0" : "1", NULL, 0);
    }
    trace_unlock();
}

/* The text of an open of the boot id: a descriptor that reads VSHIM_BOOT_ID,
 * or -1 when the path is another or the variable unset. */
#include <sys/mman.h>
static int boot_id_fd(const char *path) {
    const char *id = env("VSHIM_BOOT_ID");
    if (!*id || !path || strcmp(path, "/proc/sys/kernel/random/boot_id") != 0) return -1;
    int saved = errno;
    int fd = memfd_create("vshim-boot-id", MFD_CLOEXEC);
    if (fd < 0) {
        errno = saved;
        return -1;
    }
    char text[256];
    int n = snprintf(text, sizeof text, "%s\n", id);
    REAL(pwrite);
    if (real_pwrite(fd, text, (size_t)n, 0) != n) {
        REAL(close);
        real_close(fd);
        errno = saved;
        return -1;
    }
    errno = saved;
    return fd;
}

__attribute__((visibility("default"))) void vshim_mark(const char *text) {
    trace_lock();
    trace_append("mark", text, NULL, 0, NULL, NULL, NULL, 0);
    trace_unlock();
}

/* Points fd at /dev/full when path is on the "full disk" and was opened
 * for writing. */
static void make_full(int fd, const char *path, int writing, int cloexec) {
    const char *full = env("VSHIM_FULL");
    if (fd < 0 || !writing || !*full || !path || !strstr(path, full)) return;
    REAL(open);
    REAL(close);
    int saved = errno;
    int dev = real_open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (dev >= 0) {
        dup3(dev, fd, cloexec ? O_CLOEXEC : 0);
        real_close(dev);
    }
    errno = saved;
}

static void set_stream_error(FILE *f) { f->_flags |= _IO_ERR_SEEN; }

/* ---- open ---------------------------------------------------------------- */

static int after_open(const char *op, int fd, const char *path, int flags) {
    int saved = errno;
    char resolved[4200];
    if (fd >= 0)
        fd_path(fd, resolved, sizeof resolved);
    else
        snprintf(resolved, sizeof resolved, "%s", path);
    if (in_scope(path) || in_scope(resolved)) {
        char fl[32];
        snprintf(fl, sizeof fl, "flags=0x%x", (unsigned)flags);
        log_line(op, fd, fd, resolved, fl);
    }
    make_full(fd, path, (flags & O_ACCMODE) != O_RDONLY, (flags & O_CLOEXEC) != 0);
    errno = saved;
    return fd;
}

static mode_t mode_arg(int flags, va_list ap) {
    return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_WRAPPER(name)                                                  \
    int name(const char *path, int flags, ...) {                            \
        va_list ap;                                                         \
        va_start(ap, flags);                                                \
        mode_t mode = mode_arg(flags, ap);                                  \
        va_end(ap);                                                         \
        REAL(name);                                                         \
        int boot = boot_id_fd(path);                                        \
        if (boot >= 0) return boot;                                         \
        if (flags & O_PATH) return real_##name(path, flags, mode);          \
        int e = fault(K_OPEN, path);                                        \
        if (e) {                                                            \
            errno = e;                                                      \
            return after_open(#name, -1, path, flags);                      \
        }                                                                   \
        int existed = 0, traced = trace_opening(path, flags, &existed);     \
        int fd = real_##name(path, flags, mode);                            \
        if (traced) trace_opened(fd, flags, existed);                       \
        return after_open(#name, fd, path, flags);                          \
    }
OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)

#define OPENAT_WRAPPER(name)                                                           \
    int name(int dirfd, const char *path, int flags, ...) {                            \
        va_list ap;                                                                    \
        va_start(ap, flags);                                                           \
        mode_t mode = mode_arg(flags, ap);                                             \
        va_end(ap);                                                                    \
        REAL(name);                                                                    \
        if (flags & O_PATH) return real_##name(dirfd, path, flags, mode);              \
        char full[8400];                                                               \
        at_path(dirfd, path, full, sizeof full);                                       \
        int boot = boot_id_fd(full);                                                   \
        if (boot >= 0) return boot;                                                    \
        int e = fault(K_OPEN, full);                                                   \
        if (e) {                                                                       \
            errno = e;                                                                 \
            return after_open(#name, -1, full, flags);                                 \
        }                                                                              \
        int existed = 0, traced = trace_opening(full, flags, &existed);                \
        int fd = real_##name(dirfd, path, flags, mode);                                \
        if (traced) trace_opened(fd, flags, existed);                                  \
        return after_open(#name, fd, full, flags);                                     \
    }
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

/* The fortified entry points that _FORTIFY_SOURCE builds call. */
int __open_2(const char *path, int flags) { return open(path, flags); }
int __open64_2(const char *path, int flags) { return open64(path, flags); }
int __openat_2(int dirfd, const char *path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char *path, int flags) { return openat64(dirfd, path, flags); }

static int mode_flags(const char *mode) {
    int w = strchr(mode, 'w') || strchr(mode, 'a') || strchr(mode, '+');
    return (w ? O_WRONLY : O_RDONLY) | (strchr(mode, 'e') ? O_CLOEXEC : 0);
}

#define FOPEN_WRAPPER(name)                                                      \
    FILE *name(const char *path, const char *mode) {                             \
        int flags = mode_flags(mode);                                            \
        int boot = boot_id_fd(path);                                             \
        if (boot >= 0) {                                                         \
            FILE *bf = fdopen(boot, "r");                                        \
            if (!bf) close(boot);                                                \
            return bf;                                                           \
        }                                                                        \
        int e = fault(K_OPEN, path);                                             \
        if (e) {                                                                 \
            errno = e;                                                           \
            after_open(#name, -1, path, flags);                                  \
            return NULL;                                                         \
        }                                                                        \
        REAL(name);                                                              \
        const int made = strchr(mode, 'w') ? O_CREAT | O_TRUNC : strchr(mode, 'a') ? O_CREAT : 0; \
        int existed = 0, traced = trace_opening(path, flags | made, &existed);   \
        FILE *f = real_##name(path, mode);                                       \
        if (traced) trace_opened(f ? fileno(f) : -1, flags | made, existed);     \
        after_open(#name, f ? fileno(f) : -1, path, flags);                      \
        return f;                                                                \
    }
FOPEN_WRAPPER(fopen)
FOPEN_WRAPPER(fopen64)

/* ---- data ------------------------------------------------------------------ */

ssize_t read(int fd, void *buf, size_t n) {
    char path[4200];
    fd_path(fd, path, sizeof path);
    REAL(read);
    if (*env("VSHIM_LATE_EVENTS") && strcmp(path, "anon_inode:inotify") == 0) {
        errno = EAGAIN; /* nothing reported yet: the events are late */
        return -1;
    }
    if (!in_scope(path)) return real_read(fd, buf, n);
    int e = fault(K_READ, path);
    ssize_t r;
    if (e) {
        errno = e;
        r = -1;
    } else {
        r = real_read(fd, buf, n);
    }
    int saved = errno;
    log_line("read", fd, (long)r, path, NULL);
    errno = saved;
    return r;
}

size_t fread(void *buf, size_t size, size_t n, FILE *f) {
    char path[4200];
    int fd = fileno(f);
    fd_path(fd, path, sizeof path);
    REAL(fread);
    if (!in_scope(path)) return real_fread(buf, size, n, f);
    int e = fault(K_READ, path);
    size_t r = real_fread(buf, size, e ? n / 2 : n, f);
    if (e) {
        set_stream_error(f);
        errno = e;
    }
    int saved = errno;
    log_line("fread", fd, (long)r, path, NULL);
    errno = saved;
    return r;
}

ssize_t write(int fd, const void *buf, size_t n) {
    char path[4200];
    fd_path(fd, path, sizeof path);
    REAL(write);
    if (!in_scope(path)) return real_write(fd, buf, n);
    int e = fault(K_WRITE, path);
    ssize_t r;
    if (e) {
        errno = e;
        r = -1;
    } else if (tracing(path)) {
        trace_lock();
        r = real_write(fd, buf, n);
        if (r > 0) trace_data(fd, path, (long long)lseek(fd, 0, SEEK_CUR) - r, buf, (size_t)r);
        trace_unlock();
    } else {
        r = real_write(fd, buf, n);
    }
    int saved = errno;
    log_line("write", fd, (long)r, path, NULL);
    errno = saved;
    return r;
}

size_t fwrite(const void *buf, size_t size, size_t n, FILE *f) {
    char path[4200];
    int fd = fileno(f);
    fd_path(fd, path, sizeof path);
    REAL(fwrite);
    if (!in_scope(path)) return real_fwrite(buf, size, n, f);
    int e = fault(K_WRITE, path);
    const int traced = tracing(path);
    if (traced) trace_lock();
    const long long at = traced ? (long long)ftello(f) : 0;
    size_t r = real_fwrite(buf, size, e ? n / 2 : n, f);
    if (traced) {
        if (r > 0 && at >= 0 && !pend(f, fd, path, at, buf, r * size)) trace_data(fd, path, at, buf, r * size);
        trace_unlock();
    }
    if (e) {
        set_stream_error(f);
        errno = e;
    }
    int saved = errno;
    log_line("fwrite", fd, (long)(r * size), path, NULL);
    errno = saved;
    return r;
}

int fflush(FILE *f) {
    REAL(fflush);
    if (!f) return real_fflush(f);
    char path[4200];
    int fd = fileno(f);
    fd_path(fd, path, sizeof path);
    if (!in_scope(path)) return real_fflush(f);
    int e = fault(K_FLUSH, path);
    int r;
    if (e) {
        set_stream_error(f);
        errno = e;
        r = EOF;
    } else if (tracing(path)) {
        trace_lock();
        r = real_fflush(f);
        /* A failed flush wrote what it wrote: its file is not to be used. */
        pend_done(f, r == 0);
        trace_unlock();
    } else {
        r = real_fflush(f);
    }
    int saved = errno;
    log_line("fflush", fd, r, path, NULL);
    errno = saved;
    return r;
}

/* ---- sync, close, rename ------------------------------------------------------ */

/* VSHIM_SKIP_FLUSH: a flush of such a path claims success and does nothing. */
static int skip_flush(const char *call, const char *path) {
    const char *skip = env("VSHIM_SKIP_FLUSH");
    const char *colon = strchr(skip, ':');
    if (colon) {  /* "<call>:<paths>": that call only */
        if (strncmp(skip, call, (size_t)(colon - skip)) != 0 || call[colon - skip] != '\0') return 0;
        skip = colon + 1;
    }
    size_t n = strlen(skip), len = strlen(path);
    if (n > 1 && skip[n - 1] == '$')  /* "...$": paths that end so */
        return len >= n - 1 && strncmp(path + len - (n - 1), skip, n - 1) == 0;
    return n && strstr(path, skip) != NULL;
}

#define SYNC_WRAPPER(name, k)                       \
    int name(int fd) {                              \
        char path[4200];                            \
        fd_path(fd, path, sizeof path);             \
        REAL(name);                                 \
        if (!in_scope(path)) return real_##name(fd); \
        int e = fault(k, path);                     \
        int r;                                      \
        if (e) {                                    \
            errno = e;                              \
            r = -1;                                 \
        } else if (skip_flush(#name, path)) {       \
            r = 0;                                  \
        } else if (tracing(path)) {                 \
            unsigned long start = trace_start();    \
            r = real_##name(fd);                    \
            if (r == 0) trace_sync(#name, fd, path, start); \
        } else {                                    \
            r = real_##name(fd);                    \
        }                                           \
        int saved = errno;                          \
        log_line(#name, fd, r, path, NULL);         \
        errno = saved;                              \
        return r;                                   \
    }
SYNC_WRAPPER(fsync, K_FSYNC)
SYNC_WRAPPER(fdatasync, K_FDATASYNC)

int close(int fd) {
    char path[4200];
    REAL(close);
    int fl = fcntl(fd, F_GETFL);
    if (fl != -1 && (fl & O_PATH)) return real_close(fd);
    fd_path(fd, path, sizeof path);
    if (!in_scope(path)) return real_close(fd);
    int e = fault(K_CLOSE, path);
    int r = real_close(fd);
    if (e) {
        errno = e;
        r = -1;
    }
    int saved = errno;
    log_line("close", fd, r, path, NULL);
    errno = saved;
    return r;
}

int fclose(FILE *f) {
    char path[4200];
    int fd = fileno(f);
    fd_path(fd, path, sizeof path);
    REAL(fclose);
    if (!in_scope(path)) return real_fclose(f);
    int e = fault(K_CLOSE, path);
    const int traced = tracing(path);
    if (traced) trace_lock();
    int r = real_fclose(f);
    if (traced) {
        pend_done(f, r == 0);
        trace_unlock();
    }
    if (e) {
        errno = e;
        r = EOF;
    }
    int saved = errno;
    log_line("fclose", fd, r, path, NULL);
    errno = saved;
    return r;
}

static int rename_fault(const char *from, const char *to) {
    if (!in_scope(from) && !in_scope(to)) return 0;
    return fault(K_RENAME, NULL);
}

static int after_rename(const char *op, int r, const char *from, const char *to) {
    int saved = errno;
    if (in_scope(from) || in_scope(to)) log_line(op, -1, r, from, to);
    errno = saved;
    return r;
}

/* The record of a rename that succeeded; the caller holds the lock. */
static void trace_renamed(const char *from, const char *to, unsigned flags) {
    char a[32];
    trace_num(a, sizeof a, flags);
    trace_append("rename", from, to, path_ino(to), a, NULL, NULL, 0);
}

int rename(const char *from, const char *to) {
    int e = rename_fault(from, to);
    if (e) {
        errno = e;
        return after_rename("rename", -1, from, to);
    }
    REAL(rename);
    char a[4200], b[4200];
    at_path(AT_FDCWD, from, a, sizeof a);
    at_path(AT_FDCWD, to, b, sizeof b);
    const int traced = tracing(a) || tracing(b);
    if (traced) trace_lock();
    int r = real_rename(from, to);
    if (traced) {
        if (r == 0) trace_renamed(a, b, 0);
        trace_unlock();
    }
    return after_rename("rename", r, from, to);
}

int renameat(int fd1, const char *from, int fd2, const char *to) {
    char a[8400], b[8400];
    at_path(fd1, from, a, sizeof a);
    at_path(fd2, to, b, sizeof b);
    int e = rename_fault(a, b);
    if (e) {
        errno = e;
        return after_rename("renameat", -1, a, b);
    }
    REAL(renameat);
    const int traced = tracing(a) || tracing(b);
    if (traced) trace_lock();
    int r = real_renameat(fd1, from, fd2, to);
    if (traced) {
        if (r == 0) trace_renamed(a, b, 0);
        trace_unlock();
    }
    return after_rename("renameat", r, a, b);
}

int renameat2(int fd1, const char *from, int fd2, const char *to, unsigned flags) {
    char a[8400], b[8400];
    at_path(fd1, from, a, sizeof a);
    at_path(fd2, to, b, sizeof b);
    int e = rename_fault(a, b);
    if (e) {
        errno = e;
        return after_rename("renameat2", -1, a, b);
    }
    REAL(renameat2);
    const int traced = tracing(a) || tracing(b);
    if (traced) trace_lock();
    int r = real_renameat2(fd1, from, fd2, to, flags);
    if (traced) {
        if (r == 0) trace_renamed(a, b, flags);
        trace_unlock();
    }
    return after_rename("renameat2", r, a, b);
}

/* openat2 has no libc function: a program makes it through syscall(2),
 * which is taken here for that one call and passed on for every other. */
#include <linux/openat2.h>
#include <sys/syscall.h>

long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; ++i) a[i] = va_arg(ap, long);
    va_end(ap);
    REAL(syscall);
    if (number != SYS_openat2) return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    const int dirfd = (int)a[0];
    const char *path = (const char *)a[1];
    const struct open_how *how = (const struct open_how *)a[2];
    const int flags = (int)how->flags;
    const char *missing = env("VSHIM_NO_OPENAT2");
    if (*missing) {
        errno = errno_of(missing);
        return -1;
    }
    if (flags & O_PATH) return real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    char full[8400];
    at_path(dirfd, path, full, sizeof full);
    int boot = boot_id_fd(full);
    if (boot >= 0) return boot;
    int e = fault(K_OPEN, full);
    if (e) {
        errno = e;
        return after_open("openat2", -1, full, flags);
    }
    int existed = 0, traced = trace_opening(full, flags, &existed);
    long r = real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
    if (traced) trace_opened((int)r, flags, existed);
    return after_open("openat2", (int)r, full, flags);
}

/* ---- status ---------------------------------------------------------------------- */

/* VSHIM_STAT_SECONDS (non-empty): stat results of paths in scope keep
 * whole seconds only, as on a file system without finer timestamps. The
 * calls are counted (class stat) but not logged. */
static void round_times(int rc, struct stat *sb, const char *path) {
    if (rc != 0 || !*env("VSHIM_STAT_SECONDS") || !in_scope(path)) return;
    sb->st_atim.tv_nsec = 0;
    sb->st_mtim.tv_nsec = 0;
    sb->st_ctim.tv_nsec = 0;
}

#define STAT_WRAPPER(name, arg_t)                                               \
    int name(arg_t path, struct stat *sb) {                                     \
        int e = fault(K_STAT, path);                                            \
        if (e) {                                                                \
            errno = e;                                                          \
            return -1;                                                          \
        }                                                                       \
        REAL(name);                                                             \
        int rc = real_##name(path, sb);                                         \
        round_times(rc, sb, path);                                              \
        return rc;                                                              \
    }
STAT_WRAPPER(stat, const char *__restrict)
STAT_WRAPPER(lstat, const char *__restrict)

int fstat(int fd, struct stat *sb) {
    char path[4200];
    fd_path(fd, path, sizeof path);
    int e = fault(K_STAT, path);
    if (e) {
        errno = e;
        return -1;
    }
    REAL(fstat);
    int rc = real_fstat(fd, sb);
    round_times(rc, sb, path);
    return rc;
}

int fstatat(int dirfd, const char *path, struct stat *sb, int flags) {
    char dir[4200], p[sizeof dir + 4200];
    if (path[0] == '/' || dirfd == AT_FDCWD) {
        snprintf(p, sizeof p, "%s", path);
    } else {
        fd_path(dirfd, dir, sizeof dir);
        snprintf(p, sizeof p, "%s/%s", dir, path);
    }
    int e = fault(K_STAT, p);
    if (e) {
        errno = e;
        return -1;
    }
    REAL(fstatat);
    int rc = real_fstatat(dirfd, path, sb, flags);
    round_times(rc, sb, p);
    return rc;
}


/* The record of a change of times; the caller holds the lock. */
static void trace_times(const char *path, unsigned long ino, const struct timespec *t) {
    char v[2][48];
    for (int i = 0; i < 2; ++i) {
        if (!t || t[i].tv_nsec == UTIME_NOW)
            snprintf(v[i], sizeof v[i], "now");
        else if (t[i].tv_nsec == UTIME_OMIT)
            snprintf(v[i], sizeof v[i], "omit");
        else
            snprintf(v[i], sizeof v[i], "%lld.%09ld", (long long)t[i].tv_sec, t[i].tv_nsec);
    }
    trace_append("utimes", path, NULL, ino, v[0], v[1], NULL, 0);
}

/* The times futimens and utimensat set, cut as a file system of whole
 * seconds keeps them (VSHIM_STAT_SECONDS). */
static const struct timespec *cut_times(const struct timespec *times, struct timespec out[2],
                                        const char *path) {
    if (!times || !*env("VSHIM_STAT_SECONDS") || !in_scope(path)) return times;
    for (int i = 0; i < 2; ++i) {
        out[i] = times[i];
        if (out[i].tv_nsec != UTIME_NOW && out[i].tv_nsec != UTIME_OMIT) out[i].tv_nsec = 0;
    }
    return out;
}

int futimens(int fd, const struct timespec times[2]) {
    char path[4200];
    fd_path(fd, path, sizeof path);
    struct timespec cut[2];
    REAL(futimens);
    const struct timespec *t = cut_times(times, cut, path);
    if (!tracing(path)) return real_futimens(fd, t);
    trace_lock();
    int r = real_futimens(fd, t);
    if (r == 0) trace_times(path, fd_ino(fd), t);
    trace_unlock();
    return r;
}

int utimensat(int dirfd, const char *path, const struct timespec times[2], int flags) {
    char p[8400];
    at_path(dirfd, path, p, sizeof p);
    struct timespec cut[2];
    REAL(utimensat);
    const struct timespec *t = cut_times(times, cut, p);
    if (!tracing(p)) return real_utimensat(dirfd, path, t, flags);
    trace_lock();
    int r = real_utimensat(dirfd, path, t, flags);
    if (r == 0) trace_times(p, path_ino(p), t);
    trace_unlock();
    return r;
}

/* ---- held removals ------------------------------------------------------- */

/* An unlinkat of a path that contains VSHIM_HOLD_UNLINK waits while the file
 * VSHIM_HOLD_FILE exists (looking every 10 ms, for at most 10 s in all in
 * a process), then goes on. */
static void hold_removal(int dirfd, const char *path) {
    const char *hold = env("VSHIM_HOLD_UNLINK"), *file = env("VSHIM_HOLD_FILE");
    if (!*hold || !*file) return;
    char full[8400];
    at_path(dirfd, path, full, sizeof full);
    if (!strstr(full, hold)) return;
    REAL(access);
    /* At most 10 s in all for a process, however many removals it holds. */
    static int s_held_ticks;
    while (s_held_ticks < 1000 && real_access(file, F_OK) == 0) {
        usleep(10000);
        ++s_held_ticks;
    }
}

/* Runs a removal, traced when p is in scope: the inode removed is taken
 * before the call. */
#define TRACED_REMOVAL(p, dir_op, call)                                    \
    do {                                                                   \
        if (!tracing(p)) return (call);                                    \
        trace_lock();                                                      \
        const unsigned long ino = path_ino(p);                             \
        int r = (call);                                                    \
        if (r == 0) trace_append((dir_op) ? "rmdir" : "unlink", p, NULL, ino, NULL, NULL, NULL, 0); \
        trace_unlock();                                                    \
        return r;                                                          \
    } while (0)

int unlinkat(int dirfd, const char *path, int flags) {
    hold_removal(dirfd, path);
    REAL(unlinkat);
    char p[8400];
    at_path(dirfd, path, p, sizeof p);
    TRACED_REMOVAL(p, flags & AT_REMOVEDIR, real_unlinkat(dirfd, path, flags));
}

int unlink(const char *path) {
    REAL(unlink);
    char p[8400];
    at_path(AT_FDCWD, path, p, sizeof p);
    TRACED_REMOVAL(p, 0, real_unlink(path));
}

int rmdir(const char *path) {
    REAL(rmdir);
    char p[8400];
    at_path(AT_FDCWD, path, p, sizeof p);
    TRACED_REMOVAL(p, 1, real_rmdir(path));
}

/* remove(3) calls unlink and rmdir inside the C library, out of reach. */
int remove(const char *path) {
    REAL(remove);
    REAL(lstat);
    char p[8400];
    at_path(AT_FDCWD, path, p, sizeof p);
    struct stat sb;
    const int dir = real_lstat(path, &sb) == 0 && S_ISDIR(sb.st_mode);
    TRACED_REMOVAL(p, dir, real_remove(path));
}

/* ---- more calls the trace sees ---------------------------------------------- */

/* Runs a call that makes the entry made (a path), traced when p is in
 * scope as op on p and p2. */
#define TRACED_MAKE(p, op, p2, made, call)                                 \
    do {                                                                   \
        if (!tracing(p)) return (call);                                    \
        trace_lock();                                                      \
        int r = (call);                                                    \
        if (r == 0) trace_append(op, p, p2, path_ino(made), NULL, NULL, NULL, 0); \
        trace_unlock();                                                    \
        return r;                                                          \
    } while (0)

int mkdir(const char *path, mode_t mode) {
    REAL(mkdir);
    char p[8400];
    at_path(AT_FDCWD, path, p, sizeof p);
    TRACED_MAKE(p, "mkdir", NULL, p, real_mkdir(path, mode));
}

int mkdirat(int dirfd, const char *path, mode_t mode) {
    REAL(mkdirat);
    char p[8400];
    at_path(dirfd, path, p, sizeof p);
    TRACED_MAKE(p, "mkdir", NULL, p, real_mkdirat(dirfd, path, mode));
}

int link(const char *from, const char *to) {
    REAL(link);
    char a[8400], b[8400];
    at_path(AT_FDCWD, from, a, sizeof a);
    at_path(AT_FDCWD, to, b, sizeof b);
    TRACED_MAKE(a, "link", b, b, real_link(from, to));
}

int linkat(int fd1, const char *from, int fd2, const char *to, int flags) {
    REAL(linkat);
    char a[8400], b[8400];
    at_path(fd1, from, a, sizeof a);
    at_path(fd2, to, b, sizeof b);
    TRACED_MAKE(a, "link", b, b, real_linkat(fd1, from, fd2, to, flags));
}

#define PWRITE_WRAPPER(name, off_t_)                                       \
    ssize_t name(int fd, const void *buf, size_t n, off_t_ off) {          \
        REAL(name);                                                        \
        char path[4200];                                                   \
        fd_path(fd, path, sizeof path);                                    \
        if (!tracing(path)) return real_##name(fd, buf, n, off);           \
        trace_lock();                                                      \
        ssize_t r = real_##name(fd, buf, n, off);                          \
        if (r > 0) trace_data(fd, path, (long long)off, buf, (size_t)r);   \
        trace_unlock();                                                    \
        return r;                                                          \
    }
PWRITE_WRAPPER(pwrite, off_t)
PWRITE_WRAPPER(pwrite64, off64_t)

#include <sys/uio.h>

/* The bytes of the first r bytes of iov, gathered, as one record. */
static void trace_iov(int fd, const char *path, long long off, const struct iovec *iov, int cnt,
                      ssize_t r) {
    char *all = malloc(r > 0 ? (size_t)r : 1);
    if (!all) return;
    size_t at = 0;
    for (int i = 0; i < cnt && at < (size_t)r; ++i) {
        size_t take = iov[i].iov_len < (size_t)r - at ? iov[i].iov_len : (size_t)r - at;
        memcpy(all + at, iov[i].iov_base, take);
        at += take;
    }
    trace_data(fd, path, off, all, at);
    free(all);
}

#define PWRITEV_WRAPPER(name, off_t_)                                          \
    ssize_t name(int fd, const struct iovec *iov, int cnt, off_t_ off) {       \
        REAL(name);                                                            \
        char path[4200];                                                       \
        fd_path(fd, path, sizeof path);                                        \
        if (!tracing(path)) return real_##name(fd, iov, cnt, off);             \
        trace_lock();                                                          \
        ssize_t r = real_##name(fd, iov, cnt, off);                            \
        if (r > 0) trace_iov(fd, path, (long long)off, iov, cnt, r);           \
        trace_unlock();                                                        \
        return r;                                                              \
    }
PWRITEV_WRAPPER(pwritev, off_t)
PWRITEV_WRAPPER(pwritev64, off64_t)

ssize_t writev(int fd, const struct iovec *iov, int cnt) {
    REAL(writev);
    char path[4200];
    fd_path(fd, path, sizeof path);
    if (!tracing(path)) return real_writev(fd, iov, cnt);
    trace_lock();
    ssize_t r = real_writev(fd, iov, cnt);
    if (r > 0) trace_iov(fd, path, (long long)lseek(fd, 0, SEEK_CUR) - r, iov, cnt, r);
    trace_unlock();
    return r;
}

#define FTRUNCATE_WRAPPER(name, off_t_)                                        \
    int name(int fd, off_t_ size) {                                            \
        REAL(name);                                                            \
        char path[4200];                                                       \
        fd_path(fd, path, sizeof path);                                        \
        if (!tracing(path)) return real_##name(fd, size);                      \
        trace_lock();                                                          \
        int r = real_##name(fd, size);                                         \
        if (r == 0) {                                                          \
            char a[32];                                                        \
            trace_num(a, sizeof a, (long long)size);                           \
            trace_append("truncate", path, NULL, fd_ino(fd), a, NULL, NULL, 0); \
        }                                                                      \
        trace_unlock();                                                        \
        return r;                                                              \
    }
FTRUNCATE_WRAPPER(ftruncate, off_t)
FTRUNCATE_WRAPPER(ftruncate64, off64_t)

static void trace_fallocate(int fd, const char *path, int mode, long long off, long long len) {
    char a[32], b[32], m[32];
    trace_num(a, sizeof a, off);
    trace_num(b, sizeof b, len);
    snprintf(m, sizeof m, "mode=%d", mode);
    trace_append("fallocate", path, mode ? m : NULL, fd_ino(fd), a, b, NULL, 0);
}

#define FALLOCATE_WRAPPER(name, off_t_)                                        \
    int name(int fd, int mode, off_t_ off, off_t_ len) {                       \
        REAL(name);                                                            \
        char path[4200];                                                       \
        fd_path(fd, path, sizeof path);                                        \
        if (!tracing(path)) return real_##name(fd, mode, off, len);            \
        trace_lock();                                                          \
        int r = real_##name(fd, mode, off, len);                               \
        if (r == 0) trace_fallocate(fd, path, mode, (long long)off, (long long)len); \
        trace_unlock();                                                        \
        return r;                                                              \
    }
FALLOCATE_WRAPPER(fallocate, off_t)
FALLOCATE_WRAPPER(fallocate64, off64_t)

/* posix_fallocate reaches the system call inside the C library. */
#define POSIX_FALLOCATE_WRAPPER(name, off_t_)                                  \
    int name(int fd, off_t_ off, off_t_ len) {                                 \
        REAL(name);                                                            \
        char path[4200];                                                       \
        fd_path(fd, path, sizeof path);                                        \
        if (!tracing(path)) return real_##name(fd, off, len);                  \
        trace_lock();                                                          \
        int r = real_##name(fd, off, len);                                     \
        if (r == 0) trace_fallocate(fd, path, 0, (long long)off, (long long)len); \
        trace_unlock();                                                        \
        return r;                                                              \
    }
POSIX_FALLOCATE_WRAPPER(posix_fallocate, off_t)
POSIX_FALLOCATE_WRAPPER(posix_fallocate64, off64_t)

int syncfs(int fd) {
    REAL(syncfs);
    char path[4200];
    fd_path(fd, path, sizeof path);
    if (skip_flush("syncfs", path)) return 0;
    if (!tracing(path)) return real_syncfs(fd);
    unsigned long start = trace_start();
    int r = real_syncfs(fd);
    if (r == 0) trace_sync("syncfs", fd, path, start);
    return r;
}

void sync(void) {
    REAL(sync);
    if (!*env("VSHIM_TRACE")) {
        real_sync();
        return;
    }
    unsigned long start = trace_start();
    real_sync();
    char a[32];
    trace_num(a, sizeof a, (long long)start);
    trace_lock();
    trace_append("syncfs", "/", "dir", 0, a, NULL, NULL, 0);
    trace_unlock();
}

int access(const char *path, int mode) {
    int e = fault(K_STAT, path);
    if (e) {
        errno = e;
        return -1;
    }
    REAL(access);
    return real_access(path, mode);
}

#include <sys/file.h>

int flock(int fd, int op) {
    char path[4200];
    fd_path(fd, path, sizeof path);
    int e = fault(K_FLOCK, path);
    if (e) {
        errno = e;
        return -1;
    }
    REAL(flock);
    return real_flock(fd, op);
}

#include <dirent.h>

DIR *opendir(const char *path) {
    int e = fault(K_OPENDIR, path);
    if (e) {
        errno = e;
        return NULL;
    }
    REAL(opendir);
    return real_opendir(path);
}

__attribute__((visibility("default"))) void vshim_restart(void) {
    pthread_mutex_lock(&s_mu);
    s_seen[0] = '\0';
    memset(s_counts, 0, sizeof s_counts);
    s_injected = 0;
    pthread_mutex_unlock(&s_mu);
}

__attribute__((visibility("default"))) unsigned long vshim_injected(void) {
    pthread_mutex_lock(&s_mu);
    unsigned long n = s_injected;
    pthread_mutex_unlock(&s_mu);
    return n;
}

__attribute__((visibility("default"))) unsigned long vshim_calls(const char *klass) {
    char now[sizeof s_seen];
    snprintf(now, sizeof now, "%s\n%s", env("VSHIM_FAIL"), env("VSHIM_SCOPE"));
    unsigned long n = 0;
    pthread_mutex_lock(&s_mu);
    /* No call in scope since the settings changed: nothing counted yet. */
    if (strcmp(now, s_seen) == 0)
        for (int k = 0; k < K_COUNT; ++k)
            if (strcmp(klass, klass_names[k]) == 0) n = s_counts[k];
    pthread_mutex_unlock(&s_mu);
    return n;
}

/* ---- random ---------------------------------------------------------------------- */

ssize_t getrandom(void *buf, size_t n, unsigned flags) {
    int e = fault(K_GETRANDOM, NULL);
    ssize_t r;
    if (e) {
        errno = e;
        r = -1;
    } else {
        REAL(getrandom);
        r = real_getrandom(buf, n, flags);
    }
    int saved = errno;
    log_line("getrandom", -1, (long)r, NULL, NULL);
    errno = saved;
    return r;
}
