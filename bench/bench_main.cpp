// The storage library against its floor (minimal hand-written code on the
// same files) and against an SQLite store, case by case in one run; at the
// end a table of the ratios and the complexity fits.
//
// Own flags (the rest goes to Google Benchmark):
//   --vs_data_dir=PATH  where the data set is built (default: build dir)
//   --vs_quick          smaller stores, for runs that only prove it works
//   --vs_keep_data      leave the data set on disk afterwards
//   --vs_scale=on|off|only  the cases at scale (scale.h) after the others,
//                       not at all, or alone
//   --vs_users=1000,10000,...  the store sizes of the scale cases
//   --vs_items=100,1000,...    the vault sizes of the scale cases
//   --vs_case_seconds=S, --vs_case_budget=S  how long a scale case runs
//                       at least (with 3 iterations) and at most
//   --vs_plot_dir=PATH  where the curves' data and gnuplot scripts go
//   --vs_writes=on|off|only  the write cases (writes.h) after the cases
//                       above, not at all, or alone
#include "data.h"
#include "heap_count.h"
#include "minimal.h"
#include "peer.h"
#include "report.h"
#include "scale.h"
#include "vault_storage.h"
#include "writes.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#ifndef VS_BENCH_DATA_DIR
#define VS_BENCH_DATA_DIR "bench-data"
#endif
#ifndef VS_BENCH_PLOT_DIR
#define VS_BENCH_PLOT_DIR "plots"
#endif
#ifndef VS_BENCH_SHIM
#define VS_BENCH_SHIM ""
#endif

namespace {

using bench::data;
using benchmark::State;

constexpr char kAbsent[] = "nobody@example.org";
constexpr int kPoolThreads = 8;

// Ids of "new" documents: unique across every save case of the run.
std::atomic<uint64_t> g_new_id{1};

std::string user_dir(const std::string &root, const std::string &uid) {
    return root + "/users/" + uid;
}

void skip(State &st, const std::string &why) { st.SkipWithError(why.c_str()); }

std::size_t index_of(const std::vector<std::size_t> &v, std::size_t x) {
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] == x) return i;
    return v.size();
}

// ---- Paired cases ------------------------------------------------------------
// The machine and its disk do not run at one speed: other work comes and
// goes, and fsync latency wanders by tens of per cent from one second to the
// next. So ours and the floor run in the same iterations, alternating which
// goes first, and each side's mean time is reported as the counters
// "ours_us" and "floor_us": both meet the same machine at the same moments.
// The iteration time Google Benchmark reports (and fits) is ours.

struct Nothing {
    void operator()() const {}
};

// `after` runs, untimed, after each side's turn.
template <typename Ours, typename Floor, typename After = Nothing>
void paired(State &st, Ours ours, Floor floor_side, After after = {}) {
    using Clock = std::chrono::steady_clock;
    double spent[2] = {0, 0};
    uint64_t k = 0;
    for (auto _ : st) {
        bool ours_first = (k++ & 1) == 0;
        double took[2] = {0, 0};
        for (int turn = 0; turn < 2; ++turn) {
            int side = (turn == 0) == ours_first ? 0 : 1;
            auto t0 = Clock::now();
            const char *failure = side == 0 ? ours() : floor_side();
            took[side] = std::chrono::duration<double>(Clock::now() - t0).count();
            if (failure) return skip(st, failure);
            after();
        }
        st.SetIterationTime(took[0]);
        spent[0] += took[0];
        spent[1] += took[1];
    }
    st.counters["ours_us"] = 1e6 * spent[0] / static_cast<double>(st.iterations());
    st.counters["floor_us"] = 1e6 * spent[1] / static_cast<double>(st.iterations());
}

// The same with any number of sides, each with a name (its counter is
// "<name>_us"), in the same iterations, the order rotating. A side may time
// itself (work done in another process): it then sets `own` to its seconds.
// `before` runs, untimed, at the start of each iteration; a side's `after`
// after its turn. The reported iteration time is the first side's.
struct Side {
    std::string name;
    std::function<const char *(double &own)> run;
    std::function<void()> after = {};
};

void sided(State &st, const std::vector<Side> &sides, const std::function<void()> &before = {}) {
    using Clock = std::chrono::steady_clock;
    const std::size_t n = sides.size();
    std::vector<double> spent(n, 0.0), took(n, 0.0);
    uint64_t k = 0;
    for (auto _ : st) {
        if (before) before();
        for (std::size_t turn = 0; turn < n; ++turn) {
            std::size_t i = (turn + k) % n;
            double own = -1;
            auto t0 = Clock::now();
            const char *failure = sides[i].run(own);
            took[i] = own >= 0 ? own : std::chrono::duration<double>(Clock::now() - t0).count();
            if (failure) return skip(st, sides[i].name + ": " + failure);
            if (sides[i].after) sides[i].after();
        }
        ++k;
        st.SetIterationTime(took[0]);
        for (std::size_t i = 0; i < n; ++i) spent[i] += took[i];
    }
    for (std::size_t i = 0; i < n; ++i)
        st.counters[sides[i].name + "_us"] = 1e6 * spent[i] / static_cast<double>(st.iterations());
}

// The library's caches on (the default limit) or off. The cases that
// measure the file work itself run with them off; the cases of the caches
// set them on.
void caching(bool on) { vault_storage_set_cache_limit(on ? VAULT_STORAGE_CACHE_DEFAULT_LIMIT : 0); }

// Waits (untimed) until the stamps of the given paths are older than the
// file system's timestamp granularity as the caches judge it, so that a
// case measures reads of a store that is not being written at that moment
// (other cases write these directories just before).
void settle(const std::vector<std::string> &paths) {
    using namespace std::chrono;
    for (const auto &p : paths) {
        struct stat sb;
        if (stat(p.c_str(), &sb) != 0) continue;
        auto ns = [](const timespec &t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; };
        int64_t grain = sb.st_mtim.tv_nsec == 0 && sb.st_ctim.tv_nsec == 0 ? 2'100'000'000 : 150'000'000;
        int64_t ready = std::max(ns(sb.st_mtim), ns(sb.st_ctim)) + grain;
        int64_t now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
        if (ready > now) std::this_thread::sleep_for(nanoseconds(ready - now));
    }
}

// Settles a user's directories, then syncs once: the cache then holds a
// document it may serve unchecked.
bool warm_sync(const std::string &uid) {
    const std::string dir = user_dir(data().ops, uid);
    settle({dir, dir + "/ciphers", data().ops + "/users"});
    for (int i = 0; i < 2; ++i) {
        char *text = nullptr;
        std::size_t len = 0;
        if (vault_sync_generate_json_alloc(uid.c_str(), &text, &len) != 0) return false;
        vault_free(text);
    }
    return true;
}

// ---- Save and get ------------------------------------------------------------

// The saves of all three sides run in the same iterations: a durable write
// waits for the disk, whose latency wanders from one second to the next.
void save_new_pair(State &st) {
    bench::use_root(data().ops);
    const char *uid = data().writer.id.c_str();
    std::string dir = user_dir(data().ops, data().writer.id), doc = data().cipher;
    char id[VAULT_ID_BUFFER_SIZE] = {};
    peer::Store store(data().ops_db);
    sided(st, {
        {"ours", [&](double &) -> const char * {
             bench::patch_id(doc, g_new_id++);
             return vault_cipher_save(uid, doc.c_str(), id) == 0 ? nullptr : vault_storage_last_error();
         }},
        {"floor", [&](double &) -> const char * {
             bench::patch_id(doc, g_new_id++);
             std::memcpy(id, doc.data() + bench::kIdOffset, 36);
             return minimal::cipher_save(dir, id, doc.data(), doc.size()) == 0 ? nullptr : "write";
         }},
        {"peer", [&](double &) -> const char * {
             bench::patch_id(doc, g_new_id++);
             return store.cipher_save(uid, doc.c_str()) == 0 ? nullptr : "insert";
         }},
    });
}

void save_replace_pair(State &st) {
    bench::use_root(data().ops);
    const char *uid = data().writer.id.c_str();
    std::string dir = user_dir(data().ops, data().writer.id);
    const char *cid = data().writer.cipher_ids[0].c_str();
    bench::Edits doc(data().cipher);
    peer::Store store(data().ops_db);
    sided(st, {
        {"ours", [&](double &) -> const char * {
             return vault_cipher_save(uid, doc.next(), nullptr) == 0 ? nullptr : vault_storage_last_error();
         }},
        {"floor", [&](double &) -> const char * {
             const char *text = doc.next();
             return minimal::cipher_save(dir, cid, text, doc.text().size()) == 0 ? nullptr : "write";
         }},
        {"peer", [&](double &) -> const char * {
             return store.cipher_save(uid, doc.next()) == 0 ? nullptr : "insert";
         }},
    });
}

void get_pair(State &st) {
    bench::use_root(data().ops);
    const char *uid = data().writer.id.c_str();
    std::string dir = user_dir(data().ops, data().writer.id);
    const auto &ids = data().writer.cipher_ids;
    std::size_t i = 0, j = 0, len = 0;
    paired(
        st,
        [&]() -> const char * {
            const char *text = vault_cipher_get(uid, ids[i++ % ids.size()].c_str());
            benchmark::DoNotOptimize(text);
            return text && *text ? nullptr : vault_storage_last_error();
        },
        [&]() -> const char * {
            const char *text = minimal::cipher_get(dir, ids[j++ % ids.size()].c_str(), &len);
            benchmark::DoNotOptimize(text);
            return text ? nullptr : "read";
        });
}

void get_peer(State &st) {
    peer::Store store(data().ops_db);
    const auto &ids = data().writer.cipher_ids;
    std::size_t i = 0;
    for (auto _ : st) {
        const char *text =
            store.cipher_get(data().writer.id.c_str(), ids[i++ % ids.size()].c_str());
        if (!text) return skip(st, "select");
        benchmark::DoNotOptimize(text);
    }
}

// ---- Sync --------------------------------------------------------------------

const bench::User &sync_user(std::size_t n) {
    return data().sync_users[index_of(data().sync_sizes, n)];
}

// Before timing, the floor is checked to build the very document the
// library builds, so that both sides are known to do the same work.
const char *same_document(const bench::User &u, const std::string &dir) {
    char *ours = nullptr;
    std::size_t ours_len = 0, len = 0;
    char *text = minimal::sync(dir, &len);
    bool same = vault_sync_generate_json_alloc(u.id.c_str(), &ours, &ours_len) == 0 && text &&
                len == ours_len && std::memcmp(text, ours, len) == 0;
    std::free(text);
    vault_free(ours);
    return same ? nullptr : "the floor's sync document differs from the library's";
}

const char *floor_sync(const std::string &dir) {
    std::size_t len = 0;
    char *text = minimal::sync(dir, &len);
    bool ok = text != nullptr;
    std::free(text);
    return ok ? nullptr : "sync";
}

void sync_pair(State &st) {
    bench::use_root(data().ops);
    caching(false);
    std::size_t n = static_cast<std::size_t>(st.range(0));
    const bench::User &u = sync_user(n);
    std::string dir = user_dir(data().ops, u.id);
    if (const char *why = same_document(u, dir)) return skip(st, why);
    paired(
        st,
        [&]() -> const char * {
            const char *text = vault_sync_generate_json(u.id.c_str());
            benchmark::DoNotOptimize(text);
            return text ? nullptr : vault_storage_last_error();
        },
        [&] { return floor_sync(dir); });
    st.SetComplexityN(static_cast<int64_t>(n));
}

void sync_alloc_pair(State &st) {
    bench::use_root(data().ops);
    caching(false);
    std::size_t n = static_cast<std::size_t>(st.range(0));
    const bench::User &u = sync_user(n);
    std::string dir = user_dir(data().ops, u.id);
    if (const char *why = same_document(u, dir)) return skip(st, why);
    std::size_t len = 0;
    paired(
        st,
        [&]() -> const char * {
            char *text = nullptr;
            if (vault_sync_generate_json_alloc(u.id.c_str(), &text, &len) != 0)
                return vault_storage_last_error();
            vault_free(text);
            return nullptr;
        },
        [&] { return floor_sync(dir); });
    st.counters["doc_bytes"] = static_cast<double>(len);
    st.SetComplexityN(static_cast<int64_t>(n));
}

void sync_peer(State &st) {
    peer::Store store(data().ops_db);
    std::size_t n = static_cast<std::size_t>(st.range(0));
    const char *uid = sync_user(n).id.c_str();
    for (auto _ : st) {
        std::size_t len = 0;
        char *text = store.sync(uid, &len);
        if (!text) return skip(st, "sync");
        std::free(text);
    }
    st.SetComplexityN(static_cast<int64_t>(n));
}

// ---- Peak heap of a large sync -------------------------------------------------

// The result is released with `release` after counting stops: the caller's
// document is part of the peak, but its release is not.
template <typename F>
void heap_case(State &st, F run, void (*release)(void *)) {
    if (!heap::available()) return skip(st, "heap counting is off in sanitizer builds");
    double peak = 0, doc = 0;
    for (auto _ : st) {
        heap::start();
        std::size_t len = 0;
        char *text = run(&len);
        double p = static_cast<double>(heap::stop());
        if (!text) return skip(st, "sync");
        release(text);
        peak = std::max(peak, p);
        doc = static_cast<double>(len);
    }
    st.counters["peak_bytes"] = peak;
    st.counters["doc_bytes"] = doc;
    st.counters["peak_per_doc"] = peak / doc;
}

void heap_ours(State &st) {
    bench::use_root(data().ops);
    caching(false);
    const char *uid = sync_user(static_cast<std::size_t>(st.range(0))).id.c_str();
    heap_case(
        st,
        [&](std::size_t *len) -> char * {
            char *text = nullptr;
            return vault_sync_generate_json_alloc(uid, &text, len) == 0 ? text : nullptr;
        },
        vault_free);
}

void heap_floor(State &st) {
    std::string dir = user_dir(data().ops, sync_user(static_cast<std::size_t>(st.range(0))).id);
    heap_case(
        st, [&](std::size_t *len) { return minimal::sync(dir, len); }, std::free);
}

void heap_peer(State &st) {
    peer::Store store(data().ops_db);
    const char *uid = sync_user(static_cast<std::size_t>(st.range(0))).id.c_str();
    heap_case(
        st, [&](std::size_t *len) { return store.sync(uid, len); }, std::free);
}

// ---- A pool of threads -----------------------------------------------------------
// One unit of work on one user: a save replacing a cipher, eight gets and a
// sync of the user's 50 ciphers. The read-only pool leaves the save out, to
// show the scaling of the library's own work apart from the disk's.

// Each thread edits its own copies of the users' documents.
struct PoolDocs {
    std::vector<bench::Edits> docs;
    PoolDocs() {
        for (const auto &d : data().pool_docs) docs.emplace_back(d);
    }
};

struct LibraryWork : PoolDocs {
    bool unit(std::size_t user, uint64_t k, bool save) {
        const bench::User &u = data().pool[user];
        if (save && vault_cipher_save(u.id.c_str(), docs[user].next(), nullptr) != 0) return false;
        for (int j = 0; j < 8; ++j) {
            const std::string &cid = u.cipher_ids[(k * 8 + j) % u.cipher_ids.size()];
            if (!vault_cipher_get(u.id.c_str(), cid.c_str())) return false;
        }
        return vault_sync_generate_json(u.id.c_str()) != nullptr;
    }
};

struct FloorWork : PoolDocs {
    bool unit(std::size_t user, uint64_t k, bool save) {
        const bench::User &u = data().pool[user];
        std::string dir = user_dir(data().ops, u.id);
        if (save) {
            const char *doc = docs[user].next();
            std::size_t n = docs[user].text().size();
            if (minimal::cipher_save(dir, u.cipher_ids[0].c_str(), doc, n) != 0) return false;
        }
        std::size_t len = 0;
        for (int j = 0; j < 8; ++j) {
            const std::string &cid = u.cipher_ids[(k * 8 + j) % u.cipher_ids.size()];
            if (!minimal::cipher_get(dir, cid.c_str(), &len)) return false;
        }
        char *text = minimal::sync(dir, &len);
        bool ok = text != nullptr;
        std::free(text);
        return ok;
    }
};

struct PeerWork : PoolDocs {
    peer::Store store{data().ops_db};
    bool unit(std::size_t user, uint64_t k, bool save) {
        const bench::User &u = data().pool[user];
        if (save && store.cipher_save(u.id.c_str(), docs[user].next()) != 0) return false;
        for (int j = 0; j < 8; ++j) {
            const std::string &cid = u.cipher_ids[(k * 8 + j) % u.cipher_ids.size()];
            if (!store.cipher_get(u.id.c_str(), cid.c_str())) return false;
        }
        std::size_t len = 0;
        char *text = store.sync(u.id.c_str(), &len);
        bool ok = text != nullptr;
        std::free(text);
        return ok;
    }
};

// With several threads each works on the user of its index; alone, a thread
// goes round all eight users, so that both do the same work per unit.
template <typename Work, bool Save = true>
void pool_case(State &st) {
    if (st.thread_index() == 0) {
        bench::use_root(data().ops);
        caching(false);
    }
    Work work;
    const bool alone = st.threads() == 1;
    uint64_t k = 0;
    for (auto _ : st) {
        std::size_t user = alone ? k % kPoolThreads : static_cast<std::size_t>(st.thread_index());
        if (!work.unit(user, k++, Save)) return skip(st, "pool unit failed");
    }
}

// ---- Lookup and registration -------------------------------------------------------

std::size_t lookup_index(State &st) {
    return index_of(data().user_counts, static_cast<std::size_t>(st.range(0)));
}

void lookup_pair(State &st) {
    const std::string &root = data().lookup[lookup_index(st)];
    bench::use_root(root);
    caching(false);
    std::string users = root + "/users";
    char id[VAULT_ID_BUFFER_SIZE], hash[VAULT_HASH_BUFFER_SIZE], key[VAULT_KEY_BUFFER_SIZE];
    uint32_t kdf = 0;
    paired(
        st,
        [&]() -> const char * {
            return vault_user_find_by_email(kAbsent, id, &kdf, hash, key) == 1
                       ? nullptr
                       : "the absent e-mail was found";
        },
        [&]() -> const char * {
            return minimal::find_by_email(users, kAbsent) == 1 ? nullptr : "found";
        });
    st.SetComplexityN(st.range(0));
}

void lookup_peer(State &st) {
    peer::Store store(data().lookup_db[lookup_index(st)]);
    for (auto _ : st)
        if (store.find_by_email(kAbsent) != 1) return skip(st, "found");
    st.SetComplexityN(st.range(0));
}

// Each registration is undone outside the timed part, so that every one
// meets the same U users.
struct NewUser {
    char email[64];
    std::string hash, key;
    NewUser() {
        bench::Rng rng(77);
        hash = bench::b64(rng, 32);
        key = bench::enc(rng, 64);
    }
    const char *next() {
        std::snprintf(email, sizeof email, "new%08llu@example.org",
                      static_cast<unsigned long long>(g_new_id++));
        return email;
    }
};

// With the caches on, as a server runs: the duplicate check asks the e-mail
// index. All three sides in the same iterations (each writes durably).
void register_pair(State &st) {
    const std::string &root = data().lookup[lookup_index(st)];
    bench::use_root(root);
    caching(true);
    NewUser nu;
    char id[VAULT_ID_BUFFER_SIZE];
    if (vault_user_exists(kAbsent) != 0) return skip(st, "the absent e-mail was found");
    peer::Store store(data().lookup_db[lookup_index(st)]);
    auto undo_dir = [&] { bench::remove_tree(user_dir(root, id)); };
    sided(st, {
        {"ours", [&](double &) -> const char * {
             int rc = vault_user_create(nu.next(), nu.hash.c_str(), 600000, nu.key.c_str(), id);
             return rc == 0 ? nullptr : vault_storage_last_error();
         }, undo_dir},
        {"floor", [&](double &) -> const char * {
             int rc = minimal::create_user(root, nu.next(), nu.hash.c_str(), 600000, nu.key.c_str(), id);
             return rc == 0 ? nullptr : "create";
         }, undo_dir},
        {"peer", [&](double &) -> const char * {
             return store.create_user(nu.next(), nu.hash.c_str(), 600000, nu.key.c_str(), id) == 0
                        ? nullptr : "insert";
         }, [&] { store.delete_user(id); }},
    });
}

// ---- The caches -----------------------------------------------------------------------
// Ours with the caches on against SQLite, in the same iterations.

// Lookup at the largest U: range(1) 0 absent, 1 present (a user in the
// middle of the registration order).
void lookup_cached(State &st) {
    const std::size_t at = lookup_index(st);
    const std::string &root = data().lookup[at];
    bench::use_root(root);
    caching(true);
    const bool present = st.range(1) == 1;
    char email[64];
    if (present)
        std::snprintf(email, sizeof email, "user%06zu@example.org", data().user_counts[at] / 2);
    else
        std::snprintf(email, sizeof email, "%s", kAbsent);
    const int want = present ? 0 : 1;
    char id[VAULT_ID_BUFFER_SIZE], hash[VAULT_HASH_BUFFER_SIZE], key[VAULT_KEY_BUFFER_SIZE];
    uint32_t kdf = 0;
    // The index is built by the first lookup, as in a server's first login,
    // once the registrations of other cases are older than the granularity.
    settle({root + "/users"});
    if (vault_user_find_by_email(email, id, &kdf, hash, key) != want) return skip(st, "lookup");
    peer::Store store(data().lookup_db[at]);
    sided(st, {
        {"ours", [&](double &) -> const char * {
             return vault_user_find_by_email(email, id, &kdf, hash, key) == want ? nullptr : "lookup";
         }},
        {"peer", [&](double &) -> const char * {
             return store.find_by_email(email) == want ? nullptr : "select";
         }},
    });
}

// A repeated sync of an unchanged vault (served from the cache) against
// SQLite's fastest sync: the stored minified rows appended as they are.
void sync_cached(State &st) {
    bench::use_root(data().ops);
    caching(true);
    std::size_t n = static_cast<std::size_t>(st.range(0));
    const bench::User &u = sync_user(n);
    peer::Store store(data().ops_db);
    char *ours = nullptr, *theirs = nullptr;
    std::size_t ours_len = 0, theirs_len = 0;
    bool same = vault_sync_generate_json_alloc(u.id.c_str(), &ours, &ours_len) == 0 &&
                (theirs = store.sync_stored(u.id.c_str(), &theirs_len)) != nullptr &&
                ours_len == theirs_len;
    vault_free(ours);
    std::free(theirs);
    // SQLite hands the rows out in key order, the library in directory
    // order: the same texts, in another order.
    if (!same) return skip(st, "SQLite's stored rows do not make a document of the library's size");
    if (!warm_sync(u.id)) return skip(st, "sync");
    sided(st, {
        {"ours", [&](double &) -> const char * {
             char *text = nullptr;
             std::size_t len = 0;
             if (vault_sync_generate_json_alloc(u.id.c_str(), &text, &len) != 0)
                 return vault_storage_last_error();
             vault_free(text);
             return nullptr;
         }},
        {"peer", [&](double &) -> const char * {
             std::size_t len = 0;
             char *text = store.sync_stored(u.id.c_str(), &len);
             bool ok = text != nullptr;
             std::free(text);
             return ok ? nullptr : "sync";
         }},
    });
    st.SetComplexityN(static_cast<int64_t>(n));
}

// A process of its own with the caches off that times the library's sync
// when asked: the uncached side of "sync after one write", in the same
// iterations as the cached one without turning this process's caches off.
class UncachedSyncs {
public:
    UncachedSyncs() {
        int down[2], up[2];
        if (pipe(down) != 0) return;
        if (pipe(up) != 0) {
            close(down[0]);
            close(down[1]);
            return;
        }
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            caching(false);
            char uid[VAULT_ID_BUFFER_SIZE + 1];
            while (read(down[0], uid, 36) == 36) {
                uid[36] = '\0';
                auto t0 = std::chrono::steady_clock::now();
                char *text = nullptr;
                std::size_t len = 0;
                double secs = vault_sync_generate_json_alloc(uid, &text, &len) == 0
                                  ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count()
                                  : -1;
                vault_free(text);
                if (write(up[1], &secs, sizeof secs) != sizeof secs) break;
            }
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        to_ = down[1];
        from_ = up[0];
    }
    ~UncachedSyncs() {
        if (to_ >= 0) close(to_);
        if (from_ >= 0) close(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // Seconds of one uncached sync of the user; negative on failure.
    double sync(const std::string &uid) {
        double secs = -1;
        if (pid_ <= 0 || write(to_, uid.data(), 36) != 36) return -1;
        if (read(from_, &secs, sizeof secs) != sizeof secs) return -1;
        return secs;
    }

private:
    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
};

// Each iteration replaces one cipher with new bytes (untimed), then syncs:
// ours rebuilds from the cache, checking every input's stamp and reading
// the one that changed; the uncached process reads them all.
void sync_after_write(State &st) {
    bench::use_root(data().ops);
    caching(true);
    std::size_t n = static_cast<std::size_t>(st.range(0));
    const bench::User &u = sync_user(n);
    const std::string file = user_dir(data().ops, u.id) + "/ciphers/" + u.cipher_ids[0] + ".json";
    char *original = nullptr;
    uint64_t original_len = 0;
    if (vs_read_file(file.c_str(), &original, &original_len) != 0) return skip(st, "read");
    std::string before(original, original_len);
    std::free(original);
    bench::Edits doc(before);
    UncachedSyncs other;
    if (other.sync(u.id) < 0) return skip(st, "the uncached process");
    sided(st,
          {
              {"ours", [&](double &) -> const char * {
                   char *text = nullptr;
                   std::size_t len = 0;
                   if (vault_sync_generate_json_alloc(u.id.c_str(), &text, &len) != 0)
                       return vault_storage_last_error();
                   vault_free(text);
                   return nullptr;
               }},
              {"uncached", [&](double &own) -> const char * {
                   own = other.sync(u.id);
                   return own >= 0 ? nullptr : "the uncached process";
               }},
          },
          [&] {
              if (vault_cipher_save(u.id.c_str(), doc.next(), nullptr) != 0) std::abort();
          });
    // The vault as it was, for the cases that compare documents.
    vault_cipher_save(u.id.c_str(), before.c_str(), nullptr);
    st.SetComplexityN(static_cast<int64_t>(n));
}

// Peak heap of a cached sync (range(1): 0 served from the cache, 1 a cold
// build with the cache on, which keeps its own copy of the document).
void heap_cached(State &st) {
    if (!heap::available()) return skip(st, "heap counting is off in sanitizer builds");
    bench::use_root(data().ops);
    caching(true);
    const bool cold = st.range(1) == 1;
    const std::string &id = sync_user(static_cast<std::size_t>(st.range(0))).id;
    const char *uid = id.c_str();
    if (!warm_sync(id)) return skip(st, "sync");
    double peak = 0, doc = 0, held = 0;
    for (auto _ : st) {
        // Untimed and uncounted: the cache filled, or emptied.
        st.PauseTiming();
        char *text = nullptr;
        std::size_t len = 0;
        if (vault_sync_generate_json_alloc(uid, &text, &len) != 0) return skip(st, "sync");
        vault_free(text);
        if (cold) vault_storage_cache_drop();
        st.ResumeTiming();
        heap::start();
        int rc = vault_sync_generate_json_alloc(uid, &text, &len);
        double kept = static_cast<double>(heap::live());
        double p = static_cast<double>(heap::stop());
        if (rc != 0) return skip(st, "sync");
        vault_free(text);
        peak = std::max(peak, p);
        held = std::max(held, kept - static_cast<double>(len));
        doc = static_cast<double>(len);
    }
    st.counters["peak_bytes"] = peak;
    st.counters["doc_bytes"] = doc;
    st.counters["peak_per_doc"] = peak / doc;
    st.counters["kept_bytes"] = held;  // what the cache keeps beside the result
}

// What the caches hold under a limit after every sync user has been synced
// and a lookup has built the store's e-mail index: the bytes a drop
// releases. (The caches hold one store at a time: starting on another
// empties them.)
void cache_bound(State &st) {
    if (!heap::available()) return skip(st, "heap counting is off in sanitizer builds");
    constexpr uint64_t kLimit = 8u << 20;
    double held = 0;
    for (auto _ : st) {
        vault_storage_set_cache_limit(kLimit);
        bench::use_root(data().ops);
        if (vault_user_exists(kAbsent) != 0) return skip(st, "lookup");
        for (const auto &u : data().sync_users) {
            char *text = nullptr;
            std::size_t len = 0;
            if (vault_sync_generate_json_alloc(u.id.c_str(), &text, &len) != 0) return skip(st, "sync");
            vault_free(text);
        }
        heap::start();
        vault_storage_cache_drop();
        held = static_cast<double>(-heap::live());
        heap::stop();
    }
    caching(true);
    st.counters["held_bytes"] = held;
    st.counters["limit_bytes"] = static_cast<double>(kLimit);
}

// ---- Folders -------------------------------------------------------------------------
// Saves rename existing folders in a fixed pseudo-random order, so the list
// keeps its length and every side edits the same folders.

struct FolderSaves {
    const bench::User &user;
    std::vector<bench::Edits> docs;
    bench::Rng pick{5};
    explicit FolderSaves(State &st)
        : user(st.range(0) == 10 ? data().folders10 : data().folders200) {
        bench::Rng rng(9);
        for (const auto &id : user.folder_ids) docs.emplace_back(bench::folder_doc(rng, id));
    }
    const char *next() { return docs[pick.next() % docs.size()].next(); }
};

void folder_pair(State &st) {
    bench::use_root(data().ops);
    FolderSaves f(st);
    std::string dir = user_dir(data().ops, f.user.id);
    paired(
        st,
        [&]() -> const char * {
            return vault_folder_save(f.user.id.c_str(), f.next(), nullptr) == 0
                       ? nullptr
                       : vault_storage_last_error();
        },
        [&]() -> const char * {
            return minimal::folder_save(dir, f.next()) == 0 ? nullptr : "save";
        });
}

void folder_peer(State &st) {
    peer::Store store(data().ops_db);
    FolderSaves f(st);
    for (auto _ : st)
        if (store.folder_save(f.user.id.c_str(), f.next()) != 0) return skip(st, "update");
}

// ---- Statistics -------------------------------------------------------------------------

void stats_pair(State &st) {
    bench::use_root(data().stats);
    const std::string &root = data().stats;
    if (minimal::stats(root) != vault_storage_get_stats_json())
        return skip(st, "the floor's statistics differ from the library's");
    paired(
        st,
        [&]() -> const char * {
            const char *doc = vault_storage_get_stats_json();
            benchmark::DoNotOptimize(doc);
            return doc ? nullptr : vault_storage_last_error();
        },
        [&]() -> const char * {
            benchmark::DoNotOptimize(minimal::stats(root));
            return nullptr;
        });
}

void stats_peer(State &st) {
    peer::Store store(data().stats_db);
    for (auto _ : st) benchmark::DoNotOptimize(store.stats(data().stats));
}

// ---- The writer lock ------------------------------------------------------------------------

void lock_ours(State &st) {
    bench::use_root(data().ops);
    const char *uid = data().writer.id.c_str();
    for (auto _ : st) {
        if (vault_user_lock(uid) != 0) return skip(st, vault_storage_last_error());
        vault_user_unlock(uid);
    }
}

// The least a lock across threads and processes needs: a mutex and flock on
// a descriptor kept open.
void lock_floor(State &st) {
    std::string file = user_dir(data().ops, data().writer.id) + "/.lock";
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return skip(st, "open lock file");
    std::mutex mu;
    for (auto _ : st) {
        mu.lock();
        flock(fd, LOCK_EX);
        flock(fd, LOCK_UN);
        mu.unlock();
    }
    close(fd);
}

// ---- Registration of the cases -----------------------------------------------------------

// The registration handle's type is the benchmark library's internal one, so
// it is only ever deduced.
auto *add(const std::string &name, void (*fn)(State &)) {
    return benchmark::RegisterBenchmark(name.c_str(), fn)
        ->UseRealTime()
        ->Unit(benchmark::kMicrosecond);
}

// A paired case (name "<case>/pair") and its peer ("<case>/peer").
using Case = void (*)(State &);
void add_case(const std::string &name, Case pair, Case peer_fn, const std::vector<std::size_t> &args,
              bool fit) {
    auto *p = benchmark::RegisterBenchmark((name + "/pair").c_str(), pair)
                  ->UseManualTime()
                  ->Unit(benchmark::kMicrosecond);
    auto *q = add(name + "/peer", peer_fn);
    for (auto *b : {p, q}) {
        for (std::size_t a : args) b->Arg(static_cast<int64_t>(a));
        if (fit) b->Complexity(benchmark::oAuto);
    }
}

// The vault sizes of the cache cases: 1,000 and 5,000 where the data set has them.
std::vector<std::size_t> cache_sizes(const bench::DataSet &d) {
    std::vector<std::size_t> out;
    for (std::size_t n : d.sync_sizes)
        if (n >= 1000) out.push_back(n);
    return out;
}

void register_cases(bool quick) {
    const auto &d = data();
    std::size_t big = d.sync_sizes.back();
    for (auto [name, fn] : {std::pair<const char *, Case>{"save_new", save_new_pair},
                            {"save_replace", save_replace_pair}})
        benchmark::RegisterBenchmark((std::string(name) + "/pair").c_str(), fn)
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond);
    add_case("get", get_pair, get_peer, {}, false);
    add_case("sync", sync_pair, sync_peer, {10, 50, 150}, true);
    add_case("sync_alloc", sync_alloc_pair, sync_peer, d.sync_sizes, true);
    add("pool/ours", pool_case<LibraryWork>)->Threads(kPoolThreads);
    add("pool/floor", pool_case<LibraryWork>)->Threads(1);
    add("pool/peer", pool_case<PeerWork>)->Threads(kPoolThreads);
    add("pool/code8", pool_case<FloorWork>)->Threads(kPoolThreads);
    add("pool/code1", pool_case<FloorWork>)->Threads(1);
    add("pool_read/ours", pool_case<LibraryWork, false>)->Threads(kPoolThreads);
    add("pool_read/floor", pool_case<LibraryWork, false>)->Threads(1);
    add_case("lookup", lookup_pair, lookup_peer, d.user_counts, true);
    std::vector<std::size_t> among;
    for (std::size_t u : d.user_counts)
        if (u >= 1000) among.push_back(u);
    auto *reg = benchmark::RegisterBenchmark("register/pair", register_pair)
                    ->UseManualTime()
                    ->Unit(benchmark::kMicrosecond);
    for (std::size_t u : among) reg->Arg(static_cast<int64_t>(u));
    const int64_t top_u = static_cast<int64_t>(d.user_counts.back());
    benchmark::RegisterBenchmark("lookup_cached/pair", lookup_cached)
        ->Args({top_u, 0})
        ->Args({top_u, 1})
        ->UseManualTime()
        ->Unit(benchmark::kMicrosecond);
    for (auto [name, fn] : {std::pair<const char *, Case>{"sync_cached/pair", sync_cached},
                            {"sync_after_write/pair", sync_after_write}}) {
        auto *b = benchmark::RegisterBenchmark(name, fn)->UseManualTime()->Unit(benchmark::kMicrosecond);
        for (std::size_t n : cache_sizes(d)) b->Arg(static_cast<int64_t>(n));
    }
    for (int cold : {0, 1})
        add(std::string("heap_cached/") + (cold ? "cold" : "warm"), heap_cached)
            ->Args({static_cast<int64_t>(big), cold})
            ->Iterations(quick ? 1 : 3);
    add("cache_bound", cache_bound)->Iterations(1);
    add_case("folder_save", folder_pair, folder_peer, {10, 200}, false);
    add_case("stats", stats_pair, stats_peer, {}, false);
    add("lock/ours", lock_ours);
    add("lock/floor", lock_floor);
    for (auto [impl, fn] : {std::pair<const char *, Case>{"ours", heap_ours}, {"floor", heap_floor},
                            {"peer", heap_peer}})
        add(std::string("heap/") + impl, fn)
            ->Arg(static_cast<int64_t>(big))
            ->Iterations(quick ? 1 : 3);
}

// ---- The table ------------------------------------------------------------------------------

struct Row {
    std::string label, key;  // key without the implementation: "sync" + "/150"
    std::string arg;
    double target;  // largest acceptable ours/floor; 0 when none
};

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
        case 0x794C7630:
            return "overlayfs";
        case 0x2FC12FC1:
            return "zfs";
        default: {
            char hex[32];
            std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(sb.f_type));
            return hex;
        }
    }
}

std::string key(const Row &r, const char *impl) {
    return r.key + "/" + impl + (r.arg.empty() ? "" : "/" + r.arg);
}

const char *verdict(bool met) { return met ? "met" : "MISSED"; }

// A side's time per operation: from the paired case when it ran there
// (the peer's too, where it shares the iterations), else from its own case.
double side(const report::Collector &c, const Row &r, const char *impl) {
    double v = c.counter(r.key + "/pair" + (r.arg.empty() ? "" : "/" + r.arg),
                         std::string(impl) + "_us");
    if (v >= 0) return v;
    return c.us(key(r, impl));
}

// The caches' targets: ours with caching on against SQLite (or against the
// library with caching off, in a process of its own), in the same iterations.
void print_cache_table(const report::Collector &c, bool quick) {
    const auto &d = data();
    const std::string top = std::to_string(d.user_counts.back());
    struct CacheRow {
        std::string label, key, other;
        double target;  // largest acceptable ours/other; 0 when none
    };
    std::vector<CacheRow> rows = {
        {"lookup absent e-mail U=" + top, "lookup_cached/pair/" + top + "/0", "peer", quick ? 0 : 1.0},
        {"lookup present e-mail U=" + top, "lookup_cached/pair/" + top + "/1", "peer", quick ? 0 : 1.0},
    };
    for (std::size_t u : d.user_counts)
        if (u >= 1000)
            rows.push_back({"registration among U=" + std::to_string(u), "register/pair/" + std::to_string(u),
                            "peer", u == 10000 ? 3.0 : 0});
    for (std::size_t n : cache_sizes(d))
        rows.push_back({"repeated sync N=" + std::to_string(n) + " vs SQLite's stored rows",
                        "sync_cached/pair/" + std::to_string(n), "peer", 0.25});
    for (std::size_t n : cache_sizes(d))
        rows.push_back({"sync after one write N=" + std::to_string(n) + " vs caching off",
                        "sync_after_write/pair/" + std::to_string(n), "uncached", 1.10});
    std::printf("\n==== the caches: ours (caching on) vs the other side, same iterations ====\n\n");
    std::printf("| %-44s | %10s | %10s | %9s | %-16s |\n", "case", "ours", "other", "ours/other", "target");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(12, '-').c_str(),
                std::string(12, '-').c_str(), std::string(11, '-').c_str(), std::string(18, '-').c_str());
    for (const CacheRow &r : rows) {
        double ours = c.counter(r.key, "ours_us"), other = c.counter(r.key, r.other + "_us");
        std::string target;
        if (r.target > 0 && ours >= 0 && other > 0) {
            char t[48];
            std::snprintf(t, sizeof t, "<= %.2f %s", r.target, verdict(ours / other <= r.target));
            target = t;
        }
        std::printf("| %-44s | %10s | %10s | %9s | %-16s |\n", r.label.c_str(), report::time_text(ours).c_str(),
                    report::time_text(other).c_str(), report::ratio_text(ours, other).c_str(), target.c_str());
    }
    const std::string big = std::to_string(d.sync_sizes.back());
    std::printf("\npeak heap of one uncapped sync with caching on, N=%s (includes the result):\n", big.c_str());
    for (const char *kind : {"warm", "cold"}) {
        std::string k = std::string("heap_cached/") + kind + "/" + big + (kind[0] == 'w' ? "/0" : "/1");
        double peak = c.counter(k, "peak_bytes"), doc = c.counter(k, "doc_bytes"),
               kept = c.counter(k, "kept_bytes");
        if (peak <= 0 || doc <= 0) {
            std::printf("  %s -\n", kind);
            continue;
        }
        std::printf("  %s (%s): %.2f MB for a %.2f MB document = %.2f x, %.2f MB kept by the cache",
                    kind, kind[0] == 'w' ? "served from the cache" : "a build that fills the cache",
                    peak / 1e6, doc / 1e6, peak / doc, kept / 1e6);
        if (kind[0] == 'w') std::printf(" (target <= 2.00: %s)", verdict(peak / doc <= 2.0));
        std::printf("\n");
    }
    double held = c.counter("cache_bound", "held_bytes"), limit = c.counter("cache_bound", "limit_bytes");
    if (held >= 0 && limit > 0)
        std::printf("caches filled by every sync user and the store's e-mail index under a limit of %.1f MiB: "
                    "%.2f MiB held (%s)\n",
                    limit / 1048576, held / 1048576, verdict(held <= limit));
}

void print_table(const report::Collector &c, bool quick) {
    const auto &d = data();
    const unsigned cores = std::thread::hardware_concurrency();
    std::string big = std::to_string(d.sync_sizes.back());
    std::string top_u = std::to_string(d.user_counts.back());
    // The pool should scale 4 x on 8 cores; fewer cores scale the figure down.
    double want_scaling = 4.0 * std::min(1.0, cores / 8.0);

    std::vector<Row> rows = {
        {"save 1.5 KB cipher, new id", "save_new", "", 1.10},
        {"save 1.5 KB cipher, replacing", "save_replace", "", 1.10},
        {"get a cipher", "get", "", 1.5},
        {"sync N=10 (caching off)", "sync", "10", 0},
        {"sync N=50 (caching off)", "sync", "50", 0},
        {"sync N=150 (caching off)", "sync", "150", 1.25},
        {"sync uncapped N=1000 (caching off)", "sync_alloc", "1000", 0},
    };
    if (!quick) rows.push_back({"sync uncapped N=5000 (caching off)", "sync_alloc", "5000", 1.25});
    rows.push_back({"pool 8 threads (per unit) vs 1 thread", "pool", "", 1.0 / want_scaling});
    for (std::size_t u : d.user_counts)
        rows.push_back({"lookup absent e-mail U=" + std::to_string(u) + " (caching off)", "lookup",
                        std::to_string(u), std::to_string(u) == top_u && !quick ? 1.25 : 0});
    for (std::size_t u : d.user_counts)
        if (u >= 1000)
            rows.push_back({"registration among U=" + std::to_string(u), "register", std::to_string(u), 0});
    rows.push_back({"folder save into 10", "folder_save", "10", 0});
    rows.push_back({"folder save into 200", "folder_save", "200", 0});
    rows.push_back({"statistics 64 users x " + std::string(quick ? "20" : "100"), "stats", "", 0});
    rows.push_back({"writer lock+unlock round trip", "lock", "", 0});

    std::printf("\n==== vault-storage: ours vs floor vs SQLite peer ====\n");
    std::printf("machine: %u cores, data on %s (%s)\n", cores, fs_name(d.base).c_str(),
                d.base.c_str());
    std::printf("data: cipher %.0f bytes, folder %.0f bytes, profile %zu bytes (mean)\n",
                d.mean_cipher_bytes, d.mean_folder_bytes, d.profile_bytes);
    std::printf("times: real time per operation, median of the repetitions\n\n");
    std::printf("| %-40s | %10s | %10s | %10s | %10s | %9s | %-16s |\n", "case", "ours", "floor",
                "ours/floor", "peer", "ours/peer", "target");
    std::printf("|%s|%s|%s|%s|%s|%s|%s|\n", std::string(42, '-').c_str(),
                std::string(12, '-').c_str(), std::string(12, '-').c_str(),
                std::string(12, '-').c_str(), std::string(12, '-').c_str(),
                std::string(11, '-').c_str(), std::string(18, '-').c_str());
    for (const Row &r : rows) {
        double ours = side(c, r, "ours"), fl = side(c, r, "floor"), pe = side(c, r, "peer");
        std::string target = "";
        if (r.target > 0 && ours >= 0 && fl > 0) {
            char t[48];
            std::snprintf(t, sizeof t, "<= %.2f %s", r.target, verdict(ours / fl <= r.target));
            target = t;
        }
        std::printf("| %-40s | %10s | %10s | %10s | %10s | %9s | %-16s |\n", r.label.c_str(),
                    report::time_text(ours).c_str(), report::time_text(fl).c_str(),
                    report::ratio_text(ours, fl).c_str(), report::time_text(pe).c_str(),
                    report::ratio_text(ours, pe).c_str(), target.c_str());
    }

    // Linear growth keeps the cost per item flat: compare it at the largest
    // size with the second smallest, where fixed costs no longer dominate.
    std::printf(
        "\ngrowth (Google Benchmark fit of real time; cost per item at each size;\n"
        "per-item cost at the largest size over the second smallest, ~1 when linear):\n");
    struct Family {
        const char *name;
        std::vector<std::size_t> sizes;
    };
    for (const Family &f : {Family{"sync", {10, 50, 150}}, Family{"sync_alloc", d.sync_sizes},
                            Family{"lookup", d.user_counts}}) {
        for (const char *impl : {"ours", "floor", "peer"}) {
            // Ours is the time of the paired case; the floor has no fit of
            // its own (its times are counters of that case).
            bool floor_side = std::strcmp(impl, "floor") == 0;
            std::string fam = std::string(f.name) + (impl[0] == 'p' ? "/peer" : "/pair");
            const report::Fit *fit = floor_side ? nullptr : c.fit(fam);
            std::printf("  %-10s %-5s %-8s", f.name, impl,
                        fit ? report::big_o_text(fit->complexity) : "-");
            if (fit)
                std::printf(" rms %4.1f%%", fit->rms * 100);
            else
                std::printf("          ");
            std::printf("  per item:");
            std::vector<double> per;
            for (std::size_t n : f.sizes) {
                double t = side(c, Row{"", f.name, std::to_string(n), 0}, impl);
                per.push_back(t >= 0 ? t / static_cast<double>(n) : -1);
                if (t >= 0) std::printf(" %.2f us@%zu", per.back(), n);
            }
            if (per.size() >= 2 && per[1] > 0 && per.back() > 0) {
                double g = per.back() / per[1];
                std::printf("  growth %.2f", g);
                if (std::strcmp(impl, "ours") == 0) std::printf(" (linear: %s)", verdict(g <= 1.25));
            }
            std::printf("\n");
        }
    }

    double p8 = c.us("pool/ours"), p1 = c.us("pool/floor");
    double q8 = c.us("pool/code8"), q1 = c.us("pool/code1");
    std::printf("\npool (unit: 1 save + 8 gets + 1 sync of 50 ciphers, on 8 users):\n");
    if (p8 > 0 && p1 > 0)
        std::printf("  library scaling 8 threads vs 1: %.2f x (target >= %.2f on %u cores: %s)\n",
                    p1 / p8, want_scaling, cores, verdict(p1 / p8 >= want_scaling));
    if (q8 > 0 && q1 > 0)
        std::printf("  floor code scaling 8 threads vs 1: %.2f x (%s per unit alone, %s with 8)\n",
                    q1 / q8, report::time_text(q1).c_str(), report::time_text(q8).c_str());
    double r8 = c.us("pool_read/ours"), r1 = c.us("pool_read/floor");
    if (r8 > 0 && r1 > 0)
        std::printf("  library without the save (8 gets + 1 sync): %.2f x (%s alone, %s with 8)\n",
                    r1 / r8, report::time_text(r1).c_str(), report::time_text(r8).c_str());
    double pp = c.us("pool/peer");
    if (pp > 0 && p1 > 0)
        std::printf("  SQLite 8 threads: %s per unit\n", report::time_text(pp).c_str());

    double lock = c.us("lock/ours");
    std::printf("\nwriter lock, single thread (target: at most 5%% of the operation it guards):\n");
    for (const Row &r : {Row{"cipher save (replacing)", "save_replace", "", 0},
                         Row{"folder save into 10", "folder_save", "10", 0}}) {
        const char *what = r.label.c_str();
        double op = side(c, r, "ours");
        if (lock > 0 && op > 0)
            std::printf("  lock+unlock %s = %.2f%% of a %s (%s): %s\n",
                        report::time_text(lock).c_str(), 100 * lock / op, what,
                        report::time_text(op).c_str(), verdict(lock / op <= 0.05));
    }

    std::printf("\npeak heap of one uncapped sync, N=%s (upper bound; includes the result):\n",
                big.c_str());
    for (const char *impl : {"ours", "floor", "peer"}) {
        std::string k = std::string("heap/") + impl + "/" + big;
        double peak = c.counter(k, "peak_bytes"), doc = c.counter(k, "doc_bytes");
        if (peak <= 0 || doc <= 0) {
            std::printf("  %-5s -\n", impl);
            continue;
        }
        std::printf("  %-5s %.2f MB for a %.2f MB document = %.2f x", impl, peak / 1e6, doc / 1e6,
                    peak / doc);
        if (std::strcmp(impl, "ours") == 0)
            std::printf(" (target <= 2.00: %s)", verdict(peak / doc <= 2.0));
        std::printf("\n");
    }
    print_cache_table(c, quick);
    std::printf(
        "\nours/floor above 1 is what the library costs beyond the file work itself;\n"
        "ours/peer below 1 means the library is faster than the SQLite store.\n");
}

}  // namespace

int main(int argc, char **argv) {
    // The processes the scale cases start are this binary.
    if (int rc = writes::helper_main(argc, argv); rc >= 0) return rc;
    if (int rc = scale::helper_main(argc, argv); rc >= 0) return rc;
    std::string dir = VS_BENCH_DATA_DIR;
    bool quick = false, keep = false;
    std::string scale_mode = "on", writes_mode = "on";
    scale::Options sopt;
    sopt.plot_dir = VS_BENCH_PLOT_DIR;
    bool users_given = false, items_given = false, seconds_given = false, budget_given = false;
    // A display reporter of our own does not see --benchmark_color: read it.
    bool color = isatty(STDOUT_FILENO);
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--benchmark_color=", 18) == 0) {
            std::string v = argv[i] + 18;
            if (v != "auto") color = v == "true" || v == "yes" || v == "1";
        }
        if (std::strncmp(argv[i], "--vs_data_dir=", 14) == 0)
            dir = argv[i] + 14;
        else if (std::strcmp(argv[i], "--vs_quick") == 0)
            quick = true;
        else if (std::strcmp(argv[i], "--vs_keep_data") == 0)
            keep = true;
        else if (std::strncmp(argv[i], "--vs_scale=", 11) == 0)
            scale_mode = argv[i] + 11;
        else if (std::strncmp(argv[i], "--vs_writes=", 12) == 0)
            writes_mode = argv[i] + 12;
        else if (std::strncmp(argv[i], "--vs_users=", 11) == 0) {
            if (!scale::parse_sizes(argv[i] + 11, sopt.users)) {
                std::fprintf(stderr, "bad --vs_users: %s\n", argv[i] + 11);
                return 1;
            }
            users_given = true;
        } else if (std::strncmp(argv[i], "--vs_items=", 11) == 0) {
            if (!scale::parse_sizes(argv[i] + 11, sopt.items)) {
                std::fprintf(stderr, "bad --vs_items: %s\n", argv[i] + 11);
                return 1;
            }
            items_given = true;
        } else if (std::strncmp(argv[i], "--vs_case_seconds=", 18) == 0) {
            sopt.aim_secs = std::atof(argv[i] + 18);
            seconds_given = true;
        } else if (std::strncmp(argv[i], "--vs_case_budget=", 17) == 0) {
            sopt.budget_secs = std::atof(argv[i] + 17);
            budget_given = true;
        } else if (std::strncmp(argv[i], "--vs_plot_dir=", 14) == 0)
            sopt.plot_dir = argv[i] + 14;
        else
            argv[kept++] = argv[i];
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    // glibc hands large blocks out as fresh mappings until the first one is
    // freed, then raises its thresholds and reuses heap memory: a process's
    // speed would depend on which case ran first. Fix the thresholds where a
    // long-running server settles, for every side alike.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);

    if (scale_mode != "on" && scale_mode != "off" && scale_mode != "only") {
        std::fprintf(stderr, "--vs_scale takes on, off or only\n");
        return 1;
    }
    if (writes_mode != "on" && writes_mode != "off" && writes_mode != "only") {
        std::fprintf(stderr, "--vs_writes takes on, off or only\n");
        return 1;
    }
    if (quick) {
        if (!users_given) sopt.users = {1000, 10000};
        if (!items_given) sopt.items = {100, 1000};
        if (!seconds_given) sopt.aim_secs = 0.05;
        if (!budget_given) sopt.budget_secs = 5;
    }
    sopt.quick = quick;
    {
        char self[4096];
        ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        if (n <= 0) {
            std::fprintf(stderr, "cannot find this binary for its helper processes\n");
            return 1;
        }
        sopt.self.assign(self, static_cast<std::size_t>(n));
    }

    writes::Options wopt;
    wopt.quick = quick;
    wopt.self = sopt.self;
    wopt.shim = VS_BENCH_SHIM;

    auto t0 = std::chrono::steady_clock::now();
    if (writes_mode == "only") {
        bench::remove_tree(dir);
        mkdir(dir.c_str(), 0700);
        writes::run(dir, wopt);
        benchmark::Shutdown();
        vault_storage_cleanup();
        if (!keep) bench::remove_tree(dir);
        return 0;
    }
    if (scale_mode != "only") {
        bench::build_data(dir, quick);
        std::printf("data set built in %.1f s under %s\n",
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(),
                    dir.c_str());
        std::fflush(stdout);

        register_cases(quick);
        report::Collector collector(color);
        benchmark::RunSpecifiedBenchmarks(&collector);
        print_table(collector, quick);
        std::fflush(stdout);
        if (writes_mode == "on") writes::run(dir, wopt);
    } else {
        bench::remove_tree(dir);
        mkdir(dir.c_str(), 0700);
    }
    if (scale_mode != "off") {
        if (!sopt.plot_dir.empty()) mkdir(sopt.plot_dir.c_str(), 0755);
        scale::run(dir, sopt);
    }
    benchmark::Shutdown();
    vault_storage_cleanup();
    if (!keep) bench::remove_tree(dir);
    return 0;
}
