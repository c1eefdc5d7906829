// Users: the scan of the user directories by e-mail, registration with its
// profile document, the profile read, deletion, the list of users and the
// revision stamp that pollers compare.
#include "vault/vault.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <optional>
#include <set>
#include <vector>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vs {
namespace {

// Capacities of this unit (checked against the public limits).
constexpr std::size_t kProfileBufCap = 16384;
static_assert(kProfileBufCap - 1 == VAULT_PROFILE_MAX);

constexpr char kProfileTemplate[] =
    "{\"email\":\"%s\",\"masterPasswordHash\":\"%s\",\"kdfAlgorithm\":\"PBKDF2_SHA256\","
    "\"kdfIterations\":%u,\"protectedKey\":\"%s\",\"securityStamp\":\"%s\",\"name\":\"Vault "
    "User\",\"twoFactorEnabled\":false,\"keys\":{},\"folders\":[],\"createdAt\":\"%s\","
    "\"object\":\"profile\"}";

// Ids that already name a directory are passed over this many times.
constexpr int kCreateIdTries = 8;

// The lookup: through the e-mail index when it can answer, else the scan.
int lookup(const std::string &root, const char *email, const LoginOut &o) {
    int rc = index_find(root, email, o);
    return rc >= 0 ? rc : scan_users(root, email, o, nullptr);
}

bool is_registered(const std::string &root, const char *email) {
    char scratch[kIdCap];
    return lookup(root, email, LoginOut{scratch, nullptr, nullptr, nullptr}) == 0;
}

// Picks a new user id that names no existing directory.
bool new_user_id(const std::string &root, char id[kIdCap], char dir[kPathUserDir]) {
    for (int i = 0; i < kCreateIdTries; ++i) {
        vs_uuid_generate(id);
        user_dir(dir, kPathUserDir, root, id);
        if (access_path(dir) != 0) return true;
    }
    return false;
}

// Fills a new user directory at dir: ciphers, trash, its lock file,
// profile.json, then folders.json. 0, or -1 with the failing step's message.
int populate(const char *dir, const char *id, const char *email, const char *hash, uint32_t kdf,
             const char *key, bool staged) {
    char ciphers[kPathFile], trash[kPathFile];
    path_in(ciphers, sizeof ciphers, dir, names::kCiphersDir);
    path_in(trash, sizeof trash, dir, names::kTrashDir);
    if (vs_mkdir(dir) != 0 || vs_mkdir(ciphers) != 0 || vs_mkdir(trash) != 0) return -1;
    // The writers' lock file exists before the user does, so that no two
    // writers ever race to create it.
    if (create_lock_file(dir) != 0) {
        fail(VAULT_E_LOCK, errno, "lock failed: %s/" VS_LOCK_FILE " (%s)", dir, std::strerror(errno));
        return -1;
    }

    char stamp[kUtcTextCap];
    utc_text(stamp, clock_secs());

    char profile[kProfileTextCap];
    int n = std::snprintf(profile, sizeof profile, kProfileTemplate, json_escape(email).c_str(),
                          json_escape(hash ? hash : "").c_str(), kdf,
                          json_escape(key ? key : "").c_str(), id, stamp);
    if (n < 0 || static_cast<std::size_t>(n) > kProfileTextCap - 1) {
        fail(VAULT_E_TOO_LARGE, 0, "create: profile too large");
        return -1;
    }
    char profile_file[kPathFile], folders_file[kPathFile];
    path_in(profile_file, sizeof profile_file, dir, names::kProfileFile);
    path_in(folders_file, sizeof folders_file, dir, names::kFoldersFile);
    const FileWrite files[] = {{profile_file, profile, static_cast<uint64_t>(n)}, {folders_file, "[]", 2}};
    // In a staged directory, which nobody sees before it is renamed into
    // users/, both files are written together; in place, the profile is
    // durable before the folder list is begun, as the lookup finds the
    // user by its profile.
    if (staged) return atomic_write_all(files, 2, true) == 0 ? 0 : -1;
    if (vs_atomic_write(profile_file, profile, static_cast<uint64_t>(n)) != 0) return -1;
    return vs_atomic_write(folders_file, "[]", 2) == 0 ? 0 : -1;
}

// Names the user directory in the last message where the staging directory
// stands, so that a failure reads as it happened in place.
void restate_error(const std::string &staging, const char *dir) {
    std::string msg = vs_error_str();
    bool changed = false;
    for (std::size_t at; (at = msg.find(staging)) != std::string::npos; changed = true)
        msg.replace(at, staging.size(), dir);
    if (changed) restate(msg.c_str());
}

// Creates the hidden staging directory exclusively: ".<first 8 characters
// of the id>.tmp.<seconds>[.<n>]". It is shorter than the user's own name,
// so that no path made inside it outgrows the path the user will have.
bool make_stage(const char *users, const char *id, char *stage, std::size_t cap) {
    const int secs = static_cast<int32_t>(clock_secs());
    stage_path(stage, cap, users, id, secs, 0);
    for (int n = 1; n <= 100; ++n) {
        if (at_mkdir(stage, 0700) == 0) return true;
        if (errno != EEXIST) break;
        stage_path(stage, cap, users, id, secs, n);
    }
    fail(code_of_errno(errno), errno, "mkdir failed: %s (%s)", stage, std::strerror(errno));
    return false;
}

// Whether the longest path that registration writes inside the user
// directory (a temporary file of the profile) fits the platform's limit.
bool user_paths_fit(const char *dir) {
    int n = std::snprintf(nullptr, 0, "%s/" VS_PROFILE_FILE VS_TEMP_MARK "%d", dir,
                          static_cast<int32_t>(clock_secs()));
    return n >= 0 && n < PATH_MAX;
}

// The e-mail of a profile text as the lookup counts it, or false.
bool email_of(std::string_view text, std::string &email) {
    Doc doc = parse(text.data(), text.size());
    ProfileLogin login;
    if (!profile_login(doc, login)) return false;
    email = login.email;
    return true;
}

// The registration's decision, its entry and its rename, under the
// registration lock. The user is complete and durable in stage (or, in
// place, is built here); 0 registered, 1 taken, -1 failed.
int register_user(const std::string &root, const char *email, const char *hash, uint32_t kdf,
                  const char *key, const char *id, const char *dir, const char *stage, bool staged,
                  int built, const ErrorRecord &build_error, DiskIndex &disk) {
    RegistrationLock lock(root);  // from the decision to the rename
    if (!lock.ready()) return -1;
    disk.open();
    if (disk.taken(email, nullptr)) {
        fail(VAULT_E_EXISTS, 0, "create: email already registered");
        return 1;
    }
    if (built != 0) {
        restore_error(build_error);
        return -1;
    }
    // In the entry before the user appears: the entries stay a superset.
    disk.add(email, id);
    int rc = 0;
    if (!staged) {
        rc = populate(dir, id, email, hash, kdf, key, false);
    } else if (at_rename(stage, dir) != 0) {
        fail(code_of_errno(errno), errno, "rename failed: %s -> %s", stage, dir);
        rc = -1;
    }
    if (rc == 0) {
        disk.adjust(1);
    } else if (!staged) {
        remove_tree(dir);
    }
    if (rc != 0) disk.remove(email, id);
    disk.seal();
    return rc;
}

int create(const std::string &root, const char *email, const char *hash, uint32_t kdf,
           const char *key, char *user_id_out) {
    char users[kPathUserDir];
    users_dir(users, sizeof users, root);
    char id[kIdCap], dir[kPathUserDir];
    if (!new_user_id(root, id, dir)) {
        RegistrationLock lock(root);
        if (lock.ready() && is_registered(root, email)) {
            fail(VAULT_E_EXISTS, 0, "create: email already registered");
            return 1;
        }
        fail(VAULT_E_EXISTS, EEXIST, "create: no free user id");
        return -1;
    }
    // The user is built and made durable under a hidden name in
    // users/.staging, outside the registration lock, and renamed into place
    // under it once the e-mail is known to be free, so that a process killed
    // midway leaves no half-registered user behind and registrations of
    // different e-mails overlap. Building there moves nothing of users/.
    // Where the user's own paths would not fit the platform's limit, it is
    // built in place (under the lock) and fails there as it would. A
    // failure of the build is reported after the duplicate check, as it
    // would have come after it.
    const bool staged = user_paths_fit(dir);
    char stage[kPathFile] = {};
    int built = 0;
    ErrorRecord build_error;
    if (staged) {
        std::string staging;
        if (!store_dir(users, names::kStagingDir, staging)) {
            fail(code_of_errno(errno), errno, "mkdir failed: %s (%s)", dir, std::strerror(errno));
            built = -1;
        } else if (!make_stage(staging.c_str(), id, stage, sizeof stage)) {
            restate_error(stage, dir);
            stage[0] = '\0';
            built = -1;
        } else if (populate(stage, id, email, hash, kdf, key, true) != 0) {
            restate_error(stage, dir);
            built = -1;
        }
        if (built != 0) build_error = error_record();
    }
    DiskIndex disk(root);
    int rc = register_user(root, email, hash, kdf, key, id, dir, stage, staged, built, build_error, disk);
    if (rc != 0) {
        if (staged && stage[0]) {
            const ErrorRecord keep = error_record();
            remove_tree(stage);
            restore_error(keep);
        }
        return rc;
    }
    // Durable before the call reports success; the lock is not needed for
    // it. The seal is not synced: one a crash lost only costs a rebuild.
    sync_dir_of(dir);
    if (user_id_out) std::snprintf(user_id_out, kIdCap, "%s", id);
    return 0;
}

// Reads profile.json of a safe user id: 0 read, 1 not found, -1 bad id.
template <typename Text>
int read_profile(const char *user_id, Text &text) {
    Root root = root_and_ids("profile: bad user id", {user_id});
    if (!root) return -1;
    char path[kPathFile];
    profile_path(path, sizeof path, *root, user_id);
    if (!read_file(path, text)) {
        fail(VAULT_E_NOT_FOUND, kKeepErrno, "profile: not found");
        return 1;
    }
    return 0;
}

// The guard clauses of the e-mail operations: a root, then an e-mail.
Root email_guard(const char *email, const char *empty_message) {
    Root root = root_acquire();
    if (!root) {
        fail(VAULT_E_NOT_INITIALIZED, 0, "not initialized");
        return nullptr;
    }
    if (!email || !*email) {
        fail(VAULT_E_INVALID, 0, "%s", empty_message);
        return nullptr;
    }
    return root;
}

// ---- Deletion ----------------------------------------------------------------

// Removes what deletions cut short left in users/.store/gone, a directory
// that holds only those and is small to list. Outside every lock: a tree
// that a concurrent deletion removes as well is removed by whichever comes
// first.
void remove_leftovers(const std::string &deleted) {
    std::vector<std::string> found;
    {
        Dir dir(open_dir(deleted.c_str()));
        if (!dir) return;
        while (dirent *ent = readdir(dir.get()))
            if (names::deleted_name(ent->d_name)) found.emplace_back(ent->d_name);
    }
    for (const std::string &n : found) remove_tree(in_dir(deleted, n).c_str());
}

// The deletion's part under the locks: one rename takes the user out of
// users/ into users/.store/gone, away from every reader at once, and the
// on-disk index drops it. 0, with the hidden path in hidden.
int hide_user(const char *user_id, std::string &hidden, std::string &deleted, std::optional<DiskIndex> &disk) {
    UserWrite w("user_delete: bad user id", {user_id}, user_id);
    if (!w) return -1;
    char users[kPathUserDir];
    users_dir(users, sizeof users, w.root());
    const std::string &dir = w.dir();
    // The registration lock keeps registrations and e-mail changes from
    // deciding on a user that is going; the user's lock lets its writers
    // finish. A writer that waited for it finds the user gone and fails.
    if (!w.lock_registrations()) return -1;
    if (!user_present(dir)) {
        fail(VAULT_E_NOT_FOUND, errno, "user_delete: user not found");
        return 1;
    }
    if (!w.lock()) return -1;
    disk.emplace(w.root());
    disk->open();
    std::string email;
    {
        const ErrorRecord keep = error_record();
        char profile[kPathFile];
        path_in(profile, sizeof profile, users, user_id, names::kProfileFile);
        std::string_view text;
        if (!read_scratch(profile, text) || !email_of(text, email)) email.clear();
        restore_error(keep);
    }
    if (!store_dir(users, names::kDeletedDir, deleted)) {
        int err = errno;
        fail(code_of_errno(err), err, "user_delete: rename %s", std::strerror(err));
        return -1;
    }
    char path[kPathEntry];
    const long secs = static_cast<long>(clock_secs());
    deleted_path(path, sizeof path, deleted.c_str(), user_id, secs, 0);
    for (int n = 1; access_path(path) == 0 && n < 1000; ++n)
        deleted_path(path, sizeof path, deleted.c_str(), user_id, secs, n);
    if (at_rename(dir.c_str(), path) != 0) {
        int err = errno;
        fail(code_of_errno(err), err, "user_delete: rename %s", std::strerror(err));
        return -1;
    }
    hidden = path;
    // The journal was settled when the lock was taken: nothing in it.
    w.drop_journal();
    // Out of the entry after the user is gone: the entries stay a superset.
    if (!email.empty() && disk->remove(email.c_str(), user_id)) disk->adjust(-1);
    // A store whose last rebuild met unreadable profiles is rebuilt when a
    // user goes, as that may have been one of them.
    if (disk->has_failed()) disk->force_rebuild();
    disk->seal();
    return 0;
}

int delete_user(const char *user_id) {
    std::string hidden, deleted;
    std::optional<DiskIndex> disk;
    int rc = hide_user(user_id, hidden, deleted, disk);
    if (rc != 0) return rc;
    // The user is deleted once renamed, and that is durable before the call
    // returns; the removal of its tree runs after the locks are released,
    // so that no registration waits for it. A removal that stops here
    // (memory running out included) is finished by the next deletion (or
    // vaultctl check --remove-stale-temp).
    sync_dir_of(deleted.c_str());
    sync_dir_of(hidden.c_str());
    try {
        remove_tree(hidden.c_str());
        remove_leftovers(deleted);
    } catch (const std::bad_alloc &) {
    }
    return 0;
}

// ---- Listing and revision ------------------------------------------------------

std::string list_users(const std::string &root) {
    std::string out = "[";
    char users[kPathScanUsers], path[kPathFile];
    users_dir(users, sizeof users, root);
    Dir dir(open_dir(users));
    if (!dir) return out + "]";
    std::set<std::string> seen;  // an e-mail the lookup finds in an earlier user
    const CaseTable table = case_table();
    bool first = true;
    while (dirent *ent = readdir(dir.get())) {
        const char *n = ent->d_name;
        if (!user_entry(n) || !utf8_valid(n)) continue;
        path_in(path, sizeof path, users, n, names::kProfileFile);
        std::string_view text;
        if (!read_scratch(path, text)) continue;
        Doc doc = parse(text.data(), text.size());
        ProfileLogin login;
        if (!profile_login(doc, login)) continue;
        // The lookup compares up to the first NUL.
        std::string_view email(login.email);
        if (email.empty() || !seen.insert(fold_case(email.data(), table)).second) continue;
        add_entry(out, first);
        out += "\"id\":\"" + json_escape(n) + "\",\"email\":\"" + json_escape(email) + "\"}";
    }
    return out + "]";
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

}  // namespace

}  // namespace vs

using namespace vs;

extern "C" VS_API int32_t vs_email_equal(const char *a, const char *b) {
    return guarded<int32_t>(0, [&] {
        if (!outs_given("email_equal", {a, b})) return 0;
        return strcasecmp(a, b) == 0 ? 1 : 0;
    });
}

extern "C" VS_API int32_t vault_user_exists(const char *email) {
    return guarded<int32_t>(-1, [&] {
        Root root = email_guard(email, "exists: empty email");
        if (!root) return -1;
        return is_registered(*root, email) ? 1 : 0;
    });
}

extern "C" VS_API int32_t vault_user_find_by_email(const char *email, char *user_id_out,
                                                   uint32_t *kdf_iterations_out, char *hash_out,
                                                   char *key_out) {
    return guarded<int32_t>(-1, [&] {
        Root root = email_guard(email, "find_by_email: empty email");
        if (!root) return -1;
        const int rc = lookup(*root, email, LoginOut{user_id_out, kdf_iterations_out, hash_out, key_out});
        // Not found records no message, only its class.
        if (rc == 1) note(VAULT_E_NOT_FOUND, 0);
        return rc;
    });
}

extern "C" VS_API int32_t vault_user_create(const char *email, const char *hash,
                                            uint32_t kdf_iterations, const char *key,
                                            char *user_id_out) {
    return guarded<int32_t>(-1, [&] {
        Root root = email_guard(email, "create: empty email");
        if (!root) return -1;
        // A profile holding bytes that are not UTF-8 would never parse: the
        // user could not log in and the e-mail would register again.
        if (!profile_texts_valid("create", {email, hash, key})) return -1;
        return create(*root, email, hash, kdf_iterations, key, user_id_out);
    });
}

extern "C" VS_API const char *vault_user_get_profile_json(const char *user_id) {
    return capped_get<kProfileBufCap, ResultOf::profile>([&](auto &text) { return read_profile(user_id, text); });
}

extern "C" VS_API int32_t vault_user_get_profile_json_alloc(const char *user_id, char **out,
                                                            size_t *out_len) {
    return alloc_get("profile", [&](auto &text) { return read_profile(user_id, text); }, out, out_len);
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

extern "C" VS_API int32_t vault_user_get_revision(const char *user_id, int64_t *revision_ms_out) {
    return guarded<int32_t>(-1, [&] { return revision(user_id, revision_ms_out); });
}
