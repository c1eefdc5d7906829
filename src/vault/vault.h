// The vault layer: the users, their e-mail lookup, profiles, ciphers,
// folders, trash, the sync document and the statistics, and the rules they
// share.
#pragma once

#include "cache/cache.h"
#include "store/store.h"

#include <vector>

namespace vs {

// ---- Users and their stamps ----------------------------------------------------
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
// The same scan with every output of the lookup (email_disk.cpp).
struct LoginOut;
int scan_users(const std::string &root, const char *email, const LoginOut &o, const char *skip);

// The entry-name rule of the cipher scans: not hidden, ends in ".json", not a
// temporary file.
bool cipher_entry(const char *name);

// The entry-name rule of the scans of users/: not hidden, not a temporary
// directory, no longer than an identifier.
bool user_entry(std::string_view name);

// The rule for every text that goes into a profile (registration, credential
// and e-mail changes): each non-null text is UTF-8, as the profile is JSON
// that must parse. False with "<op>: invalid utf-8" otherwise.
bool profile_texts_valid(const char *op, std::initializer_list<const char *> texts);

// Whether the user directory is there. Tested before its lock is taken, as
// the lock lives in it.
bool user_present(const std::string &dir);

// Hands a built text to the caller of an _alloc function.
int32_t hand_out(const std::string &text, char **out, size_t *out_len);

// Opens the next object of a JSON list being built.
inline void add_entry(std::string &out, bool &first) {
    out += first ? "{" : ",{";
    first = false;
}

// The login material of a lookup; every member optional.
struct LoginOut {
    char *user_id;
    uint32_t *kdf;
    char *hash;
    char *key;
};
// A profile as the lookup counts it, with its login fields: a JSON object
// with members whose "email" is a string. The texts live as long as the
// document; hash and key are null when they are not strings, and kdf is
// the low 32 bits of an integer "kdfIterations" (0 for anything else).
struct ProfileLogin {
    const char *email = nullptr;
    uint32_t kdf = 0;
    const char *hash = nullptr;
    const char *key = nullptr;
};
// The lookup's rule for the profile in doc (which may be null): false
// when the lookup passes over it.
bool profile_login(const Doc &doc, ProfileLogin &out);

// ---- The on-disk part of the e-mail index (email_disk.cpp) ----------------------
// Makes users/.store and the directory rel (relative to users/) in it when
// missing; out receives its path. False with errno set.
bool store_dir(const std::string &users, std::string_view rel, std::string &out);
// Whether the process's case table folds as ASCII does (the POSIX and the
// UTF-8 locales): only then do the on-disk keys stand for vs_email_equal.
bool ascii_folding();
// The lookup from users/.emails: 0 found (outputs written), 1 not found,
// -1 when the part cannot answer (no valid seal, a profile that failed to
// read when it was built, another folding, a torn or stale entry, several
// candidates): the caller then scans. Leaves the last error as it was.
// users (may be null) receives the seal's count of users with an e-mail.
int disk_find(const std::string &root, const char *email, const LoginOut &out, uint64_t *users = nullptr);

// A writer's hold on the on-disk part, under the registration lock: open()
// checks the seal and rebuilds the part from a full scan when it is not
// valid; the writer then decides from taken(), adds the user to the entry
// of an e-mail it gains before the change and removes it from the entry of
// one it loses after, and seal()s once its renames in users/ are done.
// A part that cannot be kept is left with an invalid seal, never a valid
// one over missing entries; the decisions then come from the scan.
class DiskIndex {
public:
    explicit DiskIndex(const std::string &root);
    ~DiskIndex();
    DiskIndex(const DiskIndex &) = delete;
    DiskIndex &operator=(const DiskIndex &) = delete;
    bool open();
    // 1 when a user other than skip (may be null) carries the e-mail, else 0.
    int taken(const char *email, const char *skip);
    bool add(const char *email, const char *name);
    bool remove(const char *email, const char *name);
    // The users with an e-mail gained (+1) or lost (-1), for the seal's count.
    void adjust(int64_t users_with_email);
    // Syncs users/.emails, for a change that moves nothing else the seal
    // covers (an e-mail change).
    void sync_entries() noexcept;
    // Writes the seal over users/ as it is now (not synced: a seal lost in
    // a crash only costs a rebuild).
    void seal() noexcept;
    // Whether profiles failed to read at the last rebuild.
    bool has_failed() const { return failed_ != 0; }
    void force_rebuild() { usable_ = rebuild(); }

private:
    bool rebuild();
    bool load(uint64_t key, std::vector<std::string> &list);
    bool change(const char *email, const char *name, bool add);
    bool seal_now(bool sync);
    const std::string root_;
    bool usable_ = false;
    bool broken_ = false;
    uint64_t failed_ = 0, count_ = 0;
};

// The lookup through the e-mail index: 0 found (outputs written), 1 not
// found, -1 when the index cannot answer (caching off, users/ unreadable):
// the caller then scans.
int index_find(const std::string &root, const char *email, const LoginOut &out);
// Empties every process-wide in-memory index (the on-disk part stays).
void index_drop() noexcept;

}  // namespace vs
