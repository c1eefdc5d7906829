// The account lifecycle through the C interface: changes of credentials and
// e-mail, deletion, the listings, the trash purge and the revision stamp.
#include "support.h"
#include "common/no_root.h"
#include "owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>

using namespace vt;

namespace {

// The result and the error channel of one call.
struct Seen {
    // The fields stand in the order in which seen() fills them: the return code, then the text,
    // then the numeric code of the last error.
    int32_t rc;
    std::string message;
    int32_t code;
};
// The argument is evaluated before the body runs, so in seen(vault_x(...)) both error reads come
// after the call they describe. Another vault call between the two would spoil the picture, which
// is why the three values are captured together.
Seen seen(int32_t rc) { return {rc, last_error(), vault_storage_last_error_code()}; }

// A heap text from an _alloc call, or nothing when the call did not return 0.
std::optional<std::string> take(int32_t rc, char *p, std::size_t len) {
    // On failure p and len are not looked at, since a refused call leaves them as the caller set
    // them. On success the bytes are copied by length, not up to a NUL, and the buffer goes back
    // through vault_free, so the caller owns nothing but the string.
    if (rc != 0) return std::nullopt;
    std::string s(p, len);
    vault_free(p);
    return s;
}

std::optional<std::string> users_list() {
    char *p = nullptr;
    std::size_t n = 0;
    // The call needs its own statement: take() receives p and n by value, and the order in which
    // arguments are evaluated is not fixed, so a call nested in the argument list could hand over
    // the null and 0 from before it.
    int32_t rc = vault_users_list_json_alloc(&p, &n);
    return take(rc, p, n);
}

std::optional<std::string> cipher_list(const std::string &uid, int trash) {
    char *p = nullptr;
    std::size_t n = 0;
    // A separate statement for the same reason as in users_list(): p and n must be read after the
    // call has set them.
    int32_t rc = vault_cipher_list_json_alloc(uid.c_str(), trash, &p, &n);
    return take(rc, p, n);
}

int64_t revision(const std::string &uid) {
    // The check below does not stop the test, so a failed call returns this -1 unless the call
    // itself wrote to r.
    int64_t r = -1;
    EXPECT_EQ(vault_user_get_revision(uid.c_str(), &r), 0) << last_error();
    return r;
}

// Replaces the one occurrence of from in s.
std::string replaced(std::string s, const std::string &from, const std::string &to) {
    std::size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from << " in " << s;
    // When from is missing, at is npos and at + 1 wraps to 0; the second search then covers the
    // whole string, finds nothing again and adds no misleading "twice" failure. Both checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(s.find(from, at + 1), std::string::npos) << from << " twice in " << s;
    if (at != std::string::npos) s.replace(at, from.size(), to);
    return s;
}

// Runs f in a child process that opens the store under root for itself, and returns the first line
// it wrote. The child leaves with 4 when the store does not open and with 3 on a short write; no
// output at all becomes "<nothing>", which matches no expected value. f should return text without
// a newline, since the lines after the first are dropped.
std::string uid_in_child(const std::function<std::string()> &f, const fs::path &root) {
    auto lines = lines_from_child([&](int fd) {
        if (vault_storage_init(root.c_str()) != 0) _exit(4);
        std::string out = f() + "\n";
        if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) _exit(3);
    });
    return lines.empty() ? "<nothing>" : lines[0];
}

// Fixture for the tests below. Its helpers look at the store from two sides: profile() and
// hidden() read the files directly, while find() asks the C interface, so a test can compare what
// was written with what is reported.
class LifecycleTest : public StoreTest {
protected:
    fs::path users() const { return root_ / "users"; }
    std::string profile(const std::string &uid) const { return slurp(user_dir(uid) / "profile.json"); }
    // Folds both outcomes into one string, the user id on success or for example "rc 1" when no
    // user has the e-mail, so that one comparison covers them and a child process can send the
    // result back as text.
    std::string find(const std::string &email) {
        char id[VAULT_ID_BUFFER_SIZE] = "";
        int32_t rc = vault_user_find_by_email(email.c_str(), id, nullptr, nullptr, nullptr);
        return rc == 0 ? id : "rc " + std::to_string(rc);
    }
    // Entries of users/ that begin with a dot, the store's own files aside.
    std::set<std::string> hidden() const {
        std::set<std::string> out;
        for (const auto &n : names(users()))
            if (n[0] == '.' && n != ".lock" && n != ".stamp") out.insert(n);
        return out;
    }
};

// Well formed as a user id, so calls that get it pass the id check and fail later, with "user not
// found". The tests create a directory of this name without a profile.
const std::string kGhost = "00000000-0000-4000-8000-000000000000";

// ---- Credentials -------------------------------------------------------------

TEST_F(LifecycleTest, CredentialsReplaceThreeMembersAndKeepEveryOtherByte) {
    // The e-mail is registered in mixed case and looked up below in lower case, so the test also
    // covers a lookup that ignores case after the profile was rewritten.
    const std::string uid = make_user("Ada@Example.com", "old-hash", 600000, "old-key");
    const std::string before = profile(uid);
    const std::string key = "2.k\"ey\\/with\tcontrol\x01 and \xc3\xa9";
    // 4294967295 is the largest uint32_t; passed through a signed 32-bit type on its way to the
    // file or back, it would come out as -1.
    ASSERT_EQ(vault_user_set_credentials(uid.c_str(), "new-hash", 4294967295u, key.c_str()), 0)
        << last_error();
    std::string want = replaced(before, "\"masterPasswordHash\":\"old-hash\"", "\"masterPasswordHash\":\"new-hash\"");
    want = replaced(want, "\"kdfIterations\":600000", "\"kdfIterations\":4294967295");
    want = replaced(want, "\"protectedKey\":\"old-key\"",
                    "\"protectedKey\":\"2.k\\\"ey\\\\/with\\tcontrol\\u0001 and \xc3\xa9\"");
    // The expected text is the old file with three replacements, so comparing the whole file also
    // catches a change of order, spacing or any other member.
    EXPECT_EQ(profile(uid), want);

    char id[VAULT_ID_BUFFER_SIZE] = "", hash[VAULT_HASH_BUFFER_SIZE] = "", got_key[VAULT_KEY_BUFFER_SIZE] = "";
    uint32_t kdf = 0;
    ASSERT_EQ(vault_user_find_by_email("ada@example.com", id, &kdf, hash, got_key), 0);
    EXPECT_EQ(id, uid);
    EXPECT_EQ(kdf, 4294967295u);
    EXPECT_STREQ(hash, "new-hash");
    // The lookup gives the key back unescaped, equal to the bytes passed in and not to the form in
    // the file.
    EXPECT_EQ(got_key, key);
    EXPECT_FALSE(has_temp_files(root_));
}

// A profile that is not registration's own: members in another order,
// duplicates, numbers written in their own way, a missing member.
TEST_F(LifecycleTest, CredentialsEditAProfileInPlace) {
    const std::string uid = make_user();
    // A parser that rebuilt the file would betray itself here: 1.50, -0.0 and 1E3 would likely be
    // written differently and the 30-digit number would lose digits. masterPasswordHash appears
    // twice, and kdfIterations is missing.
    spit(user_dir(uid) / "profile.json",
         R"({"protectedKey":"k0","n":1.50,"big":123456789012345678901234567890,"email":"alice@example.com",)"
         R"("masterPasswordHash":"h0","masterPasswordHash":"second","x":[1,{"y":-0.0}],"e":1E3})");
    ASSERT_EQ(vault_user_set_credentials(uid.c_str(), "h1", 7, "k1"), 0) << last_error();
    // The first masterPasswordHash is replaced and the second stays; the missing kdfIterations is
    // added at the end, before the closing brace. Everything between keeps its bytes.
    EXPECT_EQ(profile(uid),
              R"({"protectedKey":"k1","n":1.50,"big":123456789012345678901234567890,"email":"alice@example.com",)"
              R"("masterPasswordHash":"h1","masterPasswordHash":"second","x":[1,{"y":-0.0}],"e":1E3,)"
              R"("kdfIterations":7})");
}

TEST_F(LifecycleTest, RefusedCredentialsChangeNothing) {
    const std::string uid = make_user();
    const std::string other = make_user("bob@example.com");
    // Valid JSON, but an array where an object is needed: the corrupt profile must be reported and
    // left as it is, not replaced by a fresh one.
    spit(user_dir(other) / "profile.json", "[\"not an object\"]");
    fs::create_directories(users() / kGhost);  // a directory without a profile
    // Registered with "hash" and "key": the key that makes the profile 8191
    // bytes exactly is accepted, one byte more is not.
    const std::size_t room = 8191 - profile(uid).size() + 3;
    struct Case {
        const char *name;
        std::string uid;
        const char *hash;
        std::string key;
        int32_t rc;
        std::string message;
        int32_t code;
    };
    // The three UTF-8 rows differ in kind: ff never occurs in UTF-8, ed a0 80 encodes a surrogate,
    // and c0 af is a two-byte form of the slash. The escape row uses quotes, which take two bytes
    // each in the file: with a room of 8003 it sends 4002 of them, well under the limit as passed
    // but 8004 bytes once written. A missing user gives 1, the other refusals -1.
    const Case cases[] = {
        {"unsafe id", "../x", "h", "k", -1, "set_credentials: bad user id", VAULT_E_BAD_ID},
        {"no such user", "nobody", "h", "k", 1, "set_credentials: user not found", VAULT_E_NOT_FOUND},
        {"user without profile", kGhost, "h", "k", 1, "set_credentials: user not found", VAULT_E_NOT_FOUND},
        {"null hash", uid, nullptr, "k", -1, "set_credentials: empty hash or key", VAULT_E_INVALID},
        {"empty hash", uid, "", "k", -1, "set_credentials: empty hash or key", VAULT_E_INVALID},
        {"empty key", uid, "h", "", -1, "set_credentials: empty hash or key", VAULT_E_INVALID},
        {"invalid utf-8 hash", uid, "h\xff", "k", -1, "set_credentials: invalid utf-8", VAULT_E_INVALID},
        {"surrogate in key", uid, "h", "k\xed\xa0\x80", -1, "set_credentials: invalid utf-8", VAULT_E_INVALID},
        {"overlong in key", uid, "h", "k\xc0\xaf", -1, "set_credentials: invalid utf-8", VAULT_E_INVALID},
        {"profile one byte too large", uid, "hash", std::string(room + 1, 'k'), -1,
         "set_credentials: profile too large", VAULT_E_TOO_LARGE},
        {"escapes count toward the size", uid, "hash", std::string(room / 2 + 1, '"'), -1,
         "set_credentials: profile too large", VAULT_E_TOO_LARGE},
        {"corrupt profile", other, "h", "k", -1, "set_credentials: corrupt profile", VAULT_E_CORRUPT},
    };
    // Taken after the setup and before the first refused call, so that each row is compared with
    // the same state and a change made by an early row cannot become the new normal.
    const std::string before = profile(uid), other_before = profile(other);
    const int64_t rev = revision(uid);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Seen s = seen(vault_user_set_credentials(c.uid.c_str(), c.hash, 600000, c.key.c_str()));
        EXPECT_EQ(s.rc, c.rc);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(profile(uid), before);
        EXPECT_EQ(profile(other), other_before);
    }
    // A refused write must not look like a change to someone who compares revisions.
    EXPECT_EQ(revision(uid), rev);
    EXPECT_FALSE(has_temp_files(root_));
    EXPECT_FALSE(fs::exists(users() / "nobody"));
    EXPECT_FALSE(fs::exists(users() / kGhost / "profile.json"));

    // The accepted side of the limit. Without it the "too large" rows would also pass if the limit
    // were far lower than 8191 or room were worked out wrongly.
    ASSERT_EQ(vault_user_set_credentials(uid.c_str(), "hash", 600000, std::string(room, 'k').c_str()), 0)
        << last_error();
    EXPECT_EQ(profile(uid).size(), 8191u);
}

// ---- E-mail ------------------------------------------------------------------

TEST_F(LifecycleTest, EmailChangeMovesTheLookup) {
    const std::string uid = make_user("old@example.com");
    const std::string bob = make_user("bob@example.com");
    const std::string before = profile(uid);
    // The quote in the new address has to be escaped in the file, and the capitals are stored as
    // given, although the lookups below find the user in any case.
    ASSERT_EQ(vault_user_set_email(uid.c_str(), "New\"@Example.com"), 0) << last_error();
    EXPECT_EQ(profile(uid), replaced(before, "\"email\":\"old@example.com\"", "\"email\":\"New\\\"@Example.com\""));
    EXPECT_EQ(find("new\"@example.COM"), uid);
    EXPECT_EQ(find("old@example.com"), "rc 1");
    EXPECT_EQ(find("bob@example.com"), bob);
    // Another process sees the same.
    EXPECT_EQ(uid_in_child([&] { return find("NEW\"@example.com") + " " + find("old@example.com"); }, root_),
              uid + " rc 1");
    // The old e-mail is free, the new one taken.
    EXPECT_EQ(vault_user_create("new\"@example.com", "h", 1, "k", nullptr), 1);
    // Registration of the old address must succeed, so the change has to release it and not merely
    // add the new one.
    EXPECT_EQ(vault_user_create("old@example.com", "h", 1, "k", nullptr), 0) << last_error();
}

TEST_F(LifecycleTest, EmailChangeRewritesTheUsersStamp) {
    const std::string uid = make_user("a@example.com");
    struct stat first {}, second {};
    // This first change puts the .stamp file in place that is opened next; the second change has
    // to replace it.
    ASSERT_EQ(vault_user_set_email(uid.c_str(), "b@example.com"), 0) << last_error();
    // Held open, the first stamp keeps its inode: a file system that hands
    // out freed inode numbers again cannot give it to the next stamp.
    const vs::Fd held(open((users() / ".stamp").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);
    // The first stamp is examined through the open descriptor and the second, below, by its path.
    // After the replacement the path leads to the new file, while the descriptor still refers to
    // the old one.
    ASSERT_EQ(fstat(held.get(), &first), 0);
    ASSERT_EQ(vault_user_set_email(uid.c_str(), "c@example.com"), 0) << last_error();
    // Rewriting the file in place would keep the inode and leave the time of users/ alone; a
    // rename into the directory changes both, which is what the comparison below relies on.
    ASSERT_EQ(stat((users() / ".stamp").c_str(), &second), 0);
    // A new file renamed into users/ each time (so the directory changed).
    EXPECT_NE(first.st_ino, second.st_ino);
    EXPECT_TRUE(S_ISREG(second.st_mode));
    EXPECT_EQ(find("c@example.com"), uid);  // the stamp is no user
    EXPECT_EQ(*users_list(), "[{\"id\":\"" + uid + "\",\"email\":\"c@example.com\"}]");
}

// An e-mail change that cannot move the stamp of users/ would stay unseen
// by whoever validates an e-mail index by it: it is refused whole.
TEST_F(LifecycleTest, EmailChangeThatCannotStampChangesNothing) {
    const std::string uid = make_user("stay@example.com");
    const std::string before = profile(uid);
    // A rename cannot put a regular file in the place of a directory, so this makes the stamp step
    // fail while the rest of the store stays writable.
    fs::create_directories(users() / ".stamp" / "x");  // no file can be renamed over it
    Seen s = seen(vault_user_set_email(uid.c_str(), "moved@example.com"));
    EXPECT_EQ(s.rc, -1);
    // rfind with position 0 tests for a prefix: the text after "rename failed: " is left open.
    EXPECT_EQ(s.message.rfind("rename failed: ", 0), 0u) << s.message;
    // The failure must show before the new profile is in place or be undone: file, lookup by the
    // old address and lookup by the new one all have to agree on the old state, with no temporary
    // file left.
    EXPECT_EQ(profile(uid), before);
    EXPECT_EQ(find("stay@example.com"), uid);
    EXPECT_EQ(find("moved@example.com"), "rc 1");
    EXPECT_FALSE(has_temp_files(root_));
}

TEST_F(LifecycleTest, EmailChangeOutcomes) {
    const std::string uid = make_user("mine@example.com");
    const std::string bob = make_user("bob@example.com");
    fs::create_directories(users() / kGhost);
    // Declared before the table because a row keeps only a pointer to its characters, so the
    // string must live as long as the rows are used.
    const std::string big(8000, 'm');
    struct Case {
        const char *name;
        std::string uid;
        const char *email;
        int32_t rc;
        std::string message;
        int32_t code;
        std::string stored;  // the e-mail in uid's profile afterwards
    };
    // The order of the rows matters. The refusals come first and expect the original address; the
    // last two succeed, and the final row repeats the value stored by the one before it, so
    // setting the address a user already has counts as success, not as "already registered". An
    // address held by someone else gives 1, and a missing user gives -1 here, unlike in
    // set_credentials, where it gives 1.
    const Case cases[] = {
        {"unsafe id", "a.b", "x@example.com", -1, "set_email: bad user id", VAULT_E_BAD_ID, "mine@example.com"},
        {"null e-mail", uid, nullptr, -1, "set_email: empty email", VAULT_E_INVALID, "mine@example.com"},
        {"empty e-mail", uid, "", -1, "set_email: empty email", VAULT_E_INVALID, "mine@example.com"},
        {"invalid utf-8", uid, "x\x80@example.com", -1, "set_email: invalid utf-8", VAULT_E_INVALID,
         "mine@example.com"},
        {"no such user", "nobody", "x@example.com", -1, "set_email: user not found", VAULT_E_NOT_FOUND,
         "mine@example.com"},
        {"user without profile", kGhost, "x@example.com", -1, "set_email: user not found", VAULT_E_NOT_FOUND,
         "mine@example.com"},
        {"another user's", uid, "BOB@example.com", 1, "set_email: email already registered", VAULT_E_EXISTS,
         "mine@example.com"},
        {"too large", uid, big.c_str(), -1, "set_email: profile too large", VAULT_E_TOO_LARGE,
         "mine@example.com"},
        {"its own in another case", uid, "Mine@Example.COM", 0, "", 0, "Mine@Example.COM"},
        {"its own unchanged", uid, "Mine@Example.COM", 0, "", 0, "Mine@Example.COM"},
    };
    const std::string bob_before = profile(bob);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Seen s = seen(vault_user_set_email(c.uid.c_str(), c.email));
        EXPECT_EQ(s.rc, c.rc);
        // Text and code are compared for refusals only; a successful call makes no promise here
        // about the error channel.
        if (c.rc != 0) {
            EXPECT_EQ(s.message, c.message);
            EXPECT_EQ(s.code, c.code);
        }
        EXPECT_NE(profile(uid).find("\"email\":\"" + c.stored + "\""), std::string::npos);
        EXPECT_EQ(profile(bob), bob_before);
    }
    EXPECT_FALSE(has_temp_files(root_));
    EXPECT_FALSE(fs::exists(users() / "nobody"));
}

// The check looks at every other user, not only at the first one the lookup
// meets: a store that already holds the e-mail twice refuses it too.
TEST_F(LifecycleTest, EmailHeldByAnyOtherUserIsRefused) {
    const std::string a = make_user("a@example.com");
    const std::string b = make_user("b@example.com");
    const std::string c = make_user("c@example.com");
    spit(user_dir(b) / "profile.json", replaced(profile(b), "b@example.com", "a@example.com"));
    EXPECT_EQ(vault_user_set_email(c.c_str(), "A@example.com"), 1);
    // a asks for its own address in other capitals. A check that stopped at the first holder could
    // meet a itself and accept; going on to b is what makes this fail whichever directory entry
    // comes first.
    EXPECT_EQ(vault_user_set_email(a.c_str(), "A@EXAMPLE.com"), 1) << "b holds it as well";
    EXPECT_NE(profile(c).find("c@example.com"), std::string::npos);
}

// ---- Deletion ----------------------------------------------------------------

TEST_F(LifecycleTest, DeletionRemovesTheWholeUserAndFreesTheEmail) {
    const std::string uid = make_user("gone@example.com");
    const std::string keep = make_user("keep@example.com");
    // Gives the user a live cipher, a trashed one and a folder, so the deletion has to clear a
    // tree with content in its subdirectories and not just a profile.
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c1"})", nullptr), 0);
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c2"})", nullptr), 0);
    ASSERT_EQ(vault_cipher_delete(uid.c_str(), "c2", 0), 0);
    ASSERT_EQ(vault_folder_save(uid.c_str(), R"({"id":"f1","name":"n"})", nullptr), 0);
    ASSERT_EQ(vault_user_lock(keep.c_str()), 0);  // another user's lock does not matter
    ASSERT_EQ(vault_user_delete(uid.c_str()), 0) << last_error();
    ASSERT_EQ(vault_user_unlock(keep.c_str()), 0);

    // The exact set of names shows that neither the user's directory nor a renamed remainder of it
    // is left, and that the other user is still there.
    EXPECT_EQ(names(users()), (std::set<std::string>{keep, ".lock"}));
    EXPECT_EQ(find("gone@example.com"), "rc 1");
    EXPECT_EQ(vault_user_get_profile_json(uid.c_str()), nullptr);
    EXPECT_EQ(vault_sync_generate_json(uid.c_str()), nullptr);
    EXPECT_EQ(last_error(), "sync: user not found");
    EXPECT_EQ(uid_in_child([&] { return find("gone@example.com"); }, root_), "rc 1");
    // A writer that comes after the deletion makes nothing reappear.
    EXPECT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c3"})", nullptr), -1);
    // The savers report a missing user with -1, set_credentials with 1. What counts for all three
    // is the next check: none of them may create the directory again on the way to its error.
    EXPECT_EQ(vault_folder_save(uid.c_str(), R"({"id":"f2"})", nullptr), -1);
    EXPECT_EQ(vault_user_set_credentials(uid.c_str(), "h", 1, "k"), 1);
    EXPECT_FALSE(fs::exists(user_dir(uid)));

    const std::string again = make_user("GONE@example.com");
    // The same address registered again gets a new id, so the old id stays dead: deleting it below
    // reports "user not found" and does not touch the new account.
    EXPECT_NE(again, uid);
    EXPECT_EQ(find("gone@example.com"), again);
    Seen s = seen(vault_user_delete(uid.c_str()));
    EXPECT_EQ(s.rc, 1);
    EXPECT_EQ(s.message, "user_delete: user not found");
    EXPECT_EQ(s.code, VAULT_E_NOT_FOUND);
    s = seen(vault_user_delete("../x"));
    EXPECT_EQ(s.rc, -1);
    EXPECT_EQ(s.message, "user_delete: bad user id");
    EXPECT_EQ(s.code, VAULT_E_BAD_ID);
}

// What a deletion killed midway leaves is hidden from every reader and
// removed by the next deletion.
TEST_F(LifecycleTest, LeftoverOfAnInterruptedDeletionIsHiddenAndRemovedNextTime) {
    const std::string uid = make_user("half@example.com");
    const std::string other = make_user("other@example.com");
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c1"})", nullptr), 0);
    // The hidden name is built from a dot, the user id, ".deleted." and a number. The test makes
    // it by hand because it cannot stop a real deletion at the right moment.
    const std::string leftover = "." + uid + ".deleted.1700000000";
    fs::rename(user_dir(uid), users() / leftover);
    fs::remove(users() / leftover / "folders.json");  // removal had begun
    EXPECT_EQ(find("half@example.com"), "rc 1");
    EXPECT_EQ(vault_user_exists("half@example.com"), 0);
    EXPECT_EQ(*users_list(), "[{\"id\":\"" + other + "\",\"email\":\"other@example.com\"}]");
    const char *stats = vault_storage_get_stats_json();
    ASSERT_NE(stats, nullptr);
    // The trailing comma belongs to the pattern: without it a count such as 10 or 12 would match
    // as well.
    EXPECT_NE(std::string(stats).find("\"users\":1,"), std::string::npos) << stats;
    // Reading must not clean up: after the lookups, the listing and the statistics the leftover is
    // still there.
    EXPECT_EQ(hidden(), std::set<std::string>{leftover});

    // The deletion concerns another user, yet the leftover has to go with it, since the set below
    // has no name but the store's own .lock.
    ASSERT_EQ(vault_user_delete(other.c_str()), 0) << last_error();
    EXPECT_EQ(names(users()), std::set<std::string>{".lock"});
}

// ---- Listings ----------------------------------------------------------------

TEST_F(LifecycleTest, UsersListHoldsWhatTheLookupFinds) {
    const std::string a = make_user("a\"q@example.com");
    const std::string b = make_user("B@example.com");
    const std::string c = make_user("c@example.com");
    // Writes a profile straight into users/, bypassing registration, which lets the test use names
    // and contents that the interface would not produce.
    auto put = [&](const std::string &name, const std::string &text) {
        fs::create_directories(users() / name);
        spit(users() / name / "profile.json", text);
    };
    // Of these entries just "dup" and "nul" may be listed. The others are passed over for their
    // name (a leading dot, a temporary-file form, 65 characters) or for their profile (an array,
    // an e-mail that is a number, a trailing comma).
    put("dup", R"({"email":"b@EXAMPLE.com"})");           // the lookup finds b or this one
    put(".hidden", R"({"email":"h@example.com"})");
    put("x.tmp.1", R"({"email":"t@example.com"})");
    put(std::string(65, 'L'), R"({"email":"l@example.com"})");
    put("array", R"(["email"])");
    put("numeric", R"({"email":5})");
    put("trailing", R"({"email":"t2@example.com",})");
    put("nul", R"({"email":"n\u0000ul@example.com"})");
    fs::create_directories(users() / "noprofile");
    spit(users() / "plainfile", "x");

    // Expected: the entries the lookup reads, in directory order, each e-mail
    // once, as the lookup compares it (up to a NUL).
    std::vector<std::string> order;
    // The test reads the directory itself because the listing follows directory order, which
    // depends on the file system and cannot be written down in advance. Nothing is added to or
    // removed from users/ between this scan and the listing.
    DIR *d = opendir(users().c_str());
    ASSERT_NE(d, nullptr);
    while (dirent *e = readdir(d)) order.push_back(e->d_name);
    closedir(d);
    // The e-mails are in the form they have inside the JSON output, so the quote in a's address
    // already carries its backslash. The address with the NUL appears as "n", cut where the lookup
    // stops. Names absent from this map are expected to be absent from the listing.
    const std::map<std::string, std::string> email_of = {
        {a, "a\\\"q@example.com"}, {b, "B@example.com"}, {c, "c@example.com"},
        {"dup", "b@EXAMPLE.com"},  {"nul", "n"}};
    std::string want = "[";
    std::set<std::string> taken;
    for (const std::string &n : order) {
        auto it = email_of.find(n);
        if (it == email_of.end()) continue;
        std::string folded = it->second;
        for (char &ch : folded) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (!taken.insert(folded).second) continue;
        // want starts as "[", of size 1, so the first entry gets no comma and the later ones do.
        want += std::string(want.size() > 1 ? "," : "") + "{\"id\":\"" + n + "\",\"email\":\"" + it->second + "\"}";
    }
    want += "]";
    EXPECT_EQ(users_list(), want);
    EXPECT_EQ(find("a\"q@example.com"), a);
    EXPECT_EQ(find("c@example.com"), c);
    // Of the two holders of one e-mail, the one listed is the one found.
    const std::string holder = find("b@example.com");
    // Listing and lookup must settle on the same holder; otherwise a client could be shown one
    // account and signed in to another.
    EXPECT_NE(want.find("{\"id\":\"" + holder + "\""), std::string::npos) << holder;

    vault_storage_cleanup();
    Seen s = seen(users_list() ? 0 : -1);
    EXPECT_EQ(s.message, "users_list: not initialized");
    EXPECT_EQ(s.code, VAULT_E_NOT_INITIALIZED);
}

TEST_F(LifecycleTest, CipherListNamesSizesAndTimes) {
    const std::string uid = make_user();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c1","v":1})", nullptr), 0);
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"gone"})", nullptr), 0);
    ASSERT_EQ(vault_cipher_delete(uid.c_str(), "gone", 0), 0);
    const fs::path live = user_dir(uid) / "ciphers";
    // None of these may be listed: a hidden file, a temporary file, a foreign extension, a name
    // that leaves an empty id before .json, and a directory that merely ends in .json.
    spit(live / ".hidden.json", "{}");
    spit(live / "c1.json.tmp.123", "{}");
    spit(live / "notes.txt", "{}");
    spit(live / ".json", "{}");
    fs::create_directories(live / "dir.json");
    // The first element is the access time, left alone by UTIME_OMIT; the second sets the
    // modification time that the listing reports.
    timespec t[2] = {{0, UTIME_OMIT}, {1700000000, 0}};  // 2023-11-14T22:13:20Z
    ASSERT_EQ(utimensat(AT_FDCWD, (live / "c1.json").c_str(), t, 0), 0);
    // The size is that of the stored file: {"id":"c1","v":1} has 17 characters.
    EXPECT_EQ(cipher_list(uid, 0), R"([{"id":"c1","bytes":17,"modified":"2023-11-14T22:13:20Z"}])");

    const std::string trashed = *cipher_list(uid, 1);
    struct stat sb {};
    // The trashed file's time comes from the move and is not known beforehand, so the expected
    // text is made from the file itself, in UTC like the listing. The 20 characters and the NUL
    // fit in 32 bytes.
    ASSERT_EQ(stat(cipher_file(uid, "gone", true).c_str(), &sb), 0);
    char when[32];
    std::tm tm{};
    gmtime_r(&sb.st_mtime, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    EXPECT_EQ(trashed, std::string(R"([{"id":"gone","bytes":13,"modified":")") + when + "\"}]");

    fs::remove_all(user_dir(uid) / "trash");
    // With 7 the call still selects the trash: the live c1 would show up otherwise. A trash
    // directory that does not exist counts as empty, not as an error.
    EXPECT_EQ(cipher_list(uid, 7), "[]");

    struct Case {
        std::string uid;
        int32_t rc;
        const char *message;
        int32_t code;
    };
    for (const Case &c : {Case{"nobody", 1, "cipher_list: user not found", VAULT_E_NOT_FOUND},
                          Case{"no/pe", -1, "cipher_list: bad user id", VAULT_E_BAD_ID}}) {
        // Recognisable values that are never dereferenced. The checks below show that a refused
        // call leaves both output arguments as they were, which a caller may rely on when it
        // decides what to free.
        char *p = reinterpret_cast<char *>(0x1);
        std::size_t n = 77;
        Seen s = seen(vault_cipher_list_json_alloc(c.uid.c_str(), 0, &p, &n));
        EXPECT_EQ(s.rc, c.rc) << c.uid;
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(p, reinterpret_cast<char *>(0x1));
        EXPECT_EQ(n, 77u);
    }
}

// ---- Trash purge -------------------------------------------------------------

// The purge goes by the time of the move to trash, which the move records
// without touching the cipher's bytes.
TEST_F(LifecycleTest, PurgeErasesByTheTimeOfTheMoveToTrash) {
    const std::string uid = make_user();
    // The irregular spacing and the newline at the end would not survive a rewrite of the JSON, so
    // they show whether the move keeps the bytes.
    const std::string text = "  {\"id\":\"old-save\", \"x\": [1, 2]}\n";
    ASSERT_EQ(vault_cipher_save(uid.c_str(), text.c_str(), nullptr), 0);
    // The file is aged before the move. If the purge went by the time of saving, the first step,
    // at 20 days, would already erase this cipher, which was saved 30 days ago; it has to stay
    // until the step with age 0.
    age_file(cipher_file(uid, "old-save"), 30 * 86400);  // saved a month ago
    ASSERT_EQ(vault_cipher_delete(uid.c_str(), "old-save", 0), 0);  // trashed now
    EXPECT_EQ(slurp(cipher_file(uid, "old-save", true)), text);

    for (const char *id : {"t10", "t3", "t1"}) {
        ASSERT_EQ(vault_cipher_save(uid.c_str(), (std::string("{\"id\":\"") + id + "\"}").c_str(), nullptr), 0);
        ASSERT_EQ(vault_cipher_delete(uid.c_str(), id, 0), 0);
    }
    // These are aged after the move, since the move sets the time anew. t1 is one minute short of
    // a day: at 86340 seconds it must survive the step of 86400.
    age_file(cipher_file(uid, "t10", true), 10 * 86400);
    age_file(cipher_file(uid, "t3", true), 3 * 86400);
    age_file(cipher_file(uid, "t1", true), 1 * 86400 - 60);
    // Older than most of the thresholds used below and still expected after each step: a temporary
    // file is neither erased nor counted by the purge.
    spit(user_dir(uid) / "trash" / "t10.json.tmp.5", "{}");
    age_file(user_dir(uid) / "trash" / "t10.json.tmp.5", 20 * 86400);
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"live"})", nullptr), 0);
    // A live cipher older than any entry in the trash; it must stay, whatever the age limit.
    age_file(cipher_file(uid, "live"), 40 * 86400);

    struct Step {
        int64_t older_than;
        uint32_t purged;
        std::set<std::string> left;
    };
    // Each step works on what the one before left. 20 days erases nothing, as the oldest cipher is
    // 10 days in the trash; 5 days takes t10, one day t3, an hour t1. Age 0 takes old-save,
    // trashed moments ago, and a second run finds nothing and still succeeds.
    const Step steps[] = {
        {20 * 86400, 0, {"old-save.json", "t1.json", "t10.json", "t10.json.tmp.5", "t3.json"}},
        {5 * 86400, 1, {"old-save.json", "t1.json", "t10.json.tmp.5", "t3.json"}},
        {86400, 1, {"old-save.json", "t1.json", "t10.json.tmp.5"}},
        {3600, 1, {"old-save.json", "t10.json.tmp.5"}},
        {0, 1, {"t10.json.tmp.5"}},
        {0, 0, {"t10.json.tmp.5"}},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.older_than);
        // Starts at a value no step expects, so a call that forgot to set the count would be
        // noticed even where the answer is 0.
        uint32_t n = 999;
        ASSERT_EQ(vault_trash_purge(uid.c_str(), s.older_than, &n), 0) << last_error();
        EXPECT_EQ(n, s.purged);
        EXPECT_EQ(names(user_dir(uid) / "trash"), s.left);
    }
    EXPECT_EQ(names(user_dir(uid) / "ciphers"), std::set<std::string>{"live.json"});
    // The count is optional: a null pointer is accepted.
    EXPECT_EQ(vault_trash_purge(uid.c_str(), 0, nullptr), 0);
}

// A time ahead of the clock (a clock set back since the move) is not old.
TEST_F(LifecycleTest, PurgeKeepsTrashFromTheFuture) {
    const std::string uid = make_user();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c"})", nullptr), 0);
    ASSERT_EQ(vault_cipher_delete(uid.c_str(), "c", 0), 0);
    // A negative age puts the file's time one day ahead of now. Even age 0, which erases what was
    // trashed a moment ago, must leave it.
    age_file(cipher_file(uid, "c", true), -86400);
    uint32_t n = 5;
    ASSERT_EQ(vault_trash_purge(uid.c_str(), 0, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(fs::exists(cipher_file(uid, "c", true)));
}

TEST_F(LifecycleTest, PurgeRefusals) {
    const std::string uid = make_user();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c"})", nullptr), 0);
    ASSERT_EQ(vault_cipher_delete(uid.c_str(), "c", 0), 0);
    // At 100 days any purge that got past the checks would erase it, so its survival shows that
    // the refusal came first.
    age_file(cipher_file(uid, "c", true), 86400 * 100);
    struct Case {
        std::string uid;
        int64_t age;
        int32_t rc;
        const char *message;
        int32_t code;
    };
    // INT64_MIN has a row of its own because it has no positive counterpart: code that negated the
    // age before testing it would overflow.
    const Case cases[] = {
        {"x y", 0, -1, "trash_purge: bad user id", VAULT_E_BAD_ID},
        {"nobody", 0, 1, "trash_purge: user not found", VAULT_E_NOT_FOUND},
        {uid, -1, -1, "trash_purge: negative age", VAULT_E_INVALID},
        {uid, INT64_MIN, -1, "trash_purge: negative age", VAULT_E_INVALID},
    };
    for (const Case &c : cases) {
        uint32_t n = 7;
        Seen s = seen(vault_trash_purge(c.uid.c_str(), c.age, &n));
        EXPECT_EQ(s.rc, c.rc) << c.message;
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(s.code, c.code);
        // Unlike the listing and the revision, which leave their outputs alone on refusal, the
        // purge sets the count to 0, so a caller that ignores the return code does not read an old
        // number.
        EXPECT_EQ(n, 0u);
        EXPECT_TRUE(fs::exists(cipher_file(uid, "c", true)));
    }
    // The largest age is not an overflow that erases everything.
    uint32_t n = 7;
    ASSERT_EQ(vault_trash_purge(uid.c_str(), INT64_MAX, &n), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(fs::exists(cipher_file(uid, "c", true)));
}

// ---- Revision ----------------------------------------------------------------

// Every kind of change moves the revision, however close together they come.
TEST_F(LifecycleTest, RevisionMovesAfterEveryKindOfChange) {
    const std::string uid = make_user();
    const char *u = uid.c_str();
    struct Change {
        const char *name;
        std::function<int32_t()> call;
    };
    // The order is part of the test: each change finds what an earlier one left, from saving c1
    // through trash and restore to its erasure, and the purge needs the trashed c2. A round ends
    // without c1, c2 or f1, so the list can run again.
    const Change changes[] = {
        {"cipher save", [&] { return vault_cipher_save(u, R"({"id":"c1"})", nullptr); }},
        {"cipher replace", [&] { return vault_cipher_save(u, R"({"id":"c1","v":2})", nullptr); }},
        {"move to trash", [&] { return vault_cipher_delete(u, "c1", 0); }},
        {"restore", [&] { return vault_cipher_restore_from_trash(u, "c1"); }},
        {"erase", [&] { return vault_cipher_delete(u, "c1", 1); }},
        {"folder save", [&] { return vault_folder_save(u, R"({"id":"f1","name":"n"})", nullptr); }},
        {"folder delete", [&] { return vault_folder_delete(u, "f1"); }},
        {"credentials", [&] { return vault_user_set_credentials(u, "h2", 2, "k2"); }},
        {"e-mail", [&] { return vault_user_set_email(u, "renamed@example.com"); }},
        {"trash again", [&] {
             return vault_cipher_save(u, R"({"id":"c2"})", nullptr) | vault_cipher_delete(u, "c2", 0);
         }},
        {"purge", [&] { return vault_trash_purge(u, 0, nullptr); }},
    };
    int64_t last = revision(uid);
    // From the second round on, the credentials and the e-mail are set to the values they already
    // have, and the revision is still expected to move.
    for (int round = 0; round < 3; ++round) {
        for (const Change &c : changes) {
            SCOPED_TRACE(c.name);
            ASSERT_EQ(c.call(), 0) << last_error();
            const int64_t now = revision(uid);
            // Strictly greater: several changes can fall within one millisecond of the clock, and
            // a revision that merely repeated the time would stand still.
            EXPECT_GT(now, last);
            last = now;
        }
    }
    // Reads and refused writes leave it.
    ASSERT_NE(vault_sync_generate_json(u), nullptr);
    EXPECT_EQ(vault_cipher_delete(u, "nope", 0), 1);
    EXPECT_EQ(vault_folder_delete(u, "nope"), 1);
    // A purge that erases nothing returns 0 like any other, but counts as no change.
    EXPECT_EQ(vault_trash_purge(u, 0, nullptr), 0);  // nothing to erase
    EXPECT_EQ(revision(uid), last);
}

// A clock set back (here: a revision ahead of the clock) does not make it
// step back or stand still.
TEST_F(LifecycleTest, RevisionNeverDecreases) {
    const std::string uid = make_user();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c1"})", nullptr), 0);
    // One hour ahead in milliseconds; the odd 123 shows that the part below a second is kept as
    // well.
    const int64_t ahead = (static_cast<int64_t>(std::time(nullptr)) + 3600) * 1000 + 123;
    // Splits the value back into seconds and nanoseconds: the remainder 123 becomes 123000000.
    timespec t[2] = {{0, UTIME_OMIT}, {ahead / 1000, (ahead % 1000) * 1000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, (user_dir(uid) / ".lock").c_str(), t, 0), 0);
    // The revision is the modification time of the user's .lock file in milliseconds, which is why
    // setting that time is enough to set the revision.
    EXPECT_EQ(revision(uid), ahead);
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c2"})", nullptr), 0);
    // With the clock an hour behind, the current time cannot be used, so the change moves the
    // revision by the smallest step, 1; the folder save below moves it by one more.
    EXPECT_EQ(revision(uid), ahead + 1);
    ASSERT_EQ(vault_folder_save(uid.c_str(), R"({"id":"f"})", nullptr), 0);
    EXPECT_EQ(revision(uid), ahead + 2);
}

TEST_F(LifecycleTest, RevisionSeesChangesOfAnotherProcess) {
    const std::string uid = make_user();
    const int64_t before = revision(uid);
    // The child saves a cipher and reads the revision itself, then sends both return codes and the
    // number back as one line.
    const std::string got = uid_in_child(
        [&] {
            int64_t r = 0;
            int32_t a = vault_cipher_save(uid.c_str(), R"({"id":"c"})", nullptr);
            int32_t b = vault_user_get_revision(uid.c_str(), &r);
            return std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(r);
        },
        root_);
    const int64_t after = revision(uid);
    // Both processes must give the same number: the parent already read a revision before the
    // child's change, so a value kept in its memory would be out of date here.
    EXPECT_EQ(got, "0 0 " + std::to_string(after));
    EXPECT_GT(after, before);
    struct Case {
        std::string uid;
        int32_t rc;
        const char *message;
        int32_t code;
    };
    for (const Case &c : {Case{"nobody", 1, "revision: user not found", VAULT_E_NOT_FOUND},
                          Case{"", -1, "revision: bad user id", VAULT_E_BAD_ID}}) {
        // Any value that a revision would not have by chance; a refused call must leave it in
        // place.
        int64_t r = 42;
        Seen s = seen(vault_user_get_revision(c.uid.c_str(), &r));
        EXPECT_EQ(s.rc, c.rc);
        EXPECT_EQ(s.message, c.message);
        EXPECT_EQ(s.code, c.code);
        EXPECT_EQ(r, 42);
    }
}

// ---- Without a root (the table: common/no_root.h) --------------------------------

TEST(LifecycleNoRoot, EveryOperationRefuses) {
    // The open root belongs to the process, not to a test object, so it is closed here explicitly.
    // The test uses plain TEST, without the fixture, because it needs no store.
    vault_storage_cleanup();
    expect_no_root_refusals("u", "c1");
}

}  // namespace
