// Ciphers: one file per vault item in ciphers/, saved byte for byte after a
// strict parse, read back, moved to trash and back, or erased.
#include "vault/vault.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vs {
namespace {

// Capacities of this unit (checked against the public limits).
constexpr std::size_t kCipherBufCap = 65536;
constexpr std::size_t kCipherMaxFile = 65534;
static_assert(kCipherMaxFile == VAULT_CIPHER_MAX && kCipherMaxFile < kCipherBufCap);

int save(const char *user_id, const char *json, char *id_out) {
    UserWrite w("cipher_save: bad user id", {user_id}, user_id);
    if (!w) return -1;
    if (!json || !*json) {
        fail(VAULT_E_INVALID, 0, "cipher_save: empty json");
        return -1;
    }
    std::size_t len = std::strlen(json);
    char id[kIdCap];
    {
        Doc doc = parse(json, len);
        if (!doc) {
            fail(VAULT_E_INVALID, 0, "cipher_save: invalid json");
            return -1;
        }
        doc_id(yyjson_doc_get_root(doc.get()), id);
    }
    char path[kPathFile];
    cipher_path(path, sizeof path, w.root(), user_id, id, 0);
    if (!w.lock()) return -1;
    if (vs_atomic_write(path, json, len) != 0) return -1;
    w.commit();
    if (id_out) std::snprintf(id_out, kIdCap, "%s", id);
    return 0;
}

// Reads the live file of a cipher: 0 read, 1 not found, -1 bad id.
template <typename Text, typename... Limit>
int read_cipher(const char *user_id, const char *cipher_id, Text &text, Limit... limit) {
    Root root = root_and_ids("cipher_get: bad id", {user_id, cipher_id});
    if (!root) return -1;
    char path[kPathFile];
    cipher_path(path, sizeof path, *root, user_id, cipher_id, 0);
    if (!read_file(path, text, limit...)) {
        fail(VAULT_E_NOT_FOUND, kKeepErrno, "cipher_get: not found");
        return 1;
    }
    return 0;
}

// The messages of one direction of the move between ciphers/ and trash/.
struct MoveMessages {
    const char *bad_id;
    const char *absent;
    const char *rename;
};
constexpr MoveMessages kToTrash{"cipher_delete: bad id", "cipher_delete: not found",
                                "cipher_delete: rename"};
constexpr MoveMessages kFromTrash{"restore: bad id", "restore: not in trash", "restore: rename"};

// Moves a cipher file from one of its directories to the other (from_trash
// selects the direction) by one rename, replacing a file of that id there,
// and syncs both directories. 0 moved, 1 nothing to move, -1 failure.
int move_cipher(const std::string &root, const char *user_id, const char *cipher_id,
                bool from_trash, const MoveMessages &msg) {
    char from[kPathFile], to[kPathFile];
    cipher_path(from, sizeof from, root, user_id, cipher_id, from_trash);
    cipher_path(to, sizeof to, root, user_id, cipher_id, !from_trash);
    if (access_path(from) != 0) {
        fail(VAULT_E_NOT_FOUND, errno, "%s", msg.absent);
        return 1;
    }
    // The move to trash records its time, for the purge, as the file's
    // modification time: the bytes stay as saved. A move killed right after
    // leaves a live cipher with a newer time, nothing else. When the time
    // cannot be set the move fails as a rename would: the cipher stays.
    const timespec now[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    if (!from_trash && at_utimens(from, now) != 0) {
        int err = errno;
        fail(code_of_errno(err), err, "%s %s", msg.rename, std::strerror(err));
        return -1;
    }
    if (at_rename(from, to) != 0) {
        int err = errno;
        fail(code_of_errno(err), err, "%s %s", msg.rename, std::strerror(err));
        return -1;
    }
    sync_dir_of(to);
    sync_dir_of(from);
    return 0;
}

int remove_cipher(const char *user_id, const char *cipher_id, int permanent) {
    UserWrite w(kToTrash.bad_id, {user_id, cipher_id}, user_id);
    if (!w) return -1;
    if (!w.lock()) return -1;
    if (!permanent) {
        int rc = move_cipher(w.root(), user_id, cipher_id, false, kToTrash);
        if (rc == 0) w.commit();
        return rc;
    }
    char live[kPathFile];
    cipher_path(live, sizeof live, w.root(), user_id, cipher_id, 0);
    if (access_path(live) != 0) {
        fail(VAULT_E_NOT_FOUND, errno, "%s", kToTrash.absent);
        return 1;
    }
    if (at_remove(live) != 0) {
        fail(code_of_errno(errno), errno, "cipher_delete: remove %s", std::strerror(errno));
        return -1;
    }
    sync_dir_of(live);
    w.commit();
    return 0;
}

int restore(const char *user_id, const char *cipher_id) {
    UserWrite w(kFromTrash.bad_id, {user_id, cipher_id}, user_id);
    if (!w) return -1;
    if (!w.lock()) return -1;
    int rc = move_cipher(w.root(), user_id, cipher_id, true, kFromTrash);
    if (rc == 0) w.commit();
    return rc;
}

}  // namespace
}  // namespace vs

using namespace vs;

extern "C" VS_API int32_t vault_cipher_save(const char *user_id, const char *json, char *id_out) {
    return guarded<int32_t>(-1, [&] { return save(user_id, json, id_out); });
}

// A file too large for the result buffer gives the empty text, with no
// message but its class, so that a caller can tell it from an empty file.
extern "C" VS_API const char *vault_cipher_get(const char *user_id, const char *cipher_id) {
    // Its size decides: a file over the cap is never read.
    return capped_get<kCipherBufCap, ResultOf::cipher_get>(
        [&](std::string_view &text) {
            ReadCap cap{kCipherMaxFile};
            const int rc = read_cipher(user_id, cipher_id, text, &cap);
            if (rc == 0 && cap.over) note(VAULT_E_TOO_LARGE, 0);
            return rc;
        },
        kCipherMaxFile);
}

extern "C" VS_API int32_t vault_cipher_get_alloc(const char *user_id, const char *cipher_id,
                                                 char **out, size_t *out_len) {
    return alloc_get("cipher_get", [&](auto &text) { return read_cipher(user_id, cipher_id, text); }, out,
                     out_len);
}

extern "C" VS_API int32_t vault_cipher_delete(const char *user_id, const char *cipher_id,
                                              int32_t permanent) {
    return guarded<int32_t>(-1, [&] { return remove_cipher(user_id, cipher_id, permanent); });
}

extern "C" VS_API int32_t vault_cipher_restore_from_trash(const char *user_id,
                                                          const char *cipher_id) {
    return guarded<int32_t>(-1, [&] { return restore(user_id, cipher_id); });
}
