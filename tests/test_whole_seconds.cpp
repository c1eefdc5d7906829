// The revision and the trash purge on a file system that keeps whole
// seconds only: an ext4 image with 128-byte inodes on a loop device (the
// cases skip, saying why, where none can be mounted), and again, as
// "coarse_stamps.", on the ordinary temporary directory under the preload
// shim, which cuts every time set or read there to whole seconds.
#include "shim/preload.h"
#include "support.h"

#include <sys/mount.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

using namespace vt;

namespace {

bool g_shim = false;

// Runs a command with its output thrown away; its exit status, or -1.
int run(const std::vector<std::string> &argv) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 1);
            dup2(null, 2);
        }
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

timespec now() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

double secs(const timespec &t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

// Sleeps until the real-time clock reads at least t (seconds since the epoch).
void sleep_until(double t) {
    timespec at{static_cast<time_t>(t), static_cast<long>((t - static_cast<double>(static_cast<time_t>(t))) * 1e9)};
    while (clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

int64_t revision(const std::string &uid) {
    int64_t r = -1;
    EXPECT_EQ(vault_user_get_revision(uid.c_str(), &r), 0) << last_error();
    return r;
}

// A storage root on a file system of whole-second times.
class WholeSecondsTest : public StoreTest {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vault-secs-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
        base_ = tmpl;
        fs::path where = base_;
        if (!g_shim) {
            const std::string why = mount_image();
            if (!why.empty()) GTEST_SKIP() << "no ext4 file system of whole-second times here: " << why;
            where = mnt_;
        }
        // The times kept there are whole seconds, or the cases prove nothing.
        const fs::path probe = where / "probe";
        spit(probe, "");
        const timespec half[2] = {{1700000000, 500000000}, {1700000000, 500000000}};
        struct stat sb;
        ASSERT_EQ(utimensat(AT_FDCWD, probe.c_str(), half, 0), 0) << std::strerror(errno);
        ASSERT_EQ(stat(probe.c_str(), &sb), 0);
        ASSERT_EQ(sb.st_mtim.tv_nsec, 0) << "the file system keeps finer times";
        fs::remove(probe);
        root_ = where / "store";
        ASSERT_EQ(vault_storage_init(root_.c_str()), 0) << last_error();
    }
    void TearDown() override {
        vault_storage_cleanup();
        std::error_code ec;
        if (mounted_) {
            fs::remove_all(mnt_ / "store", ec);
            if (umount2(mnt_.c_str(), 0) != 0) umount2(mnt_.c_str(), MNT_DETACH);
        }
        fs::remove_all(base_, ec);
    }

    // Makes and mounts the image; "" when mounted, else why not.
    std::string mount_image() {
        if (geteuid() != 0) return "not root";
        const fs::path img = base_ / "secs.img";
        mnt_ = base_ / "mnt";
        fs::create_directory(mnt_);
        std::ofstream{img};
        if (truncate(img.c_str(), 64 << 20) != 0) return std::string("truncate: ") + std::strerror(errno);
        if (run({"mkfs.ext4", "-q", "-F", "-I", "128", img.string()}) != 0) return "mkfs.ext4 -I 128 failed or is missing";
        if (run({"mount", "-o", "loop", img.string(), mnt_.string()}) != 0) return "a loop device cannot be mounted";
        mounted_ = true;
        return "";
    }

    fs::path mnt_;
    bool mounted_ = false;
};

// Every change moves the revision strictly up, also the hundreds that fall
// in one second, where the times the file system keeps cannot tell them
// apart.
TEST_F(WholeSecondsTest, RevisionMovesOnEveryChangeWithinASecond) {
    const std::string uid = make_user();
    constexpr int kChanges = 800;
    int64_t last = revision(uid);
    int stuck = 0;
    std::string first;
    const char *docs[] = {R"({"id":"c","n":1})", R"({"id":"c","n":2})"};
    for (int i = 0; i < kChanges; ++i) {
        ASSERT_EQ(vault_cipher_save(uid.c_str(), docs[i % 2], nullptr), 0) << last_error();
        const int64_t r = revision(uid);
        if (r <= last) {
            if (!stuck++) first = "change " + std::to_string(i) + ": " + std::to_string(last) + " -> " + std::to_string(r);
        }
        last = std::max(last, r);
    }
    EXPECT_EQ(stuck, 0) << "of " << kChanges << " changes did not move the revision; first " << first;
}

// A lock file stamped an hour ahead of the clock (a killed writer, a hand
// edit) is the floor: each kind of change moves the revision up from it.
TEST_F(WholeSecondsTest, RevisionAheadOfTheClockStaysTheFloor) {
    const std::string uid = make_user();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c"})", nullptr), 0);
    const fs::path lock = user_dir(uid) / ".lock";
    const timespec ahead{std::time(nullptr) + 3600, 0};
    const timespec times[2] = {ahead, ahead};
    ASSERT_EQ(utimensat(AT_FDCWD, lock.c_str(), times, 0), 0) << std::strerror(errno);
    int64_t last = revision(uid);
    ASSERT_EQ(last, static_cast<int64_t>(ahead.tv_sec) * 1000);
    const char *u = uid.c_str();
    struct Change {
        const char *name;
        std::function<int32_t()> call;
    };
    const Change changes[] = {
        {"cipher save", [u] { return vault_cipher_save(u, R"({"id":"c","n":2})", nullptr); }},
        {"move to trash", [u] { return vault_cipher_delete(u, "c", 0); }},
        {"restore", [u] { return vault_cipher_restore_from_trash(u, "c"); }},
        {"folder save", [u] { return vault_folder_save(u, R"({"id":"f","name":"F"})", nullptr); }},
        {"cipher save again", [u] { return vault_cipher_save(u, R"({"id":"c","n":3})", nullptr); }},
        {"erase", [u] { return vault_cipher_delete(u, "c", 1); }},
    };
    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.call(), 0) << last_error();
        const int64_t r = revision(uid);
        EXPECT_GT(r, last);
        last = std::max(last, r);
    }
}

// A file moved to trash at S.6 is stamped S. At S+1.3 it has been there
// 0.7 s: a purge of what is older than a second keeps it (measured from the
// stamp it would be 1.3 s), and erases it once a second has surely passed.
TEST_F(WholeSecondsTest, PurgeErasesOnlyWhatIsSurelyOldEnough) {
    const std::string uid = make_user();
    constexpr int kRounds = 4;  // a round a loaded machine overran is run again
    int decided = 0;
    for (int round = 0; round < kRounds && decided == 0; ++round) {
        SCOPED_TRACE(round);
        const std::string id = "c" + std::to_string(round);
        ASSERT_EQ(vault_cipher_save(uid.c_str(), ("{\"id\":\"" + id + "\"}").c_str(), nullptr), 0) << last_error();
        const double start = secs(now());
        const double s = std::floor(start);
        sleep_until(start - s < 0.6 ? s + 0.6 : s + 1.6);
        const double a = secs(now());
        ASSERT_EQ(vault_cipher_delete(uid.c_str(), id.c_str(), 0), 0) << last_error();
        const double b = secs(now());
        sleep_until(std::floor(b) + 1.3);
        const double c = secs(now());
        uint32_t n = 99;
        ASSERT_EQ(vault_trash_purge(uid.c_str(), 1, &n), 0) << last_error();
        const double d = secs(now());
        // Decided only when the move surely happened less than a second
        // before the purge ended, and the stamp's second more than a second
        // before it began.
        if (std::floor(a) == std::floor(b) && d - a < 1.0 && c - std::floor(b) > 1.0) {
            ++decided;
            EXPECT_EQ(n, 0u) << "erased after " << (c - a) << " s in trash";
            EXPECT_TRUE(fs::exists(cipher_file(uid, id, true)));
        }
        // Two seconds past the stamp's second it is surely older than one.
        sleep_until(std::floor(b) + 2.1);
        n = 99;
        ASSERT_EQ(vault_trash_purge(uid.c_str(), 1, &n), 0) << last_error();
        EXPECT_EQ(n, 1u);
        EXPECT_FALSE(fs::exists(cipher_file(uid, id, true)));
    }
    if (decided == 0) GTEST_SKIP() << "no round ran within its window (" << kRounds << " tried)";
}

}  // namespace

int main(int argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--coarse-stamps") == 0)
            g_shim = true;
        else
            argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    argc = kept;
    if (const char *s = getenv("VSHIM_STAT_SECONDS"); s && *s) g_shim = true;
    if (g_shim) {
        if (int rc = vt::run_under_shim("test_whole_seconds", argv, VSHIM_LIBRARY, {"VSHIM_STAT_SECONDS=1"}))
            return rc;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
