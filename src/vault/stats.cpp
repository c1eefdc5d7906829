// Storage statistics, taken from directory listings and file status alone.
#include "vault/vault.h"

#include <cstring>
#include <sys/stat.h>

namespace vs {
namespace {

// Capacities of this unit.
constexpr std::size_t kPathStatsSub = 4680;
// Room for the counts and a root of the platform's longest path with every
// byte escaped as \u00XX, so that an escaped root never cuts the document.
constexpr std::size_t kStatsBufCap = 4352 + 5 * 4096;
constexpr std::size_t kStatsUsers = 64;
constexpr std::size_t kStatsNameCap = 264;

struct Stats {
    int64_t users = 0, ciphers = 0, folders = 0, trash = 0, bytes = 0;
};

bool ends_with_json(const char *n, std::size_t len) {
    return len >= 6 && std::strcmp(n + len - 5, VS_JSON_SUFFIX) == 0;
}

void count_ciphers(const char *dir_path, Stats &st) {
    Dir dir(open_dir(dir_path));
    if (!dir) return;
    struct stat sb;
    while (dirent *ent = readdir(dir.get())) {
        const char *n = ent->d_name;
        if (!cipher_entry(n)) continue;
        ++st.ciphers;
        // The size is the entry's status, a link followed as stat(2) does;
        // the directory itself was opened without one.
        if (stat_entry(dirfd(dir.get()), n, &sb, true) == 0) st.bytes += sb.st_size;
    }
}

void count_trash(const char *dir_path, Stats &st) {
    Dir dir(open_dir(dir_path));
    if (!dir) return;
    while (dirent *ent = readdir(dir.get())) {
        const char *n = ent->d_name;
        if (n[0] == '.' || !ends_with_json(n, std::strlen(n))) continue;
        ++st.trash;
    }
}

void inspect_user(const std::string &root, const char *name, Stats &st) {
    // The statistics refuse a path that does not fit rather than cut it
    // (vs_cat_path), and pass over that user; the names are the layout's.
    char dir[kPathScanUsers];
    if (vs_cat_path(dir, sizeof dir, root.c_str(), "") != 0 ||
        vs_cat_path(dir, sizeof dir, dir, "/" VS_USERS_DIR "/") != 0 ||
        vs_cat_path(dir, sizeof dir, dir, name) != 0)
        return;
    char ciphers[kPathStatsSub], folders[kPathStatsSub], trash[kPathStatsSub];
    if (vs_cat_path(ciphers, sizeof ciphers, dir, "/" VS_CIPHERS_DIR) != 0 ||
        vs_cat_path(folders, sizeof folders, dir, "/" VS_FOLDERS_FILE) != 0 ||
        vs_cat_path(trash, sizeof trash, dir, "/" VS_TRASH_DIR) != 0)
        return;
    count_ciphers(ciphers, st);
    count_trash(trash, st);
    struct stat sb;
    if (stat_path(folders, &sb) == 0) {
        ++st.folders;
        st.bytes += sb.st_size;
    }
}

Stats gather(const std::string &root) {
    Stats st;
    char users[kPathUserDir];
    users_dir(users, sizeof users, root);
    char names[kStatsUsers][kStatsNameCap];
    std::size_t kept = 0;
    {
        Dir dir(open_dir(users));
        if (!dir) return st;
        while (dirent *ent = readdir(dir.get())) {
            if (ent->d_name[0] == '.') continue;
            ++st.users;
            if (kept < kStatsUsers) std::snprintf(names[kept++], kStatsNameCap, "%s", ent->d_name);
        }
    }
    for (std::size_t i = 0; i < kept; ++i) inspect_user(root, names[i], st);
    return st;
}

}  // namespace
}  // namespace vs

using namespace vs;

extern "C" VS_API const char *vault_storage_get_stats_json(void) {
    char *buf = result_buffer<kStatsBufCap, ResultOf::stats>();
    return guarded<const char *>(nullptr, [&]() -> const char * {
        if (!buf) throw std::bad_alloc();
        buf[0] = '\0';
        Root root = root_acquire();
        if (!root) {
            fail(VAULT_E_NOT_INITIALIZED, 0, "stats: not initialized");
            return nullptr;
        }
        Stats st = gather(*root);
        // The root is escaped: a quotation mark or a control character in it
        // must not break the document.
        std::snprintf(buf, kStatsBufCap,
                      "{\"users\":%ld,\"ciphers\":%ld,\"folders\":%ld,\"trash\":%ld,"
                      "\"vault_bytes\":%ld,\"root\":\"%s\"}",
                      static_cast<long>(st.users), static_cast<long>(st.ciphers),
                      static_cast<long>(st.folders), static_cast<long>(st.trash),
                      static_cast<long>(st.bytes), json_escape(*root).c_str());
        return buf;
    });
}
