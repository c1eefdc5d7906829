/*
 * Measures how the costs of a vault library grow with the number of users and of items per vault,
 * beside the same work on SQLite. Each user count gets a generated store with a matching database,
 * which is timed and deleted; one more store holds the vaults for the sync cases. The sides of a
 * case run in turn within each iteration, and their medians collect in a Report that is printed
 * and plotted at the end. Work that needs a fresh process or disabled caches runs in this binary,
 * started again as a helper that answers through a pipe.
 */
#include "scale.h"

#include "data.h"
#include "generate.h"
#include "heap_count.h"
#include "peer.h"
#include "vault_storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace scale {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds as a double. The steady clock does not jump when the system time is set, so a difference
// cannot turn negative.
double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

constexpr char kAbsent[] = "nobody@example.org";
// Combined with the store size by XOR, so each size has its own data and a repeated run gets the
// same data again.
constexpr uint64_t kSeed = 0x5CA1E;
constexpr int kThreads = 16;
constexpr uint64_t kFillLimit = 8u << 20;  // the cache memory case's limit
// Eight vaults of 1,000 items are made to be synced under the limit above.
constexpr std::size_t kFillUsers = 8, kFillItems = 1000;

std::atomic<uint64_t> g_email{1};

// A fresh e-mail for a registration, never used before in this run.
std::string next_email() {
    // The counter goes up with each call, so a name is not repeated within the process. It is
    // padded to ten digits: 1 becomes 0000000001.
    char e[64];
    std::snprintf(e, sizeof e, "scale%010llu@example.org", static_cast<unsigned long long>(g_email++));
    return e;
}

// The bytes the allocator holds for the process: what malloc handed out
// from its arenas and in mappings of their own.
double heap_in_use() {
    struct mallinfo2 mi = mallinfo2();
    return static_cast<double>(mi.uordblks + mi.hblkhd);
}

// ---- Processes ----------------------------------------------------------------------

// A helper process (this binary, --vs_helper=serve) that answers one line
// per request: the library's calls with its caches off, or a write that
// comes from another process.
class Remote {
public:
    // Wires two pipes to the helper's stdin and stdout. O_CLOEXEC matters for later children: one
    // that inherited the write end of the request pipe would hold it open, and the helper would
    // not see its input end. dup2 clears the flag on descriptors 0 and 1, so these two survive the
    // exec. If a pipe cannot be made, the streams stay null and ask() returns an empty answer.
    Remote(const std::string &self, const std::string &root) {
        int down[2], up[2];
        if (pipe2(down, O_CLOEXEC) != 0) return;
        if (pipe2(up, O_CLOEXEC) != 0) {
            close(down[0]);
            close(down[1]);
            return;
        }
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(down[0], 0);
            dup2(up[1], 1);
            execl(self.c_str(), self.c_str(), "--vs_helper=serve", root.c_str(), static_cast<char *>(nullptr));
            // Reached when the exec fails. _exit skips the exit handlers and stdio buffers that
            // the child copied from its parent.
            _exit(127);
        }
        // The parent gives up the helper's ends. While it held the write end of the answers, it
        // would not see end of file after the helper had gone.
        close(down[0]);
        close(up[1]);
        to_ = fdopen(down[1], "w");
        from_ = fdopen(up[0], "r");
    }
    ~Remote() {
        // Closing the request stream comes first: the helper's read loop ends at end of file, and
        // only then can the wait return.
        if (to_) std::fclose(to_);
        if (from_) std::fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    Remote(const Remote &) = delete;
    Remote &operator=(const Remote &) = delete;

    // The answer line without its newline; empty when the helper is gone.
    std::string ask(const std::string &line) {
        if (!to_ || !from_) return {};
        // A request must not contain a newline, since that ends it, and has to fit the helper's
        // line buffer of 65,536 bytes. The flush is needed because a stream on a pipe is fully
        // buffered; without it both processes would wait for each other.
        std::fputs(line.c_str(), to_);
        std::fputc('\n', to_);
        std::fflush(to_);
        std::string out;
        for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';) out += static_cast<char>(c);
        return out;
    }
    // The seconds an answer starts with (negative when the call failed),
    // and the rest of the answer.
    double timed(const std::string &line, std::string *rest = nullptr) {
        // An answer of "0.000250000 1" gives 0.00025 seconds and the rest "1". The helper takes
        // the time itself, so the trip through the pipes is not part of it. An empty answer leaves
        // end null and counts as a failure.
        std::string a = ask(line);
        char *end = nullptr;
        double secs = a.empty() ? -1 : std::strtod(a.c_str(), &end);
        if (rest) *rest = end && *end == ' ' ? std::string(end + 1) : std::string();
        return secs;
    }

private:
    pid_t pid_ = -1;
    FILE *to_ = nullptr, *from_ = nullptr;
};

// Runs this binary once with the arguments and returns what it printed
// (empty on failure).
std::string run_once(const std::string &self, const std::vector<std::string> &args) {
    int up[2];
    if (pipe2(up, O_CLOEXEC) != 0) return {};
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(up[1], 1);
        // execv wants mutable pointers. They point into self and args, which outlive the call.
        std::vector<char *> argv{const_cast<char *>(self.c_str())};
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    // The read loop below ends when the last write end closes, so the parent must close its own
    // copy first.
    close(up[1]);
    std::string out;
    char buf[512];
    // All output is read before the wait, as a child that fills the pipe would block and not exit.
    for (ssize_t n; (n = read(up[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(up[0]);
    int status = 0;
    // Output from a child that was killed or exited with a nonzero status is discarded, so callers
    // need only test for an empty string.
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return out;
}

// Drops the page cache (dentries and inodes too), for the cold cases.
// False, with the reason, where the kernel refuses.
bool drop_page_cache(std::string &why) {
    // The kernel drops clean pages only, so dirty ones are written out first.
    sync();
    int fd = open("/proc/sys/vm/drop_caches", O_WRONLY | O_CLOEXEC);
    if (fd < 0 || write(fd, "3", 1) != 1) {
        // The text is built before close(), which could change errno.
        why = std::string("writing /proc/sys/vm/drop_caches failed: ") + std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    close(fd);
    return true;
}

// ---- Sides in the same iterations -----------------------------------------------------

std::string g_why;  // why the last side failed
int g_failed = 0;   // cases whose work went wrong (not those left out for time)

// Counts and prints a failure without stopping the run; run() prints the total at the end.
void case_failed(const std::string &what) {
    ++g_failed;
    std::printf("  SCALE CASE FAILED: %s\n", what.c_str());
}

// Returns the negative time that run_sides() takes as a failure, so a side can report and leave in
// one statement.
double fail_side(const std::string &why) {
    g_why = why;
    return -1;
}

// A side times itself and returns its seconds, so its own preparation and checks can stay outside
// the figure. The after hook runs straight after a successful run and is not part of the side's
// time either.
struct Side {
    std::string name;
    std::function<double()> run;  // seconds; negative on failure (g_why says why)
    std::function<void()> after = {};
};

// Both times are in seconds. The budget takes precedence over min_iters.
struct Limits {
    double aim, budget;
    int min_iters, max_iters;
};

struct Timing {
    std::vector<std::vector<double>> secs;  // per side, per iteration
    std::string why;                        // when a side failed
    double median_us(std::size_t side) const {
        if (side >= secs.size() || secs[side].empty()) return -1;
        // Sorts a copy, so that secs keeps the order of the iterations. For 1, 2, 3 and 10 seconds
        // m is 2 and the result is the mean of v[1] and v[2], 2.5 seconds or 2,500,000
        // microseconds. No samples give -1.
        std::vector<double> v = secs[side];
        std::sort(v.begin(), v.end());
        std::size_t m = v.size() / 2;
        return 1e6 * (v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2);
    }
    // Counts the first side's samples, which stands for all sides when no side failed.
    int iterations() const { return secs.empty() ? 0 : static_cast<int>(secs[0].size()); }
};

// The sides run in turn within each iteration, the order rotating, so that
// each meets the machine and the disk at the same moments. A case stops
// after `aim` seconds and `min_iters` iterations, or before its next
// iteration would pass the budget.
Timing run_sides(const std::vector<Side> &sides, const Limits &lim,
                 const std::function<bool()> &before = {}) {
    Timing t;
    const std::size_t n = sides.size();
    t.secs.resize(n);
    double spent = 0;
    for (int k = 0; k < lim.max_iters; ++k) {
        // The hook runs before the clock starts, so its work counts neither in a side's time nor
        // against the budget.
        if (before && !before()) {
            t.why = "before an iteration: " + g_why;
            return t;
        }
        auto t0 = Clock::now();
        for (std::size_t turn = 0; turn < n; ++turn) {
            // Shifts the starting side by one each iteration. With three sides, iteration 0 runs
            // 0, 1, 2 and iteration 1 runs 1, 2, 0.
            std::size_t i = (turn + static_cast<std::size_t>(k)) % n;
            double s = sides[i].run();
            if (s < 0) {
                // A failure ends the whole case. The sides may then hold different numbers of
                // samples, so callers look at why before the medians.
                t.why = sides[i].name + ": " + g_why;
                return t;
            }
            t.secs[i].push_back(s);
            if (sides[i].after) sides[i].after();
        }
        spent += since(t0);
        // The mean length of an iteration predicts the next one. At 6 seconds each under a budget
        // of 20, three are run: 18 spent plus 6 would be 24. Under a budget of 10 the case stops
        // after one, even if min_iters is 3, because the check comes after the work.
        const double per = spent / (k + 1);
        if (k + 1 >= lim.min_iters && spent >= lim.aim) break;
        if (spent + per > lim.budget) break;
    }
    return t;
}

// ---- What the run found ------------------------------------------------------------------

// One point of a curve: the median time of each side in microseconds
// (negative where the side was not measured).
struct Point {
    double on = -1, off = -1, peer = -1;
    int iters = 0;
};

// A size appears either in points or in notes. has_off is false for the curves that have no side
// with caching off.
struct Curve {
    std::string name, title, axis;  // axis: "users" or "items"
    bool has_off = true;
    std::map<std::size_t, Point> points;
    std::map<std::size_t, std::string> notes;  // why a size is not measured
};

// The maps are keyed by store size or item count, so a missing key means that the figure was not
// taken. Plain figures use -1 for that.
struct Report {
    std::map<std::string, Curve> curves;
    std::vector<std::string> order;
    std::map<std::size_t, double> first_write_us, index_bytes, index_peak, gen_secs, size_secs;
    std::map<std::size_t, double> threads_ours, threads_peer;  // 16 threads over 1 thread
    std::map<std::size_t, std::string> threads_note, skipped;
    std::string cold_note;
    double over_on = -1, over_off = -1, over_doc = -1, over_limit = -1;
    double fill_held = -1;
    std::map<std::size_t, double> doc_bytes;

    Curve &curve(const std::string &name, const std::string &title, const std::string &axis, bool off = true) {
        // The title, axis and flag count on the first call for a name; later calls return the
        // existing curve. order records the names as they first appear, since the map sorts them.
        // The reference stays valid while more curves are added, because std::map does not move
        // its elements.
        auto [it, fresh] = curves.try_emplace(name);
        if (fresh) {
            it->second = Curve{name, title, axis, off, {}, {}};
            order.push_back(name);
        }
        return it->second;
    }
};

// on, off and peer are positions in the list given to run_sides(), and -1 means that the case has
// no such side. A failed timing leaves a note in place of a point, so partial samples do not reach
// the curves.
void note_timing(Curve &c, std::size_t size, const Timing &t, int on, int off, int peer) {
    if (!t.why.empty()) {
        c.notes[size] = "failed: " + t.why;
        case_failed(c.name + " at " + std::to_string(size) + ": " + t.why);
        return;
    }
    Point p;
    p.on = on >= 0 ? t.median_us(static_cast<std::size_t>(on)) : -1;
    p.off = off >= 0 ? t.median_us(static_cast<std::size_t>(off)) : -1;
    p.peer = peer >= 0 ? t.median_us(static_cast<std::size_t>(peer)) : -1;
    p.iters = t.iterations();
    c.points[size] = p;
    std::printf("  %-20s %8zu: on %12.1f us  off %12.1f us  SQLite %10.1f us  (%d iterations)\n", c.name.c_str(),
                size, p.on, p.off, p.peer, p.iters);
    std::fflush(stdout);
}

// ---- The library's side in this process ------------------------------------------------------

struct Login {
    char id[VAULT_ID_BUFFER_SIZE], hash[VAULT_HASH_BUFFER_SIZE], key[VAULT_KEY_BUFFER_SIZE];
    uint32_t kdf = 0;
};

double timed_find(const char *email, int want) {
    Login l;
    auto t0 = Clock::now();
    int rc = vault_user_find_by_email(email, l.id, &l.kdf, l.hash, l.key);
    double s = since(t0);
    // want is the expected answer, 0 for found and 1 for not found. A wrong answer fails the side,
    // so a quick but mistaken lookup cannot enter the medians.
    if (rc != want) return fail_side(std::string("lookup of ") + email + " answered " + std::to_string(rc));
    return s;
}

// Waits until the stamps of a directory are older than the granularity the
// caches judge them by (writes of the cases before come just before).
void settle(const std::string &path) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) return;
    auto ns = [](const timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
    // If both stamps have zero nanoseconds, the file system is taken to store whole seconds and
    // the wait is 2.1 seconds from the stamp; otherwise it is 150 ms. A directory changed 40 ms
    // ago is thus waited on for another 110 ms, and one changed a second ago not at all.
    int64_t grain = sb.st_mtim.tv_nsec == 0 && sb.st_ctim.tv_nsec == 0 ? 2'100'000'000 : 150'000'000;
    int64_t ready = std::max(ns(sb.st_mtim), ns(sb.st_ctim)) + grain;
    // The system clock, because file stamps are wall-clock times that the steady clock cannot be
    // compared with.
    int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
    if (ready > now) std::this_thread::sleep_for(std::chrono::nanoseconds(ready - now));
}

// Removes a user directory of the registered layout by its known names
// (a walk that stats every entry costs three times as much at a million
// users); anything else in it goes the long way.
void remove_user(int users, const std::string &users_path, const char *name) {
    int dir = openat(users, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (dir >= 0) {
        // Errors are ignored here, since the removal of the directory itself shows whether
        // anything was left.
        for (const char *f : {".lock", "profile.json", "folders.json"}) unlinkat(dir, f, 0);
        for (const char *d : {"ciphers", "trash"}) unlinkat(dir, d, AT_REMOVEDIR);
        close(dir);
    }
    // Fails while the directory still holds something, and the full tree removal then takes over.
    // ENOENT means that it is already gone.
    if (unlinkat(users, name, AT_REMOVEDIR) != 0 && errno != ENOENT) bench::remove_tree(users_path + "/" + name);
}

// Removes a store: its user directories by many threads, then the rest.
// After a cold case every inode is read back from the disk first, and the
// disk serves many reads at once far faster than one after the other.
void remove_store(const std::string &root) {
    const std::string users_path = root + "/users";
    // The names are collected in full before a thread starts deleting, so the listing does not run
    // over a directory that is changing.
    std::vector<std::string> names;
    if (DIR *d = opendir(users_path.c_str())) {
        while (dirent *e = readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        closedir(d);
    }
    int users = open(users_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (users >= 0) {
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> pool;
        for (int w = 0; w < 32; ++w)
            pool.emplace_back([&] {
                // The atomic counter gives each index to one thread. The shared directory
                // descriptor is only a starting point for openat and unlinkat, so the threads need
                // no lock for it.
                for (std::size_t i; (i = next++) < names.size();) remove_user(users, users_path, names[i].c_str());
            });
        for (auto &t : pool) t.join();
        close(users);
    }
    // Takes what is left, including a users directory with no user in it.
    bench::remove_tree(root);
}

std::string gb(double bytes) {
    char t[32];
    std::snprintf(t, sizeof t, "%.1f GB", bytes / 1e9);
    return t;
}

// ---- The users stores -------------------------------------------------------------------------

void users_cases(Report &rep, const std::string &base, std::size_t U, const Options &opt, const Limits &lim,
                 const Limits &cold_lim) {
    // Started before the space check, so that the total for this size covers generation, all cases
    // and the removal.
    auto size_t0 = Clock::now();
    const std::string root = base + "/scale-users-" + std::to_string(U);
    const std::string db = root + ".sqlite";
    std::printf("\n-- a store of %zu users --\n", U);
    const bench::Footprint need = bench::store_footprint(U), have = bench::free_space(base);
    // Asks for a tenth more than the estimate, in bytes and in inodes: a store that needs 50 GB is
    // left out with less than 55 GB free. Inodes can run out first, as each user takes several
    // files and directories. A store left out this way is not a failure.
    if (need.bytes * 1.1 > have.bytes || need.inodes * 1.1 > have.inodes) {
        char why[256];
        std::snprintf(why, sizeof why, "not measured: needs %s and %.1f M inodes, %s and %.1f M inodes free", 
                      gb(need.bytes).c_str(), need.inodes / 1e6, gb(have.bytes).c_str(), have.inodes / 1e6);
        rep.skipped[U] = why;
        std::printf("  %s\n", why);
        return;
    }
    // Clears what an interrupted run may have left under the same name.
    remove_store(root);
    // hardware_concurrency() may return 0 when it does not know, so the count is kept between 1
    // and 8.
    const unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    bench::GenResult g = bench::generate_store(root, db, U, kSeed ^ U, workers);
    if (!g.ok) {
        rep.skipped[U] = "not measured: the generator failed: " + g.why;
        case_failed(rep.skipped[U]);
        remove_store(root);
        std::remove(db.c_str());
        return;
    }
    rep.gen_secs[U] = g.total_secs;
    std::printf("  generated in %.1f s (files and sync %.1f s, SQLite %.1f s alongside)\n", g.total_secs,
                g.files_secs, g.db_secs);

    vault_storage_set_cache_limit(VAULT_STORAGE_CACHE_DEFAULT_LIMIT);
    bench::use_root(root);
    // Computed again from the seed and index that the generator used, so a known user is at hand
    // without reading the store. The seed must be the same expression as in generate_store().
    const bench::GenUser mid = bench::gen_user(kSeed ^ U, U / 2);
    bench::Rng rng(U);
    const std::string hash = bench::b64(rng, 32), key = bench::enc(rng, 64);

    // The first write on a store that the library has never seen: whatever
    // the library keeps on disk beside the profiles, it has to make now.
    {
        Login l;
        std::string email = next_email();
        auto t0 = Clock::now();
        int rc = vault_user_create(email.c_str(), hash.c_str(), 600000, key.c_str(), l.id);
        double s = since(t0);
        if (rc == 0)
            rep.first_write_us[U] = 1e6 * s;
        else
            case_failed(std::string("the first write: ") + vault_storage_last_error());
        std::printf("  first write (a registration) on the new store: %.1f ms\n", 1e3 * s);
    }
    // The generator's format checked through the library: the middle user
    // is found with its login material.
    {
        Login l;
        // The id, the hash and the iteration count must all come back as generated. Otherwise the
        // size is given up, since the cases after this one look up the same user.
        if (vault_user_find_by_email(mid.email, l.id, &l.kdf, l.hash, l.key) != 0 ||
            std::strcmp(l.id, mid.id) != 0 || mid.hash != l.hash || l.kdf != 600000) {
            rep.skipped[U] = "not measured: the library does not find a generated user as written";
            case_failed(rep.skipped[U]);
            remove_store(root);
            std::remove(db.c_str());
            return;
        }
    }

    // Index memory: a fresh process, its heap before and after the first
    // lookups (one absent, one present).
    {
        // The helper prints the bytes held and the peak. It has its own heap, so nothing that this
        // process has allocated distorts the figures.
        std::string out = run_once(opt.self, {"--vs_helper=index_memory", root, mid.email});
        if (out.empty()) case_failed("the index memory process");
        else {
            // The first strtod stops behind the first number, and the second one continues from
            // there.
            char *end = nullptr;
            rep.index_bytes[U] = std::strtod(out.c_str(), &end);
            rep.index_peak[U] = std::strtod(end, nullptr);
            std::printf("  index memory: %.0f bytes held for %zu users = %.1f bytes a user (peak %.1f a user)\n",
                        rep.index_bytes[U], U, rep.index_bytes[U] / static_cast<double>(U),
                        rep.index_peak[U] / static_cast<double>(U));
        }
    }

    Remote off(opt.self, root);
    peer::Store store(db);
    // The registrations above have just changed this directory.
    settle(root + "/users");
    for (int present = 0; present < 2; ++present) {
        const char *email = present ? mid.email : kAbsent;
        const int want = present ? 0 : 1;
        Curve &c = rep.curve(present ? "lookup_present" : "lookup_absent",
                             present ? "lookup, present e-mail" : "lookup, absent e-mail", "users");
        timed_find(email, want);  // the first lookup builds what the later ones use
        Timing t = run_sides({{"on", [&] { return timed_find(email, want); }},
                              {"off", [&] {
                                   std::string rest;
                                   double s = off.timed(std::string("find ") + email, &rest);
                                   // The second field of the answer is the library's return code,
                                   // which is checked like that of the side in this process.
                                   if (s < 0 || std::atoi(rest.c_str()) != want) return fail_side("lookup with caching off");
                                   return s;
                               }},
                              {"peer", [&] {
                                   auto t0 = Clock::now();
                                   int rc = store.find_by_email(email);
                                   double s = since(t0);
                                   return rc == want ? s : fail_side("SQLite lookup");
                               }}},
                             lim);
        note_timing(c, U, t, 0, 1, 2);
    }

    // Registration, one at a time; each undone outside the timed part so
    // that every one meets U users.
    {
        Curve &c = rep.curve("registration", "registration", "users");
        Login l;
        // Holds the user that the last side registered. Each side's undo runs before the next side
        // starts, so one variable serves both library sides.
        std::string made;
        // Undone through the library, as a server deletes a user: a tree
        // removed behind its back breaks the seal of the index's on-disk
        // part, and the next registration would rebuild it.
        auto undo = [&] {
            if (!made.empty() && vault_user_delete(made.c_str()) != 0) bench::remove_tree(root + "/users/" + made);
            // Emptied so that the next undo does not act on the same id again.
            made.clear();
        };
        Timing t = run_sides(
            {{"on", [&] {
                  std::string email = next_email();
                  auto t0 = Clock::now();
                  int rc = vault_user_create(email.c_str(), hash.c_str(), 600000, key.c_str(), l.id);
                  double s = since(t0);
                  if (rc != 0) return fail_side(vault_storage_last_error());
                  made = l.id;
                  return s;
              }, undo},
             {"off", [&] {
                  std::string rest;
                  // The helper splits the request at spaces, so the hash and the key must not
                  // contain any.
                  double s = off.timed("create " + next_email() + " " + hash + " " + key, &rest);
                  if (s < 0) return fail_side("registration with caching off");
                  made = rest;
                  return s;
              }, undo},
             {"peer", [&] {
                  std::string email = next_email();
                  auto t0 = Clock::now();
                  int rc = store.create_user(email.c_str(), hash.c_str(), 600000, key.c_str(), l.id);
                  double s = since(t0);
                  if (rc != 0) return fail_side("SQLite insert");
                  // Runs after the time was taken, so this side needs no undo hook.
                  store.delete_user(l.id);
                  return s;
              }}},
            lim);
        note_timing(c, U, t, 0, 1, 2);

        // 16 threads of registrations against one: the throughput ratio,
        // for the library (caching on) and for SQLite (a connection a
        // thread). Measured where the run fits the budget.
        const double one = t.median_us(0) / 1e6, one_peer = t.median_us(2) / 1e6;
        // As many as the budget allows, between 16 + 32 and 48 + 96.
        int alone = opt.quick ? 16 : 48, each = opt.quick ? 2 : 6;
        // Expects no gain from the threads, so it leans high. The full run makes 48 + 16 * 6 = 144
        // registrations on each side: at 10 ms and 5 ms apiece that is 0.015 * 144 = 2.16 seconds.
        // If it is over the budget, the smaller run of 16 + 32 = 48 is tried before the case is
        // given up.
        double estimate = (one + one_peer) * (alone + kThreads * each);
        if (estimate > lim.budget) {
            alone = 16;
            each = 2;
            estimate = (one + one_peer) * (alone + kThreads * each);
        }
        if (one <= 0) {
            rep.threads_note[U] = "not measured: the single registration was not measured";
        } else if (estimate > lim.budget) {
            char why[200];
            std::snprintf(why, sizeof why, "not measured: %d + %d registrations at %.3f s would take %.0f s (budget %.0f s)",
                          alone, kThreads * each, one, estimate, lim.budget);
            rep.threads_note[U] = why;
        } else {
            // Gives registrations per second, or -1 if one of them failed. Connections and e-mails
            // are prepared before the clock starts, and the deletions come after it has stopped.
            auto rate = [&](bool lib, int threads, int per) -> double {
                // SQLite takes one writer at a time and its busy handler
                // polls with sleeps of up to 100 ms: its threads queue on a
                // mutex of the process instead, as behind one write connection.
                std::mutex peer_writer;
                // Each thread appends to its own list, so the lists need no lock.
                std::vector<std::vector<std::string>> ids(static_cast<std::size_t>(threads));
                std::vector<std::unique_ptr<peer::Store>> stores;
                if (!lib)
                    for (int i = 0; i < threads; ++i) stores.push_back(std::make_unique<peer::Store>(db));
                std::vector<std::string> emails;
                for (int i = 0; i < threads * per; ++i) emails.push_back(next_email());
                std::atomic<bool> bad{false};
                auto t0 = Clock::now();
                std::vector<std::thread> pool;
                for (int w = 0; w < threads; ++w)
                    pool.emplace_back([&, w] {
                        for (int j = 0; j < per; ++j) {
                            char id[VAULT_ID_BUFFER_SIZE];
                            // Gives each thread its own stretch of the list: with 6 per thread,
                            // thread 2 takes entries 12 to 17.
                            const char *e = emails[static_cast<std::size_t>(w * per + j)].c_str();
                            int rc;
                            if (lib) {
                                rc = vault_user_create(e, hash.c_str(), 600000, key.c_str(), id);
                            } else {
                                std::lock_guard<std::mutex> one_writer(peer_writer);
                                rc = stores[static_cast<std::size_t>(w)]->create_user(e, hash.c_str(), 600000,
                                                                                      key.c_str(), id);
                            }
                            if (rc != 0) bad = true;
                            else ids[static_cast<std::size_t>(w)].push_back(id);
                        }
                    });
                for (auto &th : pool) th.join();
                double s = since(t0);
                for (int w = 0; w < threads; ++w)
                    for (const auto &id : ids[static_cast<std::size_t>(w)]) {
                        // Deleted through the library first, as in undo above, so that its index
                        // stays in step with the files.
                        if (lib && vault_user_delete(id.c_str()) != 0) bench::remove_tree(root + "/users/" + id);
                        if (!lib) stores[static_cast<std::size_t>(w)]->delete_user(id.c_str());
                    }
                return bad ? -1 : threads * per / s;
            };
            // The runs differ in length, 48 against 96 registrations in the full case, so rates
            // are compared and not times. 100 a second alone and 450 with 16 threads make a ratio
            // of 4.5.
            double o1 = rate(true, 1, alone), o16 = rate(true, kThreads, each);
            double p1 = rate(false, 1, alone), p16 = rate(false, kThreads, each);
            if (o1 <= 0 || o16 <= 0 || p1 <= 0 || p16 <= 0) case_failed("registrations from 16 threads");
            if (o1 > 0 && o16 > 0) rep.threads_ours[U] = o16 / o1;
            if (p1 > 0 && p16 > 0) rep.threads_peer[U] = p16 / p1;
            std::printf("  registrations per second, 1 thread / 16 threads: library %.0f / %.0f = %.2f x, "
                        "SQLite %.0f / %.0f = %.2f x\n",
                        o1, o16, o16 / o1, p1, p16, p16 / p1);
        }
        if (rep.threads_note.count(U)) std::printf("  16 threads: %s\n", rep.threads_note[U].c_str());
    }

    // The first login after a process starts: a fresh process from just
    // before vault_storage_init to the answer, against a fresh process
    // that opens the database and looks up. Warm page cache, then cold.
    auto login = [&](const char *helper, const std::string &where) {
        // where and the e-mail are captured by value, because the returned function runs after
        // this call has ended.
        return [&opt, helper, where, email = std::string(mid.email)] {
            std::string out = run_once(opt.self, {std::string("--vs_helper=") + helper, where, email});
            // The helper reports its own time, so starting the process is not counted.
            double s = out.empty() ? -1 : std::strtod(out.c_str(), nullptr);
            return s >= 0 ? s : fail_side(std::string(helper) + " process failed");
        };
    };
    {
        Curve &c = rep.curve("first_login_warm", "first login after a process starts, warm page cache", "users",
                             false);
        Timing t = run_sides({{"on", login("login", root)}, {"peer", login("login_sqlite", db)}}, lim);
        note_timing(c, U, t, 0, -1, 1);
    }
    {
        Curve &c = rep.curve("first_login_cold", "first login after a process starts, cold page cache", "users",
                             false);
        std::string why;
        // Tried once before the case, so that a kernel that refuses gives a note and not a failed
        // case.
        if (!drop_page_cache(why)) {
            rep.cold_note = why;
            c.notes[U] = "not measured: " + why;
            std::printf("  cold first login not measured: %s\n", why.c_str());
        } else {
            auto cold = [&](std::function<double()> f) {
                return [f, &why] {
                    // Dropped before each side and not once per iteration, so no side profits from
                    // pages that the one before it read. It costs no measured time, since f
                    // returns its own seconds.
                    if (!drop_page_cache(why)) return fail_side(why);
                    return f();
                };
            };
            Timing t = run_sides({{"on", cold(login("login", root))}, {"peer", cold(login("login_sqlite", db))}},
                                 cold_lim);
            note_timing(c, U, t, 0, -1, 1);
        }
    }
    // The library lets go of the root before its files are deleted.
    vault_storage_cleanup();
    bench::use_root_forget();
    auto r0 = Clock::now();
    remove_store(root);
    // SQLite may leave a log and a shared-memory file beside the database.
    for (const char *tail : {"", "-wal", "-shm"}) std::remove((db + tail).c_str());
    rep.size_secs[U] = since(size_t0);
    std::printf("  store removed in %.1f s; %zu users took %.1f s in all\n", since(r0), U, rep.size_secs[U]);
}

// ---- The items store -------------------------------------------------------------------------

struct ItemUser {
    std::string id;
    std::string first_cipher;  // path of the cipher the writes replace
};

bool add_items(const std::string &root, const std::string &uid, std::size_t n, bench::Rng &rng,
               std::string *first) {
    // Writes the files directly, without a call to the library for each item. The user must be
    // registered already, because the ciphers directory has to exist.
    std::string dir = root + "/users/" + uid + "/ciphers/";
    for (std::size_t i = 0; i < n; ++i) {
        std::string id = bench::uuid(rng), doc = bench::cipher_doc(rng, id), path = dir + id + ".json";
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        // A short write counts as a failure, so no truncated document stays unnoticed in a vault.
        bool ok = write(fd, doc.data(), doc.size()) == static_cast<ssize_t>(doc.size());
        close(fd);
        if (!ok) return false;
        if (i == 0 && first) *first = path;
    }
    return true;
}

// Returns the new id, or an empty string if the library refuses.
std::string register_user(const std::string &email, bench::Rng &rng) {
    char id[VAULT_ID_BUFFER_SIZE];
    std::string hash = bench::b64(rng, 32), key = bench::enc(rng, 64);
    if (vault_user_create(email.c_str(), hash.c_str(), 600000, key.c_str(), id) != 0) return {};
    return id;
}

std::string slurp(const std::string &path) {
    char *text = nullptr;
    uint64_t len = 0;
    // An unreadable file gives an empty string.
    if (vs_read_file(path.c_str(), &text, &len) != 0) return {};
    std::string s(text, len);
    std::free(text);
    return s;
}

double timed_sync(const std::string &uid, std::size_t *len_out = nullptr) {
    char *text = nullptr;
    std::size_t len = 0;
    auto t0 = Clock::now();
    int rc = vault_sync_generate_json_alloc(uid.c_str(), &text, &len);
    double s = since(t0);
    // The text is released after the time was taken, so freeing a large document does not count as
    // part of the sync.
    vault_free(text);
    if (rc != 0) return fail_side(vault_storage_last_error());
    if (len_out) *len_out = len;
    return s;
}

void items_cases(Report &rep, const std::string &base, const Options &opt, const Limits &lim) {
    const std::string root = base + "/scale-items", db = root + ".sqlite";
    std::printf("\n-- vaults of %zu to %zu items --\n", opt.items.front(), opt.items.back());
    remove_store(root);
    vault_storage_set_cache_limit(VAULT_STORAGE_CACHE_DEFAULT_LIMIT);
    bench::use_root(root);
    auto t0 = Clock::now();
    bench::Rng rng(kSeed);
    std::map<std::size_t, ItemUser> users;
    std::vector<std::string> fill;
    // One user for each size, so that a vault has the same number of items in all the cases that
    // use it.
    for (std::size_t n : opt.items) {
        ItemUser u;
        u.id = register_user("items" + std::to_string(n) + "@example.org", rng);
        if (u.id.empty() || !add_items(root, u.id, n, rng, &u.first_cipher)) {
            case_failed("the vault of " + std::to_string(n) + " items could not be made: " + vault_storage_last_error());
            return;
        }
        users[n] = u;
    }
    for (std::size_t i = 0; i < kFillUsers; ++i) {
        std::string id = register_user("fill" + std::to_string(i) + "@example.org", rng);
        if (id.empty() || !add_items(root, id, kFillItems, rng, nullptr)) {
            case_failed("a vault of the cache memory case could not be made");
            return;
        }
        fill.push_back(id);
    }
    // Copies the finished store, so that both sides start from the same documents. It has to come
    // after the last vault is written.
    peer::mirror(root, db);
    std::printf("  made in %.1f s\n", since(t0));

    // The helper never changes its cache limit of 0, so it can answer the sides with caching off
    // while this process changes its own limit.
    Remote other(opt.self, root);  // caching off; also the writer from another process
    peer::Store store(db);
    // Builds a side for one user. uid is copied because the side outlives this call; the database
    // is shared by reference.
    auto peer_sync = [&](const std::string &uid) {
        return [&store, uid] {
            std::size_t len = 0;
            auto start = Clock::now();
            // Uses the sync that joins stored rows without parsing them, so the library is held
            // against SQLite's quicker way.
            char *text = store.sync_stored(uid.c_str(), &len);
            double s = since(start);
            bool ok = text != nullptr;
            std::free(text);
            return ok ? s : fail_side("SQLite sync");
        };
    };
    auto off_sync = [&](const std::string &uid) {
        return [&other, uid] {
            double s = other.timed("sync " + uid);
            return s >= 0 ? s : fail_side("sync with caching off");
        };
    };
    for (std::size_t n : opt.items) {
        const ItemUser &u = users[n];
        std::size_t len = 0;
        settle(root + "/users/" + u.id + "/ciphers");
        // An untimed trial that also supplies the document's length. A vault that cannot be synced
        // is left out of all three cases below.
        if (timed_sync(u.id, &len) < 0) {
            case_failed("sync of " + std::to_string(n) + " items: " + g_why);
            continue;
        }
        rep.doc_bytes[n] = static_cast<double>(len);
        {
            Curve &c = rep.curve("sync_first", "sync, the first in a process", "items");
            Timing t = run_sides({{"on", [&] { return timed_sync(u.id); }}, {"off", off_sync(u.id)},
                                  {"peer", peer_sync(u.id)}},
                                 lim, [] {
                                     // Runs before every iteration, so each timed sync in this
                                     // process has to build its document anew.
                                     vault_storage_cache_drop();  // untimed: the cache starts empty
                                     return true;
                                 });
            note_timing(c, n, t, 0, 1, 2);
        }
        {
            Curve &c = rep.curve("sync_repeated", "sync, repeated (nothing changed)", "items");
            // These untimed syncs let the cache take in the document, so the timed ones ask for
            // something already seen.
            timed_sync(u.id);
            timed_sync(u.id);
            Timing t = run_sides({{"on", [&] { return timed_sync(u.id); }}, {"off", off_sync(u.id)},
                                  {"peer", peer_sync(u.id)}},
                                 lim);
            note_timing(c, n, t, 0, 1, 2);
        }
        {
            // Before each iteration another process replaces one item (and
            // SQLite its row), untimed; then each side syncs.
            Curve &c = rep.curve("sync_after_write", "sync after a write from another process", "items");
            // Kept so that the file can be put back after the case.
            const std::string original = slurp(u.first_cipher);
            bench::Edits doc(original);
            timed_sync(u.id);
            Timing t = run_sides({{"on", [&] { return timed_sync(u.id); }}, {"off", off_sync(u.id)},
                                  {"peer", peer_sync(u.id)}},
                                 lim, [&] {
                                     const char *text = doc.next();
                                     // Both saves receive the same text, so the library and SQLite
                                     // answer for the same change. The helper cuts the request at
                                     // its first two spaces, so the document may contain spaces
                                     // but no newline.
                                     if (other.timed("save " + u.id + " " + text) < 0) {
                                         g_why = "the write from another process failed";
                                         return false;
                                     }
                                     if (store.cipher_save(u.id.c_str(), text) != 0) {
                                         g_why = "the SQLite write failed";
                                         return false;
                                     }
                                     return true;
                                 });
            note_timing(c, n, t, 0, 1, 2);
            // Puts the first content back, so later cases meet the vault as it was made.
            other.timed("save " + u.id + " " + original);
        }
    }

    // A document over the cache limit, synced again and again: with the
    // default limit where the largest vault exceeds it, else under a limit
    // of half its document.
    {
        const std::size_t n = opt.items.back();
        const std::string &uid = users[n].id;
        // Is -1 when the largest vault failed its trial sync, and the case is then skipped.
        const double doc = rep.doc_bytes.count(n) ? rep.doc_bytes[n] : -1;
        if (doc > 0) {
            // Either way the limit ends up below the document's size. A document of 4,000,000
            // bytes that is under the default limit gets a limit of 2,000,000.
            const uint64_t limit = doc > static_cast<double>(VAULT_STORAGE_CACHE_DEFAULT_LIMIT)
                                       ? VAULT_STORAGE_CACHE_DEFAULT_LIMIT
                                       : static_cast<uint64_t>(doc / 2);
            vault_storage_set_cache_limit(limit);
            timed_sync(uid);
            timed_sync(uid);
            Timing t = run_sides({{"on", [&] { return timed_sync(uid); }}, {"off", off_sync(uid)}}, lim);
            // Restored before the result is looked at, so a failed case cannot leave the small
            // limit behind.
            vault_storage_set_cache_limit(VAULT_STORAGE_CACHE_DEFAULT_LIMIT);
            if (t.why.empty()) {
                rep.over_on = t.median_us(0);
                rep.over_off = t.median_us(1);
                rep.over_doc = doc;
                rep.over_limit = static_cast<double>(limit);
                std::printf("  over the limit: %zu items (%.1f MB) under %.1f MiB: cached side %.1f us, caching off %.1f us\n",
                            n, doc / 1e6, static_cast<double>(limit) / 1048576, rep.over_on, rep.over_off);
            } else {
                case_failed("over the limit: " + t.why);
            }
        }
    }

    // Cache memory: a fresh process under a limit, its heap before and
    // after syncing vaults that together exceed the limit.
    {
        // Vaults of more than 1,000 items stay out of the list. The helper expects the root, the
        // limit and then one or more user ids.
        std::vector<std::string> args{"--vs_helper=cache_memory", root, std::to_string(kFillLimit)};
        for (const auto &id : fill) args.push_back(id);
        for (std::size_t n : opt.items)
            if (n <= kFillItems) args.push_back(users[n].id);
        std::string out = run_once(opt.self, args);
        if (out.empty()) case_failed("the cache memory process");
        else {
            rep.fill_held = std::strtod(out.c_str(), nullptr);
            std::printf("  cache memory under %.0f MiB: %.0f bytes held = %.4f x the limit\n",
                        kFillLimit / 1048576.0, rep.fill_held, rep.fill_held / kFillLimit);
        }
    }
    vault_storage_cleanup();
    bench::use_root_forget();
    remove_store(root);
    for (const char *tail : {"", "-wal", "-shm"}) std::remove((db + tail).c_str());
}

// ---- Report ------------------------------------------------------------------------------------

// Least-squares slope of log(time) over log(size): 0 is flat, 1 linear.
double exponent(const std::vector<std::pair<double, double>> &pts) {
    // Both coordinates must be positive. The points (10, 5) and (1000, 50) give 0.5, as the time
    // grows tenfold while the size grows a hundredfold; (10, 5) and (1000, 500) give 1.
    if (pts.size() < 2) return NAN;
    double sx = 0, sy = 0, sxx = 0, sxy = 0, n = static_cast<double>(pts.size());
    for (auto [x, y] : pts) {
        double lx = std::log(x), ly = std::log(y);
        sx += lx;
        sy += ly;
        sxx += lx * lx;
        sxy += lx * ly;
    }
    // Zero when all sizes are equal, where no slope is defined.
    double d = n * sxx - sx * sx;
    return d != 0 ? (n * sxy - sx * sy) / d : NAN;
}

// Milliseconds start at 10,000 microseconds: 9,500 prints as 9500.0 µs, 12,340 as 12.34 ms and
// 2,500,000 as 2.50 s. Negative means not measured.
std::string us_text(double us) {
    if (us < 0) return "-";
    char t[32];
    if (us >= 1e6)
        std::snprintf(t, sizeof t, "%.2f s", us / 1e6);
    else if (us >= 1e4)
        std::snprintf(t, sizeof t, "%.2f ms", us / 1e3);
    else
        std::snprintf(t, sizeof t, "%.1f µs", us);
    return t;
}

// A divisor of 0 gives a dash as well, which avoids dividing by it.
std::string ratio(double a, double b) {
    if (a < 0 || b <= 0) return "-";
    char t[32];
    std::snprintf(t, sizeof t, "%.2f", a / b);
    return t;
}

std::string verdict(bool measured, bool met, const std::string &what) {
    if (!measured) return what + " not measured";
    return what + (met ? " met" : " **missed**");
}

struct Out {
    FILE *md = nullptr;
    // Writes each line to stdout and, if open, to the Markdown file, adding the newline itself.
    // Text beyond 2,047 bytes is cut. The format attribute counts from 2 because this is the
    // hidden first argument.
    void line(const char *fmt, ...) __attribute__((format(printf, 2, 3))) {
        va_list ap;
        va_start(ap, fmt);
        char buf[2048];
        std::vsnprintf(buf, sizeof buf, fmt, ap);
        va_end(ap);
        std::fputs(buf, stdout);
        std::fputc('\n', stdout);
        if (md) {
            std::fputs(buf, md);
            std::fputc('\n', md);
        }
    }
};

// Writes the data and a gnuplot script side by side. The script names its files without a
// directory, so gnuplot has to be started in dir.
void write_plot(const Curve &c, const std::string &dir) {
    if (dir.empty() || c.points.empty()) return;
    std::string dat = dir + "/" + c.name + ".dat", gp = dir + "/" + c.name + ".gp";
    if (FILE *f = std::fopen(dat.c_str(), "w")) {
        std::fprintf(f, "# %s: %s, median time per operation in microseconds\n# %s on off sqlite\n",
                     c.name.c_str(), c.title.c_str(), c.axis.c_str());
        for (const auto &[n, p] : c.points) {
            // A logarithmic axis has no place for zero or negative values. They become a dash,
            // which the script declares as missing data.
            auto v = [](double x) { return x > 0 ? std::to_string(x) : std::string("-"); };
            std::fprintf(f, "%zu %s %s %s\n", n, v(p.on).c_str(), v(p.off).c_str(), v(p.peer).c_str());
        }
        std::fclose(f);
    }
    if (FILE *f = std::fopen(gp.c_str(), "w")) {
        std::fprintf(f,
                     "set terminal svg size 720,440 dynamic font 'sans,12' background '#ffffff'\n"
                     "set output '%s.svg'\n"
                     "set title '%s'\n"
                     "set logscale xy\n"
                     "set format x '10^{%%L}'\n"
                     "set xlabel '%s (log)'\n"
                     "set ylabel 'median time per operation, µs (log)'\n"
                     "set datafile missing '-'\n"
                     "set grid\n"
                     "set key outside bottom center horizontal\n"
                     "plot '%s.dat' using 1:2 with linespoints lw 2 pt 7 title '%s', \\\n",
                     c.name.c_str(), c.title.c_str(), c.axis.c_str(), c.name.c_str(),
                     c.has_off ? "library, caches on" : "library");
        // The columns stay the same without this line: the third holds dashes, and SQLite is still
        // the fourth.
        if (c.has_off)
            std::fprintf(f, "     '' using 1:3 with linespoints lw 2 pt 5 title 'library, caches off', \\\n");
        std::fprintf(f, "     '' using 1:4 with linespoints lw 2 pt 9 title 'SQLite'\n");
        std::fclose(f);
    }
}

void print_report(Report &rep, const Options &opt) {
    Out o;
    std::string md_path = opt.plot_dir.empty() ? "" : opt.plot_dir + "/scale-report.md";
    // If the file cannot be opened, md stays null and the report goes to stdout alone.
    if (!md_path.empty()) o.md = std::fopen(md_path.c_str(), "w");
    // The sizes are sorted, so the first and the last show whether the run spans 1,000 to
    // 1,000,000 users.
    const bool full_range = !opt.users.empty() && opt.users.front() <= 1000 && opt.users.back() >= 1000000;
    const std::size_t top = opt.users.empty() ? 0 : opt.users.back();

    {
        char when[64] = "", load[128] = "";
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        gmtime_r(&now, &tm);
        std::strftime(when, sizeof when, "%Y-%m-%d %H:%M UTC", &tm);
        if (FILE *f = std::fopen("/proc/loadavg", "r")) {
            if (!std::fgets(load, sizeof load, f)) load[0] = '\0';
            std::fclose(f);
            load[std::strcspn(load, "\n")] = '\0';
        }
        o.line("\nscale run ended %s; load average %s; %u cores", when, load, std::thread::hardware_concurrency());
    }
    o.line("\n==== scale: the library (caches on, caches off) against SQLite, same iterations ====\n");
    o.line("| case | size | caches on | caches off | SQLite | on/SQLite | target | iterations |");
    o.line("|---|---|---|---|---|---|---|---|");
    for (const std::string &name : rep.order) {
        const Curve &c = rep.curves[name];
        // Used as a sorted set that joins measured and unmeasured sizes, so each size gets one
        // row.
        std::map<std::size_t, bool> sizes;
        for (auto &[n, p] : c.points) sizes[n] = true;
        for (auto &[n, w] : c.notes) sizes[n] = true;
        for (auto &[n, _] : sizes) {
            std::string target;
            auto pit = c.points.find(n);
            const Point *p = pit != c.points.end() ? &pit->second : nullptr;
            // A target is judged only when both times exist. Otherwise r is 0, and verdict() says
            // not measured without looking at it.
            const bool m = p && p->on > 0 && p->peer > 0;
            const double r = m ? p->on / p->peer : 0;
            // Limits on the library's time divided by SQLite's, at most 1.0 for lookups and 2.0
            // for registration, for example. First logins are judged from 1,000,000 users up and
            // the sync after a write at 1,000 items; other rows leave the target empty.
            if (name == "lookup_present" || name == "lookup_absent")
                target = verdict(m, r <= 1.0, "≤ 1.0");
            else if (name == "registration")
                target = verdict(m, r <= 2.0, "≤ 2.0");
            else if (name.rfind("first_login", 0) == 0 && n >= 1000000)
                target = verdict(m, r <= 10.0, "≤ 10");
            else if (name == "sync_after_write" && n == 1000)
                target = verdict(m, r <= 1.0, "≤ 1.0");
            if (!p) {
                // A size without a point came from the notes, so at() finds its reason.
                o.line("| %s | %zu | %s | | | | %s | |", c.title.c_str(), n, c.notes.at(n).c_str(), target.c_str());
                continue;
            }
            o.line("| %s | %zu | %s | %s | %s | %s | %s | %d |", c.title.c_str(), n, us_text(p->on).c_str(),
                   us_text(p->off).c_str(), us_text(p->peer).c_str(), ratio(p->on, p->peer).c_str(), target.c_str(),
                   p->iters);
        }
    }
    for (auto &[n, why] : rep.skipped) o.line("\nstore of %zu users: %s", n, why.c_str());

    o.line("\n==== scale: single figures ====\n");
    o.line("| figure | size | measured | target |");
    o.line("|---|---|---|---|");
    for (auto &[n, us] : rep.first_write_us)
        o.line("| first write on a store without its on-disk index (one registration) | %zu users | %s | – |", n,
               us_text(us).c_str());
    for (auto &[n, b] : rep.index_bytes) {
        // Judged by the larger of the two: an index that does not fit its
        // budget is built and thrown away within the call, and only the
        // peak shows what it took.
        double per = b / static_cast<double>(n), peak = rep.index_peak.count(n) ? rep.index_peak[n] : -1;
        double judged = std::max(per, peak / static_cast<double>(n));
        o.line("| index memory per user (heap held after the first lookups, fresh process; peak during them) | %zu users | %.1f bytes (peak %.1f) | %s |",
               n, per, peak / static_cast<double>(n), verdict(true, judged <= 100, "≤ 100").c_str());
    }
    // Goes through the requested sizes, so a reason and a measured ratio come out in order of
    // size.
    for (std::size_t n : opt.users) {
        if (rep.threads_note.count(n))
            o.line("| registrations, 16 threads over 1 thread | %zu users | %s | ≥ 4 not measured |", n,
                   rep.threads_note[n].c_str());
        else if (rep.threads_ours.count(n))
            o.line("| registrations, 16 threads over 1 thread | %zu users | library %.2f x, SQLite %.2f x | %s |", n,
                   rep.threads_ours[n], rep.threads_peer.count(n) ? rep.threads_peer[n] : -1.0,
                   verdict(true, rep.threads_ours[n] >= 4.0, "≥ 4").c_str());
    }
    if (rep.over_on > 0 && rep.over_off > 0)
        o.line("| a document over the cache limit (%.1f MB under %.1f MiB), synced again: caches on over off | %zu items | %s / %s = %.3f | %s |",
               rep.over_doc / 1e6, rep.over_limit / 1048576, opt.items.back(), us_text(rep.over_on).c_str(),
               us_text(rep.over_off).c_str(), rep.over_on / rep.over_off,
               verdict(true, rep.over_on / rep.over_off <= 1.02, "≤ 1.02").c_str());
    if (rep.fill_held >= 0)
        o.line("| cache memory after filling, heap held over the limit (mallinfo2, fresh process) | %.0f MiB | %.0f bytes = %.4f x | %s |",
               kFillLimit / 1048576.0, rep.fill_held, rep.fill_held / kFillLimit,
               verdict(true, rep.fill_held <= kFillLimit * 1.01, "≤ 1.01").c_str());
    if (!rep.cold_note.empty()) o.line("| cold page cache | – | not measured: %s | – |", rep.cold_note.c_str());

    o.line("\n==== scale: growth exponents (least-squares slope of log time over log size) ====\n");
    o.line("| curve | side | sizes | exponent | target |");
    o.line("|---|---|---|---|---|");
    for (const std::string &name : rep.order) {
        const Curve &c = rep.curves[name];
        for (int side = 0; side < 3; ++side) {
            // Sides 0, 1 and 2 are caches on, caches off and SQLite.
            if (side == 1 && !c.has_off) continue;
            std::vector<std::pair<double, double>> pts;
            for (auto &[n, p] : c.points) {
                double v = side == 0 ? p.on : side == 1 ? p.off : p.peer;
                if (v > 0) pts.emplace_back(static_cast<double>(n), v);
            }
            // One point has no slope, so a run with a single size leaves this table without rows.
            if (pts.size() < 2) continue;
            double e = exponent(pts);
            std::string target;
            if (side == 0 && (name == "lookup_present" || name == "lookup_absent" || name == "registration")) {
                // The target holds for the whole range. If a store at either end was skipped or
                // failed, the remaining points are not judged, even when the requested sizes
                // covered it.
                bool covers = full_range && pts.front().first <= 1000 && pts.back().first >= 1000000;
                target = covers ? verdict(true, e < 0.1, "< 0.1")
                                : "< 0.1 not measured over 1,000-1,000,000 users";
            }
            const char *who = side == 0 ? (c.has_off ? "caches on" : "library") : side == 1 ? "caches off" : "SQLite";
            o.line("| %s | %s | %.0f-%.0f | %.3f | %s |", c.title.c_str(), who, pts.front().first, pts.back().first, e,
                   target.c_str());
        }
    }
    // The lambdas are called on the spot. Their strings last until the end of the whole statement,
    // so the c_str() pointers are still valid inside line().
    o.line("\nsizes: users %s; items %s", [&] {
        std::string s;
        for (auto n : opt.users) s += (s.empty() ? "" : ",") + std::to_string(n);
        return s;
    }().c_str(), [&] {
        std::string s;
        for (auto n : opt.items) s += (s.empty() ? "" : ",") + std::to_string(n);
        return s;
    }().c_str());
    for (auto &[n, s] : rep.size_secs)
        o.line("store of %zu users: generated in %.1f s, all its cases and its removal %.1f s", n, rep.gen_secs[n], s);
    (void)top;
    if (o.md) std::fclose(o.md);
    for (const std::string &name : rep.order) write_plot(rep.curves[name], opt.plot_dir);
}

// ---- Helpers (other processes) -----------------------------------------------------------------

int serve(const char *root) {
    // A limit of 0 turns caching off, and it is set before the library starts. The loop then
    // answers one request per line until its input ends or a request is malformed.
    vault_storage_set_cache_limit(0);
    if (vault_storage_init(root) != 0) return 2;
    char line[1 << 16];
    while (std::fgets(line, sizeof line, stdin)) {
        line[std::strcspn(line, "\n")] = '\0';
        char *rest = std::strchr(line, ' ');
        // Each command needs an argument, so a line without a space ends the loop.
        if (!rest) break;
        *rest++ = '\0';
        // Used as it is by find and sync. create and save start the clock again once their
        // arguments are split.
        auto t0 = Clock::now();
        if (std::strcmp(line, "find") == 0) {
            Login l;
            int rc = vault_user_find_by_email(rest, l.id, &l.kdf, l.hash, l.key);
            std::printf("%.9f %d\n", since(t0), rc);
        } else if (std::strcmp(line, "create") == 0) {
            char email[256], hash[256], key[1024];
            // Each width is one less than its array, which leaves room for the terminator.
            if (std::sscanf(rest, "%255s %255s %1023s", email, hash, key) != 3) break;
            // Zeroed, so a failed registration prints an empty id behind its -1.
            char id[VAULT_ID_BUFFER_SIZE] = {};
            t0 = Clock::now();
            int rc = vault_user_create(email, hash, 600000, key, id);
            double s = since(t0);
            std::printf("%.9f %s\n", rc == 0 ? s : -1.0, id);
        } else if (std::strcmp(line, "sync") == 0) {
            char *text = nullptr;
            std::size_t len = 0;
            int rc = vault_sync_generate_json_alloc(rest, &text, &len);
            double s = since(t0);
            vault_free(text);
            std::printf("%.9f %zu\n", rc == 0 ? s : -1.0, len);
        } else if (std::strcmp(line, "save") == 0) {
            // Cuts only at the space behind the user id, so the document keeps its own spaces.
            char *doc = std::strchr(rest, ' ');
            if (!doc) break;
            *doc++ = '\0';
            t0 = Clock::now();
            int rc = vault_cipher_save(rest, doc, nullptr);
            std::printf("%.9f\n", rc == 0 ? since(t0) : -1.0);
        } else {
            break;
        }
        // stdout is a pipe here and fully buffered, so an answer that is not flushed would leave
        // the asking process waiting.
        std::fflush(stdout);
    }
    vault_storage_cleanup();
    return 0;
}

}  // namespace

// Reads a comma-separated list and sorts it: "1000,10,100" gives 10, 100, 1000. A zero, a missing
// number, another separator or an empty text returns false, and out may then hold the numbers read
// so far. One trailing comma is accepted.
bool parse_sizes(const char *text, std::vector<std::size_t> &out) {
    out.clear();
    for (const char *p = text; *p;) {
        char *end = nullptr;
        unsigned long long v = std::strtoull(p, &end, 10);
        if (end == p || v == 0) return false;
        out.push_back(static_cast<std::size_t>(v));
        p = end;
        if (*p == ',') ++p;
        else if (*p) return false;
    }
    std::sort(out.begin(), out.end());
    return !out.empty();
}

int helper_main(int argc, char **argv) {
    // -1 says that this is not a helper call and the program can go on as usual. Other results are
    // meant as exit codes: 0 for success, 2 for a failed start or unknown arguments, 3 for a wrong
    // answer.
    if (argc < 2 || std::strncmp(argv[1], "--vs_helper=", 12) != 0) return -1;
    const std::string name = argv[1] + 12;
    // Fixing the thresholds also stops glibc from adjusting them as blocks are freed, so memory
    // figures do not depend on earlier allocations. Requests below 32 MiB are then normally served
    // from the heap and not from mappings of their own.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    if (name == "serve" && argc == 3) return serve(argv[2]);
    if (name == "login" && argc == 4) {
        // From just before init to the answer, as a server's first login.
        Login l;
        auto t0 = Clock::now();
        if (vault_storage_init(argv[2]) != 0) return 2;
        int rc = vault_user_find_by_email(argv[3], l.id, &l.kdf, l.hash, l.key);
        double s = since(t0);
        if (rc != 0) return 3;
        std::printf("%.9f\n", s);
        return 0;
    }
    if (name == "login_sqlite" && argc == 4) {
        auto t0 = Clock::now();
        int rc;
        {
            // The inner block closes the database before the clock is read, so the time covers
            // opening, lookup and closing.
            peer::Store store(argv[2]);
            rc = store.find_by_email(argv[3]);
        }
        double s = since(t0);
        if (rc != 0) return 3;
        std::printf("%.9f\n", s);
        return 0;
    }
    if (name == "index_memory" && argc == 4) {
        if (vault_storage_init(argv[2]) != 0) return 2;
        Login l;
        // Read after the start of the library, so the difference shows what the lookups leave
        // behind and not what the start allocated.
        double before = heap_in_use();
        heap::start();
        // The absent e-mail must answer 1 and the present one 0; otherwise the process prints
        // nothing and the figure is dropped.
        if (vault_user_find_by_email(kAbsent, l.id, &l.kdf, l.hash, l.key) != 1) return 3;
        if (vault_user_find_by_email(argv[3], l.id, &l.kdf, l.hash, l.key) != 0) return 3;
        double held = heap_in_use() - before;
        // The peak too: an index built and thrown away within the call
        // leaves nothing held behind.
        double peak = heap::available() ? static_cast<double>(heap::stop()) : -1;
        std::printf("%.0f %.0f\n", held, peak);
        return 0;
    }
    if (name == "cache_memory" && argc >= 4) {
        if (vault_storage_init(argv[2]) != 0) return 2;
        vault_storage_set_cache_limit(std::strtoull(argv[3], nullptr, 10));
        // Each text is freed right after its sync, so the difference at the end is what the
        // library still holds. The second round repeats every vault once the first has filled the
        // cache.
        double before = heap_in_use();
        for (int round = 0; round < 2; ++round)
            for (int i = 4; i < argc; ++i) {
                char *text = nullptr;
                std::size_t len = 0;
                if (vault_sync_generate_json_alloc(argv[i], &text, &len) != 0) return 3;
                vault_free(text);
            }
        std::printf("%.0f\n", heap_in_use() - before);
        return 0;
    }
    std::fprintf(stderr, "unknown helper or arguments: %s\n", argv[1]);
    return 2;
}

// Both size lists must be non-empty and sorted, as parse_sizes() leaves them, because their first
// and last entries are read as the range.
void run(const std::string &base, const Options &opt) {
    auto t0 = Clock::now();
    Report rep;
    const Limits lim{opt.aim_secs, opt.budget_secs, opt.quick ? 2 : 3, opt.quick ? 20 : 200};
    const Limits cold{0, opt.budget_secs, 1, opt.quick ? 1 : 5};
    std::printf("\n==== scale cases: users %zu..%zu, items %zu..%zu ====\n", opt.users.front(), opt.users.back(),
                opt.items.front(), opt.items.back());
    for (std::size_t u : opt.users) users_cases(rep, base, u, opt, lim, cold);
    items_cases(rep, base, opt, lim);
    // Comes after all cases, since the exponents and several targets need every size.
    print_report(rep, opt);
    std::printf("scale cases took %.1f s; %d failed\n", since(t0), g_failed);
}

}  // namespace scale
