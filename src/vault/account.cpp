// The account lifecycle: a change of credentials or e-mail (a rewrite of
// profile.json that keeps every other member), the deletion of a user, the
// listings of users and ciphers, the purge of old trash and the revision
// stamp that pollers compare.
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

// Whether the user directory is there. Tested before its lock is taken, as
// the lock lives in it.
bool user_present(const std::string &dir) {
    struct stat sb;
    return stat_path(dir.c_str(), &sb) == 0 && S_ISDIR(sb.st_mode);
}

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

int set_credentials(const char *user_id, const char *hash, uint32_t kdf, const char *key) {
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
    if (vs_atomic_write(path, new_text.data(), new_text.size()) != 0) return -1;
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
    if (scan_email(root, email, user_id, nullptr) == 0) {
        fail(VAULT_E_EXISTS, 0, "set_email: email already registered");
        return 1;
    }
    if (!edit_profile("set_email", old_text, {{"email", email, 0}}, new_text)) return -1;
    // Whoever keeps an index of e-mails validates it by the times of users/,
    // which the profile write does not move: the stamp moves them, before
    // the write and after it. The first names the user, so that an index
    // that looks in between, or after this process died in between, checks
    // that profile at every lookup until the stamp moves again. The rename
    // of the profile is the change: a failure before it leaves the e-mail
    // as it was, and nothing after it undoes it. A closing stamp that cannot
    // be written leaves the first in place, which keeps every index checking
    // the profile, so the change is seen all the same; the call succeeded,
    // and leaves the last error as it found it.
    if (!stamp_users(root, user_id)) return -1;
    if (vs_atomic_write(path, new_text.data(), new_text.size()) != 0) return -1;
    try {
        const ErrorRecord before = error_record();
        if (!stamp_users(root)) restore_error(before);
    } catch (const std::bad_alloc &) {
        stamp_users(root);  // no memory to keep the last error: it may show the stamp's
    }
    w.commit();
    return 0;
}

// ---- Deletion ----------------------------------------------------------------

// Removes what deletions killed midway left in users/. Runs under the
// registration lock, which every deletion holds to its end.
void remove_leftovers(const char *users) {
    std::vector<std::string> found;
    {
        Dir dir(open_dir(users));
        if (!dir) return;
        while (dirent *ent = readdir(dir.get()))
            if (names::deleted_name(ent->d_name)) found.emplace_back(ent->d_name);
    }
    char path[kPathEntry];
    for (const std::string &n : found) {
        path_in(path, sizeof path, users, n);
        remove_tree(path);
    }
}

int delete_user(const char *user_id) {
    UserWrite w("user_delete: bad user id", {user_id}, user_id);
    if (!w) return -1;
    char users[kPathUserDir];
    users_dir(users, sizeof users, w.root());
    const std::string &dir = w.dir();
    // The registration lock keeps registrations and e-mail changes from
    // scanning a half-removed tree; the user's lock lets its writers finish.
    // A writer that waited for it finds the user gone and fails.
    if (!w.lock_registrations()) return -1;
    remove_leftovers(users);
    if (!user_present(dir)) {
        fail(VAULT_E_NOT_FOUND, errno, "user_delete: user not found");
        return 1;
    }
    if (!w.lock()) return -1;
    // One rename takes the user away from every reader at once; the removal
    // that follows can then be cut short without anyone seeing half a user.
    char hidden[kPathEntry];
    const long secs = static_cast<long>(std::time(nullptr));
    deleted_path(hidden, sizeof hidden, users, user_id, secs, 0);
    for (int n = 1; access_path(hidden) == 0 && n < 1000; ++n) deleted_path(hidden, sizeof hidden, users, user_id, secs, n);
    if (at_rename(dir.c_str(), hidden) != 0) {
        int err = errno;
        fail(code_of_errno(err), err, "user_delete: rename %s", std::strerror(err));
        return -1;
    }
    sync_dir_of(hidden);
    // The user is deleted once renamed; a removal that stops here (memory
    // running out included) is finished by the next deletion (or vaultctl
    // check --remove-stale-temp).
    try {
        remove_tree(hidden);
    } catch (const std::bad_alloc &) {
    }
    return 0;
}

// ---- Listings -------------------------------------------------------------------

void add_entry(std::string &out, bool &first) {
    out += first ? "{" : ",{";
    first = false;
}

std::string list_users(const std::string &root) {
    std::string out = "[";
    char users[kPathScanUsers], path[kPathFile];
    users_dir(users, sizeof users, root);
    Dir dir(open_dir(users));
    if (!dir) return out + "]";
    std::set<std::string> seen;  // an e-mail the lookup finds in an earlier user
    const int32_t *table = case_table();
    bool first = true;
    while (dirent *ent = readdir(dir.get())) {
        const char *n = ent->d_name;
        if (!user_entry(n) || !utf8_valid(n)) continue;
        path_in(path, sizeof path, users, n, names::kProfileFile);
        std::string_view text;
        if (!read_scratch(path, text)) continue;
        Doc doc = parse(text.data(), text.size());
        yyjson_val *obj = yyjson_doc_get_root(doc.get());
        if (!doc || !yyjson_is_obj(obj) || yyjson_obj_size(obj) == 0) continue;
        yyjson_val *e = yyjson_obj_get(obj, "email");
        if (!yyjson_is_str(e)) continue;
        // The lookup compares up to the first NUL.
        std::string_view email(yyjson_get_str(e));
        if (email.empty() || !seen.insert(fold_case(email.data(), table)).second) continue;
        add_entry(out, first);
        out += "\"id\":\"" + json_escape(n) + "\",\"email\":\"" + json_escape(email) + "\"}";
    }
    return out + "]";
}

// 0 listed, 1 no user directory.
int list_ciphers(const char *user_id, int32_t in_trash, std::string &out) {
    Root root = root_and_ids("cipher_list: bad user id", {user_id});
    if (!root) return -1;
    const std::string dir = user_dir_of(*root, user_id);
    const DirMark mark(dir.c_str());
    auto not_found = [] {
        fail(VAULT_E_NOT_FOUND, errno, "cipher_list: user not found");
        return 1;
    };
    if (!mark.taken()) return not_found();
    struct stat sb;
    const std::string sub = in_dir(dir, in_trash ? names::kTrashDir : names::kCiphersDir);
    out.assign(1, '[');  // (assigning the literal draws a false -Wrestrict from g++ 12)
    Dir d(open_dir(sub.c_str()));
    bool first = true;
    while (dirent *ent = d ? readdir(d.get()) : nullptr) {
        const char *n = ent->d_name;
        if (!cipher_entry(n) || !utf8_valid(n)) continue;
        // The entry itself, from the listing's descriptor: a link is no cipher.
        if (stat_entry(dirfd(d.get()), n, &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
        char when[32];
        std::tm tm{};
        gmtime_r(&sb.st_mtime, &tm);
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
        add_entry(out, first);
        out += "\"id\":\"" + json_escape(std::string_view(n, std::strlen(n) - 5)) +
               "\",\"bytes\":" + std::to_string(static_cast<long long>(sb.st_size)) + ",\"modified\":\"" +
               when + "\"}";
    }
    // A user deleted while the walk ran is gone whole: no part of it.
    if (mark.gone()) return out.clear(), not_found();
    out += "]";
    return 0;
}

// ---- Trash purge -------------------------------------------------------------

int purge(const char *user_id, int64_t older_than, uint32_t *purged_out) {
    uint32_t count = 0;
    struct Report {
        uint32_t *out;
        uint32_t &count;
        ~Report() {
            if (out) *out = count;
        }
    } report{purged_out, count};
    UserWrite w("trash_purge: bad user id", {user_id}, user_id);
    if (!w) return -1;
    if (older_than < 0) {
        fail(VAULT_E_INVALID, 0, "trash_purge: negative age");
        return -1;
    }
    const std::string &dir = w.dir();
    if (!user_present(dir)) {
        fail(VAULT_E_NOT_FOUND, errno, "trash_purge: user not found");
        return 1;
    }
    if (!w.lock()) return -1;
    struct stat sb;
    const std::string trash = in_dir(dir, names::kTrashDir);
    std::vector<std::string> old;
    {
        Dir d(open_dir(trash.c_str()));
        // A trash that is a link is neither listed nor purged through.
        if (!d && errno == ELOOP) {
            fail(code_of_errno(ELOOP), ELOOP, "trash_purge: open %s (%s)", trash.c_str(), std::strerror(ELOOP));
            return -1;
        }
        if (!d) return 0;
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        char path[kPathEntry];
        while (dirent *ent = readdir(d.get())) {
            if (!cipher_entry(ent->d_name)) continue;
            path_in(path, sizeof path, trash.c_str(), ent->d_name);
            if (stat_entry(dirfd(d.get()), ent->d_name, &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
            // The modification time is that of the move to trash (set by the
            // move); one from the future, a clock set back, is not old.
            const __int128 age_ns =
                (static_cast<__int128>(now.tv_sec) - sb.st_mtim.tv_sec) * 1000000000 + (now.tv_nsec - sb.st_mtim.tv_nsec);
            if (age_ns > static_cast<__int128>(older_than) * 1000000000) old.push_back(path);
        }
    }
    for (const std::string &p : old) {
        if (at_unlink(p.c_str()) != 0 && errno != ENOENT) {
            int err = errno;
            if (count) {
                sync_dir_of(p.c_str());
                w.commit();
            }
            fail(code_of_errno(err), err, "trash_purge: remove %s", std::strerror(err));
            return -1;
        }
        ++count;
    }
    if (count) {
        sync_dir_of(in_dir(trash, "x").c_str());
        w.commit();
    }
    return 0;
}

int revision(const char *user_id, int64_t *out) {
    Root root = root_and_ids("revision: bad user id", {user_id});
    if (!root) return -1;
    int64_t ms = 0;
    if (!user_revision(user_dir_of(*root, user_id), ms)) {
        fail(VAULT_E_NOT_FOUND, errno, "revision: user not found");
        return 1;
    }
    if (out) *out = ms;
    return 0;
}

// Hands a built text to the caller of an _alloc function.
int32_t hand_out(const std::string &text, char **out, size_t *out_len) {
    char *p = dup_text(text.data(), text.size());
    if (!p) throw std::bad_alloc();
    *out = p;
    *out_len = text.size();
    return 0;
}

}  // namespace
bool stamp_users(const std::string &root, const char *changing) {
    char path[kPathUserDir];
    users_file(path, sizeof path, root, names::kUsersStamp);
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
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
        return set_credentials(user_id, master_password_hash, kdf_iterations, protected_key);
    });
}

extern "C" VS_API int32_t vault_user_set_email(const char *user_id, const char *email) {
    return guarded<int32_t>(-1, [&] { return set_email(user_id, email); });
}

extern "C" VS_API int32_t vault_user_delete(const char *user_id) {
    return guarded<int32_t>(-1, [&] { return delete_user(user_id); });
}

extern "C" VS_API int32_t vault_users_list_json_alloc(char **out, size_t *out_len) {
    return guarded<int32_t>(-1, [&] {
        if (!outs_given("users_list", {out, out_len})) return -1;
        Root root = root_acquire();
        if (!root) {
            fail(VAULT_E_NOT_INITIALIZED, 0, "users_list: not initialized");
            return -1;
        }
        return hand_out(list_users(*root), out, out_len);
    });
}

extern "C" VS_API int32_t vault_cipher_list_json_alloc(const char *user_id, int32_t in_trash, char **out,
                                                       size_t *out_len) {
    return guarded<int32_t>(-1, [&] {
        if (!outs_given("cipher_list", {out, out_len})) return -1;
        std::string text;
        int rc = list_ciphers(user_id, in_trash, text);
        if (rc != 0) return rc;
        return hand_out(text, out, out_len);
    });
}

extern "C" VS_API int32_t vault_trash_purge(const char *user_id, int64_t older_than_seconds,
                                            uint32_t *purged_out) {
    return guarded<int32_t>(-1, [&] { return purge(user_id, older_than_seconds, purged_out); });
}

extern "C" VS_API int32_t vault_user_get_revision(const char *user_id, int64_t *revision_ms_out) {
    return guarded<int32_t>(-1, [&] { return revision(user_id, revision_ms_out); });
}
