// The aggregate views through the C interface: the sync document (its
// members, the scan of the ciphers directory, the failures that end a call
// and those that do not, the size limit) and the store statistics.
#include "support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>
#include <yyjson.h>

#include <cstring>
#include <map>
#include <optional>

using namespace vt;

namespace {

// Tests drive the library by writing files straight into a user's directory, calling the C
// interface, and comparing the returned text with an expected string built here by hand. The calls
// without "alloc" hand out a pointer whose text becomes empty when a later call of the same kind
// fails, so the helpers copy it at once, and failure tests keep the raw pointer to observe the
// emptying. Array order follows the directory listing, so expected ciphers are ordered by reading
// the same directory again, with no change in between. Where an error text matters, a marker is
// recorded just before the call, since a successful call does not reset the last error.
constexpr char kDomainsAndObject[] =
    ",\"domains\":{\"disablePersonalOwner\":false,\"disableSend\":true,"
    "\"disableWebVault\":false,\"sshKeyHostDomains\":[],\"csp\":{}},\"object\":\"sync\"}";

// The whole sync document for a profile text and the inner texts of the
// folder and cipher arrays.
std::string sync_doc(const std::string &profile, const std::string &folders,
                     const std::string &ciphers) {
    // The folder and cipher texts go in without further treatment, so callers pass them minified
    // and already joined by commas; an empty string gives "[]".
    return "{\"profile\":" + profile + ",\"folders\":[" + folders + "],\"ciphers\":[" + ciphers + "]" +
           kDomainsAndObject;
}

// Copies the text before returning, because a later failing call empties what the returned pointer
// shows. Tests that need to watch that happen call the library directly instead.
std::optional<std::string> sync_text(const char *uid) {
    const char *p = vault_sync_generate_json(uid);
    if (!p) return std::nullopt;
    return std::string(p);
}

// The uncapped variant; nullopt unless it returned 0. Checks that the length
// it reports is that of the text.
std::optional<std::string> sync_alloc(const char *uid, int32_t *rc_out = nullptr) {
    char *out = nullptr;
    size_t len = 0;
    int32_t rc = vault_sync_generate_json_alloc(uid, &out, &len);
    // Stored before the early return, so that a caller expecting a failure can tell -1 (refused or
    // corrupt) from 1 (no such user).
    if (rc_out) *rc_out = rc;
    if (rc != 0) return std::nullopt;
    std::string text(out, len);
    // strlen stops at the first NUL, so equality shows both that the text is terminated at len and
    // that no NUL byte sits inside it. The check has to come before the buffer is released.
    EXPECT_EQ(std::strlen(out), len);
    vault_free(out);
    return text;
}

// Entry names of a directory in the order the platform lists them.
std::vector<std::string> listing(const fs::path &dir) {
    // Left unsorted on purpose: the result predicts the order in which the library's own scan
    // meets the entries. Names beginning with a dot are included, apart from "." and "..", and a
    // directory that cannot be opened gives an empty list.
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            out.push_back(e->d_name);
    }
    closedir(d);
    return out;
}

// A comma is added only once something has been written: "[2]" and "null" give "[2],null". An
// empty first part would leave the second without its comma, so the parts must be non-empty, as
// JSON texts are.
std::string join(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &p : parts) out += (out.empty() ? "" : ",") + p;
    return out;
}

// Returns null both for a path that is not a regular file and for text that does not parse;
// otherwise the caller owns the document and frees it. Flags of 0 mean strict JSON, and yyjson
// then works on its own copy of the input, so the local string may go out of scope.
yyjson_doc *parse_file(const fs::path &p) {
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return nullptr;
    std::string text = slurp(p);
    return yyjson_read(text.data(), text.size(), 0);
}

// The sync document as a build from deep copies prints it: every input
// parsed, copied into one mutable document in member order, written once
// without flags. Takes every entry of the ciphers directory, so the callers
// put only names there that the scan accepts.
std::string deep_copy_sync(const fs::path &udir) {
    // One mutable document owns every value of the result, so freeing it at the end releases the
    // whole tree. Members are written in the order they are added, which makes the sequence of the
    // calls below part of the expected output.
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *root = yyjson_mut_obj(doc);
    yyjson_mut_doc_set_root(doc, root);

    yyjson_doc *profile = parse_file(udir / "profile.json");
    EXPECT_NE(profile, nullptr);
    yyjson_mut_obj_add_val(doc, root, "profile", yyjson_val_mut_copy(doc, yyjson_doc_get_root(profile)));

    yyjson_mut_val *folders = yyjson_mut_arr(doc);
    yyjson_mut_obj_add_val(doc, root, "folders", folders);
    // A missing or unparsable list, or one whose root is not an array, leaves "folders" as the
    // empty array added above.
    if (yyjson_doc *list = parse_file(udir / "folders.json")) {
        yyjson_val *arr = yyjson_doc_get_root(list);
        if (yyjson_is_arr(arr)) {
            for (size_t i = 0, n = yyjson_arr_size(arr); i < n; ++i)
                yyjson_mut_arr_append(folders, yyjson_val_mut_copy(doc, yyjson_arr_get(arr, i)));
        }
        // Can be freed before the document is written, because yyjson_val_mut_copy makes deep
        // copies, strings included.
        yyjson_doc_free(list);
    }

    yyjson_mut_val *ciphers = yyjson_mut_arr(doc);
    yyjson_mut_obj_add_val(doc, root, "ciphers", ciphers);
    // Walks the directory in platform order, the order the library's output is compared against. A
    // file that does not parse is left out without a placeholder.
    for (const auto &name : listing(udir / "ciphers")) {
        if (yyjson_doc *c = parse_file(udir / "ciphers" / name)) {
            yyjson_mut_arr_append(ciphers, yyjson_val_mut_copy(doc, yyjson_doc_get_root(c)));
            yyjson_doc_free(c);
        }
    }

    yyjson_mut_val *domains = yyjson_mut_obj(doc);
    yyjson_mut_obj_add_val(doc, root, "domains", domains);
    yyjson_mut_obj_add_bool(doc, domains, "disablePersonalOwner", false);
    yyjson_mut_obj_add_bool(doc, domains, "disableSend", true);
    yyjson_mut_obj_add_bool(doc, domains, "disableWebVault", false);
    yyjson_mut_obj_add_val(doc, domains, "sshKeyHostDomains", yyjson_mut_arr(doc));
    yyjson_mut_obj_add_val(doc, domains, "csp", yyjson_mut_obj(doc));
    yyjson_mut_obj_add_str(doc, root, "object", "sync");

    size_t len = 0;
    // With no allocator given, yyjson allocates the text with malloc, hence the plain free below.
    // A failed write yields null and so an empty string, which the caller checks for before
    // comparing.
    char *text = yyjson_mut_write_opts(doc, 0, nullptr, &len, nullptr);
    std::string out = text ? std::string(text, len) : std::string();
    std::free(text);
    yyjson_mut_doc_free(doc);
    yyjson_doc_free(profile);
    return out;
}

// Marks the last-error buffer so that a test can tell whether a call
// recorded anything.
void mark_error() { vs_error("%s", "marker"); }

// Gives each test a freshly registered user and the exact bytes of that user's stored profile.
// Files are written around the library's save functions, so that a test can plant names and
// contents of its own choosing. The assertion in SetUp is fatal: without a profile to compare
// with, the test body does not run.
class SyncTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        uid_ = make_user();
        profile_ = slurp(user_dir(uid_) / "profile.json");
        ASSERT_FALSE(profile_.empty());
    }
    fs::path ciphers_dir() const { return user_dir(uid_) / "ciphers"; }
    void put(const std::string &name, const std::string &text) const { spit(ciphers_dir() / name, text); }
    // Removes whatever stands at the path, directory or plain file, and creates an empty
    // directory, so it also restores the state after a test has replaced or deleted the directory.
    void clear_ciphers() const {
        fs::remove_all(ciphers_dir());
        fs::create_directory(ciphers_dir());
    }

    std::string uid_;
    std::string profile_;
};

}  // namespace

// ---- The document's shape ----------------------------------------------------------

TEST_F(SyncTest, FreshUserIsTheMinifiedSkeletonWithProfileBytesUnchanged) {
    // Texts with "/" and non-ASCII need no escapes, so the writer keeps them
    // as registration stored them.
    std::string uid = make_user("J\xc3\xb6rg/\xe6\x97\xa5@example.com", "2.aGFz/+==|aXY=|bWFj", 4294967295u,
                                "2.a2V5/+==|eA==|eQ==");
    // Read back from disk rather than spelled out, so the test pins down that the sync passes the
    // stored bytes through, whatever members registration writes.
    std::string profile = slurp(user_dir(uid) / "profile.json");
    std::string want = sync_doc(profile, "", "");
    EXPECT_EQ(sync_text(uid.c_str()), want);
    EXPECT_EQ(sync_alloc(uid.c_str()), want);
    EXPECT_EQ(last_error(), "OK");
}

TEST_F(SyncTest, ProfileIsCopiedWholeWithDuplicatesAndItsOwnFoldersAndObjectMembers) {
    // The profile's own "folders" and "object" stay inside it; the root keeps
    // its own members after it.
    const std::string stored =
        "{\"email\":\"a@x\",\"email\":\"b@x\",\"folders\":[1,2],\"object\":\"profile\",\"keys\":{\"k\":[]}}";
    // Already minified, so the same string serves as input and as expected output. The two "email"
    // members would collapse into one if the profile were rebuilt by looking members up by name.
    spit(user_dir(uid_) / "profile.json", stored);
    spit(user_dir(uid_) / "folders.json", "[\"f\"]");
    EXPECT_EQ(sync_text(uid_.c_str()), sync_doc(stored, "\"f\"", ""));
}

TEST_F(SyncTest, FoldersAndCiphersOfEveryJsonTypeAreMinifiedInStoredOrder) {
    spit(user_dir(uid_) / "folders.json",
         " [ \"s\" , 7 , { \"id\" : \"f\" , \"name\" : \"n\" , \"id\" : \"g\" } , [ 1 , [ ] ] , null , true , false ] ");
    // Maps a file name to the text stored in it and the minified text expected in the document.
    // Repeated members such as "b" in obj.json have to survive in their stored order.
    const std::map<std::string, std::pair<std::string, std::string>> files = {
        {"obj.json", {"{ \"b\" : 1 ,\n \"a\" : { \"c\" : [ ] } , \"b\" : 3 }", "{\"b\":1,\"a\":{\"c\":[]},\"b\":3}"}},
        {"arr.json", {"[ 1 , \"x\" , { } ]\n", "[1,\"x\",{}]"}},
        {"str.json", {" \"bare\" ", "\"bare\""}},
        {"num.json", {"42", "42"}},
        {"true.json", {"true", "true"}},
        {"false.json", {"false", "false"}},
        {"null.json", {"\tnull\n", "null"}},
    };
    for (const auto &[name, texts] : files) put(name, texts.first);
    // The order of the map is not that of the directory, so the expected texts are collected by
    // listing the directory after the files are written. An entry the map does not know would make
    // at() throw.
    std::vector<std::string> in_order;
    for (const auto &name : listing(ciphers_dir())) in_order.push_back(files.at(name).second);

    EXPECT_EQ(sync_text(uid_.c_str()),
              sync_doc(profile_, "\"s\",7,{\"id\":\"f\",\"name\":\"n\",\"id\":\"g\"},[1,[]],null,true,false",
                       join(in_order)));
}

TEST_F(SyncTest, CiphersDirectoryEntryNames) {
    struct Case {
        const char *name;
        const char *text;
        bool taken;
    };
    // The texts of the accepted rows are already minified and so double as the expected output.
    // Rows with a rejected name hold valid JSON, so the name alone must keep them out; the b.json
    // rows have an acceptable name and fail by content: empty, cut off, followed by more text,
    // with a trailing comma, or starting with a byte order mark.
    const Case cases[] = {
        {"a.json", "{\"k\":1}", true},
        {"ab-_9.json", "[2]", true},
        {".json", "{\"k\":1}", false},
        {".a.json", "{\"k\":1}", false},
        {"x.JSON", "{\"k\":1}", false},
        {"a.json.JSON", "{\"k\":1}", false},
        {"a.tmp.json", "{\"k\":1}", false},
        {"notes.txt", "{\"k\":1}", false},
        {"a.jsonx", "{\"k\":1}", false},
        {"0f8fad5b-d9cb-469f-a165-70867728950e.json.tmp.123", "{\"k\":1}", false},
        {"b.json", "", false},
        {"b.json", "{\"k\":", false},
        {"b.json", "{\"k\":1} x", false},
        {"b.json", "{\"k\":1,}", false},
        {"b.json", "\xef\xbb\xbf{}", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " holding '" + c.text + "'");
        clear_ciphers();
        put(c.name, c.text);
        // Placed after the file is written and directly before the call, so that a message
        // recorded by the sync would replace the marker.
        mark_error();
        EXPECT_EQ(sync_text(uid_.c_str()), sync_doc(profile_, "", c.taken ? c.text : ""));
        // Skipped names and unparsable files leave no message of the call.
        EXPECT_EQ(last_error(), "marker");
    }

    // All at once: only the accepted files come through.
    clear_ciphers();
    // The b.json rows share one file name and would overwrite each other, so they are skipped here
    // and a single broken b.json is added afterwards.
    for (const Case &c : cases) {
        if (std::strcmp(c.name, "b.json") != 0) put(c.name, c.text);
    }
    put("b.json", "{\"k\":");
    std::vector<std::string> taken;
    // With two accepted files the order matters, and only the listing tells which comes first. The
    // other names add nothing to the expectation.
    for (const auto &name : listing(ciphers_dir())) {
        if (name == "a.json") taken.push_back("{\"k\":1}");
        if (name == "ab-_9.json") taken.push_back("[2]");
    }
    EXPECT_EQ(sync_text(uid_.c_str()), sync_doc(profile_, "", join(taken)));
}

TEST_F(SyncTest, SubdirectoryNamedLikeACipherFileIsLeftOut) {
    // The directory's name passes the name filter, so the entry is dropped only because it cannot
    // be read as a file. The valid inner.json shows that the scan does not descend.
    fs::create_directory(ciphers_dir() / "d.json");
    spit(ciphers_dir() / "d.json" / "inner.json", "{}");
    put("a.json", "{\"k\":1}");
    mark_error();
    EXPECT_EQ(sync_text(uid_.c_str()), sync_doc(profile_, "", "{\"k\":1}"));
    // The read of the directory may leave the reader's own message, never one
    // of the sync.
    EXPECT_NE(last_error().rfind("sync:", 0), 0u) << last_error();
}

TEST_F(SyncTest, UnusableFolderListLeavesFoldersEmpty) {
    const fs::path list = user_dir(uid_) / "folders.json";
    struct Case {
        const char *what;
        std::optional<std::string> content;  // nullopt: no file
        std::string error;                    // the last error after the call
    };
    // Only the missing file leaves a message, and it comes from the reader of files, not from the
    // sync. The call succeeds all the same, so a changed last error is no sign of failure here;
    // the return value decides.
    const Case cases[] = {
        {"missing", std::nullopt, "read failed: " + list.string() + " (No such file or directory)"},
        {"object root", "{\"id\":\"f\"}", "marker"},
        {"string root", "\"f\"", "marker"},
        {"does not parse", "[{\"id\":\"f\"},", "marker"},
        {"empty file", "", "marker"},
        {"empty array", "[]", "marker"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Drops the list of the previous row; otherwise the "missing" row would depend on its
        // place in the table.
        fs::remove(list);
        if (c.content) spit(list, *c.content);
        // A cipher that must still show up proves that the call goes on after the folder list
        // turned out unusable.
        put("a.json", "{\"k\":1}");
        mark_error();
        EXPECT_EQ(sync_text(uid_.c_str()), sync_doc(profile_, "", "{\"k\":1}"));
        EXPECT_EQ(last_error(), c.error);
    }
}

TEST_F(SyncTest, CiphersDirectoryThatCannotBeListedLeavesCiphersEmpty) {
    spit(user_dir(uid_) / "folders.json", "[1]");
    struct Case {
        const char *what;
        // A plain function pointer suffices because the lambdas in the table capture nothing; the
        // directory is handed to them as an argument.
        void (*make)(const fs::path &dir);
    };
    const Case cases[] = {
        {"missing", [](const fs::path &dir) { fs::remove_all(dir); }},
        {"a regular file", [](const fs::path &dir) {
             fs::remove_all(dir);
             spit(dir, "{\"k\":1}");
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The previous row left no directory, or a file in its place. Rebuilding it with one valid
        // cipher means that the empty array below is due to this row's change and not to a lack of
        // files.
        clear_ciphers();
        put("a.json", "{\"k\":1}");
        c.make(ciphers_dir());
        EXPECT_EQ(sync_text(uid_.c_str()), sync_doc(profile_, "1", ""));
    }
}

TEST_F(SyncTest, TrashedCiphersNeverAppear) {
    // Each save writes the id it used into a buffer of this size; the delete below takes the id
    // from there.
    char live[VAULT_ID_BUFFER_SIZE], gone[VAULT_ID_BUFFER_SIZE];
    ASSERT_EQ(vault_cipher_save(uid_.c_str(), "{\"id\":\"live\",\"v\":1}", live), 0) << last_error();
    ASSERT_EQ(vault_cipher_save(uid_.c_str(), "{\"id\":\"gone\",\"v\":2}", gone), 0) << last_error();
    ASSERT_EQ(vault_cipher_delete(uid_.c_str(), gone, 0), 0) << last_error();
    // Its name and content would be accepted under ciphers, so only the directory it lies in keeps
    // it out of the document.
    spit(user_dir(uid_) / "trash" / "extra.json", "{\"v\":3}");
    ASSERT_TRUE(fs::exists(cipher_file(uid_, "gone", true)));
    EXPECT_EQ(sync_text(uid_.c_str()), sync_doc(profile_, "", "{\"id\":\"live\",\"v\":1}"));
}

// ---- Failures that end the call ---------------------------------------------------

TEST_F(SyncTest, CorruptProfile) {
    // Rows fail in two ways: the text does not parse (empty, trailing text, a second document, a
    // byte that is not UTF-8, a trailing comma), or it parses but the root is an array or a string
    // instead of an object. Both end in the same message.
    const char *profiles[] = {
        "[]", "", "{\"a\":1} x", "{\"a\":1}{}", "\"profile\"", "{\"a\":\"\xff\"}", "{\"a\":1,}",
    };
    for (const char *p : profiles) {
        SCOPED_TRACE(std::string("profile '") + p + "'");
        // Puts the good profile back, so that each round starts with a call that succeeds and
        // supplies a non-empty earlier result for the check that a failure empties it.
        spit(user_dir(uid_) / "profile.json", profile_);
        const char *earlier = vault_sync_generate_json(uid_.c_str());
        ASSERT_NE(earlier, nullptr) << last_error();
        spit(user_dir(uid_) / "profile.json", p);
        EXPECT_EQ(vault_sync_generate_json(uid_.c_str()), nullptr);
        EXPECT_EQ(last_error(), "sync: corrupt profile");
        EXPECT_STREQ(earlier, "");
        int32_t rc = 0;
        EXPECT_EQ(sync_alloc(uid_.c_str(), &rc), std::nullopt);
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(last_error(), "sync: corrupt profile");
    }
}

TEST_F(SyncTest, BadOrUnknownUserIds) {
    // These two lengths mark the limit: 65 characters are refused as a bad id, while 64 are
    // accepted as an id and merely match no user.
    const std::string long_id(65, 'a');
    const std::string unknown(64, 'b');
    fs::create_directory(root_ / "users" / "nodata");  // a user directory without a profile
    struct Case {
        const char *id;
        int32_t rc;
        const char *message;
    };
    // Two outcomes are told apart by the code of the alloc variant: -1 for an id that is not
    // acceptable as text, 1 for an acceptable id without a stored profile. The pointer variant
    // returns null for both and leaves only the message to distinguish them.
    const Case cases[] = {
        {"../x", -1, "sync: bad user id"},
        {"a/b", -1, "sync: bad user id"},
        {"a.b", -1, "sync: bad user id"},
        {long_id.c_str(), -1, "sync: bad user id"},
        {"", -1, "sync: bad user id"},
        {nullptr, -1, "sync: bad user id"},
        {unknown.c_str(), 1, "sync: user not found"},
        {"nodata", 1, "sync: user not found"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id ? c.id : "(null)");
        const char *earlier = vault_sync_generate_json(uid_.c_str());
        ASSERT_NE(earlier, nullptr) << last_error();
        EXPECT_EQ(vault_sync_generate_json(c.id), nullptr);
        EXPECT_EQ(last_error(), c.message);
        EXPECT_STREQ(earlier, "");
        int32_t rc = 0;
        EXPECT_EQ(sync_alloc(c.id, &rc), std::nullopt);
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(last_error(), c.message);
    }

    // Has to come last, since the rounds above need the running store. Afterwards even the id of a
    // registered user is reported as a bad id, not as an unknown user.
    vault_storage_cleanup();
    EXPECT_EQ(vault_sync_generate_json(uid_.c_str()), nullptr);
    EXPECT_EQ(last_error(), "sync: bad user id");
    int32_t rc = 0;
    EXPECT_EQ(sync_alloc(uid_.c_str(), &rc), std::nullopt);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(last_error(), "sync: bad user id");
}

TEST_F(SyncTest, LongestDocumentIsReturnedWholeOneMoreCharacterIsRefused) {
    // Measured with no folders or ciphers in place, so it counts the profile and the fixed members
    // alone.
    const std::size_t skeleton = sync_text(uid_.c_str()).value().size();
    ASSERT_LT(skeleton, VAULT_SYNC_MAX);
    struct Case {
        std::size_t length;  // of the whole document
        bool returned;
    };
    const Case cases[] = {{VAULT_SYNC_MAX, true}, {VAULT_SYNC_MAX + 1, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        // One cipher that is a bare string: its text adds its length to the
        // skeleton (plus nothing else, being the only element).
        const std::string cipher = "\"" + std::string(c.length - skeleton - 2, 'x') + "\"";
        const std::string want = sync_doc(profile_, "", cipher);
        ASSERT_EQ(want.size(), c.length);

        // The second round would otherwise find the first round's big cipher still in place;
        // removing it makes the earlier result the short skeleton document again.
        fs::remove(ciphers_dir() / "big.json");
        const char *earlier = vault_sync_generate_json(uid_.c_str());
        ASSERT_NE(earlier, nullptr) << last_error();
        put("big.json", cipher);
        // The alloc variant has no size limit, so it must return the full text in both rounds,
        // including the one the fixed-size variant refuses.
        EXPECT_EQ(sync_alloc(uid_.c_str()), want);
        const char *got = vault_sync_generate_json(uid_.c_str());
        if (c.returned) {
            ASSERT_NE(got, nullptr) << last_error();
            EXPECT_EQ(std::string(got), want);
        } else {
            EXPECT_EQ(got, nullptr);
            EXPECT_EQ(last_error(), "sync: payload too large");
            EXPECT_STREQ(earlier, "");
        }
    }
}

// Whichever input makes the document too long, the refusal is the same:
// also when the profile alone outgrows the result buffer.
TEST_F(SyncTest, AnyInputThatMakesTheDocumentTooLongIsRefusedAsTooLarge) {
    // Longer than the limit by itself, so a single input holding it is enough to overflow,
    // whatever else the document contains.
    const std::string big(VAULT_SYNC_MAX + 10, 'x');
    // In the second row, 11 is the length of {"profile": and 24 that of the profile without its
    // padding. The padding of limit - 37 letters therefore ends the profile 2 characters short of
    // the limit, which is too little for the "folders" member.
    struct Case {
        const char *name;
        fs::path file;
        std::string text;
    } cases[] = {
        {"profile", user_dir(uid_) / "profile.json", "{\"email\":\"a@b\",\"pad\":\"" + big + "\"}"},
        // {"profile": and this profile fill 262140 characters: the document
        // outgrows the buffer on the member after it.
        {"profile that leaves no room for what follows", user_dir(uid_) / "profile.json",
         "{\"email\":\"a@b\",\"pad\":\"" + std::string(VAULT_SYNC_MAX - 2 - 11 - 24, 'x') + "\"}"},
        {"folder list", user_dir(uid_) / "folders.json", "[\"" + big + "\"]"},
        {"cipher", ciphers_dir() / "big.json", "\"" + big + "\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Remembers the file so that the end of the round can restore it, or remove it if there
        // was none. A leftover oversized input would make the next row fail for the wrong reason.
        const std::string before = fs::exists(c.file) ? slurp(c.file) : std::string();
        spit(c.file, c.text);
        EXPECT_EQ(vault_sync_generate_json(uid_.c_str()), nullptr);
        EXPECT_EQ(last_error(), "sync: payload too large");
        // Success here shows that the input is valid and that the size alone caused the refusal
        // above.
        EXPECT_TRUE(sync_alloc(uid_.c_str()).has_value()) << last_error();
        if (before.empty())
            fs::remove(c.file);
        else
            spit(c.file, before);
    }
}

// ---- The same bytes as a build from deep copies -------------------------------------

TEST_F(SyncTest, MatchesTheDeepCopyBuildByteForByte) {
    spit(user_dir(uid_) / "profile.json",
         "{ \"email\" : \"q\\\"b\\\\s\\/\\u00e9@x\", \"email\" : \"dup\", \"name\" : \"J\\u00f6rg \\ud83d\\ude00\","
         " \"kdfIterations\" : 600000, \"keys\" : { }, \"folders\" : [ ], \"object\" : \"profile\" }");
    spit(user_dir(uid_) / "folders.json",
         "[ {\"id\":\"f1\",\"name\":\"Arbeit \xc3\xa9\xe6\x97\xa5\"}, \"str\", 3.25, null,"
         " [1, {\"x\":\"\\u00e9\"}], {\"id\":\"f1\",\"id\":\"f2\"}, -0, 1E2 ]");
    // The numbers sit at the edges of what yyjson stores as integers: 18446744073709551615 is the
    // largest unsigned 64-bit value and one more no longer fits, -9223372036854775808 is the
    // smallest signed one, and 9007199254740993 is 2^53 + 1, which a double cannot hold exactly.
    // Strings cover short escapes, control characters, a surrogate pair and a NUL in a member
    // name.
    const char *ciphers[] = {
        "{\"id\":\"c1\",\"name\":\"2.YWJj/+==|ZGVm|Z2hp\",\"n\":1e2,\"z\":-0,\"e\":1.5E+3,\"f\":-2.5e-3,"
        "\"u\":18446744073709551615,\"over\":18446744073709551616,\"neg\":-9223372036854775808,"
        "\"huge\":123456789012345678901234567890,\"dup\":1,\"dup\":2}",
        "\"\\\" \\\\ \\/ \\u00e9 \\ud83d\\ude00 \\u0001 \\n\\t\\b\\f\\r \\u001f \\u007f \\u2028\"",
        ("{\"name\":\"Gr\xc3\xbc\xc3\x9f" "e \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\",\"k\\\"ey\":\"v\",\"\\u0000\":\"nul\"}"),
        "[1, 2.5, -3, true, false, null, [], {}, [[]], {\"a\":{\"b\":[{}]}}]",
        "  0.1  ", "-0.0", "1E-7", "true", "null", "\"plain\"", "9007199254740993",
    };
    for (std::size_t i = 0; i < std::size(ciphers); ++i) put("c" + std::to_string(i) + ".json", ciphers[i]);

    // Built from the same files the library reads next; the directory must not change in between,
    // or the order of the ciphers could differ.
    const std::string reference = deep_copy_sync(user_dir(uid_));
    ASSERT_FALSE(reference.empty());
    // Every input made it into the reference, so the comparison covers them.
    yyjson_doc *doc = yyjson_read(reference.data(), reference.size(), 0);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(yyjson_doc_get_root(doc), "ciphers")), std::size(ciphers));
    EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(yyjson_doc_get_root(doc), "folders")), 8u);
    yyjson_doc_free(doc);

    EXPECT_EQ(sync_text(uid_.c_str()), reference);
    EXPECT_EQ(sync_alloc(uid_.c_str()), reference);
}

// ---- Statistics ------------------------------------------------------------------------

namespace {

// Registers no user by itself, so each test decides what lies below the users directory.
class StatsTest : public StoreTest {};

// Inserts the root as it stands, without JSON escaping, so it suits only roots that need none. The
// tests with unusual roots parse the statistics instead of comparing text.
std::string stats_doc(long users, long ciphers, long folders, long trash, long bytes, const std::string &root) {
    return "{\"users\":" + std::to_string(users) + ",\"ciphers\":" + std::to_string(ciphers) +
           ",\"folders\":" + std::to_string(folders) + ",\"trash\":" + std::to_string(trash) +
           ",\"vault_bytes\":" + std::to_string(bytes) + ",\"root\":\"" + root + "\"}";
}

std::optional<std::string> stats_text() {
    const char *p = vault_storage_get_stats_json();
    if (!p) return std::nullopt;
    return std::string(p);
}

}  // namespace

TEST_F(StatsTest, OfEmptyStoreAndOfStoreWithoutUsersDirectory) {
    const std::string zero = stats_doc(0, 0, 0, 0, 0, root_.string());
    EXPECT_EQ(stats_text(), zero);
    // A missing users directory counts as zero of everything and is not an error, which the
    // untouched marker confirms.
    fs::remove_all(root_ / "users");
    mark_error();
    EXPECT_EQ(stats_text(), zero);
    EXPECT_EQ(last_error(), "marker");
}

TEST_F(StatsTest, CountEntriesOfUsersAndTakeSizesOfLiveFilesAndFolderLists) {
    std::string uid = make_user();
    char id[VAULT_ID_BUFFER_SIZE];
    ASSERT_EQ(vault_folder_save(uid.c_str(), "{\"name\":\"Work\"}", id), 0) << last_error();
    ASSERT_EQ(vault_folder_save(uid.c_str(), "{\"name\":\"Home\"}", id), 0) << last_error();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), "{\"id\":\"c1\",\"name\":\"one\"}", id), 0) << last_error();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), "[ \"second\" , 2 ]", id), 0) << last_error();
    // Saved at once, because the next save writes another id into the same buffer. This cipher is
    // an array and carries no id of its own, so the buffer is the only way to find its file.
    const std::string second = id;
    ASSERT_EQ(vault_cipher_save(uid.c_str(), "{\"id\":\"c3\",\"notes\":\"trashed one\"}", id), 0) << last_error();
    ASSERT_EQ(vault_cipher_delete(uid.c_str(), "c3", 0), 0) << last_error();
    spit(cipher_file(uid, "c1").string() + ".tmp.1700000000", "{\"left\":\"over\"}");
    // Not users: names that begin with a dot. A user: any other entry.
    fs::create_directories(root_ / "users" / ".hidden" / "ciphers");
    spit(root_ / "users" / ".hidden" / "ciphers" / "h.json", "{}");
    spit(root_ / "users" / ".hidden" / "folders.json", "[]");
    spit(root_ / "users" / "stray.txt", "not a user directory");

    // Sums the two live ciphers and the folder list. The trashed cipher, the leftover temporary
    // file and the contents of the hidden directory stay out.
    const auto bytes = fs::file_size(cipher_file(uid, "c1")) + fs::file_size(cipher_file(uid, second)) +
                       fs::file_size(user_dir(uid) / "folders.json");
    mark_error();
    // The two users are the registered one and stray.txt, which counts although it is no
    // directory. "folders" is 1 despite two saved folders, because it counts folder list files and
    // not the folders in them.
    EXPECT_EQ(stats_text(), stats_doc(2, 2, 1, 1, static_cast<long>(bytes), root_.string()));
    EXPECT_EQ(last_error(), "marker");
}

TEST_F(StatsTest, NameFiltersOfCiphersAndTrash) {
    enum class Kind { file, symlink, dangling };
    struct Case {
        const char *dir;
        const char *name;
        Kind kind;
        long ciphers, trash;
        bool sized;  // its size counts in "vault_bytes"
    };
    // The two directories filter differently: x.tmp.y.json is passed over among the ciphers but
    // counted in the trash. Trashed files add to their count and not to the bytes.
    const Case cases[] = {
        {"ciphers", "a.json", Kind::file, 1, 0, true},
        {"ciphers", "a.JSON", Kind::file, 0, 0, false},
        {"ciphers", "x.tmp.y.json", Kind::file, 0, 0, false},
        {"ciphers", "a.json.tmp.1700000000", Kind::file, 0, 0, false},
        {"ciphers", ".a.json", Kind::file, 0, 0, false},
        {"ciphers", ".json", Kind::file, 0, 0, false},
        {"ciphers", "notes.txt", Kind::file, 0, 0, false},
        {"ciphers", "l.json", Kind::symlink, 1, 0, true},    // the status follows the link
        {"ciphers", "d.json", Kind::dangling, 1, 0, false},  // no status: counted, no bytes
        {"trash", "a.json", Kind::file, 0, 1, false},
        {"trash", "x.tmp.y.json", Kind::file, 0, 1, false},
        {"trash", "a.JSON", Kind::file, 0, 0, false},
        {"trash", ".a.json", Kind::file, 0, 0, false},
        {"trash", "a.json.tmp.1700000000", Kind::file, 0, 0, false},
    };
    const fs::path u = root_ / "users" / "u1";
    const fs::path target = base_ / "target.json";
    // 17 bytes long, against 19 for the link's target, so the byte total tells which file was
    // measured. The link's own size would be the length of the path it holds.
    const std::string text = "{\"seventeen\":\"b\"}";
    spit(target, text + "  ");  // a size of its own, 19
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dir) + "/" + c.name);
        // Starts each row from an empty user, so the totals come from the single entry under test.
        fs::remove_all(u);
        fs::create_directories(u / "ciphers");
        fs::create_directories(u / "trash");
        const fs::path entry = u / c.dir / c.name;
        // Stays 0 for the dangling link, which has no target to measure.
        std::uintmax_t size = 0;
        switch (c.kind) {
        case Kind::file: spit(entry, text); size = text.size(); break;
        case Kind::symlink: fs::create_symlink(target, entry); size = fs::file_size(target); break;
        case Kind::dangling: fs::create_symlink(base_ / "nowhere.json", entry); break;
        }
        EXPECT_EQ(stats_text(), stats_doc(1, c.ciphers, 0, c.trash, c.sized ? static_cast<long>(size) : 0,
                                          root_.string()));
    }
}

TEST_F(StatsTest, InspectTheFirst64UsersInListingOrder) {
    // User i holds 1 + i % 3 cipher files of 10 + i bytes, i % 2 trashed
    // files and a folder list of 2 + i bytes, so every user adds its own
    // amounts and a different choice of 64 gives other totals.
    const int n = 70;
    std::map<std::string, int> index;
    // User 5, for example, gets 1 + 2 = 3 ciphers of 15 bytes (13 letters and two quotes), one
    // trashed file and a folder list of 7 bytes (5 spaces and two brackets), adding 3 * 15 + 7 =
    // 52 bytes.
    for (int i = 0; i < n; ++i) {
        const std::string name = "user-" + std::to_string(i);
        index[name] = i;
        const fs::path u = root_ / "users" / name;
        fs::create_directories(u / "ciphers");
        fs::create_directories(u / "trash");
        for (int k = 0; k < 1 + i % 3; ++k)
            spit(u / "ciphers" / ("c" + std::to_string(k) + ".json"), "\"" + std::string(8 + i, 'x') + "\"");
        if (i % 2) spit(u / "trash" / "t.json", "{}");
        spit(u / "folders.json", "[" + std::string(i, ' ') + "]");
    }
    // Taken after the last file is created, so that it reflects the order the library will meet.
    // Which 64 of the 70 users are inspected depends on the file system, and the expected totals
    // have to follow it.
    std::vector<std::string> order = listing(root_ / "users");
    std::erase(order, ".lock");  // the registration lock, not a user
    ASSERT_EQ(order.size(), static_cast<std::size_t>(n));
    long ciphers = 0, trash = 0, bytes = 0;
    // Repeats the formulas used to create the files, for the first 64 names only. The trash is
    // left out of the bytes.
    for (int k = 0; k < 64; ++k) {
        const int i = index.at(order[k]);
        ciphers += 1 + i % 3;
        trash += i % 2;
        bytes += (1 + i % 3) * (10 + i) + (2 + i);
    }
    // "users" still counts all 70 entries; the limit of 64 applies to looking inside them, as the
    // folder count shows.
    EXPECT_EQ(stats_text(), stats_doc(n, ciphers, 64, trash, bytes, root_.string()));
}

TEST_F(StatsTest, WithoutRootFailAndEmptyTheEarlierDocument) {
    const char *earlier = vault_storage_get_stats_json();
    ASSERT_NE(earlier, nullptr);
    // Makes sure that there was a text to begin with, so that the empty string found at the end is
    // the effect of the failed call.
    ASSERT_STRNE(earlier, "");
    vault_storage_cleanup();
    EXPECT_EQ(vault_storage_get_stats_json(), nullptr);
    EXPECT_EQ(last_error(), "stats: not initialized");
    EXPECT_STREQ(earlier, "");
}

namespace {

// Starts the library on root and checks that the statistics parse as JSON
// and name that very root.
void expect_stats_name_root(const std::string &root) {
    ASSERT_EQ(vault_storage_init(root.c_str()), 0) << last_error();
    const char *text = vault_storage_get_stats_json();
    ASSERT_NE(text, nullptr) << last_error();
    yyjson_doc *doc = yyjson_read(text, std::strlen(text), 0);
    // The message shows up to 60 characters from the end, where a text cut off too early would
    // reveal itself.
    ASSERT_NE(doc, nullptr) << "not JSON, " << std::strlen(text) << " characters ending in: "
                            << std::string(text).substr(std::strlen(text) > 60 ? std::strlen(text) - 60 : 0);
    yyjson_val *r = yyjson_doc_get_root(doc);
    EXPECT_EQ(yyjson_obj_size(r), 6u);
    EXPECT_EQ(yyjson_get_sint(yyjson_obj_get(r, "users")), 0);
    yyjson_val *named = yyjson_obj_get(r, "root");
    ASSERT_TRUE(yyjson_is_str(named));
    EXPECT_EQ(std::string(yyjson_get_str(named), yyjson_get_len(named)), root);
    yyjson_doc_free(doc);
}

}  // namespace

TEST_F(StatsTest, EscapeARootWithQuotesBackslashesAndControlCharacters) {
    // Ends the fixture's store first, because the helper starts the library again on a different
    // root.
    vault_storage_cleanup();
    // The literal is split after \x01 because a hex escape takes in all the hex digits that
    // follow, and the "d" would become part of it.
    expect_stats_name_root((base_ / "q\"b\\s\tc\x01" "d\x1f").string());
}

TEST_F(StatsTest, EscapeALongRootThatFillsThePathLimit) {
    // A root of about 3900 bytes, most of them quotation marks: valid as a
    // path, and twice as long once escaped.
    vault_storage_cleanup();
    // Components of 200 quotation marks stay below the usual limit of 255 bytes for one name while
    // the whole path grows.
    fs::path root = base_;
    while (root.string().size() < 3700) root /= std::string(200, '"');
    fs::create_directories(root);
    // Fills up to 3900 and the added separator makes 3901: from a path of 3700, 200 quotation
    // marks and one slash. Only the parent exists at this point, so the last component is left for
    // the start of the library.
    root /= std::string(3900 - root.string().size(), '"');
    // The files in the root need path length too: 3901 plus the 12 characters of "/config.json" is
    // 3913, below 4096.
    ASSERT_LT(root.string().size() + std::strlen("/config.json"), 4096u);
    expect_stats_name_root(root.string());
}
