// Cipher store: byte-exact saves, the choice of the cipher id, strict-JSON
// refusals, the capped and uncapped reads, and the live/trash life cycle of
// one cipher id, all through the C interface.
#include "support.h"
#include "common/no_root.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

using namespace vt;

namespace {

// An object text of exactly n bytes with the given id: {"id":"<id>","p":"aaa"}.
std::string sized_cipher(const std::string &id, std::size_t n) {
    // The wrapping costs 16 bytes plus the id: 7 before the id, 7 between it and the padding, 2 at
    // the end. For "big65534" and n = 65534 that is 24, which leaves 65510 letters 'a'.
    std::string head = "{\"id\":\"" + id + "\",\"p\":\"";
    const std::string tail = "\"}";
    // n must cover the wrapping, because the subtraction below is unsigned and would wrap round
    // for a smaller n.
    EXPECT_GE(n, head.size() + tail.size());
    return head + std::string(n - head.size() - tail.size(), 'a') + tail;
}

// The "open failed" message of an atomic write whose temporary file could
// not be created, for any second in [t0, t1].
bool is_open_failed(const std::string &msg, const std::string &target, std::time_t t0,
                    std::time_t t1) {
    // The temporary name carries the second of the write, which the caller can only bracket by
    // reading the clock before and after the call. With t0 = 100 and t1 = 101 both ".tmp.100" and
    // ".tmp.101" are accepted; when both readings agree the loop runs once.
    for (std::time_t t = t0; t <= t1; ++t) {
        if (msg == "open failed: " + target + ".tmp." + std::to_string(static_cast<int32_t>(t)) +
                       " (No such file or directory)")
            return true;
    }
    return false;
}

}  // namespace

// Members are public so that the table lambdas below can arrange files.
class CipherTest : public StoreTest {
public:
    // This override hides the base set-up, so it must be called by hand, and before the user is
    // made. GoogleTest builds a new fixture for each test, so the uid_ set here never carries over
    // from one test to the next.
    void SetUp() override {
        StoreTest::SetUp();
        uid_ = make_user();
    }

    // Takes a std::string, so it cannot pass a null text. The tests that need a null text, a null
    // id buffer or a look at the raw buffer call vault_cipher_save directly.
    Saved save(const std::string &json) { return save_checked(vault_cipher_save, uid_, json); }

    fs::path live(const std::string &cid) const { return cipher_file(uid_, cid); }
    fs::path trashed(const std::string &cid) const { return cipher_file(uid_, cid, true); }
    fs::path ciphers_dir() const { return user_dir(uid_) / "ciphers"; }
    fs::path trash_dir() const { return user_dir(uid_) / "trash"; }

    // The registered user whose directories the path helpers above point into.
    // RefusedRenameOrRemoveChangesNothing assigns a new user for each case, and the helpers follow
    // because they read this member on each call.
    std::string uid_;
};

// The file holds the very bytes sent; the id is the first usable "id" member
// (cut to 36) or a fresh UUID; the get hands back the same bytes.
TEST_F(CipherTest, SaveStoresExactBytesUnderChosenId) {
    // 36 characters, using letters of both cases, digits, '-' and '_'. The longer ids below put a
    // different first letter before it, so that after the cut they still name files of their own.
    const std::string c36 = "abcdefghijABCDEFGHIJ0123456789-_abcd";
    const std::string c40 = "Z" + c36 + "wxy";
    // 1 + 36 + 27 = 64 characters, the longest id that is still used. One more, as in c65, and the
    // id is not cut but passed over for a UUID, so the length check looks at the uncut id.
    const std::string c64 = "Y" + c36 + std::string(27, 'q');
    const std::string c65 = std::string(65, 'k');
    struct Case {
        const char *what;
        std::string text;
        std::string id;  // empty: a fresh UUID
    };
    const Case cases[] = {
        {"plain id", R"({"id":"c1","data":"x"})", "c1"},
        {"whitespace and final newline kept", " \t{ \"id\" : \"ws\" ,\n \"n\": 1 }\r\n\n", "ws"},
        {"escapes, number forms, member order kept",
         R"({"z":1.50e+2,"id":"esc","a":"\u00e9\/\"","b":-0,"id":"later"})", "esc"},
        {"raw UTF-8 kept", "{\"id\":\"utf\",\"name\":\"caf\xc3\xa9 \xf0\x9f\x94\x91\"}", "utf"},
        {"one-character ids", R"({"id":"-"})", "-"},
        {"underscore id", R"({"id":"_"})", "_"},
        {"36 characters kept whole", "{\"id\":\"" + c36 + "\"}", c36},
        {"40 characters cut to 36", "{\"id\":\"" + c40 + "\"}", c40.substr(0, 36)},
        {"64 characters cut to 36", "{\"id\":\"" + c64 + "\"}", c64.substr(0, 36)},
        {"id ends at an escaped NUL", R"({"id":"abc\u0000def"})", "abc"},
        {"first of two usable ids", R"({"id":"first","id":"second"})", "first"},
        {"65 characters are not safe", "{\"id\":\"" + c65 + "\"}", ""},
        {"number id", R"({"id":7})", ""},
        {"empty id", R"({"id":""})", ""},
        {"slash", R"({"id":"a/b"})", ""},
        {"dot", R"({"id":"a.b"})", ""},
        {"two dots", R"({"id":".."})", ""},
        {"space", R"({"id":"a b"})", ""},
        {"non-ASCII letter", "{\"id\":\"\xc3\xa9t\xc3\xa9\"}", ""},
        {"null id", R"({"id":null})", ""},
        {"boolean id", R"({"id":true})", ""},
        {"object id", R"({"id":{"id":"x"}})", ""},
        {"array id", R"({"id":["x"]})", ""},
        {"key of another case", R"({"ID":"upper"})", ""},
        {"no id member", R"({"name":"n"})", ""},
        {"nested id is not looked at", R"({"data":{"id":"inner"}})", ""},
        {"escaped NUL first", R"({"id":"\u0000abc"})", ""},
        {"unusable first, usable second", R"({"id":"a b","id":"good"})", ""},
        {"array root", R"(["id","x"])", ""},
        {"string root", R"("id")", ""},
        {"number root", "42", ""},
        {"true root", "true", ""},
        {"false root", "false", ""},
        {"null root", "null", ""},
        {"empty object", "{}", ""},
    };
    // Collects the generated ids across all rows; insert().second turns false if one comes back a
    // second time.
    std::set<std::string> fresh;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the save, so that the comparison below catches both a save that overwrote
        // another row's file and one that left an extra file behind.
        const std::size_t before = names(ciphers_dir()).size();
        Saved s = save(c.text);
        ASSERT_EQ(s.rc, 0) << last_error();
        if (c.id.empty()) {
            EXPECT_TRUE(is_uuid(s.id)) << s.id;
            EXPECT_TRUE(fresh.insert(s.id).second) << "UUID handed out twice: " << s.id;
        } else {
            EXPECT_EQ(s.id, c.id);
        }
        // ciphers_dir() may hold only finished files at this point, so a leftover temporary file
        // there would break this count too.
        EXPECT_EQ(names(ciphers_dir()).size(), before + 1);
        // Compared with the raw input rather than a parsed value: a store that re-serialised the
        // JSON would lose the spacing, the 1.50e+2 and -0 forms, or the duplicate "id" member.
        EXPECT_EQ(slurp(live(s.id)), c.text);
        const char *got = vault_cipher_get(uid_.c_str(), s.id.c_str());
        ASSERT_NE(got, nullptr) << last_error();
        EXPECT_EQ(std::string(got), c.text);
    }
    EXPECT_FALSE(has_temp_files(root_));
    EXPECT_EQ(last_error(), "OK");
}

TEST_F(CipherTest, SaveRefusesTextsThatAreNotStrictJson) {
    struct Case {
        const char *what;
        std::string text;
    };
    // Nearly every object here carries a usable id "c1", so the refusal must come from the syntax
    // and not from the id. The control-character row uses \t as a C++ escape, which puts a real
    // tab byte inside the JSON string, where strict JSON allows only the escaped form.
    const Case cases[] = {
        {"block comment", "{\"id\":\"c1\"}/* note */"},
        {"line comment", "// note\n{\"id\":\"c1\"}"},
        {"trailing comma in object", "{\"id\":\"c1\",}"},
        {"trailing comma in array", "[1,2,]"},
        {"NaN", "{\"id\":\"c1\",\"n\":NaN}"},
        {"Infinity", "{\"id\":\"c1\",\"n\":-Infinity}"},
        {"a second value", "{\"id\":\"c1\"} {\"id\":\"c2\"}"},
        {"garbage after the value", "{\"id\":\"c1\"}x"},
        {"only whitespace", " \n\t\r "},
        {"UTF-8 byte order mark", "\xef\xbb\xbf{\"id\":\"c1\"}"},
        {"invalid UTF-8 byte", "{\"id\":\"c1\",\"n\":\"\xff\"}"},
        {"cut multi-byte character", "{\"id\":\"c1\",\"n\":\"\xc3\"}"},
        {"overlong encoding", "{\"id\":\"c1\",\"n\":\"\xc0\xaf\"}"},
        {"single quotes", "{'id':'c1'}"},
        {"unquoted key", "{id:\"c1\"}"},
        {"leading zero", "{\"id\":\"c1\",\"n\":01}"},
        {"unclosed object", "{\"id\":\"c1\""},
        {"raw control character in a string", "{\"id\":\"c1\",\"n\":\"a\tb\"}"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Saved s = save(c.text);
        EXPECT_EQ(s.rc, -1);
        EXPECT_EQ(last_error(), "cipher_save: invalid json");
    }
    // One check after the loop is enough, since nothing in this test saves successfully: any file
    // found here was written by a refused save.
    EXPECT_TRUE(names(ciphers_dir()).empty());
}

TEST_F(CipherTest, SaveRefusesBadUserIdBeforeEmptyJson) {
    const std::string long_uid(65, 'u');
    // A null uid alone stands for the registered user, because uid_ is not a constant the table
    // could name simply. A null that should really be passed on is therefore marked by null_uid.
    struct Case {
        const char *what;
        const char *uid;  // null: the registered user
        bool null_uid;
        const char *json;
        const char *msg;
    };
    const Case cases[] = {
        {"null user id", nullptr, true, "{}", "cipher_save: bad user id"},
        {"empty user id", "", false, "{}", "cipher_save: bad user id"},
        {"user id climbing out", "../x", false, "{}", "cipher_save: bad user id"},
        {"user id of 65 characters", long_uid.c_str(), false, "{}", "cipher_save: bad user id"},
        {"bad user id wins over null json", "a b", false, nullptr, "cipher_save: bad user id"},
        {"null json", nullptr, false, nullptr, "cipher_save: empty json"},
        {"empty json", nullptr, false, "", "cipher_save: empty json"},
    };
    // Snapshots of both levels: with a user id such as "../x" a path built under users would land
    // beside that directory, directly in the root, and a look at users alone would miss it.
    const auto users_before = names(root_ / "users");
    const auto root_before = names(root_);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // For "null json" uid is null and null_uid is false, so uid_ is sent; for "null user id"
        // null_uid is true and a real null goes out.
        const char *uid = c.null_uid ? nullptr : (c.uid ? c.uid : uid_.c_str());
        char id[VAULT_ID_BUFFER_SIZE];
        // A known pattern in the whole buffer makes a stray write visible, even a single
        // terminating NUL, which the loop over all characters below would catch.
        std::memset(id, kFill, sizeof id);
        EXPECT_EQ(vault_cipher_save(uid, c.json, id), -1);
        EXPECT_EQ(last_error(), c.msg);
        for (char ch : id) EXPECT_EQ(ch, kFill);
    }
    EXPECT_TRUE(names(ciphers_dir()).empty());
    EXPECT_EQ(names(root_ / "users"), users_before);
    EXPECT_EQ(names(root_), root_before);
}

TEST_F(CipherTest, SaveWithNullOutBufferStillStores) {
    // With no buffer the caller never learns the id, so the test has to find the file through the
    // directory listing.
    const std::string text = R"({"id":"quiet","v":1})";
    ASSERT_EQ(vault_cipher_save(uid_.c_str(), text.c_str(), nullptr), 0) << last_error();
    EXPECT_EQ(names(ciphers_dir()), std::set<std::string>{"quiet.json"});
    EXPECT_EQ(slurp(live("quiet")), text);

    // An array root has no "id" member, so this file gets a UUID name that can only be learnt by
    // elimination: two files in the directory, minus the known one.
    ASSERT_EQ(vault_cipher_save(uid_.c_str(), "[1,2,3]", nullptr), 0) << last_error();
    auto files = names(ciphers_dir());
    ASSERT_EQ(files.size(), 2u);
    files.erase("quiet.json");
    const std::string name = *files.begin();
    // The 5 characters dropped are ".json"; what is left must be the bare UUID.
    EXPECT_TRUE(is_uuid(name.substr(0, name.size() - 5))) << name;
    EXPECT_EQ(slurp(ciphers_dir() / name), "[1,2,3]");
}

TEST_F(CipherTest, SavingTheSameIdAgainReplacesTheFile) {
    // The first text is the longer one on purpose: overwriting in place without truncating would
    // leave its tail after the second text.
    ASSERT_EQ(save(R"({"id":"c1","v":"first, and longer than the second"})").rc, 0);
    const std::string second = R"({"id":"c1","v":2})";
    Saved s = save(second);
    ASSERT_EQ(s.rc, 0) << last_error();
    EXPECT_EQ(s.id, "c1");
    EXPECT_EQ(names(ciphers_dir()), std::set<std::string>{"c1.json"});
    EXPECT_EQ(slurp(live("c1")), second);
    const char *got = vault_cipher_get(uid_.c_str(), "c1");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), second);
    EXPECT_FALSE(has_temp_files(root_));
}

// Only the cut id names the file; the uncut one names nothing.
TEST_F(CipherTest, LongIdIsReachableOnlyByItsCut) {
    // 10 digits, 26 small letters and "ABCD" make 40 characters, so the cut keeps exactly the
    // digits and the small letters.
    const std::string c40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    const std::string c36 = c40.substr(0, 36);
    const std::string text = "{\"id\":\"" + c40 + "\"}";
    Saved s = save(text);
    ASSERT_EQ(s.rc, 0) << last_error();
    EXPECT_EQ(s.id, c36);
    EXPECT_EQ(names(ciphers_dir()), std::set<std::string>{c36 + ".json"});

    // The lookups do not cut the id as the save does. 40 characters pass the id check, so the
    // answer is "not found" and not "bad id". A caller must keep the id that the save hands back,
    // not the one it put in the JSON.
    EXPECT_EQ(vault_cipher_get(uid_.c_str(), c40.c_str()), nullptr);
    EXPECT_EQ(last_error(), "cipher_get: not found");
    // The last argument picks the kind of delete: 0 moves to trash, anything else tried in these
    // tests erases. Both return 1 for a missing file, while -1 is kept for bad arguments and
    // system failures.
    EXPECT_EQ(vault_cipher_delete(uid_.c_str(), c40.c_str(), 0), 1);
    EXPECT_EQ(last_error(), "cipher_delete: not found");
    EXPECT_EQ(vault_cipher_delete(uid_.c_str(), c40.c_str(), 1), 1);
    EXPECT_EQ(last_error(), "cipher_delete: not found");
    EXPECT_EQ(slurp(live(c36)), text);
    EXPECT_TRUE(names(trash_dir()).empty());

    const char *got = vault_cipher_get(uid_.c_str(), c36.c_str());
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), text);
}

// Files up to 65534 bytes come back whole; from 65535 on the get yields a
// non-null empty text and records nothing.
TEST_F(CipherTest, GetSizeBoundary) {
    struct Case {
        std::size_t size;
        bool whole;
    };
    // The sizes sit on both sides of the limit: 65534 is the last that comes back and 65535 the
    // first that does not. Each size has its own id, so no case reads the file of another.
    const Case cases[] = {
        {65533, true}, {65534, true}, {65535, false}, {65536, false}, {100000, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        const std::string id = "big" + std::to_string(c.size);
        const std::string text = sized_cipher(id, c.size);
        ASSERT_EQ(text.size(), c.size);
        ASSERT_EQ(save(text).rc, 0) << last_error();
        // The cap belongs to the get alone: the save stores the oversized text in full, which is
        // why the size on disk is checked before the read.
        ASSERT_EQ(fs::file_size(live(id)), c.size);
        // A known message that a silent get must leave in place.
        ASSERT_EQ(vault_cipher_restore_from_trash(uid_.c_str(), id.c_str()), 1);
        const char *got = vault_cipher_get(uid_.c_str(), id.c_str());
        ASSERT_NE(got, nullptr) << last_error();
        // An oversized file cannot be told from a failure by a null check: the pointer is valid
        // and the text empty. Only the length, or the uncapped read, shows the difference.
        EXPECT_EQ(std::string(got), c.whole ? text : std::string());
        EXPECT_EQ(last_error(), "restore: not in trash");
    }
}

// A file written behind the library's back: the get's copy ends at a NUL.
TEST_F(CipherTest, GetStopsAtNulByteOfFile) {
    // 10 bytes of JSON, one NUL and the 4 bytes of "tail" make 15. The length has to be given,
    // since building the string from the literal alone would stop at the NUL.
    const std::string bytes("{\"id\":\"n\"}\0tail", 15);
    // Written straight to disk because the save takes a C string and could never carry bytes past
    // a NUL.
    spit(live("n"), bytes);
    const char *got = vault_cipher_get(uid_.c_str(), "n");
    ASSERT_NE(got, nullptr) << last_error();
    EXPECT_EQ(std::string(got), "{\"id\":\"n\"}");
}

TEST_F(CipherTest, FailingGetEmptiesEarlierText) {
    ASSERT_EQ(save(R"({"id":"c1","v":"kept"})").rc, 0);
    const std::string long_id(65, 'c');
    struct Case {
        const char *what;
        const char *uid;
        const char *cid;
        const char *msg;
    };
    // Shaped like a real user id but never registered, so the call passes the id check and fails
    // only at the lookup.
    const std::string other = "0f0f0f0f-aaaa-4bbb-8ccc-123456789abc";
    const Case cases[] = {
        {"unsafe cipher id", uid_.c_str(), "c.1", "cipher_get: bad id"},
        {"null cipher id", uid_.c_str(), nullptr, "cipher_get: bad id"},
        {"cipher id of 65 characters", uid_.c_str(), long_id.c_str(), "cipher_get: bad id"},
        {"null user id", nullptr, "c1", "cipher_get: bad id"},
        {"empty user id", "", "c1", "cipher_get: bad id"},
        {"unknown cipher", uid_.c_str(), "c2", "cipher_get: not found"},
        {"unknown user", other.c_str(), "c1", "cipher_get: not found"},
    };
    // Each round fills the library's buffer again first; otherwise the emptiness seen after the
    // second failure could be left over from the first.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const char *first = vault_cipher_get(uid_.c_str(), "c1");
        ASSERT_NE(first, nullptr);
        ASSERT_STREQ(first, R"({"id":"c1","v":"kept"})");
        EXPECT_EQ(vault_cipher_get(c.uid, c.cid), nullptr);
        EXPECT_EQ(last_error(), c.msg);
        // Read through the old pointer on purpose. It points at the library's own text, not a
        // copy, so a later get changes what the caller sees; text that must outlive the next get
        // has to be copied first.
        EXPECT_STREQ(first, "");
    }
}

TEST_F(CipherTest, TrashAndRestoreMoveTheSameBytes) {
    const std::string text = " {\"id\":\"c1\",\"secret\":\"opaque bytes\"}\n";
    ASSERT_EQ(save(text).rc, 0);

    ASSERT_EQ(vault_cipher_delete(uid_.c_str(), "c1", 0), 0) << last_error();
    EXPECT_FALSE(fs::exists(live("c1")));
    EXPECT_EQ(slurp(trashed("c1")), text);
    EXPECT_EQ(vault_cipher_get(uid_.c_str(), "c1"), nullptr);
    EXPECT_EQ(last_error(), "cipher_get: not found");
    // The second move finds no live file and must fail without disturbing the trashed copy, which
    // by now is the only one left.
    EXPECT_EQ(vault_cipher_delete(uid_.c_str(), "c1", 0), 1);
    EXPECT_EQ(last_error(), "cipher_delete: not found");
    EXPECT_EQ(slurp(trashed("c1")), text);

    ASSERT_EQ(vault_cipher_restore_from_trash(uid_.c_str(), "c1"), 0) << last_error();
    EXPECT_TRUE(names(trash_dir()).empty());
    EXPECT_EQ(slurp(live("c1")), text);
    const char *got = vault_cipher_get(uid_.c_str(), "c1");
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got), text);

    // Restoring twice is not harmless repetition to the caller: the trash is empty now, so the
    // answer is 1, and the live file stays as it is. An id that never existed gets the same answer
    // below.
    EXPECT_EQ(vault_cipher_restore_from_trash(uid_.c_str(), "c1"), 1);
    EXPECT_EQ(last_error(), "restore: not in trash");
    EXPECT_EQ(slurp(live("c1")), text);
    EXPECT_EQ(vault_cipher_restore_from_trash(uid_.c_str(), "never"), 1);
    EXPECT_EQ(last_error(), "restore: not in trash");
}

TEST_F(CipherTest, SecondMoveToTrashReplacesTheTrashedText) {
    const std::string v1 = R"({"id":"c1","v":"one, the older and longer text"})";
    const std::string v2 = R"({"id":"c1","v":2})";
    ASSERT_EQ(save(v1).rc, 0);
    ASSERT_EQ(vault_cipher_delete(uid_.c_str(), "c1", 0), 0);
    // Saving an id that is in trash creates a new live file and leaves the trashed one alone, so
    // both exist with different texts until the next move.
    ASSERT_EQ(save(v2).rc, 0);
    EXPECT_EQ(slurp(trashed("c1")), v1);
    // The trash holds one file per id, so this move overwrites v1 for good. v1 is longer than v2,
    // which would show up any remains of it.
    ASSERT_EQ(vault_cipher_delete(uid_.c_str(), "c1", 0), 0) << last_error();
    EXPECT_FALSE(fs::exists(live("c1")));
    EXPECT_EQ(names(trash_dir()), std::set<std::string>{"c1.json"});
    EXPECT_EQ(slurp(trashed("c1")), v2);
}

TEST_F(CipherTest, RestoreReplacesALiveFile) {
    const std::string old_text = R"({"id":"c1","v":"trashed"})";
    const std::string new_text = R"({"id":"c1","v":"live and newer"})";
    ASSERT_EQ(save(old_text).rc, 0);
    ASSERT_EQ(vault_cipher_delete(uid_.c_str(), "c1", 0), 0);
    ASSERT_EQ(save(new_text).rc, 0);
    // The trashed text wins even though the live one is newer: the restore does not refuse or
    // merge, and the newer text is lost.
    ASSERT_EQ(vault_cipher_restore_from_trash(uid_.c_str(), "c1"), 0) << last_error();
    EXPECT_EQ(slurp(live("c1")), old_text);
    EXPECT_EQ(names(ciphers_dir()), std::set<std::string>{"c1.json"});
    EXPECT_TRUE(names(trash_dir()).empty());
}

// Erasing touches only the live file: the trash keeps its copy, and a cipher
// that is only in trash cannot be erased.
TEST_F(CipherTest, PermanentDeleteLeavesTheTrashAlone) {
    const std::string trashed_text = R"({"id":"c1","v":"in trash"})";
    const std::string live_text = R"({"id":"c1","v":"live"})";
    ASSERT_EQ(save(trashed_text).rc, 0);
    ASSERT_EQ(vault_cipher_delete(uid_.c_str(), "c1", 0), 0);

    // Each round starts with only the trashed copy present, so the first delete returns 1. The
    // save then adds a live file for the second delete to erase, which brings back the starting
    // state for the next flag.
    for (int32_t flag : {1, -1, 2}) {
        SCOPED_TRACE(flag);
        EXPECT_EQ(vault_cipher_delete(uid_.c_str(), "c1", flag), 1);
        EXPECT_EQ(last_error(), "cipher_delete: not found");
        EXPECT_EQ(slurp(trashed("c1")), trashed_text);

        ASSERT_EQ(save(live_text).rc, 0);
        ASSERT_EQ(vault_cipher_delete(uid_.c_str(), "c1", flag), 0) << last_error();
        EXPECT_TRUE(names(ciphers_dir()).empty());
        EXPECT_EQ(slurp(trashed("c1")), trashed_text);
    }
}

// A rename or remove that the system refuses: the system's reason in the
// message, and both files of the id as they were.
TEST_F(CipherTest, RefusedRenameOrRemoveChangesNothing) {
    // arrange receives the fixture as an argument because the table's lambdas capture nothing;
    // call gets the user id only when it runs, since each case has a different user.
    struct Case {
        const char *what;
        std::function<void(CipherTest &)> arrange;
        std::function<int32_t(const char *uid)> call;
        const char *msg;
    };
    const Case cases[] = {
        {"trash directory vanished",
         [](CipherTest &t) {
             ASSERT_EQ(t.save(R"({"id":"c1","v":"live"})").rc, 0);
             // fs::remove takes away a directory only if it is empty, which holds here because
             // nothing of this user has been trashed yet.
             fs::remove(t.trash_dir());
         },
         [](const char *uid) { return vault_cipher_delete(uid, "c1", 0); },
         "cipher_delete: rename No such file or directory"},
        {"ciphers directory vanished",
         [](CipherTest &t) {
             ASSERT_EQ(t.save(R"({"id":"c1","v":"trashed"})").rc, 0);
             // The move to trash does two jobs: it provides the file to restore and empties the
             // ciphers directory, so that it can be removed next.
             ASSERT_EQ(vault_cipher_delete(t.uid_.c_str(), "c1", 0), 0);
             fs::remove(t.ciphers_dir());
         },
         [](const char *uid) { return vault_cipher_restore_from_trash(uid, "c1"); },
         "restore: rename No such file or directory"},
        {"live entry is a directory that is not empty",
         [](CipherTest &t) {
             // A directory in the place of the live file, with something in it, makes the system
             // refuse the remove. The trashed file is there to show that the failed erase does not
             // reach it.
             fs::create_directory(t.live("c1"));
             spit(t.live("c1") / "inner", "x");
             spit(t.trashed("c1"), R"({"id":"c1","v":"trashed"})");
         },
         [](const char *uid) { return vault_cipher_delete(uid, "c1", 1); },
         "cipher_delete: remove Directory not empty"},
        {"live directory onto a trashed file",
         [](CipherTest &t) {
             // POSIX does not let a directory be renamed onto an existing plain file, so the move
             // fails and the trashed file survives.
             fs::create_directory(t.live("c1"));
             spit(t.trashed("c1"), R"({"id":"c1","v":"trashed"})");
         },
         [](const char *uid) { return vault_cipher_delete(uid, "c1", 0); },
         "cipher_delete: rename Not a directory"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh user per case, so the cases do not see each other's damage.
        uid_ = make_user(std::string(c.what).substr(0, 4) + std::to_string(&c - cases) + "@x.org");
        c.arrange(*this);
        // A failed ASSERT inside arrange only leaves that lambda, so the test has to stop itself
        // here before it judges a half-arranged state.
        if (HasFatalFailure()) return;
        // The state is recorded after arranging and before the call. A directory has no text to
        // compare, so for it only its existence and kind are checked afterwards.
        const bool live_dir = fs::is_directory(live("c1"));
        const std::string live_before = live_dir ? "" : slurp(live("c1"));
        const bool had_live = fs::exists(live("c1"));
        const bool had_trash = fs::exists(trashed("c1"));
        const std::string trash_before = slurp(trashed("c1"));

        EXPECT_EQ(c.call(uid_.c_str()), -1);
        EXPECT_EQ(last_error(), c.msg);
        EXPECT_EQ(fs::exists(live("c1")), had_live);
        EXPECT_EQ(fs::is_directory(live("c1")), live_dir);
        if (had_live && !live_dir) {
            EXPECT_EQ(slurp(live("c1")), live_before);
        }
        EXPECT_EQ(fs::exists(trashed("c1")), had_trash);
        if (had_trash) {
            EXPECT_EQ(slurp(trashed("c1")), trash_before);
        }
    }
}

// Every refused call leaves a live and a trashed file of the same id whole.
TEST_F(CipherTest, FailuresLeaveBothFilesAsTheyWere) {
    const std::string trash_text = R"({"id":"c1","v":"trashed"})";
    const std::string live_text = R"({"id":"c1","v":"live"})";
    ASSERT_EQ(save(trash_text).rc, 0);
    ASSERT_EQ(vault_cipher_delete(uid_.c_str(), "c1", 0), 0);
    ASSERT_EQ(save(live_text).rc, 0);
    // The lambdas below capture by reference, so u and stranger must live as long as the table
    // does.
    const std::string u = uid_;
    const std::string stranger = "0f0f0f0f-aaaa-4bbb-8ccc-123456789abc";
    struct Case {
        const char *what;
        std::function<int32_t()> call;
        int32_t rc;
        const char *msg;
    };
    // Malformed ids and texts give -1, while well-formed ids that match no file give 1. The
    // arrangement above is made once for all rows, so a row that changed a file would make the
    // following rows fail as well.
    const Case cases[] = {
        {"save that is not JSON",
         [&] { return vault_cipher_save(u.c_str(), "{\"id\":\"c1\",}", nullptr); }, -1,
         "cipher_save: invalid json"},
        {"save with a byte order mark",
         [&] { return vault_cipher_save(u.c_str(), "\xef\xbb\xbf{\"id\":\"c1\"}", nullptr); }, -1,
         "cipher_save: invalid json"},
        {"save for a bad user id",
         [&] { return vault_cipher_save("u/1", "{\"id\":\"c1\"}", nullptr); }, -1,
         "cipher_save: bad user id"},
        {"save of empty text", [&] { return vault_cipher_save(u.c_str(), "", nullptr); }, -1,
         "cipher_save: empty json"},
        {"delete with a bad cipher id",
         [&] { return vault_cipher_delete(u.c_str(), "c1.json", 0); }, -1, "cipher_delete: bad id"},
        {"delete with a bad user id", [&] { return vault_cipher_delete("..", "c1", 1); }, -1,
         "cipher_delete: bad id"},
        {"delete for another user", [&] { return vault_cipher_delete(stranger.c_str(), "c1", 1); },
         1, "cipher_delete: not found"},
        {"restore with a bad cipher id",
         [&] { return vault_cipher_restore_from_trash(u.c_str(), "c 1"); }, -1, "restore: bad id"},
        {"restore with a null user id",
         [&] { return vault_cipher_restore_from_trash(nullptr, "c1"); }, -1, "restore: bad id"},
        {"restore for another user",
         [&] { return vault_cipher_restore_from_trash(stranger.c_str(), "c1"); }, 1,
         "restore: not in trash"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.rc);
        EXPECT_EQ(last_error(), c.msg);
        // The two texts differ, so a swap or a copy between the live and the trashed file would be
        // noticed, not only a loss.
        EXPECT_EQ(slurp(live("c1")), live_text);
        EXPECT_EQ(slurp(trashed("c1")), trash_text);
        EXPECT_EQ(names(ciphers_dir()), std::set<std::string>{"c1.json"});
        EXPECT_EQ(names(trash_dir()), std::set<std::string>{"c1.json"});
    }
}

TEST_F(CipherTest, SaveForUserWithoutDirectoryCreatesNothing) {
    // A valid user id with no directory behind it: the save gets past its checks and fails only
    // when it opens the temporary file. It must not create the missing directories.
    const std::string ghost = "ghost-user";
    const auto users_before = names(root_ / "users");
    // The clock is read right before and right after the save, so that the second in the temporary
    // file's name lies between the two.
    const std::time_t t0 = std::time(nullptr);
    char id[VAULT_ID_BUFFER_SIZE];
    std::memset(id, kFill, sizeof id);
    EXPECT_EQ(vault_cipher_save(ghost.c_str(), R"({"id":"c1"})", id), -1);
    const std::time_t t1 = std::time(nullptr);
    const std::string target = (root_ / "users" / ghost / "ciphers" / "c1.json").string();
    EXPECT_TRUE(is_open_failed(last_error(), target, t0, t1)) << last_error();
    // The id "c1" was already chosen when the write failed, yet it must not reach the caller's
    // buffer: the id is handed out only for a stored cipher.
    for (char c : id) EXPECT_EQ(c, kFill);
    EXPECT_EQ(names(root_ / "users"), users_before);
    EXPECT_FALSE(fs::exists(root_ / "users" / ghost));
    EXPECT_FALSE(has_temp_files(root_));
}

// The atomic write fails at its last step: nothing of the save remains, and
// the trashed file of the id is untouched.
TEST_F(CipherTest, SaveWhoseRenameFailsLeavesNoTrace) {
    const std::string trash_text = R"({"id":"c1","v":"trashed"})";
    spit(trashed("c1"), trash_text);
    // A non-empty directory under the target name lets the temporary file be created and written,
    // and makes only the final rename over it fail.
    fs::create_directory(live("c1"));
    spit(live("c1") / "inner", "x");
    const std::time_t t0 = std::time(nullptr);
    EXPECT_EQ(save(R"({"id":"c1","v":"new"})").rc, -1);
    const std::time_t t1 = std::time(nullptr);
    const std::string target = live("c1").string();
    // Same search over the seconds as in is_open_failed, but this message names both the temporary
    // file and the target and gives no system reason.
    bool matched = false;
    for (std::time_t t = t0; t <= t1; ++t)
        matched = matched || last_error() == "rename failed: " + target + ".tmp." +
                                                 std::to_string(static_cast<int32_t>(t)) + " -> " +
                                                 target;
    EXPECT_TRUE(matched) << last_error();
    EXPECT_EQ(names(live("c1")), std::set<std::string>{"inner"});
    // The one entry is the directory made above; a temporary file left beside it would appear here
    // as a second name.
    EXPECT_EQ(names(ciphers_dir()), std::set<std::string>{"c1.json"});
    EXPECT_EQ(slurp(trashed("c1")), trash_text);
    EXPECT_FALSE(has_temp_files(root_));
}

// Every operation without a root (the table: common/no_root.h), on a safe
// user and cipher id. Never initialised in this process (each case runs in a
// process of its own).
TEST(CipherNoRoot, EveryOperationFailsBeforeInit) {
    // A plain TEST, not TEST_F, so that no fixture sets up a root before the calls are made.
    expect_no_root_refusals("0f0f0f0f-aaaa-4bbb-8ccc-123456789abc", "c1");
}

TEST_F(CipherTest, EveryOperationFailsAfterCleanup) {
    const std::string text = R"({"id":"c1"})";
    ASSERT_EQ(save(text).rc, 0);
    spit(trashed("c1"), text);
    // Cleanup only makes the library forget its root; the files stay on disk, and the refused
    // operations must not touch them either.
    vault_storage_cleanup();
    expect_no_root_refusals(uid_, "c1");
    EXPECT_EQ(slurp(live("c1")), text);
    EXPECT_EQ(slurp(trashed("c1")), text);
}

// The uncapped read: any size, and nothing written on failure.
TEST_F(CipherTest, GetAllocReturnsWholeTextOrLeavesOutArgs) {
    // 100000 bytes is well above the 65534 that the capped get can return, so a full result proves
    // that this read has no such limit.
    const std::string big = sized_cipher("big", 100000);
    ASSERT_EQ(save(big).rc, 0);
    const std::string small = R"({"id":"small"})";
    ASSERT_EQ(save(small).rc, 0);
    // This pointer is kept across all the uncapped reads below and read again at the end, so no
    // other capped get may be added in between.
    const char *capped = vault_cipher_get(uid_.c_str(), "small");
    ASSERT_NE(capped, nullptr);

    char *out = nullptr;
    size_t len = 0;
    ASSERT_EQ(vault_cipher_get_alloc(uid_.c_str(), "big", &out, &len), 0) << last_error();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(len, big.size());
    EXPECT_EQ(std::string(out, len), big);
    // The terminating NUL is there for C callers but is not counted in len.
    EXPECT_EQ(out[len], '\0');
    // The text belongs to the caller, who gives it back through vault_free, unlike the text of the
    // capped get, which stays the library's.
    vault_free(out);

    ASSERT_EQ(vault_cipher_save(uid_.c_str(), R"({"id":"gone"})", nullptr), 0);
    ASSERT_EQ(vault_cipher_delete(uid_.c_str(), "gone", 0), 0);
    const std::string long_id(65, 'x');
    struct Case {
        const char *what;
        const char *uid;
        const char *cid;
        int32_t rc;
        const char *msg;
    };
    const Case cases[] = {
        {"unknown cipher", uid_.c_str(), "nothing", 1, "cipher_get: not found"},
        {"cipher in trash", uid_.c_str(), "gone", 1, "cipher_get: not found"},
        {"unsafe cipher id", uid_.c_str(), "a/b", -1, "cipher_get: bad id"},
        {"cipher id of 65 characters", uid_.c_str(), long_id.c_str(), -1, "cipher_get: bad id"},
        {"null user id", nullptr, "big", -1, "cipher_get: bad id"},
        {"null cipher id", uid_.c_str(), nullptr, -1, "cipher_get: bad id"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The out pointer starts at a local and the length at an odd value, so that even a reset
        // to null or 0 on failure would be seen. After a failure the caller thus still holds its
        // own old values and must go by the return code before using or freeing anything.
        char sentinel = 'S';
        char *o = &sentinel;
        size_t l = 12345;
        EXPECT_EQ(vault_cipher_get_alloc(c.uid, c.cid, &o, &l), c.rc);
        EXPECT_EQ(last_error(), c.msg);
        EXPECT_EQ(o, &sentinel);
        EXPECT_EQ(l, 12345u);
    }
    // The uncapped read never touches the capped get's buffer.
    EXPECT_EQ(std::string(capped), small);
}
