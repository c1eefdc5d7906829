// vaultctl's bounded reads and the integrity of its backups: files over the
// tool's file limit and lying manifests are refused without an abort, a
// killed or failed backup leaves nothing that looks like a backup, links in
// the store are never followed, and `verify` compares a backup with its
// manifest.
#include "run.h"

#include <functional>
#include <regex>

// Sanitized builds: g++ says so with __SANITIZE_*__, clang only through
// __has_feature. Their runtimes reserve more address space than an address
// limit leaves, and bring their own allocator.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VS_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VS_TEST_SANITIZED 1
#endif
#endif
#ifndef VS_TEST_SANITIZED
#define VS_TEST_SANITIZED 0
#endif

namespace {

using vt::Result;
using vt::Spawn;
namespace fs = std::filesystem;

// The tool's file limit, as its messages state it.
constexpr long long kLimit = 64ll << 20;
// A sparse file far over the limit and over this machine's memory.
constexpr long long kHuge = 64ll << 30;

const std::string kOver = "68719476736 bytes, over the limit of 67108864 bytes";

// Makes path a sparse file of size bytes (no blocks are written).
void sparse(const fs::path &path, long long size) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
    EXPECT_EQ(ftruncate(fd, size), 0) << std::strerror(errno);
    close(fd);
}

// The hidden partial copies of backups in dir.
std::vector<std::string> partials(const fs::path &dir) {
    std::vector<std::string> out;
    for (const auto &n : vt::names(dir))
        if (n.find(".partial.") != std::string::npos) out.push_back(n);
    return out;
}

class StreamTest : public vt::CtlTest {
public:
    using StoreTest::base_;
    using StoreTest::root_;

protected:
    void SetUp() override {
        CtlTest::SetUp();
        users = fill_store(2, 3);
        std::sort(users.begin(), users.end());
    }

    // vaultctl on the store; outside the sanitizers its address space is
    // bounded well below this machine's memory, so that a tool that reads a
    // huge file whole runs out of memory at once instead of filling the
    // machine.
    Result bounded(std::vector<std::string> args) const {
#if VS_TEST_SANITIZED
        return ctl(args);
#else
        args.insert(args.begin(), {"/usr/bin/prlimit", "--as=4294967296", VAULTCTL_BIN, "--root", root_.string()});
        return vt::run(args);
#endif
    }

    fs::path backup(const std::string &name) {
        fs::path dest = base_ / name;
        Result r = ctl({"backup", dest.string()});
        EXPECT_EQ(r.code, 0) << vt::describe(r);
        return dest;
    }

    std::vector<std::string> users;
};

// A sparse 64 GiB file in the store: check reports it by name without
// reading it, backup refuses it by name and leaves nothing behind; neither
// aborts.
TEST_F(StreamTest, FilesOverTheLimitAreRefusedByName) {
    struct Case {
        const char *name;
        std::string rel;  // below the root
    } cases[] = {
        {"a cipher", "users/" + users[0] + "/ciphers/big.json"},
        {"a profile", "users/" + users[1] + "/profile.json"},
        {"a file in trash", "users/" + users[0] + "/trash/c2.json"},
        {"config.json", "config.json"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root_ / c.rel;
        const std::string saved = fs::exists(file) ? vt::slurp(file) : "";
        sparse(file, kHuge);

        Result check = bounded({"check"});
        EXPECT_EQ(check.code, 1) << vt::describe(check);
        EXPECT_NE(check.out.find(c.rel + ": is " + kOver + "; not read\n"), std::string::npos) << check.out;

        fs::path dest = base_ / "bk";
        Result r = bounded({"backup", dest.string()});
        EXPECT_EQ(r.code, 2) << vt::describe(r);
        EXPECT_EQ(r.err, "vaultctl: backup: refused: " + file.string() + " is " + kOver + "\n");
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_EQ(partials(base_), std::vector<std::string>{});

        if (saved.empty())
            fs::remove(file);
        else
            vt::spit(file, saved);
    }
    // A file just at the limit is data like any other.
    sparse(root_ / "users" / users[0] / "ciphers" / "edge.json", kLimit);
    Result r = bounded({"backup", (base_ / "edge").string()});
    EXPECT_EQ(r.code, 1) << vt::describe(r);  // the copy holds a cipher that does not parse
    EXPECT_EQ(fs::file_size(base_ / "edge" / "users" / users[0] / "ciphers" / "edge.json"),
              static_cast<uintmax_t>(kLimit));
}

// A manifest that lies about a size, or that is itself huge, is refused by
// restore and verify alike, at once and without an abort; nothing is written.
TEST_F(StreamTest, ManifestLiesAreRefusedWithoutReadingThem) {
    const fs::path pristine = backup("bk");
    const std::string rel = "users/" + users[0] + "/ciphers/c1.json";
    // The manifest line of rel, and its number.
    auto line_of = [&](const std::string &manifest, int &no) {
        std::istringstream in(manifest);
        no = 0;
        for (std::string l; std::getline(in, l);) {
            ++no;
            if (l.size() > rel.size() && l.compare(l.size() - rel.size(), rel.size(), rel) == 0) return l;
        }
        return std::string();
    };
    // Replaces the size in rel's line.
    auto with_size = [&](const fs::path &bk, const std::string &size) {
        std::string m = vt::slurp(bk / "MANIFEST");
        int no = 0;
        std::string l = line_of(m, no);
        ASSERT_FALSE(l.empty());
        std::string changed = std::regex_replace(l, std::regex("^(file [0-9a-f]{64}) [0-9]+ "), "$1 " + size + " ");
        m.replace(m.find(l), l.size(), changed);
        vt::spit(bk / "MANIFEST", m);
    };
    int no = 0;
    line_of(vt::slurp(pristine / "MANIFEST"), no);
    const std::string at = "line " + std::to_string(no);
    const std::string small_size = std::to_string(fs::file_size(pristine / rel));
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> tamper;
        std::string err;  // after "vaultctl: restore: " or "vaultctl: verify: "
    } cases[] = {
        {"a size far over the file",
         [&](const fs::path &bk) { with_size(bk, "68719476736"); },
         "manifest damaged: " + at + " gives " + rel + " a size of " + kOver + "\n"},
        {"a sparse 64 GiB file, the manifest saying so",
         [&](const fs::path &bk) {
             sparse(bk / rel, kHuge);
             with_size(bk, "68719476736");
         },
         "manifest damaged: " + at + " gives " + rel + " a size of " + kOver + "\n"},
        {"a file larger than the manifest says",
         [&](const fs::path &bk) { vt::spit(bk / rel, vt::slurp(bk / rel) + std::string(100, ' ')); },
         "backup does not match its manifest: " + rel + " has " + std::to_string(std::stoll(small_size) + 100) +
             " bytes, the manifest says " + small_size + "\n"},
        {"a sparse 64 GiB manifest",
         [&](const fs::path &bk) { sparse(bk / "MANIFEST", kHuge); },
         "manifest damaged: line 1 is longer than 16384 bytes\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bk = tampered_copy(pristine, c.tamper);
        fs::path target = base_ / "target";

        Result v = bounded({"verify", bk.string()});
        EXPECT_EQ(v.code, 1) << vt::describe(v);
        EXPECT_EQ(v.err, "vaultctl: verify: " + c.err);

        std::vector<std::string> args = {"/usr/bin/prlimit", "--as=4294967296", VAULTCTL_BIN, "--root",
                                         target.string(), "restore", "--owner", vt::self(), bk.string()};
#if VS_TEST_SANITIZED
        args.erase(args.begin(), args.begin() + 2);
#endif
        Result r = vt::run(args);
        EXPECT_EQ(r.code, 2) << vt::describe(r);
        EXPECT_EQ(r.err, "vaultctl: restore: " + c.err);
        EXPECT_FALSE(fs::exists(target));
        for (const auto &name : vt::names(base_)) EXPECT_EQ(name.find(".restore."), std::string::npos) << name;
    }
}

// verify compares a backup with its manifest and changes nothing: 0 only
// when whole, 1 naming the first difference, 2 when there is nothing to read.
TEST_F(StreamTest, VerifyNamesWhatDoesNotMatch) {
    const fs::path pristine = backup("bk");
    const std::string u = "users/" + users[0];
    const std::string refused = "; a backup holds only regular files and directories\n";
    const std::string no = "vaultctl: verify: backup does not match its manifest: ";
    const fs::path outside = base_ / "outside";
    fs::create_directory(outside);
    long files = 0, bytes = 0;
    for (const auto &e : fs::recursive_directory_iterator(pristine))
        if (e.is_regular_file() && e.path().filename() != "MANIFEST")
            ++files, bytes += static_cast<long>(e.file_size());
    struct Case {
        const char *name;
        std::function<void(const fs::path &)> tamper;
        int code;
        std::string out, err;
    } cases[] = {
        {"a whole backup", [](const fs::path &) {}, 0, "", ""},
        {"a changed byte",
         [&](const fs::path &bk) {
             std::string d = vt::slurp(bk / u / "folders.json");
             d[0] = d[0] == '[' ? '{' : '[';
             vt::spit(bk / u / "folders.json", d);
         },
         1, "", no + u + "/folders.json has another SHA-256\n"},
        {"a missing file", [&](const fs::path &bk) { fs::remove(bk / u / "ciphers/c1.json"); }, 1, "",
         no + u + "/ciphers/c1.json is missing\n"},
        {"a missing directory", [&](const fs::path &bk) { fs::remove_all(bk / u / "trash"); }, 1, "",
         no + u + "/trash is missing\n"},
        {"an extra file", [&](const fs::path &bk) { vt::spit(bk / u / "ciphers/extra.json", "{}"); }, 1, "",
         no + u + "/ciphers/extra.json is not in the manifest\n"},
        {"a link in place of a file of the right bytes",
         [&](const fs::path &bk) {
             fs::copy_file(bk / u / "profile.json", outside / "p.json", fs::copy_options::overwrite_existing);
             fs::remove(bk / u / "profile.json");
             fs::create_symlink(outside / "p.json", bk / u / "profile.json");
         },
         1, "", "vaultctl: verify: refused: " + u + "/profile.json in the backup is a symbolic link" + refused},
        {"no manifest", [&](const fs::path &bk) { fs::remove(bk / "MANIFEST"); }, 1, "",
         "vaultctl: verify: no manifest: " + (base_ / "case" / "MANIFEST").string() +
             " cannot be read (No such file or directory)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bk = tampered_copy(pristine, c.tamper);
        const auto before = vt::snapshot(bk);
        Result r = ctl({"verify", bk.string()});
        EXPECT_EQ(r.code, c.code) << vt::describe(r);
        if (c.code == 0)
            EXPECT_EQ(r.out, "verify: " + bk.string() + " matches its manifest: " + std::to_string(files) +
                                 " files, " + std::to_string(bytes) + " bytes\n");
        else
            EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(vt::snapshot(bk), before);
    }

    Result json = ctl({"--json", "verify", pristine.string()});
    EXPECT_EQ(json.code, 0) << vt::describe(json);
    EXPECT_EQ(json.out, "{\"backup\":\"" + pristine.string() + "\",\"files\":" + std::to_string(files) +
                            ",\"bytes\":" + std::to_string(bytes) + ",\"whole\":true}\n");
    // A backup is verified without a store: neither a missing root nor a
    // root of another account stands in the way.
    std::vector<fs::path> roots = {base_ / "no-store"};
    const fs::path elsewhere = base_ / "elsewhere";
    fs::create_directory(elsewhere);
    if (geteuid() == 0 && chown(elsewhere.c_str(), 65534, 65534) == 0) roots.push_back(elsewhere);
    for (const fs::path &root : roots) {
        SCOPED_TRACE(root.string());
        Result r = ctl_at(root, {"verify", pristine.string()});
        EXPECT_EQ(r.code, 0) << vt::describe(r);
        EXPECT_EQ(r.err, "");
    }
    EXPECT_FALSE(fs::exists(base_ / "no-store"));
    Result none = ctl({"verify", (base_ / "nothing").string()});
    EXPECT_EQ(none.code, 2) << vt::describe(none);
    EXPECT_EQ(none.err, "vaultctl: verify: cannot read " + (base_ / "nothing").string() +
                            " (No such file or directory)\n");
}

// A link planted anywhere in the store is reported by check and refuses the
// backup, named, and neither follows it: nothing of what it points at is
// read into a copy.
TEST_F(StreamTest, LinksInTheStoreAreReportedAndRefusedNotFollowed) {
    const fs::path outside = base_ / "outside";
    fs::create_directories(outside / "dir");
    vt::spit(outside / "secret.json", "{\"id\":\"c1\",\"outside\":true}");
    vt::spit(outside / "dir" / "c9.json", "{\"id\":\"c9\"}");
    const std::string u = "users/" + users[0];
    struct Case {
        const char *name;
        std::string rel;
        fs::path target;
        // The library opens the store's registration lock when the backup
        // starts it, before vaultctl looks: what it does with a linked users
        // directory is the library's own business, tested with the library.
        bool backup = true;
    } cases[] = {
        {"a cipher", u + "/ciphers/c1.json", outside / "secret.json"},
        {"the trash directory", u + "/trash", outside / "dir"},
        {"a profile", u + "/profile.json", outside / "secret.json"},
        {"config.json", "config.json", outside / "secret.json"},
        {"a user directory", "users/" + users[1], outside / "dir"},
        {"the users directory", "users", outside / "dir", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = root_ / c.rel, aside = base_ / "aside";
        fs::rename(at, aside);
        fs::create_symlink(c.target, at);
        const auto outside_before = vt::snapshot(outside);

        Result check = ctl({"check"});
        EXPECT_EQ(check.code, 1) << vt::describe(check);
        EXPECT_NE(check.out.find(c.rel + ": is a symbolic link to " + c.target.string() + "\n"), std::string::npos)
            << check.out;
        EXPECT_EQ(vt::snapshot(outside), outside_before);

        fs::path dest = base_ / "bk";
        if (c.backup) {
            Result r = ctl({"backup", dest.string()});
            EXPECT_EQ(r.code, 2) << vt::describe(r);
            EXPECT_EQ(r.err, "vaultctl: backup: refused: " + at.string() + " is a symbolic link to " +
                                 c.target.string() + "; nothing in a store is a link ('vaultctl check' lists them)\n");
            EXPECT_FALSE(fs::exists(dest));
            EXPECT_EQ(partials(base_), std::vector<std::string>{});
            EXPECT_EQ(vt::snapshot(outside), outside_before);
        }

        fs::remove(at);
        fs::rename(aside, at);
    }
    Result clean = ctl({"check"});
    EXPECT_EQ(clean.code, 0) << vt::describe(clean);
}

// A failure after the copy began removes the partial copy (it holds copies
// of the secrets); one before it leaves nothing either.
TEST_F(StreamTest, AFailedBackupLeavesNothing) {
    vt::spit(base_ / "plain", "not a directory");
    struct Case {
        const char *name;
        std::function<void()> arrange, undo;
        fs::path dest;
        std::string err;
    } cases[] = {
        {"a destination under a file", [] {}, [] {}, base_ / "plain" / "bk",
         "vaultctl: backup: cannot create " + (base_ / "plain" / (".bk.partial.")).string()},
        {"a link met after the copy began",
         [&] { fs::create_symlink("/etc", root_ / "users" / users[1] / "ciphers" / "zz.json"); },
         [&] { fs::remove(root_ / "users" / users[1] / "ciphers" / "zz.json"); }, base_ / "bk",
         "vaultctl: backup: refused: " + (root_ / "users" / users[1] / "ciphers" / "zz.json").string()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        Result r = ctl({"backup", c.dest.string()});
        c.undo();
        EXPECT_EQ(r.code, 2) << vt::describe(r);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(c.dest));
        EXPECT_EQ(partials(base_), std::vector<std::string>{});
        EXPECT_EQ(partials(c.dest.parent_path()), std::vector<std::string>{});
    }
}

// A backup killed while it copies leaves only its hidden partial copy, never
// something at DEST; the next backup to DEST, or check of the store beside
// it, removes that copy once its process is gone.
TEST_F(StreamTest, AKilledBackupLeavesNoBackupAndItsPartialIsRemoved) {
    struct Case {
        const char *name;
        std::function<Result()> after;
        int code;
        std::function<std::string(const std::string &partial)> says;  // in the output or on standard error
    } cases[] = {
        {"check of the store",
         [&] { return ctl({"check"}); }, 0,
         [&](const std::string &p) {
             return "removed ../" + p + ": partial copy of an interrupted backup to bk, secrets included\n";
         }},
        {"the next backup",
         [&] { return ctl({"backup", (base_ / "bk").string()}); }, 0,
         [&](const std::string &p) {
             return "vaultctl: backup: removed " + (base_ / p).string() +
                    ", the partial copy of an interrupted backup\n";
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The backup copies the users in order and waits for the last one's
        // writer lock, held here: it has started copying and cannot finish.
        ASSERT_EQ(vault_user_lock(users.back().c_str()), 0) << vt::last_error();
        struct Unlock {
            const std::string &id;
            bool held = true;
            void release() {
                if (held) {
                    EXPECT_EQ(vault_user_unlock(id.c_str()), 0);
                }
                held = false;
            }
            ~Unlock() { release(); }
        } unlock{users.back()};
        int fds[3];
        pid_t pid = vt::start({VAULTCTL_BIN, "--root", root_.string(), "backup", (base_ / "bk").string()}, Spawn{},
                              fds);
        ASSERT_GT(pid, 0);
        for (int fd : fds) close(fd);
        const std::string partial = ".bk.partial." + std::to_string(pid);
        const fs::path copied = base_ / partial / "users" / users.front() / "profile.json";
        // Bounded: 10 s at most, in steps of 2 ms.
        bool started = false;
        for (int i = 0; i < 5000 && !started; ++i) {
            started = fs::exists(copied);
            if (!started) usleep(2000);
        }
        kill(pid, SIGKILL);
        EXPECT_EQ(vt::wait_status(pid), 128 + SIGKILL);
        unlock.release();
        ASSERT_TRUE(started) << "the backup never began to copy";
        EXPECT_FALSE(fs::exists(base_ / "bk"));
        EXPECT_EQ(partials(base_), std::vector<std::string>{partial});

        Result r = c.after();
        EXPECT_EQ(r.code, c.code) << vt::describe(r);
        EXPECT_NE((r.out + r.err).find(c.says(partial)), std::string::npos) << vt::describe(r);
        EXPECT_EQ(partials(base_), std::vector<std::string>{});
    }
    // The backup that followed the killed one is whole.
    Result v = ctl({"verify", (base_ / "bk").string()});
    EXPECT_EQ(v.code, 0) << vt::describe(v);
}

}  // namespace

namespace {

// Running out of memory ends a command with exit 2 and a message, never an
// abort: check of a store with a file at the limit, in an address space too
// small to hold it, while the same space runs the check of the store without it.
TEST_F(StreamTest, RunningOutOfMemoryEndsWithExitTwoAndAMessage) {
#if VS_TEST_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit this test sets";
#else
    auto check = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"/usr/bin/prlimit", "--as=67108864", VAULTCTL_BIN, "--root",
                                         root_.string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return vt::run(args);
    };
    Result small = check({"check"});
    ASSERT_EQ(small.code, 0) << "the limit alone stops the tool: " << vt::describe(small);

    sparse(root_ / "users" / users[0] / "ciphers" / "big.json", kLimit);
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {"text", {"check"}, "vaultctl: out of memory\n"},
        {"json", {"--json", "check"}, "{\"error\":\"out of memory\",\"code\":2}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = check(c.args);
        EXPECT_EQ(r.code, 2) << vt::describe(r);
        EXPECT_EQ(r.err, c.err);
    }
#endif
}

}  // namespace
