// The system layer: every system call on a path of the store (the retrying
// wrappers, and the calls below the pinned root that follow no link), whole
// file reads and atomic writes, and the result buffers and two faces of the
// exported getters.
#pragma once

#include "base/base.h"

#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

namespace vs {

// A whole file read by vs_read_file: the text (NUL-terminated) and its size.
struct FileText {
    Text data;
    std::size_t len = 0;
};
// vs_read_file into an owner; false when the read failed (message recorded).
bool read_file(const char *path, FileText &out);

// The identity of a user's directory, taken before a read walks it. A
// deletion renames the directory out of sight before it removes anything,
// so a walk that finds the same directory in place afterwards read a whole
// user, and one that does not may have read only part of it.
class DirMark {
public:
    explicit DirMark(const char *dir);
    // The path named a directory when the mark was taken.
    bool taken() const { return taken_; }
    // The path no longer names the directory marked (errno is then ENOENT).
    // A directory that could not be marked at all is never gone.
    bool gone() const;

private:
    const char *dir_;
    bool taken_ = false;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

// A cap on a whole-file read: a file of more than bytes is not read (the
// text is empty), and over says whether that happened.
struct ReadCap {
    std::size_t bytes;
    bool over = false;
};

// Reads a whole file into the calling thread's scratch buffer, which is
// reused from call to call (valid until the thread's next read_scratch; a
// large buffer is released when the exported call ends). Fails, recording
// the whole-file read's messages, like vs_read_file. With a cap, a file
// over it is not read.
bool read_scratch(const char *path, std::string_view &out, ReadCap *cap = nullptr, bool listed = false,
                  const DirMark *owner = nullptr);

// read_scratch of a name just taken from a directory listing: ENOENT then
// means a file being replaced on a shared file system rather than a missing
// one, and the read starts again (a few times a millisecond apart, then with
// growing pauses for up to about 200 ms while the directory still names the
// file) before the file counts as unreadable; not once the directory of the
// user that owns the file is gone, for then the user was deleted.
inline bool read_listed(const char *path, std::string_view &out, const DirMark *owner = nullptr) {
    return read_scratch(path, out, nullptr, true, owner);
}

// The same read into a view of the scratch buffer, for texts that are
// copied or parsed at once rather than handed out.
inline bool read_file(const char *path, std::string_view &out, ReadCap *cap = nullptr) {
    return read_scratch(path, out, cap);
}

// stat(2), access(path, F_OK) and opendir(3), again a few times while a
// shared file system reports the handle stale; below the root, no link
// followed (see at_stat).
int stat_path(const char *path, struct stat *sb);
int access_path(const char *path);
DIR *open_dir(const char *path);
// fstatat(2) of an entry of a listed directory, the entry itself (a link
// is not followed unless follow: the directory was opened without one),
// again while the handle is stale.
int stat_entry(int dirfd, const char *name, struct stat *sb, bool follow = false);

// Copies a text into a fixed buffer the way "%s" printing does: up to its
// first NUL byte, cut at cap - 1 bytes, always terminated.
void copy_text(char *buf, std::size_t cap, std::string_view text);

// Syncs the directory that holds path, so that a rename into it survives a
// crash. Not reported: the rename has happened, and nothing after it, memory
// running out included, may turn the call into a failure.
void sync_dir_of(const char *path) noexcept;
// vs_atomic_write of several files in one directory, with one sync of the
// directory at the end (none when sync_parent is false). Each file's
// failure has the message vs_atomic_write gives; the first failure removes
// every temporary file, and the renames come last, in order.
// With sync_data false the files are renamed over their targets without
// being synced first (a journal holds what they hold); mtime, when given,
// is the modification time each file gets.
struct FileWrite {
    const char *path;
    const void *data;
    uint64_t len;
    const struct timespec *mtime = nullptr;
};
int atomic_write_all(const FileWrite *files, std::size_t n, bool sync_parent, bool sync_data = true);

// An atomic write in two halves, so that the first (the temporary file
// made and written, the costly part) can run before the writer's lock:
// stage_file leaves it written and open, finish_staged syncs it when
// sync_data, renames it over path and syncs the directory when sync_parent.
// Messages as vs_atomic_write's; a failure of either, and drop_staged,
// remove the temporary.
struct StagedFile {
    char tmp[kPathUserDir] = "";
    Fd fd;
};
int stage_file(const char *path, const void *data, std::size_t len, StagedFile &out);
int finish_staged(StagedFile &st, const char *path, bool sync_data, bool sync_parent);
void drop_staged(StagedFile &st) noexcept;

// Whether path lies on a local file system, whose kernel reports every
// change (another machine's changes of a network file system go
// unreported) and whose rules of durability the journal relies on; type
// receives the file system's magic number.
constexpr unsigned long kExtMagic = 0xEF53;
bool local_file_system(const char *path, unsigned long &type);

// ---- Storage root --------------------------------------------------------------
// Each operation pins the root it starts with, so that a concurrent init or
// cleanup never pulls it away mid-call. Null when no root (or an empty one).
using Root = std::shared_ptr<const std::string>;

// ---- Below the root ------------------------------------------------------------
// The system calls on paths. During an exported call that pinned its root
// (root_acquire does), a path below that root is resolved from a
// descriptor of the root with no symbolic link followed anywhere below it:
// a link in the way is ELOOP. The root itself may be a link. Any other
// path, and every path outside an exported call, goes to the system as
// given. A path below the root as long as the platform's limit or longer
// is ENAMETOOLONG, as it is for the path itself.
// Pins root for the running exported call of this thread (the first pin of
// the call holds); unpin_root ends it, when the outermost call ends.
void pin_root(const Root &root);
void unpin_root() noexcept;
// Whether path lies below the pinned root.
bool below_root(const char *path);
int at_open(const char *path, int flags, mode_t mode = 0);
// The status of the entry itself below the root: a link is ELOOP.
int at_stat(const char *path, struct stat *sb);
DIR *at_opendir(const char *path);
int at_rename(const char *from, const char *to);
// unlinkat(2) of the entry (flags 0 or AT_REMOVEDIR).
int at_unlink(const char *path, int flags = 0);
// remove(3): the file, or the empty directory, that the entry is.
int at_remove(const char *path);
int at_mkdir(const char *path, mode_t mode);
int at_utimens(const char *path, const struct timespec times[2]);
// statfs(2) of a directory, opened below the root with no link followed.
int at_statfs(const char *path, struct statfs *fs);
// inotify_add_watch(2) of a directory. Below the root the path is first
// resolved with no link followed, and the watch follows none in its last
// component (IN_DONT_FOLLOW); a caller that compares the watched
// directory's identity with its own status of it closes the gap between.
int at_watch(int inotify_fd, const char *path, uint32_t mask);

// The directory that holds a path, opened (below the root) or the current
// directory (elsewhere, name() then being the whole path), and the name
// in it, for the *at calls. ok() false with errno set when the directory
// cannot be resolved.
class Parent {
public:
    explicit Parent(const char *path);
    ~Parent();
    Parent(const Parent &) = delete;
    Parent &operator=(const Parent &) = delete;
    bool ok() const { return ok_; }
    bool below() const { return below_; }
    int fd() const { return fd_; }
    const char *name() const { return name_; }

private:
    int fd_ = AT_FDCWD;
    bool owned_ = false, ok_ = true, below_ = false;
    const char *name_;
    char buf_[PATH_MAX];
};

// ---- Result buffers ----------------------------------------------------------------
// One fixed-capacity buffer per operation and per thread, allocated on the
// thread's first call of that operation and released when the thread ends.
// The operation's own name picks its buffer: two operations that shared one
// would overwrite each other's texts.
enum class ResultOf { profile, cipher_get, folders, sync, stats };
template <std::size_t Cap, ResultOf Op>
char *result_buffer() {
    thread_local std::unique_ptr<char[]> buf;
    if (!buf) {
        buf.reset(new (std::nothrow) char[Cap]);
        if (buf) buf[0] = '\0';
    }
    return buf.get();
}

// Heap text handed to a caller of an _alloc variant: copies len bytes and a
// NUL. Null when memory runs out.
char *dup_text(const char *data, std::size_t len);

// Removes a directory tree (descending at most a few levels); false with
// errno set when something could not be removed.
bool remove_tree(const char *path);

// The two faces of a getter over one reader, read(text) -> 0 read, 1 not
// found, -1 failure (message recorded), called with a std::string_view for
// the capped face and a FileText for the _alloc one.
// The capped face: the text copied into the operation's per-thread result
// buffer (cut at Cap - 1 and at a NUL), or null when read gives non-zero.
// A text longer than max_text gives the empty text instead.
template <std::size_t Cap, ResultOf Op, typename Read>
const char *capped_get(Read &&read, std::size_t max_text = SIZE_MAX) {
    char *buf = result_buffer<Cap, Op>();
    return guarded<const char *>(nullptr, [&]() -> const char * {
        if (!buf) throw std::bad_alloc();
        buf[0] = '\0';
        std::string_view text;
        if (read(text) != 0) return nullptr;
        if (text.size() <= max_text) copy_text(buf, Cap, text);
        return buf;
    });
}

// The _alloc face: on 0 the heap text and its length go to the caller; on
// 1 and -1 neither out-argument is written. op names the operation in the
// message for a null out-argument.
template <typename Read>
int32_t alloc_get(const char *op, Read &&read, char **out, size_t *out_len) {
    return guarded<int32_t>(-1, [&] {
        if (!outs_given(op, {out, out_len})) return -1;
        FileText text;
        int rc = read(text);
        if (rc != 0) return rc;
        *out_len = text.len;
        *out = text.data.release();
        return 0;
    });
}

}  // namespace vs

// Internal, hidden helpers kept under their own names.
extern "C" {
int32_t vs_cat_path(char *out, uint64_t cap, const char *a, const char *b);
}
