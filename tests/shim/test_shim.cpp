// Tests that need to see or break the libc calls below the library: the
// order of the calls of a durable write, and failures of write, sync, close
// and read that a healthy file system never produces on demand. They run
// with libvshim.so preloaded (main re-executes the program when it is not).
#include "preload.h"
#include "support.h"

#include "common/journal_view.h"

#include <dlfcn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <map>
#include <regex>
#include <sstream>
#include <chrono>
#include <thread>

using namespace vt;

namespace {

std::string regex_escape(const std::string &s) {
    return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// One line of the shim's log.
struct Event {
    int pid = 0;
    std::string op;
    int fd = -1;
    long result = 0;
    std::string path, path2;
};

std::vector<Event> read_log(const fs::path &file) {
    std::vector<Event> out;
    std::istringstream in(slurp(file));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::size_t at = 0;
        for (std::size_t tab; (tab = line.find('\t', at)) != std::string::npos; at = tab + 1)
            f.push_back(line.substr(at, tab - at));
        f.push_back(line.substr(at));
        if (f.size() < 5) continue;
        Event e;
        e.pid = std::stoi(f[0]);
        e.op = f[1];
        e.fd = std::stoi(f[2]);
        e.result = std::stol(f[3]);
        e.path = f[4];
        if (f.size() > 5) e.path2 = f[5];
        out.push_back(e);
    }
    return out;
}

std::string dump(const std::vector<Event> &ev) {
    std::string s;
    for (const auto &e : ev)
        s += e.op + " fd=" + std::to_string(e.fd) + " -> " + std::to_string(e.result) + " " +
             e.path + (e.path2.empty() ? "" : " " + e.path2) + "\n";
    return s;
}

bool starts_with(const std::string &s, const std::string &p) { return s.rfind(p, 0) == 0; }
bool is_open(const Event &e) { return starts_with(e.op, "open") || starts_with(e.op, "fopen"); }
bool is_close(const Event &e) { return e.op == "close" || e.op == "fclose"; }
bool is_sync(const Event &e) { return e.op == "fsync" || e.op == "fdatasync"; }
bool is_data(const Event &e) { return e.op == "write" || e.op == "fwrite"; }
bool is_rename(const Event &e) { return starts_with(e.op, "rename"); }

// Why the calls of one atomic write of target are not in a durable order
// (bytes out of the stream, file synced, closed, renamed over the target,
// then the directory synced), or "" when they are.
std::string order_fault(const std::vector<Event> &ev, const std::string &target, bool has_data) {
    const std::string prefix = target + ".tmp.";
    std::size_t i = 0;
    while (i < ev.size() && !(is_open(ev[i]) && ev[i].fd >= 0 && starts_with(ev[i].path, prefix))) ++i;
    if (i == ev.size()) return "no temporary file " + prefix + "* was opened";
    const std::string tmp = ev[i].path;
    const int fd = ev[i].fd;
    long last_data = -1, last_fwrite = -1, flushed = -1, synced = -1, closed = -1;
    for (std::size_t j = i + 1; j < ev.size() && closed < 0; ++j) {
        const Event &e = ev[j];
        if (e.fd != fd) continue;
        if (is_data(e) && e.result > 0) {
            if (synced >= 0) return "bytes written after the file was synced";
            last_data = static_cast<long>(j);
            if (e.op == "fwrite") last_fwrite = static_cast<long>(j);
        } else if (e.op == "fflush" && e.result == 0) {
            flushed = static_cast<long>(j);
        } else if (is_sync(e) && e.result == 0 && synced < 0) {
            synced = static_cast<long>(j);
        } else if (is_close(e)) {
            closed = static_cast<long>(j);
        }
    }
    if (has_data && last_data < 0) return "no bytes were written to " + tmp;
    if (synced < 0) return "the temporary file was not synced before its close";
    if (last_fwrite >= 0 && !(flushed > last_fwrite && flushed < synced))
        return "the stream was not flushed between the last fwrite and the sync";
    if (closed < 0) return "the temporary file was never closed";
    for (std::size_t j = i; j < static_cast<std::size_t>(closed); ++j)
        if (is_rename(ev[j])) return "a rename happened before the temporary file was closed";
    std::size_t r = static_cast<std::size_t>(closed) + 1;
    while (r < ev.size() && !(is_rename(ev[r]) && ev[r].result == 0 && ev[r].path == tmp && ev[r].path2 == target))
        ++r;
    if (r == ev.size()) return "no rename of " + tmp + " over the target after the close";
    const std::string dir = fs::path(target).parent_path().string();
    std::size_t d = r + 1;
    while (d < ev.size() && !(is_open(ev[d]) && ev[d].fd >= 0 && ev[d].path == dir)) ++d;
    if (d == ev.size()) return "the target's directory was not opened after the rename";
    long dsynced = -1, dclosed = -1;
    for (std::size_t j = d + 1; j < ev.size() && dclosed < 0; ++j) {
        if (ev[j].fd != ev[d].fd) continue;
        if (is_sync(ev[j]) && ev[j].result == 0 && dsynced < 0) dsynced = static_cast<long>(j);
        if (is_close(ev[j])) dclosed = static_cast<long>(j);
    }
    if (dsynced < 0) return "the target's directory was not synced after the rename";
    if (dclosed < 0) return "the directory's descriptor was left open";
    return "";
}

class ShimTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        // The shim sees resolved paths, so the library is given them too.
        base_ = fs::canonical(base_);
        dir_ = base_ / "files";
        fs::create_directory(dir_);
        log_ = base_ / "calls.log";
    }
    void TearDown() override {
        for (const char *v : {"VSHIM_SCOPE", "VSHIM_LOG", "VSHIM_FAIL", "VSHIM_FULL", "VSHIM_NO_OPENAT2",
                              "VSHIM_LATE_EVENTS", "VSHIM_HOLD_UNLINK", "VSHIM_HOLD_FILE"})
            unsetenv(v);
        StoreTest::TearDown();
    }
    // Sets a variable of the shim and restarts its counts: the same values
    // set again would otherwise go unseen and count on from before.
    static void set(const char *name, const std::string &value) {
        setenv(name, value.c_str(), 1);
        using Restart = void (*)();
        if (auto restart = reinterpret_cast<Restart>(dlsym(RTLD_DEFAULT, "vshim_restart"))) restart();
    }
    // How many calls in scope of a class the shim saw since its counts restarted.
    static unsigned long calls(const char *klass) {
        using Calls = unsigned long (*)(const char *);
        auto f = reinterpret_cast<Calls>(dlsym(RTLD_DEFAULT, "vshim_calls"));
        if (!f) ADD_FAILURE() << "the shim has no vshim_calls";
        return f ? f(klass) : 0;
    }
    // How many calls the shim made to fail since its counts restarted.
    static unsigned long injected() {
        using Injected = unsigned long (*)();
        auto f = reinterpret_cast<Injected>(dlsym(RTLD_DEFAULT, "vshim_injected"));
        return f ? f() : 0;
    }

    fs::path dir_;
    fs::path log_;
};

TEST_F(ShimTest, AtomicWriteSyncsFileThenRenamesThenSyncsDirectory) {
    struct Case {
        const char *name;
        const char *old;  // previous target content, or null for a new file
        std::size_t len;
    } cases[] = {
        {"new file", nullptr, 5},
        {"replacing a file", "previous content", 9},
        {"zero bytes", nullptr, 0},
        {"one mebibyte", "x", 1 << 20},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = (dir_ / ("t" + std::to_string(n++) + ".json")).string();
        if (c.old) spit(target, c.old);
        std::string data(c.len, '\0');
        for (std::size_t i = 0; i < c.len; ++i) data[i] = static_cast<char>('a' + i % 26);
        fs::remove(log_);
        set("VSHIM_SCOPE", dir_.string());
        set("VSHIM_LOG", log_.string());
        ASSERT_EQ(vs_atomic_write(target.c_str(), data.data(), data.size()), 0) << last_error();
        unsetenv("VSHIM_LOG");
        const auto ev = read_log(log_);
        ASSERT_FALSE(ev.empty()) << "the shim recorded nothing: is it preloaded?";
        EXPECT_EQ(order_fault(ev, target, c.len > 0), "") << dump(ev);
        EXPECT_EQ(slurp(target), data);
    }
}

// Through the journal: the user's journal is flushed (fdatasync) before
// the rename over the target, and neither the temporary file nor the
// target's directory waits on a flush of its own. "" when so.
std::string journal_order_fault(const std::vector<Event> &ev, const std::string &journal,
                                const std::string &from, const std::string &target) {
    // The first save of a user makes its journal, under a temporary name,
    // synced with its directory (and users/.store) once.
    const std::string jdir = fs::path(journal).parent_path().parent_path().string();
    auto is_journal = [&](const std::string &p) { return p == journal || starts_with(p, journal + ".tmp."); };
    std::size_t j = 0;
    while (j < ev.size() && !(is_open(ev[j]) && ev[j].fd >= 0 && is_journal(ev[j].path))) ++j;
    if (j == ev.size()) return "the journal " + journal + " was not opened";
    std::size_t s = j + 1;
    while (s < ev.size() && !(ev[s].fd == ev[j].fd && ev[s].op == "fdatasync" && ev[s].result == 0)) ++s;
    if (s == ev.size()) return "the journal was not flushed";
    std::size_t r = 0;
    while (r < ev.size() && !(is_rename(ev[r]) && ev[r].result == 0 && ev[r].path2 == target &&
                              (from.empty() || ev[r].path == from)))
        ++r;
    if (r == ev.size()) return "no rename over " + target;
    if (r < s) return "the rename over the target came before the journal's flush";
    for (std::size_t i = 0; i < ev.size(); ++i) {
        if (i == s || !is_sync(ev[i])) continue;
        for (std::size_t o = 0; o < i; ++o)
            if (is_open(ev[o]) && ev[o].fd == ev[i].fd && !starts_with(ev[o].path, jdir))
                return "a flush of " + ev[o].path + " besides the journal's";
    }
    return "";
}

// The operations that write through the atomic write keep its order on
// their own targets, and a move between ciphers/ and trash/ syncs the
// directory it moved into after the rename. Through the journal, each is
// one flush of the journal before its rename, and nothing else is flushed.
TEST_F(ShimTest, OperationsWriteDurably) {
    vault_storage_cleanup();
    ASSERT_EQ(vault_storage_init(dir_.c_str()), 0) << last_error();
    const std::string uid = make_user();
    const fs::path udir = dir_ / "users" / uid;
    const std::string journal = (dir_ / "users" / ".store" / "journal" / uid).string();
    struct Case {
        const char *name;
        std::function<int()> op;
        fs::path target;
    } cases[] = {
        {"cipher save, new", [&] { return vault_cipher_save(uid.c_str(), "{\"id\":\"c1\"}", nullptr); },
         udir / "ciphers" / "c1.json"},
        {"cipher save, replacing", [&] { return vault_cipher_save(uid.c_str(), "{\"id\":\"c1\",\"v\":2}", nullptr); },
         udir / "ciphers" / "c1.json"},
        {"folder save", [&] { return vault_folder_save(uid.c_str(), "{\"id\":\"f1\",\"name\":\"n\"}", nullptr); },
         udir / "folders.json"},
        {"folder delete", [&] { return vault_folder_delete(uid.c_str(), "f1"); }, udir / "folders.json"},
    };
    struct JournalOff {
        int32_t was = vault_storage_set_journal(0);
        ~JournalOff() { vault_storage_set_journal(was); }
    };
    for (const bool journaled : {false, true}) {
        SCOPED_TRACE(journaled ? "through the journal" : "each file synced");
        std::optional<JournalOff> off;
        if (!journaled) off.emplace();
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            fs::remove(log_);
            set("VSHIM_SCOPE", dir_.string());
            set("VSHIM_LOG", log_.string());
            ASSERT_EQ(c.op(), 0) << last_error();
            unsetenv("VSHIM_LOG");
            const auto ev = read_log(log_);
            if (journaled)
                EXPECT_EQ(journal_order_fault(ev, journal, "", c.target.string()), "") << dump(ev);
            else
                EXPECT_EQ(order_fault(ev, c.target.string(), true), "") << dump(ev);
        }

        // A move to trash: the rename, then a sync of the trash directory;
        // through the journal, the journal's flush, then the rename.
        fs::remove(log_);
        set("VSHIM_LOG", log_.string());
        ASSERT_EQ(vault_cipher_delete(uid.c_str(), "c1", 0), 0) << last_error();
        unsetenv("VSHIM_LOG");
        const auto ev = read_log(log_);
        const std::string trash = (udir / "trash").string();
        const std::string moved = (udir / "trash" / "c1.json").string();
        if (journaled) {
            EXPECT_EQ(journal_order_fault(ev, journal, (udir / "ciphers" / "c1.json").string(), moved), "")
                << dump(ev);
        } else {
            std::size_t r = 0;
            while (r < ev.size() && !(is_rename(ev[r]) && ev[r].result == 0)) ++r;
            ASSERT_LT(r, ev.size()) << dump(ev);
            EXPECT_EQ(ev[r].path2, moved);
            bool dir_synced = false;
            for (std::size_t i = r + 1; i < ev.size(); ++i) {
                if (!is_open(ev[i]) || ev[i].path != trash) continue;
                for (std::size_t j = i + 1; j < ev.size(); ++j)
                    if (ev[j].fd == ev[i].fd && is_sync(ev[j]) && ev[j].result == 0) dir_synced = true;
            }
            EXPECT_TRUE(dir_synced) << dump(ev);
        }
        ASSERT_EQ(vault_cipher_restore_from_trash(uid.c_str(), "c1"), 0) << last_error();
    }
}

// Registration builds the user under a hidden name: both files are written
// in the atomic write's order, the hidden directory is synced after the
// last rename into it and before it is renamed into users/, and users/ is
// synced after that.
TEST_F(ShimTest, RegistrationWritesDurably) {
    vault_storage_cleanup();
    ASSERT_EQ(vault_storage_init(dir_.c_str()), 0) << last_error();
    fs::remove(log_);
    set("VSHIM_SCOPE", dir_.string());
    set("VSHIM_LOG", log_.string());
    const std::string uid = make_user("durable@example.com");
    unsetenv("VSHIM_LOG");
    const auto ev = read_log(log_);
    const std::string users = (dir_ / "users").string(), udir = users + "/" + uid;
    std::size_t r = 0;
    while (r < ev.size() && !(is_rename(ev[r]) && ev[r].result == 0 && ev[r].path2 == udir)) ++r;
    ASSERT_LT(r, ev.size()) << "no rename into " << udir << "\n" << dump(ev);
    const std::string stage = ev[r].path;
    ASSERT_NE(stage, udir);
    const std::vector<Event> before(ev.begin(), ev.begin() + static_cast<long>(r));
    for (const char *file : {"profile.json", "folders.json"}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(order_fault(before, stage + "/" + file, true), "") << dump(ev);
    }
    // Some sync of the hidden directory follows the last rename into it.
    auto synced_after = [&](const std::string &dir, std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i) {
            if (!is_open(ev[i]) || ev[i].fd < 0 || ev[i].path != dir) continue;
            for (std::size_t j = i + 1; j < to; ++j) {
                if (ev[j].fd != ev[i].fd) continue;
                if (is_sync(ev[j]) && ev[j].result == 0) return true;
                if (is_close(ev[j])) break;
            }
        }
        return false;
    };
    std::size_t last_in = 0;
    for (std::size_t i = 0; i < r; ++i)
        if (is_rename(ev[i]) && ev[i].path2.rfind(stage + "/", 0) == 0) last_in = i;
    EXPECT_TRUE(synced_after(stage, last_in, r)) << dump(ev);
    EXPECT_TRUE(synced_after(users, r, ev.size())) << dump(ev);
}

// The revision comes from the stamps of a few of the user's files: the same
// calls, and no listing, however many ciphers the user holds.
TEST_F(ShimTest, RevisionCostsTheSameCallsWhateverTheUserHolds) {
    vault_storage_cleanup();
    ASSERT_EQ(vault_storage_init(dir_.c_str()), 0) << last_error();
    auto user_with = [&](const std::string &email, int ciphers) {
        const std::string uid = make_user(email);
        EXPECT_EQ(vault_cipher_save(uid.c_str(), "{\"id\":\"c0\"}", nullptr), 0) << last_error();
        EXPECT_EQ(vault_cipher_save(uid.c_str(), "{\"id\":\"t0\"}", nullptr), 0) << last_error();
        EXPECT_EQ(vault_cipher_delete(uid.c_str(), "t0", 0), 0) << last_error();
        for (int i = 1; i < ciphers; ++i) {
            const std::string id = "c" + std::to_string(i);
            spit(dir_ / "users" / uid / "ciphers" / (id + ".json"), "{\"id\":\"" + id + "\"}");
            spit(dir_ / "users" / uid / "trash" / ("t" + id + ".json"), "{\"id\":\"t" + id + "\"}");
        }
        return uid;
    };
    auto cost = [&](const std::string &uid) {
        set("VSHIM_SCOPE", (dir_ / "users" / uid).string());
        int64_t rev = 0;
        EXPECT_EQ(vault_user_get_revision(uid.c_str(), &rev), 0) << last_error();
        std::map<std::string, unsigned long> n;
        for (const char *k : {"open", "read", "stat", "opendir"}) n[k] = calls(k);
        unsetenv("VSHIM_SCOPE");
        return n;
    };
    const auto one = cost(user_with("one@example.com", 1));
    const auto many = cost(user_with("many@example.com", 400));
    EXPECT_EQ(one, many);
    EXPECT_EQ(many.at("opendir"), 0u);
    EXPECT_GT(many.at("stat"), 0u);  // the count sees the revision's own calls
}

TEST_F(ShimTest, FailedWriteLeavesTheTargetAsItWas) {
    struct Case {
        const char *name;
        const char *fail;       // VSHIM_FAIL
        bool full_disk;         // temporary files live on a full disk
        std::size_t len;
        const char *message;    // with %s for the target; null: the write succeeds
    } cases[] = {
        {"full disk, bytes held in the stream", "", true, 16, "write failed: %s (No space left on device)"},
        {"full disk, one large write", "", true, 1 << 20, "write failed: %s (No space left on device)"},
        {"short write", "write:1:EIO", false, 4096, "write failed: %s (Input/output error)"},
        {"file sync fails", "fsync:1:EIO,fdatasync:1:EIO", false, 16, "write failed: %s (Input/output error)"},
        {"close fails", "close:1:EIO", false, 16, "close failed: %s"},
        {"directory sync fails after the rename", "fsync:2:EIO,fdatasync:2:EIO", false, 16, nullptr},
    };
    const std::string old = "old contents that must survive";
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = (dir_ / ("t" + std::to_string(n++) + ".json")).string();
        spit(target, old);
        const std::string data(c.len, 'N');
        vs_error("before");
        set("VSHIM_SCOPE", dir_.string());
        set("VSHIM_FAIL", c.fail);
        if (c.full_disk) set("VSHIM_FULL", ".tmp.");
        const int rc = vs_atomic_write(target.c_str(), data.data(), data.size());
        unsetenv("VSHIM_FAIL");
        unsetenv("VSHIM_FULL");
        if (c.message) {
            char want[8192];
            std::snprintf(want, sizeof want, c.message, target.c_str());
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(last_error(), want);
            EXPECT_EQ(slurp(target), old);
        } else {
            EXPECT_EQ(rc, 0) << last_error();
            EXPECT_EQ(last_error(), "before");
            EXPECT_EQ(slurp(target), data);
        }
        EXPECT_FALSE(has_temp_files(dir_)) << "temporary file left behind";
    }
}

TEST_F(ShimTest, InitReportsAFailedConfigWriteAndKeepsTheRoot) {
    const fs::path root = base_ / "second";
    set("VSHIM_FULL", "config.json.tmp.");
    EXPECT_EQ(vault_storage_init(root.c_str()), -1);
    unsetenv("VSHIM_FULL");
    EXPECT_EQ(last_error(), "write failed: " + (root / "config.json").string() + " (No space left on device)");
    EXPECT_TRUE(fs::is_directory(root / "users"));
    EXPECT_EQ(names(root), std::set<std::string>{"users"});

    char path[512];
    vs_user_dir(path, sizeof path, "u1");
    EXPECT_EQ(std::string(path), (root / "users" / "u1").string());
    // With the disk back, starting again writes the defaults.
    ASSERT_EQ(vault_storage_init(root.c_str()), 0) << last_error();
    EXPECT_EQ(slurp(root / "config.json"), "{\"title\":\"Fernwick\",\"allow_registrations\":true}");
}

TEST_F(ShimTest, ReadErrorIsReportedNotTakenForAShortFile) {
    struct Case {
        const char *fail;
        const char *reason;
    } cases[] = {
        {"read:1:EIO", "Input/output error"},
        {"read:1:EISDIR", "Is a directory"},
    };
    const fs::path file = dir_ / "data.json";
    const std::string bytes(10000, 'r');
    spit(file, bytes);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fail);
        char sentinel = 0;
        char *buf = &sentinel;
        uint64_t len = 4242;
        set("VSHIM_SCOPE", file.string());
        set("VSHIM_FAIL", c.fail);
        EXPECT_EQ(vs_read_file(file.c_str(), &buf, &len), -1);
        unsetenv("VSHIM_FAIL");
        EXPECT_EQ(last_error(), "read failed: " + file.string() + " (" + c.reason + ")");
        EXPECT_EQ(buf, &sentinel);
        EXPECT_EQ(len, 4242u);

        // The same file reads whole once the fault is gone.
        ASSERT_EQ(vs_read_file(file.c_str(), &buf, &len), 0) << last_error();
        EXPECT_EQ(std::string(buf, len), bytes);
        std::free(buf);
    }
}

// A flush of the journal that fails fails the write it carries: the
// call returns -1 with the reason, the files stay as they were, and the
// record is cleared, so that no replay after a power loss makes the change
// the caller was told failed. The next write goes through.
TEST_F(ShimTest, AFailedFlushOfTheJournalChangesNothing) {
    const std::string uid = make_user();
    const fs::path udir = root_ / "users" / uid;
    const fs::path journal = journal_path(root_, uid);
    auto file = [&](const char *sub, const char *cid) { return (udir / sub / (std::string(cid) + ".json")).string(); };
    ASSERT_EQ(vault_cipher_save(uid.c_str(), "{\"id\":\"live\"}", nullptr), 0) << last_error();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), "{\"id\":\"gone\"}", nullptr), 0) << last_error();
    ASSERT_EQ(vault_cipher_delete(uid.c_str(), "gone", 0), 0) << last_error();
    ASSERT_EQ(vault_folder_save(uid.c_str(), "{\"id\":\"f1\",\"name\":\"a\"}", nullptr), 0) << last_error();
    struct Case {
        const char *name;
        std::function<int()> op;
        std::string message;  // "write failed: <file> (Input/output error)"
    } cases[] = {
        {"save replacing", [&] { return vault_cipher_save(uid.c_str(), "{\"id\":\"live\",\"v\":2}", nullptr); },
         file("ciphers", "live")},
        {"save new", [&] { return vault_cipher_save(uid.c_str(), "{\"id\":\"new\"}", nullptr); }, file("ciphers", "new")},
        {"move to trash", [&] { return vault_cipher_delete(uid.c_str(), "live", 0); }, file("trash", "live")},
        {"restore", [&] { return vault_cipher_restore_from_trash(uid.c_str(), "gone"); }, file("ciphers", "gone")},
        {"erase", [&] { return vault_cipher_delete(uid.c_str(), "live", 1); }, file("ciphers", "live")},
        {"folder save", [&] { return vault_folder_save(uid.c_str(), "{\"id\":\"f2\"}", nullptr); },
         (udir / "folders.json").string()},
        {"folder delete", [&] { return vault_folder_delete(uid.c_str(), "f1"); }, (udir / "folders.json").string()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = contents(udir);
        set("VSHIM_SCOPE", journal.string());
        set("VSHIM_FAIL", "fdatasync:1:EIO");
        const int rc = c.op();
        unsetenv("VSHIM_FAIL");
        unsetenv("VSHIM_SCOPE");
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(last_error(), "write failed: " + c.message + " (Input/output error)");
        EXPECT_EQ(contents(udir), before);
        EXPECT_FALSE(has_temp_files(udir));
        // As after a power loss: what the journal holds is made again.
        pretend_reboot(journal);
        vault_storage_cleanup();
        ASSERT_EQ(vault_storage_init(root_.c_str()), 0) << last_error();
        EXPECT_EQ(contents(udir), before);
    }
    ASSERT_EQ(vault_cipher_save(uid.c_str(), "{\"id\":\"live\",\"v\":3}", nullptr), 0) << last_error();
    EXPECT_EQ(slurp(file("ciphers", "live")), "{\"id\":\"live\",\"v\":3}");
}

// Saves of one user that wait together share one record and one flush of
// the journal; when that flush fails, every save that waited on it fails
// with its own file named, and none of their files appears. The saves are
// held behind a hold of the user's lock until all of them wait.
TEST_F(ShimTest, SavesThatWaitTogetherShareOneFlush) {
    const std::string uid = make_user();
    const fs::path ciphers = root_ / "users" / uid / "ciphers";
    const fs::path journal = journal_path(root_, uid);
    ASSERT_EQ(vault_cipher_save(uid.c_str(), "{\"id\":\"first\"}", nullptr), 0) << last_error();  // the journal is made
    constexpr int kSavers = 6;
    for (const bool flush_fails : {false, true}) {
        SCOPED_TRACE(flush_fails ? "the shared flush fails" : "the shared flush succeeds");
        const std::string tag = flush_fails ? "f" : "s";
        ASSERT_EQ(vault_user_lock(uid.c_str()), 0) << last_error();
        std::vector<int> rcs(kSavers, -2);
        std::vector<std::string> messages(kSavers);
        std::vector<pid_t> tids(kSavers, 0);
        std::vector<std::thread> savers;
        for (int i = 0; i < kSavers; ++i)
            savers.emplace_back([&, i] {
                tids[i] = static_cast<pid_t>(syscall(SYS_gettid));
                const std::string json = "{\"id\":\"" + tag + std::to_string(i) + "\"}";
                rcs[i] = vault_cipher_save(uid.c_str(), json.c_str(), nullptr);
                messages[i] = last_error();
            });
        // Every saver waits: the first for the lock, the others (their
        // temporary files written) for the first. Bounded: 20 s.
        auto waiting = [&] {
            int temps = 0;
            for (const auto &e : fs::directory_iterator(ciphers))
                temps += e.path().filename().string().find(".tmp.") != std::string::npos;
            if (temps != kSavers - 1) return false;
            for (pid_t t : tids) {
                if (t == 0) return false;
                const std::string stat = slurp("/proc/self/task/" + std::to_string(t) + "/stat");
                const std::size_t paren = stat.rfind(')');
                if (paren == std::string::npos || paren + 2 >= stat.size() || stat[paren + 2] != 'S') return false;
            }
            return true;
        };
        bool all_wait = false;
        for (int k = 0; k < 2000 && !all_wait; ++k) {
            all_wait = waiting();
            if (!all_wait) usleep(10000);
        }
        set("VSHIM_SCOPE", journal.string());
        if (flush_fails) set("VSHIM_FAIL", "fdatasync:1:EIO");
        EXPECT_EQ(vault_user_unlock(uid.c_str()), 0);
        for (auto &t : savers) t.join();
        const unsigned long flushes = calls("fdatasync");
        unsetenv("VSHIM_FAIL");
        unsetenv("VSHIM_SCOPE");
        ASSERT_TRUE(all_wait) << "the savers never all waited";
        // Under valgrind, which runs one thread at a time, a saver that has
        // written its file may not have queued yet when the hold ends: it
        // then saves in a batch of its own after the first.
        const char *pre = std::getenv("LD_PRELOAD");
        const bool one_at_a_time = pre && std::strstr(pre, "vgpreload");
        int failed = 0;
        for (int i = 0; i < kSavers; ++i) {
            SCOPED_TRACE(i);
            const fs::path file = ciphers / (tag + std::to_string(i) + ".json");
            if (flush_fails && (rcs[i] != 0 || !one_at_a_time)) {
                ++failed;
                EXPECT_EQ(rcs[i], -1);
                EXPECT_EQ(messages[i], "write failed: " + file.string() + " (Input/output error)");
                EXPECT_FALSE(fs::exists(file));
            } else {
                EXPECT_EQ(rcs[i], 0) << messages[i];
                EXPECT_EQ(slurp(file), "{\"id\":\"" + tag + std::to_string(i) + "\"}");
            }
        }
        // One flush for the six (and, when it failed, the one that clears
        // the record).
        if (!one_at_a_time) {
            EXPECT_EQ(flushes, flush_fails ? 2u : 1u);
        } else {
            EXPECT_LT(flushes, static_cast<unsigned long>(kSavers) + (flush_fails ? 1 : 0));
            if (flush_fails) {
                EXPECT_GE(failed, 2);
            }
        }
        EXPECT_FALSE(has_temp_files(ciphers));
    }
}

// A registration that fails at any step leaves nothing under users/, under
// the user's name or a hidden one, and the e-mail can be registered again.
TEST_F(ShimTest, FailedRegistrationLeavesNothing) {
    const fs::path users = root_ / "users";
    const std::string u = regex_escape(users.string());
    const std::string id = "([-0-9a-f]{36})";
    struct Case {
        const char *name;
        const char *scope;  // VSHIM_SCOPE, after the users directory
        const char *fail;   // VSHIM_FAIL
        const char *full;   // VSHIM_FULL
        std::string message;  // a pattern
    } cases[] = {
        {"profile.json cannot be written", "", "", "profile.json.tmp.",
         u + "/" + id + "/profile.json" , },
        {"folders.json cannot be written", "", "", "folders.json.tmp.",
         u + "/" + id + "/folders.json"},
        // Opens in scope: the user's lock file comes first, as the user is
        // built before the registration lock is taken.
        {"the lock file cannot be made", "/.", "open:1:EACCES", "",
         u + "/" + id + "/\\.lock"},
        // Renames in scope: the profile's, the folder list's, the entry of
        // the e-mail in the on-disk index, then the user's.
        {"the user cannot be renamed into place", "/.", "rename:4:EIO", "",
         u + "/\\.store/new/\\.[^/]+ -> " + u + "/" + id},
        // File syncs in scope: the profile's, then the folder list's (both
        // files are written before either is synced).
        {"profile.json cannot be synced", "/.", "fsync:1:EIO", "", u + "/" + id + "/profile.json"},
        {"folders.json cannot be synced", "/.", "fsync:2:EIO", "", u + "/" + id + "/folders.json"},
    };
    const std::string prefix[] = {"write failed: ", "write failed: ", "lock failed: ", "rename failed: ",
                                  "write failed: ", "write failed: "};
    const std::string suffix[] = {" \\(No space left on device\\)", " \\(No space left on device\\)",
                                  " \\(Permission denied\\)", "", " \\(Input/output error\\)",
                                  " \\(Input/output error\\)"};
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string email = "reg" + std::to_string(n) + "@example.com";
        const auto before = names(users);
        char out[VAULT_ID_BUFFER_SIZE];
        std::memset(out, kFill, sizeof out);
        set("VSHIM_SCOPE", users.string() + c.scope);
        set("VSHIM_FAIL", c.fail);
        set("VSHIM_FULL", c.full);
        const int32_t rc = vault_user_create(email.c_str(), "h", 1, "k", out);
        unsetenv("VSHIM_FAIL");
        unsetenv("VSHIM_FULL");
        unsetenv("VSHIM_SCOPE");
        EXPECT_EQ(rc, -1);
        EXPECT_TRUE(std::regex_match(last_error(), std::regex(prefix[n] + c.message + suffix[n])))
            << last_error();
        for (char ch : out) EXPECT_EQ(ch, kFill);
        EXPECT_EQ(names(users), before);
        EXPECT_EQ(vault_user_exists(email.c_str()), 0);
        char again[VAULT_ID_BUFFER_SIZE] = "";
        EXPECT_EQ(vault_user_create(email.c_str(), "h", 1, "k", again), 0) << last_error();
        EXPECT_EQ(vault_user_exists(email.c_str()), 1);
        ++n;
    }
}

// A lock file that a shared file system reports as existing when it is
// created is opened as it is; a lock that cannot be opened or locked is
// never taken for held.
TEST_F(ShimTest, LockOpenRetriesOnExistingAndFailsClosed) {
    const std::string uid = make_user();
    const std::string lock = (user_dir(uid) / ".lock").string();
    struct Case {
        const char *fail;
        bool held;
    } cases[] = {
        {"open:1:17", true},
        {"open:1:17,open:2:17", true},
        {"open:0:17", false},
        {"open:1:EACCES", false},
        {"flock:1:37", false},  // ENOLCK, as a shared file system without locks answers
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail);
        const std::string cid = "c" + std::to_string(n++);
        set("VSHIM_SCOPE", lock);
        set("VSHIM_FAIL", c.fail);
        const int32_t locked = vault_user_lock(uid.c_str());
        const std::string lock_msg = last_error();
        if (locked == 0) vault_user_unlock(uid.c_str());
        // Another scope that names the same file restarts the counts.
        set("VSHIM_SCOPE", uid + "/.lock");
        const int32_t saved = vault_cipher_save(uid.c_str(), ("{\"id\":\"" + cid + "\"}").c_str(), nullptr);
        const std::string save_msg = last_error();
        unsetenv("VSHIM_FAIL");
        unsetenv("VSHIM_SCOPE");
        if (c.held) {
            EXPECT_EQ(locked, 0) << lock_msg;
            EXPECT_EQ(saved, 0) << save_msg;
            EXPECT_TRUE(fs::exists(cipher_file(uid, cid)));
            continue;
        }
        const std::string reason = std::strstr(c.fail, "EACCES") ? "Permission denied"
                                   : std::strstr(c.fail, "flock") ? std::strerror(ENOLCK)
                                                                  : "File exists";
        EXPECT_EQ(locked, -1);
        EXPECT_EQ(lock_msg, "lock: failed: " + lock + " (" + reason + ")");
        EXPECT_EQ(saved, -1);
        EXPECT_EQ(save_msg, "lock failed: " + lock + " (" + reason + ")");
        EXPECT_FALSE(fs::exists(cipher_file(uid, cid)));
    }
}

// On a shared file system, a file that another host has just replaced can
// answer an open, a status or a read with ESTALE: the call opens the path
// again, a bounded number of times, instead of failing. Caches off: a sync
// or lookup whose directory stamps have aged (as they do in a slow run) is
// served from memory and never meets the fault.
TEST_F(ShimTest, StaleHandlesAreRetriedFromThePath) {
    ASSERT_EQ(vault_storage_set_cache_limit(0), 0);
    const std::string uid = make_user();
    const std::string c1 = R"({"id":"c1","v":1})";
    ASSERT_EQ(vault_cipher_save(uid.c_str(), c1.c_str(), nullptr), 0) << last_error();
    ASSERT_EQ(vault_folder_save(uid.c_str(), R"({"id":"f1","name":"Work"})", nullptr), 0) << last_error();
    const std::string cfile = cipher_file(uid, "c1").string();
    const std::string folders = (user_dir(uid) / "folders.json").string();
    const std::string profile = (user_dir(uid) / "profile.json").string();
    const char *u = uid.c_str();
    // Under ThreadSanitizer its own interceptor makes the fstat call, past
    // the shim: a stale status of an open descriptor cannot be made there.
    set("VSHIM_SCOPE", cfile);
    set("VSHIM_FAIL", "");
    {
        struct stat sb;
        const int probe = open(cfile.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(probe, 0);
        const int rc = fstat(probe, &sb);
        close(probe);
        ASSERT_EQ(rc, 0);
    }
    const bool sees_fstat = calls("stat") > 0;
    unsetenv("VSHIM_FAIL");
    unsetenv("VSHIM_SCOPE");
    struct Op {
        const char *name;
        const std::string *scope;
        std::function<bool()> works;  // the call, and whether it gave what an unhurt store gives
    };
    const std::vector<Op> ops = {
        {"capped cipher get", &cfile, [&] {
             const char *t = vault_cipher_get(u, "c1");
             return t && t == c1;
         }},
        {"cipher get variant", &cfile, [&] {
             char *t = nullptr;
             size_t n = 0;
             const bool ok = vault_cipher_get_alloc(u, "c1", &t, &n) == 0 && std::string(t, n) == c1;
             vault_free(t);
             return ok;
         }},
        {"sync", &cfile, [&] {
             const char *t = vault_sync_generate_json(u);
             return t && std::string(t).find(c1) != std::string::npos;
         }},
        {"lookup", &profile, [&] {
             char id[VAULT_ID_BUFFER_SIZE] = "";
             return vault_user_find_by_email("alice@example.com", id, nullptr, nullptr, nullptr) == 0 && id == uid;
         }},
        {"profile read", &profile, [&] { return vault_user_get_profile_json(u) != nullptr; }},
        {"folder save", &folders, [&] {
             if (vault_folder_save(u, R"({"id":"f2","name":"Home"})", nullptr) != 0) return false;
             const std::string list = slurp(folders);
             const bool both = list.find("\"f1\"") != std::string::npos && list.find("\"f2\"") != std::string::npos;
             vault_folder_delete(u, "f2");
             return both;
         }},
    };
    for (const char *fault : {"open:1:116", "stat:1:116", "read:1:116", "open:1:116,open:2:116,open:3:116"}) {
        for (const Op &op : ops) {
            SCOPED_TRACE(std::string(op.name) + " with " + fault);
            set("VSHIM_SCOPE", *op.scope);
            set("VSHIM_FAIL", fault);
            const bool ok = op.works();
            const std::string why = last_error();
            const unsigned long struck = injected();
            unsetenv("VSHIM_FAIL");
            unsetenv("VSHIM_SCOPE");
            EXPECT_TRUE(ok) << why;
            if (sees_fstat || std::string(fault).rfind("stat:", 0) != 0) {
                EXPECT_GT(struck, 0u) << "the stale handle was never reported";
            }
        }
    }
    // The status calls of the other paths: a move to trash and back, and
    // the statistics, which take sizes from the files' status.
    struct Stat {
        const char *name;
        std::string scope;
        std::function<bool()> works;
    } stats[] = {
        {"move to trash", cfile, [&] { return vault_cipher_delete(u, "c1", 0) == 0; }},
        {"restore", cipher_file(uid, "c1", true).string(), [&] { return vault_cipher_restore_from_trash(u, "c1") == 0; }},
        {"statistics", cfile, [&] {
             const char *t = vault_storage_get_stats_json();
             return t && std::string(t).find("\"vault_bytes\":" + std::to_string(c1.size() + slurp(folders).size()) + ",") !=
                             std::string::npos;
         }},
    };
    for (const Stat &st : stats) {
        SCOPED_TRACE(st.name);
        set("VSHIM_SCOPE", st.scope);
        set("VSHIM_FAIL", "stat:1:116");
        const bool ok = st.works();
        const std::string why = last_error();
        const unsigned long struck = injected();
        unsetenv("VSHIM_FAIL");
        unsetenv("VSHIM_SCOPE");
        EXPECT_TRUE(ok) << why;
        EXPECT_GT(struck, 0u) << "the stale handle was never reported";
    }
    // A handle that stays stale fails after a few tries, with the reason.
    set("VSHIM_SCOPE", cfile);
    set("VSHIM_FAIL", "open:0:116");
    EXPECT_EQ(vault_cipher_get(u, "c1"), nullptr);
    const int err = vault_storage_last_errno();
    unsetenv("VSHIM_FAIL");
    unsetenv("VSHIM_SCOPE");
    EXPECT_EQ(last_error(), "cipher_get: not found");
    EXPECT_EQ(err, ESTALE);
}

// A cipher the sync has just seen listed, whose open or read fails with
// ENOENT while a shared file system replaces it, is read again before it
// counts as unreadable; a cipher asked for by id is not: there a missing
// file means not found. Caches off, so that every sync reads the file.
TEST_F(ShimTest, ListedCipherThatVanishesForAMomentIsReadAgain) {
    ASSERT_EQ(vault_storage_set_cache_limit(0), 0);
    const std::string uid = make_user();
    const std::string c1 = R"({"id":"c1","v":1})";
    ASSERT_EQ(vault_cipher_save(uid.c_str(), c1.c_str(), nullptr), 0) << last_error();
    const std::string cfile = cipher_file(uid, "c1").string();
    auto synced = [&] {
        char *t = nullptr;
        size_t n = 0;
        const bool ok = vault_sync_generate_json_alloc(uid.c_str(), &t, &n) == 0 &&
                        std::string(t, n).find(c1) != std::string::npos;
        vault_free(t);
        return ok;
    };
    struct Case {
        const char *fail;
        bool in_sync;
    } cases[] = {
        {"open:1:2", true},
        {"read:1:2", true},
        {"open:1:2,open:2:2,open:3:2", true},
        {"open:0:2", false},  // gone for good: passed over, as a missing file is
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail);
        set("VSHIM_SCOPE", cfile);
        set("VSHIM_FAIL", c.fail);
        const bool ok = synced();
        unsetenv("VSHIM_FAIL");
        unsetenv("VSHIM_SCOPE");
        EXPECT_EQ(ok, c.in_sync) << last_error();
    }
    set("VSHIM_SCOPE", cfile);
    set("VSHIM_FAIL", "open:1:2");
    EXPECT_EQ(vault_cipher_get(uid.c_str(), "c1"), nullptr);
    unsetenv("VSHIM_FAIL");
    unsetenv("VSHIM_SCOPE");
    EXPECT_EQ(last_error(), "cipher_get: not found");
}

// Where the kernel has no openat2 (ENOSYS), or a seccomp filter refuses it
// (EPERM), paths below the root are walked a directory at a time, and a
// link in the way is refused all the same. EPERM first: ENOSYS is taken as
// the kernel's answer for the rest of the process.
TEST_F(ShimTest, WithoutOpenat2NoLinkIsFollowedEither) {
    vault_storage_cleanup();
    ASSERT_EQ(vault_storage_init(dir_.c_str()), 0) << last_error();
    const fs::path out = base_ / "outside";
    fs::create_directories(out);
    spit(out / "c1.json", R"({"id":"c1","from":"outside"})");
    const std::string loop = std::strerror(ELOOP);
    int n = 0;
    for (const char *missing : {"EPERM", "ENOSYS"}) {
        SCOPED_TRACE(missing);
        const std::string uid = make_user("walk" + std::to_string(n++) + "@example.com");
        const fs::path udir = dir_ / "users" / uid;
        set("VSHIM_NO_OPENAT2", missing);
        // The plain operations work through the walk.
        const std::string c2 = R"({"id":"c2","v":1})";
        EXPECT_EQ(vault_cipher_save(uid.c_str(), c2.c_str(), nullptr), 0) << last_error();
        fs::remove(log_);
        set("VSHIM_LOG", log_.string());
        const char *got = vault_cipher_get(uid.c_str(), "c2");
        unsetenv("VSHIM_LOG");
        EXPECT_EQ(got ? std::string(got) : "", c2) << last_error();
        // The file was opened by the walk's openat, not by openat2.
        const auto ev = read_log(log_);
        const std::string file = (udir / "ciphers" / "c2.json").string();
        int walked = 0, direct = 0;
        for (const Event &e : ev) {
            walked += e.op == "openat" && e.path == file && e.fd >= 0;
            direct += e.op == "openat2";
        }
        EXPECT_EQ(walked, 1) << dump(ev);
        EXPECT_EQ(direct, 0) << dump(ev);
        EXPECT_EQ(vault_cipher_delete(uid.c_str(), "c2", 0), 0) << last_error();
        EXPECT_EQ(vault_cipher_restore_from_trash(uid.c_str(), "c2"), 0) << last_error();
        const char *sync = vault_sync_generate_json(uid.c_str());
        EXPECT_NE(sync ? std::string(sync).find(c2) : std::string::npos, std::string::npos) << last_error();
        // A cipher file that is a link, and a lock file that is one.
        fs::create_symlink(out / "c1.json", udir / "ciphers" / "c1.json");
        EXPECT_EQ(vault_cipher_get(uid.c_str(), "c1"), nullptr);
        EXPECT_EQ(vault_storage_last_errno(), ELOOP) << last_error();
        fs::remove(udir / ".lock");
        fs::create_symlink(out / "made-by-lock", udir / ".lock");
        EXPECT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c3"})", nullptr), -1);
        EXPECT_EQ(last_error(), "lock failed: " + (udir / ".lock").string() + " (" + loop + ")");
        // A ciphers directory that is a link, met in the middle of a path.
        fs::remove(udir / ".lock");
        fs::rename(udir / "ciphers", udir / "ciphers.real");
        fs::create_symlink(out, udir / "ciphers");
        EXPECT_EQ(vault_cipher_get(uid.c_str(), "c1"), nullptr);
        EXPECT_EQ(vault_storage_last_errno(), ELOOP) << last_error();
        EXPECT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c4"})", nullptr), -1);
        EXPECT_NE(last_error().find("(" + loop + ")"), std::string::npos) << last_error();
        unsetenv("VSHIM_NO_OPENAT2");
        EXPECT_EQ(names(out), (std::set<std::string>{"c1.json"}));
        EXPECT_EQ(slurp(out / "c1.json"), R"({"id":"c1","from":"outside"})");
    }
}

// A listed cipher that stays unreadable for longer than a moment is read
// again as long as its directory still names it, a bounded number of times;
// one that the directory no longer names is given up after the first few
// reads. The opens of the file tell the two apart.
TEST_F(ShimTest, ListedCipherIsReadAgainWhileItsDirectoryNamesIt) {
    ASSERT_EQ(vault_storage_set_cache_limit(0), 0);
    const std::string uid = make_user();
    const std::string c1 = R"({"id":"c1","v":1})";
    ASSERT_EQ(vault_cipher_save(uid.c_str(), c1.c_str(), nullptr), 0) << last_error();
    const std::string cfile = cipher_file(uid, "c1").string();
    std::string vanish_eight;
    for (int k = 1; k <= 8; ++k) vanish_eight += (k > 1 ? "," : "") + std::string("open:") + std::to_string(k) + ":2";
    struct Case {
        const char *name;
        std::string fail;
        bool in_sync;
        unsigned long min_opens, max_opens;
    } cases[] = {
        {"unreadable for eight reads, then whole", vanish_eight, true, 9, 9},
        {"no longer named by its directory", "open:0:2,stat:0:2", false, 4, 4},
        {"named but never readable: bounded", "open:0:2", false, 5, 16},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        set("VSHIM_SCOPE", cfile);
        set("VSHIM_FAIL", c.fail);
        char *t = nullptr;
        size_t n = 0;
        const int32_t rc = vault_sync_generate_json_alloc(uid.c_str(), &t, &n);
        const unsigned long opens = calls("open");
        unsetenv("VSHIM_FAIL");
        unsetenv("VSHIM_SCOPE");
        ASSERT_EQ(rc, 0) << last_error();
        EXPECT_EQ(std::string(t, n).find(c1) != std::string::npos, c.in_sync);
        vault_free(t);
        EXPECT_GE(opens, c.min_opens);
        EXPECT_LE(opens, c.max_opens);
    }
}

// An e-mail change on a store that fails from some call on (a disk that
// turns read-only or fills) is whole either way: -1 leaves the old e-mail in
// the profile and in every lookup, 0 gives the new one everywhere. The
// faults start at each call of each class in turn, until one no longer
// strikes: every step of the change, the put-back of an earlier version
// included, meets them. The index answers first (caches on), then a scan.
TEST_F(ShimTest, EmailChangeThatFailsChangesNothingAndOneThatSucceedsIsSeen) {
    const std::string uid = make_user("first@example.com");
    const fs::path profile = user_dir(uid) / "profile.json";
    auto stored = [&](const std::string &email) {
        return slurp(profile).find("\"email\":\"" + email + "\"") != std::string::npos;
    };
    auto found_as = [&](const std::string &email) {
        char id[VAULT_ID_BUFFER_SIZE] = "";
        return vault_user_find_by_email(email.c_str(), id, nullptr, nullptr, nullptr) == 0 && uid == id;
    };
    auto listed_as = [&](const std::string &email) {
        char *t = nullptr;
        size_t n = 0;
        if (vault_users_list_json_alloc(&t, &n) != 0) return false;
        const bool ok = std::string(t, n).find("\"email\":\"" + email + "\"") != std::string::npos;
        vault_free(t);
        return ok;
    };
    struct Fault {
        const char *klass;
        const char *err;
    } faults[] = {
        {"open", "EROFS"}, {"write", "ENOSPC"}, {"fsync", "EROFS"}, {"close", "ENOSPC"},
        {"rename", "EROFS"}, {"flock", "EIO"}, {"stat", "EROFS"},
    };
    constexpr int kMaxStart = 40, kRun = 30;  // first failing call; how many fail from there
    std::string current = "first@example.com";
    int changes = 0, refusals = 0;
    for (const Fault &f : faults) {
        for (int start = 1; start <= kMaxStart; ++start) {
            SCOPED_TRACE(std::string(f.klass) + " from call " + std::to_string(start) + ": " + f.err);
            std::string plan;
            for (int k = start; k < start + kRun; ++k)
                plan += (plan.empty() ? "" : ",") + std::string(f.klass) + ":" + std::to_string(k) + ":" + f.err;
            const std::string next = "m" + std::to_string(changes + refusals) + "@example.com";
            set("VSHIM_SCOPE", root_.string());
            set("VSHIM_FAIL", plan);
            const int32_t rc = vault_user_set_email(uid.c_str(), next.c_str());
            const unsigned long struck = injected();
            unsetenv("VSHIM_FAIL");
            unsetenv("VSHIM_SCOPE");
            ASSERT_TRUE(rc == 0 || rc == -1) << rc << " " << last_error();
            if (rc == -1) {
                ++refusals;
                EXPECT_GT(struck, 0u) << "failed without a fault: " << last_error();
            } else {
                ++changes;
                current = next;
            }
            for (int scan = 0; scan < 2; ++scan) {
                SCOPED_TRACE(scan ? "scan" : "index");
                if (scan) vault_storage_cache_drop();
                EXPECT_TRUE(stored(current)) << slurp(profile);
                EXPECT_TRUE(found_as(current)) << last_error();
                EXPECT_TRUE(listed_as(current));
                EXPECT_EQ(vault_user_exists(next.c_str()), rc == 0 ? 1 : 0);
            }
            if (struck == 0) break;  // the change made fewer calls of this class
        }
    }
    // Both outcomes were met, so the table reached past the commit point.
    EXPECT_GT(changes, 0);
    EXPECT_GT(refusals, 0);
}

// The random device is opened once and kept; a failed read closes it and a
// failed open is retried by the next id. Each case starts in a fresh child
// whose handle is first closed by a failed read (the parent's may be open).
TEST_F(ShimTest, RandomDeviceHandleIsKeptAndReopenedAfterAFailure) {
    struct Case {
        const char *name;
        const char *fail;
        int opens;   // open attempts of /dev/urandom for three ids
        int closes;
    } cases[] = {
        {"device works", "", 1, 0},
        {"a failed read closes it, the next id reopens it", "read:1:EIO", 2, 1},
        {"a failed open is retried by the next id", "open:1:EACCES", 2, 0},
        {"the device never opens", "open:0:EACCES", 3, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(log_);
        int pid = 0;
        auto ids = lines_from_child(
            [&](int fd) {
                set("VSHIM_SCOPE", "/dev/urandom");
                set("VSHIM_FAIL", "read:0:EIO");
                char closing[VAULT_ID_BUFFER_SIZE];
                vs_uuid_generate(closing);
                set("VSHIM_LOG", log_.string());
                set("VSHIM_FAIL", c.fail);
                write_ids(fd, 3);
            },
            &pid);
        ASSERT_EQ(ids.size(), 3u);
        for (const auto &id : ids) EXPECT_TRUE(is_uuid(id)) << id;
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 3u);
        int opens = 0, closes = 0;
        const auto ev = read_log(log_);
        for (const auto &e : ev) {
            if (e.pid != pid || e.path != "/dev/urandom") continue;
            opens += is_open(e);
            closes += is_close(e);
        }
        EXPECT_EQ(opens, c.opens) << dump(ev);
        EXPECT_EQ(closes, c.closes) << dump(ev);
    }
}

// Without the device the ids still differ between a process and its forked
// children, also when the kernel's getrandom is missing too.
TEST_F(ShimTest, FallbackIdsDifferAcrossForkedProcesses) {
    const char *cases[] = {
        "open:0:EACCES",
        "read:0:EIO",
        "open:0:EACCES,getrandom:0:ENOSYS",
        "read:0:EIO,getrandom:0:ENOSYS",
    };
    constexpr int kEach = 50;
    for (const char *fail : cases) {
        SCOPED_TRACE(fail);
        auto ids = lines_from_child([&](int fd) {
            set("VSHIM_SCOPE", "/dev/urandom");
            set("VSHIM_FAIL", fail);
            write_ids_across_forks(fd, kEach);
        });
        expect_distinct_ids_across_forks(ids, kEach);
    }
}

// A registration in another process whose report of the change of users/
// reaches this process late (a rename slower than the racy window: the
// directory's times moved long before the kernel's event came): this
// process's in-memory index has taken the new stamp of users/ for one it
// has seen. The e-mail is refused all the same, as the decision that it is
// free is made from the files, and once the report arrives the lookup
// finds the user.
TEST_F(ShimTest, ARegistrationReportedLateIsNeverRegisteredTwice) {
    const std::string first = make_user("first@example.com");
    // The index of this process is built and watches users/.
    char id[VAULT_ID_BUFFER_SIZE] = "";
    ASSERT_EQ(vault_user_find_by_email("first@example.com", id, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(vault_user_find_by_email("late@example.com", id, nullptr, nullptr, nullptr), 1);
    set("VSHIM_LATE_EVENTS", "1");
    const std::string out = output_from_child([&](int fd) {
        char made[VAULT_ID_BUFFER_SIZE] = "";
        const int32_t rc = vault_user_create("late@example.com", "h", 1, "k", made);
        const std::string line = std::to_string(rc) + " " + made + "\n";
        if (write(fd, line.data(), line.size()) < 0) _exit(3);
    });
    ASSERT_EQ(out.substr(0, 2), "0 ") << out;
    const std::string late = out.substr(2, 36);
    // Past the window in which a stamp of users/ is not trusted yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    vault_user_find_by_email("late@example.com", id, nullptr, nullptr, nullptr);
    char again[VAULT_ID_BUFFER_SIZE] = "";
    EXPECT_EQ(vault_user_create("LATE@example.com", "h", 1, "k", again), 1) << "registered twice as " << again;
    EXPECT_EQ(last_error(), "create: email already registered");
    unsetenv("VSHIM_LATE_EVENTS");
    std::memset(id, 0, sizeof id);
    EXPECT_EQ(vault_user_find_by_email("late@example.com", id, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(id), late);
    std::size_t users = 0;
    for (const auto &n : names(root_ / "users")) users += n[0] != '.';
    EXPECT_EQ(users, 2u);
}

// A deletion removes the user's tree after it has released the
// registration lock: a registration made while that removal is held up
// goes through at once.
TEST_F(ShimTest, ARegistrationDoesNotWaitForTheRemovalOfADeletedTree) {
    const std::string big = make_user("big@example.com");
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(vault_cipher_save(big.c_str(), ("{\"id\":\"c" + std::to_string(i) + "\"}").c_str(), nullptr), 0);
    const fs::path hold = base_ / "hold";
    spit(hold, "");
    set("VSHIM_HOLD_UNLINK", "/ciphers/c");  // the removal of the user's cipher files
    set("VSHIM_HOLD_FILE", hold.string());
    const pid_t child = fork();
    if (child == 0) _exit(vault_user_delete(big.c_str()) == 0 ? 0 : 1);
    unsetenv("VSHIM_HOLD_UNLINK");
    // Whatever happens below, the removal is let go and the child reaped.
    struct Release {
        fs::path hold;
        pid_t child;
        int status = -1;
        ~Release() {
            std::error_code ec;
            fs::remove(hold, ec);
            if (child > 0 && status < 0) waitpid(child, &status, 0);
        }
    } release{hold, child};
    ASSERT_GT(child, 0);
    for (int i = 0; i < 3000 && fs::exists(user_dir(big)); ++i) usleep(10000);
    ASSERT_FALSE(fs::exists(user_dir(big))) << "the deletion never took the user out of users/";
    char id[VAULT_ID_BUFFER_SIZE] = "";
    EXPECT_EQ(vault_user_create("fresh@example.com", "h", 1, "k", id), 0) << last_error();
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0) << "the registration waited for the removal of the tree";
    fs::remove(hold);
    ASSERT_EQ(waitpid(child, &release.status, 0), child);
    EXPECT_TRUE(WIFEXITED(release.status) && WEXITSTATUS(release.status) == 0) << release.status;
    EXPECT_EQ(vault_user_exists("big@example.com"), 0);
    EXPECT_EQ(vault_user_exists("fresh@example.com"), 1);
    EXPECT_TRUE(names(root_ / "users" / ".store" / "gone").empty());
}

}  // namespace

int main(int argc, char **argv) {
    if (int rc = vt::run_under_shim("test_shim", argv, VSHIM_LIBRARY)) return rc;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
