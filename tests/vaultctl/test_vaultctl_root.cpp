// vaultctl run as root on a store that its service account (here `nobody`)
// controls, with that account acting against root: it plants links, swaps
// directories and counts on root's group. Whatever it does, nothing outside
// the store is read, written or removed with root's rights.
#include "run.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>

namespace {

using vt::Result;
using vt::Spawn;
namespace fs = std::filesystem;

struct Nobody {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

// Skips the test unless it runs as root and `nobody` has an entry.
#define NEED_ROOT_AND_NOBODY(who)                                                     \
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run vaultctl against nobody";  \
    struct passwd *pw_ = getpwnam("nobody");                                          \
    if (!pw_) GTEST_SKIP() << "the user database has no account nobody";              \
    const Nobody who{pw_->pw_uid, pw_->pw_gid, pw_->pw_name}

void hand_over(const fs::path &top, uid_t uid, gid_t gid) {
    ASSERT_EQ(lchown(top.c_str(), uid, gid), 0) << top;
    if (!fs::is_directory(fs::symlink_status(top))) return;
    for (auto &e : fs::recursive_directory_iterator(top))
        ASSERT_EQ(lchown(e.path().c_str(), uid, gid), 0) << e.path();
}

// Every entry under top with its owner, for "everything belongs to X".
void expect_owned(const fs::path &top, uid_t uid, gid_t gid) {
    struct stat sb;
    ASSERT_EQ(lstat(top.c_str(), &sb), 0) << top;
    EXPECT_EQ(sb.st_uid, uid) << top;
    EXPECT_EQ(sb.st_gid, gid) << top;
    for (auto &e : fs::recursive_directory_iterator(top)) {
        ASSERT_EQ(lstat(e.path().c_str(), &sb), 0) << e.path();
        EXPECT_EQ(sb.st_uid, uid) << e.path();
        EXPECT_EQ(sb.st_gid, gid) << e.path();
    }
}

// Gives dir an access control list that lets uid write it (mode rwxrwxr-x:
// the mask in the group bits), as setfacl -m u:UID:rwx would. False where
// the file system has none.
bool set_acl_writer(const fs::path &dir, uid_t uid) {
    struct Entry {
        uint16_t tag, perm;
        uint32_t id;
    };
    constexpr uint32_t kNone = 0xffffffffu;
    const Entry entries[] = {{0x01, 7, kNone}, {0x02, 7, uid}, {0x04, 5, kNone}, {0x10, 7, kNone}, {0x20, 5, kNone}};
    std::string value(4, '\0');
    const uint32_t version = 2;
    std::memcpy(value.data(), &version, 4);
    value.append(reinterpret_cast<const char *>(entries), sizeof entries);
    return setxattr(dir.c_str(), "system.posix_acl_access", value.data(), value.size(), 0) == 0;
}

class RootTest : public vt::CtlTest {
protected:
    void SetUp() override {
        vt::CtlTest::SetUp();
        // nobody walks into base_ (mkdtemp made it 0700).
        fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }

    // A directory only root can reach, holding one file: what the attacks aim at.
    fs::path root_only(const std::string &name) {
        fs::path d = base_ / name;
        fs::create_directories(d);
        fs::permissions(d, fs::perms::owner_all);
        vt::spit(d / "precious", "root's");
        return d;
    }
};

// The owner swaps paths for links to root's directories: vaultctl refuses,
// naming the link and where it points, and the directory aimed at keeps
// every file. Before, stat() followed the link, the "store" was root's own,
// and purge-trash --all emptied the trash of a root-only directory.
TEST_F(RootTest, LinksTheOwnerPlantedInTheRootPathAreRefused) {
    NEED_ROOT_AND_NOBODY(nobody);
    // A root-only directory shaped like a store, with a trashed file.
    const fs::path victim = base_ / "victim";
    fs::create_directories(victim / "users/u1/trash");
    fs::create_directories(victim / "users/u1/ciphers");
    vt::spit(victim / "users/u1/trash/old.json", "{\"id\":\"old\"}");
    vt::spit(victim / "config.json", "{}");
    fs::permissions(victim, fs::perms::owner_all);
    const fs::path owned = base_ / "owned";  // the owner's own directory
    fs::create_directory(owned);
    fs::create_directory_symlink(victim, owned / "store");
    fs::create_directory_symlink(base_, owned / "hop");
    hand_over(owned, nobody.uid, nobody.gid);
    const std::string by = nobody.name + " (uid " + std::to_string(nobody.uid) + ")";
    // root's own store in the owner's directory: the owner could rename it
    // and put a link in its place while the library works there by path.
    fs::create_directories(owned / "roots" / "users");
    ASSERT_EQ(chown((owned / "roots").c_str(), 0, 0), 0);

    // A directory of root's whose access control list lets the owner write:
    // its mode shows only the list's mask in the group bits, group 0.
    const fs::path listed = base_ / "listed";
    fs::create_directories(listed / "store" / "users");
    const bool acl = set_acl_writer(listed, nobody.uid);
    struct Case {
        const char *name;
        fs::path root;
        std::vector<std::string> args;
        std::string err;
    };
    std::vector<Case> cases = {
        {"the root is a link", owned / "store", {"purge-trash", "--all", "--older-than", "0"},
         "vaultctl: refused: " + (owned / "store").string() + " is a symbolic link to " + victim.string() +
             "; name the directory itself (--root " + victim.string() + ")\n"},
        {"a link to the root as check", owned / "store", {"check", "--remove-stale-temp", "0"},
         "vaultctl: refused: " + (owned / "store").string() + " is a symbolic link to " + victim.string() +
             "; name the directory itself (--root " + victim.string() + ")\n"},
        {"a directory above the root is the owner's link", owned / "hop" / "victim", {"purge-trash", "--all", "--older-than", "0"},
         "vaultctl: refused: " + (owned / "hop").string() + " is a symbolic link to " + base_.string() +
             " owned by " + by + "; as root vaultctl follows only links that root owns: name the real "
             "directory with --root\n"},
        {"root's store in the owner's directory", owned / "roots", {"purge-trash", "--all", "--older-than", "0"},
         "vaultctl: refused: " + owned.string() + " belongs to " + by + ", which could put a link in place of " +
             (owned / "roots").string() + " while vaultctl works there as root; give that directory to root, or "
             "the store to its account\n"},
    };
    if (acl)
        cases.push_back({"root's store under a directory the owner may write by its access control list",
                         listed / "store", {"purge-trash", "--all", "--older-than", "0"},
                         "vaultctl: refused: " + listed.string() + " is writable by the accounts its access "
                         "control list names, which could put a link in place of " + (listed / "store").string() +
                         " while vaultctl works there as root; give that directory to root, or the store to its "
                         "account\n"});
    else
        std::printf("note: no access control lists here; that case is not run\n");
    auto before = vt::snapshot(victim);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = ctl_at(c.root, c.args);
        EXPECT_EQ(r.code, 2) << vt::describe(r);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(vt::snapshot(victim) == before) << "the directory a link pointed at changed";
    }
    EXPECT_TRUE(fs::exists(victim / "users/u1/trash/old.json"));
}

// A link that root owns is root's own choice and is followed: an operator's
// /srv -> /data still works.
TEST_F(RootTest, ALinkRootOwnsAboveTheRootIsFollowed) {
    NEED_ROOT_AND_NOBODY(nobody);
    std::string id = make_user("a@example.com");
    hand_over(root_, nobody.uid, nobody.gid);
    fs::create_directory_symlink(base_, base_ / "alias");
    Result r = ctl_at(base_ / "alias" / "store", {"users"});
    EXPECT_EQ(r.code, 0) << vt::describe(r);
    EXPECT_NE(r.out.find(id), std::string::npos) << r.out;
}

// The owner points a lock file at a root-only directory. vaultctl works as
// the owner there, so the lock cannot appear in that directory. The old way
// to keep vaultctl root was a root path that links to a directory of root's
// where the owner may write (a /tmp): it is refused before any lock is taken.
TEST_F(RootTest, ALockFileLinkOfTheOwnerCreatesNoRootFile) {
    NEED_ROOT_AND_NOBODY(nobody);
    std::string id = make_user("a@example.com");
    const fs::path target = root_only("locks");
    fs::remove(user_dir(id) / ".lock");
    fs::create_symlink(target / "planted", user_dir(id) / ".lock");
    // root's world-writable directory, with the owner's copy of the store in it.
    const fs::path tmp = base_ / "tmp";
    fs::create_directory(tmp);
    fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
    fs::copy(root_, tmp, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    for (const auto &n : vt::names(tmp)) hand_over(tmp / n, nobody.uid, nobody.gid);
    hand_over(root_, nobody.uid, nobody.gid);
    const fs::path owned = base_ / "owned";
    fs::create_directory(owned);
    fs::create_directory_symlink(tmp, owned / "store");
    hand_over(owned, nobody.uid, nobody.gid);

    struct Case {
        const char *name;
        fs::path root;
    } cases[] = {{"the store's own root", root_}, {"a root that links to root's /tmp", owned / "store"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = ctl_at(c.root, {"cipher", "save", id, "{\"id\":\"c1\"}"});
        EXPECT_NE(r.code, 0) << vt::describe(r);
        EXPECT_FALSE(fs::exists(fs::symlink_status(target / "planted"))) << "a lock file appeared in root's directory";
        EXPECT_EQ(vt::names(target), std::set<std::string>{"precious"});
    }
}

// The switch takes the owner's groups from the user database, never the
// root directory's group 0: a backup that only root's group may read stays
// unread by a restore into a root made by mkdir as root and chown to the
// service account (group 0 stays). Before, the restore ran with group 0 and
// copied it.
TEST_F(RootTest, TheSwitchTakesTheOwnersGroupsNotTheRootDirectorysGroup) {
    NEED_ROOT_AND_NOBODY(nobody);
    if (nobody.gid == 0) GTEST_SKIP() << "nobody's primary group is 0 here";
    std::string id = make_user("a@example.com");
    save_cipher(id, "{\"id\":\"c1\"}");
    hand_over(root_, nobody.uid, nobody.gid);
    const fs::path out = base_ / "out";
    fs::create_directory(out);
    hand_over(out, nobody.uid, nobody.gid);
    const fs::path bk = out / "bk";
    Result b = ctl({"backup", bk.string()});
    ASSERT_EQ(b.code, 0) << vt::describe(b);
    // The backup becomes readable by root's group only.
    hand_over(bk, 0, 0);
    for (auto &e : fs::recursive_directory_iterator(bk))
        fs::permissions(e.path(), e.is_directory() ? fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec
                                                   : fs::perms::owner_read | fs::perms::group_read);
    fs::permissions(bk, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // mkdir as root, then chown to the service account: group 0 stays.
    const fs::path fresh = base_ / "fresh";
    fs::create_directory(fresh);
    ASSERT_EQ(chown(fresh.c_str(), nobody.uid, 0), 0);

    Result r = ctl_at(fresh, {"restore", bk.string()});
    EXPECT_EQ(r.code, 2) << vt::describe(r);
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(vt::names(fresh), std::set<std::string>{}) << "the restore copied what only root's group may read";
}

// As root a new store names its owner: without --owner init and restore
// are refused with a usage error and make nothing; with it the whole tree
// belongs to the owner and its primary group, root's only act the empty
// root handed over.
TEST_F(RootTest, AStoreMadeAsRootNeedsAnOwnerAndBelongsToIt) {
    NEED_ROOT_AND_NOBODY(nobody);
    std::string id = make_user("a@example.com");
    save_cipher(id, "{\"id\":\"c1\"}");
    const fs::path bk = base_ / "bk";
    ASSERT_EQ(ctl({"backup", bk.string()}).code, 0);
    hand_over(bk, nobody.uid, nobody.gid);  // the owner reads the backup
    const std::string uid = std::to_string(nobody.uid);

    struct Refused {
        const char *name;
        std::vector<std::string> args;
        std::string err;  // the first line
    } refused[] = {
        {"init", {"init"},
         "vaultctl: init: as root, a new store needs --owner ACCOUNT, the account that is to own it (normally "
         "the server's service account)\nusage: vaultctl [--root DIR] init [--owner ACCOUNT]\n"},
        {"restore", {"restore", bk.string()},
         "vaultctl: restore: as root, a new store needs --owner ACCOUNT, the account that is to own it "
         "(normally the server's service account)\nusage: vaultctl [--root DIR] restore [--progress] "
         "[--owner ACCOUNT] SOURCE\n"},
        {"an unknown account", {"init", "--owner", "no-such-account-here"},
         "vaultctl: init: --owner no-such-account-here: no such account in the user database\n"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        const fs::path fresh = base_ / "fresh";
        Result r = ctl_at(fresh, c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_FALSE(fs::exists(fs::symlink_status(fresh)));
    }

    struct Made {
        const char *name;
        std::string dir;
        std::vector<std::string> args;
        bool exists;  // an empty root the owner has already
    } made[] = {
        {"init by name", "by-name", {"init", "--owner", nobody.name}, false},
        {"init by uid", "by-uid", {"init", "--owner", uid}, false},
        {"restore", "restored", {"restore", "--owner", nobody.name, bk.string()}, false},
        {"restore into the owner's empty root", "given", {"restore", bk.string()}, true},
    };
    for (const auto &c : made) {
        SCOPED_TRACE(c.name);
        const fs::path fresh = base_ / c.dir;
        if (c.exists) {
            fs::create_directory(fresh);
            hand_over(fresh, nobody.uid, nobody.gid);
        }
        Result r = ctl_at(fresh, c.args);
        ASSERT_EQ(r.code, 0) << vt::describe(r);
        expect_owned(fresh, nobody.uid, nobody.gid);
        Result chk = ctl_at(fresh, {"check"});
        EXPECT_EQ(chk.code, 0) << vt::describe(chk);
        for (const auto &n : vt::names(fresh)) EXPECT_EQ(n.find(".restore."), std::string::npos) << n;
    }
    EXPECT_EQ(vt::contents(base_ / "restored"), vt::contents(root_));
    EXPECT_EQ(vt::contents(base_ / "given"), vt::contents(root_));

    // An existing root names its owner itself; another --owner is refused.
    Result other = ctl_at(base_ / "by-name", {"init", "--owner", "root"});
    EXPECT_EQ(other.code, 2);
    EXPECT_EQ(other.err, "vaultctl: init: " + (base_ / "by-name").string() + " belongs to " + nobody.name +
                             " (uid " + uid + "), not to --owner root\n");
    // A failed restore into a new root leaves no root behind.
    fs::remove(bk / "MANIFEST");
    Result failed = ctl_at(base_ / "never", {"restore", "--owner", nobody.name, bk.string()});
    EXPECT_EQ(failed.code, 2) << vt::describe(failed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(base_ / "never")));
}

// As root a command that does not make a store never runs on a missing root:
// nothing would say whose it is.
TEST_F(RootTest, AMissingRootIsNoStoreForRoot) {
    NEED_ROOT_AND_NOBODY(nobody);
    const fs::path missing = base_ / "missing";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"stats"}, "vaultctl: no store at " + missing.string() + " (run 'vaultctl --root " + missing.string() +
                        " init' first)\n"},
        {{"check"}, "vaultctl: check: no store at " + missing.string() + " (No such file or directory)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Result r = ctl_at(missing, c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(fs::symlink_status(missing)));
    }
}

// A process of the owner's that swaps a restore's staging directory for a
// link to a root-only directory the moment the directory appears. It looks
// in dirs (and in any directory that appears among them) for at most
// kRaceSeconds; its exit status says whether it swapped.
class Swapper {
public:
    static constexpr int kRaceSeconds = 20;

    Swapper(const Nobody &who, std::vector<fs::path> dirs, const fs::path &target) {
        pid_ = fork();
        if (pid_ != 0) return;
        if (setgroups(0, nullptr) != 0 || setresgid(who.gid, who.gid, who.gid) != 0 ||
            setresuid(who.uid, who.uid, who.uid) != 0)
            _exit(3);
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kRaceSeconds);
        while (std::chrono::steady_clock::now() < end) {
            for (const fs::path &d : dirs) {
                DIR *dir = opendir(d.c_str());
                if (!dir) continue;
                while (struct dirent *e = readdir(dir)) {
                    std::string n = e->d_name;
                    if (n.find(".restore.") == std::string::npos || n.find(".moved") != std::string::npos) continue;
                    fs::path p = d / n;
                    if (rename(p.c_str(), (p.string() + ".moved").c_str()) == 0 && symlink(target.c_str(), p.c_str()) == 0)
                        _exit(0);
                }
                closedir(dir);
            }
        }
        _exit(1);
    }
    // 0 when it swapped; ends it first when it still looks.
    int finish() {
        if (pid_ <= 0) return -1;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &st, 0);
        }
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    ~Swapper() { finish(); }
    Swapper(const Swapper &) = delete;
    Swapper &operator=(const Swapper &) = delete;

private:
    pid_t pid_ = -1;
};

// Restore as root into a new root in a directory the owner may write: the
// owner swaps the staging directory for a link to a root-only directory.
// Before, root wrote the backup's files by path through that link; now the
// copy is made as the owner through its own descriptors, inside the root,
// and nothing reaches the directory the link points at.
TEST_F(RootTest, ASwappedRestoreStagingDirectoryRedirectsNoWrite) {
    NEED_ROOT_AND_NOBODY(nobody);
    // Enough files that the copy lasts well beyond the swapper's first look.
    for (int i = 0; i < 40; ++i) {
        std::string id = make_user("u" + std::to_string(i) + "@example.com");
        for (int c = 0; c < 15; ++c) save_cipher(id, "{\"id\":\"c" + std::to_string(c) + "\"}");
    }
    const fs::path bk = base_ / "bk";
    ASSERT_EQ(ctl({"backup", bk.string()}).code, 0);
    hand_over(bk, nobody.uid, nobody.gid);
    const fs::path target = root_only("cron");
    auto before = vt::snapshot(target);
    // A swapper that comes too late for one run (a loaded machine) gets
    // another, a bounded number of times; a run without a swap still has to
    // restore the store whole.
    bool swapped = false;
    for (int attempt = 0; attempt < 3 && !swapped; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        const fs::path nest = base_ / ("nest" + std::to_string(attempt)), restored = nest / "restored";
        fs::create_directory(nest);
        hand_over(nest, nobody.uid, nobody.gid);
        Swapper swap(nobody, {nest, restored}, target);
        Result r = ctl_at(restored, {"restore", "--owner", nobody.name, bk.string()});
        swapped = swap.finish() == 0;
        EXPECT_TRUE(vt::snapshot(target) == before) << "the restore wrote into the directory the link points at";
        // Swapped while the copy was made, the restore refuses, naming its
        // staging directory (it cannot open it, or finds it replaced before
        // the move); a swap that came only after the move leaves the store
        // whole. Never half a store.
        if (r.code == 0) {
            EXPECT_EQ(vt::contents(restored / "users"), vt::contents(root_ / "users"));
        } else {
            EXPECT_EQ(r.code, 2) << vt::describe(r);
            EXPECT_NE(r.err.find(".restore."), std::string::npos) << r.err;
            EXPECT_FALSE(fs::exists(restored / "users")) << "a half restore looks like a store";
        }
        expect_owned(nest, nobody.uid, nobody.gid);
    }
    EXPECT_TRUE(swapped) << "the swap never happened in three restores";
}

// Under sudo the operator's secret files are opened by root before the
// switch, so that a file only root can read works; the way to them is held
// to the root path's rule: a link the owner planted, above the file or as
// the file, and a hard link to a file of root's are refused, and nothing of
// root's file reaches the store, where the owner could read it.
TEST_F(RootTest, SecretFilesAreOpenedByRootWithoutTheOwnersLinks) {
    NEED_ROOT_AND_NOBODY(nobody);
    hand_over(root_, nobody.uid, nobody.gid);
    const fs::path mine = root_only("operator");  // holds "precious"
    vt::spit(mine / "hash", "the-hash\n");
    vt::spit(mine / "key", "the-key\n");
    fs::create_symlink("key", mine / "key-alias");  // root's own link is followed
    Result ok = ctl({"register", "ok@example.com", "--hash-file", (mine / "hash").string(), "--key-file",
                     (mine / "key-alias").string()});
    ASSERT_EQ(ok.code, 0) << vt::describe(ok);
    Result shown = ctl({"find", "ok@example.com", "--show-secrets"});
    EXPECT_NE(shown.out.find("the-hash"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("the-key"), std::string::npos) << shown.out;

    const fs::path owned = base_ / "owned";
    fs::create_directory(owned);
    fs::create_symlink(mine / "precious", owned / "link");
    fs::create_directory_symlink(base_, owned / "hop");
    fs::create_hard_link(mine / "precious", owned / "hard");
    ASSERT_EQ(lchown(owned.c_str(), nobody.uid, nobody.gid), 0);
    for (const char *n : {"link", "hop"}) ASSERT_EQ(lchown((owned / n).c_str(), nobody.uid, nobody.gid), 0);
    const std::string by = nobody.name + " (uid " + std::to_string(nobody.uid) + ")";
    struct Case {
        const char *name;
        fs::path file;
        std::string why;
    } cases[] = {
        {"the file is the owner's link", owned / "link",
         "a symbolic link owned by " + by + ", which root does not follow"},
        {"a directory on the way is the owner's link", owned / "hop" / "operator" / "precious",
         (owned / "hop").string() + " is a symbolic link owned by " + by + ", which root does not follow"},
        {"a hard link to root's file", owned / "hard", "a hard link"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = ctl({"register", "x@example.com", "--hash-file", c.file.string(), "--key-file", c.file.string()});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "vaultctl: register: cannot read hash from " + c.file.string() + " (" + c.why + ")\n");
        EXPECT_EQ(ctl({"find", "x@example.com"}).code, 1);
    }
    for (auto &e : fs::recursive_directory_iterator(root_))
        if (e.is_regular_file()) {
            EXPECT_EQ(vt::slurp(e.path()).find("root's"), std::string::npos) << e.path();
        }
}

// Links and hard links the owner plants inside its own store, aimed at a
// directory and a file only root may read: root runs the everyday commands
// on the store, and nothing of root's is read, written or removed (vaultctl
// works as the owner, who may not reach them, and below the root no link is
// followed). A hard link to a file of root's stands for a machine without
// protected hard links, where the owner could make one.
TEST_F(RootTest, LinksPlantedInTheOwnersStoreReachNothingOfRoots) {
    NEED_ROOT_AND_NOBODY(nobody);
    const fs::path victim = root_only("victim");  // holds "precious"
    fs::permissions(victim / "precious", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(victim / "trash");
    vt::spit(victim / "trash" / "old.json", "{\"id\":\"old\"}");
    fs::create_directories(victim / "user" / "ciphers");
    vt::spit(victim / "user" / "profile.json", "{\"root's\":1}");
    const fs::path out = base_ / "out";
    fs::create_directory(out);
    hand_over(out, nobody.uid, nobody.gid);
    const fs::path precious = victim / "precious";

    struct Case {
        const char *name;
        std::string entry;  // below the user's directory ("" for the directory itself)
        fs::path target;
        bool hard;
        std::vector<std::string> args;  // USER and BK stand for the user's id and a new backup
    } cases[] = {
        {"trash links to root's directory", "trash", victim / "trash", false,
         {"purge-trash", "--all", "--older-than", "0"}},
        {"a cipher links to root's file", "ciphers/c1.json", precious, false, {"cipher", "get", "USER", "c1"}},
        {"a cipher is a hard link to root's file", "ciphers/c1.json", precious, true, {"cipher", "get", "USER", "c1"}},
        {"a hard-linked cipher, backed up", "ciphers/c1.json", precious, true, {"backup", "BK"}},
        {"a hard-linked cipher, erased", "ciphers/c1.json", precious, true,
         {"cipher", "delete", "USER", "c1", "--permanent"}},
        {"a profile is a hard link to root's file", "profile.json", precious, true, {"sync", "USER"}},
        {"folders.json links to root's file", "folders.json", precious, false,
         {"folder", "save", "USER", "{\"id\":\"f1\",\"name\":\"x\"}"}},
        {"a lock file is a hard link to root's file", ".lock", precious, true,
         {"cipher", "save", "USER", "{\"id\":\"c2\"}"}},
        {"the user's directory links to root's", "", victim / "user", false, {"delete-user", "USER", "--yes"}},
        {"stale temporary files beside a linked cipher", "ciphers/c1.json", precious, false,
         {"check", "--remove-stale-temp", "0"}},
    };
    const auto before = vt::snapshot(victim);
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = make_user("c" + std::to_string(++n) + "@example.com");
        save_cipher(id, "{\"id\":\"c1\"}");
        hand_over(root_, nobody.uid, nobody.gid);
        const fs::path at = c.entry.empty() ? user_dir(id) : user_dir(id) / c.entry;
        fs::remove_all(at);
        if (c.hard) {
            fs::create_hard_link(c.target, at);
        } else {
            fs::create_symlink(c.target, at);
            ASSERT_EQ(lchown(at.c_str(), nobody.uid, nobody.gid), 0);
        }
        const fs::path bk = out / ("bk" + std::to_string(n));
        std::vector<std::string> args;
        for (const auto &a : c.args) args.push_back(a == "USER" ? id : a == "BK" ? bk.string() : a);
        Result r = ctl(args);
        EXPECT_LT(r.code, 128) << vt::describe(r);
        EXPECT_EQ(r.out.find("root's"), std::string::npos) << vt::describe(r);
        EXPECT_TRUE(vt::snapshot(victim) == before) << "root's directory changed";
        EXPECT_TRUE(fs::exists(precious));
        if (fs::exists(bk)) {
            for (auto &e : fs::recursive_directory_iterator(bk)) {
                if (e.is_regular_file()) {
                    EXPECT_EQ(vt::slurp(e.path()).find("root's"), std::string::npos) << e.path();
                }
            }
        }
        // The next case starts from a store without the plant.
        fs::remove(at);
        fs::remove_all(user_dir(id));
    }
}

// Root's own store, where root stays root, with a user's directory that
// the service account was given: the account makes the user's lock file a
// hard link to a file of root's (on a machine without protected hard
// links). Root's writer would lock that file and stamp its time; it now
// refuses a lock file with another name whose owner is not the directory's,
// while a copy made with hard links (one owner) still locks. Before, the
// write went ahead and moved the modification time of root's file.
TEST_F(RootTest, AHardLinkedLockFileOfAnotherOwnerIsNotLocked) {
    NEED_ROOT_AND_NOBODY(nobody);
    const fs::path victim = root_only("victim");
    fs::permissions(victim / "precious", fs::perms::owner_read | fs::perms::owner_write);
    struct Case {
        const char *name;
        bool given;  // the user's directory belongs to nobody
        std::vector<std::string> args;  // USER stands for the user's id
        int code;
        std::string err;  // after "vaultctl: ", with DIR for the user's directory
    } cases[] = {
        {"a cipher save", true, {"cipher", "save", "USER", "{\"id\":\"c2\"}"}, 2,
         "lock failed: DIR/.lock (Too many links)\n"},
        {"a folder save", true, {"folder", "save", "USER", "{\"id\":\"f1\",\"name\":\"x\"}"}, 2,
         "lock failed: DIR/.lock (Too many links)\n"},
        {"a copy with hard links of one owner", false, {"cipher", "save", "USER", "{\"id\":\"c2\"}"}, 0, ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = make_user("h" + std::to_string(++n) + "@example.com");
        save_cipher(id, "{\"id\":\"c1\"}");
        const fs::path lock = user_dir(id) / ".lock";
        fs::remove(lock);
        fs::path target = victim / "precious";
        if (c.given) {
            hand_over(user_dir(id), nobody.uid, nobody.gid);
        } else {
            target = base_ / ("snapshot-lock" + std::to_string(n));
            vt::spit(target, "");
        }
        fs::create_hard_link(target, lock);
        struct stat was;
        ASSERT_EQ(stat(target.c_str(), &was), 0);
        std::vector<std::string> args;
        for (const auto &a : c.args) args.push_back(a == "USER" ? id : a);
        Result r = ctl(args);
        EXPECT_EQ(r.code, c.code) << vt::describe(r);
        std::string err = c.err.empty() ? "" : "vaultctl: " + c.err;
        if (const auto at = err.find("DIR"); at != std::string::npos) err.replace(at, 3, user_dir(id).string());
        EXPECT_EQ(r.err, err);
        struct stat now;
        ASSERT_EQ(stat(target.c_str(), &now), 0);
        if (c.given) {
            EXPECT_EQ(now.st_mtim.tv_sec, was.st_mtim.tv_sec) << "root's file was stamped";
            EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec) << "root's file was stamped";
            EXPECT_EQ(vt::slurp(target), "root's");
        }
        // check names the lock every write of the user now fails on.
        Result chk = ctl({"check"});
        const std::string line = "users/" + id + "/.lock: it is a hard link to a file its directory's owner does "
                                 "not own (Too many links); every write that takes this lock fails until it is fixed\n";
        EXPECT_EQ(chk.out.find(line) != std::string::npos, c.given) << vt::describe(chk);
        if (c.given) {
            EXPECT_EQ(chk.code, 1) << vt::describe(chk);
        }
        fs::remove(lock);
        fs::remove_all(user_dir(id));
    }
}

// Root backs up its own store into a directory of the service account's,
// which holds an older backup of root's. The account renames that backup
// to the name of a killed backup's partial copy, and root's next backup
// would remove it as a leftover (root may remove what the account may only
// rename). As root, a backup goes only where no other account can rename
// entries, by the rule of the way to a root root keeps.
TEST_F(RootTest, ABackupAsRootGoesOnlyWhereNoOtherAccountCanRename) {
    NEED_ROOT_AND_NOBODY(nobody);
    std::string id = make_user("a@example.com");
    save_cipher(id, "{\"id\":\"c1\"}");
    const fs::path given = base_ / "given";  // the account's directory
    fs::create_directory(given);
    ASSERT_EQ(ctl({"backup", (given / "old").string()}).code, 0);  // root's older backup
    hand_over(given, nobody.uid, nobody.gid);
    hand_over(given / "old", 0, 0);
    // A process that has ended: the "killed backup" the leftover names.
    pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const fs::path renamed = given / (".new.partial." + std::to_string(gone));
    fs::rename(given / "old", renamed);
    const auto before = vt::snapshot(renamed);
    const fs::path owned = base_ / "owned";
    fs::create_directory(owned);
    fs::create_directory_symlink(base_, owned / "hop");
    hand_over(owned, nobody.uid, nobody.gid);
    const std::string by = nobody.name + " (uid " + std::to_string(nobody.uid) + ")";
    const fs::path mine = root_only("mine");

    struct Case {
        const char *name;
        fs::path dest;
        std::string err;  // "" for a backup that is made
    } cases[] = {
        {"into the account's directory", given / "new",
         "vaultctl: backup: refused: " + given.string() + " belongs to " + by + "; as root vaultctl makes and "
         "removes its copy beside " + (given / "new").string() + " only where no other account can rename "
         "entries: back up into a directory that only root can change\n"},
        {"through the account's link", owned / "hop" / "mine" / "bk",
         "vaultctl: backup: refused: " + (owned / "hop").string() + " is a symbolic link owned by " + by +
             ", which root does not follow; as root vaultctl makes and removes its copy beside " +
             (owned / "hop" / "mine" / "bk").string() + " only where no other account can rename entries: back up "
             "into a directory that only root can change\n"},
        {"into root's own directory", mine / "bk", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = ctl({"backup", c.dest.string()});
        if (c.err.empty()) {
            EXPECT_EQ(r.code, 0) << vt::describe(r);
            EXPECT_EQ(ctl({"verify", c.dest.string()}).code, 0);
        } else {
            EXPECT_EQ(r.code, 2) << vt::describe(r);
            EXPECT_EQ(r.err, c.err);
            EXPECT_FALSE(fs::exists(fs::symlink_status(c.dest)));
        }
        ASSERT_TRUE(fs::exists(renamed)) << "root removed its older backup";
        EXPECT_TRUE(vt::snapshot(renamed) == before);
    }
}

// A secret file that never ends, or the owner's FIFO in place of one,
// neither hangs root nor fills its memory: a FIFO is refused at once (read
// without a writer it would be an empty secret), and a file over the file
// limit is refused by its size, or after the limit for a device. Before,
// root blocked in the open of the FIFO until the owner wrote into it, and
// read /dev/zero or a sparse 64 GiB file until memory ran out.
TEST_F(RootTest, SecretFilesThatNeverEndAreRefused) {
    NEED_ROOT_AND_NOBODY(nobody);
    hand_over(root_, nobody.uid, nobody.gid);
    const fs::path owned = base_ / "owned";
    fs::create_directory(owned);
    vt::spit(owned / "key", "the-key\n");
    ASSERT_EQ(mkfifo((owned / "fifo").c_str(), 0644), 0);
    {
        const int big = open((owned / "big").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(big, 0);
        const int rc = ftruncate(big, off_t(64) << 30);
        close(big);
        if (rc != 0) GTEST_SKIP() << "the file system here holds no sparse 64 GiB file";
    }
    hand_over(owned, nobody.uid, nobody.gid);
    struct Case {
        const char *name;
        fs::path file;
        std::string why;
    } cases[] = {
        {"the owner's FIFO", owned / "fifo",
         "a FIFO, not a regular file; give a pipe as standard input or /dev/fd/N"},
        {"a sparse 64 GiB file", owned / "big", "68719476736 bytes, over the limit of 67108864 bytes"},
        {"a device without end", "/dev/zero", "over the limit of 67108864 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The owner's writer, for a root that waits in the open: it ends
        // the wait with a secret of its own. Bounded, and ended below.
        pid_t writer = fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(nobody.gid, nobody.gid, nobody.gid) != 0 ||
                setresuid(nobody.uid, nobody.uid, nobody.uid) != 0)
                _exit(3);
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < end) {
                int w = open((owned / "fifo").c_str(), O_WRONLY | O_NONBLOCK);
                if (w >= 0) {
                    (void)!write(w, "planted\n", 8);
                    close(w);
                    _exit(0);
                }
                usleep(10000);
            }
            _exit(1);
        }
        Result r = ctl({"register", "x@example.com", "--hash-file", c.file.string(), "--key-file",
                        (owned / "key").string()});
        kill(writer, SIGKILL);
        waitpid(writer, nullptr, 0);
        EXPECT_EQ(r.code, 2) << vt::describe(r);
        const std::string head = "vaultctl: register: cannot read hash from " + c.file.string() + " (";
        EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
        EXPECT_NE(r.err.find(c.why + ")\n"), std::string::npos) << r.err;
        EXPECT_EQ(ctl({"find", "x@example.com"}).code, 1);
    }
}

// check reports a lock file that the store's owner cannot open and lock:
// every write of that user would fail until it is fixed.
TEST_F(RootTest, CheckReportsALockFileTheOwnerCannotUse) {
    NEED_ROOT_AND_NOBODY(nobody);
    std::string id = make_user("a@example.com");
    ASSERT_EQ(vault_user_lock(id.c_str()), 0) << vt::last_error();
    ASSERT_EQ(vault_user_unlock(id.c_str()), 0);
    hand_over(root_, nobody.uid, nobody.gid);
    Result clean = ctl({"check"});
    EXPECT_EQ(clean.code, 0) << vt::describe(clean);

    struct Case {
        const char *name;
        fs::path lock;
        std::string rel;
    } cases[] = {
        {"a user's lock", user_dir(id) / ".lock", "users/" + id + "/.lock"},
        {"the registration lock", root_ / "users" / ".lock", "users/.lock"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(fs::exists(c.lock));
        // Left by a run as root: root's file, mode 0600.
        ASSERT_EQ(lchown(c.lock.c_str(), 0, 0), 0);
        fs::permissions(c.lock, fs::perms::owner_read | fs::perms::owner_write);
        Result r = ctl({"check"});
        EXPECT_EQ(r.code, 1) << vt::describe(r);
        EXPECT_NE(r.out.find(c.rel + ": the store's owner cannot open it (Permission denied); every write that "
                             "takes this lock fails until it is fixed\n"),
                  std::string::npos)
            << r.out;
        ASSERT_EQ(lchown(c.lock.c_str(), nobody.uid, nobody.gid), 0);
        EXPECT_EQ(ctl({"check"}).code, 0);
    }
}

}  // namespace
