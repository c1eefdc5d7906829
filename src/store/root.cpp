// The storage root: the current one, the pinned root of each call, the path
// builders and the guard of root and identifiers.
#include "store/store.h"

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

Root root_replace(const char *root, Root &was) {
    std::lock_guard<std::mutex> g(s_root_mu);
    was = std::move(s_root);
    // Out of memory here leaves no current root.
    if (root) s_root = std::make_shared<const std::string>(root);
    return s_root;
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
