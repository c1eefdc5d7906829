// Users: the e-mail lookup over the user directories, registration with its
// profile document, and the profile read, all through the C interface.
#include "support.h"
#include "common/no_root.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <regex>

using namespace vt;

namespace {

// The profile document as registration must write it.
constexpr char kProfileFormat[] =
    "{\"email\":\"%s\",\"masterPasswordHash\":\"%s\",\"kdfAlgorithm\":\"PBKDF2_SHA256\","
    "\"kdfIterations\":%u,\"protectedKey\":\"%s\",\"securityStamp\":\"%s\",\"name\":\"Vault "
    "User\",\"twoFactorEnabled\":false,\"keys\":{},\"folders\":[],\"createdAt\":\"%s\","
    "\"object\":\"profile\"}";

// Builds the expected profile by placing the texts unescaped in the format. It therefore suits
// texts in which JSON needs no escapes. A quotation mark or control byte would make the expected
// text differ from a correctly escaped profile.
std::string fill_profile(const std::string &email, const std::string &hash, uint32_t kdf,
                         const std::string &key, const std::string &id,
                         const std::string &created) {
    // The 1024 spare bytes hold the fixed text, the id, the timestamp and up to ten digits of the
    // count. Together these stay below 300 bytes, so snprintf does not cut the text and n is its
    // full length.
    std::vector<char> buf(email.size() + hash.size() + key.size() + 1024);
    int n = std::snprintf(buf.data(), buf.size(), kProfileFormat, email.c_str(), hash.c_str(),
                          kdf, key.c_str(), id.c_str(), created.c_str());
    return std::string(buf.data(), static_cast<std::size_t>(n));
}

// Entry names in the order the directory stream yields them.
std::vector<std::string> stream_order(const fs::path &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") out.push_back(n);
    }
    closedir(d);
    return out;
}

// Caller-side out-arguments prefilled with a pattern, to see what was written.
struct Outs {
    char id[VAULT_ID_BUFFER_SIZE];
    // A marker that differs from 0, because a lookup that finds a user without a usable count
    // writes 0. Zero here would hide whether the call wrote anything.
    uint32_t kdf = 0xDEADBEEF;
    char hash[VAULT_HASH_BUFFER_SIZE];
    char key[VAULT_KEY_BUFFER_SIZE];
    Outs() {
        fill(id, sizeof id, 'I');
        fill(hash, sizeof hash, 'H');
        fill(key, sizeof key, 'K');
    }
    static void fill(char *p, std::size_t n, char c) {
        std::memset(p, c, n - 1);
        p[n - 1] = '\0';
    }
    // Checks the whole buffer, not just its start: n - 1 pattern characters and then the NUL. A
    // call that writes an empty string changes the first byte and is noticed.
    static bool pristine(const char *p, std::size_t n, char c) {
        for (std::size_t i = 0; i + 1 < n; ++i)
            if (p[i] != c) return false;
        return p[n - 1] == '\0';
    }
    bool id_untouched() const { return pristine(id, sizeof id, 'I'); }
    bool hash_untouched() const { return pristine(hash, sizeof hash, 'H'); }
    bool key_untouched() const { return pristine(key, sizeof key, 'K'); }
    bool all_untouched() const {
        return id_untouched() && kdf == 0xDEADBEEF && hash_untouched() && key_untouched();
    }
    // Passes all four out-arguments, so one call fills the object or, when nothing is found,
    // leaves it in its prefilled state. Reusing an object after a successful lookup makes the
    // untouched checks meaningless.
    int32_t find(const std::string &email) {
        return vault_user_find_by_email(email.c_str(), id, &kdf, hash, key);
    }
};

// Restores a process-wide setting when the scope ends, also on a failed ASSERT.
struct Undo {
    std::function<void()> f;
    ~Undo() {
        if (f) f();
    }
};

// Fixture for tests that need a started store. Its helpers work directly on the files below users,
// beside the C interface, so that a test can plant profiles registration would not write and can
// check the disk independently.
class UsersTest : public StoreTest {
protected:
    fs::path users() const { return root_ / "users"; }

    // A hand-made user directory holding the given profile text.
    void put_profile(const std::string &name, const std::string &text) {
        // create_directories accepts a directory that already exists, so a table test can call
        // this with one name for row after row and replace just the profile text.
        fs::create_directories(users() / name);
        spit(users() / name / "profile.json", text);
    }

    // User directories (the store's own dot files left out).
    std::set<std::string> user_names() const {
        // Names starting with a dot are skipped here. Tests that must also notice hidden leftovers
        // compare the full names(users()) instead.
        std::set<std::string> out;
        for (auto &n : names(users()))
            if (n[0] != '.') out.insert(n);
        return out;
    }

    // The single entry of `after` that `before` lacks.
    static std::string added(const std::set<std::string> &before,
                             const std::set<std::string> &after) {
        // The count is checked with EXPECT because a function that returns a value cannot use
        // ASSERT. With no new entry the caller gets an empty string, and with several it gets the
        // first in set order.
        std::vector<std::string> diff;
        for (auto &n : after)
            if (!before.count(n)) diff.push_back(n);
        EXPECT_EQ(diff.size(), 1u);
        return diff.empty() ? std::string() : diff[0];
    }

    std::string profile_path(const std::string &name) const {
        return (users() / name / "profile.json").string();
    }
    // Gives the message a failed profile read is expected to record, with the full path and the
    // system's error text in parentheses. Comparing it whole also shows which entry the scan
    // failed on.
    std::string read_failed(const std::string &name, const char *reason) const {
        return "read failed: " + profile_path(name) + " (" + reason + ")";
    }
};

// ---- vs_email_equal ----------------------------------------------------------

TEST(EmailEqual, FoldsOnlyAsciiLettersAndComparesWholeTexts) {
    // The non-letter pairs guard against folding by flipping one bit: '[' is 0x5B and '{' is 0x7B,
    // '@' is 0x40 and '`' is 0x60. The second bytes of the two UTF-8 letters, 0xB6 and 0x96, are
    // 0x20 apart as well.
    struct Case {
        const char *a, *b;
        int32_t equal;
    } cases[] = {
        {"alice@example.com", "alice@example.com", 1},
        {"Alice@Example.COM", "aLICE@eXAMPLE.com", 1},
        {"", "", 1},
        {"alice@example.com", "alice@example.co", 0},
        {"alice@example.co", "alice@example.com", 0},
        {"alice@example.com", " alice@example.com", 0},
        {"alice@example.com", "alice@example.com ", 0},
        {"a", "", 0},
        // Non-letters 0x20 apart must not fold onto each other.
        {"a[b@x", "a{b@x", 0},
        {"a@b", "a`b", 0},
        {"x^y", "x~y", 0},
        // UTF-8 letters differ in their bytes: no folding in the POSIX locale.
        {"j\xc3\xb6rg@x.de", "j\xc3\x96rg@x.de", 0},
        {"J\xc3\xb6RG@x.DE", "j\xc3\xb6rg@X.de", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.a) + " | " + c.b);
        EXPECT_EQ(vs_email_equal(c.a, c.b), c.equal);
        // The swapped call shows that the result does not depend on the order of the arguments.
        // This matters for texts where one is a prefix of the other, since the end is then reached
        // first on the other side.
        EXPECT_EQ(vs_email_equal(c.b, c.a), c.equal);
    }
}

// ---- Lookup: main path -------------------------------------------------------

TEST_F(UsersTest, LookupMatchesRegisteredEmailIgnoringAsciiCaseOnly) {
    // The two users differ in hash, count and key, so a lookup that pairs one user's id with the
    // other's data fails. The second e-mail holds a non-ASCII letter, whose bytes must match
    // exactly while the ASCII letters around it fold.
    std::string alice = make_user("Alice@Example.COM", "h-alice", 600000, "k-alice");
    std::string joerg = make_user("j\xc3\xb6rg@example.de", "h-joerg", 5000, "k-joerg");
    struct Case {
        const char *email;
        std::string id;  // empty: not registered
    } cases[] = {
        {"Alice@Example.COM", alice},
        {"alice@example.com", alice},
        {"ALICE@EXAMPLE.COM", alice},
        {" alice@example.com", ""},
        {"alice@example.com ", ""},
        {"alice@example.co", ""},
        {"alice@example.comm", ""},
        {"alice", ""},
        {"J\xc3\xb6RG@EXAMPLE.DE", joerg},
        {"j\xc3\x96rg@example.de", ""},
        {"jorg@example.de", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.email);
        // Plants a known message, so the later check can tell a call that records nothing from one
        // that records a message of its own.
        vs_error("before");
        Outs o;
        bool registered = !c.id.empty();
        EXPECT_EQ(vault_user_exists(c.email), registered ? 1 : 0);
        // The two calls report in opposite ways: exists gives 1 for a registered e-mail, while
        // find gives 0 for found and 1 for not found. ASSERT stops here because the value checks
        // below depend on the outcome.
        ASSERT_EQ(o.find(c.email), registered ? 0 : 1);
        if (registered) {
            EXPECT_STREQ(o.id, c.id.c_str());
            bool is_alice = c.id == alice;
            EXPECT_EQ(o.kdf, is_alice ? 600000u : 5000u);
            EXPECT_STREQ(o.hash, is_alice ? "h-alice" : "h-joerg");
            EXPECT_STREQ(o.key, is_alice ? "k-alice" : "k-joerg");
        } else {
            EXPECT_TRUE(o.all_untouched());
        }
        EXPECT_EQ(last_error(), "before");  // neither outcome records a message
    }
}

// The lookup cuts the texts without reporting it: the 200-byte hash comes back as its first 127
// bytes, the 600-byte key as its first 511, and the result is still 0. The count is the largest
// 32-bit value, to show that it is not narrowed or treated as signed.
TEST_F(UsersTest, LookupHandsBackRegisteredHashAndKeyCut) {
    const std::string hash(200, 'h'), key(600, 'k');
    std::string id = make_user("cut@example.com", hash.c_str(), 4294967295u, key.c_str());
    Outs o;
    ASSERT_EQ(o.find("cut@example.com"), 0);
    EXPECT_STREQ(o.id, id.c_str());
    EXPECT_EQ(o.kdf, 4294967295u);
    EXPECT_EQ(std::string(o.hash), hash.substr(0, 127));
    EXPECT_EQ(std::string(o.key), key.substr(0, 511));
}

// Any out-argument may be null by itself. The rows cover none, each one alone, and a mix without
// the count, so that a null slot neither fails the call nor keeps the other slots from being
// filled.
TEST_F(UsersTest, LookupOutArgumentsAreOptional) {
    std::string id = make_user("opt@example.com", "hh", 42, "kk");
    struct Case {
        bool id, kdf, hash, key;
    } cases[] = {
        {false, false, false, false}, {true, false, false, false}, {false, true, false, false},
        {false, false, true, false},  {false, false, false, true}, {true, false, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.id << c.kdf << c.hash << c.key);
        Outs o;
        ASSERT_EQ(vault_user_find_by_email("OPT@example.com", c.id ? o.id : nullptr,
                                           c.kdf ? &o.kdf : nullptr, c.hash ? o.hash : nullptr,
                                           c.key ? o.key : nullptr),
                  0);
        // For a slot passed as null the expected text is the pattern of a fresh Outs. That
        // temporary lives until the end of the whole statement, so its buffer is still valid
        // during the comparison.
        EXPECT_STREQ(o.id, c.id ? id.c_str() : Outs().id);
        EXPECT_EQ(o.kdf, c.kdf ? 42u : 0xDEADBEEFu);
        EXPECT_STREQ(o.hash, c.hash ? "hh" : Outs().hash);
        EXPECT_STREQ(o.key, c.key ? "kk" : Outs().key);
    }
}

// Two profiles hold the same e-mail in different letter case, something registration refuses to
// produce, so they are planted by hand. The count of 1 or 2 tells from which profile the data
// came.
TEST_F(UsersTest, FirstMatchInDirectoryOrderWins) {
    put_profile("dir-one", R"({"email":"same@example.com","kdfIterations":1})");
    put_profile("dir-two", R"({"email":"SAME@example.com","kdfIterations":2})");
    std::string first;
    // The expected winner is read from the directory stream, not assumed from the names: the file
    // system decides whether dir-one or dir-two comes first, and other entries may lie between
    // them.
    for (auto &n : stream_order(users()))
        if (n == "dir-one" || n == "dir-two") {
            first = n;
            break;
        }
    Outs o;
    ASSERT_EQ(o.find("same@EXAMPLE.com"), 0);
    EXPECT_STREQ(o.id, first.c_str());
    EXPECT_EQ(o.kdf, first == "dir-one" ? 1u : 2u);
}

// ---- Lookup: which profiles count ----------------------------------------------

TEST_F(UsersTest, LookupReadsOnlyStrictJsonObjectsWithAStringEmailFirst) {
    struct Case {
        const char *what;
        std::string text;
        bool found;
    } cases[] = {
        {"plain object", R"({"email":"p@x.io"})", true},
        {"spaced and trailing newline", "{ \"a\" : 1 ,\n \"email\" : \"p@x.io\" }\n", true},
        {"array", R"([{"email":"p@x.io"}])", false},
        {"empty file", "", false},
        {"trailing comma", R"({"email":"p@x.io",})", false},
        {"string root", R"("p@x.io")", false},
        {"number root", "7", false},
        {"null root", "null", false},
        {"empty object", "{}", false},
        {"no email", R"({"mail":"p@x.io"})", false},
        {"key differs in case", R"({"Email":"p@x.io"})", false},
        {"email is a number", R"({"email":5})", false},
        {"email is null", R"({"email":null})", false},
        {"email is an object", R"({"email":{"email":"p@x.io"}})", false},
        {"first email a number, second the sought one", R"({"email":1,"email":"p@x.io"})",
         false},
        {"first email another text", R"({"email":"q@x.io","email":"p@x.io"})", false},
        {"first email the sought one", R"({"email":"p@x.io","email":"q@x.io"})", true},
        {"byte order mark", "\xef\xbb\xbf{\"email\":\"p@x.io\"}", false},
        {"comment", "/* c */{\"email\":\"p@x.io\"}", false},
        {"single quotes", "{'email':'p@x.io'}", false},
        {"NaN member", R"({"email":"p@x.io","n":NaN})", false},
        {"garbage after the object", R"({"email":"p@x.io"}x)", false},
        {"invalid UTF-8 elsewhere", "{\"email\":\"p@x.io\",\"n\":\"\xff\"}", false},
        {"truncated", R"({"email":"p@x.io")", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put_profile("candidate", c.text);
        vs_error("before");
        Outs o;
        // The e-mail is asked for in upper case here and in lower case in the next call, so both
        // functions must apply the same profile rules and the same folding.
        EXPECT_EQ(vault_user_exists("P@X.IO"), c.found ? 1 : 0);
        EXPECT_EQ(o.find("p@x.io"), c.found ? 0 : 1);
        if (c.found) {
            EXPECT_STREQ(o.id, "candidate");
        } else {
            EXPECT_TRUE(o.all_untouched());
        }
        EXPECT_EQ(last_error(), "before");  // a profile that does not parse records nothing
    }
}

TEST_F(UsersTest, EscapedEmailsAreFoundByTheirText) {
    struct Case {
        const char *stored;  // JSON string content as on disk
        const char *sought;
    } cases[] = {
        {R"(a\"b\\c@x.io)", "a\"b\\c@x.io"},
        {R"(\u0041lice@x.io)", "alice@x.io"},
        {R"(a\/b@x.io)", "a/b@x.io"},
        {R"(tab\there@x.io)", "tab\there@x.io"},
        {R"(j\u00f6rg@x.de)", "J\xc3\xb6RG@x.de"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        put_profile("esc", std::string("{\"email\":\"") + c.stored + "\"}");
        Outs o;
        EXPECT_EQ(vault_user_exists(c.sought), 1);
        ASSERT_EQ(o.find(c.sought), 0);
        EXPECT_STREQ(o.id, "esc");
        EXPECT_EQ(vault_user_exists(c.stored), 0) << "the escaped form is not the e-mail";
    }
}

// Covers which directory names the lookup considers. A leading dot, ".tmp." anywhere in the name,
// or more than 64 characters rules an entry out, while "u.tmp" and "tmp.x" pass because neither
// contains the full ".tmp." sequence.
TEST_F(UsersTest, EntryNameFiltersAndTheIdTakenFromTheName) {
    const std::string n64 = "0123456789abcdef0123456789abcdef0123-extra-part-to-reach-64-b";
    // n64 must not be longer than 64 characters, since the unsigned subtraction would wrap around.
    // It has 61, so three are added. The name is then the longest one accepted, and one more 'z'
    // makes it too long.
    const std::string name64 = n64 + std::string(64 - n64.size(), 'z');
    ASSERT_EQ(name64.size(), 64u);
    struct Case {
        std::string name;
        bool found;
        std::string id;
    } cases[] = {
        {".hidden", false, ""},
        {".tmp.1", false, ""},
        {"u.tmp.1700000000", false, ""},
        {"x.tmp.", false, ""},
        {name64 + "z", false, ""},
        {std::string(200, 'n'), false, ""},
        {name64, true, name64.substr(0, 36)},
        {"u.tmp", true, "u.tmp"},
        {"tmp.x", true, "tmp.x"},
        {"a..b", true, "a..b"},
        {"not safe!", true, "not safe!"},
        {"u1", true, "u1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        put_profile(c.name, R"({"email":"filter@x.io","kdfIterations":3})");
        Outs o;
        EXPECT_EQ(vault_user_exists("filter@x.io"), c.found ? 1 : 0);
        ASSERT_EQ(o.find("filter@x.io"), c.found ? 0 : 1);
        if (c.found) {
            // The id handed back is at most the first 36 characters of the directory name. The
            // 64-character name is found, but its id stops just before "-extra-part".
            EXPECT_STREQ(o.id, c.id.c_str());
            EXPECT_EQ(o.kdf, 3u);
        } else {
            EXPECT_TRUE(o.all_untouched());
        }
        // The rows share one e-mail, so an entry left behind would be found in the next row and
        // turn an expected miss into a hit.
        fs::remove_all(users() / c.name);
    }
}

// Integers that fit 64 bits are reduced to their low 32 bits: -5 becomes 4294967291 and 4294967297
// becomes 1. Reals, other types and a missing member give 0, and that 0 is written over the
// caller's value, unlike a missing hash or key.
TEST_F(UsersTest, KdfIterationsComeOutAsTheLow32BitsOfAnInteger) {
    struct Case {
        const char *member;  // "" for a profile without it
        uint32_t kdf;
    } cases[] = {
        {"100", 100u},
        {"0", 0u},
        {"-5", 0xFFFFFFFBu},
        {"-1", 0xFFFFFFFFu},
        {"4294967295", 4294967295u},
        {"4294967296", 0u},
        {"4294967297", 1u},
        {"-9223372036854775808", 0u},
        {"9223372036854775807", 0xFFFFFFFFu},
        {"18446744073709551615", 0xFFFFFFFFu},
        {"18446744073709551617", 0u},  // beyond 64 bits: a real number
        {"100.0", 0u},
        {"1e2", 0u},
        {"\"100\"", 0u},
        {"true", 0u},
        {"null", 0u},
        {"[100]", 0u},
        {"{\"n\":100}", 0u},
        {"", 0u},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.member);
        std::string text = R"({"email":"kdf@x.io")";
        // An empty entry in the table leaves the member out altogether. Otherwise the text after
        // the colon is placed raw, so the row decides the JSON type as well as the value.
        if (*c.member) text += std::string(",\"kdfIterations\":") + c.member;
        put_profile("kdf", text + "}");
        Outs o;
        ASSERT_EQ(o.find("kdf@x.io"), 0);
        EXPECT_EQ(o.kdf, c.kdf);
        EXPECT_STREQ(o.id, "kdf");
    }
}

// Separates an empty string from no string. A member that is "" empties the caller's buffer, while
// one that is absent or of another type leaves the buffer as it was. With duplicate names the
// first member decides, even if a later one is a string.
TEST_F(UsersTest, HashAndKeyAreCopiedOnlyFromStringMembers) {
    const std::string h200(200, 'a'), k600(600, 'b');
    // An empty optional stands for "the lookup must not write here", which an empty string could
    // not express, because "" is itself a result to be checked.
    const std::optional<std::string> untouched;  // the caller's content remains
    struct Case {
        const char *what;
        std::string members;  // placed after "email"
        std::optional<std::string> hash, key;
        uint32_t kdf;
    } cases[] = {
        {"both strings", R"("masterPasswordHash":"h1","protectedKey":"k1")", "h1", "k1", 0},
        {"both absent", "\"other\":1", untouched, untouched, 0},
        {"number and null", R"("masterPasswordHash":5,"protectedKey":null)", untouched, untouched,
         0},
        {"array and object", R"("masterPasswordHash":["x"],"protectedKey":{"a":"b"})", untouched,
         untouched, 0},
        {"only the key", R"("protectedKey":"k2","kdfIterations":8)", untouched, "k2", 8},
        {"empty strings", R"("masterPasswordHash":"","protectedKey":"")", "", "", 0},
        {"over the capacities",
         "\"masterPasswordHash\":\"" + h200 + "\",\"protectedKey\":\"" + k600 + "\"",
         h200.substr(0, 127), k600.substr(0, 511), 0},
        {"exactly the capacities",
         "\"masterPasswordHash\":\"" + h200.substr(0, 127) + "\",\"protectedKey\":\"" +
             k600.substr(0, 511) + "\"",
         h200.substr(0, 127), k600.substr(0, 511), 0},
        {"a NUL inside ends the copy",
         R"("masterPasswordHash":"ab\u0000cd","protectedKey":"k\u0000")", "ab", "k", 0},
        {"escapes decoded", R"("masterPasswordHash":"a\"b\\c\/d\n","protectedKey":"\u00e9")",
         "a\"b\\c/d\n", "\xc3\xa9", 0},
        {"first member wins",
         R"("masterPasswordHash":"first","masterPasswordHash":"second",)"
         R"("protectedKey":1,"protectedKey":"later")",
         "first", untouched, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put_profile("hk", "{\"email\":\"hk@x.io\"," + c.members + "}");
        Outs o;
        ASSERT_EQ(o.find("hk@x.io"), 0);
        EXPECT_STREQ(o.id, "hk");
        EXPECT_EQ(o.kdf, c.kdf);
        // Without an expected value, the comparison falls back to the prefill pattern of a fresh
        // Outs, so one statement covers both the copied and the untouched case.
        EXPECT_EQ(std::string(o.hash), c.hash.value_or(Outs().hash));
        EXPECT_EQ(std::string(o.key), c.key.value_or(Outs().key));
    }
}

// The wanted members stand in front of the e-mail that decides the match. A reader that collected
// them only after seeing the e-mail would miss them.
TEST_F(UsersTest, LoginMembersMayComeBeforeTheEmail) {
    put_profile("order", R"({"protectedKey":"k0","masterPasswordHash":"h0","kdfIterations":9,)"
                         R"("name":"x","email":"order@x.io"})");
    Outs o;
    ASSERT_EQ(o.find("order@x.io"), 0);
    EXPECT_STREQ(o.id, "order");
    EXPECT_EQ(o.kdf, 9u);
    EXPECT_STREQ(o.hash, "h0");
    EXPECT_STREQ(o.key, "k0");
}

// ---- Lookup: missing and broken directories --------------------------------------

TEST_F(UsersTest, MissingUsersDirectoryMeansNoUsersAndNoMessage) {
    make_user("gone@example.com");
    // The directory is removed while the store is running and after a user was registered. The
    // lookup must notice this from the disk and report no user, which is an ordinary result here
    // and not an error of -1.
    fs::remove_all(users());
    Outs o;
    EXPECT_EQ(vault_user_exists("gone@example.com"), 0);
    EXPECT_EQ(o.find("gone@example.com"), 1);
    EXPECT_TRUE(o.all_untouched());
    EXPECT_EQ(last_error(), "OK");
}

// An entry whose profile cannot be read does not stop the scan, but it does leave its message. So
// the last error can be set even though the user was found, and a caller has to judge success by
// the return value.
TEST_F(UsersTest, UnreadableProfileLeavesItsReadFailureWhetherOrNotFound) {
    struct Case {
        const char *what;
        std::function<void(const fs::path &)> make;  // builds the broken entry
        const char *reason;
    } cases[] = {
        {"directory without profile", [](const fs::path &p) { fs::create_directory(p); },
         "No such file or directory"},
        {"plain file in users", [](const fs::path &p) { spit(p, "{}"); }, "Not a directory"},
    };
    std::string good = make_user("good@example.com", "gh", 7, "gk");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A broken entry that the stream yields before the good user, so that
        // the scan passes it also when it finds the user. A user that the
        // stream yields first has no such entry before it (one time in n + 1
        // for n names tried): then a new user is made.
        std::string broken;
        // At most eight rounds of 64 names. If the order were random, the user would come first
        // against all 64 about one time in 65, so eight such rounds in a row are very unlikely.
        for (int round = 0; round < 8 && broken.empty(); ++round) {
            for (int i = 0; i < 64 && broken.empty(); ++i) {
                std::string name = "broken-" + std::to_string(i);
                c.make(users() / name);
                // The order is read again after each entry is made, because adding a name can
                // change where the stream yields the others.
                auto order = stream_order(users());
                auto pos = [&](const std::string &n) {
                    return std::find(order.begin(), order.end(), n);
                };
                // Both positions are iterators into the same vector, so the smaller one is the
                // entry met earlier. A name that comes too late is removed again, which leaves at
                // most one broken entry and so one possible message.
                if (pos(name) < pos(good)) broken = name;
                else fs::remove_all(users() / name);
            }
            if (broken.empty()) {
                // A new registration gets a new random id and thereby a new directory name, which
                // may take a later place in the stream. The same e-mail can be used again because
                // the old user was deleted first.
                ASSERT_EQ(vault_user_delete(good.c_str()), 0) << last_error();
                good = make_user("good@example.com", "gh", 7, "gk");
            }
        }
        ASSERT_FALSE(broken.empty()) << "no entry name sorts before the user";
        const std::string msg = read_failed(broken, c.reason);

        // The marker is planted before each of the four calls. Without that, the message left by
        // the first one would satisfy the checks for those that follow.
        vs_error("before");
        Outs o;
        ASSERT_EQ(o.find("GOOD@example.com"), 0);
        EXPECT_STREQ(o.id, good.c_str());
        EXPECT_EQ(last_error(), msg);

        vs_error("before");
        EXPECT_EQ(vault_user_exists("good@example.com"), 1);
        EXPECT_EQ(last_error(), msg);

        vs_error("before");
        EXPECT_EQ(o.find("nobody@example.com"), 1);
        EXPECT_EQ(last_error(), msg);

        vs_error("before");
        EXPECT_EQ(vault_user_exists("nobody@example.com"), 0);
        EXPECT_EQ(last_error(), msg);
        fs::remove_all(users() / broken);
    }
}

TEST_F(UsersTest, ProfileWithoutReadPermission) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their permission bits";
    put_profile("locked", R"({"email":"locked@x.io"})");
    // Nothing restores the permission bits: removing a file needs write permission on its
    // directory, not on the file itself.
    fs::permissions(users() / "locked" / "profile.json", fs::perms::none);
    Outs o;
    EXPECT_EQ(o.find("locked@x.io"), 1);
    EXPECT_EQ(last_error(), read_failed("locked", "Permission denied"));
    // The lookup names the read failure with its path and reason, but the profile read replaces
    // that with the plain "not found". A caller of the read cannot tell an unreadable profile from
    // a missing one.
    EXPECT_EQ(vault_user_get_profile_json("locked"), nullptr);
    EXPECT_EQ(last_error(), "profile: not found");
}

// ---- Calls without a root or without an e-mail -------------------------------------

// One row per user operation: calls it and tells whether it failed as expected.
struct Refusal {
    const char *what;
    std::function<bool()> call;
    const char *message;
};

void expect_refusals(const std::vector<Refusal> &rows) {
    for (const Refusal &r : rows) {
        SCOPED_TRACE(r.what);
        vs_error("before");
        EXPECT_TRUE(r.call());
        EXPECT_EQ(last_error(), r.message);
    }
}

// Without a root: the table of every operation (common/no_root.h).
TEST(UsersNoRoot, BeforeTheFirstStart) { expect_no_root_refusals("abc", "c1", "a@x.io"); }

TEST_F(UsersTest, AfterCleanup) {
    std::string id = make_user("a@x.io");
    vault_storage_cleanup();
    expect_no_root_refusals("abc", "c1", "a@x.io");
    EXPECT_EQ(vault_user_get_profile_json(id.c_str()), nullptr);
    EXPECT_EQ(user_names(), std::set<std::string>{id});
}

// With the store running, the message names the operation that refused. Null and empty e-mails are
// treated alike, and a null hash and key beside a null e-mail do not change which complaint is
// made.
TEST_F(UsersTest, EmptyEmailIsRefusedByEachOperation) {
    make_user("a@x.io");
    const auto before = user_names();
    static Outs o;
    expect_refusals({
        {"exists, empty", [] { return vault_user_exists("") == -1; }, "exists: empty email"},
        {"exists, null", [] { return vault_user_exists(nullptr) == -1; }, "exists: empty email"},
        {"find, empty", [] { return o.find("") == -1 && o.all_untouched(); },
         "find_by_email: empty email"},
        {"find, null",
         [] {
             return vault_user_find_by_email(nullptr, o.id, &o.kdf, o.hash, o.key) == -1 &&
                    o.all_untouched();
         },
         "find_by_email: empty email"},
        {"create, empty",
         [] { return vault_user_create("", "h", 1, "k", o.id) == -1 && o.id_untouched(); },
         "create: empty email"},
        {"create, null",
         [] {
             return vault_user_create(nullptr, nullptr, 1, nullptr, o.id) == -1 &&
                    o.id_untouched();
         },
         "create: empty email"},
    });
    // Compared after all the rows, so that neither refused create left a user directory.
    EXPECT_EQ(user_names(), before);
}

// ---- Registration -------------------------------------------------------------------

TEST_F(UsersTest, RegistrationWritesTheProfileByteForByte) {
    // A zone far from UTC shows a timestamp taken in local time.
    const char *old_tz = std::getenv("TZ");
    std::string saved = old_tz ? old_tz : "";
    Undo tz{[=] {
        if (old_tz) setenv("TZ", saved.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }};
    setenv("TZ", "XYZ-05:30", 1);
    tzset();

    struct Case {
        const char *what;
        std::string email;
        const char *hash;
        uint32_t kdf;
        const char *key;
    } cases[] = {
        {"typical", "alice@example.com", "bWFzdGVyLWhhc2g=", 600000, "2.key|iv|mac"},
        {"letter case kept", "Bob.Smith@Example.ORG", "h", 100000, "k"},
        {"null hash and key", "nulls@example.com", nullptr, 1, nullptr},
        {"empty hash and key", "empties@example.com", "", 2, ""},
        {"no iterations", "zero@example.com", "h", 0, "k"},
        {"all 32 bits", "max@example.com", "h", 4294967295u, "k"},
        // Bytes that need no escape stay as they are.
        {"unescaped bytes", "o'neil+<tag>&/x\x7f@ex\xc3\xa4mple.com", "a/b~\x7f", 3,
         "\xe2\x82\xac/'"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = user_names();
        char id[VAULT_ID_BUFFER_SIZE];
        std::time_t t0 = std::time(nullptr);
        ASSERT_EQ(vault_user_create(c.email.c_str(), c.hash, c.kdf, c.key, id), 0)
            << last_error();
        std::time_t t1 = std::time(nullptr);
        const std::string dir = added(before, user_names());
        EXPECT_STREQ(id, dir.c_str());
        EXPECT_TRUE(is_uuid(dir)) << dir;

        const std::string text = slurp(users() / dir / "profile.json");
        const std::string marker = "\"createdAt\":\"";
        auto at = text.find(marker);
        ASSERT_NE(at, std::string::npos) << text;
        const std::string created = text.substr(at + marker.size(), 20);
        ASSERT_TRUE(std::regex_match(created,
                                     std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z)")))
            << created;
        std::tm tm{};
        ASSERT_NE(strptime(created.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm), nullptr);
        std::time_t when = timegm(&tm);
        EXPECT_LE(t0, when);
        EXPECT_LE(when, t1);

        EXPECT_EQ(text, fill_profile(c.email, c.hash ? c.hash : "", c.kdf, c.key ? c.key : "",
                                     dir, created));
        EXPECT_EQ(names(users() / dir),
                  (std::set<std::string>{".lock", "ciphers", "trash", "profile.json", "folders.json"}));
        EXPECT_TRUE(fs::is_regular_file(users() / dir / ".lock"));
        EXPECT_TRUE(fs::is_directory(users() / dir / "ciphers"));
        EXPECT_TRUE(fs::is_empty(users() / dir / "ciphers"));
        EXPECT_TRUE(fs::is_directory(users() / dir / "trash"));
        EXPECT_TRUE(fs::is_empty(users() / dir / "trash"));
        EXPECT_EQ(slurp(users() / dir / "folders.json"), "[]");

        const char *p = vault_user_get_profile_json(dir.c_str());
        ASSERT_NE(p, nullptr) << last_error();
        EXPECT_EQ(p, text);
    }
}

// Registration must escape whatever JSON does not allow raw inside a string. The results are
// checked three ways: no raw control byte on disk, a strict parse that gives the original texts
// back, and a lookup that finds the user by the original e-mail.
TEST_F(UsersTest, RegistrationEscapesTextsSoTheProfileParsesBack) {
    std::string controls;
    // Starts at 1 because a zero byte would end the C string passed to the interface. The 31
    // characters include tab and newline as well as those that have no short escape.
    for (char ch = 1; ch < 0x20; ++ch) controls += ch;
    struct Case {
        const char *what;
        std::string email, hash, key;
    } cases[] = {
        {"quotation marks", "\"quoted\"@x.io", "h\"", "\"k"},
        {"reverse solidus", "back\\slash@x.io", "\\\\", "k\\"},
        {"control characters", "c" + controls + "@x.io", "h" + controls, controls + "k"},
        {"all mixed", "\"\\\n\t\x1f@x.io", "\x01\"\\", "\\u0041\x1b"},
    };
    const char *keys[] = {"email",         "masterPasswordHash", "kdfAlgorithm", "kdfIterations",
                          "protectedKey",  "securityStamp",      "name",         "twoFactorEnabled",
                          "keys",          "folders",            "createdAt",    "object"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char id[VAULT_ID_BUFFER_SIZE];
        ASSERT_EQ(vault_user_create(c.email.c_str(), c.hash.c_str(), 77, c.key.c_str(), id), 0)
            << last_error();
        const std::string text = slurp(users() / id / "profile.json");
        EXPECT_TRUE(std::none_of(text.begin(), text.end(),
                                 [](unsigned char ch) { return ch < 0x20; }))
            << "raw control byte in " << text;

        // Flag 0 asks yyjson for strict parsing, without the extensions for comments, trailing
        // commas or invalid UTF-8, so a wrongly escaped text is not accepted by leniency.
        yyjson_doc *doc = yyjson_read(text.data(), text.size(), 0);
        ASSERT_NE(doc, nullptr) << text;
        yyjson_val *root = yyjson_doc_get_root(doc);
        ASSERT_TRUE(yyjson_is_obj(root));
        EXPECT_EQ(yyjson_obj_size(root), 12u);
        // Walking the members checks their order, which a search by name would not show. Together
        // with the count of twelve, this rules out missing, extra and duplicate members.
        yyjson_obj_iter it = yyjson_obj_iter_with(root);
        for (const char *k : keys) {
            yyjson_val *name = yyjson_obj_iter_next(&it);
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(yyjson_get_str(name), k);
        }
        // Builds the text from the stored length, not up to the first NUL, so surplus bytes after
        // a zero would show. It is meant for members that are strings.
        auto member = [&](const char *k) {
            yyjson_val *v = yyjson_obj_get(root, k);
            return std::string(yyjson_get_str(v), yyjson_get_len(v));
        };
        EXPECT_EQ(member("email"), c.email);
        EXPECT_EQ(member("masterPasswordHash"), c.hash);
        EXPECT_EQ(member("protectedKey"), c.key);
        EXPECT_EQ(member("securityStamp"), id);
        yyjson_doc_free(doc);

        Outs o;
        ASSERT_EQ(o.find(c.email), 0);
        EXPECT_STREQ(o.id, id);
        EXPECT_EQ(o.kdf, 77u);
        EXPECT_EQ(std::string(o.hash), c.hash);
        EXPECT_EQ(std::string(o.key), c.key);
    }
}

// The limit applies to the finished, escaped text. The first row has 279 fixed bytes, 6 digits, a
// 1006-byte e-mail, a 3000-byte hash and a key of 3900, together 8191. The next row is one byte
// longer and is refused.
TEST_F(UsersTest, ProfileOfAtMost8191Bytes) {
    auto pad = [](char ch, std::size_t n) { return std::string(n, ch); };
    // The key that makes the profile `total` bytes long: 279 fixed bytes, the
    // digits of the count, then the three texts.
    auto key_for = [](std::size_t total, const std::string &email, const std::string &hash,
                      uint32_t kdf) {
        // The result is unsigned, so total must be at least the sum of the other parts. The 279
        // fixed bytes already include the 36 of the id and the 20 of the timestamp.
        return std::string(total - 279 - std::to_string(kdf).size() - email.size() - hash.size(),
                           'k');
    };
    // Each row has an e-mail of its own, because a repeated one would be refused as registered
    // before its size mattered. Within each pair the lengths are equal, so just the intended byte
    // makes the difference.
    const std::string ea = pad('a', 1001) + "@x.io", eb = pad('b', 1001) + "@x.io";
    const std::string ec = pad('c', 100) + "@x.io", ed = pad('d', 100) + "@x.io";
    const std::string h = pad('h', 3000);
    struct Case {
        const char *what;
        std::string email, hash, key;
        uint32_t kdf;
        bool fits;
    } cases[] = {
        {"8191 bytes", ea, h, key_for(8191, ea, h, 600000), 600000, true},
        {"8192 bytes", eb, h, key_for(8192, eb, h, 600000), 600000, false},
        {"8191 with one digit", ec, h, key_for(8191, ec, h, 0), 0, true},
        {"8192 by a second digit", ed, h, key_for(8191, ed, h, 0), 10, false},
        // Fits unescaped; the escapes of the quotation marks push it over.
        {"8192 after escaping", "e@x.io", pad('"', 4000), "", 1, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = user_names();
        // Holds the dot entries too, so that an abandoned temporary directory is noticed, which
        // user_names would leave out.
        const auto all_before = names(users());
        Outs o;
        int32_t rc = vault_user_create(c.email.c_str(), c.hash.c_str(), c.kdf, c.key.c_str(), o.id);
        if (c.fits) {
            const std::string dir = added(before, user_names());
            ASSERT_FALSE(dir.empty());
            ASSERT_EQ(rc, 0) << last_error();
            EXPECT_STREQ(o.id, dir.c_str());
            EXPECT_EQ(fs::file_size(users() / dir / "profile.json"), 8191u);
            EXPECT_EQ(vault_user_exists(c.email.c_str()), 1);
            continue;
        }
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(last_error(), "create: profile too large");
        EXPECT_TRUE(o.id_untouched());
        // A refused registration leaves nothing, hidden or visible.
        EXPECT_EQ(names(users()), all_before);
        EXPECT_EQ(vault_user_exists(c.email.c_str()), 0);
    }
}

// The id buffer is optional. The caller can still learn the id through the lookup, and the
// comparison with the directory names shows that exactly one user was made.
TEST_F(UsersTest, NullOutBufferStillRegisters) {
    ASSERT_EQ(vault_user_create("quiet@example.com", "h", 5, "k", nullptr), 0) << last_error();
    Outs o;
    ASSERT_EQ(o.find("quiet@example.com"), 0);
    EXPECT_EQ(user_names(), std::set<std::string>{o.id});
    EXPECT_EQ(o.kdf, 5u);
}

// A taken e-mail gives 1, apart from the -1 of other refusals, so callers can tell the two. The
// hand-made profile shows that the check reads the profiles on disk and does not depend on how a
// user came to be there.
TEST_F(UsersTest, SecondRegistrationOfAnEmailIsRefusedInAnyLetterCase) {
    std::string id = make_user("Carol@Example.com", "h1", 10, "k1");
    put_profile("hand-made", R"({"email":"dave@example.com"})");
    const std::string profile = slurp(users() / id / "profile.json");
    const auto before = names(users());
    for (const char *email : {"Carol@Example.com", "carol@example.com", "CAROL@EXAMPLE.COM",
                              "DAVE@example.com"}) {
        SCOPED_TRACE(email);
        Outs o;
        EXPECT_EQ(vault_user_create(email, "h2", 20, "k2", o.id), 1);
        EXPECT_EQ(last_error(), "create: email already registered");
        EXPECT_TRUE(o.id_untouched());
        EXPECT_EQ(names(users()), before);
    }
    EXPECT_EQ(slurp(users() / id / "profile.json"), profile);
}

TEST_F(UsersTest, RegistrationsNeverShareOrOverwriteAUserDirectory) {
    std::string first = make_user("first@example.com", "h", 1, "k");
    // Give the first user content a later registration would clobber.
    spit(users() / first / "folders.json", R"([{"id":"f1","name":"Work","object":"folder"}])");
    spit(cipher_file(first, "c1"), R"({"id":"c1"})");
    const std::string profile = slurp(users() / first / "profile.json");

    std::set<std::string> ids{first};
    for (int i = 0; i < 40; ++i) {
        std::string id = make_user("user" + std::to_string(i) + "@example.com");
        // insert reports false when the id was already in the set, which catches an id that is
        // handed out twice even if the directories look right afterwards.
        EXPECT_TRUE(ids.insert(id).second) << "id handed out twice: " << id;
    }
    EXPECT_EQ(user_names(), ids);
    for (const std::string &id : ids) {
        std::string text = slurp(users() / id / "profile.json");
        // A profile has to carry the id of the directory it lies in. If a later registration had
        // written into an earlier user's directory, the stamp there would name another id.
        EXPECT_NE(text.find("\"securityStamp\":\"" + id + "\""), std::string::npos) << text;
    }
    EXPECT_EQ(slurp(users() / first / "profile.json"), profile);
    EXPECT_EQ(slurp(users() / first / "folders.json"),
              R"([{"id":"f1","name":"Work","object":"folder"}])");
    EXPECT_EQ(slurp(cipher_file(first, "c1")), R"({"id":"c1"})");
}

// An e-mail, hash or key that is not well-formed UTF-8 would give a profile
// that no reader parses (a user who can never log in, an e-mail that
// registers again and again): it is refused and nothing is made. Well-formed
// texts of every sequence length register and read back.
TEST_F(UsersTest, RegistrationRefusesTextThatIsNotUtf8) {
    // The valid rows reach U+10FFFF, the last code point, and the row "beyond" encodes the very
    // next value. Overlong forms and surrogates have the outward shape of sequences, so a check
    // that merely counts continuation bytes would let them pass.
    struct Seq {
        const char *what;
        const char *bytes;
        bool valid;
    } seqs[] = {
        {"two-byte letter", "\xc3\xa9", true},
        {"three-byte sign", "\xe2\x82\xac", true},
        {"four-byte symbol", "\xf0\x9f\x98\x80", true},
        {"last code point", "\xf4\x8f\xbf\xbf", true},
        {"Latin-1 bytes", "\xff\xfe", false},
        {"lone continuation byte", "\x80", false},
        {"overlong slash", "\xc0\xaf", false},
        {"overlong three-byte form", "\xe0\x80\xaf", false},
        {"encoded surrogate", "\xed\xa0\x80", false},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", false},
        {"cut short", "\xe2\x82", false},
    };
    enum Field { Email, Hash, Key };
    // Numbers the e-mails over all rows and fields. Without it a row could be refused as already
    // registered and never reach the text check.
    int n = 0;
    for (const Seq &q : seqs) {
        for (Field f : {Email, Hash, Key}) {
            SCOPED_TRACE(std::string(q.what) + (f == Email ? " in the e-mail" : f == Hash ? " in the hash" : " in the key"));
            const std::string tag = "u" + std::to_string(n++);
            // In the e-mail the bytes are followed by "@x.io", while in the hash and key they
            // stand last. The sequence that is cut short is thus broken off once by an ordinary
            // character and once by the end of the text.
            const std::string email = f == Email ? tag + q.bytes + "@x.io" : tag + "@x.io";
            const std::string hash = f == Hash ? std::string("h") + q.bytes : "h";
            const std::string key = f == Key ? std::string("k") + q.bytes : "k";
            const auto before = names(users());
            Outs o;
            const int32_t rc = vault_user_create(email.c_str(), hash.c_str(), 7, key.c_str(), o.id);
            if (!q.valid) {
                EXPECT_EQ(rc, -1);
                EXPECT_EQ(last_error(), "create: invalid utf-8");
                EXPECT_EQ(vault_storage_last_error_code(), VAULT_E_INVALID);
                EXPECT_TRUE(o.id_untouched());
                EXPECT_EQ(names(users()), before);
                continue;
            }
            ASSERT_EQ(rc, 0) << last_error();
            Outs found;
            ASSERT_EQ(found.find(email), 0);
            EXPECT_STREQ(found.id, o.id);
            EXPECT_EQ(found.hash, hash);
            EXPECT_EQ(found.key, key);
            // Reading back through the lookup is not enough; the sync document for the new user
            // must be produced as well.
            EXPECT_NE(vault_sync_generate_json(o.id), nullptr) << last_error();
        }
    }
}

// ---- Registration that stops early ---------------------------------------------------

struct Stop {
    const char *what;
    // provoke brings about the condition that makes a registration fail, and undo removes it
    // again. Both affect state outside the store, such as permissions or process limits, so undo
    // has to run even when a check fails.
    std::function<void()> provoke, undo;
    const char *step;    // message text before the path
    const char *inside;  // the failing path after users/<id>
    const char *reason;
};

// Paths and messages contain characters with a meaning in a regular expression, such as dots and
// parentheses. In the replacement, $& stands for the matched character, so "a.b" becomes "a\.b"
// and matches just itself.
std::string regex_quote(const std::string &s) {
    return std::regex_replace(s, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

class StopTest : public UsersTest {
protected:
    void run(const std::vector<Stop> &rows) {
        for (const Stop &s : rows) {
            SCOPED_TRACE(s.what);
            const std::string email = "stop-" + std::to_string(serial_++) + "@x.io";
            std::set<std::string> before;
            Outs o;
            int32_t rc;
            {
                s.provoke();
                Undo u{s.undo};
                before = names(users());
                rc = vault_user_create(email.c_str(), "h", 1, "k", o.id);
                // Whatever it made is gone, under the user's name and under
                // any hidden one.
                EXPECT_EQ(names(users()), before);
            }
            EXPECT_EQ(rc, -1);
            EXPECT_TRUE(o.id_untouched());
            // The id is random: take it from the message, then check it whole.
            const std::string head = std::string(s.step) + " " + (users() / "").string();
            const std::string tail = std::string(s.inside) + " (" + s.reason + ")";
            const std::string msg = last_error();
            std::smatch m;
            ASSERT_TRUE(std::regex_match(msg, m, std::regex(regex_quote(head) + "(.{36})" +
                                                            regex_quote(tail))))
                << msg;
            const std::string id = m[1];
            EXPECT_TRUE(is_uuid(id)) << id;
            EXPECT_FALSE(fs::exists(users() / id));
            EXPECT_FALSE(has_temp_files(users()));

            // Nothing is left to find: the e-mail registers again, under a
            // new id.
            EXPECT_EQ(vault_user_exists(email.c_str()), 0);
            Outs again;
            ASSERT_EQ(vault_user_create(email.c_str(), "h", 1, "k", again.id), 0) << last_error();
            EXPECT_NE(again.id, id);
            fs::remove_all(users() / again.id);
        }
    }
    int serial_ = 0;
};

TEST_F(StopTest, WhereTheStoreItselfStopsIt) {
    // Keeps the old limit between the two lambdas of the second row; it is valid only after
    // provoke has run.
    static rlimit saved{};
    run({
        {"users directory missing", [this] { fs::remove_all(users()); },
         [this] { fs::create_directory(users()); }, "mkdir failed:", "",
         "No such file or directory"},
        {"profile.json cannot be written",
         [] {
             // A file-size limit below the profile's size fails its write.
             signal(SIGXFSZ, SIG_IGN);
             // The limit applies to the whole process. Lowering just the soft limit to 64 bytes
             // allows it to be raised again without privileges. With SIGXFSZ ignored, a write past
             // the limit fails with "File too large" and does not kill the process.
             getrlimit(RLIMIT_FSIZE, &saved);
             rlimit small = saved;
             small.rlim_cur = 64;
             setrlimit(RLIMIT_FSIZE, &small);
         },
         [] {
             // The limit goes back before the signal does. In the other order, a write in between
             // could still exceed the limit and end the process through the default action.
             setrlimit(RLIMIT_FSIZE, &saved);
             signal(SIGXFSZ, SIG_DFL);
         },
         "write failed:", "/profile.json", "File too large"},
    });
}

TEST_F(StopTest, WherePermissionsStopIt) {
    if (geteuid() == 0) GTEST_SKIP() << "root creates directories whatever their permission bits";
    // Carries the previous mask from provoke to undo, because umask returns the old value just
    // when a new one is set.
    static mode_t old_mask;
    // Read and execute permission still let the scan for a taken e-mail run in the first row, so
    // the failure comes from mkdir. In the second, the mask strips the owner's write bit from new
    // directories: the user directory is made, but nothing can be created inside it.
    run({
        {"users directory read-only",
         [this] { fs::permissions(users(), fs::perms::owner_read | fs::perms::owner_exec); },
         [this] { fs::permissions(users(), fs::perms::owner_all); }, "mkdir failed:", "",
         "Permission denied"},
        {"user directory made without write permission", [] { old_mask = umask(0200); },
         [] { umask(old_mask); }, "mkdir failed:", "/ciphers", "Permission denied"},
    });
}

// ---- Profile read ----------------------------------------------------------------------

TEST_F(UsersTest, ProfileReadRefusesUnsafeAndUnknownIds) {
    put_profile("known", "{}");
    const std::string id65(65, 'a'), id64(64, 'a');
    struct Case {
        const char *id;
        const char *message;
    } cases[] = {
        {"../x", "profile: bad user id"},
        {"a/b", "profile: bad user id"},
        {"a.b", "profile: bad user id"},
        {"..", "profile: bad user id"},
        {"a b", "profile: bad user id"},
        {"", "profile: bad user id"},
        {nullptr, "profile: bad user id"},
        {id65.c_str(), "profile: bad user id"},
        {id64.c_str(), "profile: not found"},
        {"unknown-user_1", "profile: not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id ? c.id : "(null)");
        // Fetched again for each row, because the failing call below empties it. The pointer stays
        // readable, but its content belongs to the latest capped read, so a caller that needs the
        // text longer must copy it.
        const char *good = vault_user_get_profile_json("known");
        ASSERT_NE(good, nullptr);
        ASSERT_STREQ(good, "{}");
        EXPECT_EQ(vault_user_get_profile_json(c.id), nullptr);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_STREQ(good, "") << "the earlier result is emptied by a failed call";

        char *out = reinterpret_cast<char *>(0x1);
        size_t len = 77;
        bool bad = std::string(c.message) == "profile: bad user id";
        // The uncapped read separates the two cases by its result as well, -1 for a malformed id
        // and 1 for an unknown one, while the capped read returns null for both.
        EXPECT_EQ(vault_user_get_profile_json_alloc(c.id, &out, &len), bad ? -1 : 1);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_EQ(out, reinterpret_cast<char *>(0x1));
        EXPECT_EQ(len, 77u);
    }
}

// Both reads return the file as stored, without parsing it. The capped one gives at most 16383
// bytes as a C string, so 16383 bytes come back whole and 16384 lose their last one. The other
// returns the full size and its length.
TEST_F(UsersTest, ProfileReadReturnsTheStoredTextCut) {
    std::string big(20000, 'x');
    // A running alphabet instead of one repeated letter, so that a block copied twice or from a
    // wrong offset shows in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    struct Case {
        const char *what;
        std::string file;
        std::size_t capped;  // bytes the capped read returns
    } cases[] = {
        {"20000 bytes", big, 16383},
        {"16383 bytes", big.substr(0, 16383), 16383},
        {"16384 bytes", big.substr(0, 16384), 16383},
        {"damaged, unparsed", "{\"email\":", 9},
        {"empty", "", 0},
        {"NUL inside", std::string("ab\0cd", 5), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        put_profile("reader_1", c.file);
        const char *p = vault_user_get_profile_json("reader_1");
        ASSERT_NE(p, nullptr) << last_error();
        EXPECT_EQ(std::string(p), c.file.substr(0, c.capped));

        char *out = nullptr;
        size_t len = 0;
        ASSERT_EQ(vault_user_get_profile_json_alloc("reader_1", &out, &len), 0) << last_error();
        ASSERT_NE(out, nullptr);
        // Uses the returned length, because the last row holds a NUL in the middle: the uncapped
        // read must give all five bytes, while the capped result, read as a C string, ends after
        // "ab".
        EXPECT_EQ(std::string(out, len), c.file);
        EXPECT_EQ(out[len], '\0');
        // The buffer belongs to the caller after a successful call and goes back through
        // vault_free.
        vault_free(out);
        // The uncapped read leaves the capped result alone.
        EXPECT_EQ(std::string(p), c.file.substr(0, c.capped));
        // Even a failed uncapped read must leave the earlier capped text intact, unlike a failed
        // capped read, which empties it.
        EXPECT_EQ(vault_user_get_profile_json_alloc("nobody", &out, &len), 1);
        EXPECT_EQ(std::string(p), c.file.substr(0, c.capped));
    }
}

}  // namespace
