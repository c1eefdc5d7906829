// Symbolic links planted below the storage root: no call follows one. Each
// case plants a link in a fresh store (a user directory, ciphers/, trash/,
// a data file, a lock file, a link in the way of a temporary file), runs
// every operation that meets it, and checks that the operations fail or pass
// over it, that nothing they return comes from behind the link, and that
// what the link points at is as it was (bytes, times, existence). A root
// that is itself a link, and a root near the platform's path limit, work
// as any other.
#include "support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace vt;

namespace {

// Every text that sits behind a planted link carries this, so that a read
// through the link shows in what the call returns.
constexpr char kMarker[] = "OUTSIDE";
constexpr char kLoop[] = "Too many levels of symbolic links";

// What stands under a directory, without following links: per entry its
// kind, bytes and times (modification and change, to the nanosecond).
std::map<std::string, std::string> state_of(const fs::path &dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat sb;
        if (lstat(it->path().c_str(), &sb) != 0) continue;
        std::string s = S_ISDIR(sb.st_mode) ? "dir" : S_ISLNK(sb.st_mode) ? "link" : "file:" + slurp(it->path());
        s += " m=" + std::to_string(sb.st_mtim.tv_sec) + "." + std::to_string(sb.st_mtim.tv_nsec);
        s += " c=" + std::to_string(sb.st_ctim.tv_sec) + "." + std::to_string(sb.st_ctim.tv_nsec);
        out[fs::relative(it->path(), dir).string()] = s;
    }
    return out;
}

// What one operation gave.
struct Outcome {
    int rc = 0;
    std::string text;  // any text it returned
    std::string msg;   // the last message after it
};

// One store with one user: c1 live, t1 trashed two days ago, a folder.
struct Store {
    fs::path root, out;  // the storage root; a directory outside it
    std::string uid;
    fs::path udir() const { return root / "users" / uid; }
};

std::string expand(std::string s, const Store &st) {
    for (const auto &[key, value] : {std::pair<std::string, std::string>{"{root}", st.root.string()},
                                     {"{uid}", st.uid}, {"{loop}", kLoop}}) {
        for (std::size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    }
    return s;
}

Outcome result(int rc, std::string text = "") { return Outcome{rc, std::move(text), last_error()}; }
Outcome text_result(const char *t) { return Outcome{t ? 0 : -1, t ? t : "", last_error()}; }
Outcome alloc_result(int rc, char *t, size_t n) {
    Outcome o{rc, rc == 0 && t ? std::string(t, n) : "", last_error()};
    vault_free(t);
    return o;
}

// The operations, in the order they run on each planted store; the user's
// deletion comes last.
struct Op {
    const char *name;
    std::function<Outcome(const Store &)> run;
};
const std::vector<Op> &operations() {
    static const std::vector<Op> ops = {
        {"get", [](const Store &s) { return text_result(vault_cipher_get(s.uid.c_str(), "c1")); }},
        {"profile", [](const Store &s) { return text_result(vault_user_get_profile_json(s.uid.c_str())); }},
        {"folders", [](const Store &s) { return text_result(vault_folders_get_json(s.uid.c_str())); }},
        {"lookup", [](const Store &) {
             char id[VAULT_ID_BUFFER_SIZE] = "", hash[VAULT_HASH_BUFFER_SIZE] = "", key[VAULT_KEY_BUFFER_SIZE] = "";
             uint32_t kdf = 0;
             const int rc = vault_user_find_by_email("alice@example.com", id, &kdf, hash, key);
             return result(rc, std::string(id) + " " + hash + " " + key);
         }},
        {"sync", [](const Store &s) {
             char *t = nullptr;
             size_t n = 0;
             const int rc = vault_sync_generate_json_alloc(s.uid.c_str(), &t, &n);
             return alloc_result(rc, t, n);
         }},
        {"stats", [](const Store &) { return text_result(vault_storage_get_stats_json()); }},
        {"revision", [](const Store &s) {
             int64_t ms = 0;
             return result(vault_user_get_revision(s.uid.c_str(), &ms));
         }},
        {"list live", [](const Store &s) {
             char *t = nullptr;
             size_t n = 0;
             const int rc = vault_cipher_list_json_alloc(s.uid.c_str(), 0, &t, &n);
             return alloc_result(rc, t, n);
         }},
        {"list trash", [](const Store &s) {
             char *t = nullptr;
             size_t n = 0;
             const int rc = vault_cipher_list_json_alloc(s.uid.c_str(), 1, &t, &n);
             return alloc_result(rc, t, n);
         }},
        {"list users", [](const Store &) {
             char *t = nullptr;
             size_t n = 0;
             const int rc = vault_users_list_json_alloc(&t, &n);
             return alloc_result(rc, t, n);
         }},
        {"save", [](const Store &s) { return result(vault_cipher_save(s.uid.c_str(), R"({"id":"c9"})", nullptr)); }},
        {"folder save", [](const Store &s) {
             return result(vault_folder_save(s.uid.c_str(), R"({"id":"f9","name":"n"})", nullptr));
         }},
        {"trash", [](const Store &s) { return result(vault_cipher_delete(s.uid.c_str(), "c1", 0)); }},
        {"restore", [](const Store &s) { return result(vault_cipher_restore_from_trash(s.uid.c_str(), "t1")); }},
        {"erase", [](const Store &s) { return result(vault_cipher_delete(s.uid.c_str(), "c9", 1)); }},
        {"purge", [](const Store &s) {
             uint32_t n = 0;
             const int rc = vault_trash_purge(s.uid.c_str(), 0, &n);
             return result(rc, std::to_string(n));
         }},
        {"register", [](const Store &) {
             char id[VAULT_ID_BUFFER_SIZE] = "";
             return result(vault_user_create("bob@example.com", "h", 1, "k", id));
         }},
        {"delete user", [](const Store &s) { return result(vault_user_delete(s.uid.c_str())); }},
    };
    return ops;
}

// The outcome a case pins for an operation ({root}, {uid} and {loop} are
// replaced); operations a case does not pin are held only to the rules of
// every case.
struct Pin {
    const char *op;
    int rc;
    const char *msg;  // null: the message is not pinned
};

struct Case {
    const char *name;
    std::function<void(Store &)> plant;
    std::vector<Pin> pins;
};

void link_to(const fs::path &target, const fs::path &at) {
    std::error_code ec;
    fs::remove_all(at, ec);
    fs::create_symlink(target, at);
}

// A file outside whose text shows where it came from.
fs::path outside_file(const Store &s, const std::string &name, const std::string &text) {
    const fs::path p = s.out / name;
    spit(p, text);
    return p;
}

// A directory outside with cipher files of the names a store would hold
// (c1, t1, c9) and one of its own, each aged so that a purge would take it.
fs::path outside_ciphers(const Store &s, const std::string &name) {
    const fs::path d = s.out / name;
    fs::create_directories(d);
    for (const char *id : {"c1", "t1", "c9", kMarker}) {
        spit(d / (std::string(id) + ".json"), std::string(R"({"id":")") + id + R"(","from":")" + kMarker + "\"}");
        age_file(d / (std::string(id) + ".json"), 3 * 86400);
    }
    return d;
}

const std::vector<Case> &cases() {
    static const std::vector<Case> all = {
        {"users/<id> is a link to a user directory outside",
         [](Store &s) {
             const fs::path moved = s.out / s.uid;
             fs::rename(s.udir(), moved);
             spit(moved / "ciphers" / "c1.json", std::string(R"({"id":"c1","from":")") + kMarker + "\"}");
             link_to(moved, s.udir());
         },
         {{"get", -1, "cipher_get: not found"},
          {"lookup", 1, nullptr},
          {"save", -1, "lock failed: {root}/users/{uid}/.lock ({loop})"},
          {"trash", -1, "lock failed: {root}/users/{uid}/.lock ({loop})"},
          {"restore", -1, "lock failed: {root}/users/{uid}/.lock ({loop})"},
          {"purge", 1, "trash_purge: user not found"},
          {"revision", 1, "revision: user not found"},
          {"profile", -1, "profile: not found"},
          {"sync", 1, "sync: user not found"},
          {"list live", 1, "cipher_list: user not found"},
          {"register", 0, nullptr},
          {"delete user", 1, "user_delete: user not found"}}},
        {"ciphers/ is a link to a directory outside",
         [](Store &s) { link_to(outside_ciphers(s, "ciphers"), s.udir() / "ciphers"); },
         {{"get", -1, "cipher_get: not found"},
          {"save", -1, "open failed: {root}/users/{uid}/ciphers/c9.json.tmp.{secs} ({loop})"},
          {"trash", 1, "cipher_delete: not found"},
          {"restore", -1, "restore: rename {loop}"},
          {"folder save", 0, nullptr},
          {"delete user", 0, nullptr}}},
        {"trash/ is a link to a directory outside",
         [](Store &s) { link_to(outside_ciphers(s, "trash"), s.udir() / "trash"); },
         {{"get", 0, nullptr},
          {"trash", -1, "cipher_delete: rename {loop}"},
          {"restore", 1, "restore: not in trash"},
          {"purge", -1, "trash_purge: open {root}/users/{uid}/trash ({loop})"},
          {"delete user", 0, nullptr}}},
        {"a cipher file is a link to a file outside",
         [](Store &s) {
             link_to(outside_file(s, "c1.json", std::string(R"({"id":"c1","from":")") + kMarker + "\"}"),
                     s.udir() / "ciphers" / "c1.json");
         },
         {{"get", -1, "cipher_get: not found"},
          {"sync", 0, "read failed: {root}/users/{uid}/ciphers/c1.json ({loop})"},
          {"trash", 1, "cipher_delete: not found"},
          {"delete user", 0, nullptr}}},
        {"profile.json is a link to a file outside",
         [](Store &s) {
             std::string profile = slurp(s.udir() / "profile.json");
             const std::string hash = R"(:"hash")";
             profile.replace(profile.find(hash), hash.size(), std::string(":\"") + kMarker + "\"");
             link_to(outside_file(s, "profile.json", profile), s.udir() / "profile.json");
         },
         {{"profile", -1, "profile: not found"},
          {"lookup", 1, "read failed: {root}/users/{uid}/profile.json ({loop})"},
          {"sync", 1, "sync: user not found"},
          {"delete user", 0, nullptr}}},
        {"folders.json is a link to a file outside",
         [](Store &s) {
             link_to(outside_file(s, "folders.json", std::string(R"([{"id":"f0","name":")") + kMarker + "\"}]"),
                     s.udir() / "folders.json");
         },
         {{"folders", 0, "read failed: {root}/users/{uid}/folders.json ({loop})"},
          {"sync", 0, "read failed: {root}/users/{uid}/folders.json ({loop})"},
          {"folder save", -1, "folder_save: re-read fail"},
          {"delete user", 0, nullptr}}},
        {"the user's .lock is a link to a path outside that does not exist",
         [](Store &s) { link_to(s.out / "made-by-lock", s.udir() / ".lock"); },
         {{"revision", 0, nullptr},
          {"save", -1, "lock failed: {root}/users/{uid}/.lock ({loop})"},
          {"folder save", -1, "lock failed: {root}/users/{uid}/.lock ({loop})"},
          {"trash", -1, "lock failed: {root}/users/{uid}/.lock ({loop})"},
          {"restore", -1, "lock failed: {root}/users/{uid}/.lock ({loop})"},
          {"purge", -1, "lock failed: {root}/users/{uid}/.lock ({loop})"},
          {"delete user", -1, "lock failed: {root}/users/{uid}/.lock ({loop})"}}},
        {"the user's .lock is a link to a file outside",
         [](Store &s) { link_to(outside_file(s, "lock-target", kMarker), s.udir() / ".lock"); },
         {{"save", -1, "lock failed: {root}/users/{uid}/.lock ({loop})"},
          {"erase", -1, "lock failed: {root}/users/{uid}/.lock ({loop})"},
          {"delete user", -1, "lock failed: {root}/users/{uid}/.lock ({loop})"}}},
        {"users/.lock is a link to a path outside that does not exist",
         [](Store &s) { link_to(s.out / "made-by-lock", s.root / "users" / ".lock"); },
         {{"register", -1, "lock failed: {root}/users/.lock ({loop})"},
          {"delete user", -1, "lock failed: {root}/users/.lock ({loop})"}}},
        {"users/.lock is a link to a file outside",
         [](Store &s) { link_to(outside_file(s, "lock-target", kMarker), s.root / "users" / ".lock"); },
         {{"register", -1, "lock failed: {root}/users/.lock ({loop})"},
          {"delete user", -1, "lock failed: {root}/users/.lock ({loop})"}}},
        {"links in the way of the temporary files of a save",
         [](Store &s) {
             // Every name the next seconds can give, so that the write meets one.
             const fs::path target = outside_file(s, "tmp-target", kMarker);
             const long now = static_cast<long>(std::time(nullptr));
             for (long t = now; t < now + 5; ++t) {
                 link_to(target, s.udir() / "ciphers" / ("c9.json.tmp." + std::to_string(t)));
                 link_to(target, s.udir() / ("folders.json.tmp." + std::to_string(t)));
             }
         },
         {{"save", 0, nullptr}, {"folder save", 0, nullptr}, {"delete user", 0, nullptr}}},
    };
    return all;
}

// The message with "{secs}" standing for any run of digits.
bool message_is(const std::string &got, const std::string &want) {
    const std::size_t at = want.find("{secs}");
    if (at == std::string::npos) return got == want;
    const std::string tail = want.substr(at + 6);
    if (got.compare(0, at, want, 0, at) != 0 || got.size() < at + tail.size()) return false;
    const std::string digits = got.substr(at, got.size() - at - tail.size());
    return !digits.empty() && digits.find_first_not_of("0123456789.") == std::string::npos &&
           got.compare(got.size() - tail.size(), tail.size(), tail) == 0;
}

class LinkTest : public StoreTest {
protected:
    // A fresh store under base_ with the usual user, and its outside.
    Store fresh(const std::string &name) {
        Store s;
        s.root = base_ / ("store-" + name);
        s.out = base_ / ("outside-" + name);
        fs::create_directories(s.out);
        EXPECT_EQ(vault_storage_init(s.root.c_str()), 0) << last_error();
        s.uid = make_user();
        EXPECT_EQ(vault_cipher_save(s.uid.c_str(), R"({"id":"c1","v":"store"})", nullptr), 0) << last_error();
        EXPECT_EQ(vault_cipher_save(s.uid.c_str(), R"({"id":"t1","v":"store"})", nullptr), 0) << last_error();
        EXPECT_EQ(vault_cipher_delete(s.uid.c_str(), "t1", 0), 0) << last_error();
        age_file(s.udir() / "trash" / "t1.json", 2 * 86400);
        EXPECT_EQ(vault_folder_save(s.uid.c_str(), R"({"id":"f1","name":"Work"})", nullptr), 0) << last_error();
        return s;
    }
};

TEST_F(LinkTest, PlantedLinksAreNeverFollowed) {
    int n = 0;
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        Store s = fresh(std::to_string(n++));
        ASSERT_FALSE(s.uid.empty()) << "the store could not be set up";
        c.plant(s);
        vault_storage_cache_drop();
        const auto outside = state_of(s.out);
        const auto beside = names(base_);
        std::map<std::string, Outcome> got;
        for (const Op &op : operations()) {
            SCOPED_TRACE(op.name);
            vs_error("before");
            const Outcome o = op.run(s);
            got[op.name] = o;
            EXPECT_EQ(o.text.find(kMarker), std::string::npos) << "read through the link: " << o.text;
            EXPECT_EQ(state_of(s.out), outside) << "what the link points at changed";
            EXPECT_EQ(names(base_), beside) << "something was made or removed beside the store";
        }
        for (const Pin &p : c.pins) {
            SCOPED_TRACE(p.op);
            ASSERT_TRUE(got.count(p.op)) << "no such operation";
            const Outcome &o = got[p.op];
            EXPECT_EQ(o.rc, p.rc) << o.msg;
            if (p.msg) {
                EXPECT_TRUE(message_is(o.msg, expand(p.msg, s))) << o.msg << "\nexpected " << expand(p.msg, s);
            }
        }
        vault_storage_cleanup();
    }
}

// A users/ that is a link: the start names it and makes nothing where it
// points (no registration lock there).
TEST_F(LinkTest, StartRefusesALinkedUsersDirectory) {
    const fs::path root = base_ / "linked-users", out = base_ / "outside";
    fs::create_directories(root);
    fs::create_directories(out);
    spit(out / "keep.json", kMarker);
    fs::create_symlink(out, root / "users");
    const auto before = state_of(out);
    vault_storage_cleanup();
    EXPECT_EQ(vault_storage_init(root.c_str()), -1);
    EXPECT_EQ(last_error(), "mkdir failed: " + (root / "users").string() + " (" + kLoop + ")");
    EXPECT_EQ(state_of(out), before);
    EXPECT_TRUE(fs::is_symlink(root / "users"));
}

// A config.json that is a link is left as it is by the start: neither
// replaced by the defaults nor written through.
TEST_F(LinkTest, StartLeavesALinkedConfigAlone) {
    const fs::path root = base_ / "linked-config", out = base_ / "outside";
    fs::create_directories(root);
    fs::create_directories(out);
    spit(out / "config.json", R"({"title":"operator's"})");
    fs::create_symlink(out / "config.json", root / "config.json");
    const auto before = state_of(out);
    vault_storage_cleanup();
    EXPECT_EQ(vault_storage_init(root.c_str()), 0) << last_error();
    EXPECT_TRUE(fs::is_symlink(root / "config.json"));
    EXPECT_EQ(state_of(out), before);
    // A dangling one is not followed to create the file where it points.
    fs::remove(out / "config.json");
    vault_storage_cleanup();
    EXPECT_EQ(vault_storage_init(root.c_str()), 0) << last_error();
    EXPECT_TRUE(fs::is_symlink(root / "config.json"));
    EXPECT_TRUE(names(out).empty());
}

// A root that is itself a link (one the operator configured) is followed:
// everything works through it and lands in the directory it names.
TEST_F(LinkTest, RootThatIsALinkWorks) {
    const fs::path real = base_ / "real", link = base_ / "root-link";
    fs::create_directories(real);
    fs::create_symlink(real, link);
    vault_storage_cleanup();
    ASSERT_EQ(vault_storage_init(link.c_str()), 0) << last_error();
    const std::string uid = make_user("link@example.com");
    ASSERT_FALSE(uid.empty());
    EXPECT_TRUE(fs::is_regular_file(real / "users" / uid / "profile.json"));
    EXPECT_TRUE(fs::is_regular_file(real / "users" / ".lock"));
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c1","v":1})", nullptr), 0) << last_error();
    EXPECT_TRUE(fs::is_regular_file(real / "users" / uid / "ciphers" / "c1.json"));
    const char *text = vault_cipher_get(uid.c_str(), "c1");
    ASSERT_NE(text, nullptr) << last_error();
    EXPECT_EQ(std::string(text), R"({"id":"c1","v":1})");
    char id[VAULT_ID_BUFFER_SIZE] = "";
    EXPECT_EQ(vault_user_find_by_email("link@example.com", id, nullptr, nullptr, nullptr), 0) << last_error();
    EXPECT_EQ(id, uid);
    ASSERT_EQ(vault_cipher_delete(uid.c_str(), "c1", 0), 0) << last_error();
    ASSERT_EQ(vault_cipher_restore_from_trash(uid.c_str(), "c1"), 0) << last_error();
    uint32_t purged = 1;
    EXPECT_EQ(vault_trash_purge(uid.c_str(), 0, &purged), 0) << last_error();
    EXPECT_EQ(purged, 0u);
    const char *sync = vault_sync_generate_json(uid.c_str());
    ASSERT_NE(sync, nullptr) << last_error();
    EXPECT_NE(std::string(sync).find(R"({"id":"c1","v":1})"), std::string::npos);
    int64_t rev = 0;
    EXPECT_EQ(vault_user_get_revision(uid.c_str(), &rev), 0) << last_error();
    EXPECT_GT(rev, 0);
    EXPECT_EQ(vault_user_delete(uid.c_str()), 0) << last_error();
    EXPECT_FALSE(fs::exists(real / "users" / uid));
    EXPECT_TRUE(fs::is_symlink(link));
}

// A root near the platform's path limit: the lock path of a user with a
// long id is longer than the system accepts, as is every path of that
// user's data. The operations answer as they do for a missing user, not
// with a lock failure.
class LongRootTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        vault_storage_cleanup();
        // Nested directories, each made relative to its parent's descriptor.
        std::string path = base_.string();
        int dir = open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0) << std::strerror(errno);
        for (int i = 0; i < 64 && path.size() < kRootLength - 1; ++i) {
            const std::size_t room = kRootLength - 1 - path.size();
            const std::string name(std::min<std::size_t>(200, room), static_cast<char>('a' + i % 26));
            if (mkdirat(dir, name.c_str(), 0700) != 0) ADD_FAILURE() << std::strerror(errno);
            const int next = openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            close(dir);
            dir = next;
            ASSERT_GE(dir, 0) << std::strerror(errno);
            path += "/" + name;
        }
        close(dir);
        ASSERT_EQ(path.size(), kRootLength);
        root_ = path;
        ASSERT_EQ(vault_storage_init(root_.c_str()), 0) << last_error();
    }

    static constexpr std::size_t kRootLength = 4040;
    // The longest safe id: users/<id>/.lock is then over the limit.
    const std::string uid_ = std::string(64, 'u');
};

TEST_F(LongRootTest, AMissingUserFailsAsDocumentedNotOnItsLock) {
    const std::string dir = root_.string() + "/users/" + uid_;
    ASSERT_GE(dir.size() + std::strlen("/.lock"), static_cast<std::size_t>(PATH_MAX));
    struct Expect {
        const char *name;
        std::function<int()> call;
        int rc;
        std::string msg;  // "{secs}": any run of digits
        int err;          // the errno behind it
    } cases[] = {
        {"restore", [&] { return vault_cipher_restore_from_trash(uid_.c_str(), "c1"); }, 1, "restore: not in trash",
         ENAMETOOLONG},
        {"move to trash", [&] { return vault_cipher_delete(uid_.c_str(), "c1", 0); }, 1, "cipher_delete: not found",
         ENAMETOOLONG},
        {"erase", [&] { return vault_cipher_delete(uid_.c_str(), "c1", 1); }, 1, "cipher_delete: not found",
         ENAMETOOLONG},
        {"cipher save", [&] { return vault_cipher_save(uid_.c_str(), R"({"id":"c1"})", nullptr); }, -1,
         "open failed: " + dir + "/ciphers/c1.json.tmp.{secs} (File name too long)", ENAMETOOLONG},
        {"folder save", [&] { return vault_folder_save(uid_.c_str(), R"({"id":"f1","name":"n"})", nullptr); }, -1,
         "open failed: " + dir + "/folders.json.tmp.{secs} (File name too long)", ENAMETOOLONG},
    };
    // The message buffer keeps 1023 bytes: these long ones are cut there.
    constexpr std::size_t kKept = 1023;
    for (const Expect &c : cases) {
        SCOPED_TRACE(c.name);
        const int rc = c.call();
        const std::string msg = last_error();
        const std::string tail = msg.size() > 80 ? "..." + msg.substr(msg.size() - 80) : msg;
        EXPECT_EQ(rc, c.rc) << tail;
        EXPECT_EQ(vault_storage_last_errno(), c.err) << tail;
        if (c.msg.size() > kKept) {
            ASSERT_LT(c.msg.find("{secs}"), std::string::npos);
            ASSERT_GT(c.msg.find("{secs}"), kKept);
            EXPECT_EQ(msg, c.msg.substr(0, kKept)) << tail;
        } else {
            EXPECT_EQ(msg, c.msg);
        }
    }
    EXPECT_EQ(names(root_ / "users"), std::set<std::string>{".lock"});
}

}  // namespace
