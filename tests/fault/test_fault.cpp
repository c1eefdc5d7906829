// Fault injection. A faulty call must return its documented result, leave
// exactly its message in the last-error buffer, and leave the store as it
// was: no file changed, no temporary file left behind. Faults: a full disk
// and a read-only store (a small tmpfs in a private mount namespace, root
// only), a directory where a file is expected and a file where a directory
// is expected, vanished directories, and paths at and over the platform's
// path limit.
#include "support.h"
#include "common/uuid_shape.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace vt;

// Put in the last-error buffer before each call, to see whether the call
// records anything.
constexpr char kSentinel[] = "sentinel: nothing recorded";

constexpr char kC1[] = "{\"id\":\"c1\",\"secret\":\"one\"}";
constexpr char kC2[] = "{\"id\":\"c2\",\"secret\":\"two\"}";

// Where the calls of one case work.
struct Ctx {
    fs::path root;
    std::string uid;
    fs::path udir() const { return root / "users" / uid; }
    std::string live(const std::string &c) const { return (udir() / "ciphers" / (c + ".json")).string(); }
    std::string trashed(const std::string &c) const { return (udir() / "trash" / (c + ".json")).string(); }
    std::string folders() const { return (udir() / "folders.json").string(); }
    std::string profile() const { return (udir() / "profile.json").string(); }
    std::string users() const { return (root / "users").string(); }
};

struct Outcome {
    int rc;
    std::string text;
};
Outcome status(int rc) { return {rc, ""}; }
Outcome text(const char *p) { return {p ? 0 : -1, p ? p : ""}; }

struct Case {
    const char *name;
    void (*fault)(const Ctx &);  // changes the tree before the call; may be null
    Outcome (*call)(const Ctx &);
    int rc;
    // The exact last error afterwards, with "{secs}" for the seconds of a
    // temporary name and "{uuid}" for a fresh id; null: nothing recorded.
    std::string (*message)(const Ctx &);
    const char *text_has = nullptr;  // a piece the returned text must hold
    // A registration that fails after creating the user directory leaves it
    // with empty ciphers/ and trash/; tolerated here, never a profile.
    bool leaves_empty_user = false;
};
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }


void replace_all(std::string &s, const std::string &from, const std::string &to) {
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

// Whether msg is want (cut like every message at 1023 characters) with
// "{secs}" standing for a time from t0 to t1 and "{uuid}" for a UUID text.
bool message_matches(const std::string &msg, const std::string &want, std::time_t t0, std::time_t t1) {
    for (std::time_t t = t0; t <= t1; ++t) {
        std::string w = want;
        replace_all(w, "{secs}", std::to_string(static_cast<int32_t>(t)));
        auto u = w.find("{uuid}");
        if (u != std::string::npos) {
            if (u >= VAULT_ERROR_MAX) {
                w.resize(u);
            } else {
                if (msg.size() < u + 36 || !is_uuid(msg.substr(u, 36))) continue;
                w.replace(u, 6, msg.substr(u, 36));
            }
        }
        if (w.size() > VAULT_ERROR_MAX) w.resize(VAULT_ERROR_MAX);
        if (msg == w) return true;
    }
    return false;
}

// Every entry under dir: relative path -> content ("<dir>" for directories).
// The writer-lock files and users/.store (files.h) are the library's own
// and not part of the data.
using Tree = std::map<std::string, std::string>;
Tree snapshot(const fs::path &dir) {
    Tree t;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename() == ".lock") continue;
        if (it->path().filename() == kStoreDir && it->path().parent_path().filename() == "users") {
            it.disable_recursion_pending();
            continue;
        }
        const std::string rel = it->path().lexically_relative(dir).string();
        if (it->is_directory(ec))
            t[rel] = "<dir>";
        else if (it->is_regular_file(ec))
            t[rel] = slurp(it->path());
        else
            t[rel] = "<other>";
    }
    return t;
}

// The differences between two trees, or "" when none.
std::string tree_diff(const Tree &before, Tree after, bool allow_empty_user) {
    if (allow_empty_user) {
        for (auto it = after.begin(); it != after.end();) {
            const std::string &p = it->first;
            bool fresh_user = !before.count(p) && it->second == "<dir>" && p.rfind("users/", 0) == 0 &&
                              p.size() >= 42 && is_uuid(p.substr(6, 36)) &&
                              (p.size() == 42 || p.substr(42) == "/ciphers" || p.substr(42) == "/trash");
            it = fresh_user ? after.erase(it) : std::next(it);
        }
    }
    std::string out;
    for (const auto &[p, c] : before) {
        auto it = after.find(p);
        if (it == after.end()) out += "removed " + p + "; ";
        else if (it->second != c) out += "changed " + p + "; ";
    }
    for (const auto &[p, c] : after)
        if (!before.count(p)) out += "added " + p + "; ";
    return out;
}

// Runs one case: the fault, the call, and the checks on result, message and
// tree. The tree is taken at base (by default the storage root).
void run_case(const Case &c, const Ctx &ctx, const fs::path &base = {}) {
    SCOPED_TRACE(c.name);
    const fs::path where = base.empty() ? ctx.root : base;
    if (c.fault) c.fault(ctx);
    if (::testing::Test::IsSkipped()) return;
    const Tree before = snapshot(where);
    vs_error("%s", kSentinel);
    const std::time_t t0 = std::time(nullptr);
    const Outcome got = c.call(ctx);
    const std::time_t t1 = std::time(nullptr);
    const std::string msg = last_error();
    EXPECT_EQ(got.rc, c.rc) << "message: " << msg;
    const std::string want = c.message ? c.message(ctx) : kSentinel;
    EXPECT_TRUE(message_matches(msg, want, t0, t1)) << "message:  " << msg << "\nexpected: " << want;
    if (c.text_has) {
        EXPECT_NE(got.text.find(c.text_has), std::string::npos) << got.text;
    }
    EXPECT_EQ(tree_diff(before, snapshot(where), c.leaves_empty_user), "");
}

// ---- Calls and faults the tables share ----------------------------------------------

Outcome save_c1(const Ctx &c) { return status(vault_cipher_save(c.uid.c_str(), "{\"id\":\"c1\",\"v\":2}", nullptr)); }
Outcome save_c3(const Ctx &c) { return status(vault_cipher_save(c.uid.c_str(), "{\"id\":\"c3\"}", nullptr)); }
Outcome save_big(const Ctx &c) {
    // Larger than the stream's buffer: the write itself fails, not the flush.
    const std::string doc = "{\"id\":\"c3\",\"blob\":\"" + std::string(100000, 'b') + "\"}";
    return status(vault_cipher_save(c.uid.c_str(), doc.c_str(), nullptr));
}
Outcome save_idless(const Ctx &c) { return status(vault_cipher_save(c.uid.c_str(), "[1,2]", nullptr)); }
Outcome trash_c1(const Ctx &c) { return status(vault_cipher_delete(c.uid.c_str(), "c1", 0)); }
Outcome erase_c1(const Ctx &c) { return status(vault_cipher_delete(c.uid.c_str(), "c1", 1)); }
Outcome restore_c2(const Ctx &c) { return status(vault_cipher_restore_from_trash(c.uid.c_str(), "c2")); }
Outcome get_c1(const Ctx &c) { return text(vault_cipher_get(c.uid.c_str(), "c1")); }
Outcome folder_add(const Ctx &c) { return status(vault_folder_save(c.uid.c_str(), "{\"name\":\"New\"}", nullptr)); }
Outcome folder_replace(const Ctx &c) {
    return status(vault_folder_save(c.uid.c_str(), "{\"id\":\"f1\",\"name\":\"Renamed\"}", nullptr));
}
Outcome folder_delete_f1(const Ctx &c) { return status(vault_folder_delete(c.uid.c_str(), "f1")); }
Outcome folders_get(const Ctx &c) { return text(vault_folders_get_json(c.uid.c_str())); }
Outcome sync(const Ctx &c) { return text(vault_sync_generate_json(c.uid.c_str())); }
Outcome profile_get(const Ctx &c) { return text(vault_user_get_profile_json(c.uid.c_str())); }
Outcome lookup(const Ctx &) {
    char id[VAULT_ID_BUFFER_SIZE] = "";
    return status(vault_user_find_by_email("alice@example.com", id, nullptr, nullptr, nullptr));
}
Outcome register_bob(const Ctx &) {
    return status(vault_user_create("bob@example.com", "h", 1, "k", nullptr));
}
Outcome stats(const Ctx &) { return text(vault_storage_get_stats_json()); }
Outcome start_again(const Ctx &c) { return status(vault_storage_init(c.root.c_str())); }

void dir_at(const fs::path &p) {
    fs::remove_all(p);
    fs::create_directory(p);
}
void file_at(const fs::path &p) {
    fs::remove_all(p);
    spit(p, "not a directory");
}
// A FIFO (no writer ever comes) and the endless device where a data file belongs.
void fifo_at(const fs::path &p) {
    fs::remove_all(p);
    if (mkfifo(p.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
}
// The device itself (the node of /dev/zero), not a link to it: the store
// follows no link, which would fail these reads before the device is met.
void zero_at(const fs::path &p) {
    fs::remove_all(p);
    if (mknod(p.c_str(), S_IFCHR | 0600, makedev(1, 5)) != 0) {
        GTEST_SKIP() << "a device node cannot be made here (" << std::strerror(errno) << "); needs root";
    }
    const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) GTEST_SKIP() << "the device node does not open here (" << std::strerror(errno) << "; nodev?)";
    close(fd);
}
void folders_is_fifo(const Ctx &c) { fifo_at(c.folders()); }
void profile_is_fifo(const Ctx &c) { fifo_at(c.profile()); }
void live_c1_is_fifo(const Ctx &c) { fifo_at(c.live("c1")); }
void profile_is_zero(const Ctx &c) { zero_at(c.profile()); }
void live_c1_is_zero(const Ctx &c) { zero_at(c.live("c1")); }
void folders_is_dir(const Ctx &c) { dir_at(c.folders()); }
void profile_is_dir(const Ctx &c) { dir_at(c.profile()); }
void live_c1_is_dir(const Ctx &c) { dir_at(c.live("c1")); }
void trash_c1_is_dir(const Ctx &c) { dir_at(c.trashed("c1")); }
void live_c2_is_dir(const Ctx &c) { dir_at(c.live("c2")); }
void ciphers_is_file(const Ctx &c) { file_at(c.udir() / "ciphers"); }
void trash_is_file(const Ctx &c) { file_at(c.udir() / "trash"); }
void user_is_file(const Ctx &c) { file_at(c.udir()); }
void users_is_file(const Ctx &c) { file_at(c.users()); }
void no_trash(const Ctx &c) { fs::remove_all(c.udir() / "trash"); }
void no_ciphers(const Ctx &c) { fs::remove_all(c.udir() / "ciphers"); }
void no_user(const Ctx &c) { fs::remove_all(c.udir()); }
void no_users(const Ctx &c) { fs::remove_all(c.users()); }

std::string msg(const char *s) { return s; }

// ---- Fixture ----------------------------------------------------------------------------

class FaultTest : public StoreTest {
protected:
    // A user with a live cipher c1, a trashed cipher c2 and a folder f1.
    void populate(Ctx &ctx) {
        ctx.uid = make_user();
        ASSERT_EQ(vault_cipher_save(ctx.uid.c_str(), kC1, nullptr), 0) << last_error();
        ASSERT_EQ(vault_cipher_save(ctx.uid.c_str(), kC2, nullptr), 0) << last_error();
        ASSERT_EQ(vault_cipher_delete(ctx.uid.c_str(), "c2", 0), 0) << last_error();
        ASSERT_EQ(vault_folder_save(ctx.uid.c_str(), "{\"id\":\"f1\",\"name\":\"Work\"}", nullptr), 0)
            << last_error();
    }
};

// ---- The wrong kind of file, vanished directories ------------------------------------------

const Case kTreeCases[] = {
    // A directory where a file is expected.
    {"FoldersJsonIsDirectory_Save", folders_is_dir, folder_add, -1,
     [](const Ctx &) { return msg("folder_save: re-read fail"); }},
    {"FoldersJsonIsDirectory_Delete", folders_is_dir, folder_delete_f1, 1,
     [](const Ctx &) { return msg("folder_delete: no folders"); }},
    {"FoldersJsonIsDirectory_Get", folders_is_dir, folders_get, 0,
     [](const Ctx &c) { return "read failed: " + c.folders() + " (Is a directory)"; }, "[]"},
    {"FoldersJsonIsDirectory_Sync", folders_is_dir, sync, 0,
     [](const Ctx &c) { return "read failed: " + c.folders() + " (Is a directory)"; },
     "\"folders\":[],\"ciphers\":[{\"id\":\"c1\""},
    {"ProfileIsDirectory_Sync", profile_is_dir, sync, -1, [](const Ctx &) { return msg("sync: user not found"); }},
    {"ProfileIsDirectory_Lookup", profile_is_dir, lookup, 1,
     [](const Ctx &c) { return "read failed: " + c.profile() + " (Is a directory)"; }},
    {"ProfileIsDirectory_Get", profile_is_dir, profile_get, -1, [](const Ctx &) { return msg("profile: not found"); }},
    {"CipherFileIsDirectory_Save", live_c1_is_dir, save_c1, -1,
     [](const Ctx &c) { return "rename failed: " + c.live("c1") + ".tmp.{secs} -> " + c.live("c1"); }},
    {"CipherFileIsDirectory_Get", live_c1_is_dir, get_c1, -1, [](const Ctx &) { return msg("cipher_get: not found"); }},
    {"CipherFileIsDirectory_Sync", live_c1_is_dir, sync, 0,
     [](const Ctx &c) { return "read failed: " + c.live("c1") + " (Is a directory)"; }, "\"ciphers\":[]"},
    {"TrashSlotIsDirectory_Delete", trash_c1_is_dir, trash_c1, -1,
     [](const Ctx &) { return msg("cipher_delete: rename Is a directory"); }},
    {"RestoreTargetIsDirectory_Restore", live_c2_is_dir, restore_c2, -1,
     [](const Ctx &) { return msg("restore: rename Is a directory"); }},
    // A FIFO or a device where a file is expected: refused without blocking
    // or reading, as an unreadable file.
    {"FoldersJsonIsFifo_Save", folders_is_fifo, folder_add, -1,
     [](const Ctx &) { return msg("folder_save: re-read fail"); }},
    {"FoldersJsonIsFifo_Delete", folders_is_fifo, folder_delete_f1, 1,
     [](const Ctx &) { return msg("folder_delete: no folders"); }},
    {"FoldersJsonIsFifo_Get", folders_is_fifo, folders_get, 0,
     [](const Ctx &c) { return "read failed: " + c.folders() + " (Invalid argument)"; }, "[]"},
    {"FoldersJsonIsFifo_Sync", folders_is_fifo, sync, 0,
     [](const Ctx &c) { return "read failed: " + c.folders() + " (Invalid argument)"; },
     "\"folders\":[],\"ciphers\":[{\"id\":\"c1\""},
    {"ProfileIsFifo_Lookup", profile_is_fifo, lookup, 1,
     [](const Ctx &c) { return "read failed: " + c.profile() + " (Invalid argument)"; }},
    {"ProfileIsFifo_Sync", profile_is_fifo, sync, -1, [](const Ctx &) { return msg("sync: user not found"); }},
    {"ProfileIsFifo_Get", profile_is_fifo, profile_get, -1, [](const Ctx &) { return msg("profile: not found"); }},
    {"ProfileIsDevZero_Lookup", profile_is_zero, lookup, 1,
     [](const Ctx &c) { return "read failed: " + c.profile() + " (Invalid argument)"; }},
    {"ProfileIsDevZero_Sync", profile_is_zero, sync, -1, [](const Ctx &) { return msg("sync: user not found"); }},
    {"CipherFileIsFifo_Get", live_c1_is_fifo, get_c1, -1, [](const Ctx &) { return msg("cipher_get: not found"); }},
    {"CipherFileIsFifo_Sync", live_c1_is_fifo, sync, 0,
     [](const Ctx &c) { return "read failed: " + c.live("c1") + " (Invalid argument)"; }, "\"ciphers\":[]"},
    {"CipherFileIsDevZero_Get", live_c1_is_zero, get_c1, -1, [](const Ctx &) { return msg("cipher_get: not found"); }},
    {"CipherFileIsDevZero_Sync", live_c1_is_zero, sync, 0,
     [](const Ctx &c) { return "read failed: " + c.live("c1") + " (Invalid argument)"; }, "\"ciphers\":[]"},
    // A file where a directory is expected.
    {"CiphersIsFile_Save", ciphers_is_file, save_c3, -1,
     [](const Ctx &c) { return "open failed: " + c.live("c3") + ".tmp.{secs} (Not a directory)"; }},
    {"CiphersIsFile_Sync", ciphers_is_file, sync, 0, nullptr, "\"ciphers\":[]"},
    {"CiphersIsFile_Delete", ciphers_is_file, trash_c1, 1, [](const Ctx &) { return msg("cipher_delete: not found"); }},
    {"CiphersIsFile_Restore", ciphers_is_file, restore_c2, -1,
     [](const Ctx &) { return msg("restore: rename Not a directory"); }},
    {"TrashIsFile_Delete", trash_is_file, trash_c1, -1,
     [](const Ctx &) { return msg("cipher_delete: rename Not a directory"); }},
    {"TrashIsFile_Restore", trash_is_file, restore_c2, 1, [](const Ctx &) { return msg("restore: not in trash"); }},
    {"UserDirIsFile_Save", user_is_file, save_c3, -1,
     [](const Ctx &c) { return "open failed: " + c.live("c3") + ".tmp.{secs} (Not a directory)"; }},
    {"UserDirIsFile_FolderSave", user_is_file, folder_add, -1,
     [](const Ctx &c) { return "open failed: " + c.folders() + ".tmp.{secs} (Not a directory)"; }},
    {"UserDirIsFile_Sync", user_is_file, sync, -1, [](const Ctx &) { return msg("sync: user not found"); }},
    {"UsersIsFile_Register", users_is_file, register_bob, -1,
     [](const Ctx &c) { return "mkdir failed: " + c.users() + "/{uuid} (Not a directory)"; }},
    {"UsersIsFile_Lookup", users_is_file, lookup, 1, nullptr},
    {"UsersIsFile_Stats", users_is_file, stats, 0, nullptr,
     "{\"users\":0,\"ciphers\":0,\"folders\":0,\"trash\":0,\"vault_bytes\":0,"},
    // Vanished directories.
    {"NoTrash_Delete", no_trash, trash_c1, -1,
     [](const Ctx &) { return msg("cipher_delete: rename No such file or directory"); }},
    {"NoTrash_Restore", no_trash, restore_c2, 1, [](const Ctx &) { return msg("restore: not in trash"); }},
    {"NoCiphers_Save", no_ciphers, save_c3, -1,
     [](const Ctx &c) { return "open failed: " + c.live("c3") + ".tmp.{secs} (No such file or directory)"; }},
    {"NoCiphers_Restore", no_ciphers, restore_c2, -1,
     [](const Ctx &) { return msg("restore: rename No such file or directory"); }},
    {"NoCiphers_Sync", no_ciphers, sync, 0, nullptr, "\"ciphers\":[]"},
    {"NoUserDir_Save", no_user, save_c3, -1,
     [](const Ctx &c) { return "open failed: " + c.live("c3") + ".tmp.{secs} (No such file or directory)"; }},
    {"NoUserDir_FolderSave", no_user, folder_add, -1,
     [](const Ctx &c) { return "open failed: " + c.folders() + ".tmp.{secs} (No such file or directory)"; }},
    {"NoUserDir_FolderDelete", no_user, folder_delete_f1, 1,
     [](const Ctx &) { return msg("folder_delete: no folders"); }},
    {"NoUserDir_Sync", no_user, sync, -1, [](const Ctx &) { return msg("sync: user not found"); }},
    {"NoUserDir_Lookup", no_user, lookup, 1, nullptr},
    {"NoUsersDir_Register", no_users, register_bob, -1,
     [](const Ctx &c) { return "mkdir failed: " + c.users() + "/{uuid} (No such file or directory)"; }},
    {"NoUsersDir_Stats", no_users, stats, 0, nullptr,
     "{\"users\":0,\"ciphers\":0,\"folders\":0,\"trash\":0,\"vault_bytes\":0,"},
};

class TreeFaultTest : public FaultTest, public ::testing::WithParamInterface<Case> {};

TEST_P(TreeFaultTest, ReportsAndChangesNothing) {
    Ctx ctx{root_, ""};
    populate(ctx);
    run_case(GetParam(), ctx);
}

INSTANTIATE_TEST_SUITE_P(Tree, TreeFaultTest, ::testing::ValuesIn(kTreeCases),
                         [](const auto &tc) { return std::string(tc.param.name); });

// ---- A tmpfs of our own: full disk, read-only store ------------------------------------

// A small tmpfs mounted in a private mount namespace that a child process
// holds; this process reaches it through /proc/<child>/root. Nothing is
// mounted in the caller's namespace, and the mount ends with the child.
class PrivateTmpfs {
public:
    ~PrivateTmpfs() { stop(); }

    // "" once mounted, else why it cannot be.
    std::string start(const fs::path &where, const char *options) {
        int down[2], up[2];
        if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0) return std::strerror(errno);
        pid_ = fork();
        if (pid_ < 0) return std::strerror(errno);
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            keep(where.c_str(), options, down[0], up[1]);
        }
        close(down[0]);
        close(up[1]);
        to_child_ = down[1];
        from_child_ = up[0];
        where_ = where;
        return answer();
    }

    // Remounts read-only (true) or read-write; "" when done.
    std::string remount(bool read_only) {
        char cmd = read_only ? 'r' : 'w';
        if (write(to_child_, &cmd, 1) != 1) return std::strerror(errno);
        return answer();
    }

    // The mount as this process sees it.
    fs::path path() const { return fs::path("/proc/" + std::to_string(pid_) + "/root") / where_.relative_path(); }

    void stop() {
        if (pid_ <= 0) return;
        close(to_child_);  // the child leaves when its command pipe closes
        close(from_child_);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    [[noreturn]] static void keep(const char *where, const char *options, int in, int out) {
        auto say = [out](const std::string &s) {
            std::string line = s + "\n";
            if (write(out, line.data(), line.size()) < 0) _exit(1);
        };
        if (unshare(CLONE_NEWNS) != 0) {
            say(std::string("unshare: ") + std::strerror(errno));
            _exit(0);
        }
        // Private first, so that nothing propagates back to the host.
        if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", where, "tmpfs", MS_NOSUID | MS_NODEV, options) != 0) {
            say(std::string("mount: ") + std::strerror(errno));
            _exit(0);
        }
        say("");
        char cmd;
        while (read(in, &cmd, 1) == 1) {
            unsigned long flags = MS_REMOUNT | MS_NOSUID | MS_NODEV | (cmd == 'r' ? MS_RDONLY : 0);
            say(mount("tmpfs", where, "tmpfs", flags, options) == 0 ? "" : std::string("remount: ") + std::strerror(errno));
        }
        _exit(0);
    }

    std::string answer() {
        std::string line;
        char ch;
        while (read(from_child_, &ch, 1) == 1 && ch != '\n') line += ch;
        return line;
    }

    pid_t pid_ = -1;
    int to_child_ = -1, from_child_ = -1;
    fs::path where_;
};

// A populated store on a 512 KiB tmpfs of its own.
class MountedStoreTest : public FaultTest {
protected:
    void SetUp() override {
        FaultTest::SetUp();
        if (geteuid() != 0) {
            GTEST_SKIP() << "needs root to mount a tmpfs for the full-disk and read-only cases";
        }
        fs::create_directory(base_ / "disk");
        const std::string why = disk_.start(base_ / "disk", "size=512k,mode=0700");
        if (!why.empty()) {
            GTEST_SKIP() << "cannot mount a tmpfs in a private mount namespace (" << why << ")";
        }
        std::error_code ec;
        if (!fs::is_directory(disk_.path(), ec)) {
            GTEST_SKIP() << "cannot reach the private mount through " << disk_.path();
        }
        root_ = disk_.path() / "store";
        ASSERT_EQ(vault_storage_init(root_.c_str()), 0) << last_error();
        ctx_.root = root_;
        populate(ctx_);
    }
    void TearDown() override {
        vault_storage_cleanup();
        disk_.stop();
        FaultTest::TearDown();
    }

    // Writes until the file system has no byte left.
    void fill_disk() {
        const fs::path filler = disk_.path() / "filler";
        int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string block(4096, 'x');
        while (write(fd, block.data(), block.size()) > 0) {
        }
        while (write(fd, "x", 1) > 0) {
        }
        const int err = errno;
        close(fd);
        ASSERT_EQ(err, ENOSPC) << std::strerror(err);
    }
    void free_disk() { fs::remove(disk_.path() / "filler"); }

    PrivateTmpfs disk_;
    Ctx ctx_;
};

// ---- Full disk ----------------------------------------------------------------------------

const Case kDiskFullCases[] = {
    {"SaveReplacing", nullptr, save_c1, -1,
     [](const Ctx &c) { return "write failed: " + c.live("c1") + " (No space left on device)"; }},
    {"SaveNew", nullptr, save_c3, -1,
     [](const Ctx &c) { return "write failed: " + c.live("c3") + " (No space left on device)"; }},
    {"SaveLarge", nullptr, save_big, -1,
     [](const Ctx &c) { return "write failed: " + c.live("c3") + " (No space left on device)"; }},
    {"SaveWithoutId", nullptr, save_idless, -1,
     [](const Ctx &c) { return "write failed: " + (c.udir() / "ciphers").string() + "/{uuid}.json (No space left on device)"; }},
    {"FolderAdd", nullptr, folder_add, -1,
     [](const Ctx &c) { return "write failed: " + c.folders() + " (No space left on device)"; }},
    {"FolderReplace", nullptr, folder_replace, -1,
     [](const Ctx &c) { return "write failed: " + c.folders() + " (No space left on device)"; }},
    {"FolderDelete", nullptr, folder_delete_f1, -1,
     [](const Ctx &c) { return "write failed: " + c.folders() + " (No space left on device)"; }},
    {"Register", nullptr, register_bob, -1,
     [](const Ctx &c) { return "write failed: " + c.users() + "/{uuid}/profile.json (No space left on device)"; },
     nullptr, true},
};

class DiskFullStoreTest : public MountedStoreTest {
protected:
    void SetUp() override {
        MountedStoreTest::SetUp();
        if (!IsSkipped() && !HasFatalFailure()) fill_disk();
    }
};

class DiskFullTest : public DiskFullStoreTest, public ::testing::WithParamInterface<Case> {};

TEST_P(DiskFullTest, FailsWholeAndCleanly) {
    run_case(GetParam(), ctx_);
    EXPECT_EQ(vault_storage_last_error_code(), VAULT_E_NO_SPACE);
    EXPECT_EQ(vault_storage_last_errno(), ENOSPC);
    if (GetParam().call == register_bob) {
        EXPECT_EQ(vault_user_exists("bob@example.com"), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Disk, DiskFullTest, ::testing::ValuesIn(kDiskFullCases),
                         [](const auto &tc) { return std::string(tc.param.name); });

// Moves are renames and reads allocate nothing on disk: both go on working on
// a full disk, and saves work again once there is room.
TEST_F(DiskFullStoreTest, MovesAndReadsGoOn) {
    const std::string uid = ctx_.uid;
    EXPECT_EQ(vault_cipher_delete(uid.c_str(), "c1", 0), 0) << last_error();
    EXPECT_EQ(vault_cipher_restore_from_trash(uid.c_str(), "c2"), 0) << last_error();
    EXPECT_EQ(slurp(ctx_.trashed("c1")), kC1);
    EXPECT_EQ(slurp(ctx_.live("c2")), kC2);
    const char *doc = vault_sync_generate_json(uid.c_str());
    ASSERT_NE(doc, nullptr) << last_error();
    EXPECT_NE(std::string(doc).find(kC2), std::string::npos);
    char id[VAULT_ID_BUFFER_SIZE] = "";
    EXPECT_EQ(vault_user_find_by_email("alice@example.com", id, nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(id, uid);
    free_disk();
    EXPECT_EQ(save_c3(ctx_).rc, 0) << last_error();
    EXPECT_EQ(slurp(ctx_.live("c3")), "{\"id\":\"c3\"}");
    EXPECT_FALSE(has_temp_files(root_));
}

// ---- Read-only store ----------------------------------------------------------------------

const Case kReadOnlyCases[] = {
    {"SaveReplacing", nullptr, save_c1, -1,
     [](const Ctx &c) { return "open failed: " + c.live("c1") + ".tmp.{secs} (Read-only file system)"; }},
    {"SaveNew", nullptr, save_c3, -1,
     [](const Ctx &c) { return "open failed: " + c.live("c3") + ".tmp.{secs} (Read-only file system)"; }},
    {"MoveToTrash", nullptr, trash_c1, -1, [](const Ctx &) { return msg("cipher_delete: rename Read-only file system"); }},
    {"Erase", nullptr, erase_c1, -1, [](const Ctx &) { return msg("cipher_delete: remove Read-only file system"); }},
    {"Restore", nullptr, restore_c2, -1, [](const Ctx &) { return msg("restore: rename Read-only file system"); }},
    {"FolderAdd", nullptr, folder_add, -1,
     [](const Ctx &c) { return "open failed: " + c.folders() + ".tmp.{secs} (Read-only file system)"; }},
    {"FolderDelete", nullptr, folder_delete_f1, -1,
     [](const Ctx &c) { return "open failed: " + c.folders() + ".tmp.{secs} (Read-only file system)"; }},
    {"Register", nullptr, register_bob, -1,
     [](const Ctx &c) { return "mkdir failed: " + c.users() + "/{uuid} (Read-only file system)"; }},
    // Everything a start needs is there already, so it writes nothing.
    {"StartAgain", nullptr, start_again, 0, nullptr},
};

class ReadOnlyStoreTest : public MountedStoreTest {
protected:
    void SetUp() override {
        MountedStoreTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const char *doc = vault_sync_generate_json(ctx_.uid.c_str());
        ASSERT_NE(doc, nullptr) << last_error();
        sync_before_ = doc;
        stats_before_ = vault_storage_get_stats_json();
        const std::string why = disk_.remount(true);
        if (!why.empty()) {
            GTEST_SKIP() << "cannot remount the tmpfs read-only (" << why << ")";
        }
    }
    std::string sync_before_, stats_before_;
};

class ReadOnlyTest : public ReadOnlyStoreTest, public ::testing::WithParamInterface<Case> {};

TEST_P(ReadOnlyTest, FailsWholeAndCleanly) { run_case(GetParam(), ctx_); }

INSTANTIATE_TEST_SUITE_P(ReadOnly, ReadOnlyTest, ::testing::ValuesIn(kReadOnlyCases),
                         [](const auto &tc) { return std::string(tc.param.name); });

TEST_F(ReadOnlyStoreTest, ReadsGoOn) {
    const char *doc = vault_sync_generate_json(ctx_.uid.c_str());
    ASSERT_NE(doc, nullptr) << last_error();
    EXPECT_EQ(doc, sync_before_);
    const char *st = vault_storage_get_stats_json();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st, stats_before_);
    const char *c1 = vault_cipher_get(ctx_.uid.c_str(), "c1");
    ASSERT_NE(c1, nullptr) << last_error();
    EXPECT_STREQ(c1, kC1);
    EXPECT_EQ(vault_user_exists("ALICE@example.com"), 1);
}

// ---- Paths at and over the platform's limit ----------------------------------------------------

// Room that the path of a cipher's temporary file takes beyond the root:
// "/users/" + user id + "/ciphers/" + cipher id + ".json" + ".tmp." + seconds.
std::size_t temp_tail(std::size_t cid_len) {
    return 7 + 36 + 9 + cid_len + 5 + 5 + std::to_string(static_cast<int32_t>(std::time(nullptr))).size();
}
constexpr std::size_t kCid = 20;  // cipher id length the root is sized for
const std::string kCidAt(kCid, 'a');
const std::string kCidOver(kCid + 1, 'a');

// A path of exactly len characters under base, made of components of at most
// 200 characters; the directories above it are created when they can be.
fs::path deep_path(const fs::path &base, std::size_t len) {
    std::vector<std::size_t> parts;
    std::size_t rem = len - base.string().size();  // each component costs 1 + its length
    while (rem > 201) {
        parts.push_back(200);
        rem -= 201;
    }
    if (rem == 1) {  // no room for "/x": shorten the previous component
        parts.back() -= 1;
        rem = 2;
    }
    parts.push_back(rem - 1);
    fs::path path = base;
    for (std::size_t n : parts) path /= std::string(n, 'd');
    std::error_code ec;
    if (path.string().size() < PATH_MAX) fs::create_directories(path.parent_path(), ec);
    return path;
}

struct LimitCase {
    const char *name;
    std::size_t root_len;  // 0: sized so that the temporary file of kCidAt fills PATH_MAX - 1
    bool start, user;      // start the library on the root, register a user
    Case c;
};

const LimitCase kLimitCases[] = {
    {"CipherTempOverLimit", 0, true, true,
     {"", nullptr,
      [](const Ctx &c) { return status(vault_cipher_save(c.uid.c_str(), ("{\"id\":\"" + kCidOver + "\"}").c_str(), nullptr)); },
      -1, [](const Ctx &c) { return "open failed: " + c.live(kCidOver) + ".tmp.{secs} (File name too long)"; }}},
    {"UserDirOverLimit", PATH_MAX - 43, true, false,
     {"", nullptr, register_bob, -1,
      [](const Ctx &c) { return "mkdir failed: " + c.users() + "/{uuid} (File name too long)"; }}},
    {"UsersDirOverLimit", PATH_MAX - 1, false, false,
     {"", [](const Ctx &c) { fs::create_directory(c.root); }, start_again, -1, [](const Ctx &c) { return "mkdir failed: " + c.users() + " (File name too long)"; }}},
    {"RootOverLimit", PATH_MAX, false, false,
     {"", nullptr, start_again, -1, [](const Ctx &c) { return "mkdir failed: " + c.root.string() + " (File name too long)"; }}},
    // Longer than every path buffer of the library: paths are cut, never overrun.
    {"RootOverPathBuffers", 5000, false, false,
     {"", nullptr,
      [](const Ctx &c) {
          vault_storage_init(c.root.c_str());
          return text(vault_sync_generate_json("u1"));
      },
      -1, [](const Ctx &) { return msg("sync: user not found"); }}},
};

class PathLimitTest : public FaultTest {};

TEST_F(PathLimitTest, RefusesCleanly) {
    int n = 0;
    for (const LimitCase &lc : kLimitCases) {
        SCOPED_TRACE(lc.name);
        const fs::path base = base_ / ("limit" + std::to_string(n++));
        fs::create_directory(base);
        Ctx ctx{deep_path(base, lc.root_len ? lc.root_len : PATH_MAX - 1 - temp_tail(kCid)), ""};
        if (lc.start) {
            ASSERT_EQ(vault_storage_init(ctx.root.c_str()), 0) << last_error();
        }
        if (lc.user) ctx.uid = make_user();
        Case c = lc.c;
        c.name = lc.name;
        run_case(c, ctx, base);
    }
}

// Room that the path of the profile's temporary file takes beyond the root:
// "/users/" + user id + "/profile.json" + ".tmp." + seconds. Registration
// works up to the root length at which that path fills PATH_MAX - 1, however
// it builds the user on the way, and fails beyond it leaving nothing.
std::size_t profile_temp_tail() {
    return 7 + 36 + 13 + 5 + std::to_string(static_cast<int32_t>(std::time(nullptr))).size();
}

TEST_F(PathLimitTest, RegistrationWorksUpToTheLimitOfTheUsersOwnPaths) {
    const std::size_t longest = PATH_MAX - 1 - profile_temp_tail();
    struct Row {
        const char *what;
        std::size_t root_len;
        bool works;
    } rows[] = {
        {"16 below the longest", longest - 16, true},
        {"15 below the longest", longest - 15, true},
        {"8 below the longest", longest - 8, true},
        {"the longest", longest, true},
        {"one over", longest + 1, false},
    };
    int n = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const fs::path base = base_ / ("reg" + std::to_string(n++));
        fs::create_directory(base);
        Ctx ctx{deep_path(base, r.root_len), ""};
        ASSERT_EQ(vault_storage_init(ctx.root.c_str()), 0) << last_error();
        if (r.works) {
            char id[VAULT_ID_BUFFER_SIZE] = "";
            ASSERT_EQ(vault_user_create("bob@example.com", "h", 1, "k", id), 0) << last_error();
            ctx.uid = id;
            char found[VAULT_ID_BUFFER_SIZE] = "";
            EXPECT_EQ(vault_user_find_by_email("bob@example.com", found, nullptr, nullptr, nullptr), 0);
            EXPECT_EQ(ctx.uid, found);
            EXPECT_EQ(slurp(ctx.udir() / "folders.json"), "[]");
            EXPECT_EQ(names(ctx.root / "users"), (std::set<std::string>{".lock", ctx.uid}));
            continue;
        }
        run_case({"", nullptr, register_bob, -1,
                  [](const Ctx &c) {
                      return "open failed: " + c.users() + "/{uuid}/profile.json.tmp.{secs} (File name too long)";
                  }},
                 ctx, base);
        EXPECT_EQ(vault_user_exists("bob@example.com"), 0);
    }
}

// A temporary path of exactly PATH_MAX - 1 characters still works, and the
// views see the file.
TEST_F(PathLimitTest, WorksAtTheLimit) {
    Ctx ctx{deep_path(base_ / "at", PATH_MAX - 1 - temp_tail(kCid)), ""};
    ASSERT_EQ(vault_storage_init(ctx.root.c_str()), 0) << last_error();
    ctx.uid = make_user();
    const std::string doc = "{\"id\":\"" + kCidAt + "\",\"n\":1}";
    char id[VAULT_ID_BUFFER_SIZE] = "";
    ASSERT_EQ(vault_cipher_save(ctx.uid.c_str(), doc.c_str(), id), 0) << last_error();
    EXPECT_EQ(id, kCidAt);
    EXPECT_EQ(slurp(ctx.live(kCidAt)), doc);
    const char *got = vault_cipher_get(ctx.uid.c_str(), kCidAt.c_str());
    ASSERT_NE(got, nullptr) << last_error();
    EXPECT_EQ(got, doc);
    const char *s = vault_sync_generate_json(ctx.uid.c_str());
    ASSERT_NE(s, nullptr) << last_error();
    EXPECT_NE(std::string(s).find("\"ciphers\":[" + doc + "]"), std::string::npos) << s;
    EXPECT_EQ(vault_cipher_delete(ctx.uid.c_str(), kCidAt.c_str(), 0), 0) << last_error();
    EXPECT_EQ(vault_cipher_restore_from_trash(ctx.uid.c_str(), kCidAt.c_str()), 0) << last_error();
    const char *st = vault_storage_get_stats_json();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(std::string(st).rfind("{\"users\":1,\"ciphers\":1,\"folders\":1,\"trash\":0,\"vault_bytes\":" +
                                        std::to_string(doc.size() + 2) + ",",
                                    0),
              0u)
        << st;
    EXPECT_FALSE(has_temp_files(ctx.root));
}

}  // namespace
