// Crash safety. Writer processes run a random stream of edits against one
// store (cipher saves that create and replace, moves to trash and back,
// erasures, folder saves and deletes, registrations) while the parent kills
// them with SIGKILL at random moments. Each writer reports on a pipe when it
// starts an edit and when the edit has returned; after every kill the parent
// checks the whole store against those reports:
//   - every file holds exactly one of the versions written for it, byte for
//     byte (never a mixture, never a truncation);
//   - every edit reported done is there; the one edit a writer had in flight
//     is either wholly there or not at all;
//   - the sync document, the statistics and the lookup work and see exactly
//     the files of the model, never a leftover temporary file;
//   - leftover temporary files are the only debris.
// A second case kills writers of the account lifecycle (registrations,
// credential and e-mail changes, deletions): profiles stay whole, the lookup
// follows every e-mail change, and a deletion takes the whole user or none.
//
// The seed is printed; VAULT_CRASH_SEED=<n> replays the same edit streams and
// kill delays (where a kill lands still depends on the scheduler).
// VAULT_CRASH_KILLS=<n> sets the number of kills per case.
#include "support.h"
#include "common/json_doc.h"
#include "common/pipe_io.h"
#include "common/uuid_shape.h"

#include <yyjson.h>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace vt;

constexpr int kSlots = 6;           // named cipher ids per writer
constexpr int kFolderIds = 4;       // folder ids per writer
constexpr std::size_t kMaxAnon = 3; // live ciphers saved without an id, per writer
constexpr auto kTimeBudget = std::chrono::seconds(40);  // per case, kills stop there

enum Op : uint8_t {
    kSave, kTrash, kErase, kRestore, kFolderSave, kFolderDelete, kRegister, kAnonSave, kAnonErase,
    kOpCount
};
const char *const kOpName[kOpCount] = {"save",          "trash",    "erase",     "restore",
                                       "folder_save",   "folder_delete", "register",
                                       "anon_save",     "anon_erase"};

// One report of a writer, written whole: a pipe write of at most PIPE_BUF
// bytes is atomic, so several writers share one pipe.
struct Record {
    uint8_t writer;
    uint8_t done;  // 0: about to start, 1: returned
    uint8_t op;
    uint8_t slot;  // cipher slot or folder index
    int32_t arg;   // version, anonymous-cipher number or registration number
    int32_t rc;
    char id[VAULT_ID_BUFFER_SIZE];  // the id the edit made or acted on
    char msg[128];                  // last error when rc != 0
};
static_assert(sizeof(Record) <= PIPE_BUF);

uint64_t mix64(uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// ---- What the writers write ---------------------------------------------------

std::string slot_id(int w, int s) { return "w" + std::to_string(w) + "c" + std::to_string(s); }
std::string folder_id(int w, int f) { return "w" + std::to_string(w) + "f" + std::to_string(f); }

// Version v of a named cipher. Sizes vary from a few bytes to tens of
// kilobytes, so that a torn write cannot pass for a whole one, and so does
// the layout, which must come back byte for byte.
std::string cipher_text(int w, int s, int v) {
    uint64_t h = mix64((uint64_t(w) << 40) ^ (uint64_t(s) << 32) ^ uint64_t(v));
    std::size_t pad = h % 10 == 0 ? 20000 + h % 40000 : 1 + h % 3000;
    std::string t = v % 3 == 0 ? "  " : "";
    t += "{\"id\":\"" + slot_id(w, s) + "\", \"writer\":" + std::to_string(w) +
         ",\"version\":" + std::to_string(v) + ",\"data\":\"";
    t.append(pad, char('a' + h % 26));
    t += "\"}";
    if (v % 2) t += "\n";
    return t;
}

// A cipher without an "id" member: the library names it with a fresh UUID.
std::string anon_text(int w, int n) {
    return "{\"writer\":" + std::to_string(w) + ",\"anon\":" + std::to_string(n) + ",\"data\":\"" +
           std::string(1 + mix64(uint64_t(w) * 7919 + uint64_t(n)) % 2000, 'z') + "\"}";
}

std::string revision(int v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "2024-05-01T10:%02d:%02dZ", v / 60 % 60, v % 60);
    return buf;
}

std::string folder_request(int w, int f, int v) {
    return "{\"name\":\"" + folder_id(w, f) + " v" + std::to_string(v) +
           "\",\"junk\":[1,{\"a\":2}],\"id\":\"" + folder_id(w, f) + "\",\"revisionDate\":\"" +
           revision(v) + "\"}";
}

// The element the library keeps for folder_request(w, f, v), minified.
std::string folder_stored(int w, int f, int v) {
    return "{\"id\":\"" + folder_id(w, f) + "\",\"name\":\"" + folder_id(w, f) + " v" +
           std::to_string(v) + "\",\"revisionDate\":\"" + revision(v) + "\",\"object\":\"folder\"}";
}

std::string reg_email(int w, int n) {
    return "W" + std::to_string(w) + ".R" + std::to_string(n) + "@Crash.Example";
}
std::string lower(std::string s) {
    for (char &c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string reg_hash(int w, int n) { return "hash-" + std::to_string(w) + "-" + std::to_string(n); }
// A quotation mark and a backslash, so that the profile needs escapes.
std::string reg_key(int w, int n) {
    return "key \"" + std::to_string(w) + "-" + std::to_string(n) + "\" \\ end";
}
uint32_t reg_kdf(int w, int n) { return uint32_t(100000 + w * 1000 + n); }

std::string escaped(const std::string &s) {
    std::string out;
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string profile_text(const std::string &email, const std::string &hash, uint32_t kdf,
                         const std::string &key, const std::string &id,
                         const std::string &created) {
    return "{\"email\":\"" + escaped(email) + "\",\"masterPasswordHash\":\"" + escaped(hash) +
           "\",\"kdfAlgorithm\":\"PBKDF2_SHA256\",\"kdfIterations\":" + std::to_string(kdf) +
           ",\"protectedKey\":\"" + escaped(key) + "\",\"securityStamp\":\"" + id +
           "\",\"name\":\"Vault User\",\"twoFactorEnabled\":false,\"keys\":{},\"folders\":[],"
           "\"createdAt\":\"" +
           created + "\",\"object\":\"profile\"}";
}

// ---- JSON helpers ----------------------------------------------------------------

std::string minified(yyjson_val *v) {
    std::size_t len = 0;
    char *p = yyjson_val_write_opts(v, 0, nullptr, &len, nullptr);
    std::string out = p ? std::string(p, len) : std::string("<unwritable>");
    std::free(p);
    return out;
}

std::string minified(const std::string &text) {
    Json j(text);
    return j ? minified(j.root()) : std::string("<unparsable>");
}

// ---- Files ---------------------------------------------------------------------

// Content of a regular file, or nothing when no file is there.
std::optional<std::string> read_opt(const fs::path &p) {
    std::error_code ec;
    if (!fs::exists(p, ec)) return std::nullopt;
    return slurp(p);
}

bool is_temp(const std::string &name) { return name.find(".tmp.") != std::string::npos; }

// A temporary sibling of the file `target` ("<target>.tmp.<seconds>[.<n>]").
bool is_temp_of(const std::string &name, const std::string &target) {
    return name.rfind(target + ".tmp.", 0) == 0;
}

std::string describe(const std::optional<std::string> &c) {
    if (!c) return "absent";
    return std::to_string(c->size()) + " bytes \"" + c->substr(0, 60) + (c->size() > 60 ? "...\"" : "\"");
}


// ---- The model -------------------------------------------------------------------

struct Slot {
    int live = -1, trash = -1;  // version, -1 when the file is absent
};

struct Writer {
    std::array<Slot, kSlots> slots{};
    std::array<int, kFolderIds> folders;
    std::map<std::string, int> anon;  // live id-less cipher: file id -> number
    int next_version = 1, next_anon = 1, next_reg = 0;
    std::optional<Record> inflight;  // started, not reported done
    Writer() { folders.fill(-1); }
};

struct User {
    std::string id;
    int writer, n;
    std::string profile;  // bytes of profile.json once checked
    bool has_folders = true;
};

// Relative weights of the edits, and a cap on registrations per writer (each
// one scans every profile, so the store must stay small).
struct Mix {
    std::array<int, kOpCount> weight;
    int max_registrations;
};

// The state after one more edit. Shared by the writers (to choose their next
// edit) and the parent (to follow the reports).
bool is_cipher_edit(uint8_t op) { return op == kSave || op == kTrash || op == kErase || op == kRestore; }

Slot after_edit(Slot sl, const Record &r) {
    switch (r.op) {
    case kSave: sl.live = r.arg; break;
    case kTrash: sl.trash = sl.live; sl.live = -1; break;
    case kErase: sl.live = -1; break;
    case kRestore: sl.live = sl.trash; sl.trash = -1; break;
    default: break;
    }
    return sl;
}

void apply(Writer &me, const Record &r) {
    if (is_cipher_edit(r.op)) {
        me.slots[r.slot % kSlots] = after_edit(me.slots[r.slot % kSlots], r);
        return;
    }
    switch (r.op) {
    case kFolderSave: me.folders[r.slot] = r.arg; break;
    case kFolderDelete: me.folders[r.slot] = -1; break;
    case kAnonSave: me.anon[r.id] = r.arg; break;
    case kAnonErase: me.anon.erase(r.id); break;
    default: break;
    }
}

// ---- The writer process ------------------------------------------------------------

void send(int fd, const Record &r) {
    while (write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) {
        if (errno != EINTR) _exit(3);
    }
}

// Makes random edits of the owner's files until it is killed.
[[noreturn]] void writer_main(int w, Writer me, const std::string &owner, const Mix &mix,
                              uint64_t seed, int fd) {
    std::mt19937_64 rng(seed);
    int total = 0;
    for (int x : mix.weight) total += x;
    const char *uid = owner.c_str();
    for (;;) {
        int pick = int(rng() % uint64_t(total)), op = 0;
        while (pick >= mix.weight[op]) pick -= mix.weight[op++];
        int s = int(rng() % kSlots), f = int(rng() % kFolderIds);
        // An edit whose precondition does not hold becomes a save.
        if ((op == kTrash || op == kErase) && me.slots[s].live < 0) op = kSave;
        if (op == kRestore && me.slots[s].trash < 0) op = kSave;
        if (op == kFolderDelete && me.folders[f] < 0) op = kFolderSave;
        if (op == kRegister && me.next_reg >= mix.max_registrations) op = kSave;
        if (op == kAnonErase && me.anon.empty()) op = kAnonSave;
        if (op == kAnonSave && me.anon.size() >= kMaxAnon) op = kSave;

        Record r{};
        r.writer = uint8_t(w);
        r.op = uint8_t(op);
        r.slot = uint8_t(op == kFolderSave || op == kFolderDelete ? f : s);
        if (op == kSave || op == kFolderSave) r.arg = me.next_version++;
        if (op == kAnonSave) r.arg = me.next_anon++;
        if (op == kRegister) r.arg = me.next_reg++;
        if (op == kAnonErase) {
            auto it = me.anon.begin();
            std::advance(it, long(rng() % me.anon.size()));
            std::snprintf(r.id, sizeof r.id, "%s", it->first.c_str());
        }
        send(fd, r);

        char id[VAULT_ID_BUFFER_SIZE] = "";
        int rc = -2;
        switch (op) {
        case kSave: rc = vault_cipher_save(uid, cipher_text(w, s, r.arg).c_str(), id); break;
        case kTrash: rc = vault_cipher_delete(uid, slot_id(w, s).c_str(), 0); break;
        case kErase: rc = vault_cipher_delete(uid, slot_id(w, s).c_str(), 1); break;
        case kRestore: rc = vault_cipher_restore_from_trash(uid, slot_id(w, s).c_str()); break;
        case kFolderSave: rc = vault_folder_save(uid, folder_request(w, f, r.arg).c_str(), id); break;
        case kFolderDelete: rc = vault_folder_delete(uid, folder_id(w, f).c_str()); break;
        case kRegister:
            rc = vault_user_create(reg_email(w, r.arg).c_str(), reg_hash(w, r.arg).c_str(),
                                   reg_kdf(w, r.arg), reg_key(w, r.arg).c_str(), id);
            break;
        case kAnonSave: rc = vault_cipher_save(uid, anon_text(w, r.arg).c_str(), id); break;
        case kAnonErase: rc = vault_cipher_delete(uid, r.id, 1); break;
        }
        r.done = 1;
        r.rc = rc;
        if (*id) std::snprintf(r.id, sizeof r.id, "%s", id);
        if (rc != 0) std::snprintf(r.msg, sizeof r.msg, "%s", vault_storage_last_error());
        send(fd, r);
        if (rc == 0) apply(me, r);
    }
}

// Forks n writer processes that report on one pipe (writer(w, fd) never
// returns), lets them run for delay_us, kills them with SIGKILL and collects
// every report. False, with why, when a fork failed or a writer ended before
// the kill.
bool run_and_kill(int n, const std::function<void(int, int)> &writer, long delay_us, std::string &bytes,
                  std::string &why) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
        why = std::string("pipe: ") + std::strerror(errno);
        return false;
    }
    std::vector<pid_t> pids;
    for (int w = 0; w < n; ++w) {
        pid_t pid = fork();
        if (pid < 0) {
            why = std::string("fork: ") + std::strerror(errno);
            for (pid_t q : pids) kill(q, SIGKILL), waitpid(q, nullptr, 0);
            close(p[0]);
            close(p[1]);
            return false;
        }
        if (pid == 0) {
            close(p[0]);
            writer(w, p[1]);
            _exit(3);
        }
        pids.push_back(pid);
    }
    close(p[1]);
    char buf[8192];
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delay_us);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timespec ts{left.count() / 1000000, (left.count() % 1000000) * 1000};
        pollfd pfd{p[0], POLLIN, 0};
        if (ppoll(&pfd, 1, &ts, nullptr) > 0) {
            ssize_t got = read(p[0], buf, sizeof buf);
            if (got > 0) bytes.append(buf, std::size_t(got));
        }
    }
    for (pid_t pid : pids) kill(pid, SIGKILL);
    int self_ended = 0;
    for (pid_t pid : pids) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        self_ended += !(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    bytes += read_all(p[0]);
    close(p[0]);
    if (self_ended) why = "a writer ended before the kill (its pipe broke)";
    return self_ended == 0;
}

// ---- The parent --------------------------------------------------------------------

uint64_t env_u64(const char *name, uint64_t fallback) {
    const char *v = std::getenv(name);
    return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

struct Plan {
    int writers;
    Mix mix;
    bool whole_registrations;  // an interrupted registration must leave nothing
};

class CrashTest : public StoreTest {
protected:
    void run(const Plan &plan);

private:
    bool take_reports(const std::string &bytes);
    bool check_store();
    bool check_owner();
    bool check_owner_ciphers(const std::set<std::string> &entries);
    bool check_owner_folders();
    bool check_users();
    bool check_user(User &u);
    bool adopt_user_dir(const std::string &name, std::vector<int> &candidates);
    bool check_views();
    bool check_lookup(const User &u);
    void settle();
    bool fail(const std::string &why) {
        why_ = why;
        return false;
    }
    // Decides between the state before an in-flight edit and the one after.
    template <typename Match>
    bool resolve(const std::string &what, bool has_after, Match matches_state) {
        if (matches_state(false)) {
            kept_old_ += has_after;
            return true;
        }
        if (has_after && matches_state(true)) {
            ++took_new_;
            return true;
        }
        return fail(what);
    }

    std::string owner_, owner_profile_;
    std::vector<Writer> writers_;
    std::vector<User> users_;
    std::set<std::string> partial_;  // user dirs an interrupted registration left
    std::vector<std::string> fresh_users_;  // adopted or reported since the last check
    std::mt19937_64 rng_;
    std::string why_;
    double pace_ = 1.0;  // scale of the kill delays
    int kills_ = 0;
    long edits_done_ = 0, kept_old_ = 0, took_new_ = 0, partial_registrations_ = 0;
};

void CrashTest::run(const Plan &plan) {
    const uint64_t seed = env_u64("VAULT_CRASH_SEED", std::random_device{}());
    const int kills = int(env_u64("VAULT_CRASH_KILLS", 200));
    std::printf("crash seed %llu (replay with VAULT_CRASH_SEED=%llu), %d kills, %d writer(s)\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), kills,
                plan.writers);
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    rng_.seed(seed);

    char id[VAULT_ID_BUFFER_SIZE] = "";
    ASSERT_EQ(vault_user_create("Owner@Crash.Example", "owner-hash", 600000, "owner-key", id), 0)
        << last_error();
    owner_ = id;
    owner_profile_ = slurp(user_dir(owner_) / "profile.json");
    writers_.assign(std::size_t(plan.writers), Writer{});

    const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
    for (kills_ = 0; kills_ < kills && std::chrono::steady_clock::now() < deadline;) {
        // Most kills land within the first edits; some lives run longer. The
        // pace follows the machine: slower (a sanitizer, valgrind) when lives
        // end before any edit, faster when they run many.
        uint64_t r = rng_();
        long delay_us = long(double(r % 10 == 0 ? r % 40000 : r % 5000) * pace_);
        std::string bytes;
        const int round = kills_;
        ASSERT_TRUE(run_and_kill(
            plan.writers,
            [&](int w, int fd) {
                uint64_t wseed = mix64(seed ^ (uint64_t(round) << 16) ^ uint64_t(w));
                writer_main(w, writers_[std::size_t(w)], owner_, plan.mix, wseed, fd);
            },
            delay_us, bytes, why_))
            << why_;
        ++kills_;
        const long done_before = edits_done_;
        bool ok = take_reports(bytes) && check_store();
        if (edits_done_ == done_before) pace_ = std::min(pace_ * 1.5, 500.0);
        else if (edits_done_ - done_before > 10) pace_ = std::max(pace_ / 1.5, 1.0);
        ASSERT_TRUE(ok) << "after kill " << kills_ << " (seed " << seed << "): " << why_;
    }

    // The last kill's state once more, with every user looked up.
    for (const User &u : users_) ASSERT_TRUE(check_lookup(u)) << why_;
    std::size_t temps = 0;
    for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it)
        temps += is_temp(it->path().filename().string());
    std::printf("crash summary: %d kills survived, %ld edits reported done, in-flight edits at a "
                "kill: %ld not applied / %ld applied, %zu registrations, %ld interrupted "
                "registrations left a partial user, %zu temporary files left\n",
                kills_, edits_done_, kept_old_, took_new_, users_.size(), partial_registrations_,
                temps);
    RecordProperty("kills", kills_);
    EXPECT_GT(edits_done_, 0) << "no writer finished an edit: the kills land too early";
    if (plan.whole_registrations) {
        EXPECT_EQ(partial_registrations_, 0)
            << "a registration killed midway left a user directory without its profile or its "
               "folder list; the statistics count it as a user";
    }
}

bool CrashTest::take_reports(const std::string &bytes) {
    if (bytes.size() % sizeof(Record) != 0) return fail("torn report on the pipe");
    for (std::size_t off = 0; off < bytes.size(); off += sizeof(Record)) {
        Record r;
        std::memcpy(&r, bytes.data() + off, sizeof r);
        if (r.writer >= writers_.size() || r.op >= kOpCount) return fail("garbled report");
        Writer &me = writers_[r.writer];
        if (!r.done) {
            if (me.inflight) return fail("a writer started two edits at once");
            me.inflight = r;
            if (r.op == kSave || r.op == kFolderSave) me.next_version = std::max(me.next_version, r.arg + 1);
            if (r.op == kAnonSave) me.next_anon = std::max(me.next_anon, r.arg + 1);
            if (r.op == kRegister) me.next_reg = std::max(me.next_reg, r.arg + 1);
            continue;
        }
        if (!me.inflight || me.inflight->op != r.op || me.inflight->arg != r.arg)
            return fail("a report of an edit that was not started");
        me.inflight.reset();
        if (r.rc != 0) {
            return fail(std::string("writer ") + std::to_string(r.writer) + ": " + kOpName[r.op] +
                        " returned " + std::to_string(r.rc) + " with \"" + r.msg + "\"");
        }
        ++edits_done_;
        if (r.op == kRegister) {
            if (!is_uuid(r.id)) return fail("registration handed back a malformed id");
            users_.push_back(User{r.id, r.writer, r.arg, "", true});
            fresh_users_.push_back(r.id);
        } else {
            apply(me, r);
        }
    }
    return true;
}

bool CrashTest::check_store() {
    fresh_users_.clear();
    bool ok = check_owner() && check_users();
    // What the in-flight edits left is known now; the views must agree.
    if (ok) settle();
    return ok && check_views();
}

// Every writer's in-flight edit has been resolved into the model by now.
void CrashTest::settle() {
    for (Writer &w : writers_) w.inflight.reset();
}

bool CrashTest::check_owner() {
    const fs::path dir = user_dir(owner_);
    for (const std::string &n : names(dir)) {
        if (n == "ciphers" || n == "trash" || n == "profile.json" || n == "folders.json" ||
            n == ".lock" || is_temp_of(n, "folders.json"))
            continue;
        return fail("stray entry in the user directory: " + n);
    }
    if (slurp(dir / "profile.json") != owner_profile_) return fail("the owner's profile changed");
    return check_owner_ciphers(names(dir / "ciphers")) && check_owner_folders();
}

bool CrashTest::check_owner_ciphers(const std::set<std::string> &entries) {
    const fs::path dir = user_dir(owner_);
    std::set<std::string> live_known;  // file names the model explains
    for (int w = 0; w < int(writers_.size()); ++w) {
        Writer &me = writers_[std::size_t(w)];
        for (int s = 0; s < kSlots; ++s) {
            const std::string name = slot_id(w, s) + ".json";
            const auto live = read_opt(dir / "ciphers" / name);
            const auto trash = read_opt(dir / "trash" / name);
            const Slot before = me.slots[std::size_t(s)];
            const bool moves = me.inflight && me.inflight->slot == s && is_cipher_edit(me.inflight->op);
            const Slot after = moves ? after_edit(before, *me.inflight) : before;
            auto same = [&](const std::optional<std::string> &c, int v) {
                return v < 0 ? !c : c && *c == cipher_text(w, s, v);
            };
            const std::string what = "cipher " + name + ": live " + describe(live) + ", trash " +
                                     describe(trash) + "; expected live v" +
                                     std::to_string(before.live) + " trash v" +
                                     std::to_string(before.trash) +
                                     (moves ? std::string(" or, after the ") +
                                                  kOpName[me.inflight->op] + " in flight, live v" +
                                                  std::to_string(after.live) + " trash v" +
                                                  std::to_string(after.trash)
                                            : std::string());
            bool ok = resolve(what, moves, [&](bool use_after) {
                const Slot &st = use_after ? after : before;
                if (!same(live, st.live) || !same(trash, st.trash)) return false;
                me.slots[std::size_t(s)] = st;
                return true;
            });
            if (!ok) return false;
            if (me.slots[std::size_t(s)].live >= 0) live_known.insert(name);
        }
        // Id-less ciphers: each one whole; an erase in flight may have happened.
        for (auto it = me.anon.begin(); it != me.anon.end();) {
            const auto c = read_opt(dir / "ciphers" / (it->first + ".json"));
            const bool erasing = me.inflight && me.inflight->op == kAnonErase && it->first == me.inflight->id;
            if (c && *c == anon_text(w, it->second)) {
                if (erasing) ++kept_old_;
                live_known.insert(it->first + ".json");
                ++it;
            } else if (!c && erasing) {
                ++took_new_;
                it = me.anon.erase(it);
            } else {
                return fail("id-less cipher " + it->first + ": " + describe(c));
            }
        }
    }
    // Anything else in ciphers/ is a temporary file or the result of an id-less
    // save in flight.
    for (const std::string &n : entries) {
        if (live_known.count(n)) continue;
        if (is_temp(n)) {
            if (n.find(".json.tmp.") == std::string::npos) return fail("odd temporary file " + n);
            continue;
        }
        const auto c = read_opt(dir / "ciphers" / n);
        bool adopted = false;
        for (int w = 0; w < int(writers_.size()) && !adopted; ++w) {
            Writer &me = writers_[std::size_t(w)];
            if (me.inflight && me.inflight->op == kAnonSave && n.size() == 41 &&
                is_uuid(n.substr(0, 36)) && n.substr(36) == ".json" && c &&
                *c == anon_text(w, me.inflight->arg)) {
                me.anon[n.substr(0, 36)] = me.inflight->arg;
                me.inflight.reset();
                ++took_new_;
                adopted = true;
            }
        }
        if (!adopted) return fail("stray file ciphers/" + n + ": " + describe(c));
    }
    for (const Writer &me : writers_) kept_old_ += me.inflight && me.inflight->op == kAnonSave;
    for (const std::string &n : names(dir / "trash")) {
        bool known = false;
        for (int w = 0; w < int(writers_.size()); ++w)
            for (int s = 0; s < kSlots; ++s)
                known |= n == slot_id(w, s) + ".json" && writers_[std::size_t(w)].slots[std::size_t(s)].trash >= 0;
        if (!known) return fail("stray file trash/" + n);
    }
    return true;
}

bool CrashTest::check_owner_folders() {
    const auto text = read_opt(user_dir(owner_) / "folders.json");
    if (!text) return fail("the owner's folders.json vanished");
    Json j(*text);
    if (!j || !yyjson_is_arr(j.root())) return fail("folders.json does not parse: " + describe(text));
    if (minified(j.root()) != *text) return fail("folders.json is not minified: " + describe(text));
    std::map<std::string, std::string> seen;  // folder id -> element text
    std::size_t idx, max;
    yyjson_val *el;
    yyjson_arr_foreach(j.root(), idx, max, el) {
        std::string id = str_member(el, "id");
        if (!seen.emplace(id, minified(el)).second) return fail("folder " + id + " listed twice");
    }
    for (int w = 0; w < int(writers_.size()); ++w) {
        Writer &me = writers_[std::size_t(w)];
        for (int f = 0; f < kFolderIds; ++f) {
            auto it = seen.find(folder_id(w, f));
            std::optional<std::string> actual;
            if (it != seen.end()) actual = it->second, seen.erase(it);
            const int before = me.folders[std::size_t(f)];
            const bool editing = me.inflight && me.inflight->slot == f &&
                                 (me.inflight->op == kFolderSave || me.inflight->op == kFolderDelete);
            const int after = editing && me.inflight->op == kFolderSave ? me.inflight->arg : -1;
            const std::string what = "folder " + folder_id(w, f) + ": " + describe(actual) +
                                     ", expected v" + std::to_string(before) +
                                     (editing ? " or v" + std::to_string(after) : std::string());
            bool ok = resolve(what, editing, [&](bool use_after) {
                int v = use_after ? after : before;
                if (v < 0 ? actual.has_value() : !actual || *actual != folder_stored(w, f, v)) return false;
                me.folders[std::size_t(f)] = v;
                return true;
            });
            if (!ok) return false;
        }
    }
    if (!seen.empty()) return fail("stray folder element " + seen.begin()->second);
    return true;
}

bool CrashTest::check_users() {
    std::map<std::string, User *> by_id;
    for (User &u : users_) by_id[u.id] = &u;
    std::vector<std::string> unknown;
    for (const std::string &n : names(root_ / "users")) {
        if (n == ".lock" || n == owner_ || partial_.count(n)) continue;
        if (n[0] == '.') {
            if (is_temp(n)) continue;  // a staged registration that was killed
            return fail("stray hidden entry users/" + n);
        }
        auto it = by_id.find(n);
        if (it == by_id.end()) {
            unknown.push_back(n);
            continue;
        }
        if (!check_user(*it->second)) return false;
        by_id.erase(it);
    }
    if (!by_id.empty()) return fail("registration reported done is missing: " + by_id.begin()->first);
    // Registrations in flight: each left a whole user, a partial one, or nothing.
    std::vector<int> candidates;
    for (int w = 0; w < int(writers_.size()); ++w)
        if (writers_[std::size_t(w)].inflight && writers_[std::size_t(w)].inflight->op == kRegister)
            candidates.push_back(w);
    for (const std::string &n : unknown)
        if (!adopt_user_dir(n, candidates)) return false;
    for (int w : candidates) {  // nothing of these landed
        const Record &r = *writers_[std::size_t(w)].inflight;
        if (vault_user_exists(lower(reg_email(w, r.arg)).c_str()) != 0)
            return fail("an interrupted registration is found without its user directory");
        ++kept_old_;
    }
    return true;
}

bool CrashTest::check_user(User &u) {
    const fs::path dir = user_dir(u.id);
    for (const std::string &n : names(dir)) {
        if (n == "ciphers" || n == "trash" || n == "profile.json" || (n == "folders.json" && u.has_folders) ||
            n == ".lock" || is_temp_of(n, "profile.json") || is_temp_of(n, "folders.json"))
            continue;
        return fail("stray entry in user " + u.id + ": " + n);
    }
    const auto profile = read_opt(dir / "profile.json");
    if (!profile) return fail("user " + u.id + " lost its profile");
    if (u.profile.empty()) {
        Json j(*profile);
        std::string created = j ? str_member(j.root(), "createdAt") : "";
        std::string want = profile_text(reg_email(u.writer, u.n), reg_hash(u.writer, u.n),
                                        reg_kdf(u.writer, u.n), reg_key(u.writer, u.n), u.id, created);
        if (created.size() != 20 || *profile != want)
            return fail("profile of " + u.id + " is not the one registered: " + describe(profile));
        u.profile = *profile;
    } else if (*profile != u.profile) {
        return fail("profile of " + u.id + " changed");
    }
    const auto folders = read_opt(dir / "folders.json");
    if (u.has_folders ? folders != std::optional<std::string>("[]") : folders.has_value())
        return fail("folders.json of " + u.id + ": " + describe(folders));
    std::error_code ec;
    if (!fs::is_directory(dir / "ciphers", ec) || !fs::is_directory(dir / "trash", ec) ||
        !names(dir / "ciphers").empty() || !names(dir / "trash").empty())
        return fail("ciphers/ or trash/ of " + u.id + " is not an empty directory");
    return true;
}

// A user directory that no report explains: the work of a registration in
// flight, which consumes one of the candidates.
bool CrashTest::adopt_user_dir(const std::string &name, std::vector<int> &candidates) {
    if (candidates.empty()) return fail("stray user directory " + name);
    const fs::path dir = user_dir(name);
    const auto profile = read_opt(dir / "profile.json");
    if (!profile) {
        // Stopped before the profile: only the two subdirectories (and a
        // temporary profile) may be there.
        for (const std::string &n : names(dir))
            if (n != "ciphers" && n != "trash" && !is_temp_of(n, "profile.json"))
                return fail("partial user " + name + " holds " + n);
        partial_.insert(name);
        ++partial_registrations_;
        Writer &me = writers_[std::size_t(candidates.back())];
        if (vault_user_exists(lower(reg_email(candidates.back(), me.inflight->arg)).c_str()) != 0)
            return fail("a user without profile is found by the lookup");
        candidates.pop_back();
        ++kept_old_;
        return true;
    }
    Json j(*profile);
    const std::string email = j ? str_member(j.root(), "email") : "";
    for (auto it = candidates.begin(); it != candidates.end(); ++it) {
        Writer &me = writers_[std::size_t(*it)];
        if (reg_email(*it, me.inflight->arg) != email) continue;
        User u{name, *it, me.inflight->arg, "", fs::exists(dir / "folders.json")};
        if (!u.has_folders) ++partial_registrations_;
        users_.push_back(u);
        if (!check_user(users_.back())) return false;
        fresh_users_.push_back(name);
        me.inflight.reset();
        candidates.erase(it);
        ++took_new_;
        return true;
    }
    return fail("user directory " + name + " holds a profile nobody registered: " + describe(profile));
}

bool CrashTest::check_lookup(const User &u) {
    char id[VAULT_ID_BUFFER_SIZE] = "";
    char hash[VAULT_HASH_BUFFER_SIZE] = "", key[VAULT_KEY_BUFFER_SIZE] = "";
    uint32_t kdf = 0;
    const std::string email = lower(reg_email(u.writer, u.n));
    if (vault_user_find_by_email(email.c_str(), id, &kdf, hash, key) != 0)
        return fail("lookup does not find " + email + ": " + last_error());
    if (id != u.id || kdf != reg_kdf(u.writer, u.n) || hash != reg_hash(u.writer, u.n) ||
        key != reg_key(u.writer, u.n))
        return fail("lookup of " + email + " hands back other login material");
    if (vault_user_exists(email.c_str()) != 1) return fail("exists does not see " + email);
    return true;
}

bool CrashTest::check_views() {
    // Statistics, from the model alone.
    long live = 0, trashed = 0, bytes = 0;
    for (int w = 0; w < int(writers_.size()); ++w) {
        const Writer &me = writers_[std::size_t(w)];
        for (int s = 0; s < kSlots; ++s) {
            const Slot &sl = me.slots[std::size_t(s)];
            if (sl.live >= 0) ++live, bytes += long(cipher_text(w, s, sl.live).size());
            if (sl.trash >= 0) ++trashed;
        }
        for (const auto &[id, n] : me.anon) ++live, bytes += long(anon_text(w, n).size());
    }
    const std::string folders = slurp(user_dir(owner_) / "folders.json");
    long with_folders = 1;
    bytes += long(folders.size());
    for (const User &u : users_)
        if (u.has_folders) ++with_folders, bytes += 2;
    std::ostringstream want;
    want << "{\"users\":" << 1 + users_.size() + partial_.size() << ",\"ciphers\":" << live
         << ",\"folders\":" << with_folders << ",\"trash\":" << trashed << ",\"vault_bytes\":" << bytes
         << ",\"root\":\"" << root_.string() << "\"}";
    const char *stats = vault_storage_get_stats_json();
    if (!stats || want.str() != stats)
        return fail("statistics " + std::string(stats ? stats : last_error()) + ", expected " + want.str());

    // The owner's sync document: the profile, folders.json and exactly the
    // live cipher files of the model.
    const char *capped = vault_sync_generate_json(owner_.c_str());
    char *big = nullptr;
    std::size_t big_len = 0;
    if (vault_sync_generate_json_alloc(owner_.c_str(), &big, &big_len) != 0)
        return fail("sync (uncapped) failed: " + last_error());
    std::string whole(big, big_len);
    vault_free(big);
    if (whole.size() <= VAULT_SYNC_MAX ? !capped || whole != capped : capped != nullptr)
        return fail("the capped and the uncapped sync disagree");
    Json sync(whole);
    if (!sync) return fail("sync document does not parse");
    if (minified(yyjson_obj_get(sync.root(), "profile")) != owner_profile_ ||
        minified(yyjson_obj_get(sync.root(), "folders")) != folders)
        return fail("sync: profile or folders differ from the files");
    std::multiset<std::string> got, expected;
    std::size_t idx, max;
    yyjson_val *el;
    yyjson_arr_foreach(yyjson_obj_get(sync.root(), "ciphers"), idx, max, el) got.insert(minified(el));
    for (int w = 0; w < int(writers_.size()); ++w) {
        const Writer &me = writers_[std::size_t(w)];
        for (int s = 0; s < kSlots; ++s)
            if (me.slots[std::size_t(s)].live >= 0)
                expected.insert(minified(cipher_text(w, s, me.slots[std::size_t(s)].live)));
        for (const auto &[id, n] : me.anon) expected.insert(minified(anon_text(w, n)));
    }
    if (got != expected)
        return fail("sync lists " + std::to_string(got.size()) + " ciphers, the model " +
                    std::to_string(expected.size()));

    // Lookups: the owner, users that just appeared, and one at random.
    char id[VAULT_ID_BUFFER_SIZE] = "";
    if (vault_user_find_by_email("owner@crash.example", id, nullptr, nullptr, nullptr) != 0 || id != owner_)
        return fail("the owner is not found by e-mail");
    std::vector<const User *> probe;
    for (const User &u : users_)
        if (std::find(fresh_users_.begin(), fresh_users_.end(), u.id) != fresh_users_.end()) probe.push_back(&u);
    if (!users_.empty()) probe.push_back(&users_[rng_() % users_.size()]);
    for (const User *u : probe) {
        if (!check_lookup(*u)) return false;
        const char *doc = vault_sync_generate_json(u->id.c_str());
        if (!doc) return fail("sync of " + u->id + ": " + last_error());
        Json j{std::string(doc)};
        if (!j || minified(yyjson_obj_get(j.root(), "profile")) != u->profile ||
            minified(yyjson_obj_get(j.root(), "folders")) != "[]" ||
            minified(yyjson_obj_get(j.root(), "ciphers")) != "[]")
            return fail("sync of registered user " + u->id + " is off");
    }
    return true;
}

// Editing mixes. Weights in the order of Op.
const Mix kEverything{{30, 10, 5, 10, 14, 6, 6, 5, 4}, 12};
const Mix kMostlyRegistrations{{4, 0, 0, 0, 0, 0, 12, 0, 0}, 60};

TEST_F(CrashTest, OneWriterSurvivesKills) { run(Plan{1, kEverything, false}); }

// Several processes edit one user at once: the writer lock must keep every
// reported folder edit (a lost update would drop one writer's folder) and
// registrations must not clash.
TEST_F(CrashTest, SeveralWritersSurviveKills) { run(Plan{4, kEverything, false}); }

// A registration is one edit too: killed midway it should leave nothing a
// reader counts, not a user directory without a profile or folder list.
TEST_F(CrashTest, InterruptedRegistrationLeavesNoPartialUser) {
    run(Plan{1, kMostlyRegistrations, true});
}

// ---- The account lifecycle under kills ------------------------------------------
// Writers register users of their own, change their credentials and e-mails,
// save ciphers into them and delete them. After every kill: each profile is
// one of the versions written (never torn), the lookup finds each user by its
// current e-mail only, and a user is either whole or gone, never half
// deleted; hidden leftovers of killed deletions and registrations are the
// only debris.

constexpr int kAccounts = 3;  // user slots per writer

enum LifeOp : uint8_t { kLifeRegister, kLifeCredentials, kLifeEmail, kLifeCipher, kLifeDelete, kLifeOpCount };
const char *const kLifeOpName[kLifeOpCount] = {"register", "set_credentials", "set_email", "cipher_save",
                                               "delete"};

// One user slot: absent, or a user with its e-mail and credential versions
// and its cipher count. gen counts the slot's registrations, so that every
// e-mail ever used is distinct.
struct Account {
    std::string id;  // empty: absent
    int gen = 0, email = 0, creds = 0, ciphers = 0;
    std::set<int> trashed;  // ciphers c<n> moved to trash after their save
};

std::string life_email(int w, int s, int gen, int v) {
    return "W" + std::to_string(w) + "s" + std::to_string(s) + "g" + std::to_string(gen) + "e" +
           std::to_string(v) + "@Life.Example";
}
std::string life_hash(int w, int s, int gen, int c) {
    return "hash-" + std::to_string(w) + "-" + std::to_string(s) + "-" + std::to_string(gen) + "-" +
           std::to_string(c);
}
std::string life_key(int w, int s, int gen, int c) {
    return "key \"" + std::to_string(w) + "-" + std::to_string(s) + "-" + std::to_string(gen) + "-" +
           std::to_string(c) + "\" \\ end";
}
uint32_t life_kdf(int c) { return uint32_t(100000 + c); }

Account life_after(Account a, const Record &r) {
    switch (r.op) {
    case kLifeRegister: a = Account{r.id, a.gen, 0, 0, 0, {}}; break;
    case kLifeCredentials: a.creds = r.arg; break;
    case kLifeEmail: a.email = r.arg; break;
    case kLifeCipher:
        if (a.ciphers % 3 == 1) a.trashed.insert(a.ciphers);
        ++a.ciphers;
        break;
    case kLifeDelete: a = Account{"", a.gen + 1, 0, 0, 0, {}}; break;
    default: break;
    }
    return a;
}

[[noreturn]] void life_writer(int w, std::array<Account, kAccounts> me, uint64_t seed, int fd) {
    std::mt19937_64 rng(seed);
    for (;;) {
        const int s = int(rng() % kAccounts);
        Account &a = me[std::size_t(s)];
        int op = a.id.empty() ? kLifeRegister : 1 + int(rng() % 10) % (kLifeOpCount - 1);
        if (op == kLifeDelete && rng() % 3) op = kLifeCipher;  // deletions rarer
        Record r{};
        r.writer = uint8_t(w);
        r.op = uint8_t(op);
        r.slot = uint8_t(s);
        if (op == kLifeCredentials) r.arg = a.creds + 1;
        if (op == kLifeEmail) r.arg = a.email + 1;
        if (op == kLifeCipher) r.arg = a.ciphers;
        if (!a.id.empty()) std::snprintf(r.id, sizeof r.id, "%s", a.id.c_str());
        send(fd, r);
        char id[VAULT_ID_BUFFER_SIZE] = "";
        const char *uid = a.id.c_str();
        int rc = -2;
        switch (op) {
        case kLifeRegister:
            rc = vault_user_create(life_email(w, s, a.gen, 0).c_str(), life_hash(w, s, a.gen, 0).c_str(),
                                   life_kdf(0), life_key(w, s, a.gen, 0).c_str(), id);
            break;
        case kLifeCredentials:
            rc = vault_user_set_credentials(uid, life_hash(w, s, a.gen, r.arg).c_str(), life_kdf(r.arg),
                                            life_key(w, s, a.gen, r.arg).c_str());
            break;
        case kLifeEmail: rc = vault_user_set_email(uid, life_email(w, s, a.gen, r.arg).c_str()); break;
        case kLifeCipher: {
            // Sizes vary so that a deletion has files of every kind to remove.
            std::string text = "{\"id\":\"c" + std::to_string(r.arg) + "\",\"pad\":\"" +
                               std::string(rng() % 5000, 'p') + "\"}";
            rc = vault_cipher_save(uid, text.c_str(), nullptr);
            if (rc == 0 && r.arg % 3 == 1) rc = vault_cipher_delete(uid, ("c" + std::to_string(r.arg)).c_str(), 0);
            break;
        }
        case kLifeDelete: rc = vault_user_delete(uid); break;
        }
        r.done = 1;
        r.rc = rc;
        if (*id) std::snprintf(r.id, sizeof r.id, "%s", id);
        if (rc != 0) std::snprintf(r.msg, sizeof r.msg, "%s", vault_storage_last_error());
        send(fd, r);
        if (rc == 0) a = life_after(a, r);
    }
}

class LifecycleCrashTest : public StoreTest {
protected:
    void run();

private:
    struct LifeWriter {
        std::array<Account, kAccounts> slots;
        std::optional<Record> inflight;
    };
    bool take_reports(const std::string &bytes);
    bool check();
    bool check_account(int w, int s, const Account &a, const std::string &what);
    bool fail(const std::string &why) {
        why_ = why;
        return false;
    }
    std::vector<LifeWriter> writers_;
    std::string why_;
    bool loose_last_ = false;   // the state after a cipher save in flight is checked
    bool loose_taken_ = false;  // ... and found live, not yet moved to trash
    long done_ = 0, kept_old_ = 0, took_new_ = 0, deletions_ = 0, deletion_leftovers_ = 0;
};

bool LifecycleCrashTest::take_reports(const std::string &bytes) {
    if (bytes.size() % sizeof(Record) != 0) return fail("torn report on the pipe");
    for (std::size_t off = 0; off < bytes.size(); off += sizeof(Record)) {
        Record r;
        std::memcpy(&r, bytes.data() + off, sizeof r);
        if (r.writer >= writers_.size() || r.op >= kLifeOpCount || r.slot >= kAccounts) return fail("garbled report");
        LifeWriter &me = writers_[r.writer];
        if (!r.done) {
            if (me.inflight) return fail("a writer started two edits at once");
            me.inflight = r;
            continue;
        }
        if (!me.inflight || me.inflight->op != r.op || me.inflight->slot != r.slot)
            return fail("a report of an edit that was not started");
        me.inflight.reset();
        if (r.rc != 0)
            return fail(std::string(kLifeOpName[r.op]) + " returned " + std::to_string(r.rc) + " with \"" + r.msg +
                        "\"");
        ++done_;
        deletions_ += r.op == kLifeDelete;
        Account &a = me.slots[r.slot];
        a = life_after(a, r);
    }
    return true;
}

// Whether the user of slot s is there exactly as a says: whole, with the
// profile of its versions, found by its current e-mail only.
bool LifecycleCrashTest::check_account(int w, int s, const Account &a, const std::string &what) {
    const fs::path dir = user_dir(a.id);
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return fail(what + ": user directory missing");
    for (const std::string &n : names(dir)) {
        if (n == "ciphers" || n == "trash" || n == "profile.json" || n == "folders.json" || n == ".lock" ||
            is_temp_of(n, "profile.json") || is_temp_of(n, "folders.json"))
            continue;
        return fail(what + ": stray entry " + n);
    }
    const auto profile = read_opt(dir / "profile.json");
    if (!profile) return fail(what + ": no profile");
    Json j(*profile);
    const std::string created = j ? str_member(j.root(), "createdAt") : "";
    const std::string want = profile_text(life_email(w, s, a.gen, a.email), life_hash(w, s, a.gen, a.creds),
                                          life_kdf(a.creds), life_key(w, s, a.gen, a.creds), a.id, created);
    if (created.size() != 20 || *profile != want) return fail("profile " + describe(profile));
    if (read_opt(dir / "folders.json") != std::optional<std::string>("[]")) return fail(what + ": folders.json");
    // Ciphers c0 .. c(n-1), each live or (every third) in trash.
    std::set<std::string> live, trashed;
    for (const std::string &n : names(dir / "ciphers"))
        if (!is_temp(n)) live.insert(n);
    for (const std::string &n : names(dir / "trash")) trashed.insert(n);
    std::set<std::string> want_live, want_trash;
    for (int c = 0; c < a.ciphers; ++c) (a.trashed.count(c) ? want_trash : want_live).insert("c" + std::to_string(c) + ".json");
    if (live == want_live && trashed == want_trash) return true;
    fail(std::to_string(live.size()) + " live and " + std::to_string(trashed.size()) + " trashed ciphers, " +
         std::to_string(want_live.size()) + " and " + std::to_string(want_trash.size()) + " expected");
    // The save of a cipher that then goes to trash is two steps: killed
    // between them, it is live.
    const std::string last = "c" + std::to_string(a.ciphers - 1) + ".json";
    if (!loose_last_ || !want_trash.count(last)) return false;
    want_trash.erase(last);
    want_live.insert(last);
    loose_taken_ = live == want_live && trashed == want_trash;
    return loose_taken_;
}

bool LifecycleCrashTest::check() {
    std::set<std::string> expected;  // user directories the model explains
    for (int w = 0; w < int(writers_.size()); ++w) {
        LifeWriter &me = writers_[std::size_t(w)];
        for (int s = 0; s < kAccounts; ++s) {
            Account &before = me.slots[std::size_t(s)];
            const bool moves = me.inflight && me.inflight->slot == s;
            // A registration in flight left a user whose id no report names:
            // adopt the one directory that holds its profile.
            Record r = moves ? *me.inflight : Record{};
            if (moves && r.op == kLifeRegister) {
                for (const std::string &n : names(root_ / "users")) {
                    if (n[0] == '.' || expected.count(n)) continue;
                    const auto p = read_opt(user_dir(n) / "profile.json");
                    if (p && p->find(life_email(w, s, before.gen, 0)) != std::string::npos) {
                        std::snprintf(r.id, sizeof r.id, "%s", n.c_str());
                        break;
                    }
                }
            }
            const Account after = moves ? life_after(before, r) : before;
            const std::string what = "writer " + std::to_string(w) + " slot " + std::to_string(s) +
                                     (moves ? std::string(" (") + kLifeOpName[r.op] + " in flight)" : "");
            // Does the store hold state st of this slot?
            auto holds = [&](const Account &st) {
                if (st.id.empty()) {
                    // Gone (or never made): no directory, no lookup, for every
                    // e-mail this registration of the slot has had.
                    const std::string old_id = !before.id.empty() ? before.id : after.id;
                    std::error_code ec;
                    if (!old_id.empty() && fs::exists(user_dir(old_id), ec)) return fail("the directory is there");
                    const Account &named = before.id.empty() ? after : before;
                    for (int v = 0; v <= named.email + 1; ++v)
                        if (vault_user_exists(life_email(w, s, named.gen, v).c_str()) != 0)
                            return fail("a deleted user is found");
                    return true;
                }
                if (!check_account(w, s, st, what)) return false;
                char id[VAULT_ID_BUFFER_SIZE] = "", hash[VAULT_HASH_BUFFER_SIZE] = "", key[VAULT_KEY_BUFFER_SIZE] = "";
                uint32_t kdf = 0;
                if (vault_user_find_by_email(lower(life_email(w, s, st.gen, st.email)).c_str(), id, &kdf, hash, key) != 0 ||
                    id != st.id || hash != life_hash(w, s, st.gen, st.creds) || key != life_key(w, s, st.gen, st.creds) ||
                    kdf != life_kdf(st.creds))
                    return fail("the lookup of the current e-mail gives " + std::string(id));
                for (int v = 0; v < st.email; ++v)
                    if (vault_user_exists(life_email(w, s, st.gen, v).c_str()) != 0)
                        return fail("an old e-mail is still found");
                return true;
            };
            why_.clear();
            if (holds(before)) {
                kept_old_ += moves;
            } else {
                const std::string why_before = why_;
                why_.clear();
                loose_last_ = moves && r.op == kLifeCipher;
                loose_taken_ = false;
                const bool after_holds = moves && holds(after);
                loose_last_ = false;
                if (after_holds) {
                    ++took_new_;
                    before = after;
                    if (loose_taken_) before.trashed.erase(before.ciphers - 1);
                } else {
                    return fail(what + ": the store holds neither the state before nor the one after" +
                                (why_before.empty() ? "" : " (before: " + why_before + ")") +
                                (why_.empty() ? "" : " (after: " + why_ + ")"));
                }
            }
            if (!before.id.empty()) expected.insert(before.id);
        }
        me.inflight.reset();
    }
    for (const std::string &n : names(root_ / "users")) {
        if (expected.count(n) || n == ".lock" || n == ".stamp" || is_temp_of(n, ".stamp")) continue;
        if (n[0] == '.' && (n.find(".deleted.") != std::string::npos || is_temp(n))) {
            deletion_leftovers_ += n.find(".deleted.") != std::string::npos;
            continue;
        }
        return fail("stray entry users/" + n);
    }
    return true;
}

void LifecycleCrashTest::run() {
    const uint64_t seed = env_u64("VAULT_CRASH_SEED", std::random_device{}());
    const int kills = int(env_u64("VAULT_CRASH_KILLS", 200));
    std::printf("crash seed %llu (replay with VAULT_CRASH_SEED=%llu), %d kills\n",
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed), kills);
    std::fflush(stdout);
    RecordProperty("seed", std::to_string(seed));
    std::mt19937_64 rng(seed);
    constexpr int kWriters = 3;
    writers_.assign(kWriters, LifeWriter{});
    double pace = 1.0;
    const auto deadline = std::chrono::steady_clock::now() + kTimeBudget;
    int k = 0;
    for (; k < kills && std::chrono::steady_clock::now() < deadline; ++k) {
        uint64_t r = rng();
        long delay_us = long(double(r % 10 == 0 ? r % 40000 : r % 5000) * pace);
        std::string bytes;
        ASSERT_TRUE(run_and_kill(
            kWriters,
            [&](int w, int fd) {
                life_writer(w, writers_[std::size_t(w)].slots, mix64(seed ^ (uint64_t(k) << 16) ^ uint64_t(w)), fd);
            },
            delay_us, bytes, why_))
            << why_;
        const long before = done_;
        bool ok = take_reports(bytes) && check();
        if (done_ == before) pace = std::min(pace * 1.5, 500.0);
        else if (done_ - before > 10) pace = std::max(pace / 1.5, 1.0);
        ASSERT_TRUE(ok) << "after kill " << k + 1 << " (seed " << seed << "): " << why_;
    }
    std::printf("lifecycle crash summary: %d kills survived, %ld edits reported done (%ld deletions), in-flight "
                "edits at a kill: %ld not applied / %ld applied, a deletion's hidden leftover seen in %ld "
                "checks\n",
                k, done_, deletions_, kept_old_, took_new_, deletion_leftovers_);
    EXPECT_GT(done_, 0) << "no writer finished an edit: the kills land too early";
}

TEST_F(LifecycleCrashTest, ProfilesStayWholeAndDeletionsAllOrNothing) { run(); }

// ---- Lock files a root-run tool made --------------------------------------------------

// A tool run as root (a backup, say) creates a missing lock file, owned by
// root with mode 0600; the server, another account, cannot open it. Several
// server processes then save folders of one user, and others register one
// e-mail. Without the lock held across processes they would race, and
// acknowledged saves would go missing from folders.json; so a writer that
// cannot take the lock must fail, and no acknowledged edit is ever lost. Once
// the operator gives the lock files back, the same load succeeds whole.
// Without root (no other account to run as), a directory where the lock file
// belongs makes it unopenable instead.
class LockFileTest : public StoreTest {
protected:
    struct Outcome {
        int acknowledged = 0, refused = 0, lost = 0, other = 0;
        std::string other_message;
    };

    // Runs kWriters processes of kSaves folder saves each and kRegistrars
    // registrations of one e-mail, as the account (uid/gid) when given, and
    // counts what was acknowledged and what of that is on disk.
    Outcome load(const std::string &uid, int round, const struct passwd *as) {
        constexpr int kWriters = 8, kSaves = 20, kRegistrars = 8;
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0) << std::strerror(errno);
        std::vector<pid_t> pids;
        const std::string email = "same" + std::to_string(round) + "@example.com";
        for (int w = 0; w < kWriters + kRegistrars; ++w) {
            pid_t pid = fork();
            if (pid == 0) {
                close(p[0]);
                if (as && (setgid(as->pw_gid) != 0 || setuid(as->pw_uid) != 0)) _exit(4);
                auto report = [&](const std::string &what, int rc) {
                    char line[PIPE_BUF];
                    int n = std::snprintf(line, sizeof line, "%s\t%d\t%s\n", what.c_str(), rc,
                                          rc == 0 ? "" : vault_storage_last_error());
                    if (n > 0) send_line(p[1], line, std::min<std::size_t>(std::size_t(n), sizeof line - 1));
                };
                if (w < kWriters) {
                    for (int i = 0; i < kSaves; ++i) {
                        const std::string id = "r" + std::to_string(round) + "w" + std::to_string(w) + "f" +
                                               std::to_string(i);
                        report(id, vault_folder_save(uid.c_str(), ("{\"id\":\"" + id + "\",\"name\":\"n\"}").c_str(),
                                                     nullptr));
                    }
                } else {
                    report("@register", vault_user_create(email.c_str(), "h", 1, "k", nullptr));
                }
                _exit(0);
            }
            if (pid > 0) pids.push_back(pid);
        }
        close(p[1]);
        const std::string all = read_all(p[0]);
        close(p[0]);
        for (pid_t pid : pids) {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
        }
        Outcome o;
        std::set<std::string> acknowledged;
        int registered = 0;
        std::istringstream in(all);
        for (std::string line; std::getline(in, line);) {
            std::istringstream f(line);
            std::string what, rc, msg;
            std::getline(f, what, '\t');
            std::getline(f, rc, '\t');
            std::getline(f, msg);
            if (rc == "0") {
                ++o.acknowledged;
                if (what == "@register") ++registered;
                else acknowledged.insert(what);
            } else if (msg.rfind("lock failed: ", 0) == 0) {
                ++o.refused;
            } else if (!(what == "@register" && rc == "1")) {
                ++o.other;
                o.other_message = msg;
            }
        }
        // Lost: acknowledged folders missing from the list, and registrations
        // of the one e-mail beyond the first (each took a user of its own).
        Json list{slurp(user_dir(uid) / "folders.json")};
        std::set<std::string> present;
        std::size_t idx, max;
        yyjson_val *el;
        yyjson_arr_foreach(list.root(), idx, max, el) present.insert(str_member(el, "id"));
        for (const std::string &id : acknowledged) o.lost += !present.count(id);
        o.lost += std::max(0, registered - 1);
        return o;
    }

    static void send_line(int fd, const char *line, std::size_t n) {
        while (write(fd, line, n) != static_cast<ssize_t>(n)) {
            if (errno != EINTR) _exit(3);
        }
    }
};

TEST_F(LockFileTest, WritersLoseNoAcknowledgedEditWhenTheLockCannotBeOpened) {
    char id[VAULT_ID_BUFFER_SIZE] = "";
    ASSERT_EQ(vault_user_create("owner@example.com", "h", 1, "k", id), 0) << last_error();
    const std::string uid = id;
    const fs::path locks[] = {user_dir(uid) / ".lock", root_ / "users" / ".lock"};
    const struct passwd *nobody = geteuid() == 0 ? getpwnam("nobody") : nullptr;
    if (nobody) {
        // The store belongs to the service account; the lock files, made
        // afresh by root, do not.
        for (auto &e : fs::recursive_directory_iterator(base_)) lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid);
        lchown(base_.c_str(), nobody->pw_uid, nobody->pw_gid);
        for (const fs::path &l : locks) {
            fs::remove(l);
            spit(l, "");
            fs::permissions(l, fs::perms::owner_read | fs::perms::owner_write);
        }
    } else {
        std::printf("not root: the lock files are made unopenable by directories in their place\n");
        for (const fs::path &l : locks) {
            fs::remove(l);
            fs::create_directory(l);
        }
    }
    const Outcome broken = load(uid, 1, nobody);
    std::printf("lock files unopenable: %d acknowledged, %d refused on the lock, %d lost\n", broken.acknowledged,
                broken.refused, broken.lost);
    EXPECT_EQ(broken.lost, 0);
    EXPECT_EQ(broken.other, 0) << broken.other_message;
    EXPECT_EQ(broken.acknowledged + broken.refused, 8 * 20 + 8);

    // The operator gives the lock files back: the same load goes through whole.
    for (const fs::path &l : locks) {
        fs::remove_all(l);
        spit(l, "");
        if (nobody) lchown(l.c_str(), nobody->pw_uid, nobody->pw_gid);
    }
    const Outcome sound = load(uid, 2, nobody);
    std::printf("lock files sound: %d acknowledged, %d refused on the lock, %d lost\n", sound.acknowledged,
                sound.refused, sound.lost);
    EXPECT_EQ(sound.lost, 0);
    EXPECT_EQ(sound.refused, 0);
    EXPECT_EQ(sound.other, 0) << sound.other_message;
    EXPECT_EQ(sound.acknowledged, 8 * 20 + 1);  // every save, and one of the registrations
}

}  // namespace
