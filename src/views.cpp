// Aggregate views: the per-user sync document, built by serialising each
// parsed input straight into one growing text, and the store statistics,
// taken from directory listings and file status alone.
#include "internal.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unordered_map>
#include <vector>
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
    // Room for n bytes from the heap before the first append: a rebuild of a
    // cached document of known size then neither grows nor maps fresh pages.
    void reserve(std::size_t n) {
        if (fixed_ || data_ || n == 0) return;
        if (char *p = static_cast<char *>(std::malloc(n))) {
            data_ = p;
            cap_ = n;
            data_[0] = '\0';
        }
    }
    // Gives back the room grown beyond the text, so that a copy made of it
    // does not sit beside unused capacity.
    void shrink() {
        if (fixed_ || !data_) return;
        if (mapped_) {
            std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            std::size_t want = (len_ + 1 + page - 1) / page * page;
            if (want < cap_ && mremap(data_, cap_, want, 0) != MAP_FAILED) cap_ = want;
        } else if (char *p = static_cast<char *>(std::realloc(data_, len_ + 1))) {
            data_ = p;
            cap_ = len_ + 1;
        }
    }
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

enum class Sync { ok, no_root, bad_id, not_found, corrupt, no_memory, too_large };

enum class Append { written, no_memory, full };

// Serialises one parsed value (minified, as the JSON writer prints a copy of
// it) onto the end of out. The writer works in a per-thread pool, so that a
// value costs no allocation of its own; one too large for the pool goes
// through the heap. A value that cannot be written for want of memory ends
// the build (a client must never get a vault with an item left out); full
// means out could take no more.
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
    if (!text) return Append::no_memory;
    if ((comma && !out.append(",", 1)) || !out.append(text, len)) return Append::full;
    return Append::written;
}

// Whether the last recorded failure was memory running out (a read that
// could not get its buffer).
bool out_of_memory() { return vault_storage_last_error_code() == VAULT_E_NO_MEMORY; }

// A strict parse that tells memory running out from a text that does not
// parse.
Doc parse_text(std::string_view text, bool &no_memory) {
    yyjson_read_err err{};
    Doc doc(yyjson_read_opts(const_cast<char *>(text.data()), text.size(), 0, nullptr, &err));
    no_memory = !doc && err.code == YYJSON_READ_ERROR_MEMORY_ALLOCATION;
    return doc;
}

// What a cached sync document is made of: for each input, the stamp of its
// file when it was read and where its minified text sits in the document.
struct Piece {
    std::string name;  // the cipher's file name; empty for the profile and folders
    Stamp st;
    std::size_t off = 0, len = 0;
    bool written = false;  // false: the input adds nothing to the document
    ErrorRecord failure;   // what its failed read recorded
};

struct SyncDoc : CacheEntry {
    // The store-wide refresh stamp and the directories every write renames
    // into, taken before the build.
    Stamp refresh, user_dir, ciphers_dir;
    // False when a stamp moved during the build or an input could not be
    // read for a passing reason: the next sync checks every input again.
    bool trusted = true;
    Piece profile, folders;
    std::vector<Piece> ciphers;  // in directory order
    // The message of the last input whose read failed, which an uncached
    // build leaves in the last-error buffer.
    ErrorRecord last_failure;
    Text doc;
    std::size_t len = 0;

    std::string_view text(const Piece &p) const { return {doc.get() + p.off, p.len}; }
    std::size_t bytes() const {
        std::size_t n = sizeof *this + len + 1;
        for (const Piece &p : ciphers) n += sizeof p + p.name.capacity() + p.failure.message.capacity();
        return n;
    }
};

// Builds the sync document; limit is the longest text the caller accepts
// (the build stops as soon as the text outgrows it). With a record to fill,
// the build notes each input's stamp and place; with an earlier document,
// it takes the text of every input whose file is unchanged from there
// instead of reading it again.
class SyncBuilder {
public:
    SyncBuilder(OutText &out, std::size_t limit, const SyncDoc *old = nullptr,
                SyncDoc *rec = nullptr, int64_t now = 0)
        : out_(out), limit_(limit), old_(old), rec_(rec), now_(now) {}

    Sync build(const char *user_id) {
        Root root = root_acquire();
        if (!root) return Sync::no_root;
        if (!vs_id_safe(user_id)) return Sync::bad_id;
        return build(*root, user_id);
    }

    Sync build(const std::string &root, const char *user_id) {
        char path[kPathFile];
        profile_path(path, sizeof path, root, user_id);
        if (!out_.append("{\"profile\":")) return failure();
        if (Sync s = add_profile(path); s != Sync::ok) return s;
        if (!out_.append(",\"folders\":[")) return failure();
        folders_path(path, sizeof path, root, user_id);
        if (!add_folders(path)) return failure();
        if (!out_.append("],\"ciphers\":[")) return failure();
        char dir[kPathUserDir];
        user_dir(dir, sizeof dir, root, user_id);
        std::snprintf(path, sizeof path, "%s/ciphers", dir);
        if (!add_ciphers(path)) return failure();
        if (!out_.append(kSyncTail, sizeof kSyncTail - 1)) return failure();
        return out_.size() > limit_ ? Sync::too_large : Sync::ok;
    }

private:
    // Why the build stopped: the text outgrew its limit, or memory ran out
    // (a growing text that cannot grow, a buffer, a parse, a value). Memory
    // running out anywhere ends the build: nothing is left out.
    Sync failure() const {
        if (out_.overflowed() || out_.size() > limit_) return Sync::too_large;
        return Sync::no_memory;
    }

    // The earlier text of an input whose file is unchanged, or null.
    const Piece *unchanged(const Piece *was, const Stamp &now) const {
        return old_ && was && was->st.holds(now) ? was : nullptr;
    }

    // Copies an earlier piece into the document and notes its new place.
    bool copy_piece(const Piece &was, Piece &now) {
        now.written = was.written;
        if (!was.failure.empty()) rec_->last_failure = now.failure = was.failure;
        if (!was.written) return true;
        if (!was.name.empty() && count_ > 0 && !out_.append(",", 1)) return false;
        now.off = out_.size();
        if (!out_.append(old_->text(was))) return false;
        now.len = was.len;
        if (!was.name.empty()) ++count_;
        return out_.size() <= limit_;
    }

    // An input that could not be read for a passing reason is read again
    // next time, whatever the directory stamps say.
    void passing_failure(Piece &p) {
        p.st = Stamp();
        rec_->trusted = false;
    }

    void read_failure(Piece *p) {
        if (!p) return;
        rec_->last_failure = p->failure = error_record();
        if (p->st.state != Stamp::absent) passing_failure(*p);
    }

    Sync add_profile(const char *path) {
        Piece *p = rec_ ? &rec_->profile : nullptr;
        if (p) {
            p->st = take_stamp(path, now_);
            if (const Piece *was = unchanged(old_ ? &old_->profile : nullptr, p->st))
                return copy_piece(*was, *p) ? Sync::ok : failure();
        }
        std::string_view text;
        if (!read_scratch(path, text)) return out_of_memory() ? Sync::no_memory : Sync::not_found;
        bool oom = false;
        Doc profile = parse_text(text, oom);
        if (oom) return Sync::no_memory;
        if (!profile || !yyjson_is_obj(yyjson_doc_get_root(profile.get()))) return Sync::corrupt;
        std::size_t at = out_.size();
        if (append_value(out_, yyjson_doc_get_root(profile.get()), false) != Append::written)
            return failure();
        if (p) {
            p->written = true;
            p->off = at;
            p->len = out_.size() - at;
        }
        return Sync::ok;
    }

    // Appends one element of "folders" or "ciphers"; false ends the build.
    bool add_element(yyjson_val *val, Piece *p = nullptr) {
        std::size_t at = out_.size() + (count_ > 0 ? 1 : 0);
        Append a = append_value(out_, val, count_ > 0);
        if (a != Append::written) return false;
        ++count_;
        if (p) {
            p->written = true;
            p->off = at;
            p->len = out_.size() - at;
        }
        return out_.size() <= limit_;
    }

    bool add_folders(const char *path) {
        count_ = 0;
        Piece *p = rec_ ? &rec_->folders : nullptr;
        std::size_t at = out_.size();
        if (p) {
            p->st = take_stamp(path, now_);
            if (const Piece *was = unchanged(old_ ? &old_->folders : nullptr, p->st)) return copy_piece(*was, *p);
            p->written = true;
            p->off = at;
        }
        bool ok = fresh_folders(path, p);
        if (p) p->len = out_.size() - at;
        return ok;
    }

    bool fresh_folders(const char *path, Piece *p) {
        std::string_view text;
        if (!read_scratch(path, text)) {
            // No memory for the list's buffer ends the build; any other
            // failure leaves the list empty, as an unreadable file.
            if (out_of_memory()) return false;
            read_failure(p);
            return true;
        }
        bool oom = false;
        Doc doc = parse_text(text, oom);
        if (oom) return false;
        yyjson_val *arr = yyjson_doc_get_root(doc.get());
        if (!yyjson_is_arr(arr)) return true;
        std::size_t idx, max;
        yyjson_val *el;
        yyjson_arr_foreach(arr, idx, max, el) {
            if (!add_element(el)) return false;
        }
        return true;
    }

    // The earlier piece of a cipher file: usually the next one in the same
    // directory order, else found by name.
    const Piece *earlier(std::string_view name) {
        if (!old_) return nullptr;
        const auto &all = old_->ciphers;
        if (hint_ < all.size() && all[hint_].name == name) return &all[hint_++];
        if (by_name_.empty())
            for (std::size_t i = 0; i < all.size(); ++i) by_name_.emplace(all[i].name, i);
        auto it = by_name_.find(name);
        if (it == by_name_.end()) return nullptr;
        hint_ = it->second + 1;
        return &all[it->second];
    }

    bool add_ciphers(const char *dir_path) {
        count_ = 0;
        Dir dir(open_dir(dir_path));
        // No directory means no ciphers; no memory for its stream does not.
        if (!dir) return errno != ENOMEM;
        char path[kPathEntry];
        while (dirent *ent = readdir(dir.get())) {
            const char *n = ent->d_name;
            if (!cipher_entry(n)) continue;
            std::size_t len = std::strlen(n);
            Piece *p = nullptr;
            if (rec_) {
                p = &rec_->ciphers.emplace_back();
                p->name.assign(n, len);
                p->st = take_stamp_at(dirfd(dir.get()), n, now_);
                if (const Piece *was = unchanged(earlier(p->name), p->st)) {
                    if (!copy_piece(*was, *p)) return false;
                    continue;
                }
            }
            std::snprintf(path, sizeof path, "%s/%s", dir_path, n);
            std::string_view text;
            if (!read_scratch(path, text)) {
                if (out_of_memory()) return false;
                read_failure(p);
                continue;
            }
            bool oom = false;
            Doc doc = parse_text(text, oom);
            if (oom) return false;
            if (!doc) continue;
            if (!add_element(yyjson_doc_get_root(doc.get()), p)) return false;
        }
        return true;
    }

    OutText &out_;
    std::size_t limit_;
    const SyncDoc *old_;
    SyncDoc *rec_;
    int64_t now_;
    std::size_t count_ = 0;
    std::size_t hint_ = 0;
    std::unordered_map<std::string_view, std::size_t> by_name_;
};

// Records the message of a failed build; returns the status of the variant.
int32_t report(Sync s) {
    switch (s) {
    case Sync::ok: return 0;
    case Sync::no_root: fail(VAULT_E_NOT_INITIALIZED, 0, "sync: bad user id"); return -1;
    case Sync::bad_id: fail(VAULT_E_BAD_ID, 0, "sync: bad user id"); return -1;
    case Sync::not_found: fail(VAULT_E_NOT_FOUND, kKeepErrno, "sync: user not found"); return 1;
    case Sync::corrupt: fail(VAULT_E_CORRUPT, 0, "sync: corrupt profile"); return -1;
    case Sync::no_memory: fail(VAULT_E_NO_MEMORY, ENOMEM, "out of memory"); return -1;
    case Sync::too_large: fail(VAULT_E_TOO_LARGE, 0, "sync: payload too large"); return -1;
    }
    return -1;
}

// ---- The sync cache ----------------------------------------------------------------
// Per user, the last document and where each input sits in it. It is served
// again while the refresh stamp, the user directory (profile.json and
// folders.json are renamed into it) and ciphers/ (every cipher save, move
// and erase renames into or out of it) keep their stamps; otherwise the
// document is rebuilt, reading again only the inputs whose files changed.

class CachedSync {
public:
    // The document of the user, built or taken from the cache. `built` is
    // the text of a fresh build (empty when the cache served).
    // A build for a caller that accepts at most limit characters stops as
    // an uncached one does, and what it stopped keeps nothing.
    Sync run(const char *user_id, OutText &built, std::size_t limit) {
        Root root = root_acquire();
        if (!root) return Sync::no_root;
        if (!vs_id_safe(user_id)) return Sync::bad_id;
        const std::string dir = user_dir_of(*root, user_id);
        const std::string key = "sync:" + dir;
        char refresh_path[kPathUserDir];
        std::snprintf(refresh_path, sizeof refresh_path, "%s/users/%s", root->c_str(),
                      kRefreshStamp);
        const std::string ciphers = dir + "/ciphers";
        int64_t now = clock_now();
        Stamp refresh = take_stamp(refresh_path, now);
        Stamp udir = take_stamp(dir.c_str(), now);
        Stamp cdir = take_stamp(ciphers.c_str(), now);
        auto old = std::static_pointer_cast<SyncDoc>(cache::get(key));
        if (old && old->trusted && old->refresh.holds(refresh) && old->user_dir.holds(udir) &&
            old->ciphers_dir.holds(cdir)) {
            doc_ = std::move(old);
            if (!doc_->last_failure.empty()) restore_error(doc_->last_failure);
            return Sync::ok;
        }
        // After an operator's refresh nothing earlier is taken over.
        if (old && !old->refresh.holds(refresh)) old.reset();
        if (old) built.reserve(std::min(old->len, limit) + 4096);
        auto rec = std::make_shared<SyncDoc>();
        rec->refresh = refresh;
        rec->user_dir = udir;
        rec->ciphers_dir = cdir;
        Sync s = SyncBuilder(built, limit, old.get(), rec.get(), now).build(*root, user_id);
        old.reset();
        if (s != Sync::ok) {
            cache::erase(key);
            return s;
        }
        // The inputs taken over were not read: their messages are restated.
        if (!rec->last_failure.empty()) restore_error(rec->last_failure);
        // A change while the build ran may be missing from the document.
        int64_t later = clock_now();
        if (!refresh.same(take_stamp(refresh_path, later)) ||
            !udir.same(take_stamp(dir.c_str(), later)) ||
            !cdir.same(take_stamp(ciphers.c_str(), later)))
            rec->trusted = false;
        rec->len = built.size();
        if (rec->bytes() > cache::limit()) {
            cache::erase(key);
            return Sync::ok;
        }
        built.shrink();
        rec->doc.reset(dup_text(built.data(), built.size()));
        if (!rec->doc) throw std::bad_alloc();
        std::size_t bytes = rec->bytes();
        cache::put(key, std::move(rec), bytes);
        return Sync::ok;
    }

    // The document of a run that the cache served, or null after a fresh
    // build (its text is then in `built`).
    const SyncDoc *doc() const { return doc_ && doc_->doc ? doc_.get() : nullptr; }

private:
    std::shared_ptr<SyncDoc> doc_;
};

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
        if (cache::enabled()) {
            OutText built;
            CachedSync sync;
            Sync s = sync.run(user_id, built, kSyncMaxText);
            const char *text = sync.doc() ? sync.doc()->doc.get() : built.data();
            std::size_t len = sync.doc() ? sync.doc()->len : built.size();
            if (s == Sync::ok && len > kSyncMaxText) s = Sync::too_large;
            if (report(s) != 0) {
                buf[0] = '\0';
                return nullptr;
            }
            std::memcpy(buf, text, len + 1);
            return buf;
        }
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
        if (cache::enabled()) {
            CachedSync sync;
            int32_t rc = report(sync.run(user_id, text, SIZE_MAX));
            if (rc != 0) return rc;
            if (const SyncDoc *doc = sync.doc()) {
                char *p = dup_text(doc->doc.get(), doc->len);
                if (!p) throw std::bad_alloc();
                *out_len = doc->len;
                *out = p;
                return 0;
            }
        }
        int32_t rc = cache::enabled() ? 0 : report(SyncBuilder(text, SIZE_MAX).build(user_id));
        if (rc != 0) return rc;
        std::size_t len = text.size();
        char *p = text.release();
        if (!p) return report(Sync::no_memory);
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
