// What the units of the library share: capacities, RAII owners, the pinned
// storage root, the identifier test, the bounded concatenation, result
// buffers and the writer locks. Nothing here is exported.
#pragma once

#define VAULT_STORAGE_BUILD 1
#include "owners.h"
#include "vault_storage.h"
#include "id_rule.h"
#include "store_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <climits>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>

namespace vs {

// ---- Errors ------------------------------------------------------------------
// Every failure is recorded here: the message, its class (a VAULT_E_* code)
// and the system's error number behind it (0 when none), together, so that
// the three never disagree. kKeepErrno keeps the errno of the failure
// recorded last, for an operation that restates an inner failure.
constexpr int kKeepErrno = -1;
void fail(int32_t code, int err, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The calling thread's whole last-error record, taken and put back by work
// that must leave it as it found it or that restates a failure it recorded
// earlier (the caches, for the reads they spare). Empty message: none.
struct ErrorRecord {
    std::string message;
    int32_t code = 0;
    int32_t err = 0;
    bool empty() const { return message.empty(); }
};
ErrorRecord error_record();
void restore_error(const ErrorRecord &r);
// The class of a failed system call's errno: no space, no memory, a missing
// path, anything else.
int32_t code_of_errno(int err);
// Replaces the text of the last message, keeping its code and errno.
void restate(const char *text);
// Sets the class and errno of an outcome whose message stays as it was (a
// lookup that finds nothing, a rename that records no message), so that the
// code read afterwards is this call's, never an earlier call's.
void note(int32_t code, int err);
// The guard clause of a function given out-pointers that are not optional:
// false, with "<op>: null argument" (VAULT_E_INVALID), when one is null.
bool outs_given(const char *op, std::initializer_list<const void *> outs);

// ---- Capacities ------------------------------------------------------------
constexpr std::size_t kIdCap = 37;          // UUID / id text with its NUL
constexpr std::size_t kPathUserDir = 4300;  // user dir, tmp path, users, config
constexpr std::size_t kPathScanUsers = 4420;
constexpr std::size_t kPathFile = 4600;     // profile, folders, cipher paths
constexpr std::size_t kPathEntry = 4900;    // directory + entry name
constexpr std::size_t kHashCap = 128;
constexpr std::size_t kKeyCap = 512;
constexpr std::size_t kProfileTextCap = 8192;

// The capacities a caller sees through the header are these, to the byte
// (each unit checks those of its own).
static_assert(kIdCap == VAULT_ID_BUFFER_SIZE);
static_assert(kHashCap == VAULT_HASH_BUFFER_SIZE);
static_assert(kKeyCap == VAULT_KEY_BUFFER_SIZE);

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

// Reads a whole file into the calling thread's scratch buffer, which is
// reused from call to call (valid until the thread's next read_scratch; a
// large buffer is released when the exported call ends). Fails, recording
// the whole-file read's messages, like vs_read_file. With over given, a file
// of more than limit bytes is not read: the text is empty and *over true.
bool read_scratch(const char *path, std::string_view &out, std::size_t limit = SIZE_MAX,
                  bool *over = nullptr, bool listed = false, const DirMark *owner = nullptr);

// read_scratch of a name just taken from a directory listing: ENOENT then
// means a file being replaced on a shared file system rather than a missing
// one, and the read starts again (a few times a millisecond apart, then with
// growing pauses for up to about 200 ms while the directory still names the
// file) before the file counts as unreadable; not once the directory of the
// user that owns the file is gone, for then the user was deleted.
inline bool read_listed(const char *path, std::string_view &out, const DirMark *owner = nullptr) {
    return read_scratch(path, out, SIZE_MAX, nullptr, true, owner);
}

// The same read into a view of the scratch buffer, for texts that are
// copied or parsed at once rather than handed out.
inline bool read_file(const char *path, std::string_view &out, std::size_t limit = SIZE_MAX,
                      bool *over = nullptr) {
    return read_scratch(path, out, limit, over);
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

// Marks the run of one exported call on its thread; when the outermost one
// ends, a scratch buffer grown large by the call is released.
struct CallScope {
    CallScope();
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
};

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
struct FileWrite {
    const char *path;
    const void *data;
    uint64_t len;
};
int atomic_write_all(const FileWrite *files, std::size_t n, bool sync_parent);

// ---- Storage root --------------------------------------------------------------
// Each operation pins the root it starts with, so that a concurrent init or
// cleanup never pulls it away mid-call. Null when no root (or an empty one).
using Root = std::shared_ptr<const std::string>;
Root root_acquire();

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
void unpin_root();
// Whether an exported call is running on this thread.
bool in_call();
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

// Path builders over an explicit root (the exported ones use the current one).
int user_dir(char *out, std::size_t cap, const std::string &root, const char *uid);
void profile_path(char *out, std::size_t cap, const std::string &root, const char *uid);
void folders_path(char *out, std::size_t cap, const std::string &root, const char *uid);
void cipher_path(char *out, std::size_t cap, const std::string &root, const char *uid,
                 const char *cid, int in_trash);
// The user directory as a string, the key of the user's writer lock.
std::string user_dir_of(const std::string &root, const char *uid);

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

// Texts handed to callers in private mappings, so that vault_free unmaps
// them: map_register records one (false when out of memory), map_release
// unmaps it and returns false for a text that is not such a mapping.
bool map_register(void *p, std::size_t size);
bool map_release(void *p);

// Heap text handed to a caller of an _alloc variant: copies len bytes and a
// NUL. Null when memory runs out.
char *dup_text(const char *data, std::size_t len);

// ---- Writer locks ----------------------------------------------------------------
// Serialises the writers of one user directory, across threads (a mutex per
// directory) and processes (flock on "<dir>/.lock"). A directory that does
// not exist is not locked across processes; the write then fails anyway.
// Any other failure to open or lock the file leaves the lock not held, and
// the writer must not go on: ready() says so and records why.
class DirLock {
public:
    explicit DirLock(std::string dir);
    // Whether the lock also holds across processes (the lock file opened
    // and locked).
    bool shared_with_processes() const { return fd_ >= 0; }
    int open_error() const { return err_; }
    // Records that the holder changed the user's files: moves the revision
    // that vault_user_get_revision reads (the lock file's modification time)
    // past both the clock and its previous value. Call once per change,
    // after it: it never fails the call.
    void mark_changed() noexcept;
    // True when the caller may go on: the lock is held, or the directory is
    // missing. Otherwise records "lock failed: <file> (<reason>)".
    bool ready() const;
    ~DirLock();
    DirLock(const DirLock &) = delete;
    DirLock &operator=(const DirLock &) = delete;

private:
    std::string dir_;
    int fd_ = -1;
    int err_ = 0;
    bool missing_ = false;
};

// ---- Account lifecycle ------------------------------------------------------------
// Rewrites <root>/users/.stamp atomically, so that the rename into users/
// moves that directory's times: readers that validate what they keep about
// the users by them see a change that renames nothing in users/ itself (an
// e-mail change). stamp_users says whether the write succeeded.
// With `changing` (a user id), the stamp says that this user's profile is
// about to change its e-mail: until the stamp moves again, an index checks
// that profile at every lookup, so that a writer killed between its profile
// write and its final stamp leaves no change unseen.
constexpr char kStampChanging[] = "changing ";
bool stamp_users(const std::string &root, const char *changing = nullptr);

// The lookup's walk over users/ (same filters, same comparison), passing
// over the directory named skip (may be null). 0 found (the entry name goes
// to id_out, 37 bytes, when not null), 1 not found.
int scan_email(const std::string &root, const char *email, const char *skip, char *id_out);

// The entry-name rule of the cipher scans: not hidden, ends in ".json", not a
// temporary file.
bool cipher_entry(const char *name);

// The entry-name rule of the scans of users/: not hidden, not a temporary
// directory, no longer than an identifier.
bool user_entry(std::string_view name);

// The current locale's lower-case table, the one strcasecmp folds through.
const int32_t *case_table();
// The text up to its first NUL with each byte folded through table: two
// e-mails the lookup takes for one give one key.
std::string fold_case(const char *s, const int32_t *table);

// Whether a text is well-formed UTF-8 (no overlong forms, no surrogates).
bool utf8_valid(std::string_view s);

// The rule for every text that goes into a profile (registration, credential
// and e-mail changes): each non-null text is UTF-8, as the profile is JSON
// that must parse. False with "<op>: invalid utf-8" otherwise.
bool profile_texts_valid(const char *op, std::initializer_list<const char *> texts);

// The revision of the user directory dir in milliseconds since the epoch:
// the latest modification time of dir, its ciphers/ and trash/ and its lock
// file (four status calls). False when dir is not a directory.
bool user_revision(const std::string &dir, int64_t &ms);

// Removes a directory tree (descending at most a few levels); false with
// errno set when something could not be removed.
bool remove_tree(const char *path);
// Creates "<dir>/.lock" (mode 0600) unless it exists, so that writers find
// it in place rather than racing to create it. 0, or -1 with errno set.
int create_lock_file(const char *dir);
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
// Nanoseconds of the real-time clock, the clock file times are taken from.
int64_t clock_now();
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

// Names of the store-wide stamps in <root>/users, as texts for the paths.
constexpr char kUsersStamp[] = ".stamp";
constexpr char kRefreshStamp[] = ".refresh";
static_assert(names::kUsersStamp == kUsersStamp && names::kRefreshStamp == kRefreshStamp);

// The login material of a lookup; every member optional.
struct LoginOut {
    char *user_id;
    uint32_t *kdf;
    char *hash;
    char *key;
};
// The low 32 bits of an integer member (the KDF count a lookup reports); 0
// for anything else.
inline uint32_t kdf_of(yyjson_val *v) {
    if (yyjson_is_sint(v)) return static_cast<uint32_t>(yyjson_get_sint(v));
    if (yyjson_is_uint(v)) return static_cast<uint32_t>(yyjson_get_uint(v));
    return 0;
}

// The lookup through the e-mail index: 0 found (outputs written), 1 not
// found, -1 when the index cannot answer (caching off, users/ unreadable):
// the caller then scans.
int index_find(const std::string &root, const char *email, const LoginOut &out);

// JSON string content per RFC 8259, in the forms the JSON writer uses, so
// that a document printed from a template re-serialises to the same bytes.
std::string json_escape(std::string_view s);

// The guard clauses of an operation that is given identifiers: a root, then
// each id safe. Null, with the operation's message, otherwise; the code
// tells a missing root (VAULT_E_NOT_INITIALIZED) from an unsafe id.
Root root_and_ids(const char *message, std::initializer_list<const char *> ids);

// Out-of-memory and any other exception end an exported call here.
template <typename R, typename F>
R guarded(R on_error, F &&f) noexcept {
    CallScope scope;
    try {
        return f();
    } catch (const std::bad_alloc &) {
        fail(VAULT_E_NO_MEMORY, ENOMEM, "out of memory");
    } catch (...) {
        fail(VAULT_E_INTERNAL, 0, "internal error");
    }
    return on_error;
}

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
int32_t vs_id_safe(const char *s);
int32_t vs_user_scan(const char *email, char *user_id_out, uint32_t *kdf_out,
                     char *hash_out, char *key_out);
}
