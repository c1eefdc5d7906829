// The e-mail index and its on-disk part (users/.store/emails): an e-mail is
// never registered twice, whether the registrations race in threads or in
// processes, whatever a process keeps in memory, and a registration killed
// at any point never leaves the on-disk part trusted over a user it lacks.
#include "support.h"
#include "common/workers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

using namespace vt;

namespace {

class EmailIndexTest : public StoreTest {
protected:
    void TearDown() override {
        vault_storage_set_cache_limit(VAULT_STORAGE_CACHE_DEFAULT_LIMIT);
        vault_storage_set_index_limit(VAULT_STORAGE_INDEX_DEFAULT_LIMIT);
        StoreTest::TearDown();
    }

    // The user directories whose profile carries the e-mail (as text).
    std::vector<std::string> holders(const std::string &email) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (auto &e : fs::directory_iterator(root_ / "users", ec)) {
            const std::string n = e.path().filename().string();
            if (n[0] == '.' || !fs::exists(e.path() / "profile.json")) continue;
            if (slurp(e.path() / "profile.json").find("\"email\":\"" + email + "\"") != std::string::npos)
                out.push_back(n);
        }
        return out;
    }

    // Every lookup of the e-mails in a fresh process with caching off: what
    // the files say.
    std::string scanned(const std::vector<std::string> &emails) {
        return output_from_child([&](int fd) {
            vault_storage_set_cache_limit(0);
            const std::string text = lookups(emails);
            if (write(fd, text.data(), text.size()) < 0) _exit(3);
        });
    }

    static std::string lookups(const std::vector<std::string> &emails) {
        std::string out;
        for (const auto &e : emails) {
            char id[VAULT_ID_BUFFER_SIZE] = "-";
            out += e + " " + std::to_string(vault_user_find_by_email(e.c_str(), id, nullptr, nullptr, nullptr)) +
                   " " + id + "\n";
        }
        return out;
    }
};

// vault_user_set_credentials reads numbers as written where the lookup
// parses strictly: it can turn a profile the lookup passed over into one it
// finds. The index (in memory and on disk) must see that, or the e-mail is
// not found and can be registered a second time.
TEST_F(EmailIndexTest, CredentialsThatMakeAProfileFindableMoveTheIndex) {
    const std::string uid = make_user("nine@example.com");
    char id[VAULT_ID_BUFFER_SIZE] = "";
    ASSERT_EQ(vault_user_find_by_email("nine@example.com", id, nullptr, nullptr, nullptr), 0);
    // A number no strict parse takes (it overflows a double): the lookup
    // passes over the profile, the credentials edit does not.
    const fs::path profile = user_dir(uid) / "profile.json";
    std::string text = slurp(profile);
    const std::size_t at = text.find("\"kdfIterations\":600000");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 22, "\"kdfIterations\":1e400");
    ASSERT_EQ(vs_atomic_write(profile.c_str(), text.data(), text.size()), 0) << last_error();
    ASSERT_EQ(vault_user_find_by_email("nine@example.com", id, nullptr, nullptr, nullptr), 1)
        << "the lookup passes over a profile that does not parse";
    ASSERT_EQ(vault_user_set_credentials(uid.c_str(), "h2", 7, "k2"), 0) << last_error();
    uint32_t kdf = 0;
    std::memset(id, 0, sizeof id);
    EXPECT_EQ(vault_user_find_by_email("nine@example.com", id, &kdf, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(id), uid);
    EXPECT_EQ(kdf, 7u);
    char again[VAULT_ID_BUFFER_SIZE] = "";
    EXPECT_EQ(vault_user_create("nine@example.com", "h", 1, "k", again), 1) << "registered twice as " << again;
    EXPECT_EQ(holders("nine@example.com").size(), 1u);
}

// Registrations of one e-mail that race, from threads, from processes and
// from both: exactly one succeeds, and one user carries the e-mail.
TEST_F(EmailIndexTest, OneEmailRacedFromThreadsAndProcessesIsRegisteredOnce) {
    struct Case {
        const char *what;
        int threads, processes;
    } cases[] = {{"threads", 8, 0}, {"processes", 0, 6}, {"both", 4, 4}};
    int round = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string email = "race" + std::to_string(round++) + "@example.com";
        // Another user first, so that the on-disk part exists and is sealed.
        make_user("other" + std::to_string(round) + "@example.com");
        auto out = run_workers(root_, c.threads, c.processes, [&](int) {
            char id[VAULT_ID_BUFFER_SIZE] = "";
            const int32_t rc = vault_user_create(email.c_str(), "h", 1, "k", id);
            return Outcome{rc == 0 || rc == 1 ? "" : "rc " + std::to_string(rc), {std::to_string(rc)}};
        });
        int zeros = 0;
        for (const Outcome &o : out) {
            EXPECT_EQ(o.error, "");
            for (const auto &l : o.lines) zeros += l == "0";
        }
        EXPECT_EQ(zeros, 1);
        EXPECT_EQ(holders(email).size(), 1u);
        EXPECT_EQ(vault_user_exists(email.c_str()), 1);
    }
}

// A registration killed at any point leaves the on-disk part either
// invalid (rebuilt by the next writer) or complete: a lookup through it
// (no in-memory index) finds what the scan finds, and each e-mail that a
// profile carries is refused afterwards.
TEST_F(EmailIndexTest, AKilledRegistrationNeverLeavesTheOnDiskPartTrustedOverAMissingUser) {
    make_user("seed@example.com");
    std::mt19937 rng(12345);
    constexpr int kRounds = 24;
    std::vector<std::string> emails = {"seed@example.com"};
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const pid_t child = fork();
        if (child == 0) {
            for (int i = 0; i < 50; ++i) {
                const std::string e = "k" + std::to_string(round) + "-" + std::to_string(i) + "@example.com";
                vault_user_create(e.c_str(), "h", 1, "k", nullptr);
            }
            _exit(0);
        }
        ASSERT_GT(child, 0);
        std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 20000));
        kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        for (int i = 0; i < 50; ++i)
            emails.push_back("k" + std::to_string(round) + "-" + std::to_string(i) + "@example.com");
        // Through the on-disk part where it is valid, no in-memory index.
        vault_storage_cache_drop();
        ASSERT_EQ(vault_storage_set_index_limit(0), 0);
        const std::string disk = lookups(emails);
        const std::string files = scanned(emails);
        ASSERT_EQ(disk, files);
    }
    // Every e-mail a profile carries is refused, and none is held twice.
    for (const auto &e : emails) {
        const auto held = holders(e);
        ASSERT_LE(held.size(), 1u) << e;
        if (held.empty()) continue;
        EXPECT_EQ(vault_user_create(e.c_str(), "h", 1, "k", nullptr), 1) << e;
    }
}

}  // namespace
