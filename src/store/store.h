// The store layer: the storage root of each call, the paths of the store,
// the guard of root and identifiers, and the writer locks.
#pragma once

#include "os/os.h"

namespace vs {

// ---- Storage root --------------------------------------------------------------
// The root of the running call, pinned to its end (see Root); null when none.
Root root_acquire();
// Makes root (null: none) the current root and returns it; was receives
// the root it replaces. Throws std::bad_alloc when memory for the new one
// runs out, there being no current root then.
Root root_replace(const char *root, Root &was);

// Path builders over an explicit root (the exported ones use the current one).
int user_dir(char *out, std::size_t cap, const std::string &root, const char *uid);
void profile_path(char *out, std::size_t cap, const std::string &root, const char *uid);
void folders_path(char *out, std::size_t cap, const std::string &root, const char *uid);
void cipher_path(char *out, std::size_t cap, const std::string &root, const char *uid,
                 const char *cid, int in_trash);
// The user directory as a string, the key of the user's writer lock.
std::string user_dir_of(const std::string &root, const char *uid);

// The guard clauses of an operation that is given identifiers: a root, then
// each id safe. Null, with the operation's message, otherwise; the code
// tells a missing root (VAULT_E_NOT_INITIALIZED) from an unsafe id.
Root root_and_ids(const char *message, std::initializer_list<const char *> ids);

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

// The revision of the user directory dir in milliseconds since the epoch:
// the latest modification time of dir, its ciphers/ and trash/ and its lock
// file (four status calls). False when dir is not a directory.
bool user_revision(const std::string &dir, int64_t &ms);

// Creates "<dir>/.lock" (mode 0600) unless it exists, so that writers find
// it in place rather than racing to create it. 0, or -1 with errno set.
int create_lock_file(const char *dir);

// Names of the store-wide stamps in <root>/users, as texts for the paths.
constexpr char kUsersStamp[] = ".stamp";
constexpr char kRefreshStamp[] = ".refresh";
static_assert(names::kUsersStamp == kUsersStamp && names::kRefreshStamp == kRefreshStamp);

}  // namespace vs
