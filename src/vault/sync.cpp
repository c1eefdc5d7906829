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

// What a cached sync document is made of: for each input, what tells
// whether its file changed, and where its minified text sits in the
// document.
struct Piece {
    std::string name;  // the cipher's file name; empty for the profile and folders
    Stamp st;          // of its file before the read (a cipher read under watches has none)
    ino_t ino = 0;     // a cipher's inode number in the listing; 0: read it again
    std::size_t off = 0, len = 0;
    bool written = false;  // false: the input adds nothing to the document
    ErrorRecord failure;   // what its failed read recorded
};

// The inputs of a user's directory and of its ciphers/ that watches report.
bool dir_input(const char *name) { return name == names::kProfileFile || name == names::kFoldersFile; }

struct SyncDoc : CacheEntry {
    // The store-wide refresh stamp and the directories every write renames
    // into, taken before the build.
    Stamp refresh, user_dir, ciphers_dir;
    // False when an input could not be read for a passing reason, or
    // (without watches) a stamp moved during the build: the next sync
    // checks every input again.
    bool trusted = true;
    // The watches of the user's directory and of ciphers/, started before
    // the build, and their report counts before it listed anything: the
    // reports after those name every input that may have changed since.
    std::shared_ptr<DirWatch> dir_watch, ciphers_watch;
    uint64_t dir_seen = 0, ciphers_seen = 0;
    // A document that did not fit the limit keeps only its stamps and the
    // limit: while they hold, syncs are built as with caching off.
    bool over = false;
    uint64_t over_limit = 0;
    Piece profile, folders;
    std::vector<Piece> ciphers;  // in directory order
    // The message of the last input whose read failed, which an uncached
    // build leaves in the last-error buffer.
    ErrorRecord last_failure;
    // The whole document's text, of len bytes.
    Text whole;
    std::size_t len = 0;
    std::size_t own = 0;  // the block of the entry itself

    bool watched() const { return dir_watch && ciphers_watch; }
    std::string_view text(const Piece &p) const { return {whole.get() + p.off, p.len}; }
    // Every block the entry owns, as the allocator counts it.
    std::size_t bytes() const {
        std::size_t n = own + block_bytes(whole.get()) + text_bytes(last_failure.message);
        if (ciphers.capacity()) n += block_bytes(ciphers.data());
        for (const Piece *p : {&profile, &folders}) n += text_bytes(p->failure.message);
        for (const Piece &p : ciphers) n += text_bytes(p.name) + text_bytes(p.failure.message);
        return n;
    }
    static std::shared_ptr<SyncDoc> make() {
        std::size_t block = 0;
        auto doc = std::allocate_shared<SyncDoc>(NotingAlloc<SyncDoc>(&block));
        doc->own = block;
        return doc;
    }
};

// The names that watches reported since the earlier document.
struct Reported {
    std::vector<std::string> dir, ciphers;
    // Every cipher name reported was renamed over or written in place, on
    // a file system that keeps the listing's order for that.
    bool in_place = false;
    static bool has(const std::vector<std::string> &all, std::string_view name) {
        for (const auto &n : all)
            if (n == name) return true;
        return false;
    }
};

// Builds the sync document; limit is the longest text the caller accepts
// (the build stops as soon as the text outgrows it). With a record to fill,
// the build notes what tells each input's change and its place; with an
// earlier document, it takes the text of every input whose file is
// unchanged from there instead of reading it again. Unchanged means, with
// the watches' reports since the earlier document: not reported and, for a
// cipher, under the inode number it had (every save renames a new file
// into place); without them: of a stamp that holds. A record whose text
// outgrows keep_below (the cache's limit) is given up: the rest is built
// as without one.
class SyncBuilder {
public:
    SyncBuilder(OutText &out, std::size_t limit, const SyncDoc *old = nullptr,
                SyncDoc *rec = nullptr, int64_t now = 0, const Reported *reported = nullptr,
                std::size_t keep_below = SIZE_MAX)
        : out_(out), limit_(limit), old_(old), rec_(rec), now_(now), reported_(old ? reported : nullptr),
          keep_below_(keep_below) {}

    // Whether the record was given up: the text outgrew keep_below.
    bool over() const { return over_; }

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

    // The same for the profile or the folder list (name in the user's
    // directory), noting the stamp of its file in now.
    const Piece *unchanged_file(const Piece *was, std::string_view name, const char *path, Piece &now) {
        if (reported_ && was && was->st.state != Stamp::error && !Reported::has(reported_->dir, name)) {
            now.st = was->st;
            return was;
        }
        now.st = take_stamp(path, now_);
        return reported_ ? nullptr : unchanged(was, now.st);
    }

    // The same for a cipher file of the listing, noting its inode number.
    const Piece *unchanged_cipher(const Piece *was, int dir_fd, const dirent *ent, Piece &now) {
        now.ino = ent->d_ino;
        if (reported_) {
            if (was && was->ino != 0 && was->ino == now.ino && !Reported::has(reported_->ciphers, now.name)) {
                now.st = was->st;
                return was;
            }
        } else if (was || !rec_->watched()) {
            // Compared now, or later by a document without watches.
            now.st = take_stamp_at(dir_fd, ent->d_name, now_);
            return unchanged(was, now.st);
        }
        // Under watches, a cipher read now needs no stamp.
        return nullptr;
    }

    // Gives the record up once the text outgrows what the cache can keep.
    void check_room() {
        if (!rec_ || over_ || out_.size() <= keep_below_) return;
        over_ = true;
        rec_->ciphers.clear();
        rec_->ciphers.shrink_to_fit();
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
        p.ino = 0;
        rec_->trusted = false;
    }

    void read_failure(Piece *p) {
        if (!p) {
            // Past a record given up, its message still comes last in order.
            if (rec_) rec_->last_failure = error_record();
            return;
        }
        rec_->last_failure = p->failure = error_record();
        if (p->st.state != Stamp::absent) passing_failure(*p);
    }

    Sync add_profile(const char *path) {
        Piece *p = rec_ ? &rec_->profile : nullptr;
        if (p) {
            if (const Piece *was = unchanged_file(old_ ? &old_->profile : nullptr, names::kProfileFile, path, *p))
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
            if (const Piece *was = unchanged_file(old_ ? &old_->folders : nullptr, names::kFoldersFile, path, *p))
                return copy_piece(*was, *p);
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

    // Whether every cipher reported is one of the earlier document: then,
    // renamed over or written in place only, the listing is the earlier one.
    bool listing_unchanged() {
        if (!reported_ || !reported_->in_place) return false;
        for (const auto &name : reported_->ciphers)
            if (!earlier(name)) return false;
        hint_ = 0;
        return true;
    }

    // The ciphers in the earlier document's order, reading again only those
    // reported (or whose read failed for a passing reason).
    bool add_ciphers_in_place(const char *dir_path) {
        count_ = 0;
        char path[kPathEntry];
        for (const Piece &was : old_->ciphers) {
            check_room();
            Piece *p = nullptr;
            if (rec_ && !over_) {
                p = &rec_->ciphers.emplace_back();
                p->name = was.name;
                if (was.ino != 0 && !Reported::has(reported_->ciphers, was.name)) {
                    p->ino = was.ino;
                    p->st = was.st;
                    if (!copy_piece(was, *p)) return false;
                    continue;
                }
            }
            path_in(path, sizeof path, dir_path, was.name.c_str());
            if (p) {
                // Its inode number for the next rebuild, taken before the read.
                Stamp st = take_stamp(path, now_);
                p->ino = st.state == Stamp::present ? st.ino : 0;
            }
            if (!read_cipher(path, p)) return false;
        }
        return true;
    }

    // Reads one cipher file into the document; false ends the build.
    bool read_cipher(const char *path, Piece *p) {
        std::string_view text;
        if (!read_listed(path, text, mark_)) {
            if (out_of_memory()) return false;
            if (mark_ && mark_->gone()) {
                gone_ = true;
                return false;
            }
            read_failure(p);
            return true;
        }
        bool oom = false;
        Doc doc = parse_text(text, oom);
        if (oom) return false;
        if (!doc) return true;
        return add_element(yyjson_doc_get_root(doc.get()), p);
    }

    bool add_ciphers(const char *dir_path) {
        if (old_ && listing_unchanged()) return add_ciphers_in_place(dir_path);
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
            check_room();
            if (rec_ && !over_) {
                p = &rec_->ciphers.emplace_back();
                p->name.assign(n, len);
                if (const Piece *was = unchanged_cipher(earlier(p->name), dirfd(dir.get()), ent, *p)) {
                    if (!copy_piece(*was, *p)) return false;
                    continue;
                }
            }
            path_in(path, sizeof path, dir_path, n);
            if (!read_cipher(path, p)) return false;
        }
        return true;
    }

    OutText &out_;
    std::size_t limit_;
    const SyncDoc *old_;
    SyncDoc *rec_;
    int64_t now_;
    const Reported *reported_;  // null: the stamps tell
    std::size_t keep_below_;
    bool over_ = false;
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
// Per user, the last document and what tells each input's change. On a
// local file system the user's directory (profile.json and folders.json
// are renamed into it) and ciphers/ (every cipher save, move and erase
// renames into or out of it) are watched: the document is served again
// while the refresh stamp holds and no input was reported, and a rebuild
// reads again only the inputs reported or listed under another inode
// number; a document built while a stamp was young needs no second build
// for that. Elsewhere the stamps of the two directories tell, and a
// rebuild reads again the inputs whose own stamps moved.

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
        const uint64_t room = cache::limit();
        auto old = std::static_pointer_cast<SyncDoc>(cache::get(key));
        if (old && old->over) {
            // Known not to fit: built as with caching off, nothing stamped
            // or recorded, until the vault or the limit changes.
            if (old->over_limit == room && old->refresh.same(refresh) && old->user_dir.same(udir) &&
                old->ciphers_dir.same(cdir))
                return SyncBuilder(built, limit).build(*root, user_id);
            old.reset();
        }
        Reported reported;
        uint64_t dir_seen = 0, ciphers_seen = 0;
        const bool reports = old && old->watched() &&
                             watch::since(*old->dir_watch, old->dir_seen, udir, reported.dir, dir_seen) &&
                             watch::since(*old->ciphers_watch, old->ciphers_seen, cdir, reported.ciphers,
                                          ciphers_seen, &reported.in_place);
        if (old && old->trusted && old->refresh.holds(refresh) &&
            (old->watched() ? reports && reported.dir.empty() && reported.ciphers.empty()
                            : old->user_dir.holds(udir) && old->ciphers_dir.holds(cdir))) {
            doc_ = std::move(old);
            if (!doc_->last_failure.empty()) restore_error(doc_->last_failure);
            return Sync::ok;
        }
        // After an operator's refresh nothing earlier is taken over.
        if (old && !old->refresh.holds(refresh)) old.reset();
        if (old) built.reserve(std::min(old->len, limit) + 4096);
        auto rec = SyncDoc::make();
        rec->refresh = refresh;
        rec->user_dir = udir;
        rec->ciphers_dir = cdir;
        watch_inputs(*rec, old && reports ? old.get() : nullptr, dir, ciphers, dir_seen, ciphers_seen);
        if (old) rec->ciphers.reserve(old->ciphers.size() + 16);
        SyncBuilder builder(built, limit, old.get(), rec.get(), now, old && reports ? &reported : nullptr, room);
        Sync s = builder.build(*root, user_id);
        old.reset();
        if (s != Sync::ok) {
            cache::erase(key);
            return s;
        }
        // The inputs taken over were not read: their messages are restated.
        if (!rec->last_failure.empty()) restore_error(rec->last_failure);
        // Without watches, a change while the build ran may be missing
        // from the document (with them, it is reported).
        int64_t later = clock_now();
        if (!rec->watched() &&
            (!refresh.same(take_stamp(refresh_path, later)) || !udir.same(take_stamp(dir.c_str(), later)) ||
             !cdir.same(take_stamp(ciphers.c_str(), later))))
            rec->trusted = false;
        rec->len = built.size();
        if (rec->ciphers.capacity() > rec->ciphers.size() + rec->ciphers.size() / 16 + 16)
            rec->ciphers.shrink_to_fit();
        // The text's block to come: its length, a NUL and the size word,
        // rounded up to the allocator's 16 bytes.
        const std::size_t text_block = (rec->len + 1 + sizeof(std::size_t) + 15) / 16 * 16;
        if (builder.over() || rec->bytes() + text_block > room) {
            remember_over(key, *rec, room);
            return Sync::ok;
        }
        built.shrink();
        rec->whole.reset(dup_text(built.data(), built.size()));
        if (!rec->whole) throw std::bad_alloc();
        std::size_t bytes = rec->bytes();
        if (!cache::put(key, rec, bytes)) remember_over(key, *rec, room);
        return Sync::ok;
    }

    // The document of a run that the cache served, or null after a fresh
    // build (its text is then in `built`).
    const SyncDoc *doc() const { return doc_ && doc_->whole ? doc_.get() : nullptr; }

private:
    // The watches of a document about to be built: the earlier document's
    // while they still report on these directories (with the counts its
    // reports were taken up to), else started now and counted from now.
    static void watch_inputs(SyncDoc &rec, const SyncDoc *old, const std::string &dir,
                             const std::string &ciphers, uint64_t dir_seen, uint64_t ciphers_seen) {
        if (old) {
            rec.dir_watch = old->dir_watch;
            rec.ciphers_watch = old->ciphers_watch;
            rec.dir_seen = dir_seen;
            rec.ciphers_seen = ciphers_seen;
            return;
        }
        rec.dir_watch = watch::start(dir.c_str(), rec.user_dir, &dir_input);
        rec.ciphers_watch = rec.dir_watch ? watch::start(ciphers.c_str(), rec.ciphers_dir, &cipher_entry) : nullptr;
        if (!rec.watched()) {
            rec.dir_watch.reset();
            rec.ciphers_watch.reset();
            return;
        }
        rec.dir_seen = watch::drain(*rec.dir_watch);
        rec.ciphers_seen = watch::drain(*rec.ciphers_watch);
    }

    // Keeps, in place of a document too large for the cache, the note that
    // it did not fit.
    static void remember_over(const std::string &key, const SyncDoc &rec, uint64_t room) {
        auto mark = SyncDoc::make();
        mark->over = true;
        mark->over_limit = room;
        mark->refresh = rec.refresh;
        mark->user_dir = rec.user_dir;
        mark->ciphers_dir = rec.ciphers_dir;
        std::size_t bytes = mark->bytes();
        if (!cache::put(key, std::move(mark), bytes)) cache::erase(key);
    }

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
