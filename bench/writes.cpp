/*
 * Measures how long durable saves take when the vault library writes with its journal on, with it
 * off, and when SQLite upserts documents of the same kind. run() makes a fresh store and database,
 * has Bench::build() fill the lanes, then goes through the cases in order and prints Markdown
 * tables. Threads save through save(), forked processes call the library themselves and report
 * over pipes, and the flush count starts this binary again under a preload shim and parses its
 * log. The id counters, the library's journal setting and a sticky failure flag are shared: the
 * first fail() makes run() skip the later cases and return false.
 */
#include "writes.h"

#include "data.h"
#include "minimal.h"
#include "vault_storage.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// POSIX leaves this declaration to the program; count_flushes() copies the list to build the
// environment of the process it starts.
extern char **environ;

namespace writes {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 16;
constexpr int kProcs = 4;
constexpr int kTemplates = 8;   // cipher documents a lane cycles through
constexpr int kOwned = 16;      // ciphers a lane stores before it is timed
constexpr int kFolders = 10;    // the folder list a folder save rewrites
// templates() keeps documents in this range, both ends included. Its error text and the first row
// of case 1 spell the range out by hand, so change them together.
constexpr std::size_t kMinDoc = 1300, kMaxDoc = 1700;
constexpr uint32_t kKdf = 600000;
// The targets only choose the word that verdict() prints; a missed one does not make run() return
// false.
constexpr double kSingleTarget = 1.5;  // time per save, at most x SQLite's
constexpr double kOwnTarget = 3.0;     // 16 threads on their own users, x SQLite
constexpr double kOneTarget = 1.5;     // 16 threads on one user, x SQLite
constexpr double kProcTarget = 0.8;    // 4 processes, x 4 threads
constexpr double kFairTarget = 20;     // a thread's p99 over the median, at most

// Seconds on the monotonic clock, which every process of the machine shares.
double mono() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

struct Sizes {
    int rounds;        // each side's figure is the median over these
    int single;        // saves of each side per round, one thread ...
    // one_thread() runs single / chunk whole chunks, at least one, so a single that is not a
    // multiple of chunk loses the remainder.
    int chunk;         // ... run in chunks, the sides taking turns
    int per_thread;    // saves of each of 16 threads
    int per_proc;      // saves of each of 4 processes or threads
    double fair_secs;  // how long the 16 writers of the fairness case run
    int flush_saves;   // cipher saves of the flush count
};

Sizes sizes(bool quick) {
    // One round, so the median is that round's figure; 20 / 10 gives two chunks per side, and the
    // 48 flush saves come to 3 for each of 16 threads.
    if (quick) return {1, 20, 10, 6, 12, 0.25, 48};
    // 600 / 50 gives 12 chunks per side in each of three rounds. The 16-thread flush phase rounds
    // 1000 down to 62 saves a thread, 992 in all.
    return {3, 600, 50, 96, 200, 2.0, 1000};
}

// Threads draw single ids from this counter, while run_procs() takes a block of 2^28 for each
// child, because a forked copy would otherwise hand out the same ids again.
std::atomic<uint64_t> g_id{1ull << 40};  // new cipher ids, unique in the run
std::atomic<uint64_t> g_serial{1};       // what makes each saved text new
std::atomic<uint64_t> g_email{1};

std::mutex g_fail_mu;
std::string g_fail;
// Kept apart from the text so that the writers' loops can poll it without taking the mutex. It is
// never cleared, so one failure holds for the rest of the process.
std::atomic<bool> g_failed{false};

// Keeps the first message only, since later failures tend to follow from the first. The text is
// set before the flag, so a raised flag has a message behind it.
void fail(const std::string &what) {
    std::lock_guard<std::mutex> g(g_fail_mu);
    if (g_fail.empty()) g_fail = what;
    g_failed = true;
}

// A document saved again and again, each time with new bytes in its
// encrypted name (SQLite and the library both write every save in full,
// but a real edit changes the text).
class Doc {
public:
    // The search runs on text_, not on the parameter, which has been moved from by then. A text
    // without the marker is refused, because edit() would have no place to write.
    explicit Doc(std::string text) : text_(std::move(text)), name_(text_.find("\"name\":\"2.")) {
        if (name_ == std::string::npos) throw std::invalid_argument("document without a name");
        // The marker is ten characters long, so name_ now points at the first character after
        // "2.", where edit() puts its eight digits.
        name_ += 10;
    }
    // Changes the id and the name in place. The pointer is into text_, so the next edit of this
    // document changes what it points at.
    const char *with_id(uint64_t id) {
        bench::patch_id(text_, id);
        return edit();
    }
    // Overwrites eight characters without changing the length, so a document keeps the size that
    // templates() chose it for. The text needs at least eight characters after the marker.
    const char *edit() {
        static const char digits[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Relaxed order is enough: the number only has to differ from the others drawn in this
        // process, and nothing else is published through it.
        uint64_t n = g_serial.fetch_add(1, std::memory_order_relaxed);
        // Six bits per character, lowest first, so eight characters hold 48 bits of the serial.
        // Serial 1 gives "BAAAAAAA", and serial 65 gives "BBAAAAAA" (65 & 63 = 1, then 65 >> 6 =
        // 1).
        for (int i = 0; i < 8; ++i, n >>= 6) text_[name_ + i] = digits[n & 63];
        return text_.c_str();
    }
    // A view into text_ with no terminating zero after the 36 characters of the UUID. It changes
    // with the next with_id(), so copy it to keep it.
    std::string_view id() const { return {text_.data() + bench::kIdOffset, 36}; }
    const std::string &text() const { return text_; }

private:
    // Must stay declared before name_: members are initialised in declaration order, and name_ is
    // found by searching this string.
    std::string text_;
    std::size_t name_;
};

// Built once, on first use, from a fixed seed, so the flush-counting process works with the same
// documents as its parent. run() asks for them before the timed cases.
const std::vector<std::string> &templates() {
    static const std::vector<std::string> docs = [] {
        std::vector<std::string> out;
        bench::Rng rng(2027);
        const std::string id = "00000000-0000-4000-8000-000000000000";
        // Most lengths the generator gives may fall outside the range, so up to 1000 tries are
        // made for the eight documents; the bound keeps a changed generator from looping forever.
        for (int i = 0; i < 1000 && out.size() < kTemplates; ++i) {
            std::string d = bench::cipher_doc(rng, id);
            if (d.size() >= kMinDoc && d.size() <= kMaxDoc) out.push_back(std::move(d));
        }
        if (out.size() < kTemplates) throw std::runtime_error("too few documents of 1.3-1.7 KB");
        return out;
    }();
    return docs;
}

// One writer's share: its user, the ids it has stored, and the mix of its
// saves (half new ids, half overwrites of ids it stored before).
struct Lane {
    std::string user;
    // Belongs to the lane even when lanes share a user, so two threads on one user do not
    // overwrite each other's items.
    std::vector<uint64_t> owned;
    std::vector<Doc> docs;
    bench::Rng rng;
    uint64_t k = 0;
    std::string last_id, last_text;  // the library's last acknowledged save
    Lane(std::string u, uint64_t seed) : user(std::move(u)), rng(seed) {
        // Each lane gets its own copies, because with_id() edits in place and the lanes run on
        // different threads.
        for (const auto &t : templates()) docs.emplace_back(t);
    }
    // Picks the id and the document of the next save and returns a reference into docs, whose text
    // holds until the lane comes round to that document again, eight calls later.
    Doc &next() {
        // With nothing stored yet there is nothing to overwrite, so the id is new whatever the
        // coin would say.
        bool fresh = owned.empty() || (rng.next() & 1) == 0;
        uint64_t id = fresh ? g_id.fetch_add(1) : owned[rng.next() % owned.size()];
        // Entered before the save has happened. That holds because a failed save ends the run, so
        // a later overwrite does not pick an id that was never stored.
        if (fresh) owned.push_back(id);
        Doc &d = docs[k++ % docs.size()];
        d.with_id(id);
        return d;
    }
};

// ---- SQLite's durable upsert --------------------------------------------------

constexpr char kSchema[] =
    "PRAGMA journal_mode=WAL;"
    "CREATE TABLE items(user TEXT NOT NULL, item TEXT NOT NULL, data TEXT NOT NULL,"
    " PRIMARY KEY(user, item));";
constexpr char kUpsert[] =
    "INSERT INTO items(user, item, data) VALUES(?1, ?2, ?3)"
    " ON CONFLICT(user, item) DO UPDATE SET data = excluded.data";

// SQLite takes one writer at a time and its busy handler polls with sleeps;
// the writers of this process queue on one mutex instead, SQLite's best case.
std::mutex g_sqlite_writer;

// The -wal and -shm files go with the database, since a log left by an earlier run does not belong
// to the new file. WAL mode is stored in the database itself, so later connections find it set.
void make_db(const std::string &path) {
    for (const char *end : {"", "-wal", "-shm"}) std::remove((path + end).c_str());
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, kSchema, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) fail(std::string("sqlite schema: ") + sqlite3_errmsg(db));
    // Also needed after a failed open, which normally still hands back a handle that has to be
    // closed; closing null does nothing.
    sqlite3_close(db);
}

// One connection; one thread uses it.
class Upserter {
public:
    explicit Upserter(const std::string &path) {
        // NOMUTEX drops SQLite's own locking of the connection, which is allowed because one
        // thread uses it. Without the CREATE flag a missing file is an error, not a new empty
        // database.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX,
                            nullptr) != SQLITE_OK) {
            broken("open");
            return;
        }
        sqlite3_busy_timeout(db_, 60000);
        // Unlike the journal mode, this setting belongs to the connection, so each one has to set
        // it. In WAL mode FULL syncs the log at every commit, which is what makes the upsert
        // durable.
        if (sqlite3_exec(db_, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr) != SQLITE_OK) {
            broken("synchronous");
            return;
        }
        sqlite3_stmt *mode = nullptr;
        sqlite3_prepare_v2(db_, "PRAGMA journal_mode", -1, &mode, nullptr);
        // The compare has to come before the finalize, because the column's text belongs to the
        // statement and goes with it.
        bool wal = mode && sqlite3_step(mode) == SQLITE_ROW &&
                   std::strcmp(reinterpret_cast<const char *>(sqlite3_column_text(mode, 0)),
                               "wal") == 0;
        sqlite3_finalize(mode);
        if (!wal) {
            broken("not in WAL mode");
            return;
        }
        // PERSISTENT tells SQLite that the statement will be kept and reused many times; put()
        // only binds, steps and resets it.
        if (sqlite3_prepare_v3(db_, kUpsert, -1, SQLITE_PREPARE_PERSISTENT, &put_, nullptr) !=
            SQLITE_OK) {
            broken("prepare");
            return;
        }
    }
    ~Upserter() {
        // The statement goes first: sqlite3_close() refuses a connection that still has one. Both
        // calls accept null, so a half-made object can be destroyed too.
        sqlite3_finalize(put_);
        sqlite3_close(db_);
    }
    Upserter(const Upserter &) = delete;
    Upserter &operator=(const Upserter &) = delete;

    // Writes one row as a transaction of its own. Returns false at once when the constructor
    // failed; that failure has already been recorded by broken().
    bool put(std::string_view user, std::string_view item, std::string_view data) {
        if (!put_) return false;
        // The wait for this lock happens inside the caller's timed span, so the queueing of
        // SQLite's writers counts as part of their latency.
        std::lock_guard<std::mutex> g(g_sqlite_writer);
        // SQLITE_STATIC makes SQLite use the caller's bytes without a copy, so they must stay
        // unchanged until the step below is done. The old bindings survive the reset, but the next
        // put() replaces them all before it steps.
        sqlite3_bind_text(put_, 1, user.data(), static_cast<int>(user.size()), SQLITE_STATIC);
        sqlite3_bind_text(put_, 2, item.data(), static_cast<int>(item.size()), SQLITE_STATIC);
        sqlite3_bind_text(put_, 3, data.data(), static_cast<int>(data.size()), SQLITE_STATIC);
        // No transaction is open, so the step commits by itself and returns after the sync.
        int rc = sqlite3_step(put_);
        // Run on failure too, so that the statement can be used again. After a failed step the
        // reset reports the same error, so the message read below still fits.
        sqlite3_reset(put_);
        if (rc == SQLITE_DONE) return true;
        fail(std::string("sqlite upsert: ") + sqlite3_errmsg(db_));
        return false;
    }

private:
    // Leaves put_ null, which is how put() knows that the connection cannot be used.
    void broken(const char *what) {
        fail(std::string("sqlite ") + what + ": " + (db_ ? sqlite3_errmsg(db_) : "no database"));
        sqlite3_finalize(put_);
        put_ = nullptr;
    }
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *put_ = nullptr;
};

// ---- The sides ------------------------------------------------------------------

enum Kind { kOn = 0, kOff = 1, kSql = 2 };
// The Kind values serve as indexes into the per-side arrays. The two library sides come first, so
// a loop over s < 2 leaves SQLite out, as case_procs() does.
constexpr int kSides = 3;
const char *const kSideName[kSides] = {"journal on", "journal off", "SQLite"};

// Has to run before a side's saves, because the sides take turns in one process. The SQLite side
// leaves the setting as it is.
void journal_for(Kind k) {
    if (k != kSql) vault_storage_set_journal(k == kOn ? 1 : 0);
}

// One save for whichever side is asked. On the library side the id and text are remembered only
// after success, so read_back() compares against a save that was acknowledged.
bool save(Kind kind, Lane &lane, Doc &d, Upserter *up) {
    if (kind == kSql) return up && up->put(lane.user, d.id(), d.text());
    if (vault_cipher_save(lane.user.c_str(), d.text().c_str(), nullptr) == 0) {
        lane.last_id.assign(d.id());
        lane.last_text.assign(d.text());
        return true;
    }
    fail(std::string("cipher save: ") + vault_storage_last_error());
    return false;
}

// FNV-1a: what a writer process reports of its last text.
uint64_t digest(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// A run whose acknowledged saves cannot be read back measured nothing: the
// lane's last save, through the library, must give its text byte for byte.
bool read_back(const std::string &user, const std::string &id, uint64_t want) {
    // An empty id means that the writer has no acknowledged save, so there is nothing to compare.
    if (id.empty()) return true;
    char *out = nullptr;
    std::size_t len = 0;
    int rc = vault_cipher_get_alloc(user.c_str(), id.c_str(), &out, &len);
    // The status is tested first, so the buffer and length are used only after a successful read.
    bool same = rc == 0 && digest(std::string_view(out, len)) == want;
    vault_free(out);
    if (!same)
        fail("read back " + user + "/" + id + ": " +
             (rc == 0 ? std::string("not the text last saved") : vault_storage_last_error()));
    return same;
}

// Stops at the first lane that does not match, as fail() would drop later messages anyway.
// SQLite's lanes are skipped because save() remembers nothing for them.
void read_back(Kind kind, const std::vector<Lane *> &lanes) {
    if (kind == kSql) return;
    for (const Lane *l : lanes)
        if (!read_back(l->user, l->last_id, digest(l->last_text))) return;
}

struct Material {
    std::string hash, key;
    // Made once from a fixed seed and shared by the registrations, so that making random material
    // does not enter their time.
    Material() {
        bench::Rng rng(77);
        hash = bench::b64(rng, 32);
        key = bench::enc(rng, 64);
    }
};

const Material &material() {
    static const Material m;
    return m;
}

std::string next_email() {
    // The counter gives a new address each time, and the zero padding keeps the length the same up
    // to eight digits: the first one starts with "w00000001".
    char email[64];
    std::snprintf(email, sizeof email, "w%08llu@example.org",
                  static_cast<unsigned long long>(g_email++));
    return email;
}

std::string new_user() {
    // Returns the new user's id, or an empty string after recording the failure; callers see the
    // failure through g_failed.
    char id[VAULT_ID_BUFFER_SIZE] = {};
    std::string email = next_email();
    if (vault_user_create(email.c_str(), material().hash.c_str(), kKdf, material().key.c_str(),
                          id) != 0) {
        fail(std::string("registration: ") + vault_storage_last_error());
        return {};
    }
    return id;
}

// SQLite's users are only keys.
std::string sql_user(bench::Rng &rng) { return bench::uuid(rng); }

// Stores the lane's first ciphers, untimed.
void prefill(Kind kind, Lane &lane, Upserter *up) {
    // Sets the journal itself, so the stored ciphers are written the same way as the timed ones
    // that follow.
    journal_for(kind);
    for (int i = 0; i < kOwned && !g_failed; ++i) {
        lane.owned.push_back(g_id.fetch_add(1));
        // Sixteen saves over eight documents, so each document is used twice. They give next() ids
        // to overwrite from the first timed save on.
        Doc &d = lane.docs[static_cast<std::size_t>(i) % lane.docs.size()];
        d.with_id(lane.owned.back());
        save(kind, lane, d, up);
    }
}

// ---- Runs --------------------------------------------------------------------------

struct Run {
    double wall = 0;  // the first writer's start to the last one's end
    uint64_t saves = 0;
    std::vector<uint64_t> counts;            // per writer
    std::vector<std::vector<float>> lat_us;  // per writer, when kept
    // A run that measured no time gives 0 and avoids a division by zero.
    double rate() const { return wall > 0 ? static_cast<double>(saves) / wall : 0; }
};

// One thread per lane, all let go at once: per_thread saves each, or (0)
// as many as fit in `seconds`.
Run run_threads(Kind kind, const std::vector<Lane *> &lanes, const std::string &db,
                uint64_t per_thread, double seconds, bool keep_latency) {
    // Must come before the threads start, as they all save under this one setting.
    journal_for(kind);
    const std::size_t n = lanes.size();
    Run r;
    r.counts.assign(n, 0);
    r.lat_us.resize(n);
    // Sized before the threads start, and each thread writes only to its own index, so these
    // vectors and those in r need no lock; the joins make the values visible here.
    std::vector<double> start(n, 0), end(n, 0);
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            std::unique_ptr<Upserter> up;
            // Opened by the thread that uses it and before it reports ready, so the cost of
            // connecting stays out of the measured time.
            if (kind == kSql) up = std::make_unique<Upserter>(db);
            std::vector<float> &lat = r.lat_us[i];
            // Reserved ahead so that growing the vector seldom disturbs the timing; for a run by
            // time the count is not known, and 16384 is only a starting size.
            if (keep_latency) lat.reserve(per_thread ? per_thread : 16384);
            // Counts the thread as ready; the main thread opens the gate once all n have arrived,
            // so that no writer gets a head start while others are still connecting.
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            start[i] = mono();
            uint64_t c = 0;
            // Ends after per_thread saves, or at the stop flag when per_thread is 0. A failure in
            // any writer also ends the others, since the run is void by then.
            while (!g_failed.load(std::memory_order_relaxed) &&
                   (per_thread ? c < per_thread : !stop.load(std::memory_order_relaxed))) {
                // The document is prepared before the clock is read, so a latency covers the save
                // alone; the wall time includes the preparation.
                Doc &d = lanes[i]->next();
                auto a = Clock::now();
                if (!save(kind, *lanes[i], d, up.get())) break;
                if (keep_latency)
                    lat.push_back(static_cast<float>(
                        std::chrono::duration<double, std::micro>(Clock::now() - a).count()));
                ++c;
            }
            end[i] = mono();
            r.counts[i] = c;
        });
    while (ready.load() < n) std::this_thread::yield();
    go.store(true, std::memory_order_release);
    // In a run by time the main thread sleeps while the others write. A save under way when the
    // flag goes up is finished and counted.
    if (!per_thread) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        stop = true;
    }
    for (auto &t : threads) t.join();
    // After the joins, when the end times are already taken, so the check adds nothing to the wall
    // time.
    read_back(kind, lanes);
    // From the earliest start to the latest end, so a straggler lowers the rate. lanes must not be
    // empty, as there would be no element to read.
    r.wall = *std::max_element(end.begin(), end.end()) - *std::min_element(start.begin(), start.end());
    for (uint64_t c : r.counts) r.saves += c;
    return r;
}

// Crosses a pipe as raw bytes between a process and its fork. It must therefore stay free of
// pointers and strings; text goes into the fixed arrays.
struct ProcReport {
    double start, end;
    uint64_t saves;
    uint64_t digest;  // of the last text saved
    char id[40];      // its id
    // An empty string means no error; the report starts zeroed, and the parent tests the first
    // character.
    char error[240];
};

// Goes on after a short write or an interrupting signal; false means that not all the bytes went
// out.
bool write_all(int fd, const void *p, std::size_t n) {
    const char *c = static_cast<const char *>(p);
    while (n > 0) {
        ssize_t w = write(fd, c, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        c += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

// False also when the other end closes before n bytes have come, which is how the parent notices a
// child that died early.
bool read_all(int fd, void *p, std::size_t n) {
    char *c = static_cast<char *>(p);
    while (n > 0) {
        ssize_t got = read(fd, c, n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        c += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// The same work as run_threads, one forked process per lane (the store was
// made before, as a server's workers fork after it starts); each process
// reports its times and count through a pipe.
Run run_procs(Kind kind, const std::vector<Lane *> &lanes, uint64_t per) {
    // Set before the forks so that the children inherit it. kind must be one of the library's
    // sides: the children call the library directly and have no SQLite path.
    journal_for(kind);
    // Empties the stdio buffers first, so that no child starts with a copy of output still waiting
    // to be written.
    std::fflush(nullptr);
    Run r;
    const std::size_t n = lanes.size();
    int go[2];
    // A single start pipe for all the children; each takes one byte from it.
    if (pipe2(go, O_CLOEXEC) != 0) {
        fail("pipe");
        return r;
    }
    std::vector<pid_t> pids;
    std::vector<int> results;
    for (std::size_t i = 0; i < n; ++i) {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) {
            fail("pipe");
            break;
        }
        // The child's new ids must not meet those of the parent or its
        // other children.
        uint64_t base = g_id.fetch_add(1ull << 28);
        pid_t pid = fork();
        if (pid == 0) {
            // The child gives up its copy of the write end. Otherwise it would keep the pipe open
            // itself and wait forever if the parent went away without sending the start byte.
            close(go[1]);
            close(p[0]);
            g_id = base;
            char c = 'r';
            // Reports ready, then blocks until the parent has heard from all the children. End of
            // file instead of a start byte ends the child with status 3.
            if (!write_all(p[1], &c, 1) || read(go[0], &c, 1) != 1) _exit(3);
            ProcReport m{};
            m.start = mono();
            // A copy belonging to the child after the fork: the ids it adds to owned are not seen
            // by the parent, whose lane stays where it was.
            Lane &lane = *lanes[i];
            while (m.saves < per) {
                Doc &d = lane.next();
                // Called directly and not through save(), because fail() would only set the
                // child's copy of the flag and text. The error travels in the report.
                if (vault_cipher_save(lane.user.c_str(), d.text().c_str(), nullptr) != 0) {
                    std::snprintf(m.error, sizeof m.error, "cipher save: %s",
                                  vault_storage_last_error());
                    break;
                }
                ++m.saves;
                m.digest = digest(d.text());
                // id() has no terminating zero, so the precision stops the copy at 36 characters,
                // which fit in the 40 with their terminator.
                std::snprintf(m.id, sizeof m.id, "%.*s", 36, d.id().data());
            }
            m.end = mono();
            // _exit() skips the destructors and exit handlers inherited from the parent, whose
            // state they would act on. Status 4 means that the report could not be sent.
            _exit(write_all(p[1], &m, sizeof m) ? 0 : 4);
        }
        // Closed before the next fork, so neither the parent nor a later child holds this end; the
        // child's death then shows up as end of file in read_all().
        close(p[1]);
        if (pid < 0) {
            close(p[0]);
            fail("fork");
            break;
        }
        pids.push_back(pid);
        results.push_back(p[0]);
    }
    close(go[0]);
    for (int fd : results) {
        char c;
        // Waits for the ready byte of each child before any is let go, so the time to fork is not
        // measured.
        if (!read_all(fd, &c, 1)) fail("a writer process did not start");
    }
    // One byte for each child that was started, as each reads exactly one. If a fork failed, those
    // already running are still let go and collected.
    std::string gos(results.size(), 'g');
    write_all(go[1], gos.data(), gos.size());
    close(go[1]);
    // Start values that any real reading replaces in the min and max below.
    double first = 1e300, last = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        const int fd = results[i];
        ProcReport m{};
        if (!read_all(fd, &m, sizeof m)) {
            fail("a writer process did not report");
        } else {
            if (m.error[0]) fail(m.error);
            // What the process acknowledged, read by this one.
            else
                read_back(lanes[i]->user, m.id, m.digest);
            first = std::min(first, m.start);
            last = std::max(last, m.end);
            r.counts.push_back(m.saves);
            r.saves += m.saves;
        }
        close(fd);
    }
    // The children are reaped after their reports have been read, so none can still be blocked on
    // its pipe here.
    for (pid_t pid : pids) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("a writer process failed");
    }
    // Without any report last stays 0, wall stays 0, and rate() gives 0.
    if (last > first) r.wall = last - first;
    return r;
}

// Takes a copy because it sorts. An even count gives the mean of the two in the middle: 10, 20,
// 40, 50 gives 30. Empty input gives 0, which the cases use as the sign of a side without a
// figure.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t m = v.size() / 2;
    return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Nearest rank: the smallest value with at least q of the samples at or below it. Of 5 samples the
// 0.5 quantile is ceil(2.5) = 3, the third; of 50 samples the 0.99 quantile is ceil(49.5) = 50,
// the largest. An even count takes the lower middle value, unlike median().
double quantile(std::vector<float> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    std::size_t at = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, at == 0 ? 0 : at - 1)];
}

const char *verdict(bool met) { return met ? "met" : "**missed**"; }

// run() compares the result with "tmpfs" to print its note about flushes, so that spelling
// matters. A type not listed here is printed as its number.
std::string fs_name(const std::string &path) {
    struct statfs sb;
    if (statfs(path.c_str(), &sb) != 0) return "unknown";
    switch (static_cast<unsigned long>(sb.f_type)) {
        case 0xEF53:
            return "ext4";
        case 0x58465342:
            return "xfs";
        case 0x9123683E:
            return "btrfs";
        case 0x01021994:
            return "tmpfs";
        default: {
            char hex[32];
            std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(sb.f_type));
            return hex;
        }
    }
}

// The first three fields are the averages over 1, 5 and 15 minutes. If the file cannot be read,
// the result is two spaces.
std::string loadavg() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// ---- The cases ----------------------------------------------------------------------

struct Bench {
    Sizes z;
    std::string dir, root, db;
    bench::Rng rng{4242};
    // Per side: the one-thread lane, the folder user, 16 lanes on their own
    // users, 16 lanes on one user, 4 lanes on their own users.
    std::array<std::unique_ptr<Lane>, kSides> single;
    std::array<std::string, kSides> folder_user;
    std::array<std::vector<Doc>, kSides> folders;
    std::array<std::vector<std::unique_ptr<Lane>>, kSides> own, one, four;
    // For the main thread alone; run_threads() opens one connection per thread, as a connection
    // may not be shared.
    std::unique_ptr<Upserter> up;  // the one-thread SQLite connection

    // Borrowed pointers: the lanes stay owned by the vector passed in, which has to outlive the
    // run that uses them.
    static std::vector<Lane *> raw(const std::vector<std::unique_ptr<Lane>> &v) {
        std::vector<Lane *> out;
        for (const auto &l : v) out.push_back(l.get());
        return out;
    }

    void build() {
        // The table must exist before the connection is made, because Upserter prepares its
        // statement against it.
        make_db(db);
        up = std::make_unique<Upserter>(db);
        uint64_t seed = 1;
        for (int s = 0; s < kSides && !g_failed; ++s) {
            Kind k = static_cast<Kind>(s);
            journal_for(k);
            auto user = [&] { return k == kSql ? sql_user(rng) : new_user(); };
            single[s] = std::make_unique<Lane>(user(), seed++);
            prefill(k, *single[s], up.get());
            folder_user[s] = user();
            // The same seed for each side, so all three start from the same ten folders; only the
            // edited characters of the name differ.
            bench::Rng frng(9);
            for (int f = 0; f < kFolders; ++f) {
                char fid[40];
                std::snprintf(fid, sizeof fid, "00000000-0000-4000-9000-%012d", f);
                folders[s].emplace_back(bench::folder_doc(frng, fid));
                // Enough to return here, since folder_save() has already recorded the failure and
                // run() then skips the cases.
                if (!folder_save(k, s, folders[s].back())) return;
            }
            std::string shared = user();
            for (int t = 0; t < kThreads; ++t) {
                own[s].push_back(std::make_unique<Lane>(user(), seed++));
                // The shared user is the point of this set: 16 lanes, each with its own ids, all
                // writing to one user.
                one[s].push_back(std::make_unique<Lane>(shared, seed++));
                prefill(k, *own[s].back(), up.get());
                prefill(k, *one[s].back(), up.get());
            }
            for (int t = 0; t < kProcs; ++t) {
                four[s].push_back(std::make_unique<Lane>(user(), seed++));
                prefill(k, *four[s].back(), up.get());
            }
        }
    }

    // s is the same value as k and selects the user. The document gets a new name on each call, so
    // no folder save repeats the text before it.
    bool folder_save(Kind k, int s, Doc &d) {
        const char *text = d.edit();
        if (k == kSql) return up->put(folder_user[s], d.id(), d.text());
        if (vault_folder_save(folder_user[s].c_str(), text, nullptr) == 0) return true;
        fail(std::string("folder save: ") + vault_storage_last_error());
        return false;
    }

    // The sides take turns chunk by chunk (the order rotating), so that each
    // meets the disk at the same moments; per round, each side's mean
    // seconds per save; the median over the rounds.
    // Beside the time, the CPU time of the thread per save (user and
    // system): what of a save is work rather than waiting for the disk.
    struct PerSave {
        // All zeros when one_thread() gave up after a failure; the table row is then left out
        // because SQLite's time is 0.
        std::array<double, kSides> secs{}, cpu{};
    };
    static double thread_cpu() {
        struct rusage ru;
        // Covers the calling thread only, so work done for a save on another thread would not show
        // in these figures.
        getrusage(RUSAGE_THREAD, &ru);
        return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
               1e-6 * static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
    }
    PerSave one_thread(const std::function<bool(Kind)> &op, const std::function<void(Kind)> &after = {}) {
        std::array<std::vector<double>, kSides> per, cpu;
        const int chunks = std::max(1, z.single / z.chunk);
        for (int r = 0; r < z.rounds; ++r) {
            double spent[kSides] = {0, 0, 0}, used[kSides] = {0, 0, 0};
            for (int c = 0; c < chunks; ++c)
                for (int t = 0; t < kSides; ++t) {
                    // Rotates by chunk and by round. In round 0, chunk 0 runs journal on, journal
                    // off, SQLite; chunk 1 runs journal off, SQLite, journal on. No side always
                    // follows the same one at the same place.
                    Kind k = static_cast<Kind>((t + c + r) % kSides);
                    // Done before the clocks are read, so that switching the journal is not
                    // charged to the side.
                    journal_for(k);
                    double c0 = thread_cpu();
                    auto a = Clock::now();
                    for (int j = 0; j < z.chunk; ++j)
                        if (!op(k)) return {};
                    spent[k] += std::chrono::duration<double>(Clock::now() - a).count();
                    used[k] += thread_cpu() - c0;
                    // Runs after both readings, so cleaning up costs the side nothing.
                    if (after) after(k);
                    if (g_failed) return {};
                }
            for (int s = 0; s < kSides; ++s) {
                // Divides by the saves really made, 12 x 50 = 600 in a full round, not by
                // z.single, which may not be a multiple of the chunk.
                per[s].push_back(spent[s] / (chunks * z.chunk));
                cpu[s].push_back(used[s] / (chunks * z.chunk));
            }
        }
        PerSave out;
        for (int s = 0; s < kSides; ++s) {
            out.secs[s] = median(per[s]);
            out.cpu[s] = median(cpu[s]);
        }
        return out;
    }

    void case_single() {
        std::printf("\n### 1. One thread: time per save (target <= %.1f x SQLite's durable upsert)\n\n",
                    kSingleTarget);
        std::printf("| save | journal on | journal off | SQLite | on/SQLite | off/SQLite | target on | target off | CPU per save, on / off / SQLite |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|\n");
        auto row = [&](const char *what, const PerSave &ps) {
            const auto &t = ps.secs;
            // Zero means that the measurement was cut short by a failure; the ratios below would
            // also divide by it.
            if (t[kSql] <= 0) return;
            auto cell = [](double s) {
                char b[64];
                // Shows the time and its inverse: 0.00025 s becomes "250 µs (4000/s)".
                std::snprintf(b, sizeof b, "%.0f µs (%.0f/s)", 1e6 * s, 1 / s);
                return std::string(b);
            };
            double on = t[kOn] / t[kSql], off = t[kOff] / t[kSql];
            std::printf("| %s | %s | %s | %s | %.2f | %.2f | %s | %s | %.0f / %.0f / %.0f µs |\n", what,
                        cell(t[kOn]).c_str(), cell(t[kOff]).c_str(), cell(t[kSql]).c_str(), on, off,
                        verdict(on <= kSingleTarget), verdict(off <= kSingleTarget), 1e6 * ps.cpu[kOn],
                        1e6 * ps.cpu[kOff], 1e6 * ps.cpu[kSql]);
        };
        // The measurement is an argument of row(), so it runs in full before the row is printed.
        row("cipher, 1.3-1.7 KB, half new ids, half overwrites",
            one_thread([&](Kind k) { return save(k, *single[k], single[k]->next(), up.get()); }));
        row("folder, renaming one of 10",
            one_thread([&](Kind k) {
                return folder_save(k, k, folders[k][single[k]->rng.next() % kFolders]);
            }));
        // The ids registered in the current chunk, which the second function deletes and forgets
        // before the next side's turn.
        std::array<std::vector<std::string>, kSides> made;
        row("registration (the SQLite side: one upsert of the profile)",
            one_thread(
                [&](Kind k) {
                    std::string email = next_email();
                    char id[VAULT_ID_BUFFER_SIZE] = {};
                    const Material &m = material();
                    if (k == kSql) {
                        // The SQLite side fills in the id itself and builds the profile text
                        // within the timed part, as the library's call covers its own work for a
                        // registration.
                        minimal::new_uuid(id);
                        std::string p = minimal::profile_text(email.c_str(), m.hash.c_str(), kKdf,
                                                              m.key.c_str(), id);
                        return up->put(id, "profile", p);
                    }
                    if (vault_user_create(email.c_str(), m.hash.c_str(), kKdf, m.key.c_str(), id) != 0) {
                        fail(std::string("registration: ") + vault_storage_last_error());
                        return false;
                    }
                    made[k].push_back(id);
                    return true;
                },
                // Undone outside the timed part, so that every registration
                // meets the same store.
                [&](Kind k) {
                    for (const auto &id : made[k])
                        if (vault_user_delete(id.c_str()) != 0)
                            fail(std::string("delete: ") + vault_storage_last_error());
                    made[k].clear();
                }));
    }

    // Saves per second of 16 (or 4) writers; the median over the rounds,
    // the sides' order rotating.
    std::array<double, kSides> many(std::array<std::vector<std::unique_ptr<Lane>>, kSides> &lanes,
                                    uint64_t per, bool with_sql = true) {
        // A side that is left out has no rates, and median() turns that into 0.
        std::array<std::vector<double>, kSides> rates;
        for (int r = 0; r < z.rounds && !g_failed; ++r)
            for (int t = 0; t < kSides; ++t) {
                Kind k = static_cast<Kind>((t + r) % kSides);
                if (k == kSql && !with_sql) continue;
                rates[k].push_back(run_threads(k, raw(lanes[k]), db, per, 0, false).rate());
            }
        return {median(rates[0]), median(rates[1]), median(rates[2])};
    }

    void case_threads(const char *title, std::array<std::vector<std::unique_ptr<Lane>>, kSides> &lanes,
                      double target) {
        // Runs before anything is printed. If SQLite has no rate there is nothing to compare with,
        // and the table is left out.
        auto rate = many(lanes, static_cast<uint64_t>(z.per_thread));
        if (rate[kSql] <= 0) return;
        std::printf("\n### %s (target >= %.1f x SQLite's throughput)\n\n", title, target);
        std::printf("| side | saves/s | x SQLite | target |\n|---|---|---|---|\n");
        for (int s = 0; s < kSides; ++s) {
            double x = rate[s] / rate[kSql];
            // A throughput, so more is better and the target is a lower bound, the reverse of case
            // 1.
            std::printf("| %s | %.0f | %.2f | %s |\n", kSideName[s], rate[s], x,
                        s == kSql ? "-" : verdict(x >= target));
        }
    }

    void case_procs() {
        std::array<std::vector<double>, 2> threads, procs;
        for (int r = 0; r < z.rounds && !g_failed; ++r)
            for (int s = 0; s < 2; ++s) {
                Kind k = static_cast<Kind>(s);
                auto lanes = raw(four[s]);
                // Alternates who goes first: in round 0 processes lead with the journal on and
                // threads lead with it off, and in round 1 the other way round. Both run on the
                // same four users, so the order could favour one.
                bool procs_first = (r + s) % 2 == 0;
                for (int turn = 0; turn < 2; ++turn) {
                    if ((turn == 0) == procs_first)
                        procs[s].push_back(run_procs(k, lanes, static_cast<uint64_t>(z.per_proc)).rate());
                    else
                        threads[s].push_back(
                            run_threads(k, lanes, db, static_cast<uint64_t>(z.per_proc), 0, false).rate());
                }
            }
        if (g_failed) return;
        std::printf("\n### 4. %d processes against %d threads, each its own user (target: processes >= %.1f x threads)\n\n",
                    kProcs, kProcs, kProcTarget);
        std::printf("| side | threads, saves/s | processes, saves/s | processes/threads | target |\n|---|---|---|---|---|\n");
        for (int s = 0; s < 2; ++s) {
            double t = median(threads[s]), p = median(procs[s]);
            // A missing thread rate gives 0, which is reported as a missed target.
            double x = t > 0 ? p / t : 0;
            std::printf("| %s | %.0f | %.0f | %.2f | %s |\n", kSideName[s], t, p, x, verdict(x >= kProcTarget));
        }
    }

    void case_fairness() {
        std::printf("\n### 5. Fairness: %d threads on one user for %.2f s (target: every thread's p99 <= %.0f x the median)\n\n",
                    kThreads, z.fair_secs, kFairTarget);
        std::printf("| side | saves | per-thread saves, min-max | median (all) | per-thread median, min-max | per-thread p99, min-max | worst p99 / its thread's median | worst p99 / median of all | target |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|\n");
        std::array<std::string, kSides> detail;
        for (int s = 0; s < kSides && !g_failed; ++s) {
            Kind k = static_cast<Kind>(s);
            // A count of 0 selects a run by time, and the latencies are kept, as the quantiles
            // need every save.
            Run r = run_threads(k, raw(one[s]), db, 0, z.fair_secs, true);
            if (g_failed) return;
            std::vector<float> all;
            double worst_own = 0, worst_all = 0, med_lo = 1e300, med_hi = 0, p99_lo = 1e300, p99_hi = 0;
            uint64_t cmin = UINT64_MAX, cmax = 0;
            for (const auto &v : r.lat_us) all.insert(all.end(), v.begin(), v.end());
            // The median over the saves of all threads together, so a thread that saves more often
            // weighs more.
            double med_all = quantile(all, 0.5);
            detail[s] = std::string(kSideName[s]) + ":";
            for (std::size_t t = 0; t < r.lat_us.size(); ++t) {
                cmin = std::min(cmin, r.counts[t]);
                cmax = std::max(cmax, r.counts[t]);
                char b[96];
                if (r.lat_us[t].empty()) {
                    std::snprintf(b, sizeof b, " [%zu: 0 saves]", t);
                    detail[s] += b;
                    // A value no ratio reaches, so the maximum keeps it and the verdict is a miss.
                    // The thread is then skipped, as it has no median to divide by.
                    worst_own = worst_all = 1e300;  // a thread that never saved is starved
                    continue;
                }
                double m = quantile(r.lat_us[t], 0.5), p = quantile(r.lat_us[t], 0.99);
                med_lo = std::min(med_lo, m);
                med_hi = std::max(med_hi, m);
                p99_lo = std::min(p99_lo, p);
                p99_hi = std::max(p99_hi, p);
                // Against the thread's own median and, below, against that of all threads. With a
                // p99 of 900 µs, an own median of 100 and a common one of 50 the ratios are 9 and
                // 18; the larger decides, here within the 20.
                worst_own = std::max(worst_own, p / m);
                worst_all = std::max(worst_all, p / med_all);
                std::snprintf(b, sizeof b, " %llu/%.0f/%.0f", static_cast<unsigned long long>(r.counts[t]), m, p);
                detail[s] += b;
            }
            double worst = std::max(worst_own, worst_all);
            std::printf("| %s | %llu | %llu-%llu | %.0f µs | %.0f-%.0f µs | %.0f-%.0f µs | %.1f | %.1f | %s |\n",
                        kSideName[s], static_cast<unsigned long long>(r.saves),
                        static_cast<unsigned long long>(cmin), static_cast<unsigned long long>(cmax), med_all,
                        med_lo, med_hi, p99_lo, p99_hi, worst_own, worst_all,
                        s == kSql ? "-" : verdict(worst <= kFairTarget));
        }
        std::printf("\nPer thread (saves/median µs/p99 µs):\n\n");
        for (const auto &d : detail) std::printf("- %s\n", d.c_str());
    }
};

// ---- Flushes per save ------------------------------------------------------------------

struct Phase {
    // The first five members are filled by position from the helper's output line, so their order
    // must match the push_back in count_flushes(). The rest start at 0 and are counted from the
    // log.
    std::string name;
    uint64_t saves = 0;
    long from = 0, to = 0;      // the shim log's bytes written meanwhile
    unsigned long syncfs = 0;   // counted in the process (flush_count.cpp)
    uint64_t fsync = 0, fdatasync = 0, syncfs_logged = 0;
    uint64_t calls = 0;  // every line: the file calls the shim sees
};

// Runs the flush-counting process for one journal setting and reads the
// shim's log of it.
std::vector<Phase> count_flushes(const Options &opt, const std::string &dir, int journal, int saves) {
    std::vector<Phase> phases;
    const std::string log = dir + "/flush-" + std::to_string(journal) + ".log";
    std::remove(log.c_str());
    std::vector<std::string> env_text;
    // Drops any inherited preload or shim setting, so that the three added below are the only
    // ones; 11 and 6 are the lengths of the prefixes.
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "VSHIM_", 6) != 0)
            env_text.push_back(*e);
    env_text.push_back("LD_PRELOAD=" + opt.shim);
    env_text.push_back("VSHIM_SCOPE=" + dir);
    env_text.push_back("VSHIM_LOG=" + log);
    // Holds pointers into env_text, so that vector may not change any more. Everything is prepared
    // before the fork, which leaves the child only dup2, execve and _exit to call.
    std::vector<char *> envp;
    for (auto &s : env_text) envp.push_back(s.data());
    envp.push_back(nullptr);
    // Five arguments in the order that helper_main() checks and reads them.
    std::string a0 = opt.self, a1 = "--vs_helper=writes_flushes", a2 = dir,
                a3 = std::to_string(journal), a4 = std::to_string(saves);
    char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
        fail("pipe");
        return phases;
    }
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        // The copy made by dup2 does not carry the close-on-exec flag, so standard output survives
        // execve while both original pipe ends close.
        dup2(out[1], STDOUT_FILENO);
        // Does not search PATH, so opt.self has to be a path to the binary.
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    // Without this the parent would hold the write end itself and the read loop would never see
    // end of file.
    close(out[1]);
    std::string text;
    char buf[4096];
    // Reads to the end before waiting: a helper blocked on a full pipe would never exit. After a
    // failed fork the read ends at once.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    if (pid > 0)
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    if (pid < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        // The output is added because the helper prints the reason for its failure there.
        fail("the flush-counting process failed: " + text);
        return phases;
    }
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        char name[128];
        unsigned long long n = 0;
        long from = 0, to = 0;
        unsigned long s = 0;
        // The width 127 leaves room for the terminator in name, and the name runs to the next tab
        // because it contains spaces. A line that does not yield all five values is passed over,
        // so other output does no harm.
        if (std::sscanf(line.c_str(), "phase\t%127[^\t]\t%llu\t%ld\t%ld\t%lu", name, &n, &from, &to, &s) == 5)
            phases.push_back({name, n, from, to, s});
    }
    std::ifstream in(log, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (Phase &p : phases) {
        // A range that does not fit the log is not counted, and the phase keeps its zeros.
        if (p.to > static_cast<long>(all.size()) || p.from > p.to) continue;
        std::size_t pos = static_cast<std::size_t>(p.from);
        while (pos < static_cast<std::size_t>(p.to)) {
            std::size_t nl = all.find('\n', pos);
            if (nl == std::string::npos) break;
            std::size_t t1 = all.find('\t', pos);
            std::size_t t2 = t1 == std::string::npos ? t1 : all.find('\t', t1 + 1);
            ++p.calls;
            // The operation is the second tab-separated field. Both tabs must lie before the end
            // of this line, otherwise the search has run on into the next one; such a line counts
            // as a call but as no flush.
            if (t2 != std::string::npos && t2 < nl) {
                std::string_view op(all.data() + t1 + 1, t2 - t1 - 1);
                if (op == "fsync") ++p.fsync;
                else if (op == "fdatasync") ++p.fdatasync;
                else if (op == "syncfs") ++p.syncfs_logged;
            }
            pos = nl + 1;
        }
    }
    std::remove(log.c_str());
    return phases;
}

void case_flushes(const Options &opt, const std::string &dir, int saves) {
    std::printf("\n### 6. Flushes per save (fsync + fdatasync from the shim's log, syncfs counted in the process;\n"
                "logged calls: the open, read, write, rename, close and flush calls the shim logs, not pwrite or stat)\n\n");
    // Reported in the text but not a failure, so the run can still succeed without the shim.
    if (opt.shim.empty() || access(opt.shim.c_str(), R_OK) != 0) {
        std::printf("not counted: the preload shim (libvshim.so) was not built with the bench\n");
        return;
    }
    std::printf("| journal | what | saves | fsync | fdatasync | syncfs | flushes per save | logged calls per save |\n"
                "|---|---|---|---|---|---|---|---|\n");
    for (int j : {1, 0}) {
        for (const Phase &p : count_flushes(opt, dir, j, saves)) {
            // The larger and not the sum, because one syncfs call may show up in both counts.
            unsigned long sfs = std::max<unsigned long>(p.syncfs, p.syncfs_logged);
            // With 1000 saves, 1000 fdatasync and 20 syncfs calls this gives 1.02.
            double per = p.saves ? static_cast<double>(p.fsync + p.fdatasync + sfs) / static_cast<double>(p.saves) : 0;
            // Recognised by the start of the name, so the phase in flush_helper() has to go on
            // beginning with "SQLite".
            bool sql = p.name.rfind("SQLite", 0) == 0;
            char calls[32] = "-";  // SQLite writes with pwrite, which the shim does not log
            if (!sql && p.saves)
                std::snprintf(calls, sizeof calls, "%.1f", static_cast<double>(p.calls) / static_cast<double>(p.saves));
            std::printf("| %s | %s | %llu | %llu | %llu | %lu | %.2f | %s |\n", sql ? "-" : (j ? "on" : "off"),
                        p.name.c_str(), static_cast<unsigned long long>(p.saves),
                        static_cast<unsigned long long>(p.fsync), static_cast<unsigned long long>(p.fdatasync),
                        sfs, per, calls);
        }
        if (g_failed) return;
    }
}

// The flush-counting process: its own store under dir, the given journal
// setting, the phases one after another; for each it prints its name, its
// saves, the range of the shim's log it wrote and its syncfs calls.
int flush_helper(const std::string &dir, int journal, int saves) {
    const std::string root = dir + "/flush-store-" + std::to_string(journal);
    bench::remove_tree(root);
    if (mkdir(root.c_str(), 0700) != 0 || vault_storage_init(root.c_str()) != 0) return 2;
    const char *log = std::getenv("VSHIM_LOG");
    // Gives 0 when the variable is not set or the log does not exist yet, so the first phase can
    // start from nothing.
    auto log_size = [&]() -> long {
        struct stat sb;
        return log && stat(log, &sb) == 0 ? static_cast<long>(sb.st_size) : 0;
    };
    Kind k = journal ? kOn : kOff;
    journal_for(k);
    // Notes the log's size and the syncfs count on both sides of the work, so what happens between
    // phases belongs to none. The line's format must match the sscanf in count_flushes().
    auto phase = [&](const char *name, uint64_t n, const std::function<void()> &work) {
        long from = log_size();
        unsigned long s0 = syncfs_calls();
        work();
        std::printf("phase\t%s\t%llu\t%ld\t%ld\t%lu\n", name, static_cast<unsigned long long>(n), from,
                    log_size(), syncfs_calls() - s0);
    };
    Lane lane(new_user(), 11);
    // Outside the phase, so registering the user and storing the first ciphers do not count as
    // flushes of the saves.
    prefill(k, lane, nullptr);
    phase("cipher save, one thread", static_cast<uint64_t>(saves), [&] {
        for (int i = 0; i < saves && !g_failed; ++i) save(k, lane, lane.next(), nullptr);
    });
    std::string fuser = new_user();
    bench::Rng frng(9);
    std::vector<Doc> folders;
    for (int f = 0; f < kFolders; ++f) {
        char fid[40];
        std::snprintf(fid, sizeof fid, "00000000-0000-4000-9000-%012d", f);
        folders.emplace_back(bench::folder_doc(frng, fid));
        vault_folder_save(fuser.c_str(), folders.back().edit(), nullptr);
    }
    // A quarter of the cipher saves but at least 10: 250 for 1000 and 12 for 48.
    const int nf = std::max(10, saves / 4);
    phase("folder save", static_cast<uint64_t>(nf), [&] {
        for (int i = 0; i < nf && !g_failed; ++i)
            if (vault_folder_save(fuser.c_str(), folders[static_cast<std::size_t>(i) % folders.size()].edit(),
                                  nullptr) != 0)
                fail(std::string("folder save: ") + vault_storage_last_error());
    });
    // A twentieth but at least 5: 50 for 1000, while 48 / 20 = 2 is raised to 5.
    const int nr = std::max(5, saves / 20);
    std::vector<std::string> made;
    phase("registration", static_cast<uint64_t>(nr), [&] {
        for (int i = 0; i < nr && !g_failed; ++i) made.push_back(new_user());
    });
    for (const auto &id : made) vault_user_delete(id.c_str());
    std::string shared = new_user();
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int t = 0; t < kThreads; ++t) lanes.push_back(std::make_unique<Lane>(shared, 100 + t));
    for (auto &l : lanes) prefill(k, *l, nullptr);
    const int per = std::max(2, saves / kThreads);
    // The number given is what the threads really make, not saves itself, because the division
    // rounds down: 1000 / 16 = 62, and 62 x 16 = 992.
    phase("cipher save, 16 threads on one user", static_cast<uint64_t>(per) * kThreads, [&] {
        run_threads(k, Bench::raw(lanes), "", static_cast<uint64_t>(per), 0, false);
    });
    // SQLite has no journal setting of the library to vary, so it is measured in one of the two
    // helper runs only and appears once in the table.
    if (journal) {
        const std::string db = dir + "/flush.db";
        make_db(db);
        Upserter up(db);
        // Starts with no stored ids, so its first save is always a new one.
        Lane sl("sqlite-user", 12);
        phase("SQLite upsert, one thread", static_cast<uint64_t>(saves), [&] {
            for (int i = 0; i < saves && !g_failed; ++i) save(kSql, sl, sl.next(), &up);
        });
    }
    std::fflush(stdout);
    if (g_failed) {
        std::printf("failed: %s\n", g_fail.c_str());
        return 3;
    }
    return 0;
}

}  // namespace

// Returns -1 when the arguments do not ask for this helper, else the helper's status: 0 for
// success, 2 when its store could not be made, 3 after a failed save.
int helper_main(int argc, char **argv) {
    if (argc != 5 || std::strcmp(argv[1], "--vs_helper=writes_flushes") != 0) return -1;
    return flush_helper(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
}

bool run(const std::string &base, const Options &opt) {
    auto t0 = Clock::now();
    char real[PATH_MAX];
    // Made absolute where it can be resolved, because the path is also handed to the helper
    // process and to the shim as its scope.
    std::string dir = (realpath(base.c_str(), real) ? std::string(real) : base) + "/writes";
    bench::remove_tree(dir);
    if (mkdir(dir.c_str(), 0700) != 0) {
        std::printf("WRITES CASE FAILED: cannot make %s\n", dir.c_str());
        return false;
    }
    Bench b;
    b.z = sizes(opt.quick);
    b.dir = dir;
    b.root = dir + "/store";
    b.db = dir + "/peer.db";
    mkdir(b.root.c_str(), 0700);
    bench::use_root(b.root);
    // As a server runs, whatever the cases before left set.
    vault_storage_set_cache_limit(VAULT_STORAGE_CACHE_DEFAULT_LIMIT);
    vault_storage_set_index_limit(VAULT_STORAGE_INDEX_DEFAULT_LIMIT);
    // The call returns the setting it replaces, so setting it and putting it back is how the
    // present value is read; it is printed and restored after case 5.
    const int was = vault_storage_set_journal(1);
    vault_storage_set_journal(was);
    std::string fs = fs_name(dir);
    std::printf("\n==== writes: durable saves, the library's journal on and off against SQLite's upsert\n\n");
    std::printf("%u cores; store and database on %s (%s)%s; load average at the start %s; "
                "library journal default %d\n",
                std::thread::hardware_concurrency(), fs.c_str(), dir.c_str(),
                fs == "tmpfs" ? " -- NOT a disk: flushes cost nothing here" : "", loadavg().c_str(), was);
    std::printf("SQLite %s: WAL, synchronous=FULL, one table keyed by (user, item), "
                "INSERT ... ON CONFLICT DO UPDATE, one statement per transaction, one connection "
                "per thread, writers queued on one mutex; %d round(s), medians\n",
                sqlite3_libversion(), b.z.rounds);
    std::size_t lo = SIZE_MAX, hi = 0, sum = 0;
    for (const auto &t : templates()) {
        lo = std::min(lo, t.size());
        hi = std::max(hi, t.size());
        sum += t.size();
    }
    std::printf("cipher documents %zu-%zu bytes (mean %zu)\n", lo, hi, sum / templates().size());
    std::fflush(stdout);

    // Skips its work once something has failed, so the later cases do not run on a store in an
    // unknown state.
    auto timed = [&](const char *what, const std::function<void()> &f) {
        if (g_failed) return;
        auto a = Clock::now();
        f();
        std::printf("\n(%s: %.1f s)\n", what, std::chrono::duration<double>(Clock::now() - a).count());
        std::fflush(stdout);
    };
    timed("setup", [&] { b.build(); });
    timed("case 1", [&] { b.case_single(); });
    timed("case 2", [&] { b.case_threads("2. 16 threads, each its own user", b.own, kOwnTarget); });
    timed("case 3", [&] { b.case_threads("3. 16 threads on one user", b.one, kOneTarget); });
    timed("case 4", [&] { b.case_procs(); });
    timed("case 5", [&] { b.case_fairness(); });
    // The last case works in a process of its own, which sets its journal itself.
    vault_storage_set_journal(was);
    timed("case 6", [&] { case_flushes(opt, dir, b.z.flush_saves); });

    std::printf("\nload average at the end %s; the write cases took %.1f s\n", loadavg().c_str(),
                std::chrono::duration<double>(Clock::now() - t0).count());
    // The connection is closed and the library shut down before the directory under them is
    // removed.
    b.up.reset();
    vault_storage_cleanup();
    bench::use_root_forget();
    bench::remove_tree(dir);
    // The text can be read without the mutex here, because the writer threads have been joined.
    if (g_failed) {
        std::printf("WRITES CASE FAILED: %s\n", g_fail.c_str());
        return false;
    }
    std::printf("==== writes: every case ran\n");
    std::fflush(stdout);
    return true;
}

}  // namespace writes
