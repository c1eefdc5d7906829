// The e-mail index: per process and per store, the login material of every
// profile in users/, found by the e-mail compared as vs_email_equal does.
// It is trusted only while the stamp of users/ is unchanged (registration,
// deletion and every change of e-mail rename something into or out of it);
// otherwise a listing of users/ brings it up to date, reading only the
// profiles that are new or changed. A hit is confirmed by the stamp of its
// profile before it is returned. The scan remains the definition: the
// result is what it would return on the same files.
#include "internal.h"

#include <algorithm>
#include <ctype.h>
#include <cstring>
#include <vector>
#include <mutex>
#include <unordered_map>

namespace vs {
namespace {

struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// What the index holds of one entry of users/.
struct Login {
    enum Kind : uint8_t {
        none,   // no e-mail: the scan passes it over
        email,  // a profile with an e-mail
        retry,  // the profile could not be read for a passing reason: read it again
    };
    std::string name;
    ino_t dir_ino = 0;
    std::size_t pos = 0;  // place in the last listing
    uint64_t seen = 0;
    Stamp st;  // of profile.json, taken before it was read
    Kind kind = none;
    bool has_hash = false, has_key = false;
    uint32_t kdf = 0;
    std::string folded;  // the e-mail, each byte through the locale's tolower
    std::string hash, key;
    ErrorRecord failure;  // what the profile's failed read recorded, if it failed

    std::size_t bytes() const {
        return sizeof(Login) + 96 + name.capacity() + folded.capacity() + hash.capacity() +
               key.capacity() + failure.message.capacity();
    }
};

// The current locale's tolower table, the one strcasecmp folds through.
const int32_t *fold_table() { return *__ctype_tolower_loc(); }

std::string fold(const char *s, const int32_t *table) {
    std::string out(s);
    for (char &c : out) c = static_cast<char>(table[static_cast<unsigned char>(c)]);
    return out;
}

// The calling thread's last error, put back on leaving: reads the index
// makes for itself are no failures of the caller's.
class KeepError {
public:
    KeepError() : saved_(error_record()) {}
    ~KeepError() { restore_error(saved_); }

private:
    ErrorRecord saved_;
};

class EmailIndex : public CacheEntry {
public:
    explicit EmailIndex(std::string root) : root_(std::move(root)), users_(root_ + "/users") {}

    std::mutex mu;

    const std::string &root() const { return root_; }
    std::size_t bytes() const { return bytes_ + users_.size() + sizeof *this; }

    // 0 found, 1 not found, -1 the index cannot answer.
    int find(const char *email, const LoginOut &out) {
        int64_t now = clock_now();
        const int32_t *table = fold_table();
        if (table != table_) rekey(table);
        if (!refresh(now)) return -1;
        if (retries_ > 0) reload_retries(now);
        const std::string want = fold(email, table_);
        // Each round either answers or re-reads the first candidate, which
        // then leaves the candidates or answers: bounded by their number.
        for (std::size_t round = 0, n = by_key_.count(want); round <= n; ++round) {
            Login *first = nullptr;
            auto range = by_key_.equal_range(want);
            for (auto it = range.first; it != range.second; ++it)
                if (!first || it->second->pos < first->pos) first = it->second;
            if (!first) return answer(nullptr, out);
            char path[kPathFile];
            profile_of(*first, path);
            if (first->st.holds(take_stamp(path, now))) return answer(first, out);
            {
                KeepError keep;
                load(*first, now);
            }
            if (first->kind == Login::email && first->folded == want) return answer(first, out);
        }
        return -1;
    }

private:
    void profile_of(const Login &e, char path[kPathFile]) const {
        std::snprintf(path, kPathFile, "%s/%s/profile.json", users_.c_str(), e.name.c_str());
    }

    void unkey(Login &e) {
        if (e.kind == Login::retry) --retries_;
        if (e.kind != Login::email) return;
        auto range = by_key_.equal_range(e.folded);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == &e) {
                by_key_.erase(it);
                break;
            }
    }

    // (Re-)reads the entry's profile the way the scan does.
    void load(Login &e, int64_t now) {
        unkey(e);
        bytes_ -= e.bytes();
        e.kind = Login::none;
        e.has_hash = e.has_key = false;
        e.kdf = 0;
        e.folded.clear();
        e.hash.clear();
        e.key.clear();
        char path[kPathFile];
        profile_of(e, path);
        e.st = take_stamp(path, now);
        std::string_view text;
        bool had_failure = !e.failure.empty();
        e.failure = ErrorRecord();
        if (!read_scratch(path, text)) {
            e.failure = error_record();
            if (e.st.state != Stamp::absent) {
                e.kind = Login::retry;
                ++retries_;
            }
        } else {
            Doc doc = parse(text.data(), text.size());
            yyjson_val *root = yyjson_doc_get_root(doc.get());
            yyjson_val *em = yyjson_obj_get(root, "email");
            if (doc && yyjson_is_obj(root) && yyjson_obj_size(root) > 0 && yyjson_is_str(em)) {
                e.kind = Login::email;
                e.folded = fold(yyjson_get_str(em), table_);
                e.kdf = kdf_of(yyjson_obj_get(root, "kdfIterations"));
                yyjson_val *h = yyjson_obj_get(root, "masterPasswordHash");
                yyjson_val *k = yyjson_obj_get(root, "protectedKey");
                if ((e.has_hash = yyjson_is_str(h))) e.hash = cut(yyjson_get_str(h), kHashCap);
                if ((e.has_key = yyjson_is_str(k))) e.key = cut(yyjson_get_str(k), kKeyCap);
                by_key_.emplace(e.folded, &e);
            }
        }
        if (had_failure || !e.failure.empty()) failing_dirty_ = true;
        bytes_ += e.bytes();
    }

    // What "%s" printing into a buffer of cap bytes keeps.
    static std::string cut(const char *s, std::size_t cap) {
        return std::string(s, strnlen(s, cap - 1));
    }

    // The result of the scan that stops at the match (or reads every
    // profile): the outputs, and the message of the last profile before it
    // that could not be read, which the scan would have left.
    int answer(const Login *match, const LoginOut &out) {
        if (failing_dirty_) {
            failing_.clear();
            for (auto &[name, e] : by_name_)
                if (!e->failure.empty()) failing_.push_back(e.get());
            std::sort(failing_.begin(), failing_.end(),
                      [](const Login *a, const Login *b) { return a->pos < b->pos; });
            failing_dirty_ = false;
        }
        std::size_t stop = match ? match->pos : SIZE_MAX;
        auto it = std::lower_bound(failing_.begin(), failing_.end(), stop,
                                   [](const Login *a, std::size_t p) { return a->pos < p; });
        if (it != failing_.begin()) restore_error((*std::prev(it))->failure);
        if (!match) return 1;
        fill(*match, out);
        return 0;
    }

    void fill(const Login &e, const LoginOut &o) const {
        if (o.user_id) std::snprintf(o.user_id, kIdCap, "%.36s", e.name.c_str());
        if (o.kdf) *o.kdf = e.kdf;
        if (o.hash && e.has_hash) std::memcpy(o.hash, e.hash.c_str(), e.hash.size() + 1);
        if (o.key && e.has_key) std::memcpy(o.key, e.key.c_str(), e.key.size() + 1);
    }

    void reload_retries(int64_t now) {
        KeepError keep;
        for (auto &[name, e] : by_name_)
            if (e->kind == Login::retry) load(*e, now);
    }

    // The locale changed the folding: the e-mails are read again.
    void rekey(const int32_t *table) {
        table_ = table;
        valid_ = false;
    }

    void clear() {
        failing_.clear();
        failing_dirty_ = false;
        by_key_.clear();
        by_name_.clear();
        bytes_ = 0;
        retries_ = 0;
    }

    // Brings the index up to date with users/; false when users/ cannot be
    // read (the scan then runs and finds nothing either way).
    bool refresh(int64_t now) {
        Stamp users = take_stamp(users_.c_str(), now);
        if (users.state != Stamp::present) {
            valid_ = false;
            return false;
        }
        if (valid_ && users_st_.holds(users)) return true;
        KeepError keep;
        char path[kPathUserDir];
        std::snprintf(path, sizeof path, "%s/%s", users_.c_str(), kUsersStamp);
        Stamp stamp = take_stamp(path, now);
        std::snprintf(path, sizeof path, "%s/%s", users_.c_str(), kRefreshStamp);
        Stamp refresh = take_stamp(path, now);
        bool drop = !valid_ || !refresh_st_.holds(refresh);
        if (drop) clear();
        // A change of e-mail moves the stamp: every profile is checked.
        bool full = drop || !stamp_st_.holds(stamp);
        valid_ = false;
        Dir dir(opendir(users_.c_str()));
        if (!dir) return false;
        ++gen_;
        std::size_t pos = 0;
        while (dirent *ent = readdir(dir.get())) {
            const char *n = ent->d_name;
            if (n[0] == '.' || std::strstr(n, ".tmp.")) continue;
            std::size_t len = std::strlen(n);
            if (len > kIdMaxLen) continue;
            ++pos;
            auto it = by_name_.find(std::string_view(n, len));
            Login *e;
            if (it == by_name_.end()) {
                auto fresh = std::make_unique<Login>();
                e = fresh.get();
                e->name.assign(n, len);
                bytes_ += e->bytes();
                by_name_.emplace(e->name, std::move(fresh));
                load(*e, now);
            } else {
                e = it->second.get();
                // Entries without an e-mail are few and cheap to read again:
                // the same name may now stand for something else.
                if (e->kind != Login::email || e->dir_ino != ent->d_ino) {
                    load(*e, now);
                } else if (full || !e->st.trusted) {
                    char profile[kPathFile];
                    profile_of(*e, profile);
                    if (!e->st.holds(take_stamp(profile, now))) load(*e, now);
                }
            }
            e->dir_ino = ent->d_ino;
            if (e->pos != pos && !e->failure.empty()) failing_dirty_ = true;
            e->pos = pos;
            e->seen = gen_;
        }
        dir.reset();
        for (auto it = by_name_.begin(); it != by_name_.end();) {
            if (it->second->seen == gen_) {
                ++it;
                continue;
            }
            unkey(*it->second);
            if (!it->second->failure.empty()) failing_dirty_ = true;
            bytes_ -= it->second->bytes();
            it = by_name_.erase(it);
        }
        // A change while the listing ran may have been missed: the next
        // call lists again.
        users_st_ = users;
        if (!users.same(take_stamp(users_.c_str(), now))) users_st_.trusted = false;
        stamp_st_ = stamp;
        refresh_st_ = refresh;
        valid_ = true;
        return true;
    }

    const std::string root_, users_;
    const int32_t *table_ = fold_table();
    bool valid_ = false;
    Stamp users_st_, stamp_st_, refresh_st_;
    uint64_t gen_ = 0;
    std::size_t bytes_ = 0;
    std::size_t retries_ = 0;
    std::unordered_map<std::string, std::unique_ptr<Login>, NameHash, std::equal_to<>> by_name_;
    std::unordered_multimap<std::string, Login *> by_key_;
    std::vector<Login *> failing_;  // entries whose profile read failed, by place
    bool failing_dirty_ = false;
};

}  // namespace

int index_find(const std::string &root, const char *email, const LoginOut &out) {
    if (!cache::enabled()) return -1;
    const std::string key = "index:" + root;
    auto idx = std::static_pointer_cast<EmailIndex>(cache::get(key));
    bool known = idx != nullptr;
    if (!idx) idx = std::make_shared<EmailIndex>(root);
    int rc;
    std::size_t before, after;
    {
        std::lock_guard<std::mutex> g(idx->mu);
        before = idx->bytes();
        rc = idx->find(email, out);
        after = idx->bytes();
    }
    // Re-accounted when its size moved; an index larger than the limit is
    // not kept (the next call builds it again, or the caller scans).
    if (!known || before != after) cache::put(key, idx, after);
    return rc;
}

}  // namespace vs
