// The storage root: its lifecycle (init, cleanup, the pinned root of each
// call), the directory tree and config.json, the path builders and the guard
// of root and identifiers.
#include "internal.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>

namespace vs {
namespace {

std::mutex s_root_mu;
Root s_root;

constexpr char kDefaultConfig[] = "{\"title\":\"Fernwick\",\"allow_registrations\":true}";

}  // namespace

Root root_acquire() {
    std::lock_guard<std::mutex> g(s_root_mu);
    if (!s_root || s_root->empty()) return nullptr;
    // The running exported call works below this root to its end, however
    // a concurrent init moves the current one.
    pin_root(s_root);
    return s_root;
}

int user_dir(char *out, std::size_t cap, const std::string &root, const char *uid) {
    return std::snprintf(out, cap, "%s/users/%s", root.c_str(), uid);
}

std::string user_dir_of(const std::string &root, const char *uid) {
    char dir[kPathUserDir];
    user_dir(dir, sizeof dir, root, uid);
    return dir;
}

void profile_path(char *out, std::size_t cap, const std::string &root, const char *uid) {
    char dir[kPathUserDir];
    user_dir(dir, sizeof dir, root, uid);
    std::snprintf(out, cap, "%s/profile.json", dir);
}

void folders_path(char *out, std::size_t cap, const std::string &root, const char *uid) {
    char dir[kPathUserDir];
    user_dir(dir, sizeof dir, root, uid);
    std::snprintf(out, cap, "%s/folders.json", dir);
}

void cipher_path(char *out, std::size_t cap, const std::string &root, const char *uid,
                 const char *cid, int in_trash) {
    char dir[kPathUserDir];
    user_dir(dir, sizeof dir, root, uid);
    std::snprintf(out, cap, in_trash ? "%s/trash/%s.json" : "%s/ciphers/%s.json", dir, cid);
}

Root root_and_ids(const char *message, std::initializer_list<const char *> ids) {
    Root root = root_acquire();
    if (!root) {
        fail(VAULT_E_NOT_INITIALIZED, 0, "%s", message);
        return nullptr;
    }
    for (const char *id : ids) {
        if (!vs_id_safe(id)) {
            fail(VAULT_E_BAD_ID, 0, "%s", message);
            return nullptr;
        }
    }
    return root;
}

}  // namespace vs

using namespace vs;

namespace {
// vault_storage_init's work, run inside the guard.
int32_t init(const char *root) {
    if (!root || !*root) {
        fail(VAULT_E_INVALID, 0, "init: empty root");
        return -1;
    }
    Root fresh, was;
    {
        std::lock_guard<std::mutex> g(s_root_mu);
        was = std::move(s_root);
        try {
            s_root = std::make_shared<const std::string>(root);
        } catch (...) {
            fail(VAULT_E_NO_MEMORY, ENOMEM, "init: out of memory");
            return -1;
        }
        fresh = s_root;
    }
    if (was && *was != *fresh) cache::drop();
    // What init makes below the root is held to the rule of every call.
    CallScope scope;
    pin_root(fresh);
    char path[kPathUserDir];
    if (vs_mkdir(fresh->c_str()) != 0) return -1;
    std::snprintf(path, sizeof path, "%s/users", fresh->c_str());
    if (vs_mkdir(path) != 0) return -1;
    // The registration lock is made here, before registrations race to
    // create it. A store that cannot take it yet (read-only, say) still
    // starts; registration then fails on the lock.
    create_lock_file(path);
    std::snprintf(path, sizeof path, "%s/config.json", fresh->c_str());
    // A config.json that is a link (the operator's, say) is there: it is
    // neither followed nor replaced by the defaults.
    if (access_path(path) == 0 || errno == ELOOP) return 0;
    return vs_atomic_write(path, kDefaultConfig, sizeof kDefaultConfig - 1) == 0 ? 0 : -1;
}
}  // namespace

extern "C" VS_API int32_t vault_storage_init(const char *root) {
    return guarded<int32_t>(-1, [&] { return init(root); });
}

extern "C" VS_API void vault_storage_cleanup(void) {
    guarded<int>(0, [] {
        {
            std::lock_guard<std::mutex> g(s_root_mu);
            s_root.reset();
        }
        // What the caches hold is of no use without a root, and the e-mail
        // index holds a descriptor (its watch of users/): a process that
        // works on many roots in turn must not gather them.
        cache::drop();
        return 0;
    });
}

// A path builder is given its buffer and the ids it joins; without one of
// them nothing is written.
extern "C" VS_API int32_t vs_user_dir(char *out, uint64_t cap, const char *user_id) {
    return guarded<int32_t>(-1, [&] {
        if (!outs_given("path", {out, user_id})) return -1;
        Root r = root_acquire();
        return user_dir(out, cap, r ? *r : std::string(), user_id);
    });
}

extern "C" VS_API void vs_profile_path(char *out, uint64_t cap, const char *user_id) {
    guarded<int>(0, [&] {
        if (!outs_given("path", {out, user_id})) return -1;
        Root r = root_acquire();
        profile_path(out, cap, r ? *r : std::string(), user_id);
        return 0;
    });
}

extern "C" VS_API void vs_folders_path(char *out, uint64_t cap, const char *user_id) {
    guarded<int>(0, [&] {
        if (!outs_given("path", {out, user_id})) return -1;
        Root r = root_acquire();
        folders_path(out, cap, r ? *r : std::string(), user_id);
        return 0;
    });
}

extern "C" VS_API void vs_cipher_path(char *out, uint64_t cap, const char *user_id,
                                      const char *cipher_id, int32_t in_trash) {
    guarded<int>(0, [&] {
        if (!outs_given("path", {out, user_id, cipher_id})) return -1;
        Root r = root_acquire();
        cipher_path(out, cap, r ? *r : std::string(), user_id, cipher_id, in_trash);
        return 0;
    });
}

extern "C" int32_t vs_id_safe(const char *s) {
    if (!s) return 0;
    return id_safe(std::string_view(s, strnlen(s, kIdMaxLen + 1))) ? 1 : 0;
}
