// The paths of the store, built into fixed buffers from the names of
// shared/layout.h: every path the library opens below the root comes from
// here, the specified builders (vs_user_dir, vs_profile_path, ...) included.
#include "store/store.h"

#include <cstdio>

namespace vs {

// Returns what snprintf returns: the length of the whole path without its NUL, even when cap cut
// it, so a result of cap or more means a cut path. With dir "/a" and name "bc" that is 5. The
// precision bounds the read, since a string_view need not end in a NUL.
int path_in(char *out, std::size_t cap, const char *dir, std::string_view name) {
    return std::snprintf(out, cap, "%s/%.*s", dir, static_cast<int>(name.size()), name.data());
}

int path_in(char *out, std::size_t cap, const char *dir, std::string_view name, std::string_view file) {
    return std::snprintf(out, cap, "%s/%.*s/%.*s", dir, static_cast<int>(name.size()), name.data(),
                         static_cast<int>(file.size()), file.data());
}

// n tells apart names made for one uid in the same second: 0 adds nothing, so the name ends in
// secs, while secs 100 with n 2 ends in "100.2". The leading dot keeps the name different from the
// bare uid that user_dir joins.
int deleted_path(char *out, std::size_t cap, const char *users, const char *uid, long secs, int n) {
    return n ? std::snprintf(out, cap, "%s/.%s" VS_DELETED_MARK "%ld.%d", users, uid, secs, n)
             : std::snprintf(out, cap, "%s/.%s" VS_DELETED_MARK "%ld", users, uid, secs);
}

// Only the first eight bytes of id go into the name, so two ids that share them within one second
// get the same path unless n differs.
int stage_path(char *out, std::size_t cap, const char *users, const char *id, int secs, int n) {
    return n ? std::snprintf(out, cap, "%s/.%.8s" VS_TEMP_MARK "%d.%d", users, id, secs, n)
             : std::snprintf(out, cap, "%s/.%.8s" VS_TEMP_MARK "%d", users, id, secs);
}

int root_file(char *out, std::size_t cap, const std::string &root, std::string_view name) {
    return path_in(out, cap, root.c_str(), name);
}

int users_dir(char *out, std::size_t cap, const std::string &root) {
    return root_file(out, cap, root, names::kUsersDir);
}

// The users directory is part of the format, so the path is made in one step, and only cap limits
// its length.
int users_file(char *out, std::size_t cap, const std::string &root, std::string_view name) {
    return std::snprintf(out, cap, "%s/" VS_USERS_DIR "/%.*s", root.c_str(),
                         static_cast<int>(name.size()), name.data());
}

// uid becomes a string_view by its length, so it must not be null; the exported builders check
// that before they call.
int user_dir(char *out, std::size_t cap, const std::string &root, const char *uid) {
    return users_file(out, cap, root, uid);
}

// vault_user_lock and vault_user_unlock use this string as the key of the held locks, so both must
// build it here to find the same entry.
std::string user_dir_of(const std::string &root, const char *uid) {
    char dir[kPathUserDir];
    user_dir(dir, sizeof dir, root, uid);
    return dir;
}

std::string in_dir(const std::string &dir, std::string_view name) {
    return names::in_dir(dir, name);
}

// The file paths of a user are made from the user's directory as it fits
// kPathUserDir, then joined: their results are those of that two-step join.
void profile_path(char *out, std::size_t cap, const std::string &root, const char *uid) {
    char dir[kPathUserDir];
    user_dir(dir, sizeof dir, root, uid);
    path_in(out, cap, dir, names::kProfileFile);
}

void folders_path(char *out, std::size_t cap, const std::string &root, const char *uid) {
    char dir[kPathUserDir];
    user_dir(dir, sizeof dir, root, uid);
    path_in(out, cap, dir, names::kFoldersFile);
}

// Both formats take dir and cid in the same order, so in_trash changes nothing but the directory
// between them.
int cipher_in(char *out, std::size_t cap, const char *dir, const char *cid, bool in_trash) {
    return std::snprintf(out, cap,
                         in_trash ? "%s/" VS_TRASH_DIR "/%s" VS_JSON_SUFFIX
                                  : "%s/" VS_CIPHERS_DIR "/%s" VS_JSON_SUFFIX,
                         dir, cid);
}

void cipher_path(char *out, std::size_t cap, const std::string &root, const char *uid,
                 const char *cid, int in_trash) {
    char dir[kPathUserDir];
    user_dir(dir, sizeof dir, root, uid);
    // Any nonzero in_trash selects the trash, 2 or -1 as well as 1.
    cipher_in(out, cap, dir, cid, in_trash != 0);
}

}  // namespace vs

using namespace vs;

// A path builder is given its buffer and the ids it joins; without one of
// them nothing is written.
extern "C" VS_API int32_t vs_user_dir(char *out, uint64_t cap, const char *user_id) {
    return guarded<int32_t>(-1, [&] {
        if (!outs_given("path", {out, user_id})) return -1;
        Root r = root_acquire();
        // Without a root the path starts from an empty string, that is at "/". The result is the
        // full length, so a caller can compare it with cap to detect a cut.
        return user_dir(out, cap, r ? *r : std::string(), user_id);
    });
}

extern "C" VS_API void vs_profile_path(char *out, uint64_t cap, const char *user_id) {
    // The value of guarded is dropped: the function returns void, and the lambda's -1 and 0 do not
    // reach the caller.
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
        // cipher_id is checked along with the others because cipher_in prints it with %s, which
        // needs a real string.
        if (!outs_given("path", {out, user_id, cipher_id})) return -1;
        Root r = root_acquire();
        cipher_path(out, cap, r ? *r : std::string(), user_id, cipher_id, in_trash);
        return 0;
    });
}

