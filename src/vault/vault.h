// The vault layer: the users, their e-mail lookup, profiles, ciphers,
// folders, trash, the sync document and the statistics, and the rules they
// share.
#pragma once

#include "cache/cache.h"
#include "store/store.h"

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

// The lookup through the e-mail index: 0 found (outputs written), 1 not
// found, -1 when the index cannot answer (caching off, users/ unreadable):
// the caller then scans.
int index_find(const std::string &root, const char *email, const LoginOut &out);

}  // namespace vs
