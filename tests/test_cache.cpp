// The caches (e-mail index and sync documents): every read through them
// equals the read of a process with caching off, after writes of the
// library, of other processes and of programs that rename or remove files
// behind its back. Run twice by CTest: as is, and with every stat result cut
// to whole seconds by the preload shim (--coarse-stamps), as on a file
// system that keeps only seconds.
#include "shim/preload.h"
#include "support.h"
#include "common/heap_view.h"
#include "layout.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <random>
#include <thread>

using namespace vt;

namespace {

bool g_coarse = false;

// Everything a caller reads through the caches, as one text: each user's
// sync document (uncapped and capped) and each e-mail's lookup, with
// results, out-arguments and the last-error buffer after the call.
std::string reads(const fs::path &root, const std::vector<std::string> &emails) {
    std::vector<std::string> uids;
    std::error_code ec;
    for (auto &e : fs::directory_iterator(root / "users", ec)) {
        std::string n = e.path().filename().string();
        if (n[0] != '.') uids.push_back(n);
    }
    std::sort(uids.begin(), uids.end());
    uids.push_back("no-such-user");
    std::string out;
    for (const auto &uid : uids) {
        vs_error("sentinel");
        char *text = nullptr;
        size_t len = 0;
        int rc = vault_sync_generate_json_alloc(uid.c_str(), &text, &len);
        out += "sync_alloc " + uid + " " + std::to_string(rc) + " " +
               (rc == 0 ? std::string(text, len) : "") + " | " + last_error() + "\n";
        vault_free(text);
        vs_error("sentinel");
        const char *capped = vault_sync_generate_json(uid.c_str());
        out += "sync " + uid + " " + (capped ? capped : "(null)") + " | " + last_error() + "\n";
    }
    for (const auto &email : emails) {
        char id[VAULT_ID_BUFFER_SIZE] = "-", hash[VAULT_HASH_BUFFER_SIZE] = "-",
             key[VAULT_KEY_BUFFER_SIZE] = "-";
        uint32_t kdf = 12345;
        vs_error("sentinel");
        int rc = vault_user_find_by_email(email.c_str(), id, &kdf, hash, key);
        out += "find " + email + " " + std::to_string(rc) + " " + id + " " + std::to_string(kdf) +
               " " + hash + " " + key + " | " + last_error() + "\n";
        vs_error("sentinel");
        rc = vault_user_exists(email.c_str());
        out += "exists " + email + " " + std::to_string(rc) + " | " + last_error() + "\n";
    }
    return out;
}

// The same reads in a fresh process with caching off: what the files say.
std::string reference(const fs::path &root, const std::vector<std::string> &emails) {
    return output_from_child([&](int fd) {
        vault_storage_set_cache_limit(0);
        std::string text = reads(root, emails);
        for (std::size_t at = 0; at < text.size();) {
            ssize_t n = write(fd, text.data() + at, text.size() - at);
            if (n <= 0) _exit(3);
            at += static_cast<std::size_t>(n);
        }
    });
}

// The first line where two read texts differ (for a readable failure).
std::string first_difference(const std::string &a, const std::string &b) {
    std::istringstream x(a), y(b);
    std::string l, m;
    while (true) {
        bool more_x = static_cast<bool>(std::getline(x, l));
        bool more_y = static_cast<bool>(std::getline(y, m));
        if (!more_x && !more_y) return "";
        if (!more_x || !more_y || l != m)
            return "cached:    " + (more_x ? l.substr(0, 400) : "(end)") +
                   "\nuncached:  " + (more_y ? m.substr(0, 400) : "(end)");
    }
}

// Replaces a file the way the library does: a temporary sibling renamed
// over it, so that only the directory stamps show the change.
void replace_file(const fs::path &p, const std::string &bytes) {
    ASSERT_EQ(vs_atomic_write(p.c_str(), bytes.data(), bytes.size()), 0) << last_error();
}

std::string cipher_json(const std::string &id, int k) {
    return "{\"id\":\"" + id + "\",\"type\":1,\"name\":\"2.item" + std::to_string(k) +
           "|x\",  \"notes\" : [1, 2 ,3]}";
}

// Time for the stamps just moved to grow older than the file system's
// granularity, so that the next read is served from the cache unchecked.
// With whole seconds, instead the start of a fresh second: what follows
// falls into one second, where a stamp alone cannot tell two changes apart.
void settle() {
    if (!g_coarse) {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        return;
    }
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto into = now % std::chrono::seconds(1);
    std::this_thread::sleep_for(std::chrono::seconds(1) - into + std::chrono::milliseconds(20));
}

// A rewrite in place by another program: no rename, no directory stamp moves.
void write_in_place(const fs::path &p, const std::string &bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Read system calls this process has made so far.
long read_calls() {
    std::istringstream in(slurp("/proc/self/io"));
    std::string word;
    long n = -1;
    while (in >> word)
        if (word == "syscr:") in >> n;
    return n;
}

class CacheTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        alice_ = make_user("alice@example.com", "ha", 100, "ka");
        bob_ = make_user("Bob@Example.com", "hb", 200, "kb");
        for (int i = 0; i < 6; ++i) {
            std::string id = "c" + std::to_string(i);
            ASSERT_EQ(vault_cipher_save(alice_.c_str(), cipher_json(id, i).c_str(), nullptr), 0);
            ASSERT_EQ(vault_cipher_save(bob_.c_str(), cipher_json(id, i).c_str(), nullptr), 0);
        }
        ASSERT_EQ(vault_folder_save(alice_.c_str(), R"({"id":"f1","name":"2.a|b"})", nullptr), 0);
        ASSERT_EQ(vault_folder_save(alice_.c_str(), R"({"id":"f2","name":"2.c|d"})", nullptr), 0);
        // The e-mails a change moves to come first: a lookup of the old one
        // would re-read the changed profile and hide a stale index.
        emails_ = {"carol@example.com", "dave@example.com", "new0@example.com",  "new1@example.com",
                   "alice@example.com", "ALICE@example.com", "bob@example.com", "nobody@example.org"};
    }

    void expect_same_reads(const std::string &what) {
        std::string cached = reads(root_, emails_);
        std::string files = reference(root_, emails_);
        EXPECT_EQ(cached, files) << what << "\n" << first_difference(cached, files);
    }

    // A profile as registration writes it, with another e-mail or secrets.
    std::string profile_with(const std::string &uid, const std::string &email, const std::string &hash,
                             int kdf) {
        std::string p = slurp(user_dir(uid) / "profile.json");
        auto field = [&](const std::string &name, const std::string &value, bool quoted) {
            std::size_t at = p.find("\"" + name + "\":");
            ASSERT_NE(at, std::string::npos);
            at += name.size() + 3;
            std::size_t end = quoted ? p.find('"', at + 1) + 1 : p.find(',', at);
            p.replace(at, end - at, quoted ? "\"" + value + "\"" : value);
        };
        field("email", email, true);
        field("masterPasswordHash", hash, true);
        field("kdfIterations", std::to_string(kdf), false);
        return p;
    }

    std::string alice_, bob_;
    std::vector<std::string> emails_;
};

// Each change runs twice: once on caches served unchecked (after settle),
// once right after a cached read, within the granularity of the stamps.
TEST_F(CacheTest, EveryChangeIsSeenByTheNextRead) {
    struct Case {
        const char *what;
        std::function<void(int)> change;
    } cases[] = {
        {"cipher saved under a new id",
         [&](int k) {
             ASSERT_EQ(vault_cipher_save(alice_.c_str(), cipher_json("n" + std::to_string(k), k).c_str(),
                                         nullptr), 0);
         }},
        {"cipher replaced by a text of the same size",
         [&](int k) {
             ASSERT_EQ(vault_cipher_save(alice_.c_str(), cipher_json("c1", 7 + k).c_str(), nullptr), 0);
         }},
        {"cipher moved to trash", [&](int k) { ASSERT_EQ(vault_cipher_delete(alice_.c_str(), ("c" + std::to_string(k)).c_str(), 0), 0); }},
        {"cipher restored",
         [&](int k) {
             std::string id = "c" + std::to_string(2 + k);
             ASSERT_EQ(vault_cipher_delete(bob_.c_str(), id.c_str(), 0), 0);
             ASSERT_EQ(vault_cipher_restore_from_trash(bob_.c_str(), id.c_str()), 0);
         }},
        {"cipher erased", [&](int k) { ASSERT_EQ(vault_cipher_delete(bob_.c_str(), ("c" + std::to_string(4 + k)).c_str(), 1), 0); }},
        {"folder saved",
         [&](int k) {
             std::string f = R"({"id":"f1","name":"2.renamed)" + std::to_string(k) + R"(|x"})";
             ASSERT_EQ(vault_folder_save(alice_.c_str(), f.c_str(), nullptr), 0);
         }},
        {"folder deleted", [&](int k) { ASSERT_EQ(vault_folder_delete(alice_.c_str(), k ? "f2" : "f1"), 0); }},
        {"user registered",
         [&](int k) { make_user("new" + std::to_string(k) + "@example.com", "hn", 300 + k, "kn"); }},
        {"e-mail changed (profile replaced, stamp moved)",
         [&](int k) {
             replace_file(user_dir(bob_) / "profile.json",
                          profile_with(bob_, k ? "dave@example.com" : "carol@example.com", "hb", 200));
             replace_file(root_ / "users" / ".stamp", std::to_string(k));
         }},
        {"e-mail change killed between the profile and its last stamp",
         [&](int k) {
             replace_file(root_ / "users" / ".stamp", "changing " + bob_ + "\n");
             reads(root_, emails_);  // a process that looks in between
             replace_file(user_dir(bob_) / "profile.json",
                          profile_with(bob_, k ? "dave@example.com" : "carol@example.com", "hb", 200));
         }},
        {"secrets changed (profile replaced)",
         [&](int k) {
             replace_file(user_dir(alice_) / "profile.json",
                          profile_with(alice_, "alice@example.com", "h" + std::to_string(k), 900 + k));
         }},
        {"user deleted (renamed out of sight, then removed)",
         [&](int k) {
             std::string gone = k ? bob_ : alice_;
             fs::rename(user_dir(gone), root_ / "users" / ("." + gone + ".deleted"));
             fs::remove_all(root_ / "users" / ("." + gone + ".deleted"));
         }},
        {"cipher renamed into trash behind the library's back",
         [&](int k) {
             std::string id = "c" + std::to_string(k);
             fs::rename(cipher_file(bob_, id), cipher_file(bob_, id, true));
         }},
        {"cipher file removed behind the library's back",
         [&](int k) { fs::remove(cipher_file(alice_, "c" + std::to_string(3 + k))); }},
        {"a file that does not parse renamed in",
         [&](int k) { replace_file(cipher_file(alice_, "bad" + std::to_string(k)), "{not json"); }},
        {"folders.json removed (its read failure is the last message)",
         [&](int k) {
             fs::remove(user_dir(k ? bob_ : alice_) / "folders.json");
         }},
        {"profile replaced by one that does not parse",
         [&](int k) { replace_file(user_dir(k ? bob_ : alice_) / "profile.json", "{\"email\":"); }},
        {"a second profile with the same e-mail in another case",
         [&](int k) {
             std::string copy = "aaaa-copy-" + std::to_string(k);
             fs::create_directory(root_ / "users" / copy);
             replace_file(root_ / "users" / copy / "profile.json",
                          profile_with(alice_, k ? "ALICE@EXAMPLE.COM" : "alice@Example.com", "hc", 5));
         }},
        {"user directory without a profile",
         [&](int k) { fs::create_directory(root_ / "users" / ("empty-" + std::to_string(k))); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        reads(root_, emails_);
        settle();
        reads(root_, emails_);
        c.change(0);
        expect_same_reads(std::string(c.what) + ", on caches served unchecked");
        c.change(1);
        expect_same_reads(std::string(c.what) + ", right after a cached read");
    }
}

// The index under pressure (an in-memory budget smaller than the index, or
// none) answers from its on-disk part, users/.store/emails, or the scan,
// and the on-disk part changed behind the library's back (entries removed,
// stale, torn, pointing at another user's profile, a torn seal) is never
// served: the reads equal those of a process with caching off. The next
// writer repairs what was changed.
TEST_F(CacheTest, IndexUnderPressureAndATamperedOnDiskPartMatchAnUncachedProcess) {
    if (g_coarse)
        GTEST_SKIP() << "with whole-second stamps a change behind the library's back within the second of "
                        "the seal leaves users/ looking as sealed";
    // The root is made anew for every case.
    auto emails_dir = [&] { return root_ / "users" / ".store" / "emails"; };
    auto entry = [&](const std::string &email) {
        char name[17];
        vs::names::entry_name(vs::names::email_key(email), name);
        return emails_dir() / name;
    };
    const std::string gone = "00000000-0000-4000-8000-000000000000";
    struct Case {
        const char *what;
        std::function<void()> change;
        bool tampered;  // the on-disk part itself: the next writer must repair it
    } cases[] = {
        {"entry removed", [&] { fs::remove(entry("alice@example.com")); }, true},
        {"entry names a user that is gone", [&] { write_in_place(entry("alice@example.com"), gone + "\nend 1\n"); }, true},
        {"entry points at another user's profile",
         [&] { write_in_place(entry("alice@example.com"), bob_ + "\nend 1\n"); }, true},
        {"entry lists two users", [&] { write_in_place(entry("bob@example.com"), alice_ + "\n" + bob_ + "\nend 2\n"); }, true},
        {"entry torn", [&] { write_in_place(entry("bob@example.com"), bob_ + "\n"); }, true},
        {"entry empty", [&] { write_in_place(entry("bob@example.com"), ""); }, true},
        {"entry of an e-mail nobody has", [&] { write_in_place(entry("nobody@example.org"), bob_ + "\nend 1\n"); }, false},
        {"seal torn", [&] { write_in_place(emails_dir() / ".seal", "vault-email-index 1\nusers 1 2"); }, true},
        {"seal's sum wrong",
         [&] {
             std::string seal = slurp(emails_dir() / ".seal");
             ASSERT_GT(seal.size(), 30u);
             seal[25] = seal[25] == '1' ? '2' : '1';
             write_in_place(emails_dir() / ".seal", seal);
         }, true},
        {"the whole part removed", [&] { fs::remove_all(emails_dir()); }, true},
        {"profile replaced by one that does not parse",
         [&] { replace_file(user_dir(alice_) / "profile.json", "{\"email\":"); }, false},
        {"e-mail changed (profile replaced, stamp moved)",
         [&] {
             replace_file(user_dir(bob_) / "profile.json", profile_with(bob_, "carol@example.com", "hb", 200));
             replace_file(root_ / "users" / ".stamp", "1");
         }, false},
        {"a second profile with the same e-mail",
         [&] {
             fs::create_directory(root_ / "users" / "aaaa-copy");
             replace_file(root_ / "users" / "aaaa-copy" / "profile.json", profile_with(alice_, "ALICE@example.com", "hc", 5));
         }, false},
        {"user directory without a profile", [&] { fs::create_directory(root_ / "users" / "empty-0"); }, false},
        {"e-mail changed by the library", [&] { ASSERT_EQ(vault_user_set_email(bob_.c_str(), "dave@example.com"), 0); }, false},
        {"user deleted by the library", [&] { ASSERT_EQ(vault_user_delete(alice_.c_str()), 0); }, false},
    };
    for (uint64_t limit : {uint64_t(1), uint64_t(0)}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", index limit " + std::to_string(limit));
            TearDown();
            SetUp();
            ASSERT_EQ(vault_storage_set_index_limit(limit), 0);
            reads(root_, emails_);
            settle();
            reads(root_, emails_);
            c.change();
            expect_same_reads("after the change");
            expect_same_reads("read again");
            make_user("new1@example.com");
            expect_same_reads("after the next registration");
            if (c.tampered) {
                EXPECT_EQ(slurp(entry("alice@example.com")), alice_ + "\nend 1\n");
                EXPECT_EQ(slurp(entry("bob@example.com")), bob_ + "\nend 1\n");
            }
        }
    }
    vault_storage_set_index_limit(VAULT_STORAGE_INDEX_DEFAULT_LIMIT);
}

// A file rewritten in place keeps its name and the directory's stamps: the
// operator's refresh makes every process drop what it holds.
TEST_F(CacheTest, RefreshDropsWhatEveryProcessHolds) {
    reads(root_, emails_);
    settle();
    reads(root_, emails_);
    write_in_place(cipher_file(alice_, "c0"), cipher_json("c0", 99999));
    std::string p = slurp(user_dir(bob_) / "profile.json");
    std::size_t at = p.find("Bob@Example.com");
    ASSERT_NE(at, std::string::npos);
    p.replace(at, 15, "Rob@Example.com");
    write_in_place(user_dir(bob_) / "profile.json", p);
    emails_.push_back("rob@example.com");
    // Another process asks for the refresh.
    lines_from_child([&](int) { _exit(vault_storage_refresh() == 0 ? 0 : 4); });  // its status is checked
    expect_same_reads("after vault_storage_refresh in another process");
}

// Served from the cache, an unchanged vault is read without reading a file;
// the limit bounds what is kept, least recently used users first, and 0
// turns the caches off.
TEST_F(CacheTest, ServedReadsReadNoFileAndTheLimitEvictsTheLeastRecentlyUsed) {
    if (read_calls() < 0) GTEST_SKIP() << "no /proc/self/io";
    if (const char *pre = std::getenv("LD_PRELOAD"); pre && std::strstr(pre, "vgpreload"))
        GTEST_SKIP() << "valgrind's own reads count in /proc/self/io";
    // Reading the count itself takes read calls.
    long before = read_calls();
    const long own = read_calls() - before;
    auto sync_reads = [&](const std::string &uid) {
        long at = read_calls();
        char *t = nullptr;
        size_t n = 0;
        EXPECT_EQ(vault_sync_generate_json_alloc(uid.c_str(), &t, &n), 0) << last_error();
        vault_free(t);
        return read_calls() - at - own;
    };
    auto find_reads = [&](const char *email, int want) {
        long at = read_calls();
        EXPECT_EQ(vault_user_find_by_email(email, nullptr, nullptr, nullptr, nullptr), want);
        return read_calls() - at - own;
    };
    // Documents large enough that the limit below holds one, not two.
    const std::string notes(30000, 'n');
    for (const auto &uid : {alice_, bob_})
        ASSERT_EQ(vault_cipher_save(uid.c_str(), ("{\"id\":\"big\",\"notes\":\"" + notes + "\"}").c_str(), nullptr), 0);
    settle();
    if (g_coarse) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_GT(sync_reads(alice_), 0);
    EXPECT_EQ(sync_reads(alice_), 0);
    EXPECT_GT(find_reads("bob@example.com", 0), 0);
    EXPECT_EQ(find_reads("bob@example.com", 0), 0);
    EXPECT_EQ(find_reads("nobody@example.org", 1), 0);

    // Room for about one document: bob's sync pushes alice's out.
    char *t = nullptr;
    size_t len = 0;
    ASSERT_EQ(vault_sync_generate_json_alloc(alice_.c_str(), &t, &len), 0);
    vault_free(t);
    vault_storage_cache_drop();
    EXPECT_GT(find_reads("bob@example.com", 0), 0) << "the drop empties the index too";
    ASSERT_EQ(vault_storage_set_cache_limit(len + len / 4), 0);
    EXPECT_GT(sync_reads(alice_), 0);
    EXPECT_EQ(sync_reads(alice_), 0);
    EXPECT_GT(sync_reads(bob_), 0);
    EXPECT_EQ(sync_reads(bob_), 0);
    EXPECT_GT(sync_reads(alice_), 0) << "alice's document was the least recently used";

    ASSERT_EQ(vault_storage_set_cache_limit(0), 0);
    EXPECT_GT(sync_reads(alice_), 0);
    EXPECT_GT(sync_reads(alice_), 0);
    EXPECT_GT(find_reads("bob@example.com", 0), 0);
    EXPECT_GT(find_reads("bob@example.com", 0), 0);
}

// What the caches hold: the heap a drop gives back.
int64_t held_by_caches() {
    int64_t before = heap_in_use();
    vault_storage_cache_drop();
    return before - heap_in_use();
}

std::string sized_cipher(const std::string &id, std::size_t notes) {
    return "{\"id\":\"" + id + "\",\"type\":1,\"notes\":\"" + std::string(notes, 'x') + "\"}";
}

// Filled past its limit with documents of many sizes (each a few per cent
// of it at most), the store holds the limit within 1 % by the allocator's
// count: every block of each document, and the store's own, is counted.
TEST_F(CacheTest, HeldBytesStayWithinOnePercentOfTheLimit) {
    if (heap_count_blind()) GTEST_SKIP() << "the allocator of a sanitizer or of valgrind is not the one mallinfo2 counts";
    constexpr uint64_t kLimit = 1u << 20;
    std::vector<std::string> users;
    for (int u = 0; u < 90; ++u) {
        std::string uid = make_user("fill" + std::to_string(u) + "@example.com", "h", 1, "k");
        int n = 1 + (u * 7) % 30;
        for (int c = 0; c < n; ++c)
            spit(cipher_file(uid, "f" + std::to_string(c)), sized_cipher("f" + std::to_string(c), 50 + (u * 131 + c * 977) % 1900));
        users.push_back(uid);
    }
    ASSERT_EQ(vault_storage_set_cache_limit(kLimit), 0);
    vault_storage_cache_drop();
    std::mt19937 rng(7);
    for (int pass = 0; pass < 3; ++pass) {
        std::shuffle(users.begin(), users.end(), rng);
        for (const auto &uid : users) {
            char *t = nullptr;
            size_t len = 0;
            ASSERT_EQ(vault_sync_generate_json_alloc(uid.c_str(), &t, &len), 0) << last_error();
            EXPECT_LT(len, kLimit / 16);  // the case's own premise
            vault_free(t);
        }
    }
    int64_t held = held_by_caches();
    EXPECT_LE(held, static_cast<int64_t>(kLimit + kLimit / 100)) << "held " << held;
    EXPECT_GE(held, static_cast<int64_t>(kLimit - kLimit / 8)) << "the store was not filled: held " << held;
}

// A document larger than the limit is served as with caching off (the
// same bytes and messages, after changes too), and neither it nor a part
// of it is kept: what the caches hold does not grow with its syncs.
TEST_F(CacheTest, ADocumentOverTheLimitIsServedUncachedAndNotKept) {
    ASSERT_EQ(vault_cipher_save(alice_.c_str(), sized_cipher("big", 100000).c_str(), nullptr), 0);
    ASSERT_EQ(vault_storage_set_cache_limit(64 * 1024), 0);
    fs::remove(user_dir(alice_) / "folders.json");  // a read failure whose message must stay last
    struct Step {
        const char *what;
        std::function<void()> change;
    } steps[] = {
        {"first syncs", [] {}},
        {"unchanged", [] {}},
        {"a cipher replaced", [&] { replace_file(cipher_file(alice_, "c1"), cipher_json("c1", 77)); }},
        {"a cipher added from another process",
         [&] {
             lines_from_child([&](int) {
                 _exit(vault_cipher_save(alice_.c_str(), cipher_json("n9", 9).c_str(), nullptr) == 0 ? 0 : 4);
             });
         }},
        {"the big cipher shrunk: now it fits", [&] { replace_file(cipher_file(alice_, "big"), cipher_json("big", 1)); }},
        {"grown again", [&] { replace_file(cipher_file(alice_, "big"), sized_cipher("big", 90000)); }},
    };
    for (const Step &st : steps) {
        SCOPED_TRACE(st.what);
        st.change();
        expect_same_reads(st.what);
        if (heap_count_blind()) continue;
        // Held bytes after three more syncs of the vault as it now is.
        for (int i = 0; i < 3; ++i) {
            char *t = nullptr;
            size_t len = 0;
            ASSERT_EQ(vault_sync_generate_json_alloc(alice_.c_str(), &t, &len), 0);
            vault_free(t);
        }
        int64_t before = heap_in_use();
        char *t = nullptr;
        size_t len = 0;
        ASSERT_EQ(vault_sync_generate_json_alloc(alice_.c_str(), &t, &len), 0);
        vault_free(t);
        int64_t grown = heap_in_use() - before;
        int64_t held = held_by_caches();
        if (std::string(st.what) == "the big cipher shrunk: now it fits") {
            // The note that it did not fit goes with the change.
            EXPECT_GT(held, static_cast<int64_t>(len)) << "the document that fits now was not kept";
            continue;
        }
        EXPECT_LT(grown, 4096) << "a sync of the document over the limit kept " << grown << " bytes";
        EXPECT_LT(held, 16 * 1024) << "the caches hold " << held << " bytes";
    }
}

// The files of a scope a stretch of code opened, by the shim's log.
class OpenLog {
public:
    OpenLog(const fs::path &log, const std::string &scope) : log_(log) {
        setenv("VSHIM_LOG", log.c_str(), 1);
        setenv("VSHIM_SCOPE", scope.c_str(), 1);
        restart();
    }
    ~OpenLog() {
        unsetenv("VSHIM_LOG");
        unsetenv("VSHIM_SCOPE");
        restart();
    }
    // The paths opened since the last call, and the status calls made.
    std::vector<std::string> opened(unsigned long &stats) {
        std::vector<std::string> out;
        for (const auto &line : split_lines(slurp(log_))) {
            std::vector<std::string> f;
            std::istringstream in(line);
            for (std::string x; std::getline(in, x, '\t');) f.push_back(x);
            if (f.size() >= 5 && f[1].rfind("open", 0) == 0) out.push_back(f[4]);
        }
        stats = calls("stat");
        std::error_code ec;
        fs::remove(log_, ec);
        restart();
        return out;
    }
    static bool available() { return dlsym(RTLD_DEFAULT, "vshim_calls") != nullptr; }

private:
    static void restart() {
        using Restart = void (*)();
        if (auto f = reinterpret_cast<Restart>(dlsym(RTLD_DEFAULT, "vshim_restart"))) f();
    }
    static unsigned long calls(const char *klass) {
        using Calls = unsigned long (*)(const char *);
        auto f = reinterpret_cast<Calls>(dlsym(RTLD_DEFAULT, "vshim_calls"));
        return f ? f(klass) : 0;
    }
    fs::path log_;
};

// A sync after one save of another process opens that save's file and no
// other, and takes the status of no other item; the sync after it, still
// within the granularity of the stamps, opens and stats nothing.
TEST_F(CacheTest, ASyncAfterOneSaveReadsOnlyThatFile) {
    if (!OpenLog::available()) GTEST_SKIP() << "the shim is not loaded";
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(vault_cipher_save(alice_.c_str(), cipher_json("m" + std::to_string(i), i).c_str(), nullptr), 0);
    auto sync = [&] {
        char *t = nullptr;
        size_t len = 0;
        EXPECT_EQ(vault_sync_generate_json_alloc(alice_.c_str(), &t, &len), 0) << last_error();
        vault_free(t);
    };
    sync();
    settle();
    sync();
    OpenLog log(base_ / "opens.log", (user_dir(alice_) / "ciphers").string() + "/");
    struct Case {
        const char *what;
        std::string id;
    } cases[] = {{"an item replaced", "m7"}, {"an item added", "fresh"}, {"the same item again", "m7"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lines_from_child([&](int) {
            _exit(vault_cipher_save(alice_.c_str(), cipher_json(c.id, 500).c_str(), nullptr) == 0 ? 0 : 4);
        });
        unsigned long stats = 0;
        log.opened(stats);  // the child's own calls
        sync();
        std::vector<std::string> files = log.opened(stats);
        ASSERT_EQ(files.size(), 1u) << (files.empty() ? "" : files[0]);
        EXPECT_EQ(files[0], cipher_file(alice_, c.id).string());
        // At most the saved file's own: its stamp and its read's fstat.
        EXPECT_LE(stats, 2u) << "status calls beyond the saved file's own";
        sync();
        files = log.opened(stats);
        EXPECT_TRUE(files.empty()) << files[0];
        EXPECT_EQ(stats, 0u) << "the sync in the racy window looked at items again";
    }
    expect_same_reads("after the saves");
}

// A file replaced twice between two syncs may get its first inode number
// back (ext4 hands out the one just freed): neither the listing nor the
// directory's stamp shows it, the watch's report does.
TEST_F(CacheTest, AFileReplacedUnderItsOldInodeNumberIsSeen) {
    const fs::path file = cipher_file(alice_, "c2");
    bool reused = false;
    for (int attempt = 0; attempt < 20 && !reused && !HasFailure(); ++attempt) {
        SCOPED_TRACE(attempt);
        reads(root_, emails_);
        if (attempt % 2) settle();
        reads(root_, emails_);
        struct stat before {};
        ASSERT_EQ(stat(file.c_str(), &before), 0);
        lines_from_child([&](int) {
            replace_file(file, cipher_json("c2", 1000 + attempt));
            replace_file(file, cipher_json("c2", 2000 + attempt));
            _exit(0);
        });
        struct stat after {};
        ASSERT_EQ(stat(file.c_str(), &after), 0);
        reused = after.st_ino == before.st_ino;
        expect_same_reads(reused ? "replaced under its old inode number" : "replaced under a new inode number");
    }
    if (!reused) GTEST_SKIP() << "this file system handed out no inode number twice in 20 tries";
}

// Changes made by another process between syncs, right after a cached read
// (within the granularity of the stamps) and on caches served unchecked,
// with documents that fit the limit and with one that does not: every read
// equals that of a process with caching off.
TEST_F(CacheTest, ChangesOfAnotherProcessAreSeenOnEveryPath) {
    ASSERT_EQ(vault_cipher_save(alice_.c_str(), sized_cipher("big", 20000).c_str(), nullptr), 0);
    auto in_child = [&](const std::function<void()> &change) {
        lines_from_child([&](int) {
            change();
            _exit(::testing::Test::HasFailure() ? 4 : 0);
        });
    };
    struct Case {
        const char *what;
        std::function<void(int)> change;
    } cases[] = {
        {"a cipher saved", [&](int k) { vault_cipher_save(alice_.c_str(), cipher_json("c1", 40 + k).c_str(), nullptr); }},
        {"a cipher saved twice (its inode number may come back)",
         [&](int k) {
             vault_cipher_save(alice_.c_str(), cipher_json("c3", 50 + k).c_str(), nullptr);
             vault_cipher_save(alice_.c_str(), cipher_json("c3", 60 + k).c_str(), nullptr);
         }},
        {"a new cipher", [&](int k) { vault_cipher_save(alice_.c_str(), cipher_json("x" + std::to_string(k), k).c_str(), nullptr); }},
        {"a cipher moved to trash and back",
         [&](int) {
             vault_cipher_delete(alice_.c_str(), "c4", 0);
             vault_cipher_restore_from_trash(alice_.c_str(), "c4");
         }},
        {"a cipher erased and another renamed over its name",
         [&](int k) {
             vault_cipher_delete(alice_.c_str(), "c5", 1);
             replace_file(cipher_file(alice_, "c5"), cipher_json("c5", 70 + k));
         }},
        {"the profile replaced", [&](int k) {
             replace_file(user_dir(alice_) / "profile.json", profile_with(alice_, "alice@example.com", "p" + std::to_string(k), 300 + k));
         }},
        {"a folder saved", [&](int k) {
             vault_folder_save(alice_.c_str(), ("{\"id\":\"f1\",\"name\":\"2.o" + std::to_string(k) + "|x\"}").c_str(), nullptr);
         }},
    };
    for (uint64_t limit : {uint64_t{VAULT_STORAGE_CACHE_DEFAULT_LIMIT}, uint64_t{16 * 1024}}) {
        SCOPED_TRACE("limit " + std::to_string(limit));
        ASSERT_EQ(vault_storage_set_cache_limit(limit), 0);
        for (const Case &c : cases) {
            SCOPED_TRACE(c.what);
            reads(root_, emails_);
            settle();
            reads(root_, emails_);
            in_child([&] { c.change(0); });
            expect_same_reads(std::string(c.what) + ", on caches served unchecked");
            in_child([&] { c.change(1); });
            expect_same_reads(std::string(c.what) + ", right after a cached read");
        }
    }
}

// A forked child inherits its parent's queue of reports: were it to read
// them, or end the parent's watches on it, the parent would miss the
// changes they name. The parent's reads are taken before any other child
// (the uncached reference is one) can touch the queue.
TEST_F(CacheTest, AForkedChildLeavesItsParentsReportsAlone) {
    for (int k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        reads(root_, emails_);
        settle();
        reads(root_, emails_);
        replace_file(cipher_file(alice_, "c1"), cipher_json("c1", 500 + k));
        replace_file(user_dir(alice_) / "profile.json", profile_with(alice_, "alice@example.com", "k" + std::to_string(k), 10 + k));
        std::string child = output_from_child([&](int fd) {
            std::string text = reads(root_, emails_);
            _exit(write_all(fd, text) ? 0 : 3);
        });
        std::string parent = reads(root_, emails_);
        std::string files = reference(root_, emails_);
        EXPECT_EQ(child, files) << "the child\n" << first_difference(child, files);
        EXPECT_EQ(parent, files) << "the parent, after its child's reads\n" << first_difference(parent, files);
    }
}

// The change watches this process holds (one per e-mail index).
int watch_descriptors() {
    int n = 0;
    std::error_code ec;
    for (auto &e : fs::directory_iterator("/proc/self/fd", ec)) {
        std::error_code lec;
        if (fs::read_symlink(e.path(), lec).string() == "anon_inode:inotify") ++n;
    }
    return n;
}

// A process that works on one root after another, letting each go by
// cleanup or by starting on the next, keeps no cache of an earlier root:
// neither its entries nor the descriptors of their change watches.
TEST_F(CacheTest, RootsLetGoKeepNothingOfTheirCaches) {
    ASSERT_EQ(vault_user_exists("alice@example.com"), 1);  // this root's index
    if (watch_descriptors() == 0) GTEST_SKIP() << "the e-mail index has no change watch on this file system";
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const fs::path other = base_ / ("other" + std::to_string(i));
        ASSERT_EQ(vault_storage_init(other.c_str()), 0) << last_error();
        ASSERT_EQ(vault_user_create("x@example.com", "h", 1, "k", nullptr), 0) << last_error();
        ASSERT_EQ(vault_user_exists("X@example.com"), 1);
        if (i % 2) vault_storage_cleanup();
    }
    vault_storage_cleanup();
    EXPECT_EQ(watch_descriptors(), 0) << "the watches of roots let go were kept";
    ASSERT_EQ(vault_storage_init(root_.c_str()), 0) << last_error();
    EXPECT_EQ(vault_user_exists("alice@example.com"), 1);
    EXPECT_EQ(vault_user_exists("x@example.com"), 0);
}

// Several processes change the store at random, with the library and behind
// its back, each keeping its caches warm meanwhile; whenever they stop, each
// one's reads equal those of a process with caching off.
TEST_F(CacheTest, RandomChangesFromSeveralProcessesMatchAnUncachedProcess) {
    constexpr int kProcs = 3, kRounds = 6, kOps = 12;
    std::vector<std::string> pool;
    for (int i = 0; i < 6; ++i) pool.push_back("user" + std::to_string(i) + "@example.com");
    emails_.insert(emails_.end(), pool.begin(), pool.end());
    emails_.push_back("USER1@EXAMPLE.COM");

    struct Child {
        pid_t pid;
        int cmd, reply;
    };
    std::vector<Child> kids;
    for (int c = 0; c < kProcs; ++c) {
        int down[2], up[2];
        ASSERT_EQ(pipe(down), 0);
        ASSERT_EQ(pipe(up), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(down[1]);
            close(up[0]);
            std::mt19937 rng(1000 + c);
            fs::path users = root_ / "users";
            auto some_user = [&]() -> std::string {
                std::vector<std::string> all;
                std::error_code ec;
                for (auto &e : fs::directory_iterator(users, ec))
                    if (e.path().filename().string()[0] != '.') all.push_back(e.path().filename().string());
                return all.empty() ? "none" : all[rng() % all.size()];
            };
            auto op = [&](int k) {
                std::string uid = some_user();
                std::string cid = "r" + std::to_string(rng() % 8);
                fs::path dir = users / uid;
                std::error_code ec;
                switch (rng() % 13) {
                    case 0: case 1: case 2:
                        vault_cipher_save(uid.c_str(), cipher_json(cid, k).c_str(), nullptr); break;
                    case 3: vault_cipher_delete(uid.c_str(), cid.c_str(), 0); break;
                    case 4: vault_cipher_restore_from_trash(uid.c_str(), cid.c_str()); break;
                    case 5: vault_cipher_delete(uid.c_str(), cid.c_str(), 1); break;
                    case 6: {
                        std::string f = "{\"id\":\"f" + std::to_string(rng() % 3) + "\",\"name\":\"2.n" +
                                        std::to_string(k) + "|x\"}";
                        if (rng() % 3) vault_folder_save(uid.c_str(), f.c_str(), nullptr);
                        else vault_folder_delete(uid.c_str(), "f1");
                        break;
                    }
                    case 7: vault_user_create(pool[rng() % pool.size()].c_str(), "h", k, "k", nullptr); break;
                    case 8: {  // a change of e-mail, as the account operations make it
                        std::string p = slurp(dir / "profile.json");
                        std::size_t at = p.find("\"email\":\"");
                        if (at == std::string::npos) break;
                        std::size_t end = p.find('"', at + 9);
                        p.replace(at + 9, end - at - 9, pool[rng() % pool.size()]);
                        vs_atomic_write((dir / "profile.json").c_str(), p.data(), p.size());
                        std::string s = std::to_string(k);
                        vs_atomic_write((users / ".stamp").c_str(), s.data(), s.size());
                        break;
                    }
                    case 9: {  // a deletion: out of sight first, then removed
                        if (rng() % 3) break;
                        fs::path hidden = users / ("." + uid + ".gone");
                        fs::rename(dir, hidden, ec);
                        fs::remove_all(hidden, ec);
                        break;
                    }
                    case 10: fs::rename(dir / "ciphers" / (cid + ".json"), dir / "trash" / (cid + ".json"), ec); break;
                    case 11: fs::remove(dir / "ciphers" / (cid + ".json"), ec); break;
                    case 12: {
                        std::string junk = rng() % 2 ? "{broken" : "[1,2]";
                        vs_atomic_write((dir / "ciphers" / (cid + ".json")).c_str(), junk.data(), junk.size());
                        break;
                    }
                }
            };
            char go;
            for (int k = 0; read(down[0], &go, 1) == 1 && go != 'q';) {
                if (go == 'w') {
                    for (int i = 0; i < kOps; ++i, ++k) {
                        op(k);
                        if (i % 3 == 0) reads(root_, emails_);  // caches warm amid the changes
                    }
                    if (write(up[1], "d", 1) != 1) _exit(5);
                } else {
                    std::string text = reads(root_, emails_);
                    uint64_t n = text.size();
                    if (write(up[1], &n, sizeof n) != sizeof n) _exit(5);
                    if (!write_all(up[1], text)) _exit(5);
                }
            }
            _exit(0);
        }
        close(down[0]);
        close(up[1]);
        kids.push_back({pid, down[1], up[0]});
    }
    for (int round = 0; round < kRounds && !HasFailure(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (auto &k : kids) ASSERT_EQ(write(k.cmd, "w", 1), 1);
        for (auto &k : kids) {
            char d;
            ASSERT_TRUE(read_exact(k.reply, &d, 1)) << "a writer process ended";
        }
        if (round % 2) settle();
        std::string files = reference(root_, emails_);
        for (std::size_t i = 0; i < kids.size(); ++i) {
            ASSERT_EQ(write(kids[i].cmd, "r", 1), 1);
            uint64_t n = 0;
            ASSERT_TRUE(read_exact(kids[i].reply, &n, sizeof n));
            std::string cached(n, '\0');
            ASSERT_TRUE(read_exact(kids[i].reply, cached.data(), n));
            EXPECT_EQ(cached, files) << "process " << i << "\n" << first_difference(cached, files);
        }
    }
    for (auto &k : kids) {
        if (write(k.cmd, "q", 1) != 1) kill(k.pid, SIGKILL);
        close(k.cmd);
        close(k.reply);
        int status = 0;
        waitpid(k.pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    }
}

}  // namespace

int main(int argc, char **argv) {
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--coarse-stamps") == 0)
            g_coarse = true;
        else
            argv[kept++] = argv[i];
    }
    argv[kept] = nullptr;
    argc = kept;
    if (const char *s = getenv("VSHIM_STAT_SECONDS"); s && *s) g_coarse = true;
    // Under the shim either way: the tests of what a sync reads count the
    // calls it makes.
    if (g_coarse) {
        if (int rc = vt::run_under_shim("test_cache", argv, VSHIM_LIBRARY, {"VSHIM_STAT_SECONDS=1"})) return rc;
    } else if (int rc = vt::run_under_shim("test_cache", argv, VSHIM_LIBRARY)) {
        return rc;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
