// The e-mail index and its on-disk part (users/.store/emails): an e-mail is
// never registered twice, whether the registrations race in threads or in
// processes, whatever a process keeps in memory, and a registration killed
// at any point never leaves the on-disk part trusted over a user it lacks.
#include "support.h"
#include "common/heap_view.h"
#include "common/workers.h"

#include <malloc.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <random>
#include <thread>

using namespace vt;

namespace {

// Replaced by a rename, as every writer replaces a file.
void replace_file(const fs::path &p, const std::string &bytes) {
    ASSERT_EQ(vs_atomic_write(p.c_str(), bytes.data(), bytes.size()), 0) << last_error();
}

std::string new_id() {
    char id[VAULT_ID_BUFFER_SIZE] = {};
    EXPECT_EQ(vs_uuid_generate(id), 0);
    return id;
}

std::string profile_text(const std::string &id, const std::string &email, const std::string &hash,
                         uint64_t kdf, const std::string &key) {
    return "{\"id\":\"" + id + "\",\"email\":\"" + email + "\",\"masterPasswordHash\":\"" + hash +
           "\",\"kdfIterations\":" + std::to_string(kdf) + ",\"protectedKey\":\"" + key + "\"}";
}

// Every output of each lookup, as one line.
std::string full_lookups(const std::vector<std::string> &emails) {
    std::string out;
    for (const auto &e : emails) {
        char id[VAULT_ID_BUFFER_SIZE] = "-";
        char hash[VAULT_HASH_BUFFER_SIZE] = "-";
        char key[VAULT_KEY_BUFFER_SIZE] = "-";
        uint32_t kdf = 7;
        // A known message first: a found lookup leaves the one it finds
        // before it, or none, never one from another history.
        EXPECT_EQ(vault_user_find_by_email("", nullptr, nullptr, nullptr, nullptr), -1);
        const int32_t rc = vault_user_find_by_email(e.c_str(), id, &kdf, hash, key);
        out += e + " " + std::to_string(rc) + " " + id + " " + std::to_string(kdf) + " " + hash + " " + key + " " + last_error() + "\n";
    }
    return out;
}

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

// The in-memory index of a store of many users costs at most 100 bytes a
// user by the allocator's count (what dropping it gives back): no user's
// login material, names and e-mails in compact form.
TEST_F(EmailIndexTest, InMemoryIndexHoldsAtMostAHundredBytesAUser) {
    if (heap_count_blind()) GTEST_SKIP() << "the allocator of a sanitizer or of valgrind is not the one mallinfo2 counts";
    constexpr int kUsers = 20000;
    const std::string hash(100, 'h'), key(300, 'k');
    std::vector<std::string> emails;
    for (int i = 0; i < kUsers; ++i) {
        const std::string id = new_id();
        const fs::path dir = user_dir(id);
        ASSERT_TRUE(fs::create_directory(dir)) << dir;
        emails.push_back("user" + std::to_string(i) + "@example.com");
        spit(dir / "profile.json", profile_text(id, emails.back(), hash, 600000, key));
    }
    vault_storage_cache_drop();
    // The first lookups may be answered from the on-disk part; the index is
    // built in memory by the ones that follow, and its recent hits filled.
    for (int i = 0; i < 3000; ++i) {
        char id[VAULT_ID_BUFFER_SIZE] = {};
        ASSERT_EQ(vault_user_find_by_email(emails[(i * 7919) % kUsers].c_str(), id, nullptr, nullptr, nullptr), 0)
            << last_error();
    }
    ASSERT_EQ(vault_user_find_by_email("nobody@example.com", nullptr, nullptr, nullptr, nullptr), 1);
    malloc_trim(0);
    const int64_t before = heap_in_use();
    vault_storage_cache_drop();
    const int64_t held = before - heap_in_use();
    RecordProperty("bytes_per_user", std::to_string(held / kUsers));
    EXPECT_GT(held, int64_t(kUsers) * 32) << "no in-memory index was built: held " << held;
    EXPECT_LE(held, int64_t(kUsers) * 100) << "held " << held << ", " << held / kUsers << " a user";
}

// A hit whose login material the index does not keep (beyond its recent
// hits) reads the profile: every output is the scan's (the name's first 36
// bytes, kdfIterations' low 32 bits, the hash cut to 127 bytes, the key to
// 511), before and after profiles change behind the library's back, for
// names in the compact form and others.
TEST_F(EmailIndexTest, HitsBeyondTheRecentOnesGiveTheScansOutputs) {
    constexpr int kUsers = 1500;
    const std::string hash(200, 'h'), key(600, 'k');
    std::vector<std::string> emails, ids;
    for (int i = 0; i < kUsers; ++i) {
        std::string id = new_id();
        if (i % 97 == 1) id = "user-" + std::to_string(i) + "-with-a-name-that-is-longer-than-36-bytes";
        if (i % 89 == 2)
            std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::toupper(c); });
        ASSERT_TRUE(fs::create_directory(user_dir(id))) << id;
        emails.push_back("User" + std::to_string(i) + "@Example.com");
        ids.push_back(id);
        spit(user_dir(id) / "profile.json",
             profile_text(id, emails.back(), hash + std::to_string(i), (uint64_t(1) << 32) + i, key + std::to_string(i)));
    }
    // The last ones first: they are still recent hits from the step before.
    std::vector<std::string> asked(emails.end() - 40, emails.end());
    asked.insert(asked.end(), emails.begin(), emails.end());
    asked.push_back("nobody@example.com");
    auto changed = [&](int i, const std::string &tag) {
        replace_file(user_dir(ids[i]) / "profile.json",
                     profile_text(ids[i], emails[i], tag + hash, 1000 + i, tag + key));
    };
    struct Step {
        const char *what;
        std::function<void()> change;
    } steps[] = {
        {"first lookups", [] {}},
        {"again: the first ones are no recent hits now", [] {}},
        {"profiles replaced, recent hits and others",
         [&] {
             for (int i : {0, 1, 2, 700, kUsers - 2, kUsers - 1}) changed(i, "new");
         }},
        {"a profile removed, another made unreadable",
         [&] {
             fs::remove(user_dir(ids[3]) / "profile.json");
             replace_file(user_dir(ids[4]) / "profile.json", "{\"email\":");
             // As a writer of the library moves it: every profile is checked.
             replace_file(root_ / "users" / ".stamp", "1");
         }},
        {"replaced again", [&] { changed(0, "third"); }},
    };
    // Every lookup goes through the index, so that its recent hits turn
    // over; the scan (a read of every profile before the match) checks
    // every eighth of them, every changed user and the first and last ones.
    std::vector<std::size_t> checked;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        // Position i >= 40 asks for user i - 40; the 40 before it are the
        // last users, among them the changed kUsers - 2 and kUsers - 1.
        const bool ends = i < 48 || i + 1 == asked.size();
        const bool changed_user = i == 40 + 700;
        if (ends || changed_user || i % 8 == 0) checked.push_back(i);
    }
    std::vector<std::string> checked_emails;
    for (std::size_t i : checked) checked_emails.push_back(asked[i]);
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        st.change();
        const std::string indexed = full_lookups(asked);
        const std::string files = output_from_child([&](int fd) {
            vault_storage_set_cache_limit(0);
            const std::string text = full_lookups(checked_emails);
            if (write(fd, text.data(), text.size()) < 0) _exit(3);
        });
        // Line by line, so that a difference shows as the lookup it is.
        const auto all = split_lines(indexed), want = split_lines(files);
        ASSERT_EQ(all.size(), asked.size());
        ASSERT_EQ(want.size(), checked.size());
        std::vector<std::string> got;
        for (std::size_t i : checked) got.push_back(all[i]);
        int differences = 0;
        for (std::size_t i = 0; i < got.size() && differences < 3; ++i)
            if (got[i] != want[i]) {
                ++differences;
                ADD_FAILURE() << "indexed: " << got[i].substr(0, 60) << " ... " << got[i].substr(got[i].size() - std::min<std::size_t>(got[i].size(), 160)) << "\nscanned: " << want[i].substr(want[i].size() - std::min<std::size_t>(want[i].size(), 160));
            }
        ASSERT_EQ(differences, 0);
        // The case's premise: the outputs are cut, and long names too.
        const std::string one = full_lookups({emails[10]});
        EXPECT_NE(one.find(" 10 " + std::string(127, 'h') + " " + std::string(511, 'k') + " "), std::string::npos) << one;
    }
    EXPECT_NE(full_lookups({emails[1]}).find(" 0 user-1-with-a-name-that-is-longer-th 1001 newh"), std::string::npos);
}

}  // namespace
