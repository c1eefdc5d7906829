// Profile edits: a change of credentials or e-mail, each a rewrite of
// profile.json that keeps every other member, and the users stamp that an
// e-mail change moves for the indexes of e-mails.
#include "vault/vault.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace vs {
namespace {

// ---- Profile edits -----------------------------------------------------------

// One member to set: a string, or an unsigned integer when text is null.
struct Member {
    const char *key;
    const char *text;
    uint64_t number;
};

// The profile text with the members set: each replaces the value of the
// first member of its name in place, or is appended when there is none.
// Numbers are kept as written (read raw), so that every other member keeps
// its value, its place and, in a minified profile, its bytes. False with
// "<op>: corrupt profile", "<op>: profile too large" or "<op>: write fail".
bool edit_profile(const char *op, std::string_view text, std::initializer_list<Member> members,
                  std::string &out) {
    Doc doc(yyjson_read_opts(const_cast<char *>(text.data()), text.size(),
                             YYJSON_READ_NUMBER_AS_RAW, nullptr, nullptr));
    if (!doc || !yyjson_is_obj(yyjson_doc_get_root(doc.get()))) {
        fail(VAULT_E_CORRUPT, 0, "%s: corrupt profile", op);
        return false;
    }
    MutDoc mut(yyjson_doc_mut_copy(doc.get(), nullptr));
    if (!mut) throw std::bad_alloc();
    doc.reset();
    yyjson_mut_val *obj = yyjson_mut_doc_get_root(mut.get());
    for (const Member &m : members) {
        yyjson_mut_val *v = yyjson_mut_obj_get(obj, m.key);
        bool ok;
        if (v)
            ok = m.text ? yyjson_mut_set_strn(v, m.text, std::strlen(m.text)) : yyjson_mut_set_uint(v, m.number);
        else
            ok = m.text ? yyjson_mut_obj_add_strcpy(mut.get(), obj, m.key, m.text)
                        : yyjson_mut_obj_add_uint(mut.get(), obj, m.key, m.number);
        if (!ok) throw std::bad_alloc();
    }
    std::size_t len = 0;
    Text written(yyjson_mut_write_opts(mut.get(), 0, nullptr, &len, nullptr));
    if (!written) {
        fail(VAULT_E_NO_MEMORY, ENOMEM, "%s: write fail", op);
        return false;
    }
    if (len > kProfileTextCap - 1) {
        fail(VAULT_E_TOO_LARGE, 0, "%s: profile too large", op);
        return false;
    }
    out.assign(written.get(), len);
    return true;
}

// Reads the profile of a user for an edit: 0 read, 1 no profile.
int read_for_edit(const char *op, const char *path, std::string &text) {
    std::string_view view;
    if (!read_file(path, view)) {
        fail(VAULT_E_NOT_FOUND, kKeepErrno, "%s: user not found", op);
        return 1;
    }
    text.assign(view.data(), view.size());
    return 0;
}

// The e-mail of a profile text as the lookup counts it (strict JSON, an
// object whose "email" is a string), or false.
bool lookup_email(std::string_view text, std::string &email) {
    Doc doc = parse(text.data(), text.size());
    ProfileLogin login;
    if (!profile_login(doc, login)) return false;
    email = login.email;
    return true;
}

// Moves the users stamp around a profile write that changes what the lookup
// finds, as every index of e-mails validates itself by the times of users/:
// the first stamp names the user, so that an index that looks in between,
// or after this process died in between, checks that profile at every
// lookup until the stamp moves again. The rename of the profile is the
// change: a failure before it leaves the profile as it was, and nothing
// after it undoes it. A closing stamp that cannot be written leaves the
// first in place, which keeps every index checking the profile, so the
// change is seen all the same; the call succeeded, and leaves the last
// error as it found it.
int write_moving_stamp(const std::string &root, const char *user_id, const char *path, const std::string &text) {
    if (!stamp_users(root, user_id)) return -1;
    if (vs_atomic_write(path, text.data(), text.size()) != 0) return -1;
    try {
        const ErrorRecord before = error_record();
        if (!stamp_users(root)) restore_error(before);
    } catch (const std::bad_alloc &) {
        stamp_users(root);  // no memory to keep the last error: it may show the stamp's
    }
    return 0;
}

// 2: the change would alter what the lookup finds and must be made again
// under the registration lock (with_registrations).
constexpr int kAgainWithRegistrations = 2;

int set_credentials(const char *user_id, const char *hash, uint32_t kdf, const char *key,
                    bool with_registrations) {
    UserWrite w("set_credentials: bad user id", {user_id}, user_id);
    if (!w) return -1;
    // A change of credentials that sets none would lock the user out.
    if (!hash || !*hash || !key || !*key) {
        fail(VAULT_E_INVALID, 0, "set_credentials: empty hash or key");
        return -1;
    }
    if (!profile_texts_valid("set_credentials", {hash, key})) return -1;
    char path[kPathFile];
    profile_path(path, sizeof path, w.root(), user_id);
    if (with_registrations && !w.lock_registrations()) return -1;
    if (!user_present(w.dir())) {
        fail(VAULT_E_NOT_FOUND, errno, "set_credentials: user not found");
        return 1;
    }
    if (!w.lock()) return -1;
    std::string old_text, new_text;
    int rc = read_for_edit("set_credentials", path, old_text);
    if (rc != 0) return rc;
    if (!edit_profile("set_credentials", old_text,
                      {{"masterPasswordHash", hash, 0}, {"kdfIterations", nullptr, kdf}, {"protectedKey", key, 0}},
                      new_text))
        return -1;
    // The edit reads numbers leniently where the lookup parses strictly:
    // it can turn a profile the lookup passed over into one it finds (or
    // the other way). Such a change is an e-mail change for every index.
    std::string was, now;
    const bool counted = lookup_email(old_text, was), counts = lookup_email(new_text, now);
    if (counted == counts && was == now) {
        if (vs_atomic_write(path, new_text.data(), new_text.size()) != 0) return -1;
        w.commit();
        return 0;
    }
    if (!with_registrations) return kAgainWithRegistrations;
    DiskIndex disk(w.root());
    disk.open();
    if (counts) {
        disk.add(now.c_str(), user_id);
        disk.sync_entries();
    }
    if (write_moving_stamp(w.root(), user_id, path, new_text) != 0) {
        disk.seal();
        return -1;
    }
    if (counted && !(counts && names::email_key(was) == names::email_key(now))) disk.remove(was.c_str(), user_id);
    disk.adjust(static_cast<int64_t>(counts) - static_cast<int64_t>(counted));
    disk.seal();
    w.commit();
    return 0;
}

int set_email(const char *user_id, const char *email) {
    UserWrite w("set_email: bad user id", {user_id}, user_id);
    if (!w) return -1;
    if (!email || !*email) {
        fail(VAULT_E_INVALID, 0, "set_email: empty email");
        return -1;
    }
    if (!profile_texts_valid("set_email", {email})) return -1;
    char path[kPathFile];
    const std::string &root = w.root();
    profile_path(path, sizeof path, root, user_id);
    // The registration lock first, as registration takes it: from the check
    // that nobody else has the e-mail to the rewrite, no registration and no
    // other change of e-mail can take it.
    if (!w.lock_registrations()) return -1;
    if (!user_present(w.dir())) {
        fail(VAULT_E_NOT_FOUND, errno, "set_email: user not found");
        return -1;
    }
    if (!w.lock()) return -1;
    std::string old_text, new_text;
    if (read_for_edit("set_email", path, old_text) != 0) return -1;
    DiskIndex disk(root);
    disk.open();
    // The entries decide, and, as a change of e-mail is rare, the scan too:
    // it also sees a store that holds the e-mail twice through profiles
    // written by hand, which moved nothing the seal covers.
    if (disk.taken(email, user_id) || scan_email(root, email, user_id, nullptr) == 0) {
        fail(VAULT_E_EXISTS, 0, "set_email: email already registered");
        return 1;
    }
    if (!edit_profile("set_email", old_text, {{"email", email, 0}}, new_text)) return -1;
    std::string was, now;
    const bool counted = lookup_email(old_text, was), counts = lookup_email(new_text, now);
    // In the new entry before the profile carries the e-mail, out of the
    // old one after it no longer does: the entries stay a superset.
    if (counts) {
        disk.add(now.c_str(), user_id);
        disk.sync_entries();
    }
    if (write_moving_stamp(root, user_id, path, new_text) != 0) {
        disk.seal();
        return -1;
    }
    if (counted && !(counts && names::email_key(was) == names::email_key(now))) disk.remove(was.c_str(), user_id);
    disk.adjust(static_cast<int64_t>(counts) - static_cast<int64_t>(counted));
    disk.seal();
    w.commit();
    return 0;
}

}  // namespace

bool stamp_users(const std::string &root, const char *changing) {
    char path[kPathUserDir];
    users_file(path, sizeof path, root, names::kUsersStamp);
    const timespec now = real_time();
    char text[160];
    int n = changing ? std::snprintf(text, sizeof text, "%s%s\n", kStampChanging, changing)
                     : std::snprintf(text, sizeof text, "%lld.%09ld\n", static_cast<long long>(now.tv_sec),
                                     static_cast<long>(now.tv_nsec));
    return vs_atomic_write(path, text, static_cast<uint64_t>(n)) == 0;
}

}  // namespace vs

using namespace vs;

extern "C" VS_API int32_t vault_user_set_credentials(const char *user_id, const char *master_password_hash,
                                                     uint32_t kdf_iterations, const char *protected_key) {
    return guarded<int32_t>(-1, [&] {
        int rc = set_credentials(user_id, master_password_hash, kdf_iterations, protected_key, false);
        if (rc == kAgainWithRegistrations)
            rc = set_credentials(user_id, master_password_hash, kdf_iterations, protected_key, true);
        return rc == kAgainWithRegistrations ? -1 : rc;
    });
}

extern "C" VS_API int32_t vault_user_set_email(const char *user_id, const char *email) {
    return guarded<int32_t>(-1, [&] { return set_email(user_id, email); });
}
