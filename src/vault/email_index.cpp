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
#include <sys/statfs.h>
#include <vector>
#include <mutex>
#include <new>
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
    bool placed = false;  // false: came in through the watch, place unknown
    uint64_t seen = 0;
    Stamp st;  // of profile.json, taken before it was read
    Kind kind = none;
    bool has_hash = false, has_key = false;
    uint32_t kdf = 0;
    std::string folded;  // the e-mail, each byte through the locale's tolower
    std::string hash, key;
    ErrorRecord failure;  // what the profile's failed read recorded, if it failed

    std::size_t bytes() const {
        return sizeof(Login) + 192 + name.capacity() + folded.capacity() + hash.capacity() +
               key.capacity() + failure.message.capacity();
    }
};

// The calling thread's last error, put back on leaving: reads the index
// makes for itself are no failures of the caller's.
class KeepError {
public:
    KeepError() : saved_(error_record()) {}
    ~KeepError() { restore_error(saved_); }

private:
    ErrorRecord saved_;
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
        struct statfs fs;
        if (at_statfs(users.c_str(), &fs) != 0 || !local(static_cast<unsigned long>(fs.f_type))) return false;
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
    static bool local(unsigned long type) {
        switch (type) {
        case 0xEF53:      // ext2, ext3, ext4
        case 0x58465342:  // xfs
        case 0x9123683E:  // btrfs
        case 0x01021994:  // tmpfs
        case 0xF2F52010:  // f2fs
            return true;
        default:
            return false;
        }
    }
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

    std::size_t bytes() const { return bytes_ + users_.size() + sizeof *this; }

    // 0 found, 1 not found, -1 the index cannot answer.
    int find(const char *email, const LoginOut &out) {
        int64_t now = clock_now();
        const CaseTable table = case_table();
        if (!(table == table_)) rekey(table);
        if (!refresh(now)) return -1;
        if (retries_ > 0) reload_retries(now);
        const std::string want = fold_case(email, table_);
        if (needs_places(want) && !refresh(now, true)) return -1;
        if (!pending_.empty()) {
            auto it = by_name_.find(std::string_view(pending_));
            if (it != by_name_.end()) {
                char path[kPathFile];
                profile_of(*it->second, path);
                if (!it->second->st.holds(take_stamp(path, now))) {
                    KeepError keep;
                    load(*it->second, now);
                }
            }
        }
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
        path_in(path, kPathFile, users_.c_str(), e.name, names::kProfileFile);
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
            ProfileLogin login;
            if (profile_login(doc, login)) {
                e.kind = Login::email;
                e.folded = fold_case(login.email, table_);
                e.kdf = login.kdf;
                if ((e.has_hash = login.hash != nullptr)) e.hash = cut(login.hash, kHashCap);
                if ((e.has_key = login.key != nullptr)) e.key = cut(login.key, kKeyCap);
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
    void sort_failing() {
        if (!failing_dirty_) return;
        failing_.clear();
        for (auto &[name, e] : by_name_)
            if (!e->failure.empty()) failing_.push_back(e.get());
        std::sort(failing_.begin(), failing_.end(),
                  [](const Login *a, const Login *b) { return a->pos < b->pos; });
        failing_dirty_ = false;
    }

    // Whether the answer for the folded e-mail depends on places in the
    // listing that entries reported by the watch do not have yet: several
    // candidates, or a profile that failed to read (its message is the
    // scan's only if it comes before the match).
    bool needs_places(const std::string &want) {
        if (unplaced_ == 0) return false;
        auto range = by_key_.equal_range(want);
        std::size_t count = 0;
        bool unknown = false;
        for (auto it = range.first; it != range.second; ++it, ++count)
            if (!it->second->placed) unknown = true;
        if (count > 1 && unknown) return true;
        sort_failing();
        for (const Login *e : failing_)
            if (!e->placed) return true;
        return false;
    }

    int answer(const Login *match, const LoginOut &out) {
        sort_failing();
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
    void rekey(const CaseTable &table) {
        table_ = table;
        valid_ = false;
    }

    void abandon() noexcept {
        renew_in_place(by_name_);
        renew_in_place(by_key_);
        renew_in_place(failing_);
        renew_in_place(pending_);
        valid_ = false;
        failing_dirty_ = false;
        unplaced_ = 0;
        bytes_ = 0;
        retries_ = 0;
    }

    void clear() {
        unplaced_ = 0;
        failing_.clear();
        failing_dirty_ = false;
        by_key_.clear();
        by_name_.clear();
        bytes_ = 0;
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
        ++gen_;
        std::size_t pos = 0;
        while (dirent *ent = readdir(dir.get())) {
            const char *n = ent->d_name;
            const std::size_t len = std::strlen(n);
            if (!user_entry(std::string_view(n, len))) continue;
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
            e->placed = true;
            e->seen = gen_;
        }
        dir.reset();
        for (auto it = by_name_.begin(); it != by_name_.end();)
            it = it->second->seen == gen_ ? std::next(it) : forget(it);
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
            auto it = by_name_.find(std::string_view(n));
            if (stat_path(path.c_str(), &sb) != 0) {
                if (it != by_name_.end()) forget(it);
                continue;
            }
            Login *e;
            if (it == by_name_.end()) {
                auto fresh = std::make_unique<Login>();
                e = fresh.get();
                e->name = n;
                bytes_ += e->bytes();
                by_name_.emplace(e->name, std::move(fresh));
                ++unplaced_;
                load(*e, now);
            } else {
                e = it->second.get();
                char profile[kPathFile];
                profile_of(*e, profile);
                if (e->kind != Login::email || e->dir_ino != sb.st_ino ||
                    !e->st.holds(take_stamp(profile, now)))
                    load(*e, now);
            }
            e->dir_ino = sb.st_ino;
            // Its place in the listing is not known until users/ is listed.
            if (e->placed) {
                e->placed = false;
                ++unplaced_;
            }
            if (!e->failure.empty()) failing_dirty_ = true;
        }
        // The kernel's report of a change can come long after the change
        // moved the times of users/ (a slow rename): a stamp taken with the
        // reports is never trusted, so that the next call reads the watch
        // again instead of taking users/ for unchanged.
        users_st_ = users;
        users_st_.trusted = false;
        return true;
    }

    using Names = std::unordered_map<std::string, std::unique_ptr<Login>, NameHash, std::equal_to<>>;

    // Drops an entry; the one after it.
    Names::iterator forget(Names::iterator it) {
        unkey(*it->second);
        if (!it->second->failure.empty()) failing_dirty_ = true;
        if (!it->second->placed) --unplaced_;
        bytes_ -= it->second->bytes();
        return by_name_.erase(it);
    }

    const std::string root_, users_;
    CaseTable table_ = case_table();
    bool valid_ = false;
    Stamp users_st_, stamp_st_, refresh_st_;
    uint64_t gen_ = 0;
    std::size_t bytes_ = 0;
    std::size_t retries_ = 0;
    Names by_name_;
    std::unordered_multimap<std::string, Login *> by_key_;
    std::vector<Login *> failing_;  // entries whose profile read failed, by place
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
