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
    if (w.save_file(path, json, len) != 0) return -1;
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
// selects the direction) by one rename, replacing a file of that id there.
// Through the journal the move is recorded first (the file's bytes and time
// in the other directory, none in this one) and the rename needs no syncs;
// otherwise both directories are synced after it. 0 moved, 1 nothing to
// move, -1 failure.
int move_cipher(UserWrite &w, const char *user_id, const char *cipher_id, bool from_trash,
                const MoveMessages &msg) {
    char from[kPathFile], to[kPathFile];
    cipher_path(from, sizeof from, w.root(), user_id, cipher_id, from_trash);
    cipher_path(to, sizeof to, w.root(), user_id, cipher_id, !from_trash);
    struct stat sb;
    if (stat_path(from, &sb) != 0) {
        fail(VAULT_E_NOT_FOUND, errno, "%s", msg.absent);
        return 1;
    }
    // The move to trash records its time, for the purge, as the file's
    // modification time: the bytes stay as saved. A move killed right after
    // leaves a live cipher with a newer time, nothing else. When the time
    // cannot be set the move fails as a rename would: the cipher stays. The
    // way back keeps the time the file has.
    const timespec when = from_trash ? sb.st_mtim : real_time();
    FileText text;
    int how = 0;
    if (w.journaled() && read_file(from, text)) {
        const FileChange changes[2] = {
            {FileChange::put, to, {text.data.get(), text.len}, &when},
            {FileChange::gone, from},
        };
        how = w.begin(changes, 2);
    } else {
        how = w.begin(nullptr, 0);
    }
    if (how < 0) return -1;
    const timespec times[2] = {{0, UTIME_OMIT}, when};
    int err = 0;
    if (!from_trash && at_utimens(from, times) != 0) err = errno;
    if (!err && at_rename(from, to) != 0) err = errno;
    if (how == 1) w.end(err == 0);
    if (err) {
        fail(code_of_errno(err), err, "%s %s", msg.rename, std::strerror(err));
        return -1;
    }
    if (how == 0) {
        sync_dir_of(to);
        sync_dir_of(from);
    }
    return 0;
}

int remove_cipher(const char *user_id, const char *cipher_id, int permanent) {
    UserWrite w(kToTrash.bad_id, {user_id, cipher_id}, user_id);
    if (!w) return -1;
    if (!w.lock(UserWrite::Through::journal)) return -1;
    if (!permanent) {
        int rc = move_cipher(w, user_id, cipher_id, false, kToTrash);
        if (rc == 0) w.commit();
        return rc;
    }
    char live[kPathFile];
    cipher_path(live, sizeof live, w.root(), user_id, cipher_id, 0);
    if (access_path(live) != 0) {
        fail(VAULT_E_NOT_FOUND, errno, "%s", kToTrash.absent);
        return 1;
    }
    const FileChange gone{FileChange::gone, live};
    const int how = w.begin(&gone, 1);
    if (how < 0) return -1;
    const int rc = at_remove(live);
    const int err = errno;
    if (how == 1) w.end(rc == 0);
    if (rc != 0) {
        fail(code_of_errno(err), err, "cipher_delete: remove %s", std::strerror(err));
        return -1;
    }
    if (how == 0) sync_dir_of(live);
    w.commit();
    return 0;
}

int restore(const char *user_id, const char *cipher_id) {
    UserWrite w(kFromTrash.bad_id, {user_id, cipher_id}, user_id);
    if (!w) return -1;
    if (!w.lock(UserWrite::Through::journal)) return -1;
    int rc = move_cipher(w, user_id, cipher_id, true, kFromTrash);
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
