// The library in a child forked while other threads are inside its calls:
// threads of the parent write, hold locks, look up and sync in a loop while
// the main thread forks, and each child makes calls of its own on the same
// users and exits with a status that names the first call that failed. A
// child that does not end in time is killed and reported as hung: a guard
// against a child blocked for ever on a lock, not a measure of speed.
#include "support.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using namespace vt;

// The sanitizers' allocators are not safe to fork from while another thread
// allocates: AddressSanitizer's (g++ 12's runtime) takes a lock of its own
// in malloc and has no fork handler, and ThreadSanitizer's (clang 14's)
// refills a size class under a lock of its region that a child can find
// taken (seen: a child waiting in SizeClassAllocator64::GetFromAllocator,
// inside its first allocation). A child forked then blocks whatever the
// library does, so the busy loads skip there; the plain run covers them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VT_FORK_UNSAFE_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VT_FORK_UNSAFE_MALLOC 1
#endif
#endif

namespace {

constexpr int kForks = 60;
constexpr int kThreads = 6;
constexpr int kUsers = 3;
constexpr int kThreadRounds = 200000;  // a worker's loop ends with the forks, or here
constexpr int kWaitTries = 1000;       // 1000 x 10 ms: the hang guard of one child
constexpr int kHungEnough = 3;         // forks stop after this many hung children

// One load: what a worker thread of the parent does in round i, and the
// calls a child makes, each a step whose number becomes its exit status
// when it fails.
struct Load {
    const char *name;
    std::function<int32_t(const std::vector<std::string> &users, int worker, int round)> work;
    std::vector<std::function<bool(const std::string &uid)>> child_steps;
};

void PrintTo(const Load &load, std::ostream *os) { *os << load.name; }

bool ok01(int32_t rc) { return rc == 0 || rc == 1; }

int32_t write_round(const std::vector<std::string> &users, int worker, int round) {
    const std::string &uid = users[static_cast<std::size_t>(worker) % users.size()];
    const char *u = uid.c_str();
    const std::string id = "w" + std::to_string(worker);
    switch (round % 8) {
    case 0: return vault_cipher_save(u, ("{\"id\":\"" + id + "\",\"r\":" + std::to_string(round) + "}").c_str(), nullptr);
    case 1: return ok01(vault_cipher_delete(u, id.c_str(), 0)) ? 0 : -1;
    case 2: return ok01(vault_cipher_restore_from_trash(u, id.c_str())) ? 0 : -1;
    case 3: return vault_folder_save(u, ("{\"id\":\"f" + id + "\",\"name\":\"n\"}").c_str(), nullptr);
    case 4: return vault_trash_purge(u, 0, nullptr);
    case 5: {
        // A hold through the interface by a thread that never forks: no
        // child may keep it.
        if (vault_user_lock(u) != 0) return -1;
        return vault_user_unlock(u);
    }
    case 6: {
        char *text = nullptr;
        std::size_t n = 0;
        const int32_t rc = vault_cipher_list_json_alloc(u, 1, &text, &n);
        vault_free(text);
        return rc;
    }
    default: {
        int64_t rev = 0;
        char uuid[VAULT_ID_BUFFER_SIZE];
        return vault_user_get_revision(u, &rev) == 0 && vs_uuid_generate(uuid) == 0 ? 0 : -1;
    }
    }
}

int32_t index_round(const std::vector<std::string> &users, int worker, int round) {
    const std::string &uid = users[static_cast<std::size_t>(worker) % users.size()];
    switch (round % 3) {
    case 0: {
        char id[VAULT_ID_BUFFER_SIZE];
        const std::string email = "u" + std::to_string(worker % kUsers) + "@example.com";
        return vault_user_find_by_email(email.c_str(), id, nullptr, nullptr, nullptr);
    }
    case 1: {
        const std::string email = "r" + std::to_string(worker) + "-" + std::to_string(round) + "@example.com";
        return vault_user_create(email.c_str(), "h", 1, "k", nullptr);
    }
    default: {
        char *text = nullptr;
        std::size_t n = 0;
        const int32_t rc = vault_sync_generate_json_alloc(uid.c_str(), &text, &n);
        vault_free(text);
        return rc;
    }
    }
}

const std::vector<std::function<bool(const std::string &)>> kWriteSteps = {
    [](const std::string &u) { return vault_cipher_save(u.c_str(), R"({"id":"child"})", nullptr) == 0; },
    [](const std::string &u) { return vault_cipher_delete(u.c_str(), "child", 0) == 0; },
    [](const std::string &u) { return vault_trash_purge(u.c_str(), 0, nullptr) == 0; },
    [](const std::string &u) { return vault_folder_save(u.c_str(), R"({"id":"fc","name":"c"})", nullptr) == 0; },
    [](const std::string &u) { return vault_user_lock(u.c_str()) == 0 && vault_user_unlock(u.c_str()) == 0; },
    [](const std::string &u) {
        int64_t rev = 0;
        return vault_user_get_revision(u.c_str(), &rev) == 0 && rev > 0;
    },
    [](const std::string &) {
        char uuid[VAULT_ID_BUFFER_SIZE];
        return vs_uuid_generate(uuid) == 0;
    },
};

const std::vector<std::function<bool(const std::string &)>> kIndexSteps = {
    [](const std::string &) {
        char id[VAULT_ID_BUFFER_SIZE];
        return vault_user_find_by_email("u0@example.com", id, nullptr, nullptr, nullptr) == 0;
    },
    [](const std::string &u) {
        char *text = nullptr;
        std::size_t n = 0;
        const bool ok = vault_sync_generate_json_alloc(u.c_str(), &text, &n) == 0;
        vault_free(text);
        return ok;
    },
    [](const std::string &u) {
        char id[VAULT_ID_BUFFER_SIZE];
        const std::string email = "child-" + std::to_string(getpid()) + "-" + u + "@example.com";
        return vault_user_create(email.c_str(), "h", 1, "k", id) == 0;
    },
};

class ForkTest : public StoreTest, public ::testing::WithParamInterface<Load> {};

TEST_P(ForkTest, ChildOfABusyProcessRuns) {
    const Load &load = GetParam();
#ifdef VT_FORK_UNSAFE_MALLOC
    GTEST_SKIP() << "the sanitizer's allocator blocks a child forked while another thread allocates";
#endif
    // What the parent's busy threads own on their stacks is lost in a child
    // that does not have them, and valgrind's leak check of every child
    // reports it; the plain run covers this case.
    if (const char *pre = std::getenv("LD_PRELOAD"); pre && std::strstr(pre, "vgpreload"))
        GTEST_SKIP() << "under valgrind a child reports the blocks of the parent's other threads as lost";
    std::vector<std::string> users;
    for (int i = 0; i < kUsers; ++i) users.push_back(make_user("u" + std::to_string(i) + "@example.com"));

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::string> first_failure(kThreads);
    std::vector<std::thread> threads;
    for (int w = 0; w < kThreads; ++w) {
        threads.emplace_back([&, w] {
            for (int i = 0; i < kThreadRounds && !stop.load(); ++i) {
                if (load.work(users, w, i) < 0 && failures.fetch_add(1) == 0) first_failure[static_cast<std::size_t>(w)] = last_error();
            }
        });
    }
    // From here on nothing returns early: the threads are stopped and joined
    // and every child is waited for, whatever the checks find.
    int hung = 0;
    std::vector<std::string> failed;
    for (int f = 0; f < kForks && hung < kHungEnough; ++f) {
        const pid_t pid = fork();
        if (pid < 0) {
            ADD_FAILURE() << "fork: " << std::strerror(errno);
            break;
        }
        if (pid == 0) {
            int step = 0;
            for (const std::string &u : users)
                for (const auto &s : load.child_steps) {
                    ++step;
                    if (!s(u)) _exit(step);
                }
            _exit(0);
        }
        int status = 0;
        pid_t got = 0;
        for (int t = 0; t < kWaitTries && (got = waitpid(pid, &status, WNOHANG)) == 0; ++t) usleep(10000);
        if (got == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ++hung;
            continue;
        }
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed.push_back("fork " + std::to_string(f) + ": status " + std::to_string(status));
    }
    stop = true;
    for (auto &t : threads) t.join();

    EXPECT_EQ(hung, 0) << "children hung (the forks stop at " << kHungEnough << ")";
    EXPECT_TRUE(failed.empty()) << failed.size() << " children failed a call; first " << failed.front();
    std::string first;
    for (const auto &f : first_failure)
        if (first.empty()) first = f;
    EXPECT_EQ(failures.load(), 0) << "calls of the parent's threads failed; first: " << first;
    // The parent's own writers go on after its children: none kept a lock.
    for (const std::string &u : users) {
        SCOPED_TRACE(u);
        EXPECT_EQ(vault_cipher_save(u.c_str(), R"({"id":"after"})", nullptr), 0) << last_error();
        EXPECT_EQ(vault_user_lock(u.c_str()), 0) << last_error();
        EXPECT_EQ(vault_user_unlock(u.c_str()), 0) << last_error();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Loads, ForkTest,
    ::testing::Values(Load{"writes_holds_revisions", &write_round, kWriteSteps},
                      Load{"lookups_registrations_syncs", &index_round, kIndexSteps}),
    [](const ::testing::TestParamInfo<Load> &p) { return std::string(p.param.name); });

// The thread that forks keeps its holds in the child, as the header says:
// the child inherits the lock, and the lock ends only when both have let
// it go. A writer in a third process waits for both.
TEST_F(StoreTest, ChildInheritsTheForkingThreadsHold) {
    const std::string uid = make_user();
    ASSERT_EQ(vault_user_lock(uid.c_str()), 0) << last_error();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        char c;
        while (read(go[0], &c, 1) < 0 && errno == EINTR) {
        }
        // Released here after the parent's release: only now may others lock.
        _exit(vault_user_unlock(uid.c_str()) == 0 ? 0 : 1);
    }
    close(go[0]);
    EXPECT_EQ(vault_user_unlock(uid.c_str()), 0);
    // The child still holds it: a try from an open file of our own fails.
    const fs::path lock = user_dir(uid) / ".lock";
    int fd = open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1) << "the child's inherited hold ended with the parent's";
    close(go[1]);
    int status = 0;
    pid_t got = 0;
    for (int t = 0; t < kWaitTries && (got = waitpid(child, &status, WNOHANG)) == 0; ++t) usleep(10000);
    if (got == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ADD_FAILURE() << "child hung";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << std::strerror(errno);
    close(fd);
}

}  // namespace
