// The storage foundation through the exported interface: the last-error
// buffer, whole-file read, atomic write, directory creation, UUIDs, the
// storage root and its lifecycle, the path builders and the identifier rule.
#include "support.h"
#include "common/no_root.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <functional>
#include <cstring>
#include <ctime>
#include <functional>
#include <regex>
#include <sstream>

using namespace vt;

namespace {

// Compared byte for byte with the config.json that a first init writes, so key order and spacing
// count as part of the expected result.
const char kDefaultConfig[] = "{\"title\":\"Fernwick\",\"allow_registrations\":true}";

std::string reason(int err) { return std::strerror(err); }

// Held in 32 bits like the seconds passed to made_within, so that to_string gives the same digits
// on both sides of a comparison.
int32_t now_secs() { return static_cast<int32_t>(std::time(nullptr)); }

// Whether actual is the text made by one of the seconds in [t0, t1]: the
// temporary name holds the second at which the write ran.
::testing::AssertionResult made_within(const std::string &actual, int32_t t0, int32_t t1,
                                       const std::function<std::string(int32_t)> &text) {
    // Both ends count: with t0 = 100 and t1 = 101, the texts for 100 and for 101 are accepted. If
    // the clock steps back between the two readings, t1 < t0, the loop does not run and the result
    // is a failure.
    for (int32_t s = t0; s <= t1; ++s)
        if (actual == text(s)) return ::testing::AssertionSuccess();
    // Only the text for t0 is shown, so a reported mismatch in the digits alone may still concern
    // a later second of the range.
    return ::testing::AssertionFailure() << "got \"" << actual << "\", expected \"" << text(t0) << "\"";
}

// Entry names without the hidden ones (lock files the library may keep).
std::set<std::string> visible_names(const fs::path &dir) {
    std::set<std::string> out;
    // In the users directory this drops ".lock" and keeps the user ids, so tests can compare the
    // users alone.
    for (const auto &n : names(dir))
        if (n[0] != '.') out.insert(n);
    return out;
}

unsigned mode_of(const fs::path &p) {
    struct stat st {};
    // lstat looks at a symlink itself, not at its target. The failure value is 010000, one above
    // the largest masked mode, so a missing path can never equal an expected mode.
    if (lstat(p.c_str(), &st) != 0) return 07777 + 1;
    // The mask removes the file type bits: a regular file with st_mode 0100600 yields 0600.
    return st.st_mode & 07777;
}

// ---- Last-error buffer ---------------------------------------------------------

// First in the file: when the whole binary runs in one process this still
// sees the buffer as loaded (under CTest every case has its own process).
TEST(LastError, HoldsOkAtLoadInOneFixedBuffer) {
    // The pointer is kept from before the first vs_error. EXPECT_EQ on it below compares
    // addresses, while EXPECT_STREQ compares the text found there.
    const char *at_load = vault_storage_last_error();
    EXPECT_STREQ(at_load, "OK");
    EXPECT_EQ(vs_error_str(), at_load);
    vs_error("first %d", 1);
    vs_error("second %s", "message");
    EXPECT_EQ(vs_error_str(), at_load);
    EXPECT_EQ(vault_storage_last_error(), at_load);
    // Read through the pointer taken at load: the second message has replaced the first in the
    // same memory, so callers may hold the pointer but must copy the text to keep it.
    EXPECT_STREQ(at_load, "second message");
}

TEST(LastError, KeepsTheFirst1023Characters) {
    // The lengths bracket the limit: 1023 characters must survive whole, 1024 must lose exactly
    // one, and 5000 checks a message far beyond the buffer.
    for (std::size_t len : {0, 1, 1022, 1023, 1024, 1025, 5000}) {
        SCOPED_TRACE(len);
        std::string msg(len, 'm');
        // A digit at each hundredth position makes a shifted or repeated part visible, which a run
        // of equal letters would hide. Index 300 gets '3' and index 1000 gets '0' again.
        for (std::size_t i = 0; i < len; i += 100) msg[i] = static_cast<char>('0' + i / 100 % 10);
        vs_error("%s", msg.c_str());
        EXPECT_EQ(last_error(), msg.substr(0, 1023));
    }
    // The cut falls inside a formatted value, not at an argument boundary.
    const std::string path(1000, 'p');
    // The prefix takes 13 characters, the path 1000 and " (" two more, 1015 in all, so just 8
    // characters of the reason, "No such ", still fit within 1023.
    vs_error("read failed: %s (%s)", path.c_str(), "No such file or directory");
    EXPECT_EQ(last_error(), ("read failed: " + path + " (No such file or directory)").substr(0, 1023));
}

// Records one failure, then runs a series of calls that succeed and checks after each that the old
// text is still there. The message therefore tells about the last failure, not the last call, and
// return codes must be checked first.
TEST_F(StoreTest, SuccessfulCallsLeaveTheLastFailureInPlace) {
    const fs::path file = base_ / "file";
    spit(file, "bytes");
    char *buf = nullptr;
    uint64_t len = 0;
    // The failure that has to survive all the cases below. Its exact text is checked first, so
    // that the later comparisons do not rest on an unexpected message.
    ASSERT_EQ(vs_read_file((base_ / "missing").c_str(), &buf, &len), -1);
    const std::string failure = last_error();
    ASSERT_EQ(failure, "read failed: " + (base_ / "missing").string() + " (No such file or directory)");

    // The cases run in order and build on each other: the rename moves the file "w" that the
    // atomic write made, and the registration needs the root started again after the cleanup.
    struct Case {
        const char *name;
        std::function<int()> call;  // 0 on success
    } cases[] = {
        {"read", [&] {
             int rc = vs_read_file(file.c_str(), &buf, &len);
             // The buffer belongs to the caller after a successful read and is released with free.
             if (rc == 0) std::free(buf);
             return rc;
         }},
        {"atomic write", [&] { return vs_atomic_write((base_ / "w").c_str(), "x", 1); }},
        {"mkdir", [&] { return vs_mkdir((base_ / "d").c_str()); }},
        {"mkdir on a file", [&] { return vs_mkdir(file.c_str()); }},
        {"rename", [&] { return vs_rename_replace((base_ / "w").c_str(), (base_ / "w2").c_str()); }},
        {"uuid", [&] {
             char id[VAULT_ID_BUFFER_SIZE];
             return vs_uuid_generate(id);
         }},
        {"init", [&] { return vault_storage_init(root_.c_str()); }},
        {"cleanup and init", [&] {
             // Cleanup returns nothing, so the case reports the result of the init that follows
             // it.
             vault_storage_cleanup();
             return vault_storage_init(root_.c_str());
         }},
        {"register", [&] {
             char id[VAULT_ID_BUFFER_SIZE];
             return vault_user_create("kept@example.com", "h", 1, "k", id);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 0);
        EXPECT_EQ(last_error(), failure);
    }
}

// ---- Reading a whole file ---------------------------------------------------------

TEST_F(StoreTest, ReadFileReturnsEveryByteAndATerminator) {
    std::string large(1 << 20, '\0');
    // The pattern repeats after 251 bytes, a prime, so it does not line up with power-of-two
    // blocks. A lost 4096-byte block would shift the pattern by 80 and show up in the comparison.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"text", "{\"a\":1}\n"},
        {"NUL bytes inside", std::string("a\0b\0\0c", 6)},
        {"one mebibyte", large},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = base_ / ("r" + std::to_string(n++));
        spit(file, c.bytes);
        char *buf = nullptr;
        // Starts at 99 so that the empty file passes only if the call really stores a length of 0.
        uint64_t len = 99;
        ASSERT_EQ(vs_read_file(file.c_str(), &buf, &len), 0) << last_error();
        // Holds for the empty file too: the caller gets a one-byte buffer with the terminator, not
        // a null pointer.
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(len, c.bytes.size());
        // Built from pointer and length, because a plain C string comparison would stop at the
        // first NUL byte inside the data.
        EXPECT_EQ(std::string(buf, len), c.bytes);
        // The terminator lies outside the reported length, so the allocation has at least len + 1
        // bytes and text files can be used as C strings directly.
        EXPECT_EQ(buf[len], '\0');
        std::free(buf);
    }
}

TEST_F(StoreTest, ReadFileFailureLeavesTheOutArgumentsUntouched) {
    spit(base_ / "plain", "x");
    // Only a regular file is read: a FIFO would block the open or the read,
    // a device could stream without end.
    ASSERT_EQ(mkfifo((base_ / "fifo.json").c_str(), 0600), 0) << std::strerror(errno);
    fs::create_symlink("/dev/zero", base_ / "zero.json");
    fs::create_symlink("/dev/null", base_ / "null.json");
    struct Case {
        const char *name;
        fs::path path;
        // The errno value expected both in the message and from vault_storage_last_errno. The FIFO
        // and the devices share EINVAL, the answer for a path that exists but is not a regular
        // file.
        int err;
    } cases[] = {
        {"missing file", base_ / "missing.json", ENOENT},
        {"missing directory", base_ / "no" / "such" / "file", ENOENT},
        {"under a regular file", base_ / "plain" / "file", ENOTDIR},
        {"a FIFO without a writer", base_ / "fifo.json", EINVAL},
        {"an endless device", base_ / "zero.json", EINVAL},
        {"an empty device", base_ / "null.json", EINVAL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char sentinel = 0;
        // Neither null nor a heap address, so both a cleared and a newly assigned out pointer
        // would be noticed. The length 4242 below serves the same end.
        char *buf = &sentinel;
        uint64_t len = 4242;
        EXPECT_EQ(vs_read_file(c.path.c_str(), &buf, &len), -1);
        EXPECT_EQ(last_error(), "read failed: " + c.path.string() + " (" + reason(c.err) + ")");
        // The errno is kept apart from the text, so callers can tell a missing file from other
        // failures without parsing the message.
        EXPECT_EQ(vault_storage_last_errno(), c.err);
        EXPECT_EQ(buf, &sentinel);
        EXPECT_EQ(len, 4242u);
    }
}

// A directory opens like a file but never reads as one.
TEST_F(StoreTest, ReadingADirectoryFails) {
    const fs::path dir = base_ / "dir";
    fs::create_directory(dir);
    char sentinel = 0;
    char *buf = &sentinel;
    uint64_t len = 4242;
    // A directory is reported with its own reason, "Is a directory", and not with the EINVAL that
    // a FIFO or a device gets.
    EXPECT_EQ(vs_read_file(dir.c_str(), &buf, &len), -1);
    EXPECT_EQ(last_error(), "read failed: " + dir.string() + " (Is a directory)");
    EXPECT_EQ(buf, &sentinel);
    EXPECT_EQ(len, 4242u);
}

// ---- Atomic write -----------------------------------------------------------------

TEST_F(StoreTest, AtomicWriteReplacesTheWholeFile) {
    std::string large(300000, '\0');
    // Covers each byte value, NUL and 0xff included, and the size is no multiple of 256, so the
    // last stretch of the pattern is a partial one.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i % 256);
    struct Case {
        const char *name;
        // The old content matters in both directions: writing "x" over a longer file must leave no
        // tail of it, and zero bytes must still replace a file that had content.
        const char *old;  // null: no target yet
        std::string bytes;
    } cases[] = {
        {"new, zero bytes", nullptr, ""},
        {"new, text", nullptr, "{\"id\":\"a\"}"},
        {"new, binary with NUL bytes", nullptr, std::string("\0\xff\n\0", 4)},
        {"shorter than the old file", "a much longer previous content", "x"},
        {"longer than the old file", "x", large},
        {"empties an old file", "old", ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each case, so that the listing at the end shows exactly what this one
        // write left behind.
        const fs::path dir = base_ / ("w" + std::to_string(n++));
        fs::create_directory(dir);
        const fs::path target = dir / "t.json";
        if (c.old) spit(target, c.old);
        ASSERT_EQ(vs_atomic_write(target.c_str(), c.bytes.data(), c.bytes.size()), 0) << last_error();
        EXPECT_TRUE(fs::is_regular_file(target));
        EXPECT_EQ(slurp(target), c.bytes);
        // An exact listing, so it also proves that the temporary file is gone after a successful
        // write.
        EXPECT_EQ(names(dir), std::set<std::string>{"t.json"});
    }
}

TEST_F(StoreTest, AtomicWriteIntoAMissingDirectoryCreatesNothing) {
    const fs::path target = base_ / "missing" / "t.json";
    const auto before = names(base_);
    // The clock is read directly before and after the call. The second used in the temporary name
    // lies between the two readings, even if it ticks in between.
    const int32_t t0 = now_secs();
    // The temporary file is opened beside the target, so a missing directory already fails at the
    // open, and the message names the temporary path instead of the target.
    EXPECT_EQ(vs_atomic_write(target.c_str(), "data", 4), -1);
    const int32_t t1 = now_secs();
    EXPECT_TRUE(made_within(last_error(), t0, t1, [&](int32_t s) {
        return "open failed: " + target.string() + ".tmp." + std::to_string(s) + " (No such file or directory)";
    }));
    EXPECT_FALSE(fs::exists(base_ / "missing"));
    EXPECT_EQ(names(base_), before);
}

// Here the open and the write succeed, and only the last step fails because a file cannot replace
// a directory. The test pins what that late failure leaves behind: the target untouched and no
// temporary file.
TEST_F(StoreTest, AtomicWriteOntoADirectoryFailsAtTheRename) {
    const fs::path dir = base_ / "d";
    const fs::path target = dir / "t.json";
    fs::create_directories(target);
    spit(target / "inside", "keep");
    const int32_t t0 = now_secs();
    EXPECT_EQ(vs_atomic_write(target.c_str(), "data", 4), -1);
    const int32_t t1 = now_secs();
    // This message names both paths of the rename but carries no reason text, unlike the open
    // failure above.
    EXPECT_TRUE(made_within(last_error(), t0, t1, [&](int32_t s) {
        return "rename failed: " + target.string() + ".tmp." + std::to_string(s) + " -> " + target.string();
    }));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(names(target), std::set<std::string>{"inside"});
    EXPECT_EQ(slurp(target / "inside"), "keep");
    // The temporary file was created in this directory before the rename failed, so its absence
    // shows that the failure path removes it.
    EXPECT_EQ(names(dir), std::set<std::string>{"t.json"});
}

// A crash can leave "<target>.tmp.<secs>" behind, and a symlink there must
// not be followed: the write takes another name and leaves the file alone.
TEST_F(StoreTest, AtomicWriteGoesAroundATakenTemporaryName) {
    const fs::path victim = base_ / "victim";
    spit(victim, "victim bytes");
    struct Case {
        const char *name;
        bool symlink;
    } cases[] = {{"stale regular file", false}, {"symlink to another file", true}};
    // With 3, names are prepared for the four seconds from t0 to t0 + 3, so whichever of them the
    // write picks first is already taken.
    constexpr int kAhead = 3;  // seconds covered, in case the clock ticks meanwhile
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = base_ / ("s" + std::to_string(n++));
        fs::create_directory(dir);
        const fs::path target = dir / "t.json";
        spit(target, "old");
        // Taken before the names are prepared, so the second of the write cannot lie before the
        // covered range.
        const int32_t t0 = now_secs();
        std::set<std::string> stale;
        for (int32_t s = t0; s <= t0 + kAhead; ++s) {
            const fs::path p = target.string() + ".tmp." + std::to_string(s);
            if (c.symlink)
                fs::create_symlink(victim, p);
            else
                spit(p, "stale " + std::to_string(s));
            stale.insert(p.filename().string());
        }
        const int rc = vs_atomic_write(target.c_str(), "new", 3);
        // Past the last prepared second the write may have found a free name at once, and the case
        // would prove nothing. It is skipped before the result is judged.
        if (now_secs() > t0 + kAhead) GTEST_SKIP() << "the clock ran past the prepared names";
        ASSERT_EQ(rc, 0) << last_error();
        EXPECT_EQ(slurp(target), "new");
        // If the write had opened the symlink at the temporary name, its bytes would have ended up
        // in this file.
        EXPECT_EQ(slurp(victim), "victim bytes");
        for (int32_t s = t0; s <= t0 + kAhead; ++s) {
            const fs::path p = target.string() + ".tmp." + std::to_string(s);
            if (c.symlink) {
                EXPECT_TRUE(fs::is_symlink(p)) << p;
            } else {
                EXPECT_EQ(slurp(p), "stale " + std::to_string(s));
            }
        }
        // The planted names plus the target: the alternative temporary name the write chose must
        // have vanished, and none of the planted ones may have been cleaned up.
        auto want = stale;
        want.insert("t.json");
        EXPECT_EQ(names(dir), want);
    }
}

// The store holds password hashes: files 0600 and directories 0700, which
// the umask may narrow but never widen.
TEST_F(StoreTest, FilesAndDirectoriesArePrivate) {
    struct Case {
        mode_t umask;
        // False for umask 0200: a new root would get 0700 & ~0200 = 0500, and without the write
        // bit an ordinary owner could not create users or config.json inside it.
        bool init;  // the umask leaves the owner able to create inside a new root
    } cases[] = {{0, true}, {022, true}, {077, true}, {002, true}, {0200, false}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.umask);
        const fs::path dir = base_ / ("m" + std::to_string(n++));
        fs::create_directory(dir);
        // The mode is set explicitly, because create_directory alone yields one that depends on
        // the umask the test was started with.
        fs::permissions(dir, fs::perms::owner_all);
        const fs::path replaced = dir / "replaced";
        spit(replaced, "old");
        // Wider than the store's own mode on purpose: a replaced file must end with the mode of a
        // newly written one, not inherit 0644 from the old.
        fs::permissions(replaced, static_cast<fs::perms>(0644));
        const mode_t saved = umask(c.umask);
        // For umask 022 this gives 0600 and 0700, since the masked bits were not set anyway. For
        // 0200 it gives 0400 and 0500.
        const unsigned file_mode = 0600 & ~c.umask, dir_mode = 0700 & ~c.umask;
        EXPECT_EQ(vs_mkdir((dir / "sub").c_str()), 0) << last_error();
        EXPECT_EQ(vs_atomic_write((dir / "new").c_str(), "x", 1), 0) << last_error();
        EXPECT_EQ(vs_atomic_write(replaced.c_str(), "y", 1), 0) << last_error();
        if (c.init) {
            EXPECT_EQ(vault_storage_init((dir / "root").c_str()), 0) << last_error();
        }
        // The umask belongs to the whole process, so it is put back before anything else runs. The
        // checks since it was changed are EXPECTs, which do not leave the function and so cannot
        // skip this line.
        umask(saved);
        EXPECT_EQ(mode_of(dir / "sub"), dir_mode);
        EXPECT_EQ(mode_of(dir / "new"), file_mode);
        EXPECT_EQ(mode_of(replaced), file_mode);
        if (c.init) {
            EXPECT_EQ(mode_of(dir / "root"), dir_mode);
            EXPECT_EQ(mode_of(dir / "root" / "users"), dir_mode);
            EXPECT_EQ(mode_of(dir / "root" / "config.json"), file_mode);
        }
        // Umask 0200 left this directory without the owner's write permission, so the full owner
        // rights are given back.
        fs::permissions(dir / "sub", fs::perms::owner_all);
    }
}

// ---- Directories and renames ----------------------------------------------------------

TEST_F(StoreTest, MkdirCreatesOneLevelOrAcceptsWhatExists) {
    spit(base_ / "file", "bytes");
    fs::create_directory(base_ / "dir");
    struct Case {
        const char *name;
        fs::path path;
        int err;  // 0: succeeds
    } cases[] = {
        {"new directory", base_ / "new", 0},
        {"existing directory", base_ / "dir", 0},
        {"existing regular file", base_ / "file", 0},
        {"missing parent", base_ / "no" / "child", ENOENT},
        {"parent is a regular file", base_ / "file" / "child", ENOTDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A marker text: a successful vs_mkdir must leave it in place, and a failing one must
        // replace it.
        vs_error("before");
        const int rc = vs_mkdir(c.path.c_str());
        if (c.err == 0) {
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(last_error(), "before");
        } else {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(last_error(), "mkdir failed: " + c.path.string() + " (" + reason(c.err) + ")");
        }
    }
    EXPECT_TRUE(fs::is_directory(base_ / "new"));
    // An existing regular file counts as success but is not turned into a directory. A return of 0
    // therefore does not prove that a directory is there, and the error appears only when
    // something is created below it.
    EXPECT_TRUE(fs::is_regular_file(base_ / "file"));
    EXPECT_EQ(slurp(base_ / "file"), "bytes");
    EXPECT_FALSE(fs::exists(base_ / "no"));
    EXPECT_EQ(names(base_), (std::set<std::string>{"dir", "file", "new", "store"}));
}

// The cases depend on their order: the first one moves src away, which makes it the missing source
// of the second, and the third moves the dst that the first one filled.
TEST_F(StoreTest, RenameReplaceReportsOnlyThroughErrno) {
    spit(base_ / "src", "new");
    spit(base_ / "dst", "old");
    fs::create_directories(base_ / "full" / "x");
    struct Case {
        const char *name;
        fs::path from, to;
        int err;  // 0: succeeds
    } cases[] = {
        {"replaces a file", base_ / "src", base_ / "dst", 0},
        {"missing source", base_ / "src", base_ / "other", ENOENT},
        {"onto a non-empty directory", base_ / "dst", base_ / "full", EISDIR},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        vs_error("before");
        // Cleared so that a value left by an earlier call cannot satisfy the check. The caller has
        // to read errno right after the call, since no message is recorded.
        errno = 0;
        const int rc = vs_rename_replace(c.from.c_str(), c.to.c_str());
        EXPECT_EQ(rc, c.err ? -1 : 0);
        if (c.err) {
            EXPECT_EQ(errno, c.err);
        }
        EXPECT_EQ(last_error(), "before");
    }
    EXPECT_EQ(slurp(base_ / "dst"), "new");
    EXPECT_FALSE(fs::exists(base_ / "src"));
    EXPECT_TRUE(fs::is_directory(base_ / "full" / "x"));
}

// ---- UUIDs -----------------------------------------------------------------------------

TEST(Uuid, IdsAreWellFormedVariedAndDistinct) {
    constexpr int kCount = 4096;
    std::set<std::string> ids;
    // One set for each of the 36 text positions, collecting the characters seen there over all the
    // ids.
    std::vector<std::set<char>> seen(36);
    for (int i = 0; i < kCount; ++i) {
        char out[48];
        // The filler shows how far the call writes: 36 characters and a terminator take indexes 0
        // to 36, so index 37 must still hold '#'.
        std::memset(out, '#', sizeof out);
        ASSERT_EQ(vs_uuid_generate(out), 0);
        ASSERT_EQ(out[36], '\0');
        ASSERT_EQ(out[37], '#') << "wrote past 37 bytes";
        const std::string id(out);
        ASSERT_TRUE(is_uuid(id)) << id;
        ids.insert(id);
        for (int p = 0; p < 36; ++p) seen[p].insert(id[p]);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));
    // Every random digit takes all 16 values over this many ids; the version
    // and variant digits take only theirs.
    for (int p = 0; p < 36; ++p) {
        SCOPED_TRACE(p);
        // The dashes follow the 8-4-4-4-12 grouping of a UUID. Together with positions 14 and 19
        // that leaves 30 free digits, and with 4096 ids the chance that one of them misses a value
        // is negligible.
        if (p == 8 || p == 13 || p == 18 || p == 23)
            EXPECT_EQ(seen[p], std::set<char>{'-'});
        else if (p == 14)
            EXPECT_EQ(seen[p], std::set<char>{'4'});
        else if (p == 19)
            EXPECT_EQ(seen[p], (std::set<char>{'8', '9', 'a', 'b'}));
        else
            EXPECT_EQ(seen[p].size(), 16u);
    }
}

// A pre-forking server makes ids in the parent before it forks; the children
// must not hand out the parent's next ids.
TEST(Uuid, ForkedChildrenDoNotRepeatTheParentsIds) {
    constexpr int kEach = 16;
    // The ids are made in a child process and come back as lines. The same count goes to the
    // writer and to the check, which must agree on how many ids to expect.
    auto ids = lines_from_child([&](int fd) {
        write_ids_across_forks(fd, kEach);
    });
    expect_distinct_ids_across_forks(ids, kEach);
}

// With /dev/null bound over /dev/urandom (in a private mount namespace) the
// device reads as empty, and the ids come from the fallback.
TEST(Uuid, FallbackWhenTheDeviceReadsEmpty) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to bind-mount over /dev/urandom";
    constexpr int kEach = 16;
    auto lines = lines_from_child([&](int fd) {
        auto say = [&](const std::string &s) {
            std::string l = s + "\n";
            // Ends the child at once when the pipe back to the test cannot be written, since there
            // is then no way left to report anything.
            if (write(fd, l.data(), l.size()) < 0) _exit(3);
        };
        // The order matters: first a mount namespace of the child's own, then private propagation,
        // then the bind. Without the first two steps the bind could reach the rest of the system,
        // where other processes read /dev/urandom.
        if (unshare(CLONE_NEWNS) != 0) return say(std::string("SKIP unshare: ") + std::strerror(errno));
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return say(std::string("SKIP private mounts: ") + std::strerror(errno));
        if (mount("/dev/null", "/dev/urandom", nullptr, MS_BIND, nullptr) != 0)
            return say(std::string("SKIP bind mount: ") + std::strerror(errno));
        char probe[16];
        int dev = open("/dev/urandom", O_RDONLY);
        // A read of 0 bytes is end of file, which is what /dev/null gives. Any other result means
        // the bind did not take effect and the ids would not come from the fallback.
        if (dev < 0 || read(dev, probe, sizeof probe) != 0) return say("FAIL the device still delivers bytes");
        close(dev);
        write_ids_across_forks(fd, kEach);
    });
    ASSERT_FALSE(lines.empty());
    // A skip inside the child would not reach the test result, so the child sends a line that
    // begins with SKIP and the parent turns it into one.
    if (lines[0].rfind("SKIP", 0) == 0) GTEST_SKIP() << lines[0];
    expect_distinct_ids_across_forks(lines, kEach);
}

// ---- Starting and stopping ----------------------------------------------------------------

TEST_F(StoreTest, InitLaysOutAFreshRoot) {
    struct Case {
        const char *name;
        bool exists;
    } cases[] = {{"root missing", false}, {"root is an empty directory", true}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = base_ / ("fresh" + std::to_string(n++));
        if (c.exists) fs::create_directory(root);
        ASSERT_EQ(vault_storage_init(root.c_str()), 0) << last_error();
        // The exact listing shows that init creates these two entries and leaves no temporary file
        // from writing the config.
        EXPECT_EQ(names(root), (std::set<std::string>{"config.json", "users"}));
        EXPECT_TRUE(fs::is_directory(root / "users"));
        // Only the registration lock, made before registrations race for it.
        EXPECT_EQ(names(root / "users"), std::set<std::string>{".lock"});
        EXPECT_TRUE(fs::is_regular_file(root / "users" / ".lock"));
        EXPECT_EQ(slurp(root / "config.json"), kDefaultConfig);
    }
}

TEST_F(StoreTest, InitAgainKeepsWhatIsThere) {
    const std::string uid = make_user();
    const fs::path config = root_ / "config.json";
    // The cases differ in whether the root directory is already there. Init has to accept it and
    // fill it in the same way.
    struct Case {
        const char *name;
        std::function<void()> prepare;
        std::function<void()> check;
    } cases[] = {
        {"edited config", [&] { spit(config, "{\"title\":\"Mine\"}\n"); },
         [&] { EXPECT_EQ(slurp(config), "{\"title\":\"Mine\"}\n"); }},
        {"empty config", [&] { spit(config, ""); }, [&] { EXPECT_EQ(slurp(config), ""); }},
        {"config is a directory",
         [&] {
             fs::remove(config);
             fs::create_directory(config);
         },
         [&] { EXPECT_TRUE(fs::is_directory(config)); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        ASSERT_EQ(vault_storage_init(root_.c_str()), 0) << last_error();
        // Whatever bears the name config.json is left alone, even an empty file or a directory.
        // Init writes the default only where nothing has that name.
        c.check();
        EXPECT_EQ(names(root_), (std::set<std::string>{"config.json", "users"}));
        EXPECT_EQ(visible_names(root_ / "users"), std::set<std::string>{uid});
        EXPECT_TRUE(fs::exists(user_dir(uid) / "profile.json"));
    }
}

TEST_F(StoreTest, InitFailureKeepsTheNewRoot) {
    spit(base_ / "plain", "not a directory");
    struct Case {
        const char *name;
        fs::path root;
        // A regular file as the root passes the first mkdir, which accepts what exists, so that
        // case fails one step later at "users". A missing parent fails at the root itself.
        fs::path failed;  // the directory that could not be made
        int err;
    } cases[] = {
        {"root is a regular file", base_ / "plain", base_ / "plain" / "users", ENOTDIR},
        {"parent of the root is missing", base_ / "no" / "root", base_ / "no" / "root", ENOENT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case from a working root, so the paths checked after the failure show a real
        // change and not what the previous case left.
        ASSERT_EQ(vault_storage_init(root_.c_str()), 0) << last_error();
        EXPECT_EQ(vault_storage_init(c.root.c_str()), -1);
        EXPECT_EQ(last_error(), "mkdir failed: " + c.failed.string() + " (" + reason(c.err) + ")");
        char path[1024];
        EXPECT_EQ(vs_user_dir(path, sizeof path, "u1"), static_cast<int32_t>((c.root / "users/u1").string().size()));
        // The failed root is in force: a caller that ignores the -1 goes on with the new path, not
        // with the root that worked before.
        EXPECT_EQ(std::string(path), (c.root / "users" / "u1").string());
        // Operations run on the new root: a safe id is looked up there.
        EXPECT_EQ(vault_cipher_get("u1", "c1"), nullptr);
        // "Not found" comes from a lookup that got past both the check for a root and the check of
        // the id.
        EXPECT_EQ(last_error(), "cipher_get: not found");
    }
    EXPECT_EQ(slurp(base_ / "plain"), "not a directory");
    EXPECT_FALSE(fs::exists(base_ / "no"));
}

// The counterpart of the previous test: an empty or null root is refused before anything changes,
// so the old root stays in use, while a root that fails at mkdir replaces it.
TEST_F(StoreTest, EmptyRootIsRefusedAndTheEarlierRootServes) {
    const std::string uid = make_user();
    struct Case {
        const char *name;
        const char *root;
    } cases[] = {{"empty text", ""}, {"null", nullptr}};
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(vault_storage_init(c.root), -1);
        EXPECT_EQ(last_error(), "init: empty root");
        char path[1024];
        vs_user_dir(path, sizeof path, uid.c_str());
        EXPECT_EQ(std::string(path), user_dir(uid).string());
        // A new cipher id for each case, so that the file found afterwards must come from this
        // save and not from the one before.
        const std::string cid = "c" + std::to_string(n++);
        const std::string doc = "{\"id\":\"" + cid + "\"}";
        ASSERT_EQ(vault_cipher_save(uid.c_str(), doc.c_str(), nullptr), 0) << last_error();
        EXPECT_EQ(slurp(cipher_file(uid, cid)), doc);
    }
}

// Every operation without a root (common/no_root.h).
TEST(NoRoot, BeforeInitEveryOperationFails) { expect_no_root_refusals("u1", "c1"); }

TEST_F(StoreTest, AfterCleanupEveryOperationFailsAndTheDataStays) {
    const std::string uid = make_user();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), "{\"id\":\"c1\"}", nullptr), 0) << last_error();
    // A marker that shows cleanup neither clears the buffer nor records a message of its own, also
    // when it runs a second time.
    vs_error("recorded before cleanup");
    vault_storage_cleanup();
    EXPECT_EQ(last_error(), "recorded before cleanup");
    vault_storage_cleanup();  // harmless twice
    EXPECT_EQ(last_error(), "recorded before cleanup");

    expect_no_root_refusals(uid, "c1");
    EXPECT_EQ(slurp(cipher_file(uid, "c1")), "{\"id\":\"c1\"}");
    EXPECT_FALSE(fs::exists(cipher_file(uid, "c1", true)));
    EXPECT_EQ(visible_names(root_ / "users"), std::set<std::string>{uid});

    // Starting again serves the same data.
    ASSERT_EQ(vault_storage_init(root_.c_str()), 0) << last_error();
    // Cleanup only ends the use of the root. The files stay, and a new init on the same path is
    // enough to reach them again.
    const char *text = vault_cipher_get(uid.c_str(), "c1");
    ASSERT_NE(text, nullptr) << last_error();
    EXPECT_STREQ(text, "{\"id\":\"c1\"}");
}

// ---- Path builders ------------------------------------------------------------------------------

using Builder = std::function<void(char *, uint64_t)>;
// The builders use the fixed ids "u1" and "c1", so an expected path is simply the root in force
// followed by the suffix. Neither id has to exist, as the paths are only text.
struct BuilderCase {
    const char *name;
    Builder build;
    std::string suffix;  // after the root
};

// The flag of vs_cipher_path is a truth value: 0 selects ciphers, while 1, -1 and 7 all select
// trash.
std::vector<BuilderCase> builders() {
    return {
        {"user dir", [](char *o, uint64_t n) { vs_user_dir(o, n, "u1"); }, "/users/u1"},
        {"profile", [](char *o, uint64_t n) { vs_profile_path(o, n, "u1"); }, "/users/u1/profile.json"},
        {"folders", [](char *o, uint64_t n) { vs_folders_path(o, n, "u1"); }, "/users/u1/folders.json"},
        {"cipher, flag 0", [](char *o, uint64_t n) { vs_cipher_path(o, n, "u1", "c1", 0); }, "/users/u1/ciphers/c1.json"},
        {"cipher, flag 1", [](char *o, uint64_t n) { vs_cipher_path(o, n, "u1", "c1", 1); }, "/users/u1/trash/c1.json"},
        {"cipher, flag -1", [](char *o, uint64_t n) { vs_cipher_path(o, n, "u1", "c1", -1); }, "/users/u1/trash/c1.json"},
        {"cipher, flag 7", [](char *o, uint64_t n) { vs_cipher_path(o, n, "u1", "c1", 7); }, "/users/u1/trash/c1.json"},
    };
}

std::string build(const Builder &b, std::size_t cap = 8192) {
    std::vector<char> out(cap, '#');
    b(out.data(), out.size());
    // Converted as a C string, so the result ends at the terminator the builder wrote and the '#'
    // filler behind it is dropped.
    return out.data();
}

// The root is joined as text: neither made absolute nor normalised.
TEST_F(StoreTest, PathBuildersJoinTheRootAsGiven) {
    const fs::path cwd = fs::current_path();
    // The relative root is resolved against the working directory, so the test moves into its own
    // base directory to keep the new tree there.
    ASSERT_EQ(chdir(base_.c_str()), 0);
    // With the trailing slash the expected path contains "//users", which is what plain joining
    // gives and what a normalised path would not contain.
    const std::string roots[] = {root_.string(), root_.string() + "/", "relative"};
    for (const auto &root : roots) {
        SCOPED_TRACE(root);
        ASSERT_EQ(vault_storage_init(root.c_str()), 0) << last_error();
        for (const auto &c : builders()) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(build(c.build), root + c.suffix);
        }
    }
    EXPECT_TRUE(fs::is_directory(base_ / "relative" / "users"));
    ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST_F(StoreTest, PathBuildersCutAtCapacityAndTerminate) {
    for (const auto &c : builders()) {
        SCOPED_TRACE(c.name);
        const std::string full = root_.string() + c.suffix;
        // Capacity 0 must write nothing and 1 leaves room for the terminator only. At full.size()
        // the last character is lost, and full.size() + 1 is the first that holds the whole path.
        for (std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{2}, full.size() / 2, full.size(),
                                full.size() + 1, full.size() + 2}) {
            SCOPED_TRACE(cap);
            constexpr std::size_t kGuard = 8;
            // Eight filler bytes follow the stated capacity, so that a write past the end is
            // detected without touching memory outside the vector.
            std::vector<char> out(cap + kGuard, '#');
            c.build(out.data(), cap);
            if (cap > 0) {
                // One byte is set aside for the terminator: a path of 30 characters keeps 29 of
                // them at capacity 30 and all 30 at capacity 31.
                const std::size_t kept = std::min(cap - 1, full.size());
                EXPECT_EQ(std::string(out.data(), kept), full.substr(0, kept));
                EXPECT_EQ(out[kept], '\0');
            }
            for (std::size_t i = cap; i < out.size(); ++i) ASSERT_EQ(out[i], '#') << "wrote at " << i;
        }
    }
    // vs_user_dir tells the whole length also when the path did not fit.
    const std::string full = root_.string() + "/users/u1";
    // A caller can detect a cut by comparing: the path fits only if the returned length is below
    // the capacity. Capacity 0 serves to ask for the length alone.
    for (std::size_t cap : {std::size_t{0}, std::size_t{5}, full.size(), full.size() + 1}) {
        char out[4096];
        EXPECT_EQ(vs_user_dir(out, cap, "u1"), static_cast<int32_t>(full.size())) << cap;
    }
}

// The user directory inside the file-path builders is built in 4300 bytes:
// a root too long for the platform yields a cut, still too long, path.
TEST_F(StoreTest, PathBuildersCutTheUserDirectoryAt4299) {
    // The root is 4301 characters long whatever the length of base_, as the run of 'a' fills up
    // the difference. With "/users/u1" the user directory comes to 4310.
    const std::string root = base_.string() + "/" + std::string(4300 - base_.string().size(), 'a');
    // The directory cannot be created, yet the root stays in force, which lets the builders below
    // work with such a long one.
    EXPECT_EQ(vault_storage_init(root.c_str()), -1);
    EXPECT_EQ(last_error(), ("mkdir failed: " + root + " (" + reason(ENAMETOOLONG) + ")").substr(0, 1023));
    const std::string dir = root + "/users/u1";
    ASSERT_GT(dir.size(), 4299u);
    char out[8192];
    EXPECT_EQ(vs_user_dir(out, sizeof out, "u1"), static_cast<int32_t>(dir.size()));
    EXPECT_EQ(std::string(out), dir);
    vs_profile_path(out, sizeof out, "u1");
    // The cut falls inside the root: its last two characters and all of "/users/u1" are lost, and
    // the file name is added behind the shortened text. The outer buffer is large enough, so only
    // the inner limit shows.
    EXPECT_EQ(std::string(out), dir.substr(0, 4299) + "/profile.json");
    vs_folders_path(out, sizeof out, "u1");
    EXPECT_EQ(std::string(out), dir.substr(0, 4299) + "/folders.json");
    vs_cipher_path(out, sizeof out, "u1", "c1", 1);
    EXPECT_EQ(std::string(out), dir.substr(0, 4299) + "/trash/c1.json");
}

// ---- Safe identifiers ------------------------------------------------------------------------------

// Tested through vault_cipher_get in both id positions: an unsafe id is
// refused before any path is built, a safe one is looked up. Some unsafe ids
// would name the stored cipher if they reached the disk.
TEST_F(StoreTest, OnlySafeIdentifiersReachTheDisk) {
    const std::string uid = make_user();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), "{\"id\":\"c1\"}", nullptr), 0) << last_error();
    // 26 + 26 + 12 characters make exactly 64, the longest id accepted. The 65-character one below
    // adds a single letter.
    const std::string letters64 = std::string(26, 'a') + std::string(26, 'Z') + std::string(12, 'q');
    const std::string mixed64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    ASSERT_EQ(letters64.size(), 64u);
    ASSERT_EQ(mixed64.size(), 64u);
    struct Case {
        std::string label;
        const char *id;
        bool safe;
    };
    // These strings are named because the cases hold raw pointers into them, so they have to live
    // as long as the table.
    const std::string letters65 = letters64 + "b", dot_uid = "./" + uid;
    const Case cases[] = {
        {"64 letters", letters64.c_str(), true},
        {"64 of every kind", mixed64.c_str(), true},
        {"65 letters", letters65.c_str(), false},
        {"empty", "", false},
        {"null", nullptr, false},
        {"dash", "-", true},
        {"underscore", "_", true},
        {"a-B_9", "a-B_9", true},
        {"digits", "0123456789", true},
        {"a.b", "a.b", false},
        {"a/b", "a/b", false},
        {"two dots", "..", false},
        {"one dot", ".", false},
        {"space", "a b", false},
        {"tab", "a\tb", false},
        {"newline", "c1\n", false},
        {"backslash", "a\\b", false},
        {"colon", "a:b", false},
        {"UTF-8 letter", "caf\xc3\xa9", false},
        {"byte 0x80", "a\x80", false},
        {"byte 0xff", "\xff", false},
        {"names the cipher through .", "./c1", false},
        {"names the user through .", dot_uid.c_str(), false},
        {"climbs to the cipher", "../ciphers/c1", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The message tells how far the id got: "not found" means it passed the rule and was
        // looked up, "bad id" means it was refused before that.
        const std::string want = c.safe ? "cipher_get: not found" : "cipher_get: bad id";
        EXPECT_EQ(vault_cipher_get(uid.c_str(), c.id), nullptr);
        EXPECT_EQ(last_error(), want) << "as cipher id";
        // The same id now stands in the user position with a valid cipher id beside it, so the
        // outcome depends on the user id alone.
        EXPECT_EQ(vault_cipher_get(c.id, "c1"), nullptr);
        EXPECT_EQ(last_error(), want) << "as user id";
    }
    // The control: the stored cipher is found under its safe ids.
    const char *text = vault_cipher_get(uid.c_str(), "c1");
    ASSERT_NE(text, nullptr) << last_error();
    EXPECT_STREQ(text, "{\"id\":\"c1\"}");
}

}  // namespace

// ---- The identifier rule and the locale ---------------------------------------------

// Safe identifiers are ASCII letters and digits, '-' and '_', whatever the
// locale: under a single-byte locale that calls 0xFA a letter, "caf\xfa" is
// still refused by every operation that takes an id, and the ASCII ids still
// work. The locale is built for the test (localedef into a directory of its
// own, reached through LOCPATH); without the locale sources the test skips.
TEST_F(StoreTest, IdentifierRuleIgnoresTheLocale) {
    const fs::path locales = base_ / "locales";
    fs::create_directory(locales);
    const std::string name = "fr_FR.ISO-8859-1";
    const std::string cmd = "localedef -i fr_FR -f ISO-8859-1 " + (locales / name).string() + " >/dev/null 2>&1";
    // The output of localedef is discarded, so its exit status and the presence of the result
    // decide whether the test can run.
    if (std::system(cmd.c_str()) != 0 || !fs::exists(locales / name)) {
        GTEST_SKIP() << "cannot build a Latin-1 locale (localedef and the locales package's sources are needed)";
    }
    // Set before setlocale, which looks for the locale files in this directory.
    setenv("LOCPATH", locales.c_str(), 1);
    const char *set = setlocale(LC_CTYPE, name.c_str());
    // Runs on each way out of the test, the skips and failed assertions included, so that the
    // changed locale and LOCPATH do not carry over into tests in the same process.
    struct Restore {
        ~Restore() {
            setlocale(LC_CTYPE, "C");
            unsetenv("LOCPATH");
        }
    } restore;
    if (!set) GTEST_SKIP() << "the Latin-1 locale does not load";
    // Without this control a locale that does not treat the byte as a letter would let the test
    // pass even if the rule did follow the locale.
    ASSERT_TRUE(std::isalnum(0xFA)) << "the locale does not call 0xFA a letter";

    char uid[VAULT_ID_BUFFER_SIZE] = "";
    ASSERT_EQ(vault_user_create("a@example.com", "h", 1, "k", uid), 0) << last_error();
    ASSERT_EQ(vault_cipher_save(uid, R"({"id":"cafe"})", nullptr), 0) << last_error();
    // The bad user id is the first 35 characters of the real one plus one byte above 0x7F, so just
    // that last byte makes it unacceptable.
    const std::string latin = "caf\xfa", latin_user = std::string(uid).substr(0, 35) + "\xe9";
    // The good ids change stored data, so the order counts: the cipher is read, then deleted, then
    // restored, and the restore succeeds only because the delete came before it.
    struct Case {
        const char *what;
        std::function<int32_t(const char *)> call;  // with the id under test
        const char *good;                          // an ASCII id that works
        // For the folder this is 1 rather than 0: the id is accepted but no such folder exists.
        // That still differs from the -1 of a refused id.
        int32_t good_rc;
        const char *message;
    } cases[] = {
        {"cipher get", [&](const char *id) { return vault_cipher_get(uid, id) ? 0 : -1; }, "cafe", 0,
         "cipher_get: bad id"},
        {"cipher delete", [&](const char *id) { return vault_cipher_delete(uid, id, 0); }, "cafe", 0,
         "cipher_delete: bad id"},
        {"restore", [&](const char *id) { return vault_cipher_restore_from_trash(uid, id); }, "cafe", 0,
         "restore: bad id"},
        {"folder delete", [&](const char *id) { return vault_folder_delete(uid, id); }, "nofolder", 1,
         "folder_delete: bad id"},
        {"profile of a user", [&](const char *id) { return vault_user_get_profile_json(id) ? 0 : -1; }, uid, 0,
         "profile: bad user id"},
        {"sync of a user", [&](const char *id) { return vault_sync_generate_json(id) ? 0 : -1; }, uid, 0,
         "sync: bad user id"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The label decides which bad id is used: cases with "user" in their name get the altered
        // user id, the others the altered cipher id. Renaming a case can therefore change what it
        // tests.
        const std::string &bad = std::strstr(c.what, "user") ? latin_user : latin;
        EXPECT_EQ(c.call(bad.c_str()), -1);
        EXPECT_EQ(last_error(), c.message);
        // The code is the same for all these operations, while the text names the one that
        // refused.
        EXPECT_EQ(vault_storage_last_error_code(), VAULT_E_BAD_ID);
        EXPECT_EQ(c.call(c.good), c.good_rc) << last_error();
    }
}
