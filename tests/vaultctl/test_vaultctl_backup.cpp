// `vaultctl backup` and `vaultctl restore`: the copy and its manifest, a
// backup taken while another process writes, and every refusal.
#include "run.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <regex>
#include <sstream>
#include <sys/file.h>

namespace {

using vt::Result;
using vt::Spawn;
namespace fs = std::filesystem;

// A store of a few users with ciphers, trash and folders.
class BackupTest : public vt::CtlTest {
public:
    // The refusal tables work on the fixture from outside its test body.
    using StoreTest::base_;
    using StoreTest::root_;

protected:
    void SetUp() override {
        CtlTest::SetUp();
        users = fill_store(3, 4);
        for (std::size_t u = 0; u < users.size(); ++u)
            save_folder(users[u], "{\"id\":\"f1\",\"name\":\"F" + std::to_string(u) + "\"}");
    }

public:
    // A backup into base_/name that must succeed.
    fs::path backup(const std::string &name) {
        fs::path dest = base_ / name;
        Result r = ctl({"backup", dest.string()});
        EXPECT_EQ(r.code, 0) << vt::describe(r);
        return dest;
    }

    std::vector<std::string> users;
};

// sha256sum from coreutils, as an independent second opinion.
std::string sha256sum(const fs::path &p) {
    Result r = vt::run({"/usr/bin/sha256sum", p.string()});
    return r.out.substr(0, 64);
}


TEST_F(BackupTest, CopiesTheStoreWithAManifestOfSizesAndDigests) {
    // What is no data stays behind: leftover temporary files and lock files.
    vt::spit(user_dir(users[0]) / "ciphers" / "c0.json.tmp.1700000000", "{");
    fs::path dest = base_ / "bk";
    Result r = ctl({"backup", dest.string()});
    ASSERT_EQ(r.code, 0) << vt::describe(r);

    auto want = vt::contents(root_);
    want.erase("users/" + users[0] + "/ciphers/c0.json.tmp.1700000000");
    auto got = vt::contents(dest);
    ASSERT_EQ(got.count("MANIFEST"), 1u);
    std::string manifest = got["MANIFEST"];
    got.erase("MANIFEST");
    EXPECT_EQ(got, want);
    EXPECT_FALSE(vt::has_temp_files(dest));

    long files = 0, bytes = 0;
    for (auto &[rel, data] : want)
        if (data != "<dir>") ++files, bytes += static_cast<long>(data.size());
    EXPECT_EQ(r.out, "summary: 3 users, 9 ciphers, 3 in trash; clean\nbackup: " + std::to_string(files) +
                         " files, " + std::to_string(bytes) + " bytes copied to " + dest.string() +
                         " (1 leftover temporary file left out); manifest " + (dest / "MANIFEST").string() + "\n");

    // One line per directory and per file, then the count.
    std::vector<std::string> lines = vt::split_lines(manifest);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "vaultctl backup 1");
    EXPECT_EQ(lines.back(), "end " + std::to_string(want.size()));
    std::map<std::string, std::string> listed;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string &l = lines[i];
        if (l.rfind("dir ", 0) == 0) {
            listed[l.substr(4)] = "<dir>";
            continue;
        }
        ASSERT_EQ(l.rfind("file ", 0), 0u) << l;
        std::istringstream in(l.substr(5));
        std::string sha, rel;
        uint64_t size = 0;
        in >> sha >> size >> rel;
        SCOPED_TRACE(rel);
        EXPECT_EQ(sha, sha256sum(dest / rel));
        EXPECT_EQ(size, fs::file_size(dest / rel));
        listed[rel] = vt::slurp(dest / rel);
    }
    EXPECT_EQ(listed, want);
}

TEST_F(BackupTest, RestoreIntoANewOrEmptyRootChecksClean) {
    fs::path bk = backup("bk");
    struct Case {
        const char *name;
        bool create_empty;
    } cases[] = {{"new root", false}, {"empty root", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = base_ / (std::string("restored-") + (c.create_empty ? "empty" : "new"));
        if (c.create_empty) fs::create_directory(target);
        Result r = ctl_at(target, {"restore", "--owner", vt::self(), bk.string()});
        ASSERT_EQ(r.code, 0) << vt::describe(r);
        EXPECT_EQ(r.out.rfind("restore: ", 0), 0u) << r.out;
        EXPECT_EQ(vt::contents(target), vt::contents(root_));
        Result chk = ctl_at(target, {"check"});
        EXPECT_EQ(chk.code, 0) << vt::describe(chk);
        // The restored store serves the library like the original.
        Result get = ctl_at(target, {"cipher", "get", users[1], "c2"});
        EXPECT_EQ(get.out, "{\"id\":\"c2\",\"n\":12}\n");
        EXPECT_EQ(vt::names(base_).count("." + target.filename().string() + ".restore." ), 0u);
    }
    // No staging directory stays behind.
    for (const auto &n : vt::names(base_)) EXPECT_EQ(n.find(".restore."), std::string::npos) << n;
}

TEST_F(BackupTest, BackupRefusesToOverwrite) {
    struct Case {
        const char *name;
        std::function<fs::path(BackupTest &)> dest;
        std::function<std::string(const fs::path &)> err;
    } cases[] = {
        {"existing empty directory",
         [](BackupTest &t) {
             fs::create_directory(t.base_ / "d1");
             return t.base_ / "d1";
         },
         [](const fs::path &d) { return "vaultctl: backup: " + d.string() + " already exists; a backup goes into a new directory\n"; }},
        {"existing file",
         [](BackupTest &t) {
             vt::spit(t.base_ / "f1", "precious");
             return t.base_ / "f1";
         },
         [](const fs::path &d) { return "vaultctl: backup: " + d.string() + " already exists; a backup goes into a new directory\n"; }},
        {"earlier backup",
         [](BackupTest &t) { return t.backup("b1"); },
         [](const fs::path &d) { return "vaultctl: backup: " + d.string() + " already exists; a backup goes into a new directory\n"; }},
        {"inside the store",
         [](BackupTest &t) { return t.root_ / "users" / "bk"; },
         [](const fs::path &d) {
             return "vaultctl: backup: " + d.string() + " lies inside the store " + d.parent_path().parent_path().string() + "\n";
         }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dest = c.dest(*this);
        auto before = vt::snapshot(base_);
        Result r = ctl({"backup", dest.string()});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, c.err(dest));
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(vt::snapshot(base_) == before) << "something was written";
    }
}

// A restore goes into an empty or new root outside the backup.
TEST_F(BackupTest, RestoreRefusesARootThatIsNotEmpty) {
    fs::path bk = backup("bk");
    struct Case {
        const char *name;
        std::function<fs::path(BackupTest &)> root;
        std::function<std::string(const fs::path &)> err;
    } cases[] = {
        {"the live store", [](BackupTest &t) { return t.root_; },
         [](const fs::path &r) { return "vaultctl: restore: " + r.string() + " is not empty; a restore goes into an empty or new root\n"; }},
        {"a directory with one file",
         [](BackupTest &t) {
             fs::create_directory(t.base_ / "r1");
             vt::spit(t.base_ / "r1" / "keep.txt", "keep");
             return t.base_ / "r1";
         },
         [](const fs::path &r) { return "vaultctl: restore: " + r.string() + " is not empty; a restore goes into an empty or new root\n"; }},
        {"a directory with a hidden entry",
         [](BackupTest &t) {
             fs::create_directories(t.base_ / "r2" / ".git");
             return t.base_ / "r2";
         },
         [](const fs::path &r) { return "vaultctl: restore: " + r.string() + " is not empty; a restore goes into an empty or new root\n"; }},
        {"a file",
         [](BackupTest &t) {
             vt::spit(t.base_ / "r3", "x");
             return t.base_ / "r3";
         },
         [](const fs::path &r) { return "vaultctl: restore: " + r.string() + " exists and is not a directory\n"; }},
        {"a new root inside the backup", [&](BackupTest &) { return bk / "users" / "restored"; },
         [&](const fs::path &r) { return "vaultctl: restore: " + r.string() + " lies inside the backup " + bk.string() + "\n"; }},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = c.root(*this);
        auto before = vt::snapshot(base_);
        Result r = ctl_at(target, {"restore", "--owner", vt::self(), bk.string()});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, c.err(target));
        EXPECT_TRUE(vt::snapshot(base_) == before) << "something was written";
    }
}

// A backup whose files or manifest no longer agree is refused before anything
// is written, with the first disagreement named.
TEST_F(BackupTest, RestoreRefusesABackupThatDoesNotMatchItsManifest) {
    fs::path pristine = backup("bk");
    const std::string u = "users/" + users[0];
    std::vector<std::string> manifest = vt::split_lines(vt::slurp(pristine / "MANIFEST"));
    auto line_of = [&](const std::string &suffix) {
        for (std::size_t i = 0; i < manifest.size(); ++i)
            if (manifest[i].size() >= suffix.size() &&
                manifest[i].compare(manifest[i].size() - suffix.size(), suffix.size(), suffix) == 0)
                return i;
        return manifest.size();
    };
    auto write_manifest = [](const fs::path &bk, const std::vector<std::string> &ls, bool final_newline) {
        std::string t;
        for (std::size_t i = 0; i < ls.size(); ++i) t += ls[i] + (i + 1 < ls.size() || final_newline ? "\n" : "");
        vt::spit(bk / "MANIFEST", t);
    };
    const std::size_t n = manifest.size() - 2;  // entries
    const std::string bad = "vaultctl: restore: backup does not match its manifest: ";
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> tamper;
        std::string err;
    } cases[] = {
        {"a byte changed, same size",
         [&](const fs::path &bk) {
             std::string s = vt::slurp(bk / u / "ciphers/c1.json");
             s[s.size() - 2] = '9';
             vt::spit(bk / u / "ciphers/c1.json", s);
         },
         bad + u + "/ciphers/c1.json has another SHA-256\n"},
        {"a file cut short",
         [&](const fs::path &bk) {
             std::string s = vt::slurp(bk / u / "profile.json");
             vt::spit(bk / u / "profile.json", s.substr(0, 10));
         },
         bad + u + "/profile.json has 10 bytes, the manifest says " +
             std::to_string(fs::file_size(pristine / u / "profile.json")) + "\n"},
        {"a file added", [&](const fs::path &bk) { vt::spit(bk / u / "ciphers/extra.json", "{}"); },
         bad + u + "/ciphers/extra.json is not in the manifest\n"},
        {"a file removed", [&](const fs::path &bk) { fs::remove(bk / u / "folders.json"); },
         bad + u + "/folders.json is missing\n"},
        {"a directory removed", [&](const fs::path &bk) { fs::remove_all(bk / u / "trash"); },
         bad + u + "/trash is missing\n"},
        {"a file where a directory was",
         [&](const fs::path &bk) {
             fs::remove_all(bk / u / "trash");
             vt::spit(bk / u / "trash", "");
         },
         bad + u + "/trash is not a directory\n"},
        {"no manifest", [&](const fs::path &bk) { fs::remove(bk / "MANIFEST"); },
         "vaultctl: restore: no manifest: " + (base_ / "case" / "MANIFEST").string() +
             " cannot be read (No such file or directory)\n"},
        {"a manifest line lost",
         [&](const fs::path &bk) {
             auto ls = manifest;
             ls.erase(ls.begin() + static_cast<long>(line_of("/folders.json")));
             write_manifest(bk, ls, true);
         },
         "vaultctl: restore: manifest damaged: line " + std::to_string(manifest.size() - 1) + ": the manifest lists " +
             std::to_string(n - 1) + " entries, its end line says " + std::to_string(n) + "\n"},
        {"a manifest cut short",
         [&](const fs::path &bk) {
             auto ls = manifest;
             ls.pop_back();
             write_manifest(bk, ls, false);
         },
         "vaultctl: restore: manifest damaged: line " + std::to_string(manifest.size() - 1) + " is cut short\n"},
        {"a manifest without its end line",
         [&](const fs::path &bk) {
             auto ls = manifest;
             ls.pop_back();
             write_manifest(bk, ls, true);
         },
         "vaultctl: restore: manifest damaged: no end line\n"},
        {"a manifest path that climbs out",
         [&](const fs::path &bk) {
             auto ls = manifest;
             std::size_t i = line_of("/folders.json");
             ls[i] = ls[i].substr(0, ls[i].find(" users/")) + " ../outside";
             write_manifest(bk, ls, true);
         },
         "vaultctl: restore: manifest damaged: line " + std::to_string(line_of("/folders.json") + 1) +
             " has a bad path\n"},
        {"a digest edited in the manifest",
         [&](const fs::path &bk) {
             auto ls = manifest;
             std::size_t i = line_of(u + "/ciphers/c0.json");
             ls[i][5] = ls[i][5] == '0' ? '1' : '0';
             write_manifest(bk, ls, true);
         },
         bad + u + "/ciphers/c0.json has another SHA-256\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bk = tampered_copy(pristine, c.tamper);
        fs::path target = base_ / "target";
        Result r = ctl_at(target, {"restore", "--owner", vt::self(), bk.string()});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(target));
        for (const auto &name : vt::names(base_)) EXPECT_EQ(name.find(".restore."), std::string::npos) << name;
    }
}

// A backup while a second process keeps saving, trashing, restoring and
// registering: the backup checks clean, restores into a new root that checks
// clean, and every user's files are whole versions the writer wrote.
TEST_F(BackupTest, BackupWhileAnotherProcessWritesRestoresClean) {
    // Enough data that the copy takes a while; these names sort after the
    // writer's "w..." ciphers, so a user's copy spends that while between
    // the writer's ciphers and its folder list.
    const std::string pad(2000, 'd');
    for (const auto &u : users)
        for (int c = 0; c < 60; ++c) save_cipher(u, "{\"id\":\"x-bulk" + std::to_string(c) + "\",\"pad\":\"" + pad + "\"}");

    // One process edits two users, another keeps registering new ones.
    struct Writer {
        pid_t pid;
        int fds[3];
    };
    std::vector<Writer> writers;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{WRITER_BIN, root_.string(), "edit", users[0], users[2]},
          std::vector<std::string>{WRITER_BIN, root_.string(), "register"}}) {
        Writer w{};
        w.pid = vt::start(args, Spawn{}, w.fds);
        ASSERT_GT(w.pid, 0);
        close(w.fds[0]);
        std::string ready;
        char ch;
        while (ready.find('\n') == std::string::npos && read(w.fds[1], &ch, 1) == 1) ready += ch;
        ASSERT_EQ(ready, "ready\n");
        writers.push_back(w);
    }

    fs::path bk = base_ / "bk";
    Result b = ctl({"backup", bk.string()});

    for (auto &w : writers) {
        kill(w.pid, SIGTERM);
        std::string rest, werr;
        char buf[256];
        for (ssize_t k; (k = read(w.fds[1], buf, sizeof buf)) > 0;) rest.append(buf, static_cast<std::size_t>(k));
        for (ssize_t k; (k = read(w.fds[2], buf, sizeof buf)) > 0;) werr.append(buf, static_cast<std::size_t>(k));
        close(w.fds[1]);
        close(w.fds[2]);
        EXPECT_EQ(vt::wait_status(w.pid), 0) << werr;
        EXPECT_EQ(werr, "");
        RecordProperty(w.pid == writers[0].pid ? "edits" : "registrations", rest);
    }
    ASSERT_EQ(b.code, 0) << vt::describe(b);
    fs::path restored = base_ / "restored";
    Result r = ctl_at(restored, {"restore", "--owner", vt::self(), bk.string()});
    ASSERT_EQ(r.code, 0) << vt::describe(r);
    Result chk = ctl_at(restored, {"check"});
    EXPECT_EQ(chk.code, 0) << vt::describe(chk);

    // Users the writer never touched come back byte for byte.
    EXPECT_EQ(vt::contents(restored / "users" / users[1]), vt::contents(user_dir(users[1])));
    // The writer's users hold whole documents of its own form, from one
    // point in time: the writer saves cipher rev i, then folder rev i, so
    // the newest folder is rev i or i - 1 when the newest cipher is rev i.
    // A copy made without the user's lock would see later folder revisions.
    for (const auto &u : {users[0], users[2]}) {
        SCOPED_TRACE(u);
        long cipher_rev = -1, folder_rev = -1;
        for (const char *sub : {"ciphers", "trash"})
            for (const auto &name : vt::names(restored / "users" / u / sub)) {
                if (name.rfind("w", 0) != 0) continue;
                std::string text = vt::slurp(restored / "users" / u / sub / name);
                std::string head = "{\"id\":\"" + name.substr(0, name.size() - 5) + "\",\"rev\":";
                ASSERT_EQ(text.rfind(head, 0), 0u) << name << ": " << text;
                cipher_rev = std::max(cipher_rev, std::stol(text.substr(head.size())));
            }
        std::string folders = vt::slurp(restored / "users" / u / "folders.json");
        for (std::size_t at = 0; (at = folders.find("\"rev ", at)) != std::string::npos; at += 5)
            folder_rev = std::max(folder_rev, std::stol(folders.substr(at + 5)));
        EXPECT_GE(cipher_rev, 0);
        EXPECT_TRUE(folder_rev == cipher_rev || folder_rev == cipher_rev - 1)
            << "newest cipher rev " << cipher_rev << ", newest folder rev " << folder_rev;
    }
    // The restored store is a working one.
    Result s = ctl_at(restored, {"sync", users[0]});
    EXPECT_EQ(s.code, 0) << vt::describe(s);
}

// Whether /proc/locks shows process pid waiting for a flock on the inode.
bool waits_for_flock(pid_t pid, ino_t inode) {
    std::istringstream in(vt::slurp("/proc/locks"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::vector<std::string> t;
        for (std::string w; f >> w;) t.push_back(w);
        // "N: -> FLOCK ADVISORY WRITE PID MAJ:MIN:INODE START END" for a waiter
        if (t.size() < 7 || t[1] != "->" || t[2] != "FLOCK") continue;
        std::size_t colon = t[6].rfind(':');
        if (t[5] == std::to_string(pid) && colon != std::string::npos &&
            t[6].substr(colon + 1) == std::to_string(inode))
            return true;
    }
    return false;
}

// Registrations wait for a backup only while it lists the users: with the
// backup stopped at one user's writer lock, the registration lock is free
// and a registration goes through; the backup still holds the users of the
// moment it listed them.
TEST_F(BackupTest, RegistrationsGoAheadWhileTheBackupCopies) {
    ASSERT_EQ(vault_user_lock(users[1].c_str()), 0) << vt::last_error();
    struct stat sb;
    ASSERT_EQ(stat((user_dir(users[1]) / ".lock").c_str(), &sb), 0);
    fs::path bk = base_ / "bk";
    int fds[3];
    pid_t pid = vt::start({VAULTCTL_BIN, "--root", root_.string(), "backup", bk.string()}, Spawn{}, fds);
    ASSERT_GT(pid, 0);
    close(fds[0]);
    // Whatever happens below, the backup is let go and waited for.
    struct Release {
        std::string uid;
        pid_t pid;
        int out, err;
        Result result;
        bool done = false;
        void finish() {
            if (done) return;
            done = true;
            vault_user_unlock(uid.c_str());
            char buf[4096];
            for (ssize_t k; (k = read(out, buf, sizeof buf)) > 0;) result.out.append(buf, static_cast<std::size_t>(k));
            for (ssize_t k; (k = read(err, buf, sizeof buf)) > 0;) result.err.append(buf, static_cast<std::size_t>(k));
            close(out);
            close(err);
            result.code = vt::wait_status(pid);
        }
        ~Release() { finish(); }
    } release{users[1], pid, fds[1], fds[2], {}};

    bool waiting = false;
    for (int i = 0; i < 3000 && !waiting; ++i) {  // at most about 30 s
        waiting = waits_for_flock(pid, sb.st_ino);
        if (!waiting) usleep(10000);
    }
    ASSERT_TRUE(waiting) << "the backup never reached the held user";

    int fd = open((root_ / "users" / ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int locked = flock(fd, LOCK_EX | LOCK_NB);
    close(fd);
    // Not a registration while the backup holds the lock: it would wait for
    // the backup, which waits for this process.
    ASSERT_EQ(locked, 0) << "the backup holds the registration lock while it copies";
    std::string late = make_user("late@example.com");

    release.finish();
    ASSERT_EQ(release.result.code, 0) << vt::describe(release.result);
    std::set<std::string> copied;
    for (const auto &n : vt::names(bk / "users")) copied.insert(n);
    EXPECT_EQ(copied, std::set<std::string>(users.begin(), users.end()));
    EXPECT_TRUE(fs::exists(user_dir(late) / "profile.json"));
}

// With --progress, backup and restore report on standard error how many
// files and bytes are done of the total; the last line is the whole copy.
TEST_F(BackupTest, ProgressCountsFilesAndBytesOfTheTotal) {
    fs::path bk = base_ / "bk";
    Result b = ctl({"backup", bk.string(), "--progress"});
    ASSERT_EQ(b.code, 0) << vt::describe(b);
    uint64_t files = 0, bytes = 0;
    for (const auto &[rel, data] : vt::contents(root_))
        if (data != "<dir>") ++files, bytes += data.size();
    Result r = ctl_at(base_ / "restored", {"restore", "--owner", vt::self(), bk.string(), "--progress"});
    ASSERT_EQ(r.code, 0) << vt::describe(r);
    struct Case {
        const char *what;
        const Result *result;
    } cases[] = {{"backup", &b}, {"restore", &r}};
    const std::regex line_re(R"(([a-z]+): (\d+) of (\d+) files, (\d+) of (\d+) bytes)");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> lines = vt::split_lines(c.result->err);
        ASSERT_FALSE(lines.empty());
        uint64_t last_files = 0, last_bytes = 0;
        for (const auto &l : lines) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line_re)) << l;
            EXPECT_EQ(m[1].str(), c.what);
            uint64_t f = std::stoull(m[2].str()), ft = std::stoull(m[3].str());
            uint64_t by = std::stoull(m[4].str()), bt = std::stoull(m[5].str());
            EXPECT_LE(f, ft);
            EXPECT_LE(by, bt);
            EXPECT_GE(f, last_files);  // never backwards
            EXPECT_GE(by, last_bytes);
            last_files = f, last_bytes = by;
        }
        EXPECT_EQ(lines.back(), std::string(c.what) + ": " + std::to_string(files) + " of " + std::to_string(files) +
                                    " files, " + std::to_string(bytes) + " of " + std::to_string(bytes) + " bytes");
    }
    // Without --progress and without a terminal, nothing.
    Result quiet = ctl({"backup", (base_ / "bk2").string()});
    EXPECT_EQ(quiet.err, "");
}

// A backup may come from anywhere: restore takes only its regular files of
// one name and its directories, and refuses anything else, naming it, before
// it writes anything; a link whose target matches the manifest included.
TEST_F(BackupTest, RestoreRefusesEntriesThatAreNotPlainFilesOrDirectories) {
    fs::path pristine = backup("bk");
    const std::string u = "users/" + users[0];
    const fs::path outside = base_ / "outside";
    fs::create_directory(outside);
    const std::string tail = "; a backup holds only regular files and directories\n";
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> tamper;
        std::string err;
    } cases[] = {
        {"a symbolic link to a file of the right bytes",
         [&](const fs::path &bk) {
             fs::copy_file(bk / u / "ciphers/c1.json", outside / "c1.json", fs::copy_options::overwrite_existing);
             fs::remove(bk / u / "ciphers/c1.json");
             fs::create_symlink(outside / "c1.json", bk / u / "ciphers/c1.json");
         },
         "vaultctl: restore: refused: " + u + "/ciphers/c1.json in the backup is a symbolic link" + tail},
        {"a hard link to a file of the right bytes",
         [&](const fs::path &bk) {
             fs::remove(outside / "p.json");
             fs::copy_file(bk / u / "profile.json", outside / "p.json");
             fs::remove(bk / u / "profile.json");
             fs::create_hard_link(outside / "p.json", bk / u / "profile.json");
         },
         "vaultctl: restore: refused: " + u +
             "/profile.json in the backup is a hard link (2 names); a backup holds only files of one name\n"},
        {"a symbolic link to a directory",
         [&](const fs::path &bk) {
             fs::remove_all(outside / "trash");
             fs::rename(bk / u / "trash", outside / "trash");
             fs::create_directory_symlink(outside / "trash", bk / u / "trash");
         },
         "vaultctl: restore: refused: " + u + "/trash in the backup is a symbolic link" + tail},
        {"a FIFO where a file was",
         [&](const fs::path &bk) {
             fs::remove(bk / u / "folders.json");
             ASSERT_EQ(mkfifo((bk / u / "folders.json").c_str(), 0600), 0);
         },
         "vaultctl: restore: refused: " + u + "/folders.json in the backup is a FIFO" + tail},
        {"a linked manifest",
         [&](const fs::path &bk) {
             fs::copy_file(bk / "MANIFEST", outside / "MANIFEST", fs::copy_options::overwrite_existing);
             fs::remove(bk / "MANIFEST");
             fs::create_symlink(outside / "MANIFEST", bk / "MANIFEST");
         },
         "vaultctl: restore: no manifest: " + (base_ / "case" / "MANIFEST").string() +
             " cannot be read (a symbolic link)\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bk = tampered_copy(pristine, c.tamper);
        fs::path target = base_ / "target";
        Result r = ctl_at(target, {"restore", "--owner", vt::self(), bk.string()});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(target));
        for (const auto &name : vt::names(base_)) EXPECT_EQ(name.find(".restore."), std::string::npos) << name;
    }
}

// The staging copy that a killed restore leaves beside its root holds a
// whole backup: check reports it, and the next restore into that root
// removes it.
TEST_F(BackupTest, LeftoverRestoreStagingIsReportedAndRemoved) {
    fs::path bk = backup("bk");
    // No process has this id: pid_max is at most 4194304.
    const std::string stage = ".restored.restore.99999999";
    fs::create_directories(base_ / stage / "users");
    vt::spit(base_ / stage / "config.json", "{}");

    Result chk = ctl({"check"});
    EXPECT_EQ(chk.code, 1) << vt::describe(chk);
    EXPECT_EQ(chk.out, "../" + stage + ": leftover copy of an interrupted restore into restored, secrets included; "
                                       "the next restore into restored removes it\n"
                                       "summary: 3 users, 9 ciphers, 3 in trash; 1 problem\n");
    // A backup made beside it checks its own copy, not the copy's neighbours.
    Result beside = ctl({"backup", (base_ / "bk2").string()});
    EXPECT_EQ(beside.code, 0) << vt::describe(beside);

    Result r = ctl_at(base_ / "restored", {"restore", "--owner", vt::self(), bk.string()});
    EXPECT_EQ(r.code, 0) << vt::describe(r);
    EXPECT_EQ(r.err, "vaultctl: restore: removed " + (base_ / stage).string() +
                         ", the staging copy of an interrupted restore\n");
    EXPECT_FALSE(fs::exists(base_ / stage));
    EXPECT_EQ(vt::contents(base_ / "restored"), vt::contents(root_));
    EXPECT_EQ(ctl({"check"}).code, 0);
}

// A restore stages inside its root. A killed one leaves the staging copy
// there: before its users/ moved up the root is no store, and check says
// what it holds; after, the store is whole and check reports the rest. The
// next restore into the root removes it.
TEST_F(BackupTest, LeftoverStagingInsideTheRootIsReportedAndRemoved) {
    fs::path bk = backup("bk");
    const std::string stage = ".restore.99999999";  // no process has this id
    const fs::path half = base_ / "half";
    fs::create_directories(half / stage / "users");
    vt::spit(half / stage / "config.json", "{}");

    Result none = ctl_at(half, {"check"});
    EXPECT_EQ(none.code, 2) << vt::describe(none);
    EXPECT_EQ(none.err, "vaultctl: check: no store at " + half.string() + ": cannot read " +
                            (half / "users").string() + " (No such file or directory); " + stage +
                            " is the staging copy of an interrupted restore, secrets included, which the next "
                            "restore into " + half.string() + " removes\n");
    Result r = ctl_at(half, {"restore", "--owner", vt::self(), bk.string()});
    EXPECT_EQ(r.code, 0) << vt::describe(r);
    EXPECT_EQ(r.err, "vaultctl: restore: removed " + (half / stage).string() +
                         ", the staging copy of an interrupted restore\n");
    EXPECT_FALSE(fs::exists(half / stage));
    EXPECT_EQ(vt::contents(half), vt::contents(root_));

    // Killed after the move, before the empty staging directory went.
    fs::create_directory(half / stage);
    Result chk = ctl_at(half, {"check"});
    EXPECT_EQ(chk.code, 1) << vt::describe(chk);
    EXPECT_EQ(chk.out, stage + ": leftover copy of an interrupted restore, secrets included; the next restore "
                               "into an empty root removes it\nsummary: 3 users, 9 ciphers, 3 in trash; 1 problem\n");
}

// init and backup sync the directory that holds each directory they make, so
// that what they made is still there after a crash.
TEST_F(BackupTest, InitAndBackupSyncTheParentOfEachDirectoryTheyMake) {
    struct Case {
        const char *name;
        std::string made;  // the top directory the command makes, under base_
        std::function<Result(const Spawn &)> run;
    } cases[] = {
        {"init", "fresh", [&](const Spawn &s) { return ctl_at(base_ / "fresh", {"init", "--owner", vt::self()}, s); }},
        {"backup", "bk", [&](const Spawn &s) { return ctl({"backup", (base_ / "bk").string()}, s); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path log = base_ / (std::string(c.name) + ".log");
        Spawn s;
        s.env["LD_PRELOAD"] = std::string(VSHIM_LIBRARY);
        s.env["VSHIM_LOG"] = log.string();
        s.env["VSHIM_SCOPE"] = base_.string();
        const char *asan = getenv("ASAN_OPTIONS");
        s.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "verify_asan_link_order=0";
        Result r = c.run(s);
        ASSERT_EQ(r.code, 0) << vt::describe(r);
        std::set<std::string> synced;
        std::istringstream in(vt::slurp(log));
        for (std::string line; std::getline(in, line);) {
            std::vector<std::string> f;
            std::istringstream fields(line);
            for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
            if (f.size() >= 5 && f[1] == "fsync" && f[3] == "0") synced.insert(f[4]);
        }
        // A backup syncs its copy under the hidden partial name, before it
        // renames it into place: those syncs count for the final names.
        const std::regex partial("^" + base_.string() + "/\\." + c.made + "\\.partial\\.[0-9]+");
        std::set<std::string> renamed;
        for (const auto &p : synced) renamed.insert(std::regex_replace(p, partial, (base_ / c.made).string()));
        synced = renamed;
        ASSERT_FALSE(synced.empty()) << "the shim logged nothing";
        const fs::path top = base_ / c.made;
        std::vector<fs::path> dirs = {top};
        for (auto &e : fs::recursive_directory_iterator(top))
            if (e.is_directory()) dirs.push_back(e.path());
        for (const auto &d : dirs) EXPECT_EQ(synced.count(d.parent_path().string()), 1u) << d;
    }
}

}  // namespace
