// Store-relative system calls. An exported call pins the root it runs on;
// a path below that root is resolved from a descriptor of the root with no
// symbolic link followed anywhere below it, so that a link planted in the
// store (users/<id>, trash, a cipher, a lock file) can never carry a read,
// a write, a rename or a removal outside the store. The root itself may be
// a link the operator configured. Paths elsewhere, and every path outside
// an exported call, go to the system as given.
#include "os/os.h"

#include <linux/openat2.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace vs {
namespace {

// The root pinned by the running exported call of this thread, and its
// descriptor, opened at the first path below it and closed when the call
// ends: one open per call, none per file.
thread_local Root t_root;
thread_local int t_root_fd = -1;

// openat2 answered ENOSYS once: the kernel has none, walk instead.
std::atomic<bool> s_no_openat2{false};

// The part of path below the pinned root (never empty), or null for a path
// that is not below it: the root itself, another tree, or one that climbs
// out through "..".
const char *below_of(const char *path) {
    if (!t_root || !path) return nullptr;
    const std::string &r = *t_root;
    if (std::strncmp(path, r.data(), r.size()) != 0 || path[r.size()] != '/') return nullptr;
    const char *rel = path + r.size();
    while (*rel == '/') ++rel;
    if (!*rel) return nullptr;
    for (const char *p = rel; (p = std::strstr(p, "..")) != nullptr; p += 2)
        if ((p == rel || p[-1] == '/') && (p[2] == '\0' || p[2] == '/')) return nullptr;
    return rel;
}

void forget_root_fd() {
    const int err = errno;
    if (t_root_fd >= 0) close(t_root_fd);
    t_root_fd = -1;
    errno = err;
}

// The descriptor of the pinned root (it may be a link: followed). A failure
// is not kept, so that a root created later in the call (init) is found.
int root_fd() {
    if (t_root_fd < 0) t_root_fd = open(t_root->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    return t_root_fd;
}

bool is_link_at(int dir, const char *name) {
    struct stat sb;
    return fstatat(dir, name, &sb, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(sb.st_mode);
}

// Whether rel (below root) ends in a link, for the reason of a failure.
bool link_at_end(int root, const char *rel) {
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    const int fd = static_cast<int>(syscall(SYS_openat2, root, rel, &how, sizeof how));
    if (fd < 0) return false;
    struct stat sb;
    const bool link = fstat(fd, &sb) == 0 && S_ISLNK(sb.st_mode);
    close(fd);
    return link;
}

// Component by component, where openat2 is missing (old kernels, seccomp
// filters): each directory opened with O_NOFOLLOW, a link in the way is
// ELOOP as openat2 reports it.
int walk(int root, const char *rel, int flags, mode_t mode) {
    char buf[PATH_MAX];
    const std::size_t len = strnlen(rel, sizeof buf);
    if (len == sizeof buf) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::memcpy(buf, rel, len + 1);
    int dir = root;
    auto done = [&](int fd) {
        int err = errno;
        if (dir != root) close(dir);
        errno = err;
        return fd;
    };
    char *p = buf;
    for (;;) {
        while (*p == '/') ++p;
        char *slash = std::strchr(p, '/');
        const char *rest = slash;
        while (rest && *rest == '/') ++rest;
        if (!slash || !*rest) {
            // A trailing slash asks for a directory, as the path would.
            if (slash) *slash = '\0';
            const char *leaf = *p ? p : ".";
            const int fd = openat(dir, leaf, flags | (slash ? O_DIRECTORY : 0), mode);
            if (fd < 0 && errno == ENOTDIR && is_link_at(dir, leaf)) errno = ELOOP;
            return done(fd);
        }
        *slash = '\0';
        int next = openat(dir, p, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            if (errno == ENOTDIR && is_link_at(dir, p)) errno = ELOOP;
            return done(-1);
        }
        if (dir != root) close(dir);
        dir = next;
        p = slash + 1;
    }
}

// Whether the whole path is within the platform's limit, as the system
// holds a path to it: resolved from the root, a longer one would open.
bool fits(const char *path) {
    if (std::strlen(path) < PATH_MAX) return true;
    errno = ENAMETOOLONG;
    return false;
}

// Opens rel below the pinned root, no link followed.
int open_below(const char *rel, int flags, mode_t mode) {
    const int root = root_fd();
    if (root < 0) return -1;
    flags |= O_NOFOLLOW | O_CLOEXEC;
    if (!s_no_openat2.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<uint64_t>(flags);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_NO_SYMLINKS;
        const int fd = static_cast<int>(syscall(SYS_openat2, root, rel, &how, sizeof how));
        if (fd >= 0) return fd;
        // A stale root on a shared file system is opened afresh next time.
        if (errno == ESTALE) forget_root_fd();
        // A directory asked for where a link stands: the link is the reason.
        if (errno == ENOTDIR && (flags & O_DIRECTORY) && link_at_end(root, rel)) errno = ELOOP;
        if (errno != ENOSYS && errno != EPERM) return -1;
        if (errno == ENOSYS) s_no_openat2.store(true, std::memory_order_relaxed);
    }
    return walk(root, rel, flags, mode);
}

}  // namespace

bool below_root(const char *path) { return below_of(path) != nullptr; }

void pin_root(const Root &root) {
    if (!t_root && root && in_call()) t_root = root;
}

void unpin_root() noexcept {
    forget_root_fd();
    t_root.reset();
}

namespace {
// Registered by the unit that pins, so that wherever a root can be pinned
// the end of the outermost call unpins it.
[[maybe_unused]] const bool s_unpin_registered = at_call_end(&unpin_root);
}  // namespace

Parent::Parent(const char *path) : name_(path) {
    const char *rel = below_of(path);
    if (!rel) return;
    below_ = true;
    if (!fits(path)) {
        ok_ = false;
        return;
    }
    std::size_t n = std::strlen(rel);
    std::memcpy(buf_, rel, n + 1);
    while (n > 1 && buf_[n - 1] == '/') buf_[--n] = '\0';
    char *slash = std::strrchr(buf_, '/');
    if (!slash) {
        fd_ = root_fd();
        ok_ = fd_ >= 0;
        name_ = buf_;
        return;
    }
    *slash = '\0';
    name_ = slash + 1;
    fd_ = open_below(buf_, O_PATH | O_DIRECTORY, 0);
    owned_ = ok_ = fd_ >= 0;
}

Parent::~Parent() {
    if (owned_) {
        int err = errno;
        close(fd_);
        errno = err;
    }
}

int at_open(const char *path, int flags, mode_t mode) {
    if (const char *rel = below_of(path)) return fits(path) ? open_below(rel, flags, mode) : -1;
    return open(path, flags, mode);
}

int at_stat(const char *path, struct stat *sb) {
    if (!below_of(path)) return stat(path, sb);
    Parent p(path);
    if (!p.ok() || fstatat(p.fd(), p.name(), sb, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(sb->st_mode)) {
        errno = ELOOP;
        return -1;
    }
    return 0;
}

DIR *at_opendir(const char *path) {
    const char *rel = below_of(path);
    if (!rel) return opendir(path);
    int fd = fits(path) ? open_below(rel, O_RDONLY | O_DIRECTORY, 0) : -1;
    if (fd < 0) return nullptr;
    DIR *d = fdopendir(fd);
    if (!d) {
        int err = errno;
        close(fd);
        errno = err;
    }
    return d;
}

int at_rename(const char *from, const char *to) {
    if (!below_of(from) && !below_of(to)) return std::rename(from, to);
    Parent a(from), b(to);
    if (!a.ok() || !b.ok()) return -1;
    return renameat(a.fd(), a.name(), b.fd(), b.name());
}

int at_unlink(const char *path, int flags) {
    Parent p(path);
    if (!p.ok()) return -1;
    return unlinkat(p.fd(), p.name(), flags);
}

int at_remove(const char *path) {
    Parent p(path);
    if (!p.ok()) return -1;
    if (unlinkat(p.fd(), p.name(), 0) == 0) return 0;
    if (errno != EISDIR) return -1;
    return unlinkat(p.fd(), p.name(), AT_REMOVEDIR);
}

int at_mkdir(const char *path, mode_t mode) {
    Parent p(path);
    if (!p.ok()) return -1;
    return mkdirat(p.fd(), p.name(), mode);
}

int at_utimens(const char *path, const struct timespec times[2]) {
    Parent p(path);
    if (!p.ok()) return -1;
    // The entry itself: a link in its place keeps whatever it points at
    // untouched.
    return utimensat(p.fd(), p.name(), times, p.below() ? AT_SYMLINK_NOFOLLOW : 0);
}

int at_statfs(const char *path, struct statfs *fs) {
    if (!below_of(path)) return statfs(path, fs);
    Fd fd(at_open(path, O_PATH | O_DIRECTORY));
    return fd ? fstatfs(fd.get(), fs) : -1;
}

int at_watch(int inotify_fd, const char *path, uint32_t mask) {
    if (below_of(path)) {
        struct stat sb;
        if (at_stat(path, &sb) != 0) return -1;
        mask |= IN_DONT_FOLLOW;
    }
    return inotify_add_watch(inotify_fd, path, mask);
}

bool local_file_system(const char *path, unsigned long &type) {
    struct statfs fs;
    if (at_statfs(path, &fs) != 0) return false;
    type = static_cast<unsigned long>(fs.f_type);
    switch (type) {
    case kExtMagic:   // ext2, ext3, ext4
    case 0x58465342:  // xfs
    case 0x9123683E:  // btrfs
    case 0x01021994:  // tmpfs
    case 0xF2F52010:  // f2fs
        return true;
    default:
        return false;
    }
}

}  // namespace vs
