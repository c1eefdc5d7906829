// The store layer: the storage root of each call, the paths of the store,
// the guard of root and identifiers, and the writer locks.
#pragma once

#include "os/os.h"

#include <optional>

namespace vs {

// ---- Storage root --------------------------------------------------------------
// The root of the running call, pinned to its end (see Root); null when none.
Root root_acquire();
// Makes root (null: none) the current root and returns it; was receives
// the root it replaces. Throws std::bad_alloc when memory for the new one
// runs out, there being no current root then.
Root root_replace(const char *root, Root &was);

// ---- Paths of the store ----------------------------------------------------------
// Every path below the root, made from the names of shared/layout.h into a
// fixed buffer; each gives what snprintf gives (the length the whole path
// needs), the path being cut at cap - 1 when it does not fit.
// "<dir>/<name>": an entry of a directory, or a file of a user's directory.
int path_in(char *out, std::size_t cap, const char *dir, std::string_view name);
// "<dir>/<name>/<file>": a file of a user directory listed in users/.
int path_in(char *out, std::size_t cap, const char *dir, std::string_view name, std::string_view file);
// "<root>/<name>" (config.json, users) and "<root>/users".
int root_file(char *out, std::size_t cap, const std::string &root, std::string_view name);
int users_dir(char *out, std::size_t cap, const std::string &root);
// "<root>/users/<name>": a user's directory, or a file of users/ itself.
int users_file(char *out, std::size_t cap, const std::string &root, std::string_view name);
// "<dir>/ciphers/<cid>.json", or in trash/, of the user directory dir.
int cipher_in(char *out, std::size_t cap, const char *dir, const char *cid, bool in_trash);
// The hidden names of users/ (layout.h's rules): a deletion's leftover
// "<users>/.<id>.deleted.<secs>[.<n>]" and a registration's staging
// directory "<users>/.<first 8 of id>.tmp.<secs>[.<n>]", without ".<n>"
// when n is 0.
int deleted_path(char *out, std::size_t cap, const char *users, const char *uid, long secs, int n);
int stage_path(char *out, std::size_t cap, const char *users, const char *id, int secs, int n);
// Path builders over an explicit root (the exported ones use the current one).
int user_dir(char *out, std::size_t cap, const std::string &root, const char *uid);
void profile_path(char *out, std::size_t cap, const std::string &root, const char *uid);
void folders_path(char *out, std::size_t cap, const std::string &root, const char *uid);
void cipher_path(char *out, std::size_t cap, const std::string &root, const char *uid,
                 const char *cid, int in_trash);
// The user directory as a string, the key of the user's writer lock.
std::string user_dir_of(const std::string &root, const char *uid);
// "<dir>/<name>" as a string, for paths with no fixed capacity.
std::string in_dir(const std::string &dir, std::string_view name);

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
//
// After fork(): the child shares the open lock files of the parent, and a
// flock belongs to the open file, so the child must not keep a copy of a
// lock that a thread of the parent holds. A lock of one call (Span::call)
// is released with an explicit unlock, which also ends it for any copy a
// child holds; a child closes its copies of the holds of every thread but
// the one that forked (Span::hold), whose holds it inherits. The table of
// directories is left behind by a child (its entries may be held by threads
// it does not have) and made anew.
class DirLock {
public:
    // How long the lock is held: within one exported call, or across calls
    // by the caller (vault_user_lock, vault_storage_lock_registrations); an
    // attempt is a lock of one call taken only when no one holds or awaits
    // it (ready() false otherwise).
    enum class Span { call, hold, attempt };
    explicit DirLock(std::string dir, Span span = Span::call);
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
    friend struct HeldLocks;
    void close_lock() noexcept;
    void write_stamp(int64_t ms, const struct stat &held) noexcept;
    std::string dir_;
    int fd_ = -1;
    int err_ = 0;
    bool missing_ = false;
    bool entered_ = true;  // the directory's lock of this process taken
    Span span_;
    uint64_t generation_ = 0;  // the table's, when the entry was taken
    // The list of holds with an open lock file, and the thread of each.
    DirLock *prev_hold_ = nullptr;
    DirLock *next_hold_ = nullptr;
    const void *thread_ = nullptr;
};

// ---- The journal -----------------------------------------------------------------
// A change of one of a user's files, as a journal record keeps it: the file
// holds these bytes (with this modification time, when given), or it is gone.
struct FileChange {
    enum Kind : uint8_t { put = 1, gone = 2 };
    Kind kind;
    const char *path;  // below the user's directory
    std::string_view data = {};
    const struct timespec *mtime = nullptr;
};

// Whether this process's writers are to use the journal (the switch), and
// whether they can on root's file system (a local one whose rules it relies
// on, and a boot id to tell a power loss by).
bool journal_wanted() noexcept;
bool journal_usable(const std::string &root);

// The journal of one user, users/.store/journal/<id>, used under the user's
// writer lock only. Every failure is recorded as "write failed: <file>
// (<reason>)" and leaves the writer to stop.
class UserJournal {
public:
    UserJournal(const std::string &root, std::string_view uid, const std::string &dir);
    ~UserJournal();
    UserJournal(const UserJournal &) = delete;
    UserJournal &operator=(const UserJournal &) = delete;
    // Brings the journal to where a writer may go on: replayed and the file
    // system synced when it was written in another boot (a power loss may
    // have taken changes from the files), the change of a writer that died
    // after its flush made. No journal: nothing to do.
    bool ready();
    // Syncs the file system and empties the journal, when it holds records:
    // before a change it does not record, so that no replay of an older
    // record ever comes after it.
    bool settle();
    // Records the changes (paths below dir) and flushes them: 0 recorded,
    // 1 not recorded (too large, no journal can be made: the journal is
    // settled and the caller writes with its own syncs), -1 failed.
    int record(const std::string &dir, const FileChange *c, std::size_t n);
    // The changes of the record are made in the files, or could not be
    // (the record is cleared, so that no replay makes them).
    void applied() noexcept;
    void undo() noexcept;
    // The user is deleted, or its journal is idle: the journal goes.
    void remove() noexcept;
    // Nothing in it the file system may lack after a sync that began at
    // since, and nothing written since (the sweep's test).
    bool idle_since(const struct timespec &since);

private:
    bool open_existing();
    bool create();
    bool read_head();
    bool write_hints() noexcept;
    bool reset();
    bool sync_store();
    uint64_t apply_records(uint64_t from, uint64_t to);
    bool fail_with(int err, const char *what = nullptr);
    std::string dir_;
    std::string path_;
    Fd fd_;
    int open_err_ = 0;
    std::size_t size_ = 0;
    bool valid_ = false;
    bool same_boot_ = false;
    bool pending_ = false;
    uint64_t epoch_ = 0;
    uint64_t tail_ = 0;
    uint64_t applied_ = 0;
    uint64_t last_ = 0;
};

// Replays, each under its user's lock, the journals below root that a
// power loss or a reboot left, and removes those of users that are gone;
// init runs it before anything of the store is read. A journal it cannot
// replay is left to its user's next writer, which replays it or stops.
void journal_recover_all(const std::string &root) noexcept;
// Removes the journals below root that no one has written for a while,
// after one sync of the file system, each under its user's lock when that
// is free; a journal still in use, or whose user someone holds, stays.
void journal_sweep(const std::string &root) noexcept;
// Counts a journaled write of this process, and sweeps when one is due.
// Called with no lock of the library held.
void journal_after_write(const std::string &root) noexcept;

// ---- The writer frame -----------------------------------------------------------
struct SaveRequest;  // one save that waits for the thread saving for its user
// The two locks a writer takes, as types of their own. The registration
// lock (users/.lock) serialises registrations, e-mail changes and
// deletions; a user's lock serialises the writers of that user. A user lock
// taken inside a registration lock is made from it, so the registration
// lock exists first and, declared first, is released last: the order is
// the declaration order, never the other way round.
class RegistrationLock {
public:
    explicit RegistrationLock(const std::string &root);
    // As DirLock::ready: false, with "lock failed: ...", when not held.
    bool ready() const { return lock_.ready(); }

private:
    DirLock lock_;
};

class UserLock {
public:
    explicit UserLock(std::string dir, DirLock::Span span = DirLock::Span::call) : lock_(std::move(dir), span) {}
    UserLock(const RegistrationLock &held, std::string dir) : lock_(std::move(dir)) { (void)held; }
    bool ready() const { return lock_.ready(); }
    void mark_changed() noexcept { lock_.mark_changed(); }

private:
    DirLock lock_;
};

// The frame of every change to a user's files, its steps in order: the
// root and the ids checked (as root_and_ids, with the operation's
// message), then, once the writer's own checks are done, the registration
// lock when the change needs it and the user's lock, each checked ready,
// then the change, then commit(), which moves the revision once. A frame
// left without commit() changed nothing a client must see.
class UserWrite {
public:
    UserWrite(const char *message, std::initializer_list<const char *> ids, const char *uid);
    UserWrite(const UserWrite &) = delete;
    UserWrite &operator=(const UserWrite &) = delete;
    ~UserWrite();
    // The guard clauses passed: a root, every id safe.
    explicit operator bool() const { return root_ != nullptr; }
    const std::string &root() const { return *root_; }
    // The user's directory, the key of the user's lock.
    const std::string &dir() const { return dir_; }
    // The registration lock, for the rest of the frame. Only before lock():
    // the frame itself holds to the order of the locks.
    bool lock_registrations();
    // The user's lock, inside the registration lock when that is held. A
    // frame that changes files Through::journal records them there where it
    // can; one that changes them Through::files (each change syncing its
    // own) settles the journal first. Either way a journal a power loss left
    // is replayed before the writer reads anything.
    enum class Through { files, journal };
    bool lock(Through through = Through::files);
    // Whether the changes of this frame go through the journal.
    bool journaled() const { return journaled_; }
    // Begins a change of the files: records it in the journal and flushes
    // it (1), or, for a frame that does not journal it or a change the
    // journal does not take, settles the journal (0: the caller syncs what
    // it changes, as without one). -1 failed, recorded.
    int begin(const FileChange *changes, std::size_t n);
    // After begin() gave 1: the change is made in the files, or it failed
    // (the record is undone).
    void end(bool made) noexcept;
    // vs_atomic_write of path through the frame: one flush of the journal,
    // then the file replaced without its own. Messages as vs_atomic_write's.
    int put_file(const char *path, const void *data, std::size_t len);
    // The whole frame of a save of one file (a cipher): the user's lock, the
    // file written as put_file writes it, the revision moved. Threads of
    // this process saving to the same user at once share one record and
    // one flush of the journal (the temporary files written before the
    // lock); every save that waited on a flush that failed fails with it.
    // 0, or -1 with the atomic write's (or the lock's) message.
    int save_file(const char *path, const void *data, std::size_t len);
    // The user's directory is gone (deleted): its journal goes too.
    void drop_journal() noexcept;
    // The change is made: the revision moves (once, however often called).
    void commit() noexcept;

private:
    void serve(SaveRequest *const *batch, std::size_t n, bool locked);
    Root root_;
    std::string dir_;
    std::optional<RegistrationLock> registrations_;
    std::optional<UserLock> user_;
    std::optional<UserJournal> journal_;
    std::string uid_;
    bool committed_ = false;
    bool journaled_ = false;
};

// The revision of the user directory dir in milliseconds since the epoch:
// the latest modification time of dir, its ciphers/ and trash/ and its lock
// file (four status calls), or the revision the lock file holds as its text
// when that is later (written where the file system keeps whole seconds
// only, and only there: one read more). False when dir is not a directory.
bool user_revision(const std::string &dir, int64_t &ms);

// Creates "<dir>/.lock" (mode 0600) unless it exists, so that writers find
// it in place rather than racing to create it. 0, or -1 with errno set.
int create_lock_file(const char *dir);

}  // namespace vs
