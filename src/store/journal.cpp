// The journal: a save is recorded in its user's journal file and made
// durable by that file's one flush; its files are then replaced without
// flushes of their own. The file system is synced when a journal fills or
// before a writer changes files without it, and a journal a power loss
// left behind is replayed before the user's files are read. The format is
// in shared/layout.h.
#include "store/store.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vs {
namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the journal's numbers are written as they lie in memory");

std::atomic<int32_t> s_journal_on{1};

constexpr std::size_t kBootCap = 40;
constexpr std::size_t kRecordHead = 32;  // magic, count, epoch, length, sum
constexpr std::size_t kChangeHead = 24;  // kind, has time, path length, bytes length, seconds, nanoseconds
constexpr off_t kHintsAt = 16 + kBootCap + 16;

// This boot's id, read once when the library loads: a journal written in
// another boot may hold changes a power loss took from the files.
struct BootId {
    char text[kBootCap] = {};
    bool known = false;
    BootId() {
        int fd = open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        char buf[kBootCap] = {};
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        while (n > 0 && (buf[n - 1] == '\n' || buf[n - 1] == ' ')) --n;
        if (n <= 0) return;
        std::memcpy(text, buf, static_cast<std::size_t>(n));
        known = true;
    }
};
const BootId s_boot;

uint64_t fnv(const void *data, std::size_t n, uint64_t h = 14695981039346656037ull) {
    const auto *p = static_cast<const unsigned char *>(data);
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

constexpr std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

// The head as it lies at offset 0.
struct Head {
    char magic[16];
    char boot[kBootCap];
    uint64_t epoch;
    uint64_t sum;
    uint64_t tail;     // hint: where the next record goes
    uint64_t applied;  // hint: the end of the records whose changes are made
};
static_assert(sizeof(Head) == 88 && offsetof(Head, tail) == kHintsAt);

bool head_valid(const Head &h) {
    return std::memcmp(h.magic, names::kJournalMagic.data(), sizeof h.magic) == 0 &&
           h.sum == fnv(&h, offsetof(Head, sum));
}

// A path a record may name, relative to the user's directory: the files a
// writer changes, never anything else (a journal is read back from disk).
bool change_path_allowed(std::string_view rel) {
    if (rel == names::kProfileFile || rel == names::kFoldersFile) return true;
    for (std::string_view sub : {names::kCiphersDir, names::kTrashDir}) {
        if (rel.size() <= sub.size() + 1 || rel.substr(0, sub.size()) != sub || rel[sub.size()] != '/') continue;
        std::string_view name = rel.substr(sub.size() + 1);
        if (name.size() <= names::kJsonSuffix.size() ||
            name.substr(name.size() - names::kJsonSuffix.size()) != names::kJsonSuffix)
            return false;
        return id_safe(name.substr(0, name.size() - names::kJsonSuffix.size()));
    }
    return false;
}

int sync_retrying(int fd, bool data_only) {
    int rc;
    do {
        rc = data_only ? fdatasync(fd) : fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

bool write_all_at(int fd, const void *data, std::size_t n, off_t at) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = pwrite(fd, p, n, at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w == 0) errno = EIO;
            return false;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
        at += w;
    }
    return true;
}

bool read_all_at(int fd, void *data, std::size_t n, off_t at) {
    char *p = static_cast<char *>(data);
    while (n > 0) {
        ssize_t r = pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            if (r == 0) errno = EIO;
            return false;
        }
        p += r;
        n -= static_cast<std::size_t>(r);
        at += r;
    }
    return true;
}

std::string parent_of(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string journal_dir_of(const std::string &root) {
    return in_dir(in_dir(root, names::kUsersDir), names::kJournalDir);
}

// One change as it is read back from a record.
struct ReadChange {
    uint8_t kind;
    bool has_time;
    timespec time;
    std::string_view rel;
    std::string_view data;
};

// Splits a record's body into its changes; false when it is not whole.
bool parse_changes(std::string_view body, uint32_t count, std::vector<ReadChange> &out) {
    out.clear();
    std::size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (body.size() - at < kChangeHead) return false;
        ReadChange c{};
        uint16_t plen;
        uint32_t dlen;
        int64_t secs, nsecs;
        c.kind = static_cast<uint8_t>(body[at]);
        c.has_time = body[at + 1] != 0;
        std::memcpy(&plen, body.data() + at + 2, 2);
        std::memcpy(&dlen, body.data() + at + 4, 4);
        std::memcpy(&secs, body.data() + at + 8, 8);
        std::memcpy(&nsecs, body.data() + at + 16, 8);
        at += kChangeHead;
        if (body.size() - at < static_cast<std::size_t>(plen) + dlen) return false;
        if (c.kind != FileChange::put && c.kind != FileChange::gone) return false;
        c.time = {static_cast<time_t>(secs), static_cast<long>(nsecs)};
        c.rel = body.substr(at, plen);
        c.data = body.substr(at + plen, dlen);
        at += static_cast<std::size_t>(plen) + dlen;
        out.push_back(c);
    }
    return at == body.size();
}

}  // namespace

bool journal_wanted() noexcept { return s_journal_on.load(std::memory_order_relaxed) != 0; }

UserJournal::UserJournal(const std::string &root, std::string_view uid, const std::string &dir)
    : dir_(dir), path_(in_dir(journal_dir_of(root), uid)) {}

UserJournal::~UserJournal() = default;

bool UserJournal::fail_with(int err, const char *what) {
    fail(code_of_errno(err), err, "write failed: %s (%s)", what ? what : path_.c_str(), std::strerror(err));
    errno = err;
    return false;
}

bool UserJournal::read_head() {
    Head h;
    struct stat sb;
    if (fstat(fd_.get(), &sb) != 0) return fail_with(errno);
    if (!S_ISREG(sb.st_mode)) return fail_with(EINVAL);
    size_ = static_cast<std::size_t>(sb.st_size);
    if (size_ < names::kJournalBytes || !read_all_at(fd_.get(), &h, sizeof h, 0) || !head_valid(h)) {
        // A head that is not whole: the head is written only once the file
        // system holds every record before it, so none of them is lost.
        valid_ = false;
        return true;
    }
    valid_ = true;
    epoch_ = h.epoch;
    same_boot_ = s_boot.known && std::memcmp(h.boot, s_boot.text, kBootCap) == 0;
    tail_ = h.tail;
    applied_ = h.applied;
    const uint64_t first = names::kJournalHeadBytes;
    if (tail_ < first || tail_ > size_ || tail_ % 8) tail_ = first;
    if (applied_ < first || applied_ > tail_ || applied_ % 8) applied_ = first;
    return true;
}

bool UserJournal::write_hints() noexcept {
    const uint64_t hints[2] = {tail_, applied_};
    return write_all_at(fd_.get(), hints, sizeof hints, kHintsAt);
}

// A new epoch: no record before it counts. Written and flushed only once
// the file system holds what those records hold.
bool UserJournal::reset() {
    Head h{};
    std::memcpy(h.magic, names::kJournalMagic.data(), sizeof h.magic);
    std::memcpy(h.boot, s_boot.text, kBootCap);
    const timespec now = real_time();
    const uint64_t stamp = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
    h.epoch = std::max(epoch_ + 1, stamp);
    h.sum = fnv(&h, offsetof(Head, sum));
    h.tail = h.applied = names::kJournalHeadBytes;
    if (!write_all_at(fd_.get(), &h, sizeof h, 0) || sync_retrying(fd_.get(), true) != 0) return fail_with(errno);
    epoch_ = h.epoch;
    tail_ = applied_ = h.tail;
    same_boot_ = true;
    valid_ = true;
    return true;
}

bool UserJournal::sync_store() {
    int rc;
    do {
        rc = syncfs(fd_.get());
    } while (rc != 0 && errno == EINTR);
    return rc == 0 || fail_with(errno);
}

// Makes the changes of the records in [from, to) in the files, without
// syncing them; stops at the first record that is not whole and returns
// where it stopped.
uint64_t UserJournal::apply_records(uint64_t from, uint64_t to) {
    // A change that cannot be made (its user's directory gone, say) is
    // the replay's own business: the writer that replays reports its own.
    KeepError keep;
    std::vector<char> buf;
    std::vector<ReadChange> changes;
    uint64_t at = from;
    while (at + kRecordHead <= to) {
        uint32_t head[2];
        uint64_t rest[3];  // epoch, length, sum
        char raw[kRecordHead];
        if (!read_all_at(fd_.get(), raw, sizeof raw, static_cast<off_t>(at))) break;
        std::memcpy(head, raw, 8);
        std::memcpy(rest, raw + 8, 24);
        if (head[0] != names::kRecordMagic || rest[0] != epoch_ || rest[1] < kRecordHead ||
            rest[1] > to - at)
            break;
        const std::size_t body = static_cast<std::size_t>(rest[1]) - kRecordHead;
        buf.resize(body);
        if (body && !read_all_at(fd_.get(), buf.data(), body, static_cast<off_t>(at + kRecordHead))) break;
        if (fnv(buf.data(), body) != rest[2]) break;
        if (!parse_changes(std::string_view(buf.data(), body), head[1], changes)) break;
        for (const ReadChange &c : changes) {
            if (!change_path_allowed(c.rel)) continue;
            const std::string file = in_dir(dir_, c.rel);
            if (c.kind == FileChange::put) {
                const FileWrite w{file.c_str(), c.data.data(), c.data.size(), c.has_time ? &c.time : nullptr};
                // A user whose directory is gone has nothing to restore.
                atomic_write_all(&w, 1, false, false);
            } else if (at_unlink(file.c_str()) != 0 && errno != ENOENT) {
                // Left for the next writer's sync: the file is still there.
            }
        }
        at = align8(at + rest[1]);
    }
    return at;
}

bool UserJournal::open_existing() {
    if (fd_) return true;
    fd_.reset(at_open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (fd_) return true;
    // None there, or a path no file can have: nothing recorded.
    if (errno == ENOENT || errno == ENAMETOOLONG) return false;
    open_err_ = errno;
    // One that can only be read (a store mounted read-only): if it holds
    // nothing to replay, the writer goes on without it and meets the
    // store's refusal on its own files, as it would with no journal.
    Fd ro(at_open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!ro) return false;
    fd_ = std::move(ro);
    const bool read = read_head();
    const bool idle = read && (!valid_ || (same_boot_ && tail_ == applied_ &&
                                          (tail_ == names::kJournalHeadBytes || open_err_ == EROFS)));
    fd_.reset();
    if (idle) open_err_ = 0;
    return false;
}

bool UserJournal::ready() {
    if (!open_existing()) {
        if (open_err_) return fail_with(open_err_);
        return true;  // no journal: nothing recorded
    }
    if (!read_head()) return false;
    struct stat sb;
    if (stat_path(dir_.c_str(), &sb) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
        // The user is gone (a deletion removes its journal too; a power
        // loss may bring one back): nothing of it is replayed.
        fd_.reset();
        at_unlink(path_.c_str());
        return true;
    }
    if (!valid_) return reset();
    if (!same_boot_) {
        // Written before a power loss or a reboot: the files may have lost
        // any change since the last sync, and every record is made again.
        apply_records(names::kJournalHeadBytes, size_);
        return sync_store() && reset();
    }
    if (applied_ < tail_) {
        // A writer that died between its flush and its files (or before it
        // said so): its call never returned, and whatever readers found
        // since stands. Its record is cleared, so that no replay makes a
        // change after them that they did not see.
        last_ = applied_;
        undo();
    }
    return true;
}

bool UserJournal::settle() {
    if (!fd_ || tail_ <= names::kJournalHeadBytes) return true;
    return sync_store() && reset();
}

int UserJournal::record(const std::string &dir, const FileChange *c, std::size_t n) {
    std::size_t need = kRecordHead;
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view p = c[i].path;
        if (p.size() <= dir.size() + 1 || p.substr(0, dir.size()) != dir || p[dir.size()] != '/') return settle() ? 1 : -1;
        const std::size_t plen = p.size() - dir.size() - 1;
        if (plen > UINT16_MAX || c[i].data.size() > UINT32_MAX) return settle() ? 1 : -1;
        need += kChangeHead + plen + c[i].data.size();
    }
    const uint64_t first = names::kJournalHeadBytes;
    if (need > names::kJournalBytes - first) return settle() ? 1 : -1;
    if (!fd_ && !create()) return settle() ? 1 : -1;
    if (tail_ + need > size_ && !(settle() && tail_ + need <= size_)) return -1;

    std::string body;
    body.reserve(need - kRecordHead);
    for (std::size_t i = 0; i < n; ++i) {
        const std::string_view rel = std::string_view(c[i].path).substr(dir.size() + 1);
        char head[kChangeHead] = {};
        head[0] = static_cast<char>(c[i].kind);
        head[1] = c[i].mtime ? 1 : 0;
        const uint16_t plen = static_cast<uint16_t>(rel.size());
        const uint32_t dlen = static_cast<uint32_t>(c[i].data.size());
        const int64_t secs = c[i].mtime ? c[i].mtime->tv_sec : 0;
        const int64_t nsecs = c[i].mtime ? c[i].mtime->tv_nsec : 0;
        std::memcpy(head + 2, &plen, 2);
        std::memcpy(head + 4, &dlen, 4);
        std::memcpy(head + 8, &secs, 8);
        std::memcpy(head + 16, &nsecs, 8);
        body.append(head, sizeof head);
        body.append(rel);
        body.append(c[i].data);
    }
    std::string rec(kRecordHead, '\0');
    const uint32_t magic = names::kRecordMagic, count = static_cast<uint32_t>(n);
    const uint64_t len = kRecordHead + body.size(), sum = fnv(body.data(), body.size());
    std::memcpy(rec.data(), &magic, 4);
    std::memcpy(rec.data() + 4, &count, 4);
    std::memcpy(rec.data() + 8, &epoch_, 8);
    std::memcpy(rec.data() + 16, &len, 8);
    std::memcpy(rec.data() + 24, &sum, 8);
    rec += body;

    last_ = tail_;
    tail_ = align8(tail_ + rec.size());
    if (!write_all_at(fd_.get(), rec.data(), rec.size(), static_cast<off_t>(last_)) || !write_hints() ||
        sync_retrying(fd_.get(), true) != 0) {
        const int err = errno;
        undo();
        fail_with(err, c[0].path);
        return -1;
    }
    pending_ = true;
    return 0;
}

void UserJournal::applied() noexcept {
    if (!pending_) return;
    pending_ = false;
    applied_ = tail_;
    write_hints();
}

// The record whose flush failed, or whose changes could not be made, is
// made no record: its head is cleared and the next record goes in its
// place. A flush carries that to the disk, so that a power loss does not
// bring back a change the caller was told failed.
void UserJournal::undo() noexcept {
    pending_ = false;
    const char zero[kRecordHead] = {};
    write_all_at(fd_.get(), zero, sizeof zero, static_cast<off_t>(last_));
    tail_ = last_;
    if (applied_ > tail_) applied_ = tail_;
    write_hints();
    sync_retrying(fd_.get(), true);
}

// Made whole under a temporary name and renamed into place once durable,
// so that a journal in place always has its full size and a valid head.
bool UserJournal::create() {
    struct stat sb;
    if (stat_path(dir_.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
    const std::string jdir = parent_of(path_);
    const std::string store = parent_of(jdir);
    if (at_mkdir(store.c_str(), 0700) == 0) sync_dir_of(store.c_str());
    if (at_mkdir(jdir.c_str(), 0700) == 0) sync_dir_of(jdir.c_str());
    std::string tmp = path_ + std::string(names::kTempMark) + std::to_string(static_cast<int32_t>(clock_secs()));
    Fd fd(at_open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600));
    if (!fd) return false;
    Head h{};
    std::memcpy(h.magic, names::kJournalMagic.data(), sizeof h.magic);
    std::memcpy(h.boot, s_boot.text, kBootCap);
    const timespec now = real_time();
    h.epoch = static_cast<uint64_t>(now.tv_sec) * 1000000000ull + static_cast<uint64_t>(now.tv_nsec);
    h.sum = fnv(&h, offsetof(Head, sum));
    h.tail = h.applied = names::kJournalHeadBytes;
    std::vector<char> zeros(names::kJournalBytes, '\0');
    std::memcpy(zeros.data(), &h, sizeof h);
    if (!write_all_at(fd.get(), zeros.data(), zeros.size(), 0) || sync_retrying(fd.get(), false) != 0 ||
        at_rename(tmp.c_str(), path_.c_str()) != 0) {
        at_unlink(tmp.c_str());
        return false;
    }
    sync_dir_of(path_.c_str());
    fd_ = std::move(fd);
    open_err_ = 0;
    size_ = names::kJournalBytes;
    valid_ = same_boot_ = true;
    epoch_ = h.epoch;
    tail_ = applied_ = h.tail;
    return true;
}

// Whether the journal can go: every record's changes made, none written
// since the file system was last synced from before `since` (a second's
// margin, for times the kernel takes from its coarse clock).
bool UserJournal::idle_since(const timespec &since) {
    if (!fd_ || !valid_ || !same_boot_ || applied_ != tail_) return false;
    struct stat sb;
    if (fstat(fd_.get(), &sb) != 0) return false;
    return sb.st_mtim.tv_sec + 1 < since.tv_sec;
}

void UserJournal::remove() noexcept {
    fd_.reset();
    at_unlink(path_.c_str());
}

// Whether the journal at path was written in another boot (or has a head
// that is not whole): read without any lock, as a hint.
static bool journal_left_behind(const std::string &path) {
    Fd fd(at_open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) return false;
    Head h;
    if (!read_all_at(fd.get(), &h, sizeof h, 0) || !head_valid(h)) return true;
    return !s_boot.known || std::memcmp(h.boot, s_boot.text, kBootCap) != 0;
}

bool journal_usable(const std::string &root) {
    if (!journal_wanted() || !s_boot.known) return false;
    // The file system's kind, asked once per root of this thread.
    thread_local std::string t_root;
    thread_local bool t_usable = false;
    if (t_root != root) {
        unsigned long type = 0;
        t_usable = local_file_system(in_dir(root, names::kUsersDir).c_str(), type);
        t_root = root;
    }
    return t_usable;
}

void journal_recover_all(const std::string &root) noexcept {
    // What recovery meets is the next writer's to report: init records none of it.
    KeepError keep;
    try {
        const std::string jdir = journal_dir_of(root);
        std::vector<std::string> ids;
        {
            Dir d(open_dir(jdir.c_str()));
            if (!d) return;
            while (dirent *e = readdir(d.get())) {
                std::string_view name = e->d_name;
                if (id_safe(name)) ids.emplace_back(name);
            }
        }
        const std::string users = in_dir(root, names::kUsersDir);
        for (const std::string &id : ids) {
            const std::string dir = in_dir(users, id);
            // Only one a power loss or a reboot left is init's: read first
            // without the lock, which a writer or a hold may have for long.
            if (!journal_left_behind(in_dir(jdir, id))) continue;
            UserLock lock(dir);
            if (!lock.ready()) continue;
            UserJournal j(root, id, dir);
            j.ready();
        }
    } catch (const std::bad_alloc &) {
        // Left to each user's next writer, which replays its journal first.
    }
}

namespace {
// The sweep that removes journals no one writes: without it every user that
// ever saved would keep one (kJournalBytes each), and a power loss would
// replay them all. Run after a writer's locks are released, every
// kSweepEvery journaled writes of this process or after kSweepAfter
// seconds, one at a time.
constexpr uint64_t kSweepEvery = 512;
constexpr int64_t kSweepAfter = 30;
std::atomic<uint64_t> s_since_sweep{0};
std::atomic<int64_t> s_last_sweep{0};
std::atomic<bool> s_sweeping{false};
// A child forked while a thread of the parent swept has no such thread:
// its own writers sweep again.
struct SweepAfterFork {
    SweepAfterFork() {
        pthread_atfork(nullptr, nullptr, [] { s_sweeping.store(false, std::memory_order_relaxed); });
    }
} s_sweep_after_fork;
}  // namespace

void journal_sweep(const std::string &root) noexcept {
    KeepError keep;
    try {
        const std::string jdir = journal_dir_of(root);
        const timespec start = real_time();
        std::vector<std::string> idle;
        {
            Dir d(open_dir(jdir.c_str()));
            if (!d) return;
            while (dirent *e = readdir(d.get())) {
                struct stat sb;
                if (!id_safe(e->d_name) || stat_entry(dirfd(d.get()), e->d_name, &sb) != 0) continue;
                if (S_ISREG(sb.st_mode) && sb.st_mtim.tv_sec + 1 < start.tv_sec) idle.emplace_back(e->d_name);
            }
        }
        if (idle.empty()) return;
        Fd dir(at_open(jdir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!dir || syncfs(dir.get()) != 0) return;
        const std::string users = in_dir(root, names::kUsersDir);
        bool removed = false;
        for (const std::string &id : idle) {
            const std::string udir = in_dir(users, id);
            // Never waits: a user someone holds or writes keeps its journal.
            UserLock lock(udir, DirLock::Span::attempt);
            if (!lock.ready()) continue;
            UserJournal j(root, id, udir);
            if (!j.ready() || !j.idle_since(start)) continue;
            j.remove();
            removed = true;
        }
        // Durable before any writer changes these users' files without a
        // journal: one that a power loss brought back would be replayed
        // over such a change.
        if (removed) fsync(dir.get());
    } catch (const std::bad_alloc &) {
        // Left for the next sweep.
    }
}

void journal_after_write(const std::string &root) noexcept {
    const uint64_t n = s_since_sweep.fetch_add(1, std::memory_order_relaxed) + 1;
    const int64_t now = static_cast<int64_t>(clock_secs());
    if (n < kSweepEvery && now - s_last_sweep.load(std::memory_order_relaxed) < kSweepAfter) return;
    if (s_sweeping.exchange(true)) return;
    s_since_sweep.store(0, std::memory_order_relaxed);
    s_last_sweep.store(now, std::memory_order_relaxed);
    journal_sweep(root);
    s_sweeping.store(false);
}

}  // namespace vs

using namespace vs;

extern "C" VS_API int32_t vault_storage_set_journal(int32_t on) {
    return guarded<int32_t>(-1, [&] { return s_journal_on.exchange(on ? 1 : 0); });
}
