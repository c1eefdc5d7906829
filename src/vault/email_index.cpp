// The e-mail index: per process and per store, the login material of every
// profile in users/, found by the e-mail compared as vs_email_equal does.
// It is trusted only while the stamp of users/ is unchanged (registration,
// deletion and every change of e-mail rename something into or out of it);
// otherwise a listing of users/ brings it up to date, reading only the
// profiles that are new or changed. A hit is confirmed by the stamp of its
// profile before it is returned. The scan remains the definition: the
// result is what it would return on the same files.
#include "vault/vault.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <vector>
#include <mutex>
#include <new>
#include <list>
#include <unordered_map>

namespace vs {
namespace {

constexpr uint32_t kNoSlot = UINT32_MAX;
// Hits whose login material (hash, key) is kept: the rest read their
// profile once more, so that the index costs little per user.
constexpr std::size_t kRecentHits = 1024;
// ... and within this many bytes a user (or the floor below), so that a
// small store's recent hits do not outweigh its entries.
constexpr std::size_t kRecentBytesPerUser = 8;
constexpr std::size_t kRecentBytesFloor = 64 * 1024;
// What the allocator adds to a block of a node-based container beyond its
// payload (link, cached hash, size word), rounded as it rounds.
constexpr std::size_t node_bytes(std::size_t payload) { return (payload + 3 * sizeof(void *) + 15) & ~std::size_t(15); }

// What the index holds of one entry of users/, kept small: the name inline
// when it is a lower-case UUID (as registration makes it), the e-mail as a
// 64-bit key (the folded text is read from the profile, or the recent hits,
// to confirm it), the profile's stamp without what all profiles share.
struct Login {
    enum Kind : uint8_t {
        none,   // no e-mail: the scan passes it over
        email,  // a profile with an e-mail
        retry,  // the profile could not be read for a passing reason: read it again
    };
    unsigned char name[16];  // the UUID's bytes; nothing when long_name
    uint64_t dir_ino;
    uint64_t key;  // of the folded e-mail, when kind is email
    // The stamp of profile.json, taken before it was read (its device is
    // the index's profile_dev_; one on another device is never trusted).
    uint64_t ino;
    int64_t mtime, ctime;  // in ns
    uint32_t pos;          // place in the last listing
    uint16_t size;         // a larger profile is never trusted
    uint8_t kind : 2, placed : 1, failed : 1, seen : 1, long_name : 1, used : 1;
    uint8_t st_state : 2, st_trusted : 1;
};
static_assert(sizeof(Login) == 64, "an entry of the index stays one cache line");

// The 16 bytes of a name that is a lower-case UUID; false for any other name.
bool uuid_bytes(std::string_view n, unsigned char out[16]) {
    if (n.size() != 36) return false;
    std::size_t b = 0;
    for (std::size_t i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (n[i++] != '-') return false;
            continue;
        }
        int v = 0;
        for (int k = 0; k < 2; ++k, ++i) {
            char c = n[i];
            int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (d < 0) return false;
            v = v * 16 + d;
        }
        out[b++] = static_cast<unsigned char>(v);
    }
    return true;
}

void uuid_text(const unsigned char in[16], char out[37]) {
    static const char hex[] = "0123456789abcdef";
    std::size_t o = 0;
    for (std::size_t b = 0; b < 16; ++b) {
        if (b == 4 || b == 6 || b == 8 || b == 10) out[o++] = '-';
        out[o++] = hex[in[b] >> 4];
        out[o++] = hex[in[b] & 15];
    }
    out[o] = '\0';
}

uint64_t text_hash(std::string_view s) { return std::hash<std::string_view>{}(s); }

// Slot numbers by a 64-bit hash: open addressing with linear probing, at
// most three quarters full and grown by half, so about 6 bytes an entry.
// A run always ends at an empty place; removal shifts the run back, so no
// tombstones build up.
class SlotTable {
public:
    SlotTable() noexcept = default;

    template <typename HashOf>
    void insert(uint32_t slot, uint64_t h, HashOf hash_of) {
        if ((n_ + 1) * 4 > t_.size() * 3) grow(hash_of);
        place(slot, h);
        ++n_;
    }

    template <typename HashOf>
    void erase(uint32_t slot, uint64_t h, HashOf hash_of) {
        if (t_.empty()) return;
        std::size_t i = home(h);
        while (t_[i] != slot) {
            if (t_[i] == kNoSlot) return;
            i = next(i);
        }
        for (std::size_t j = next(i); t_[j] != kNoSlot; j = next(j)) {
            if (dist(home(hash_of(t_[j])), j) >= dist(i, j)) {
                t_[i] = t_[j];
                i = j;
            }
        }
        t_[i] = kNoSlot;
        --n_;
    }

    // Calls f(slot) for each slot in the run of hash h until f returns true.
    template <typename F>
    void each(uint64_t h, F f) const {
        if (t_.empty()) return;
        for (std::size_t i = home(h); t_[i] != kNoSlot; i = next(i))
            if (f(t_[i])) return;
    }

    std::size_t bytes() const { return block_bytes(t_.data()); }
    void clear() {
        std::vector<uint32_t>().swap(t_);
        n_ = 0;
    }

private:
    std::size_t home(uint64_t h) const {
        return static_cast<std::size_t>((static_cast<unsigned __int128>(h) * t_.size()) >> 64);
    }
    std::size_t next(std::size_t i) const { return i + 1 == t_.size() ? 0 : i + 1; }
    std::size_t dist(std::size_t from, std::size_t to) const {
        return to >= from ? to - from : to + t_.size() - from;
    }
    void place(uint32_t slot, uint64_t h) {
        std::size_t i = home(h);
        while (t_[i] != kNoSlot) i = next(i);
        t_[i] = slot;
    }
    template <typename HashOf>
    void grow(HashOf hash_of) {
        std::vector<uint32_t> old(std::max<std::size_t>(16, t_.size() + t_.size() / 2), kNoSlot);
        old.swap(t_);
        for (uint32_t s : old)
            if (s != kNoSlot) place(s, hash_of(s));
    }

    std::vector<uint32_t> t_;
    std::size_t n_ = 0;
};

// Entries renamed into, created in or removed from users/, as the kernel
// reports them to this process, so that a change of users/ is brought into
// the index by looking at the names it concerns instead of listing all of
// users/. Only on local file systems (a network file system does not report
// what other machines change; there the listing runs), and only in the
// process that started the watch (a forked child shares the queue).
class Watch {
public:
    Watch() = default;
    Watch(const Watch &) = delete;
    Watch &operator=(const Watch &) = delete;
    ~Watch() { stop(); }

    // Watches users/ (the directory of stamp `at`); false when it cannot.
    bool start(const std::string &users, const Stamp &at) {
        stop();
        unsigned long type;
        if (!local_file_system(users.c_str(), type)) return false;
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) return false;
        constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;
        if (at_watch(fd_, users.c_str(), kEvents) < 0) {
            stop();
            return false;
        }
        pid_ = getpid();
        dev_ = at.dev;
        ino_ = at.ino;
        return true;
    }

    // Whether the watch still reports on the directory of stamp `now`.
    bool live(const Stamp &now) const {
        return fd_ >= 0 && pid_ == getpid() && now.dev == dev_ && now.ino == ino_;
    }

    // The names of the entries that changed since the last call. False when
    // the reports cannot be relied on (the queue overflowed, the directory
    // went away): users/ must then be listed.
    bool drain(std::vector<std::string> &names) {
        alignas(struct inotify_event) char buf[16384];
        for (;;) {
            ssize_t n = read(fd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == EAGAIN;
            if (n == 0) return false;
            for (char *p = buf; p < buf + n;) {
                auto *ev = reinterpret_cast<struct inotify_event *>(p);
                if (ev->mask & (IN_Q_OVERFLOW | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
                    stop();
                    return false;
                }
                if (ev->len) names.emplace_back(ev->name);
                p += sizeof(struct inotify_event) + ev->len;
            }
        }
    }

    void stop() {
        if (fd_ >= 0) close(fd_);  // a child's copy only: the parent keeps its own
        fd_ = -1;
    }

private:
    int fd_ = -1;
    pid_t pid_ = 0;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

class EmailIndex {
public:
    explicit EmailIndex(std::string root) : root_(std::move(root)), users_(in_dir(root_, names::kUsersDir)) {}

    // A child of fork() whose parent had a thread inside this index leaks
    // what that thread may have half-changed, and lists users/ again.
    static void renew(void *self, bool held) noexcept {
        if (held) static_cast<EmailIndex *>(self)->abandon();
    }
    ForkMutex mu{&EmailIndex::renew, this};

    // The blocks the index holds, as the allocator counts them.
    std::size_t bytes() const {
        return sizeof *this + text_bytes(root_) + text_bytes(users_) + text_bytes(pending_) +
               block_bytes(logins_.data()) + names_.bytes() + keys_.bytes() + block_bytes(free_.data()) +
               block_bytes(failing_.data()) + side_bytes_ + recent_bytes_ +
               (failures_.bucket_count() + long_names_.bucket_count() + recent_at_.bucket_count()) *
                   sizeof(void *);
    }

    // 0 found, 1 not found, -1 the index cannot answer.
    int find(const char *email, const LoginOut &out) {
        int64_t now = clock_now();
        const CaseTable table = case_table();
        if (!(table == table_)) rekey(table);
        if (!refresh(now)) return -1;
        if (retries_ > 0) reload_retries(now);
        const std::string want = fold_case(email, table_);
        const uint64_t key = text_hash(want);
        if (needs_places(key) && !refresh(now, true)) return -1;
        if (!pending_.empty()) {
            uint32_t s = find_name(pending_);
            if (s != kNoSlot) {
                char path[kPathFile];
                profile_of(s, path);
                if (!holds(logins_[s], take_stamp(path, now))) {
                    KeepError keep;
                    load(s, now);
                }
            }
        }
        // The candidates in directory order: the first whose profile has the
        // e-mail is the answer. Each is looked at once (a re-read one that
        // no longer has it leaves the candidates), so this is bounded.
        std::vector<uint32_t> cands;
        keys_.each(key, [&](uint32_t s) {
            if (logins_[s].key == key) cands.push_back(s);
            return false;
        });
        std::sort(cands.begin(), cands.end(),
                  [&](uint32_t a, uint32_t b) { return logins_[a].pos < logins_[b].pos; });
        for (uint32_t s : cands) {
            if (logins_[s].kind != Login::email || logins_[s].key != key) continue;
            auto it = recent_at_.find(s);
            if (it != recent_at_.end()) {
                char path[kPathFile];
                profile_of(s, path);
                if (holds(logins_[s], take_stamp(path, now))) {
                    recent_.splice(recent_.begin(), recent_, it->second);
                    if (it->second->folded == want) return answer(s, &*it->second, out);
                    continue;  // another e-mail with the same key
                }
            }
            // Not among the recent hits, or changed: read as the scan reads it.
            {
                KeepError keep;
                load(s, now, true);
            }
            it = recent_at_.find(s);
            if (logins_[s].kind == Login::email && it != recent_at_.end() && it->second->folded == want)
                return answer(s, &*it->second, out);
        }
        return answer(kNoSlot, nullptr, out);
    }

private:
    // The login material of a recent hit, read with the stamp its entry has.
    struct Recent {
        uint32_t slot = kNoSlot;
        uint32_t kdf = 0;
        bool has_hash = false, has_key = false;
        std::string folded, hash, key;
        std::size_t bytes() const {
            return node_bytes(sizeof(Recent)) + node_bytes(sizeof(uint32_t) + sizeof(void *)) +
                   text_bytes(folded) + text_bytes(hash) + text_bytes(key);
        }
    };

    // The name of a listing entry, with its UUID form when it has one.
    struct NameKey {
        std::string_view text;
        bool uuid;
        unsigned char bytes[16];
        explicit NameKey(std::string_view t) : text(t), uuid(uuid_bytes(t, bytes)) {}
    };

    std::string_view name_of(uint32_t s, char buf[37]) const {
        const Login &e = logins_[s];
        if (e.long_name) return long_names_.at(s);
        uuid_text(e.name, buf);
        return std::string_view(buf, 36);
    }
    uint64_t name_hash(uint32_t s) const {
        char buf[37];
        return text_hash(name_of(s, buf));
    }

    uint32_t find_name(std::string_view n) const {
        const NameKey k(n);
        uint32_t found = kNoSlot;
        names_.each(text_hash(n), [&](uint32_t s) {
            const Login &e = logins_[s];
            bool same = e.long_name ? !k.uuid && long_names_.at(s) == n
                                    : k.uuid && std::memcmp(e.name, k.bytes, sizeof k.bytes) == 0;
            if (same) found = s;
            return same;
        });
        return found;
    }

    // A new entry for the name, with nothing read yet.
    uint32_t add(std::string_view n) {
        uint32_t s;
        if (!free_.empty()) {
            s = free_.back();
            free_.pop_back();
        } else {
            // Grown by an eighth, not doubled: the slack stays small.
            if (logins_.size() == logins_.capacity()) logins_.reserve(logins_.size() + logins_.size() / 8 + 64);
            s = static_cast<uint32_t>(logins_.size());
            logins_.emplace_back();
        }
        Login &e = logins_[s];
        e = Login{};
        e.used = 1;
        e.seen = mark_;
        const NameKey k(n);
        if (k.uuid) {
            std::memcpy(e.name, k.bytes, sizeof e.name);
        } else {
            e.long_name = 1;
            auto &text = long_names_[s];
            text.assign(n);
            side_bytes_ += node_bytes(sizeof(std::pair<const uint32_t, std::string>)) + text_bytes(text);
        }
        names_.insert(s, text_hash(n), [this](uint32_t x) { return name_hash(x); });
        return s;
    }

    void profile_of(uint32_t s, char path[kPathFile]) const {
        char buf[37];
        const std::string_view n = name_of(s, buf);
        char name[kIdMaxLen + 1];
        std::memcpy(name, n.data(), n.size());
        name[n.size()] = '\0';
        path_in(path, kPathFile, users_.c_str(), name, names::kProfileFile);
    }

    static bool ns_of_time(const struct timespec &t, int64_t &out) {
        int64_t s;
        return !__builtin_mul_overflow(static_cast<int64_t>(t.tv_sec), int64_t(1000000000), &s) &&
               !__builtin_add_overflow(s, static_cast<int64_t>(t.tv_nsec), &out);
    }

    void set_stamp(Login &e, const Stamp &st) {
        e.st_state = st.state;
        e.st_trusted = st.trusted;
        e.ino = 0;
        e.size = 0;
        e.mtime = e.ctime = 0;
        if (st.state != Stamp::present) return;
        if (!has_dev_) {
            profile_dev_ = st.dev;
            has_dev_ = true;
        }
        e.ino = st.ino;
        e.size = static_cast<uint16_t>(st.size);
        // What the compact form cannot hold exactly is never trusted: read again.
        if (st.dev != profile_dev_ || st.size < 0 || static_cast<uint64_t>(st.size) > UINT16_MAX ||
            !ns_of_time(st.mtime, e.mtime) || !ns_of_time(st.ctime, e.ctime))
            e.st_trusted = false;
    }

    // Stamp::holds on the compact stamp.
    bool holds(const Login &e, const Stamp &now) const {
        if (!e.st_trusted || e.st_state != now.state || now.state == Stamp::error) return false;
        if (now.state == Stamp::absent) return true;
        int64_t m, c;
        return now.dev == profile_dev_ && now.ino == e.ino && now.size == static_cast<off_t>(e.size) &&
               ns_of_time(now.mtime, m) && m == e.mtime && ns_of_time(now.ctime, c) && c == e.ctime;
    }

    void unkey(uint32_t s) {
        Login &e = logins_[s];
        if (e.kind == Login::retry) --retries_;
        if (e.kind == Login::email)
            keys_.erase(s, e.key, [this](uint32_t x) { return logins_[x].key; });
        e.kind = Login::none;
        e.key = 0;
    }

    void forget_recent(uint32_t s) {
        auto it = recent_at_.find(s);
        if (it == recent_at_.end()) return;
        recent_bytes_ -= it->second->bytes();
        recent_.erase(it->second);
        recent_at_.erase(it);
    }

    void forget_failure(uint32_t s) {
        Login &e = logins_[s];
        if (!e.failed) return;
        auto it = failures_.find(s);
        side_bytes_ -= node_bytes(sizeof(*it)) + text_bytes(it->second.message);
        failures_.erase(it);
        e.failed = 0;
        failing_dirty_ = true;
    }

    // (Re-)reads the entry's profile the way the scan does; keeps its login
    // material among the recent hits with `material` (or when it was one).
    void load(uint32_t s, int64_t now, bool material = false) {
        material = material || recent_at_.count(s) != 0;
        unkey(s);
        forget_recent(s);
        forget_failure(s);
        char path[kPathFile];
        profile_of(s, path);
        const Stamp st = take_stamp(path, now);
        Login &e = logins_[s];
        set_stamp(e, st);
        std::string_view text;
        if (!read_scratch(path, text)) {
            ErrorRecord failure = error_record();
            if (!failure.empty()) {
                side_bytes_ += node_bytes(sizeof(std::pair<const uint32_t, ErrorRecord>));
                auto &kept = failures_[s] = std::move(failure);
                side_bytes_ += text_bytes(kept.message);
                e.failed = 1;
                failing_dirty_ = true;
            }
            if (st.state != Stamp::absent) {
                e.kind = Login::retry;
                ++retries_;
            }
            return;
        }
        Doc doc = parse(text.data(), text.size());
        ProfileLogin login;
        if (!profile_login(doc, login)) return;
        std::string folded = fold_case(login.email, table_);
        e.kind = Login::email;
        e.key = text_hash(folded);
        keys_.insert(s, e.key, [this](uint32_t x) { return logins_[x].key; });
        if (!material) return;
        Recent r;
        r.slot = s;
        r.kdf = login.kdf;
        r.folded = std::move(folded);
        if ((r.has_hash = login.hash != nullptr)) r.hash = cut(login.hash, kHashCap);
        if ((r.has_key = login.key != nullptr)) r.key = cut(login.key, kKeyCap);
        recent_bytes_ += r.bytes();
        recent_.push_front(std::move(r));
        recent_at_[s] = recent_.begin();
        // The newest stays: it is the answer being given.
        const std::size_t users = logins_.size() - free_.size();
        const std::size_t budget = std::max(kRecentBytesFloor, kRecentBytesPerUser * users);
        while (recent_.size() > 1 && (recent_.size() > kRecentHits || recent_bytes_ > budget))
            forget_recent(recent_.back().slot);
    }

    // What "%s" printing into a buffer of cap bytes keeps.
    static std::string cut(const char *s, std::size_t cap) {
        return std::string(s, strnlen(s, cap - 1));
    }

    // The result of the scan that stops at the match (or reads every
    // profile): the outputs, and the message of the last profile before it
    // that could not be read, which the scan would have left.
    void sort_failing() {
        if (!failing_dirty_) return;
        failing_.clear();
        for (auto &[s, rec] : failures_) failing_.push_back(s);
        std::sort(failing_.begin(), failing_.end(),
                  [&](uint32_t a, uint32_t b) { return logins_[a].pos < logins_[b].pos; });
        failing_dirty_ = false;
    }

    // Whether the answer for the e-mail's key depends on places in the
    // listing that entries reported by the watch do not have yet: several
    // candidates, or a profile that failed to read (its message is the
    // scan's only if it comes before the match).
    bool needs_places(uint64_t key) {
        if (unplaced_ == 0) return false;
        std::size_t count = 0;
        bool unknown = false;
        keys_.each(key, [&](uint32_t s) {
            if (logins_[s].key == key) {
                ++count;
                if (!logins_[s].placed) unknown = true;
            }
            return false;
        });
        if (count > 1 && unknown) return true;
        sort_failing();
        for (uint32_t s : failing_)
            if (!logins_[s].placed) return true;
        return false;
    }

    int answer(uint32_t match, const Recent *r, const LoginOut &out) {
        sort_failing();
        const std::size_t stop = match != kNoSlot ? logins_[match].pos : SIZE_MAX;
        auto it = std::lower_bound(failing_.begin(), failing_.end(), stop,
                                   [&](uint32_t s, std::size_t p) { return logins_[s].pos < p; });
        if (it != failing_.begin()) restore_error(failures_.at(*std::prev(it)));
        if (match == kNoSlot) return 1;
        char buf[37];
        const std::string_view n = name_of(match, buf);
        if (out.user_id) std::snprintf(out.user_id, kIdCap, "%.*s", static_cast<int>(std::min<std::size_t>(n.size(), 36)), n.data());
        if (out.kdf) *out.kdf = r->kdf;
        if (out.hash && r->has_hash) std::memcpy(out.hash, r->hash.c_str(), r->hash.size() + 1);
        if (out.key && r->has_key) std::memcpy(out.key, r->key.c_str(), r->key.size() + 1);
        return 0;
    }

    void reload_retries(int64_t now) {
        KeepError keep;
        for (uint32_t s = 0; s < logins_.size(); ++s)
            if (logins_[s].used && logins_[s].kind == Login::retry) load(s, now);
    }

    // The locale changed the folding: the e-mails are read again.
    void rekey(const CaseTable &table) {
        table_ = table;
        valid_ = false;
    }

    void abandon() noexcept {
        renew_in_place(logins_);
        renew_in_place(names_);
        renew_in_place(keys_);
        renew_in_place(free_);
        renew_in_place(long_names_);
        renew_in_place(failures_);
        renew_in_place(recent_);
        renew_in_place(recent_at_);
        renew_in_place(failing_);
        renew_in_place(pending_);
        valid_ = false;
        failing_dirty_ = false;
        unplaced_ = 0;
        side_bytes_ = 0;
        recent_bytes_ = 0;
        retries_ = 0;
    }

    void clear() {
        unplaced_ = 0;
        failing_.clear();
        failing_dirty_ = false;
        recent_at_.clear();
        recent_.clear();
        failures_.clear();
        long_names_.clear();
        names_.clear();
        keys_.clear();
        std::vector<uint32_t>().swap(free_);
        std::vector<Login>().swap(logins_);
        side_bytes_ = 0;
        recent_bytes_ = 0;
        retries_ = 0;
    }

    // Brings the index up to date with users/; false when users/ cannot be
    // read (the scan then runs and finds nothing either way).
    // With `list`, users/ is listed whatever the stamps and the watch say.
    bool refresh(int64_t now, bool list = false) {
        Stamp users = take_stamp(users_.c_str(), now);
        if (users.state != Stamp::present) {
            valid_ = false;
            return false;
        }
        if (!list && valid_ && users_st_.holds(users)) return true;
        KeepError keep;
        if (!list && valid_ && watch_.live(users) && follow(users, now)) return true;
        // The watch starts before the listing: what changes while it runs is
        // reported, and looked at again by the next call.
        if (!watch_.live(users)) watch_.start(users_, users);
        char path[kPathUserDir];
        path_in(path, sizeof path, users_.c_str(), names::kUsersStamp);
        Stamp stamp = take_stamp(path, now);
        path_in(path, sizeof path, users_.c_str(), names::kRefreshStamp);
        Stamp refresh = take_stamp(path, now);
        bool drop = !valid_ || !refresh_st_.holds(refresh);
        if (drop) clear();
        // A change of e-mail moves the stamp: every profile is checked.
        bool full = drop || !stamp_st_.holds(stamp);
        if (full) read_pending();
        valid_ = false;
        Dir dir(open_dir(users_.c_str()));
        if (!dir) return false;
        // What this listing does not mark is gone.
        mark_ ^= 1;
        std::size_t pos = 0;
        while (dirent *ent = readdir(dir.get())) {
            const char *n = ent->d_name;
            const std::string_view name(n, std::strlen(n));
            if (!user_entry(name)) continue;
            ++pos;
            uint32_t s = find_name(name);
            if (s == kNoSlot) {
                s = add(name);
                load(s, now);
            } else {
                const Login &e = logins_[s];
                // Entries without an e-mail are few and cheap to read again:
                // the same name may now stand for something else.
                if (e.kind != Login::email || e.dir_ino != ent->d_ino) {
                    load(s, now);
                } else if (full || !e.st_trusted) {
                    char profile[kPathFile];
                    profile_of(s, profile);
                    if (!holds(e, take_stamp(profile, now))) load(s, now);
                }
            }
            Login &e = logins_[s];
            e.dir_ino = ent->d_ino;
            if (e.pos != pos && e.failed) failing_dirty_ = true;
            e.pos = static_cast<uint32_t>(pos);
            e.placed = 1;
            e.seen = mark_;
        }
        dir.reset();
        for (uint32_t s = 0; s < logins_.size(); ++s)
            if (logins_[s].used && logins_[s].seen != mark_) forget(s);
        // A change while the listing ran may have been missed: the next
        // call lists again.
        users_st_ = users;
        if (!users.same(take_stamp(users_.c_str(), now))) users_st_.trusted = false;
        stamp_st_ = stamp;
        refresh_st_ = refresh;
        unplaced_ = 0;
        valid_ = true;
        return true;
    }

    // The user whose e-mail a writer is changing, named by the stamp it
    // wrote before the profile (and still there when the writer was killed
    // before the stamp that ends the change).
    void read_pending() {
        pending_.clear();
        char path[kPathUserDir];
        path_in(path, sizeof path, users_.c_str(), names::kUsersStamp);
        std::string_view text;
        if (!read_scratch(path, text)) return;
        std::string_view head(kStampChanging);
        if (text.substr(0, head.size()) != head) return;
        text.remove_prefix(head.size());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.remove_suffix(1);
        pending_.assign(text);
    }

    // Brings in what the watch reports: false when users/ must be listed
    // (the reports cannot be relied on, or a stamp in users/ moved: every
    // profile is then checked, or dropped).
    bool follow(const Stamp &users, int64_t now) {
        std::vector<std::string> names;
        if (!watch_.drain(names)) return false;
        std::sort(names.begin(), names.end());
        names.erase(std::unique(names.begin(), names.end()), names.end());
        for (const std::string &n : names)
            if (n == vs::names::kUsersStamp || n == vs::names::kRefreshStamp) return false;
        for (const std::string &n : names) {
            if (!user_entry(n)) continue;
            struct stat sb;
            std::string path = in_dir(users_, n);
            uint32_t s = find_name(n);
            if (stat_path(path.c_str(), &sb) != 0) {
                if (s != kNoSlot) forget(s);
                continue;
            }
            if (s == kNoSlot) {
                s = add(n);
                ++unplaced_;
                load(s, now);
                // Its place in the listing is not known until users/ is listed.
                logins_[s].placed = 0;
            } else {
                const Login &e = logins_[s];
                char profile[kPathFile];
                profile_of(s, profile);
                if (e.kind != Login::email || e.dir_ino != sb.st_ino || !holds(e, take_stamp(profile, now)))
                    load(s, now);
                if (logins_[s].placed) {
                    logins_[s].placed = 0;
                    ++unplaced_;
                }
            }
            Login &e = logins_[s];
            e.dir_ino = sb.st_ino;
            if (e.failed) failing_dirty_ = true;
        }
        // The kernel's report of a change can come long after the change
        // moved the times of users/ (a slow rename): a stamp taken with the
        // reports is never trusted, so that the next call reads the watch
        // again instead of taking users/ for unchanged.
        users_st_ = users;
        users_st_.trusted = false;
        return true;
    }

    // Drops an entry; its slot is used again.
    void forget(uint32_t s) {
        unkey(s);
        forget_failure(s);
        forget_recent(s);
        Login &e = logins_[s];
        if (!e.placed) --unplaced_;
        names_.erase(s, name_hash(s), [this](uint32_t x) { return name_hash(x); });
        if (e.long_name) {
            auto it = long_names_.find(s);
            side_bytes_ -= node_bytes(sizeof(*it)) + text_bytes(it->second);
            long_names_.erase(it);
        }
        e = Login{};
        free_.push_back(s);
    }

    const std::string root_, users_;
    CaseTable table_ = case_table();
    bool valid_ = false;
    Stamp users_st_, stamp_st_, refresh_st_;
    uint8_t mark_ = 0;  // what the last listing set every entry's seen to
    std::size_t retries_ = 0;
    std::vector<Login> logins_;  // by slot
    std::vector<uint32_t> free_;  // slots of forgotten entries
    SlotTable names_;             // slots by name
    SlotTable keys_;              // slots of entries with an e-mail, by its key
    dev_t profile_dev_ = 0;       // the device of the profiles' stamps
    bool has_dev_ = false;
    std::unordered_map<uint32_t, std::string> long_names_;  // names that are no UUID
    std::unordered_map<uint32_t, ErrorRecord> failures_;     // entries whose profile read failed
    std::list<Recent> recent_;                                // most recent hit first
    std::unordered_map<uint32_t, std::list<Recent>::iterator> recent_at_;
    std::size_t side_bytes_ = 0;    // the blocks of the failures' and long names' nodes and texts
    std::size_t recent_bytes_ = 0;  // the blocks of the recent hits
    std::vector<uint32_t> failing_;  // entries whose profile read failed, by place
    bool failing_dirty_ = false;
    std::size_t unplaced_ = 0;  // entries whose place in the listing is unknown
    std::string pending_;       // a user whose e-mail is being changed
    Watch watch_;
};

}  // namespace

namespace {

// Lookups answered from the on-disk part before a process builds its
// in-memory index: a fresh process answers its first logins from a few
// file reads, and only one that goes on looking up pays for the build.
constexpr uint64_t kDiskAnswersBeforeBuild = 64;
// A store this small (users/'s subdirectories) is indexed at its first
// lookup: the build costs about what a few file reads do.
constexpr nlink_t kBuildAtOnceLinks = 2048;

// Every process-wide state of the index in one place, behind one mutex:
// the in-memory index of each root, its budget, and what is known not to
// fit it.
struct IndexState {
    // A child of fork() whose parent had a thread inside this state starts
    // without in-memory indexes (leaked, never walked).
    static void renew(void *self, bool held) noexcept {
        if (held) renew_in_place(static_cast<IndexState *>(self)->roots);
    }
    ForkMutex mu{&IndexState::renew, this};
    uint64_t limit = VAULT_STORAGE_INDEX_DEFAULT_LIMIT;
    struct PerRoot {
        std::shared_ptr<EmailIndex> idx;
        uint64_t disk_answers = 0;
        // The index did not fit at this limit with about this many users
        // (users/'s link count): it is not built again until the limit
        // rises or the users fall well below.
        uint64_t no_fit_limit = 0;
        nlink_t no_fit_links = 0;
    };
    std::unordered_map<std::string, PerRoot> roots;
};

IndexState &state() {
    // Never destroyed (calls from atexit handlers find it), and made without
    // the heap, so that dropping the index cannot fail.
    alignas(IndexState) static unsigned char storage[sizeof(IndexState)];
    static IndexState *s = new (storage) IndexState;
    return *s;
}
// Made when the library loads, not at the first lookup: a fork while
// another thread is inside that first construction would leave the child
// waiting for ever on the guard of the static.
[[maybe_unused]] IndexState &s_state_at_load = state();

nlink_t users_links(const std::string &root) {
    struct stat sb;
    const std::string users = in_dir(root, names::kUsersDir);
    return stat_path(users.c_str(), &sb) == 0 ? sb.st_nlink : 0;
}

}  // namespace

int index_find(const std::string &root, const char *email, const LoginOut &out) {
    // No caches at all: the lookup is the scan.
    if (!cache::enabled()) return -1;
    IndexState &st = state();
    std::shared_ptr<EmailIndex> idx;
    uint64_t limit;
    bool may_build = false;
    {
        std::lock_guard<ForkMutex> g(st.mu);
        limit = st.limit;
        if (limit > 0) {
            auto &r = st.roots[root];
            idx = r.idx;
            if (!idx) {
                bool known_no_fit = r.no_fit_limit != 0 && limit <= r.no_fit_limit;
                if (known_no_fit) {
                    nlink_t links = users_links(root);
                    // Links count subdirectories only up to the file
                    // system's cap (1 beyond it): then nothing is known.
                    if (links > 1 && links < r.no_fit_links / 2) known_no_fit = false;
                }
                nlink_t links = users_links(root);
                may_build = !known_no_fit && (r.disk_answers >= kDiskAnswersBeforeBuild ||
                                              (links > 1 && links <= kBuildAtOnceLinks));
                if (known_no_fit) r.disk_answers = 0;
            }
        }
    }
    if (!idx) {
        uint64_t users = 0;
        int rc = disk_find(root, email, out, &users);
        if (rc >= 0) {
            if (limit > 0) {
                std::lock_guard<ForkMutex> g(st.mu);
                auto &r = st.roots[root];
                ++r.disk_answers;
                // What one user costs at the least: an index that cannot
                // fit is not built to find that out.
                if (may_build && users > limit / sizeof(Login)) {
                    r.no_fit_limit = limit;
                    r.no_fit_links = users_links(root);
                    r.disk_answers = 0;
                    may_build = false;
                }
            }
            if (!may_build) return rc;
            // Answered; the index is built for the lookups that follow.
            LoginOut none{nullptr, nullptr, nullptr, nullptr};
            char scratch[kIdCap];
            none.user_id = scratch;
            auto fresh = std::make_shared<EmailIndex>(root);
            const ErrorRecord keep = error_record();
            {
                std::lock_guard<ForkMutex> g(fresh->mu);
                fresh->find(email, none);
            }
            restore_error(keep);
            std::lock_guard<ForkMutex> g(st.mu);
            auto &r = st.roots[root];
            if (fresh->bytes() <= st.limit) {
                r.idx = fresh;
            } else {
                r.no_fit_limit = st.limit;
                r.no_fit_links = users_links(root);
                r.disk_answers = 0;
            }
            return rc;
        }
        if (limit == 0) return -1;
        {
            std::lock_guard<ForkMutex> g(st.mu);
            auto &r = st.roots[root];
            if (r.no_fit_limit != 0 && limit <= r.no_fit_limit) {
                nlink_t links = users_links(root);
                if (!(links > 1 && links < r.no_fit_links / 2)) return -1;  // the scan that stops at its match
            }
            idx = r.idx ? r.idx : std::make_shared<EmailIndex>(root);
        }
    }
    int rc;
    std::size_t after;
    {
        std::lock_guard<ForkMutex> g(idx->mu);
        rc = idx->find(email, out);
        after = idx->bytes();
    }
    std::lock_guard<ForkMutex> g(st.mu);
    auto &r = st.roots[root];
    if (after <= st.limit) {
        r.idx = idx;
    } else {
        // Over its budget: dropped, and remembered, so that the lookups
        // that follow scan (or read the on-disk part) instead of building
        // it again at every call.
        r.idx.reset();
        r.no_fit_limit = st.limit;
        r.no_fit_links = users_links(root);
        r.disk_answers = 0;
    }
    return rc;
}

void index_drop() noexcept {
    IndexState &st = state();
    std::unordered_map<std::string, IndexState::PerRoot> gone;
    {
        std::lock_guard<ForkMutex> g(st.mu);
        gone.swap(st.roots);
    }
}

}  // namespace vs

using namespace vs;

extern "C" VS_API int32_t vault_storage_set_index_limit(uint64_t bytes) {
    return guarded<int32_t>(-1, [&] {
        IndexState &st = state();
        std::lock_guard<ForkMutex> g(st.mu);
        st.limit = bytes;
        // What did not fit is tried again at the new limit; an index over
        // it goes at once.
        for (auto &[root, r] : st.roots) {
            r.no_fit_limit = 0;
            if (!r.idx) continue;
            std::size_t size;
            {
                std::lock_guard<ForkMutex> gi(r.idx->mu);
                size = r.idx->bytes();
            }
            if (size > bytes) r.idx.reset();
        }
        return 0;
    });
}
