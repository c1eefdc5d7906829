// Folder list: the folder object the save writes, how both edits find,
// replace and remove elements, the rules for a missing, unreadable or
// corrupt list, and the capped and uncapped reads, through the C interface.
#include "support.h"
#include "common/no_root.h"

#include <yyjson.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <functional>

using namespace vt;

namespace {

// Replaces every "<ID>" in pattern by id.
std::string with_id(std::string pattern, const std::string &id) {
    // The search starts from the beginning of the string after each replacement, so an id that
    // itself held "<ID>" would keep the loop going for ever. The ids the tests pass come back from
    // a save, and those cannot hold angle brackets: they are either a UUID or the checked text of
    // a table case. A pattern without the placeholder comes back unchanged.
    for (std::size_t at; (at = pattern.find("<ID>")) != std::string::npos;)
        pattern.replace(at, 4, id);
    return pattern;
}

}  // namespace

// Members are public so that the table lambdas below can reach them.
class FolderTest : public StoreTest {
public:
    // The base class is set up first because make_user needs the store in place. Each test
    // therefore starts with one registered user, and list() and the helpers below depend on uid_
    // being filled here.
    void SetUp() override {
        StoreTest::SetUp();
        uid_ = make_user();
    }

    // The result carries the return code in rc and the id handed back in id. Tests look at rc
    // first, since after a failed save the id says nothing about the list.
    Saved save(const std::string &json) { return save_checked(vault_folder_save, uid_, json); }
    // The tests below rely on three results: 0 when an element was removed, 1 when there was
    // nothing to remove (no match or no list), and -1 when the arguments were refused or the list
    // is corrupt.
    int32_t del(const std::string &fid) { return vault_folder_delete(uid_.c_str(), fid.c_str()); }

    fs::path list() const { return user_dir(uid_) / "folders.json"; }

    std::string uid_;
};

// The object appended to "[]": "id", "name", "revisionDate", "object" in this
// order, the optional two only when not empty, every other member dropped.
TEST_F(FolderTest, SaveWritesTheFolderObject) {
    // These lengths sit on the limits of the written object: a name keeps at most 511 bytes and a
    // date at most 127. The 600 and 200 byte texts are well past them, so their expected output is
    // the 511 and 127 byte prefix.
    const std::string a511(511, 'a'), a600(600, 'a'), d127(127, 'd'), d200(200, 'd');
    // 509 single bytes and one two-byte character make exactly 511, so the cut falls behind the
    // character and the name is kept whole. One more byte in front would split it, which is the
    // failing case of CutInsideMultiByteCharacterFailsAndKeepsList.
    const std::string e509 = std::string(509, 'e') + "\xc3\xa9";  // 511 bytes, whole char
    const std::string id36 = "abcdefghijABCDEFGHIJ0123456789-_abcd";
    struct Case {
        const char *what;
        std::string in;
        std::string out;  // "<ID>" stands for the id handed back
        std::string id;   // empty: a fresh UUID
    };
    // The id rows show that the check of the id comes before the cut. An id of 36 + 28 = 64
    // characters passes the check and is then shortened to its first 36, while one of 65 fails the
    // check and is replaced by a fresh UUID instead of being shortened. Repeated members follow
    // the first occurrence even when it is unusable: "a b" followed by "good" gives a UUID, not
    // "good".
    const Case cases[] = {
        {"name only", R"({"name":"Work"})", R"({"id":"<ID>","name":"Work","object":"folder"})", ""},
        {"empty object", "{}", R"({"id":"<ID>","object":"folder"})", ""},
        {"all three members", R"({"revisionDate":"2024-05-01T10:00:00Z","name":"N","id":"f1"})",
         R"({"id":"f1","name":"N","revisionDate":"2024-05-01T10:00:00Z","object":"folder"})", "f1"},
        {"other members dropped",
         R"({"object":"cipher","id":"f1","extra":{"a":[1]},"name":"n","color":"blue"})",
         R"({"id":"f1","name":"n","object":"folder"})", "f1"},
        {"empty name and date", R"({"id":"f1","name":"","revisionDate":""})",
         R"({"id":"f1","object":"folder"})", "f1"},
        {"number name and date", R"({"id":"f1","name":5,"revisionDate":20240501})",
         R"({"id":"f1","object":"folder"})", "f1"},
        {"null name and date", R"({"id":"f1","name":null,"revisionDate":null})",
         R"({"id":"f1","object":"folder"})", "f1"},
        {"date without name", R"({"id":"f1","revisionDate":"r"})",
         R"({"id":"f1","revisionDate":"r","object":"folder"})", "f1"},
        {"first of repeated members", R"({"id":"f1","name":"a","name":"b","id":"f2"})",
         R"({"id":"f1","name":"a","object":"folder"})", "f1"},
        {"texts end at an escaped NUL", R"({"id":"f\u0000x","name":"ab\u0000cd"})",
         R"({"id":"f","name":"ab","object":"folder"})", "f"},
        {"escapes in the name", R"({"id":"f1","name":"q\"\\\/\u00e9\n"})",
         "{\"id\":\"f1\",\"name\":\"q\\\"\\\\/\xc3\xa9\\n\",\"object\":\"folder\"}", "f1"},
        {"id of 36 kept", "{\"id\":\"" + id36 + "\"}",
         "{\"id\":\"" + id36 + "\",\"object\":\"folder\"}", id36},
        {"id of 40 cut to 36", "{\"id\":\"" + id36 + "WXYZ\"}",
         "{\"id\":\"" + id36 + "\",\"object\":\"folder\"}", id36},
        {"id of 64 cut to 36", "{\"id\":\"" + id36 + std::string(28, 'z') + "\"}",
         "{\"id\":\"" + id36 + "\",\"object\":\"folder\"}", id36},
        {"id of 65 is not safe", "{\"id\":\"" + std::string(65, 'z') + "\"}",
         R"({"id":"<ID>","object":"folder"})", ""},
        {"number id", R"({"id":7,"name":"n"})", R"({"id":"<ID>","name":"n","object":"folder"})",
         ""},
        {"empty id", R"({"id":""})", R"({"id":"<ID>","object":"folder"})", ""},
        {"id with a dot", R"({"id":"a.b"})", R"({"id":"<ID>","object":"folder"})", ""},
        {"id with a slash", R"({"id":"a/b"})", R"({"id":"<ID>","object":"folder"})", ""},
        {"id with a space", R"({"id":"a b"})", R"({"id":"<ID>","object":"folder"})", ""},
        {"escaped NUL first in id", R"({"id":"\u0000f"})", R"({"id":"<ID>","object":"folder"})",
         ""},
        {"unusable first id, usable second", R"({"id":"a b","id":"good"})",
         R"({"id":"<ID>","object":"folder"})", ""},
        {"name of 511 kept", "{\"id\":\"f1\",\"name\":\"" + a511 + "\"}",
         "{\"id\":\"f1\",\"name\":\"" + a511 + "\",\"object\":\"folder\"}", "f1"},
        {"name of 600 cut to 511", "{\"id\":\"f1\",\"name\":\"" + a600 + "\"}",
         "{\"id\":\"f1\",\"name\":\"" + a511 + "\",\"object\":\"folder\"}", "f1"},
        {"name whose last character ends at 511", "{\"id\":\"f1\",\"name\":\"" + e509 + "\"}",
         "{\"id\":\"f1\",\"name\":\"" + e509 + "\",\"object\":\"folder\"}", "f1"},
        {"date of 127 kept", "{\"id\":\"f1\",\"revisionDate\":\"" + d127 + "\"}",
         "{\"id\":\"f1\",\"revisionDate\":\"" + d127 + "\",\"object\":\"folder\"}", "f1"},
        {"date of 200 cut to 127", "{\"id\":\"f1\",\"revisionDate\":\"" + d200 + "\"}",
         "{\"id\":\"f1\",\"revisionDate\":\"" + d127 + "\",\"object\":\"folder\"}", "f1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from an empty array again, so the file afterwards holds the new object
        // alone and can be compared as a whole.
        spit(list(), "[]");
        Saved s = save(c.in);
        ASSERT_EQ(s.rc, 0) << last_error();
        // A generated id cannot be known in advance, so only its form is checked here. The
        // comparison of the file then puts the returned id into the pattern, which also proves
        // that the id handed back is the one stored.
        if (c.id.empty())
            EXPECT_TRUE(is_uuid(s.id)) << s.id;
        else
            EXPECT_EQ(s.id, c.id);
        EXPECT_EQ(slurp(list()), "[" + with_id(c.out, s.id) + "]");
    }
    EXPECT_FALSE(has_temp_files(root_));
    // The list existed and could be read in every case, so no earlier message is left over.
    // SaveRecreatesMissingList shows the other outcome, where a successful save does not end with
    // "OK".
    EXPECT_EQ(last_error(), "OK");
}

// A folder without a usable id is always new, even next to one of its name.
TEST_F(FolderTest, SaveWithoutUsableIdAlwaysAppends) {
    Saved a = save(R"({"name":"Same"})");
    // The space makes "no good" unusable as an id, so this save takes the same path as the one
    // without an id. The equal name must not lead to a match, and the file has to end with two
    // objects in the order of the saves.
    Saved b = save(R"({"name":"Same","id":"no good"})");
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(b.rc, 0);
    EXPECT_NE(a.id, b.id);
    EXPECT_EQ(slurp(list()), "[{\"id\":\"" + a.id +
                                 "\",\"name\":\"Same\",\"object\":\"folder\"},{\"id\":\"" + b.id +
                                 "\",\"name\":\"Same\",\"object\":\"folder\"}]");
}

// The serialiser refuses a text cut inside a multi-byte character: nothing
// is written.
TEST_F(FolderTest, CutInsideMultiByteCharacterFailsAndKeepsList) {
    // The extra spaces and the newline would be lost if the list were parsed and written again.
    // Comparing the bytes therefore also catches a rewrite that keeps the same content.
    const std::string before = "[ {\"id\":\"keep\",\"name\":\"k\",\"object\":\"folder\"} ]\n";
    struct Case {
        const char *what;
        std::string in;
    };
    // Each text is longer than its limit by so few bytes that the cut splits the last character.
    // 510 + 2 bytes cut at 511 leave only \xc3, 509 + 4 leave \xf0\x9f, and for the date 126 + 2
    // cut at 127 leave \xc3 again. The last row uses the id already in the list, so the old folder
    // must survive even though its replacement cannot be written.
    const Case cases[] = {
        {"name cut after the lead byte",
         "{\"id\":\"f1\",\"name\":\"" + std::string(510, 'a') + "\xc3\xa9\"}"},
        {"name cut inside a four-byte character",
         "{\"id\":\"f1\",\"name\":\"" + std::string(509, 'a') + "\xf0\x9f\x94\x91\"}"},
        {"date cut after the lead byte",
         "{\"id\":\"f1\",\"revisionDate\":\"" + std::string(126, 'd') + "\xc3\xa9\"}"},
        {"replacing an existing folder",
         "{\"id\":\"keep\",\"name\":\"" + std::string(510, 'a') + "\xe2\x82\xac\"}"},
    };
    // The list is written once for all cases. Every save must leave it as it is, so a case that
    // changed it would also make the following ones fail.
    spit(list(), before);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(save(c.in).rc, -1);
        EXPECT_EQ(last_error(), "folder_save: write fail");
        EXPECT_EQ(slurp(list()), before);
    }
    EXPECT_FALSE(has_temp_files(root_));
}

// A save with a known id takes the old element out and appends a new object; it does not edit in
// place. Nothing is carried over from the old one: "b" was stored with the date "r1", the second
// save gives none, and the result has no "revisionDate".
TEST_F(FolderTest, ReplacingAFolderMovesItToTheEnd) {
    ASSERT_EQ(save(R"({"id":"a","name":"A"})").rc, 0);
    ASSERT_EQ(save(R"({"id":"b","name":"B","revisionDate":"r1"})").rc, 0);
    ASSERT_EQ(save(R"({"id":"c","name":"C"})").rc, 0);
    Saved s = save(R"({"id":"b","name":"B2"})");
    ASSERT_EQ(s.rc, 0) << last_error();
    EXPECT_EQ(s.id, "b");
    EXPECT_EQ(slurp(list()),
              R"([{"id":"a","name":"A","object":"folder"},{"id":"c","name":"C","object":"folder"},)"
              R"({"id":"b","name":"B2","object":"folder"}])");
}

// Which element each edit acts on: the first object whose first "id" member
// is a string equal byte for byte to the folder id (up to a NUL). Lists are
// written with whitespace, so an untouched file shows it was not rewritten.
TEST_F(FolderTest, EditsActOnTheFirstMatchingElementOnly) {
    const std::string id64(64, 'L');
    const std::string id36(36, 'L');
    struct Case {
        const char *what;
        std::string before;
        std::string id;
        // Only 0 and 1 occur in this table, because every list in it is a valid array and every id
        // is accepted. The refusals with -1 are covered by CorruptListIsLeftUnchanged and
        // RefusedArgumentsLeaveListUnchanged.
        int32_t delete_rc;
        std::string after_delete;  // the whole file after the delete
        std::string after_save;    // the whole file after saving {"id":id}
    };
    // A row gives one starting file and the outcome of both edits on it. In the first row the
    // delete takes out the element with "n":1 and leaves the second "d"; the save removes the same
    // element and then appends its own, so the file holds two elements with the id "d" afterwards
    // as well.
    const Case cases[] = {
        {"two elements with the same id", R"([ {"id":"d","n":1}, {"id":"x"}, {"id":"d","n":2} ])",
         "d", 0, R"([{"id":"x"},{"id":"d","n":2}])",
         R"([{"id":"x"},{"id":"d","n":2},{"id":"d","object":"folder"}])"},
        {"number 7 is not the text 7", R"([ {"id":7,"name":"num"} ])", "7", 1,
         R"([ {"id":7,"name":"num"} ])", R"([{"id":7,"name":"num"},{"id":"7","object":"folder"}])"},
        {"only the first id member counts", R"([ {"id":7,"id":"7"} ])", "7", 1,
         R"([ {"id":7,"id":"7"} ])", R"([{"id":7,"id":"7"},{"id":"7","object":"folder"}])"},
        {"letter case counts", R"([ {"id":"Ab"} ])", "ab", 1, R"([ {"id":"Ab"} ])",
         R"([{"id":"Ab"},{"id":"ab","object":"folder"}])"},
        {"key of another case", R"([ {"ID":"ab"} ])", "ab", 1, R"([ {"ID":"ab"} ])",
         R"([{"ID":"ab"},{"id":"ab","object":"folder"}])"},
        {"nested objects are not looked at", R"([ [{"id":"ab"}], {"x":{"id":"ab"}} ])", "ab", 1,
         R"([ [{"id":"ab"}], {"x":{"id":"ab"}} ])",
         R"([[{"id":"ab"}],{"x":{"id":"ab"}},{"id":"ab","object":"folder"}])"},
        {"a stored id ends at its NUL", R"([ {"id":"ab\u0000cd"}, {"id":"ab"} ])", "ab", 0,
         R"([{"id":"ab"}])", R"([{"id":"ab"},{"id":"ab","object":"folder"}])"},
        {"elements that are not objects keep their place",
         R"([ "ab", 1, null, true, {"id":"ab","name":"old"}, [2], {"k":"v"} ])", "ab", 0,
         R"(["ab",1,null,true,[2],{"k":"v"}])",
         R"(["ab",1,null,true,[2],{"k":"v"},{"id":"ab","object":"folder"}])"},
        {"no such folder", R"([ {"id":"other"} ])", "ab", 1, R"([ {"id":"other"} ])",
         R"([{"id":"other"},{"id":"ab","object":"folder"}])"},
        {"empty list", "[ ]\n", "ab", 1, "[ ]\n", R"([{"id":"ab","object":"folder"}])"},
        // The delete compares all 64 characters; the save cuts its id to 36.
        {"id of 64 characters", "[ {\"id\":\"" + id64 + "\"} ]", id64, 0, "[]",
         "[{\"id\":\"" + id64 + "\"},{\"id\":\"" + id36 + "\",\"object\":\"folder\"}]"},
        {"the only folder", "[\n  {\"id\":\"ab\",\"object\":\"folder\"}\n]\n", "ab", 0, "[]",
         R"([{"id":"ab","object":"folder"}])"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        spit(list(), c.before);
        const int32_t rc = del(c.id);
        EXPECT_EQ(rc, c.delete_rc);
        if (rc != 0) {
            EXPECT_EQ(last_error(), "folder_delete: not found");
        }
        EXPECT_EQ(slurp(list()), c.after_delete);

        // The delete may have changed the file, so the starting bytes are written again. Without
        // this the save would run on the delete's result and could find no element to replace.
        spit(list(), c.before);
        Saved s = save("{\"id\":\"" + c.id + "\"}");
        ASSERT_EQ(s.rc, 0) << last_error();
        // The id handed back is the shortened one that was stored. For ids of up to 36 characters
        // substr returns the whole text, so only the 64-character row differs.
        EXPECT_EQ(s.id, c.id.substr(0, 36));
        EXPECT_EQ(slurp(list()), c.after_save);
    }
    EXPECT_FALSE(has_temp_files(root_));
}

TEST_F(FolderTest, DeletingTheLastFolderLeavesEmptyArray) {
    Saved a = save(R"({"name":"A"})");
    Saved b = save(R"({"name":"B"})");
    ASSERT_EQ(a.rc, 0);
    ASSERT_EQ(b.rc, 0);
    ASSERT_EQ(del(a.id), 0) << last_error();
    EXPECT_EQ(slurp(list()), "[{\"id\":\"" + b.id + "\",\"name\":\"B\",\"object\":\"folder\"}]");
    ASSERT_EQ(del(b.id), 0) << last_error();
    // The file stays as an empty array and is not removed. That is why the repeated delete below
    // reports "not found", whereas a list file that does not exist gives "no folders".
    EXPECT_EQ(slurp(list()), "[]");
    EXPECT_EQ(del(b.id), 1);
    EXPECT_EQ(last_error(), "folder_delete: not found");
    EXPECT_EQ(slurp(list()), "[]");
}

// A registered user whose list was removed: the save starts a new list, and
// the read's message stays behind although the save succeeded.
TEST_F(FolderTest, SaveRecreatesMissingList) {
    // Only the file goes; the user's directory stays, which is what lets the save create the list
    // again. Without the directory the same call fails, as UserWithoutDirectory shows.
    fs::remove(list());
    Saved s = save(R"({"id":"f1","name":"First"})");
    ASSERT_EQ(s.rc, 0);
    EXPECT_EQ(s.id, "f1");
    EXPECT_EQ(slurp(list()), R"([{"id":"f1","name":"First","object":"folder"}])");
    EXPECT_EQ(last_error(), "read failed: " + list().string() + " (No such file or directory)");
}

// A list that exists but cannot be read is not taken for a missing one.
TEST_F(FolderTest, SaveRefusesListThatIsADirectory) {
    fs::remove(list());
    fs::create_directory(list());
    // The file inside makes damage visible: a directory that was removed and replaced would no
    // longer contain it. It also keeps the directory non-empty, so that neither a plain remove nor
    // a rename of a file over it could succeed.
    spit(list() / "inside", "x");
    EXPECT_EQ(save(R"({"id":"f1"})").rc, -1);
    EXPECT_EQ(last_error(), "folder_save: re-read fail");
    EXPECT_TRUE(fs::is_directory(list()));
    EXPECT_EQ(names(list()), std::set<std::string>{"inside"});
    EXPECT_FALSE(has_temp_files(root_));
}

TEST_F(FolderTest, SaveRefusesUnreadableList) {
    if (geteuid() == 0) GTEST_SKIP() << "running as root: permission bits do not stop reads";
    const std::string before = R"([{"id":"a","object":"folder"}])";
    spit(list(), before);
    // Only the file's own permission bits are taken away. Replacing a file by a rename depends on
    // the directory instead, so the refusal has to come from the failed read and not from a write
    // that is impossible anyway.
    ASSERT_EQ(chmod(list().c_str(), 0), 0);
    EXPECT_EQ(save(R"({"id":"f1"})").rc, -1);
    EXPECT_EQ(last_error(), "folder_save: re-read fail");
    // The bits are given back before the comparison, since slurp could not open the file either.
    ASSERT_EQ(chmod(list().c_str(), 0600), 0);
    EXPECT_EQ(slurp(list()), before);
    EXPECT_FALSE(has_temp_files(root_));
}

// A list that is not a JSON array is never overwritten. The save parses every
// byte read, the delete only up to the first NUL byte.
TEST_F(FolderTest, CorruptListIsLeftUnchanged) {
    struct Case {
        const char *what;
        std::string bytes;
        int32_t delete_rc;
        const char *delete_msg;
        std::string after_delete;  // empty: the bytes unchanged
    };
    // The rows with a NUL pass an explicit length, because a std::string built from the bare
    // literal would end at that NUL. In the 14-byte row the first 12 bytes are an array that is
    // never closed, so the delete fails as well. In the 21-byte row the first 13 bytes are a
    // complete array: the delete parses it, removes "ab" and writes "[]", which drops the bytes
    // after the NUL.
    const Case cases[] = {
        {"object root", R"({"id":"ab","object":"folder"})", -1, "folder_delete: corrupt", ""},
        {"string root", R"("[{\"id\":\"ab\"}]")", -1, "folder_delete: corrupt", ""},
        {"number root", "7", -1, "folder_delete: corrupt", ""},
        {"empty file", "", -1, "folder_delete: corrupt", ""},
        {"only whitespace", " \n", -1, "folder_delete: corrupt", ""},
        {"cut short", R"([{"id":"ab")", -1, "folder_delete: corrupt", ""},
        {"trailing comma", R"([{"id":"ab"},])", -1, "folder_delete: corrupt", ""},
        {"comment", R"([{"id":"ab"}] // x)", -1, "folder_delete: corrupt", ""},
        {"byte order mark", "\xef\xbb\xbf[{\"id\":\"ab\"}]", -1, "folder_delete: corrupt", ""},
        {"invalid UTF-8", "[{\"id\":\"ab\",\"n\":\"\xff\"}]", -1, "folder_delete: corrupt", ""},
        {"NUL before the end", std::string("[{\"id\":\"ab\"}\0]", 14), -1, "folder_delete: corrupt",
         ""},
        // Up to the NUL these are whole arrays: the delete gets past the parse.
        {"garbage after a NUL, no match", std::string("[ ]\0garbage", 11), 1,
         "folder_delete: not found", ""},
        {"garbage after a NUL, match", std::string("[{\"id\":\"ab\"}]\0garbage", 21), 0, nullptr,
         "[]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        spit(list(), c.bytes);
        // The save runs first, and its refusal leaves the bytes in place, so the delete below
        // works on the same file without it being written again.
        EXPECT_EQ(save(R"({"id":"ab","name":"n"})").rc, -1);
        EXPECT_EQ(last_error(), "folder_save: corrupt folders.json");
        EXPECT_EQ(slurp(list()), c.bytes);

        EXPECT_EQ(del("ab"), c.delete_rc);
        // The message is null for the one row whose delete succeeds; there the changed file is the
        // evidence.
        if (c.delete_msg) {
            EXPECT_EQ(last_error(), c.delete_msg);
        }
        EXPECT_EQ(slurp(list()), c.after_delete.empty() ? c.bytes : c.after_delete);
    }
    EXPECT_FALSE(has_temp_files(root_));
}

// A safe user id without a user directory: the save cannot write, the delete
// finds no list, the get gives the empty list, and nothing is created.
TEST_F(FolderTest, UserWithoutDirectory) {
    const std::string ghost = "ghost_user";
    const auto users_before = names(root_ / "users");

    // The name of the temporary file in the error message ends in the time in seconds. The clock
    // is read before and after the save because the second may change in between.
    const std::time_t t0 = std::time(nullptr);
    char id[VAULT_ID_BUFFER_SIZE];
    // The buffer is filled with a known byte so that a single byte written by the failing save
    // shows up in the check below.
    std::memset(id, kFill, sizeof id);
    EXPECT_EQ(vault_folder_save(ghost.c_str(), R"({"id":"f1"})", id), -1);
    const std::time_t t1 = std::time(nullptr);
    const std::string tmp = (root_ / "users" / ghost / "folders.json").string() + ".tmp.";
    bool matched = false;
    // Each second from t0 to t1 is tried as the suffix, and one match is enough. Comparing with t0
    // alone would fail now and then, when the save runs just after the second has changed.
    for (std::time_t t = t0; t <= t1; ++t)
        matched = matched || last_error() == "open failed: " + tmp +
                                                 std::to_string(static_cast<int32_t>(t)) +
                                                 " (No such file or directory)";
    EXPECT_TRUE(matched) << last_error();
    for (char c : id) EXPECT_EQ(c, kFill);

    EXPECT_EQ(vault_folder_delete(ghost.c_str(), "f1"), 1);
    EXPECT_EQ(last_error(), "folder_delete: no folders");

    const char *got = vault_folders_get_json(ghost.c_str());
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, "[]");

    // The comparison covers the names directly under "users", so a directory made for the unknown
    // user by any of the three calls would be found.
    EXPECT_EQ(names(root_ / "users"), users_before);
    EXPECT_FALSE(has_temp_files(root_));
}

TEST_F(FolderTest, DeleteOfMissingListReportsNoFolders) {
    fs::remove(list());
    EXPECT_EQ(del("f1"), 1);
    EXPECT_EQ(last_error(), "folder_delete: no folders");
    // Unlike the save, the delete does not start a new list when there is none.
    EXPECT_FALSE(fs::exists(list()));
}

// The get hands out the file's text as it is: not parsed, cut at 16383
// bytes, ended by a NUL byte, "[]" when there is no file.
TEST_F(FolderTest, GetReturnsTheStoredText) {
    // Each element is 29 bytes long, so the loop stops after 690 of them at 1 + 690 * 29 = 20011
    // bytes. The last comma is then turned into the closing bracket, which makes the text a valid
    // array. Its cut form is not valid JSON any more, and the get is expected to return it all the
    // same.
    std::string big = "[";
    while (big.size() < 20000) big += "{\"id\":\"x\",\"object\":\"folder\"},";
    big.back() = ']';
    ASSERT_GE(big.size(), 20000u);
    struct Case {
        const char *what;
        bool present;
        std::string bytes;
        std::string expect;
    };
    const Case cases[] = {
        {"missing list", false, "", "[]"},
        {"empty file", true, "", ""},
        {"text as stored", true, "[ {\"id\":\"a\"} ]\n", "[ {\"id\":\"a\"} ]\n"},
        {"not parsed", true, "{not json", "{not json"},
        {"16383 bytes whole", true, std::string(16383, 'w'), std::string(16383, 'w')},
        {"16384 bytes cut", true, std::string(16384, 'w'), std::string(16383, 'w')},
        {"20000-byte list cut", true, big, big.substr(0, 16383)},
        {"ends at a NUL", true, std::string("[1]\0[2]", 7), "[1]"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removing a file that does not exist is no error for fs::remove, so this also works in
        // the case that follows the missing list.
        fs::remove(list());
        if (c.present) spit(list(), c.bytes);
        // A known message that the get must leave in place when the file exists.
        ASSERT_EQ(vault_folder_delete(uid_.c_str(), "a.b"), -1);
        const char *got = vault_folders_get_json(uid_.c_str());
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(std::string(got), c.expect);
        // With a file present the get succeeds without setting a message, so the refusal provoked
        // above is still there. With no file the failed read replaces it, although the get still
        // returns "[]".
        if (c.present)
            EXPECT_EQ(last_error(), "folder_delete: bad id");
        else
            EXPECT_EQ(last_error(),
                      "read failed: " + list().string() + " (No such file or directory)");
    }
}

TEST_F(FolderTest, FailingGetEmptiesEarlierText) {
    ASSERT_EQ(save(R"({"id":"f1","name":"kept"})").rc, 0);
    const std::string long_uid(65, 'u');
    const char *bad[] = {nullptr, "", "../x", "a b", long_uid.c_str()};
    for (const char *uid : bad) {
        SCOPED_TRACE(uid ? uid : "(null)");
        // The buffer is filled again in every round, because the failing get of the round before
        // has emptied it. Without this the check after the second bad id would pass on a text that
        // was already empty.
        const char *first = vault_folders_get_json(uid_.c_str());
        ASSERT_NE(first, nullptr);
        ASSERT_STREQ(first, R"([{"id":"f1","name":"kept","object":"folder"}])");
        EXPECT_EQ(vault_folders_get_json(uid), nullptr);
        EXPECT_EQ(last_error(), "folders: bad user id");
        // This reads through the pointer from the successful call: the text belongs to the
        // library, and a later get changes what the pointer shows. A caller that needs the text
        // for longer has to copy it first.
        EXPECT_STREQ(first, "");
    }
}

// Refused arguments: the right message, the list untouched, the out-buffer
// unwritten.
TEST_F(FolderTest, RefusedArgumentsLeaveListUnchanged) {
    const std::string before = "[ {\"id\":\"a\",\"object\":\"folder\"} ]";
    // An id of 64 characters is still accepted by the delete, as the table of
    // EditsActOnTheFirstMatchingElementOnly shows, so 65 is the shortest length that is refused.
    const std::string long_id(65, 'f');
    const std::string u = uid_;
    struct Case {
        const char *what;
        // The argument is the buffer for the new id. The rows for the delete ignore it, which lets
        // both functions share one table and one loop.
        std::function<int32_t(char *id_out)> call;
        const char *msg;
    };
    // The message also fixes the order of the checks in the save. The user id comes first, so an
    // empty one together with a null json reports the user id; then a missing or empty text; then
    // the parse and the type of the root, where valid JSON that is not an object gives the same
    // message as broken JSON.
    const Case cases[] = {
        {"save, null user id", [&](char *o) { return vault_folder_save(nullptr, "{}", o); },
         "folder_save: bad user id"},
        {"save, user id with a slash", [&](char *o) { return vault_folder_save("a/b", "{}", o); },
         "folder_save: bad user id"},
        {"save, user id of 65",
         [&](char *o) { return vault_folder_save(long_id.c_str(), "{}", o); },
         "folder_save: bad user id"},
        {"save, bad user id before null json",
         [&](char *o) { return vault_folder_save("", nullptr, o); }, "folder_save: bad user id"},
        {"save, null json", [&](char *o) { return vault_folder_save(u.c_str(), nullptr, o); },
         "folder_save: empty json"},
        {"save, empty json", [&](char *o) { return vault_folder_save(u.c_str(), "", o); },
         "folder_save: empty json"},
        {"save, array root",
         [&](char *o) { return vault_folder_save(u.c_str(), R"([{"id":"b"}])", o); },
         "folder_save: invalid json"},
        {"save, string root", [&](char *o) { return vault_folder_save(u.c_str(), R"("b")", o); },
         "folder_save: invalid json"},
        {"save, null root", [&](char *o) { return vault_folder_save(u.c_str(), "null", o); },
         "folder_save: invalid json"},
        {"save, trailing comma",
         [&](char *o) { return vault_folder_save(u.c_str(), R"({"id":"b",})", o); },
         "folder_save: invalid json"},
        {"save, byte order mark",
         [&](char *o) { return vault_folder_save(u.c_str(), "\xef\xbb\xbf{}", o); },
         "folder_save: invalid json"},
        {"save, invalid UTF-8",
         [&](char *o) { return vault_folder_save(u.c_str(), "{\"name\":\"\xc3\"}", o); },
         "folder_save: invalid json"},
        {"save, a second value", [&](char *o) { return vault_folder_save(u.c_str(), "{} {}", o); },
         "folder_save: invalid json"},
        {"delete, folder id of 65",
         [&](char *) { return vault_folder_delete(u.c_str(), long_id.c_str()); },
         "folder_delete: bad id"},
        {"delete, folder id with a dot",
         [&](char *) { return vault_folder_delete(u.c_str(), "a.json"); }, "folder_delete: bad id"},
        {"delete, empty folder id", [&](char *) { return vault_folder_delete(u.c_str(), ""); },
         "folder_delete: bad id"},
        {"delete, null folder id", [&](char *) { return vault_folder_delete(u.c_str(), nullptr); },
         "folder_delete: bad id"},
        {"delete, unsafe user id", [&](char *) { return vault_folder_delete("..", "a"); },
         "folder_delete: bad id"},
    };
    spit(list(), before);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        char id[VAULT_ID_BUFFER_SIZE];
        std::memset(id, kFill, sizeof id);
        // A refusal is -1 and never 1, so callers can tell bad arguments from a folder that was
        // not found.
        EXPECT_EQ(c.call(id), -1);
        EXPECT_EQ(last_error(), c.msg);
        for (char ch : id) EXPECT_EQ(ch, kFill);
        EXPECT_EQ(slurp(list()), before);
    }
    EXPECT_FALSE(has_temp_files(root_));
}

// Every operation without a root (the table: common/no_root.h). Never
// initialised in this process (each case runs in a process of its own).
TEST(FolderNoRoot, EveryOperationFailsBeforeInit) {
    // TEST is used instead of TEST_F, so no fixture runs and no root is set up. The user id is
    // simply made up, since no user can be registered without a store.
    expect_no_root_refusals("0f0f0f0f-aaaa-4bbb-8ccc-123456789abc", "c1");
}

TEST_F(FolderTest, EveryOperationFailsAfterCleanup) {
    const std::string before = R"([{"id":"f1","object":"folder"}])";
    spit(list(), before);
    vault_storage_cleanup();
    expect_no_root_refusals(uid_, "c1");
    // The path is built by the test and the file is read directly, so the stored list can still be
    // checked after the cleanup. The refused calls must not have touched it.
    EXPECT_EQ(slurp(list()), before);
}

// The uncapped read: the whole list whatever its size, "[]" for a missing
// one, and nothing written on a refused id.
TEST_F(FolderTest, GetAllocReturnsWholeList) {
    std::string text = "[";
    for (int i = 0; i < 1000; ++i) {
        if (i) text += ",";
        text += "{\"id\":\"folder-" + std::to_string(i) + "\",\"name\":\"Folder number " +
                std::to_string(i) + "\",\"object\":\"folder\"}";
    }
    text += "]";
    // This guards the test itself: if the generated text fitted into the capped read, the
    // comparisons below would no longer tell the two reads apart.
    ASSERT_GT(text.size(), 16383u);
    spit(list(), text);
    // The pointer is kept until the end of the test, where its text is compared after all the
    // uncapped reads.
    const char *capped = vault_folders_get_json(uid_.c_str());
    ASSERT_NE(capped, nullptr);

    char *out = nullptr;
    size_t len = 0;
    ASSERT_EQ(vault_folders_get_json_alloc(uid_.c_str(), &out, &len), 0) << last_error();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(len, text.size());
    EXPECT_EQ(std::string(out, len), text);
    // Parsing the result and looking at the element with index 999 confirms that the end of the
    // list arrived, not only the right number of bytes. yyjson_read is given the length and no
    // flags, so it leaves the input unchanged and the document is freed separately from the text.
    yyjson_doc *doc = yyjson_read(out, len, 0);
    ASSERT_NE(doc, nullptr);
    yyjson_val *root = yyjson_doc_get_root(doc);
    EXPECT_TRUE(yyjson_is_arr(root));
    EXPECT_EQ(yyjson_arr_size(root), 1000u);
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_arr_get(root, 999), "id")), "folder-999");
    yyjson_doc_free(doc);
    // The text of the uncapped read is owned by the caller, who returns it with vault_free. The
    // capped text above is not passed to it.
    vault_free(out);

    fs::remove(list());
    out = nullptr;
    len = 0;
    // A missing list counts as success here too. The two characters come in a block of their own
    // that has to be freed like a full list.
    ASSERT_EQ(vault_folders_get_json_alloc(uid_.c_str(), &out, &len), 0) << last_error();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(len, 2u);
    EXPECT_STREQ(out, "[]");
    vault_free(out);

    const std::string long_uid(65, 'u');
    const char *bad[] = {nullptr, "", "a/b", long_uid.c_str()};
    for (const char *uid : bad) {
        SCOPED_TRACE(uid ? uid : "(null)");
        // The out-pointer starts at a local variable and the length at an arbitrary number. Had
        // they started as null and 0, a refused call that cleared them would look the same as one
        // that left them alone. The pointer does not come from the library, so it is not freed.
        char sentinel = 'S';
        char *o = &sentinel;
        size_t l = 12345;
        EXPECT_EQ(vault_folders_get_json_alloc(uid, &o, &l), -1);
        EXPECT_EQ(last_error(), "folders: bad user id");
        EXPECT_EQ(o, &sentinel);
        EXPECT_EQ(l, 12345u);
    }
    // The uncapped read never touches the capped get's buffer.
    EXPECT_EQ(std::string(capped), text.substr(0, 16383));
}
