// The sync document: every input of a user serialised straight into one
// growing text, and the per-user cache that keeps the minified inputs and
// rebuilds only what changed.
#include "vault/vault.h"
#include "vault/out_text.h"

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unordered_map>
#include <vector>
#include <sys/stat.h>

namespace vs {
namespace {

// Capacities of this unit (checked against the public limits).
constexpr std::size_t kSyncBufCap = 262144;
constexpr std::size_t kSyncMaxText = 262142;
static_assert(kSyncMaxText == VAULT_SYNC_MAX && kSyncMaxText < kSyncBufCap);

constexpr char kSyncTail[] =
    "],\"domains\":{\"disablePersonalOwner\":false,\"disableSend\":true,"
    "\"disableWebVault\":false,\"sshKeyHostDomains\":[],\"csp\":{}},\"object\":\"sync\"}";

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
    // The whole document's text, of len bytes.
    Text whole;
    std::size_t len = 0;

    std::string_view text(const Piece &p) const { return {whole.get() + p.off, p.len}; }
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
        char dir[kPathUserDir];
        user_dir(dir, sizeof dir, root, user_id);
        const DirMark mark(dir);
        mark_ = &mark;
        Sync s = build_parts(root, user_id, dir);
        mark_ = nullptr;
        // A user deleted while the build ran is gone whole: no part of it.
        // Its errno is this call's, whatever the reads recorded before.
        if (gone_ || (s == Sync::ok && mark.gone())) {
            note(VAULT_E_NOT_FOUND, ENOENT);
            return Sync::not_found;
        }
        return s;
    }

private:
    Sync build_parts(const std::string &root, const char *user_id, const char *dir) {
        char path[kPathFile];
        profile_path(path, sizeof path, root, user_id);
        if (!out_.append("{\"profile\":")) return failure();
        if (Sync s = add_profile(path); s != Sync::ok) return s;
        if (!out_.append(",\"folders\":[")) return failure();
        folders_path(path, sizeof path, root, user_id);
        if (!add_folders(path)) return failure();
        if (!out_.append("],\"ciphers\":[")) return failure();
        path_in(path, sizeof path, dir, names::kCiphersDir);
        if (!add_ciphers(path)) return failure();
        if (!out_.append(kSyncTail, sizeof kSyncTail - 1)) return failure();
        return out_.size() > limit_ ? Sync::too_large : Sync::ok;
    }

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
            path_in(path, sizeof path, dir_path, n);
            std::string_view text;
            if (!read_listed(path, text, mark_)) {
                if (out_of_memory()) return false;
                if (mark_ && mark_->gone()) {
                    gone_ = true;
                    return false;
                }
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
    const DirMark *mark_ = nullptr;  // the user's directory, while a build runs
    bool gone_ = false;              // the build found the user deleted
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
        users_file(refresh_path, sizeof refresh_path, *root, names::kRefreshStamp);
        const std::string ciphers = in_dir(dir, names::kCiphersDir);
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
        rec->whole.reset(dup_text(built.data(), built.size()));
        if (!rec->whole) throw std::bad_alloc();
        std::size_t bytes = rec->bytes();
        cache::put(key, std::move(rec), bytes);
        return Sync::ok;
    }

    // The document of a run that the cache served, or null after a fresh
    // build (its text is then in `built`).
    const SyncDoc *doc() const { return doc_ && doc_->whole ? doc_.get() : nullptr; }

private:
    std::shared_ptr<SyncDoc> doc_;
};

}  // namespace
}  // namespace vs

using namespace vs;

extern "C" VS_API const char *vault_sync_generate_json(const char *user_id) {
    char *buf = result_buffer<kSyncBufCap, ResultOf::sync>();
    return guarded<const char *>(nullptr, [&]() -> const char * {
        if (!buf) throw std::bad_alloc();
        if (cache::enabled()) {
            OutText built;
            CachedSync sync;
            Sync s = sync.run(user_id, built, kSyncMaxText);
            const char *text = sync.doc() ? sync.doc()->whole.get() : built.data();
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
        if (!outs_given("sync", {out, out_len})) return -1;
        OutText text;
        // Asked once: another thread may turn the caches off meanwhile.
        const bool cached = cache::enabled();
        if (cached) {
            CachedSync sync;
            int32_t rc = report(sync.run(user_id, text, SIZE_MAX));
            if (rc != 0) return rc;
            if (const SyncDoc *doc = sync.doc()) {
                char *p = dup_text(doc->whole.get(), doc->len);
                if (!p) throw std::bad_alloc();
                *out_len = doc->len;
                *out = p;
                return 0;
            }
        }
        int32_t rc = cached ? 0 : report(SyncBuilder(text, SIZE_MAX).build(user_id));
        if (rc != 0) return rc;
        std::size_t len = text.size();
        char *p = text.release();
        if (!p) return report(Sync::no_memory);
        *out_len = len;
        *out = p;
        return 0;
    });
}
