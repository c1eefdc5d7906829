// Aggregate views: the per-user sync document, built by serialising each
// parsed input straight into one growing text, and the store statistics,
// taken from directory listings and file status alone.
#include "internal.h"

#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>

namespace vs {
namespace {

constexpr char kSyncTail[] =
    "],\"domains\":{\"disablePersonalOwner\":false,\"disableSend\":true,"
    "\"disableWebVault\":false,\"sshKeyHostDomains\":[],\"csp\":{}},\"object\":\"sync\"}";

// A growing text. Small texts live on the heap; once a text outgrows
// kMapAbove it moves, once, into a private mapping that grows by remapping
// its pages, never by copying, so a large sync peaks near the size of its
// document. A mapped text handed to a caller is released by vault_free.
class OutText {
public:
    OutText() = default;
    // A text built in place in a caller's fixed buffer, which never grows:
    // an append that does not fit fails and marks the text as overflowed.
    OutText(char *buf, std::size_t cap) : data_(buf), cap_(cap), fixed_(true) { buf[0] = '\0'; }
    OutText(const OutText &) = delete;
    OutText &operator=(const OutText &) = delete;
    ~OutText() {
        if (fixed_) return;
        if (mapped_)
            munmap(data_, cap_);
        else
            std::free(data_);
    }

    bool append(const char *s, std::size_t n) {
        if (len_ + n + 1 > cap_ && (fixed_ || !grow(len_ + n + 1))) {
            overflowed_ = fixed_;
            return false;
        }
        std::memcpy(data_ + len_, s, n);
        len_ += n;
        data_[len_] = '\0';
        return true;
    }
    bool append(std::string_view s) { return append(s.data(), s.size()); }
    std::size_t size() const { return len_; }
    bool overflowed() const { return overflowed_; }
    const char *data() const { return data_; }
    // Hands the text to the caller; null when no memory is left to record it.
    char *release() {
        char *p = data_;
        if (mapped_) {
            if (!map_register(p, cap_)) return nullptr;
        } else if (char *trimmed = static_cast<char *>(std::realloc(p, len_ + 1))) {
            p = trimmed;
        }
        data_ = nullptr;
        len_ = cap_ = 0;
        mapped_ = false;
        return p;
    }

private:
    static constexpr std::size_t kMapAbove = std::size_t(1) << 20;

    bool grow(std::size_t need) {
        std::size_t cap = cap_ ? cap_ : 4096;
        while (cap < need) cap += cap / 2;
        if (!mapped_ && cap <= kMapAbove) {
            char *p = static_cast<char *>(std::realloc(data_, cap));
            if (!p) return false;
            data_ = p;
        } else if (!mapped_) {
            void *m = mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (m == MAP_FAILED) return false;
            std::memcpy(m, data_, len_);
            std::free(data_);
            data_ = static_cast<char *>(m);
            mapped_ = true;
        } else {
            void *m = mremap(data_, cap_, cap, MREMAP_MAYMOVE);
            if (m == MAP_FAILED) return false;
            data_ = static_cast<char *>(m);
        }
        cap_ = cap;
        return true;
    }
    char *data_ = nullptr;
    std::size_t len_ = 0, cap_ = 0;
    bool mapped_ = false;
    bool fixed_ = false;
    bool overflowed_ = false;
};

enum class Sync { ok, no_root, bad_id, not_found, corrupt, serialize, too_large };

enum class Append { written, skipped, full };

// Serialises one parsed value (minified, as the JSON writer prints a copy of
// it) onto the end of out. The writer works in a per-thread pool, so that a
// value costs no allocation of its own; one too large for the pool goes
// through the heap. A value that cannot be written for want of memory is
// skipped; full means out could take no more.
Append append_value(OutText &out, yyjson_val *val, bool comma) {
    constexpr std::size_t kPoolSize = std::size_t(1) << 17;
    thread_local std::unique_ptr<char[]> pool(new (std::nothrow) char[kPoolSize]);
    std::size_t len = 0;
    const char *text = nullptr;
    yyjson_alc alc;
    if (pool && yyjson_alc_pool_init(&alc, pool.get(), kPoolSize))
        text = yyjson_val_write_opts(val, 0, &alc, &len, nullptr);
    Text heap;
    if (!text) {
        heap.reset(yyjson_val_write_opts(val, 0, nullptr, &len, nullptr));
        text = heap.get();
    }
    if (!text) return Append::skipped;
    if ((comma && !out.append(",", 1)) || !out.append(text, len)) return Append::full;
    return Append::written;
}

// Builds the sync document; limit is the longest text the caller accepts
// (the build stops as soon as the text outgrows it).
class SyncBuilder {
public:
    SyncBuilder(OutText &out, std::size_t limit) : out_(out), limit_(limit) {}

    Sync build(const char *user_id) {
        Root root = root_acquire();
        if (!root) return Sync::no_root;
        if (!vs_id_safe(user_id)) return Sync::bad_id;
        char path[kPathFile];
        profile_path(path, sizeof path, *root, user_id);
        std::string_view text;
        if (!read_scratch(path, text)) return Sync::not_found;
        Doc profile = parse(text.data(), text.size());
        if (!profile || !yyjson_is_obj(yyjson_doc_get_root(profile.get()))) return Sync::corrupt;
        if (!out_.append("{\"profile\":") ||
            append_value(out_, yyjson_doc_get_root(profile.get()), false) != Append::written)
            return failure();
        profile.reset();
        if (!out_.append(",\"folders\":[")) return failure();
        folders_path(path, sizeof path, *root, user_id);
        if (!add_folders(path)) return failure();
        if (!out_.append("],\"ciphers\":[")) return failure();
        char dir[kPathUserDir];
        user_dir(dir, sizeof dir, *root, user_id);
        std::snprintf(path, sizeof path, "%s/ciphers", dir);
        if (!add_ciphers(path)) return failure();
        if (!out_.append(kSyncTail, sizeof kSyncTail - 1)) return failure();
        return out_.size() > limit_ ? Sync::too_large : Sync::ok;
    }

private:
    Sync failure() const {
        return out_.overflowed() || out_.size() > limit_ ? Sync::too_large : Sync::serialize;
    }

    // Appends one element of "folders" or "ciphers"; false ends the build.
    bool add_element(yyjson_val *val) {
        Append a = append_value(out_, val, count_ > 0);
        if (a == Append::full) return false;
        if (a == Append::written) ++count_;
        return out_.size() <= limit_;
    }

    bool add_folders(const char *path) {
        count_ = 0;
        std::string_view text;
        if (!read_scratch(path, text)) return true;
        Doc doc = parse(text.data(), text.size());
        yyjson_val *arr = yyjson_doc_get_root(doc.get());
        if (!yyjson_is_arr(arr)) return true;
        std::size_t idx, max;
        yyjson_val *el;
        yyjson_arr_foreach(arr, idx, max, el) {
            if (!add_element(el)) return false;
        }
        return true;
    }

    bool add_ciphers(const char *dir_path) {
        count_ = 0;
        Dir dir(open_dir(dir_path));
        if (!dir) return true;
        char path[kPathEntry];
        while (dirent *ent = readdir(dir.get())) {
            const char *n = ent->d_name;
            if (!cipher_entry(n)) continue;
            std::snprintf(path, sizeof path, "%s/%s", dir_path, n);
            std::string_view text;
            if (!read_scratch(path, text)) continue;
            Doc doc = parse(text.data(), text.size());
            if (!doc) continue;
            if (!add_element(yyjson_doc_get_root(doc.get()))) return false;
        }
        return true;
    }

    OutText &out_;
    std::size_t limit_;
    std::size_t count_ = 0;
};

// Records the message of a failed build; returns the status of the variant.
int32_t report(Sync s) {
    switch (s) {
    case Sync::ok: return 0;
    case Sync::no_root: fail(VAULT_E_NOT_INITIALIZED, 0, "sync: bad user id"); return -1;
    case Sync::bad_id: fail(VAULT_E_BAD_ID, 0, "sync: bad user id"); return -1;
    case Sync::not_found: fail(VAULT_E_NOT_FOUND, kKeepErrno, "sync: user not found"); return 1;
    case Sync::corrupt: fail(VAULT_E_CORRUPT, 0, "sync: corrupt profile"); return -1;
    case Sync::serialize: fail(VAULT_E_NO_MEMORY, ENOMEM, "sync: serialize fail"); return -1;
    case Sync::too_large: fail(VAULT_E_TOO_LARGE, 0, "sync: payload too large"); return -1;
    }
    return -1;
}

// ---- Statistics ---------------------------------------------------------------

struct Stats {
    int64_t users = 0, ciphers = 0, folders = 0, trash = 0, bytes = 0;
};

bool ends_with_json(const char *n, std::size_t len) {
    return len >= 6 && std::strcmp(n + len - 5, ".json") == 0;
}

void count_ciphers(const char *dir_path, Stats &st) {
    Dir dir(open_dir(dir_path));
    if (!dir) return;
    char path[kPathEntry];
    struct stat sb;
    while (dirent *ent = readdir(dir.get())) {
        const char *n = ent->d_name;
        if (n[0] == '.' || !ends_with_json(n, std::strlen(n)) || std::strstr(n, ".tmp.")) continue;
        ++st.ciphers;
        std::snprintf(path, sizeof path, "%s/%s", dir_path, n);
        if (stat_path(path, &sb) == 0) st.bytes += sb.st_size;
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
    char dir[kPathScanUsers];
    if (vs_cat_path(dir, sizeof dir, root.c_str(), "") != 0 ||
        vs_cat_path(dir, sizeof dir, dir, "/users/") != 0 ||
        vs_cat_path(dir, sizeof dir, dir, name) != 0)
        return;
    char ciphers[kPathStatsSub], folders[kPathStatsSub], trash[kPathStatsSub];
    if (vs_cat_path(ciphers, sizeof ciphers, dir, "/ciphers") != 0 ||
        vs_cat_path(folders, sizeof folders, dir, "/folders.json") != 0 ||
        vs_cat_path(trash, sizeof trash, dir, "/trash") != 0)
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
    std::snprintf(users, sizeof users, "%s/users", root.c_str());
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

extern "C" VS_API const char *vault_sync_generate_json(const char *user_id) {
    char *buf = result_buffer<kSyncBufCap, 4>();
    return guarded<const char *>(nullptr, [&]() -> const char * {
        if (!buf) throw std::bad_alloc();
        // Built in place in the result buffer: no growth and no final copy.
        OutText out(buf, kSyncBufCap);
        if (report(SyncBuilder(out, kSyncMaxText).build(user_id)) != 0) {
            buf[0] = '\0';
            return nullptr;
        }
        return buf;
    });
}

extern "C" VS_API int32_t vault_sync_generate_json_alloc(const char *user_id, char **out,
                                                         size_t *out_len) {
    return guarded<int32_t>(-1, [&] {
        OutText text;
        int32_t rc = report(SyncBuilder(text, SIZE_MAX).build(user_id));
        if (rc != 0) return rc;
        std::size_t len = text.size();
        char *p = text.release();
        if (!p) return report(Sync::serialize);
        *out_len = len;
        *out = p;
        return 0;
    });
}

extern "C" VS_API const char *vault_storage_get_stats_json(void) {
    char *buf = result_buffer<kStatsBufCap, 5>();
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
