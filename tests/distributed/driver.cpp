// Several server hosts on one store: the cases that scripts/test-distributed
// runs against two mounts of one distributed volume ("host A" and "host B"),
// and the per-operation cost measurement.
//
//   vs_dfs_driver cases --a DIR --b DIR --cache on|off [--label TEXT]
//   vs_dfs_driver bench --root DIR [--label TEXT]
//   vs_dfs_driver login --root DIR --email TEXT [--cache on|off]
//       (one lookup in a fresh process: "<result> <id> <profiles opened>")
//
// Every library call runs in a child process that has started the library
// on one host's mount; the parent only forks, coordinates through a shared
// anonymous mapping, and judges. Each case gets a fresh root on the volume.
// Loops are bounded in count and by a deadline; children that outlive their
// case are killed. Prints PASS/FAIL/SKIP per case and a closing line
// "N passed, N failed, N skipped"; exits 1 when a case failed.
#include "owners.h"
#include "vault_storage.h"
#include "common/json_doc.h"
#include "common/pipe_io.h"

#include <yyjson.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Added to the library beside the calls above; resolved at load time when the
// library has it, null when it does not, so that one driver runs either way.
extern "C" int32_t vault_user_set_email(const char *user_id, const char *email) __attribute__((weak));
// The fault shim's count of calls in its scope, when the shim is preloaded.
extern "C" unsigned long vshim_calls(const char *klass) __attribute__((weak));
extern "C" int32_t vault_storage_set_index_limit(uint64_t bytes) __attribute__((weak));

namespace {

using Clock = std::chrono::steady_clock;

// ---- Settings ----------------------------------------------------------------------

struct Options {
    std::string a, b, root, label, email, cache = "on";
    int scale = 100;  // per cent (1 to 100) of each case's counts, for slow engines
    int syncs = 1000;  // syncs the sync case must run against the other host's rewrites
};
Options opt;

int scaled(int n) { return std::max(2, n * opt.scale / 100); }

void apply_cache_setting() {
#ifdef VAULT_STORAGE_CACHE_DEFAULT_LIMIT
    vault_storage_set_cache_limit(opt.cache == "off" ? 0 : VAULT_STORAGE_CACHE_DEFAULT_LIMIT);
#endif
}

const char *cache_note() {
#ifdef VAULT_STORAGE_CACHE_DEFAULT_LIMIT
    return opt.cache == "off" ? "caches off" : "caches on";
#else
    return "this library has no caches: on and off run the same code";
#endif
}

// ---- Results -------------------------------------------------------------------------

int g_passed = 0, g_failed = 0, g_skipped = 0;
Clock::time_point g_case_start;

void report(const char *verdict, const std::string &name, const std::string &detail) {
    std::printf("%s %s%s%s: %s [%.0f s]\n", verdict, opt.label.c_str(), opt.label.empty() ? "" : " ",
                name.c_str(), detail.c_str(),
                std::chrono::duration<double>(Clock::now() - g_case_start).count());
    std::fflush(stdout);
}
void judge(bool ok, const std::string &name, const std::string &detail) {
    report(ok ? "PASS" : "FAIL", name, detail);
    (ok ? g_passed : g_failed)++;
}
void skip(const std::string &name, const std::string &why) {
    report("SKIP", name, why);
    g_skipped++;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *f, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, f);
    std::vsnprintf(buf, sizeof buf, f, ap);
    va_end(ap);
    return buf;
}

// ---- Shared memory between the parent and the hosts' processes --------------------

constexpr int kMaxSlots = 4096;
struct Shared {
    std::atomic<int> go;                // the parent's start signal
    std::atomic<int> stop;              // the parent's (or a reader's) stop signal
    std::atomic<uint64_t> seq;          // a store-wide order of events
    std::atomic<int> arrive[kMaxSlots]; // per-round barriers
    std::atomic<int64_t> slot[kMaxSlots];
    std::atomic<int64_t> slot2[kMaxSlots];
    char text[64][64];                  // ids handed from one process to another
};
Shared *sh = nullptr;

void reset_shared() { std::memset(static_cast<void *>(sh), 0, sizeof(Shared)); }

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// Waits, bounded by the deadline, until pred holds; false on time-out.
bool wait_until(const std::function<bool()> &pred, Clock::time_point deadline) {
    while (!pred()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

// A barrier of n processes for round r, bounded by the deadline.
bool barrier(int r, int n, Clock::time_point deadline) {
    sh->arrive[r].fetch_add(1);
    return wait_until([&] { return sh->arrive[r].load() >= n; }, deadline);
}

// ---- Processes ------------------------------------------------------------------------

struct Proc {
    pid_t pid = -1;
    int fd = -1;
    std::string out;
    int status = 0;
};

// Forks a process that starts the library on root and runs body, which
// writes result lines to the given descriptor and returns the exit status.
// The child dies by alarm when it outlives its case by far.
Proc spawn(const std::string &root, const std::function<int(int)> &body, unsigned alarm_s = 240) {
    int p[2];
    if (pipe(p) != 0) {
        std::perror("pipe");
        std::exit(2);
    }
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        std::exit(2);
    }
    if (pid == 0) {
        close(p[0]);
        alarm(alarm_s);
        apply_cache_setting();
        if (vault_storage_init(root.c_str()) != 0) {
            dprintf(p[1], "init failed: %s\n", vault_storage_last_error());
            _exit(3);
        }
        int rc = body(p[1]);
        _exit(rc);
    }
    close(p[1]);
    Proc pr;
    pr.pid = pid;
    pr.fd = p[0];
    return pr;
}

// Reads every process's output until all have closed their pipes or the
// deadline passes (then the rest are killed), and reaps them all.
// True when every process exited with status 0.
bool collect(std::vector<Proc> &ps, double max_seconds) {
    auto deadline = Clock::now() + std::chrono::milliseconds(static_cast<int64_t>(max_seconds * 1000));
    for (;;) {
        std::vector<pollfd> fds;
        std::vector<Proc *> who;
        for (auto &p : ps)
            if (p.fd >= 0) {
                fds.push_back({p.fd, POLLIN, 0});
                who.push_back(&p);
            }
        if (fds.empty()) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            for (auto *p : who) {
                kill(p->pid, SIGKILL);
                close(p->fd);
                p->fd = -1;
                p->out += "(killed: case time-out)\n";
            }
            break;
        }
        int n = poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left, 1000)));
        if (n <= 0) continue;
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!fds[i].revents) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                who[i]->out.append(buf, static_cast<std::size_t>(got));
            } else {
                close(who[i]->fd);
                who[i]->fd = -1;
            }
        }
    }
    bool ok = true;
    for (auto &p : ps) {
        waitpid(p.pid, &p.status, 0);
        if (!WIFEXITED(p.status) || WEXITSTATUS(p.status) != 0) ok = false;
    }
    return ok;
}

// Runs one body on one root and returns its output (empty on failure, with
// the failure in why).
bool run_one(const std::string &root, const std::function<int(int)> &body, std::string &out,
             double max_seconds = 120) {
    std::vector<Proc> ps{spawn(root, body)};
    bool ok = collect(ps, max_seconds);
    out = ps[0].out;
    return ok;
}

std::string exit_text(const Proc &p) {
    if (WIFEXITED(p.status)) return fmt("exit %d", WEXITSTATUS(p.status));
    if (WIFSIGNALED(p.status)) return fmt("signal %d", WTERMSIG(p.status));
    return "?";
}

void put(int fd, const std::string &line) {
    if (!vt::write_all(fd, line + "\n")) _exit(4);
}

// ---- JSON as a caller reads it ------------------------------------------------------------

using vs::Doc;
using vt::parse_json;
using vt::str_member;

// A fresh root per case and cache setting, the same path below each mount.
std::string case_root(const std::string &mount, const std::string &name) {
    return mount + "/" + name + "-" + opt.cache + "-" + std::to_string(getpid());
}

std::string register_user(const std::string &root, const std::string &email) {
    std::string out;
    run_one(root, [&](int fd) {
        char id[VAULT_ID_BUFFER_SIZE] = {};
        if (vault_user_create(email.c_str(), "hash", 600000, "key", id) != 0) {
            put(fd, std::string("create: ") + vault_storage_last_error());
            return 1;
        }
        put(fd, id);
        return 0;
    }, out);
    auto l = vt::split_lines(out);
    return l.size() == 1 && l[0].size() == 36 ? l[0] : std::string();
}

// Every profile below root/users whose "email" equals email ignoring case,
// read straight from the files (the lookup is what is under test).
std::vector<std::string> profiles_with_email(const std::string &root, const std::string &email) {
    std::vector<std::string> ids;
    std::string users = root + "/users";
    DIR *d = opendir(users.c_str());
    if (!d) return ids;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string path = users + "/" + e->d_name + "/profile.json";
        FILE *f = std::fopen(path.c_str(), "rb");
        if (!f) continue;
        std::string text;
        char buf[4096];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
        std::fclose(f);
        Doc doc = parse_json(text);
        if (doc && strcasecmp(str_member(yyjson_doc_get_root(doc.get()), "email").c_str(), email.c_str()) == 0)
            ids.push_back(e->d_name);
    }
    closedir(d);
    return ids;
}

// ---- Case: folder edits of one user from 2 + 2 processes -----------------------------------

void case_folders() {
    const std::string name = "folder edits 2+2";
    const int kProcs = 4, kEdits = scaled(30);
    std::string ra = case_root(opt.a, "folders"), rb = case_root(opt.b, "folders");
    std::string uid = register_user(ra, "folders@example.com");
    if (uid.empty()) return judge(false, name, "registration failed");
    reset_shared();
    auto deadline = Clock::now() + std::chrono::seconds(150);
    std::vector<Proc> ps;
    for (int p = 0; p < kProcs; ++p) {
        ps.push_back(spawn(p < 2 ? ra : rb, [&, p](int fd) {
            if (!wait_until([] { return sh->go.load() != 0; }, deadline)) return 5;
            // New folders, and every fifth edit renames this process's first
            // one: a lost update shows as a missing id or an old name.
            for (int k = 0; k < kEdits && Clock::now() < deadline; ++k) {
                bool rename = k > 0 && k % 5 == 0;
                std::string id = fmt("p%d-%d", p, rename ? 0 : k);
                std::string json = fmt("{\"id\":\"%s\",\"name\":\"v%d\",\"revisionDate\":\"2026-01-01T00:00:00Z\"}",
                                       id.c_str(), k);
                if (vault_folder_save(uid.c_str(), json.c_str(), nullptr) == 0)
                    put(fd, fmt("ack %s v%d", id.c_str(), k));
                else
                    put(fd, fmt("err %s", vault_storage_last_error()));
            }
            return 0;
        }));
    }
    sh->go = 1;
    bool ok = collect(ps, 170);
    std::map<std::string, std::string> expect;  // id -> last acknowledged name
    int acked = 0, failed = 0;
    std::string first_err;
    for (auto &p : ps) {
        for (auto &l : vt::split_lines(p.out)) {
            char id[64], nm[64];
            if (std::sscanf(l.c_str(), "ack %63s %63s", id, nm) == 2) {
                expect[id] = nm;  // one process's lines are in its order
                ++acked;
            } else if (l.rfind("err ", 0) == 0) {
                ++failed;
                if (first_err.empty()) first_err = l.substr(4);
            }
        }
        if (!WIFEXITED(p.status) || WEXITSTATUS(p.status) != 0) first_err += " [" + exit_text(p) + "]";
    }
    int lost = 0, stale = 0;
    std::string seen_on;
    for (const std::string &root : {ra, rb}) {
        std::string out;
        run_one(root, [&](int fd) {
            char *text = nullptr;
            size_t len = 0;
            if (vault_folders_get_json_alloc(uid.c_str(), &text, &len) != 0) return 1;
            put(fd, std::string(text, len));
            vault_free(text);
            return 0;
        }, out);
        Doc doc = parse_json(out);
        std::map<std::string, std::string> have;
        if (doc && yyjson_is_arr(yyjson_doc_get_root(doc.get()))) {
            std::size_t i, n;
            yyjson_val *el;
            yyjson_arr_foreach(yyjson_doc_get_root(doc.get()), i, n, el) have[str_member(el, "id")] = str_member(el, "name");
        } else {
            lost += static_cast<int>(expect.size());
        }
        for (auto &[id, nm] : expect) {
            auto it = have.find(id);
            if (it == have.end()) ++lost;
            else if (it->second != nm) ++stale;
        }
    }
    judge(ok && acked > 0 && lost == 0 && stale == 0 && failed == 0, name,
          fmt("%d of %d edits acknowledged, %d failed%s%s; seen from both hosts: %d lost, %d with an old name",
              acked, kProcs * kEdits, failed, first_err.empty() ? "" : " (", first_err.empty() ? "" : (first_err + ")").c_str(),
              lost, stale));
}

// ---- Cases: one address claimed from both hosts at once ------------------------------------

// What a host does to claim the address of one round: 0 claimed (the owner's
// id in id_out), 1 refused as already registered.
using Claim = std::function<int32_t(int host, int round, const std::string &email, char *id_out)>;

// Rounds in which both hosts, having looked the address up first (as a
// server does, so that a cached "not registered" is in play), claim it at
// the same instant. Each round must end with one 0 and one 1, exactly one
// profile with the address on disk, and both hosts' lookups naming it.
void owner_race(const std::string &name, const std::string &ra, const std::string &rb, int rounds,
                const char *email_fmt, const Claim &claim) {
    auto email_of = [&](int r) { return fmt(email_fmt, r); };
    reset_shared();
    auto deadline = Clock::now() + std::chrono::seconds(150);
    std::vector<Proc> ps;
    for (int h = 0; h < 2; ++h) {
        ps.push_back(spawn(h == 0 ? ra : rb, [&, h](int fd) {
            for (int r = 0; r < rounds; ++r) {
                std::string email = email_of(r);
                vault_user_exists(email.c_str());
                if (!barrier(r, 2, deadline)) return 5;
                char id[VAULT_ID_BUFFER_SIZE] = {};
                int32_t rc = claim(h, r, email, id);
                put(fd, fmt("%d %d %s", r, rc, rc == 0 ? id : vault_storage_last_error()));
            }
            return 0;
        }));
    }
    bool ok = collect(ps, 170);
    std::map<int, std::vector<std::pair<int, std::string>>> got;  // round -> (result, id or message)
    for (auto &p : ps)
        for (auto &l : vt::split_lines(p.out)) {
            int r, rc;
            char rest[1100] = {};
            if (std::sscanf(l.c_str(), "%d %d %1099[^\n]", &r, &rc, rest) >= 2) got[r].push_back({rc, rest});
        }
    int good = 0;
    std::string bad;
    for (int r = 0; r < rounds; ++r) {
        std::string email = email_of(r);
        int zeros = 0, ones = 0;
        std::string winner;
        for (auto &[rc, t] : got[r]) {
            if (rc == 0) {
                ++zeros;
                winner = t;
            }
            if (rc == 1) ++ones;
        }
        std::vector<std::string> owners = profiles_with_email(ra, email);
        std::string found[2];
        for (int h = 0; h < 2; ++h) {
            std::string out;
            run_one(h == 0 ? ra : rb, [&](int fd) {
                char id[VAULT_ID_BUFFER_SIZE] = {};
                if (vault_user_find_by_email(email.c_str(), id, nullptr, nullptr, nullptr) != 0) return 1;
                put(fd, id);
                return 0;
            }, out);
            found[h] = vt::split_lines(out).empty() ? "" : vt::split_lines(out)[0];
        }
        bool round_ok = got[r].size() == 2 && zeros == 1 && ones == 1 && owners.size() == 1 &&
                        owners[0] == winner && found[0] == winner && found[1] == winner;
        if (round_ok) ++good;
        else if (bad.empty())
            bad = fmt("; round %d: %zu answers, %d zeros, %d ones, %zu profiles with the address, lookups '%s' / "
                      "'%s'",
                      r, got[r].size(), zeros, ones, owners.size(), found[0].c_str(), found[1].c_str());
    }
    judge(ok && good == rounds, name,
          fmt("%d of %d rounds with exactly one 0 and one owner%s", good, rounds, bad.c_str()));
}

void case_register_race() {
    std::string ra = case_root(opt.a, "register"), rb = case_root(opt.b, "register");
    register_user(ra, "seed@example.com");  // makes the root on the volume first
    owner_race("same e-mail registered from both hosts", ra, rb, scaled(12), "race-%d@example.com",
               [](int, int, const std::string &email, char *id) {
                   return vault_user_create(email.c_str(), "hash", 1, "key", id);
               });
}

void case_email_change_race() {
    const std::string name = "e-mail change racing a registration";
    if (!vault_user_set_email) return skip(name, "this library has no vault_user_set_email");
    const int kRounds = scaled(10);
    std::string ra = case_root(opt.a, "rename"), rb = case_root(opt.b, "rename");
    std::vector<std::string> uids;
    for (int r = 0; r < kRounds; ++r) uids.push_back(register_user(ra, fmt("old-%d@example.com", r)));
    for (auto &u : uids)
        if (u.empty()) return judge(false, name, "registration failed");
    // Host A moves round r's user to the address that host B registers.
    owner_race(name, ra, rb, kRounds, "new-%d@example.com",
               [&](int host, int r, const std::string &email, char *id) {
                   if (host == 1) return vault_user_create(email.c_str(), "hash", 1, "key", id);
                   int32_t rc = vault_user_set_email(uids[r].c_str(), email.c_str());
                   std::snprintf(id, VAULT_ID_BUFFER_SIZE, "%s", uids[r].c_str());
                   return rc;
               });
}

// ---- Case: syncs on one host while the other writes ciphers ------------------------------

constexpr int kSyncIds = 30;

std::string cipher_json(int idx, int64_t rev) {
    return fmt("{\"id\":\"c%02d\",\"rev\":%lld,\"pad\":\"%0200d\"}", idx, static_cast<long long>(rev), idx);
}

void case_sync_while_writing() {
    const std::string name = "syncs on A while B rewrites ciphers";
    // A listed file that vanishes for a while as the other host replaces it
    // is rare: a thousand syncs (fewer on an engine where every sync takes
    // seconds) give it the chance to show. The writer keeps rewriting until
    // the syncs are done.
    const int kSyncs = opt.syncs, kMaxWrites = 1000000;
    std::string ra = case_root(opt.a, "sync"), rb = case_root(opt.b, "sync");
    std::string uid = register_user(ra, "sync@example.com");
    if (uid.empty()) return judge(false, name, "registration failed");
    reset_shared();
    const int kSeconds = std::max(90, 300 * opt.scale / 100);
    auto deadline = Clock::now() + std::chrono::seconds(kSeconds);
    std::vector<Proc> ps;
    // The writer: first every id once, then rewrites round the ids; slot[i]
    // holds the newest acknowledged revision of cipher i.
    ps.push_back(spawn(rb, [&](int fd) {
        int ok_n = 0, err_n = 0;
        for (int w = 0; w < kMaxWrites && !sh->stop.load() && Clock::now() < deadline; ++w) {
            int idx = w % kSyncIds;
            int64_t rev = w + 1;
            if (vault_cipher_save(uid.c_str(), cipher_json(idx, rev).c_str(), nullptr) == 0) {
                sh->slot[idx].store(rev);
                ++ok_n;
                if (w == kSyncIds - 1) sh->go = 1;
            } else {
                ++err_n;
                if (err_n == 1) put(fd, fmt("write error: %s", vault_storage_last_error()));
                if (w < kSyncIds) {
                    sh->stop = 1;  // the reader has nothing to check against
                    return 6;
                }
            }
        }
        put(fd, fmt("writes %d %d", ok_n, err_n));
        return 0;
    }));
    ps.push_back(spawn(ra, [&](int fd) {
        if (!wait_until([] { return sh->go.load() != 0 || sh->stop.load() != 0; }, deadline) || sh->stop.load()) {
            sh->stop = 1;
            return 5;
        }
        int docs = 0, invalid = 0, short_docs = 0, missing = 0, older = 0;
        for (int s = 0; s < kSyncs && Clock::now() < deadline; ++s) {
            int64_t before[kSyncIds];
            for (int i = 0; i < kSyncIds; ++i) before[i] = sh->slot[i].load();
            char *text = nullptr;
            size_t len = 0;
            vs_error("-");  // a sync that passes over a file leaves the read's message
            if (vault_sync_generate_json_alloc(uid.c_str(), &text, &len) != 0) {
                ++invalid;
                put(fd, fmt("sync error: %s", vault_storage_last_error()));
                continue;
            }
            ++docs;
            Doc doc = parse_json(std::string(text, len));
            vault_free(text);
            yyjson_val *arr = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "ciphers") : nullptr;
            if (!yyjson_is_arr(arr)) {
                ++invalid;
                continue;
            }
            int64_t seen[kSyncIds] = {};  // 0: absent
            std::size_t i, n;
            yyjson_val *el;
            yyjson_arr_foreach(arr, i, n, el) {
                int idx = -1;
                std::sscanf(str_member(el, "id").c_str(), "c%d", &idx);
                yyjson_val *rv = yyjson_obj_get(el, "rev");
                if (idx >= 0 && idx < kSyncIds && yyjson_is_int(rv)) seen[idx] = yyjson_get_sint(rv);
            }
            int miss_here = 0;
            for (int k = 0; k < kSyncIds; ++k) {
                if (seen[k] >= before[k]) continue;
                ++miss_here;
                (seen[k] == 0 ? missing : older)++;
            }
            if (miss_here && ++short_docs <= 2) put(fd, fmt("short document after: %s", vault_storage_last_error()));
        }
        sh->stop = 1;
        put(fd, fmt("syncs %d %d %d %d %d", docs, invalid, short_docs, missing, older));
        return 0;
    }));
    bool ok = collect(ps, kSeconds + 20);
    int writes = 0, werr = 0, docs = 0, invalid = 0, short_docs = 0, missing = 0, older = 0;
    std::string notes;
    for (auto &p : ps)
        for (auto &l : vt::split_lines(p.out)) {
            if (std::sscanf(l.c_str(), "writes %d %d", &writes, &werr) == 2) continue;
            if (std::sscanf(l.c_str(), "syncs %d %d %d %d %d", &docs, &invalid, &short_docs, &missing, &older) == 5)
                continue;
            notes += "; " + l;
        }
    for (auto &p : ps)
        if (!WIFEXITED(p.status) || WEXITSTATUS(p.status) != 0) notes += "; a process ended by " + exit_text(p);
    if (docs < kSyncs) notes += fmt("; only %d of %d syncs in %d s", docs, kSyncs, kSeconds);
    judge(ok && docs >= kSyncs && invalid == 0 && short_docs == 0 && writes >= kSyncIds, name,
          fmt("%d documents (%d invalid), %d lacked a cipher acknowledged before the sync began (%d absent, %d "
              "at an older revision); %d writes acknowledged, %d failed%s",
              docs, invalid, short_docs, missing, older, writes, werr, notes.c_str()));
}

// ---- Case: a writer lock taken on one host blocks the other -----------------------------

void case_lock() {
    const std::string name = "a lock on one host blocks the other";
    const int kRounds = 4;
    std::string ra = case_root(opt.a, "lock"), rb = case_root(opt.b, "lock");
    std::string uid = register_user(ra, "lock@example.com");
    if (uid.empty()) return judge(false, name, "registration failed");
    int good = 0;
    std::string bad;
    for (int r = 0; r < kRounds; ++r) {
        reset_shared();
        auto deadline = Clock::now() + std::chrono::seconds(60);
        // Even rounds: A holds, B waits; odd rounds the other way. The waiter
        // takes the lock in rounds 0 and 1 and saves a cipher in 2 and 3.
        bool a_holds = r % 2 == 0;
        bool waiter_saves = r >= 2;
        std::vector<Proc> ps;
        ps.push_back(spawn(a_holds ? ra : rb, [&](int fd) {
            if (vault_user_lock(uid.c_str()) != 0) {
                put(fd, fmt("lock: %s", vault_storage_last_error()));
                sh->slot[0] = -1;  // releases the waiter at once
                return 1;
            }
            sh->slot[0] = 1;  // held
            if (!wait_until([] { return sh->slot[1].load() != 0; }, deadline)) return 5;
            // Time for a wrongly granted lock to show; the verdict is the order.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            sh->slot2[0] = static_cast<int64_t>(sh->seq.fetch_add(1) + 1);
            if (vault_user_unlock(uid.c_str()) != 0) return 1;
            return 0;
        }));
        ps.push_back(spawn(a_holds ? rb : ra, [&](int fd) {
            if (!wait_until([] { return sh->slot[0].load() != 0; }, deadline) || sh->slot[0].load() < 0) return 5;
            sh->slot[1] = 1;  // about to wait
            int32_t rc;
            if (waiter_saves) {
                rc = vault_cipher_save(uid.c_str(), cipher_json(r, 1).c_str(), nullptr);
            } else {
                rc = vault_user_lock(uid.c_str());
            }
            sh->slot2[1] = static_cast<int64_t>(sh->seq.fetch_add(1) + 1);
            if (!waiter_saves && rc == 0) vault_user_unlock(uid.c_str());
            if (rc != 0) put(fd, fmt("waiter: %s", vault_storage_last_error()));
            return rc == 0 ? 0 : 1;
        }));
        bool ok = collect(ps, 70);
        int64_t released = sh->slot2[0].load(), done = sh->slot2[1].load();
        if (ok && released > 0 && done > released) ++good;
        else if (bad.empty())
            bad = fmt("; round %d: the waiter went on %s the release (%s / %s)%s%s", r,
                      done > 0 && done < released ? "before" : "around", exit_text(ps[0]).c_str(),
                      exit_text(ps[1]).c_str(), ps[0].out.c_str(), ps[1].out.c_str());
    }
    judge(good == kRounds, name, fmt("%d of %d rounds: the other host went on only after the release%s", good,
                                     kRounds, bad.c_str()));
}

// ---- Case: a process killed right after acknowledged saves --------------------------------

void case_killed_writer() {
    const std::string name = "writer on A killed after acknowledged saves";
    const int kAcksBeforeKill = std::max(8, scaled(24)), kMax = 400;
    std::string ra = case_root(opt.a, "kill"), rb = case_root(opt.b, "kill");
    std::string uid = register_user(ra, "kill@example.com");
    if (uid.empty()) return judge(false, name, "registration failed");
    auto deadline = Clock::now() + std::chrono::seconds(120);
    // Ciphers and folders in turn, each acknowledged on the pipe right after
    // the call returned 0; the parent kills the writer once it has read
    // enough acknowledgements, so the writer dies in the middle of a save.
    Proc w = spawn(ra, [&](int fd) {
        for (int k = 0; k < kMax; ++k) {
            int32_t rc;
            if (k % 2 == 0) rc = vault_cipher_save(uid.c_str(), cipher_json(k % 100, k).c_str(), nullptr);
            else
                rc = vault_folder_save(uid.c_str(),
                                       fmt("{\"id\":\"f%d\",\"name\":\"n%d\"}", k, k).c_str(), nullptr);
            put(fd, fmt("%d %d", k, rc));
        }
        return 0;
    });
    std::string acks;
    int acked = 0, failed = 0;
    std::set<int> acked_k;
    while (acked < kAcksBeforeKill && Clock::now() < deadline) {
        pollfd pf{w.fd, POLLIN, 0};
        if (poll(&pf, 1, 1000) <= 0) continue;
        char c;
        if (read(w.fd, &c, 1) != 1) break;
        if (c != '\n') {
            acks += c;
            continue;
        }
        int k, rc;
        if (std::sscanf(acks.c_str(), "%d %d", &k, &rc) == 2) {
            if (rc == 0) {
                acked_k.insert(k);
                ++acked;
            } else {
                ++failed;
            }
        }
        acks.clear();
    }
    kill(w.pid, SIGKILL);
    // What the writer acknowledged before it died is still in the pipe.
    std::vector<Proc> ws{w};
    collect(ws, 30);
    for (auto &l : vt::split_lines(acks + ws[0].out)) {
        int k, rc;
        if (std::sscanf(l.c_str(), "%d %d", &k, &rc) == 2 && rc == 0) acked_k.insert(k);
    }
    bool killed = WIFSIGNALED(ws[0].status) && WTERMSIG(ws[0].status) == SIGKILL;
    std::string out;
    run_one(rb, [&](int fd) {
        int missing = 0, wrong = 0;
        std::map<int, int> newest;  // cipher index -> newest acknowledged k
        for (int k : acked_k)
            if (k % 2 == 0) newest[k % 100] = k;
        for (auto &[idx, k] : newest) {
            char *text = nullptr;
            size_t len = 0;
            if (vault_cipher_get_alloc(uid.c_str(), fmt("c%02d", idx).c_str(), &text, &len) != 0) {
                ++missing;
                continue;
            }
            // A save begun after the last acknowledged one may have landed.
            Doc d = parse_json(std::string(text, len));
            vault_free(text);
            yyjson_val *rv = d ? yyjson_obj_get(yyjson_doc_get_root(d.get()), "rev") : nullptr;
            if (!yyjson_is_int(rv) || yyjson_get_sint(rv) < k) ++wrong;
        }
        char *text = nullptr;
        size_t len = 0;
        std::set<std::string> fids;
        if (vault_folders_get_json_alloc(uid.c_str(), &text, &len) == 0) {
            Doc d = parse_json(std::string(text, len));
            vault_free(text);
            std::size_t i, n;
            yyjson_val *el;
            if (d) yyjson_arr_foreach(yyjson_doc_get_root(d.get()), i, n, el) fids.insert(str_member(el, "id"));
        }
        for (int k : acked_k)
            if (k % 2 == 1 && !fids.count(fmt("f%d", k))) ++missing;
        put(fd, fmt("%d %d", missing, wrong));
        return 0;
    }, out);
    int missing = -1, wrong = -1;
    std::sscanf(out.c_str(), "%d %d", &missing, &wrong);
    judge(killed && acked >= kAcksBeforeKill && missing == 0 && wrong == 0, name,
          fmt("%zu saves acknowledged before the kill (%d failed)%s; from B: %d missing, %d older than acknowledged",
              acked_k.size(), failed, killed ? "" : ", the writer was not killed by the signal", missing, wrong));
}

// ---- Case: the other host's writes are seen by this host's next lookup and sync -----------

void case_visibility() {
    const std::string name = "B's writes seen by A's next lookup, get and sync";
    const int kRounds = scaled(8);
    std::string ra = case_root(opt.a, "visible"), rb = case_root(opt.b, "visible");
    std::string uid = register_user(ra, "visible@example.com");
    if (uid.empty()) return judge(false, name, "registration failed");
    reset_shared();
    auto deadline = Clock::now() + std::chrono::seconds(150);
    std::vector<Proc> ps;
    // A, long-lived so that whatever it caches stays: looks, then waits for
    // B's round, then must see it. slot[r] = 1 A has looked, 2 B has written.
    ps.push_back(spawn(ra, [&](int fd) {
        int bad = 0;
        for (int r = 0; r < kRounds; ++r) {
            std::string email = fmt("vis-%d@example.com", r);
            if (vault_user_find_by_email(email.c_str(), nullptr, nullptr, nullptr, nullptr) != 1) {
                ++bad;
                put(fd, fmt("round %d: address found before it was registered", r));
            }
            char *text = nullptr;
            size_t len = 0;
            if (vault_sync_generate_json_alloc(uid.c_str(), &text, &len) == 0) vault_free(text);
            vault_cipher_get(uid.c_str(), "c00");
            sh->slot[r] = 1;
            if (!wait_until([&] { return sh->slot[r].load() >= 2; }, deadline) || sh->slot[r].load() != 2) return 5;
            char id[VAULT_ID_BUFFER_SIZE] = {};
            if (vault_user_find_by_email(email.c_str(), id, nullptr, nullptr, nullptr) != 0 ||
                std::string(id) != sh->text[r]) {
                ++bad;
                put(fd, fmt("round %d: lookup gave '%s', B registered '%s'", r, id, sh->text[r]));
            }
            const char *c = vault_cipher_get(uid.c_str(), "c00");
            Doc cd = parse_json(c ? c : "");
            yyjson_val *rv = cd ? yyjson_obj_get(yyjson_doc_get_root(cd.get()), "rev") : nullptr;
            if (!c) {
                ++bad;
                put(fd, fmt("round %d: get of the rewritten cipher failed: %s", r, vault_storage_last_error()));
            } else if (!yyjson_is_int(rv) || yyjson_get_sint(rv) != r + 1) {
                ++bad;
                put(fd, fmt("round %d: get of the rewritten cipher gave revision %lld, not %d", r,
                            yyjson_is_int(rv) ? static_cast<long long>(yyjson_get_sint(rv)) : -1LL, r + 1));
            }
            if (vault_sync_generate_json_alloc(uid.c_str(), &text, &len) != 0) {
                ++bad;
                put(fd, fmt("round %d: sync failed: %s", r, vault_storage_last_error()));
                continue;
            }
            Doc d = parse_json(std::string(text, len));
            vault_free(text);
            std::map<std::string, int64_t> have;
            std::size_t i, n;
            yyjson_val *el;
            yyjson_val *arr = d ? yyjson_obj_get(yyjson_doc_get_root(d.get()), "ciphers") : nullptr;
            yyjson_arr_foreach(arr, i, n, el) {
                yyjson_val *v = yyjson_obj_get(el, "rev");
                have[str_member(el, "id")] = yyjson_is_int(v) ? yyjson_get_sint(v) : -1;
            }
            bool round_ok = have.count("c00") && have["c00"] == r + 1 && have.count(fmt("c%02d", r + 10)) &&
                            (r == 0 || !have.count(fmt("c%02d", r + 9)));
            if (!round_ok) {
                ++bad;
                put(fd, fmt("round %d: sync did not show B's new, rewritten and trashed ciphers", r));
            }
        }
        put(fd, fmt("bad %d", bad));
        return 0;
    }));
    // B: registers the address, saves a new cipher, rewrites c00 and trashes
    // the previous round's new one.
    ps.push_back(spawn(rb, [&](int fd) {
        for (int r = 0; r < kRounds; ++r) {
            if (!wait_until([&] { return sh->slot[r].load() == 1; }, deadline)) return 5;
            char id[VAULT_ID_BUFFER_SIZE] = {};
            if (vault_user_create(fmt("vis-%d@example.com", r).c_str(), "h", 1, "k", id) != 0 ||
                vault_cipher_save(uid.c_str(), cipher_json(r + 10, 1).c_str(), nullptr) != 0 ||
                vault_cipher_save(uid.c_str(), cipher_json(0, r + 1).c_str(), nullptr) != 0 ||
                (r > 0 && vault_cipher_delete(uid.c_str(), fmt("c%02d", r + 9).c_str(), 0) != 0)) {
                put(fd, fmt("round %d: B's write failed: %s", r, vault_storage_last_error()));
                sh->slot[r] = 3;  // releases A at once
                return 1;
            }
            std::snprintf(sh->text[r], sizeof sh->text[r], "%s", id);
            sh->slot[r] = 2;
        }
        return 0;
    }));
    bool ok = collect(ps, 170);
    int bad = -1;
    std::string notes;
    for (auto &p : ps)
        for (auto &l : vt::split_lines(p.out))
            if (std::sscanf(l.c_str(), "bad %d", &bad) != 1) notes += "; " + l;
    judge(ok && bad == 0, name, fmt("%d of %d rounds seen whole%s", bad < 0 ? 0 : kRounds - bad, kRounds, notes.c_str()));
}

// ---- Case: registered on one host, the first login on the other -----------------------------

// The shim beside the driver in the build tree, or empty.
std::string shim_path() {
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "";
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/'));
    std::string path = dir + "/../shim/libvshim.so";
    return access(path.c_str(), R_OK) == 0 ? path : "";
}

// One lookup in a fresh process on root, as a server that has just started
// answers its first login: the driver run again with "login", under the
// shim when there is one (which then counts the profiles it opens).
// "<result> <id> <profiles opened, or -1 uncounted>", or empty.
std::string first_login(const std::string &root, const std::string &email, const std::string &shim) {
    int p[2];
    if (pipe(p) != 0) return "";
    pid_t pid = fork();
    if (pid < 0) return "";
    if (pid == 0) {
        dup2(p[1], 1);
        close(p[0]);
        close(p[1]);
        if (!shim.empty()) {
            setenv("LD_PRELOAD", shim.c_str(), 1);
            setenv("VSHIM_SCOPE", "/profile.json", 1);
        }
        alarm(120);
        execl("/proc/self/exe", "vs_dfs_driver", "login", "--root", root.c_str(), "--email", email.c_str(),
              "--cache", opt.cache.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(p[1]);
    std::string out;
    char buf[512];
    for (ssize_t got; (got = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(got));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    auto lines = vt::split_lines(out);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && lines.size() == 1 ? lines[0] : "";
}

// A directory's stamp as one host sees it, for a failure's detail: what
// the on-disk part of the index is validated by.
std::string stat_text(const std::string &path) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) return "(" + std::string(std::strerror(errno)) + ")";
    return fmt("dev %llu ino %llu mtime %lld.%09ld ctime %lld.%09ld nlink %llu",
               static_cast<unsigned long long>(sb.st_dev), static_cast<unsigned long long>(sb.st_ino),
               static_cast<long long>(sb.st_mtim.tv_sec), sb.st_mtim.tv_nsec,
               static_cast<long long>(sb.st_ctim.tv_sec), sb.st_ctim.tv_nsec,
               static_cast<unsigned long long>(sb.st_nlink));
}

int login() {
    apply_cache_setting();
    // No in-memory index (a small store would be indexed at its first
    // lookup): with the caches on, only the on-disk part can answer.
    if (opt.cache == "on" && vault_storage_set_index_limit) vault_storage_set_index_limit(0);
    if (vault_storage_init(opt.root.c_str()) != 0) return 3;
    if (vshim_calls) vshim_calls("open");  // counts restart with the scope the shim saw first
    char id[VAULT_ID_BUFFER_SIZE] = {};
    int32_t rc = vault_user_find_by_email(opt.email.c_str(), id, nullptr, nullptr, nullptr);
    long opened = vshim_calls ? static_cast<long>(vshim_calls("open")) : -1;
    std::printf("%d %s %ld\n", rc, rc == 0 ? id : "-", opened);
    vault_storage_cleanup();
    return 0;
}

void case_first_login() {
    const std::string name = "registered on A, the first login of a fresh process on B";
    const int kUsers = scaled(24);
    std::string ra = case_root(opt.a, "login"), rb = case_root(opt.b, "login");
    std::vector<std::string> ids;
    std::string out;
    run_one(ra, [&](int fd) {
        for (int u = 0; u < kUsers; ++u) {
            char id[VAULT_ID_BUFFER_SIZE] = {};
            if (vault_user_create(fmt("login-%d@example.com", u).c_str(), "h", 1, "k", id) != 0) {
                put(fd, std::string("create: ") + vault_storage_last_error());
                return 1;
            }
            put(fd, id);
        }
        return 0;
    }, out);
    ids = vt::split_lines(out);
    if (static_cast<int>(ids.size()) != kUsers) return judge(false, name, "registration failed: " + out);
    const std::string shim = shim_path();
    // With the caches on (and no in-memory index), the answer comes from
    // the index's on-disk part:
    // the profile of the match is read, and no other (a scan would read
    // every profile before the match, and all of them for an absent
    // address). With them off, the lookup is the scan itself.
    const bool on_disk = opt.cache == "on";
    int good = 0;
    std::string bad;
    auto check = [&](const std::string &email, const std::string &want_id) {
        std::string line = first_login(rb, email, shim);
        int rc = -9;
        char id[64] = {};
        long opened = -2;
        if (std::sscanf(line.c_str(), "%d %63s %ld", &rc, id, &opened) != 3) opened = -2;
        const bool found_right = want_id.empty() ? rc == 1 : rc == 0 && want_id == id;
        const long most = on_disk ? (want_id.empty() ? 0 : 1) : kUsers;
        const bool reads_ok = opened == -1 || (opened >= 0 && opened <= most);
        if (found_right && reads_ok) {
            ++good;
        } else if (bad.empty()) {
            bad = fmt("; %s: got '%s' (want %s, at most %ld profiles read)", email.c_str(), line.c_str(),
                      want_id.empty() ? "not found" : want_id.c_str(), most);
        }
    };
    for (int u = 0; u < kUsers; u += std::max(1, kUsers / 6)) check(fmt("LOGIN-%d@example.com", u), ids[u]);
    check("nobody-here@example.com", "");
    const int checks = (kUsers + std::max(1, kUsers / 6) - 1) / std::max(1, kUsers / 6) + 1;
    if (good != checks)
        for (const char *dir : {"/users", "/users/.store/emails"})
            bad += fmt("; %s from A: %s, from B: %s", dir, stat_text(ra + dir).c_str(), stat_text(rb + dir).c_str());
    judge(good == checks, name,
          fmt("%d of %d first logins right%s%s", good, checks,
              shim.empty() ? " (shim not built: profile reads not counted)" : "", bad.c_str()));
}

// ---- Cost per operation --------------------------------------------------------------------

int bench() {
    std::string root = opt.root + "/bench-" + std::to_string(getpid());
    std::string out;
    bool ok = run_one(root, [&](int fd) {
        const int kSaves = 100, kGets = 200, kUsers = 20, kLookups = 100, kSyncs = 20, kFolders = 50;
        char uid[VAULT_ID_BUFFER_SIZE] = {};
        for (int u = 0; u < kUsers; ++u) {
            char id[VAULT_ID_BUFFER_SIZE];
            if (vault_user_create(fmt("bench-%d@example.com", u).c_str(), "h", 1, "k", id) != 0) return 1;
            if (u == 0) std::strcpy(uid, id);
        }
        auto per_op = [](Clock::time_point t, int n) { return seconds_since(t) * 1e6 / n; };
        auto t = Clock::now();
        for (int i = 0; i < kSaves; ++i)
            if (vault_cipher_save(uid, cipher_json(i, 1).c_str(), nullptr) != 0) return 1;
        put(fd, fmt("cipher_save %.1f", per_op(t, kSaves)));
        t = Clock::now();
        for (int i = 0; i < kGets; ++i)
            if (!vault_cipher_get(uid, fmt("c%02d", i % kSaves).c_str())) return 1;
        put(fd, fmt("cipher_get %.1f", per_op(t, kGets)));
        t = Clock::now();
        for (int i = 0; i < kLookups; ++i)
            if (vault_user_find_by_email(fmt("bench-%d@example.com", i % kUsers).c_str(), nullptr, nullptr,
                                         nullptr, nullptr) != 0)
                return 1;
        put(fd, fmt("lookup_of_%d_users %.1f", kUsers, per_op(t, kLookups)));
        t = Clock::now();
        for (int i = 0; i < kSyncs; ++i) {
            char *text = nullptr;
            size_t len = 0;
            if (vault_sync_generate_json_alloc(uid, &text, &len) != 0) return 1;
            vault_free(text);
        }
        put(fd, fmt("sync_of_%d_ciphers %.1f", kSaves, per_op(t, kSyncs)));
        t = Clock::now();
        for (int i = 0; i < kFolders; ++i)
            if (vault_folder_save(uid, fmt("{\"id\":\"f%d\",\"name\":\"n\"}", i).c_str(), nullptr) != 0) return 1;
        put(fd, fmt("folder_save %.1f", per_op(t, kFolders)));
        return 0;
    }, out, 280);
    std::fputs(out.c_str(), stdout);
    if (!ok) std::fprintf(stderr, "bench failed on %s\n", root.c_str());
    return ok ? 0 : 1;
}

// The file system alone, without the library: host B replaces files (a
// temporary sibling renamed over the name) while host A lists the directory
// and opens and reads every name; counts how often a listed name cannot be
// opened or read, by reason.
int probe() {
    const int kFiles = 30, kRounds = 60;
    std::string dir_a = opt.a + "/probe-" + std::to_string(getpid()), dir_b = opt.b + dir_a.substr(opt.a.size());
    if (mkdir(dir_a.c_str(), 0700) != 0) return 1;
    // Each file holds the revision it was written with; slot[i] the newest
    // one whose replacement has returned.
    auto body = [](int64_t rev) { return fmt("%012lld%0188d", static_cast<long long>(rev), 0); };
    reset_shared();
    for (int i = 0; i < kFiles; ++i) {
        std::string b = body(1);
        if (vs_atomic_write(fmt("%s/f%02d", dir_a.c_str(), i).c_str(), b.data(), b.size()) != 0) return 1;
        sh->slot[i] = 1;
    }
    auto deadline = Clock::now() + std::chrono::seconds(60);
    std::vector<Proc> ps;
    ps.push_back(spawn(dir_b, [&](int) {
        for (int w = 0; w < 100000 && !sh->stop.load() && Clock::now() < deadline; ++w) {
            std::string b = body(w + 2);
            if (vs_atomic_write(fmt("%s/f%02d", dir_b.c_str(), w % kFiles).c_str(), b.data(), b.size()) == 0) {
                sh->slot[w % kFiles] = w + 2;
                sh->slot2[0].fetch_add(1);
            }
        }
        return 0;
    }));
    ps.push_back(spawn(dir_a, [&](int fd) {
        long opens = 0, enoent = 0, estale = 0, other = 0, read_err = 0, read_stale = 0, old = 0;
        std::string other_reasons;  // the other failures, by errno name
        auto note = [&](const char *what) {
            if (other_reasons.size() < 200) other_reasons += fmt(" %s:%s", what, strerrorname_np(errno));
        };
        // Until the other host has replaced files often enough to count, too.
        for (int r = 0; (r < kRounds || sh->slot2[0].load() < 10) && r < 100 * kRounds && Clock::now() < deadline;
             ++r) {
            DIR *d = opendir(dir_a.c_str());
            if (!d) return 1;
            std::vector<std::string> names;
            while (dirent *e = readdir(d))
                if (e->d_name[0] == 'f' && !std::strstr(e->d_name, ".tmp.")) names.push_back(e->d_name);
            closedir(d);
            for (auto &n : names) {
                ++opens;
                int idx = std::atoi(n.c_str() + 1);
                int64_t before = idx >= 0 && idx < kFiles ? sh->slot[idx].load() : 0;
                int f = open((dir_a + "/" + n).c_str(), O_RDONLY | O_CLOEXEC);
                if (f < 0) {
                    if (errno != ENOENT && errno != ESTALE) note("open");
                    (errno == ENOENT ? enoent : errno == ESTALE ? estale : other)++;
                    continue;
                }
                char buf[512] = {};
                ssize_t got = read(f, buf, sizeof buf - 1);
                if (got < 0) {
                    if (errno != ESTALE) note("read");
                    (errno == ESTALE ? read_stale : read_err)++;
                }
                else if (std::atoll(buf) < before) ++old;
                close(f);
            }
        }
        sh->stop = 1;
        put(fd, fmt("INFO %s file system alone: %ld opens of listed names while the other host replaced files "
                    "%lld times: %ld ENOENT, %ld "
                    "ESTALE, %ld other; reads %ld ESTALE, %ld other (%.1f %% in all); %ld read an older text than "
                    "acknowledged before the open (%.1f %%)%s%s",
                    opt.label.c_str(), opens, static_cast<long long>(sh->slot2[0].load()), enoent, estale, other,
                    read_stale, read_err,
                    opens ? 100.0 * (enoent + estale + other + read_err + read_stale) / opens : 0.0, old,
                    opens ? 100.0 * old / opens : 0.0, other_reasons.empty() ? "" : "; other:",
                    other_reasons.c_str()));
        return 0;
    }));
    bool ok = collect(ps, 150);
    for (auto &p : ps) std::fputs(p.out.c_str(), stdout);
    return ok ? 0 : 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: vs_dfs_driver cases --a DIR --b DIR [--cache on|off] [--label TEXT] [--scale PERCENT]\n"
                 "                          [--syncs N]\n"
                 "       vs_dfs_driver bench --root DIR [--cache on|off]\n"
                 "       vs_dfs_driver probe --a DIR --b DIR [--label TEXT]\n"
                 "       vs_dfs_driver login --root DIR --email TEXT [--cache on|off]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    std::string cmd = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--a") opt.a = v;
        else if (k == "--b") opt.b = v;
        else if (k == "--root") opt.root = v;
        else if (k == "--cache") opt.cache = v;
        else if (k == "--label") opt.label = v;
        else if (k == "--email") opt.email = v;
        else if (k == "--scale") opt.scale = std::atoi(v.c_str());
        else if (k == "--syncs") opt.syncs = std::atoi(v.c_str());
        else return usage();
    }
    if ((opt.cache != "on" && opt.cache != "off") || opt.scale < 1 || opt.scale > 100 || opt.syncs < 1 ||
        opt.syncs > 100000)
        return usage();
    void *m = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return 2;
    sh = static_cast<Shared *>(m);
    if (cmd == "bench") return opt.root.empty() ? usage() : bench();
    if (cmd == "probe") return opt.a.empty() || opt.b.empty() ? usage() : probe();
    if (cmd == "login") return opt.root.empty() || opt.email.empty() ? usage() : login();
    if (cmd != "cases" || opt.a.empty() || opt.b.empty()) return usage();
    std::printf("-- %s (%s)\n", opt.label.c_str(), cache_note());
    for (void (*run)() : {case_folders, case_register_race, case_email_change_race, case_sync_while_writing,
                          case_lock, case_killed_writer, case_visibility, case_first_login}) {
        g_case_start = Clock::now();
        run();
    }
    std::printf("%d passed, %d failed, %d skipped\n", g_passed, g_failed, g_skipped);
    return g_failed ? 1 : 0;
}
