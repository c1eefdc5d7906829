// The trash and the listings of a user's ciphers: the list of ciphers/ or
// trash/ with each file's size and time, and the purge of files that have
// been in trash longer than a given age.
#include "vault/vault.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <vector>

namespace vs {
namespace {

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
        char when[kUtcTextCap];
        utc_text(when, sb.st_mtime);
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

// How far past its stamp a move to trash may have happened, in nanoseconds:
// a file system keeps the time cut to its own unit, two seconds on FAT,
// one where it keeps whole seconds (ext4 with small inodes), a power of ten
// of nanoseconds elsewhere (exFAT's 10 ms); a stamp's nanoseconds tell the
// largest unit it may have been cut to. An age is taken as the least the
// stamp allows, so that no file is erased younger than asked: on a coarse
// file system it may go up to one unit later.
int64_t stamp_unit(const struct timespec &t, bool fat) {
    if (fat) return 2'000'000'000;
    if (t.tv_nsec == 0) return 1'000'000'000;
    int64_t unit = 1;
    while (unit < 100'000'000 && t.tv_nsec % (unit * 10) == 0) unit *= 10;
    return unit;
}

// Whether a file whose move to trash is stamped t was moved more than
// older_than seconds before now. A stamp from the future, a clock set back,
// is not old. Every file in trash was moved before now, so for an age of 0
// only that counts.
bool moved_before(const struct timespec &t, const struct timespec &now, int64_t older_than, bool fat) {
    const __int128 since = (static_cast<__int128>(now.tv_sec) - t.tv_sec) * 1000000000 + (now.tv_nsec - t.tv_nsec);
    if (since <= 0) return false;
    if (older_than == 0) return true;
    return since - stamp_unit(t, fat) >= static_cast<__int128>(older_than) * 1000000000;
}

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
        struct statfs fsb;
        const bool fat = fstatfs(dirfd(d.get()), &fsb) == 0 && fsb.f_type == MSDOS_SUPER_MAGIC;
        const timespec now = real_time();
        char path[kPathEntry];
        while (dirent *ent = readdir(d.get())) {
            if (!cipher_entry(ent->d_name)) continue;
            path_in(path, sizeof path, trash.c_str(), ent->d_name);
            if (stat_entry(dirfd(d.get()), ent->d_name, &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
            // The modification time is that of the move to trash (set by the
            // move).
            if (moved_before(sb.st_mtim, now, older_than, fat)) old.push_back(path);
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

}  // namespace
}  // namespace vs

using namespace vs;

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
