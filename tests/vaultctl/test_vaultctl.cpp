// vaultctl's commands as an operator runs them: what each prints, what it
// leaves on disk, its exit status (0 done, 1 a soft outcome, 2 error) and the
// library's message on standard error.
#include "run.h"

#include <yyjson.h>

#include <cctype>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <pwd.h>
#include <sstream>
#include <sys/stat.h>

namespace {

using vt::CtlTest;
using vt::Result;
using vt::Spawn;
namespace fs = std::filesystem;

// A member of a JSON object text, re-serialised (strings with quotes).
std::string member(const std::string &json, const char *key) {
    // Flag 0 asks yyjson for strict parsing. A text that does not parse gives a null document, and
    // yyjson's accessors pass that null on, so unparsable text, a root that is no object and an
    // absent key all end in "<missing>". A caller's comparison then fails with a readable value
    // instead of a crash.
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
    yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(doc), key);
    std::string out = "<missing>";
    if (v) {
        // yyjson_val_write allocates the text with malloc, so it is copied into out and released
        // with free. A string keeps its quotes and a number has none: for {"a":"x","n":70} the
        // member a comes back as three characters, quotes included, and n as 70. Callers build
        // their expected values with that in mind.
        char *t = yyjson_val_write(v, 0, nullptr);
        out = t;
        free(t);
    }
    yyjson_doc_free(doc);
    return out;
}

// The minified form of a JSON text, to compare documents printed differently.
std::string minified(const std::string &json) {
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
    if (!doc) return "<does not parse>";
    char *t = yyjson_write(doc, 0, nullptr);
    std::string out = t;
    free(t);
    yyjson_doc_free(doc);
    return out;
}

// ---- Users --------------------------------------------------------------------

TEST_F(CtlTest, RegisterReadsSecretsFromFilesAndStandardInput) {
    // The rows fix how a secret is read: at most one line end, LF or CRLF, is dropped from the
    // end. "k2\r\n" is stored as k2, while "h3\n\n" keeps its first line end and is stored as
    // "h3\n". The first row shows the count stored without the option, 600000, and the last the
    // largest 32-bit count, 2^32 - 1, together with an empty hash and an empty key, which are
    // accepted.
    struct Case {
        const char *name;
        std::string hash_file;  // content; the key always comes on standard input
        std::string key_input;
        std::vector<std::string> extra;
        std::string want_hash, want_key;
        uint32_t want_kdf;
    } cases[] = {
        {"plain", "h1", "k1", {}, "h1", "k1", 600000},
        {"one line end dropped", "h2\n", "k2\r\n", {"--kdf-iterations", "100000"}, "h2", "k2", 100000},
        {"only one line end dropped", "h3\n\n", "k3", {"--kdf-iterations=1"}, "h3\n", "k3", 1},
        {"largest count", "", "", {"--kdf-iterations", "4294967295"}, "", "", 4294967295u},
    };
    // The number gives every row its own address and hash file. All rows register in the same
    // store, so a repeated address would be refused as already registered.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path hf = base_ / ("hash" + std::to_string(n));
        vt::spit(hf, c.hash_file);
        std::string email = "user" + std::to_string(n++) + "@example.com";
        std::vector<std::string> args = {"register", email, "--hash-file", hf.string(), "--key-file", "-"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        // The four members of Spawn are the input, the environment, the working directory and the
        // account; the three empty ones keep the defaults. With an empty key_input, run closes the
        // pipe at once, so the tool reading "-" meets the end of input straight away instead of
        // waiting.
        Result r = ctl(args, Spawn{c.key_input, {}, {}, {}});
        ASSERT_EQ(r.code, 0) << vt::describe(r);
        // 37 is the 36 characters of a UUID and one line end. ASSERT leaves the whole test at the
        // first bad row, so the id cut out below is never taken from some other output.
        ASSERT_EQ(r.out.size(), 37u) << r.out;  // the new id and a line end
        std::string id = r.out.substr(0, 36);

        // hash and key start as "?" because the last row expects both to be empty: a lookup that
        // left the buffers alone would otherwise pass there. The sizes are the library's own
        // constants, which the lookup relies on when it fills the arrays.
        char got_id[VAULT_ID_BUFFER_SIZE] = "", hash[VAULT_HASH_BUFFER_SIZE] = "?", key[VAULT_KEY_BUFFER_SIZE] = "?";
        uint32_t kdf = 1;
        // The lookup runs through the library in this process while the registration ran in the
        // child, so it shows that the new user reached the store on disk and not merely that the
        // tool printed an id.
        ASSERT_EQ(vault_user_find_by_email(email.c_str(), got_id, &kdf, hash, key), 0);
        EXPECT_EQ(got_id, id);
        EXPECT_EQ(hash, c.want_hash);
        EXPECT_EQ(key, c.want_key);
        EXPECT_EQ(kdf, c.want_kdf);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CtlTest, FindPrintsTheUserAndSecretsOnlyWhenAsked) {
    // The address is stored in one mix of cases and looked up in two others, so the rows below
    // also hold the lookup to ignoring case. The remaining arguments are the hash, the iteration
    // count and the key, as the last expectation of this test shows.
    std::string id = make_user("Carol@Example.com", "the-hash", 321, "the-key");
    Result plain = ctl({"find", "carol@example.COM"});
    ASSERT_EQ(plain.code, 0) << vt::describe(plain);
    EXPECT_EQ(plain.out, "user_id         " + id + "\nkdf_iterations  321\n");

    Result json = ctl({"--json", "find", "carol@example.com"});
    EXPECT_EQ(json.out, "{\"user_id\":\"" + id + "\",\"kdf_iterations\":321}\n");

    // Here --json stands after the command, above it stood before; both places must work. The
    // secrets are added behind the two ordinary members, so the output without --show-secrets is
    // the same document cut short.
    Result secret = ctl({"find", "carol@example.com", "--show-secrets", "--json"});
    ASSERT_EQ(secret.code, 0) << vt::describe(secret);
    EXPECT_EQ(secret.out, "{\"user_id\":\"" + id +
                              "\",\"kdf_iterations\":321,\"master_password_hash\":\"the-hash\","
                              "\"protected_key\":\"the-key\"}\n");
}

// Only profile, sync and find --show-secrets may show the hash or the key.
TEST_F(CtlTest, NoOtherCommandPrintsSecrets) {
    // Both values are long and unusual, so finding one in an output means that it was really
    // printed. A short value such as "h" would turn up inside ordinary words and make the rows
    // that must stay silent fail.
    const std::string hash = "HASH-d1c2b3a4", key = "KEY-9f8e7d6c";
    std::string id = make_user("dave@example.com", hash.c_str(), 5000, key.c_str());
    save_cipher(id, "{\"id\":\"c1\"}");
    save_folder(id, "{\"id\":\"f1\",\"name\":\"n\"}");
    const std::string other = (base_ / "other-secret").string();
    vt::spit(other, "s");
    // The rows run in this order on one store, so the listings after the register row already see
    // a second user. Setting dave's address to the one he has is expected to succeed. A new
    // command that prints user data belongs in this table, with shows set to whether it may reveal
    // the hash and the key.
    struct Case {
        std::vector<std::string> args;
        bool shows;
    } cases[] = {
        {{"find", "dave@example.com"}, false},
        {{"--json", "find", "dave@example.com"}, false},
        {{"stats"}, false},
        {{"--json", "stats"}, false},
        {{"folders", id}, false},
        {{"cipher", "get", id, "c1"}, false},
        {{"check"}, false},
        {{"--json", "check"}, false},
        {{"register", "eve@example.com", "--hash-file", other, "--key-file", other}, false},
        {{"stats", "--library"}, false},
        {{"users"}, false},
        {{"--json", "users"}, false},
        {{"ciphers", id}, false},
        {{"revision", id}, false},
        {{"set-email", id, "dave@example.com"}, false},
        {{"profile", id}, true},
        {{"sync", id}, true},
        {{"sync", id, "--pretty"}, true},
        {{"find", "dave@example.com", "--show-secrets"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(vt::command_line(c.args));
        Result r = ctl(c.args);
        ASSERT_EQ(r.code, 0) << vt::describe(r);
        // Standard error is searched as well, since a secret in a diagnostic is as visible as one
        // in the result. The comparison with shows works in both directions: a silent command must
        // print neither value, and profile, sync and find --show-secrets must print both.
        bool shows_hash = r.out.find(hash) != std::string::npos || r.err.find(hash) != std::string::npos;
        bool shows_key = r.out.find(key) != std::string::npos || r.err.find(key) != std::string::npos;
        EXPECT_EQ(shows_hash, c.shows);
        EXPECT_EQ(shows_key, c.shows);
    }
}

TEST_F(CtlTest, ProfilePrintsTheStoredDocument) {
    std::string id = make_user("frank@example.com");
    Result r = ctl({"profile", id});
    ASSERT_EQ(r.code, 0) << vt::describe(r);
    // The expected text comes from the file itself, so the command has to print the stored bytes
    // unchanged and add a single line end, with no reordering or reformatting of the JSON.
    EXPECT_EQ(r.out, vt::slurp(user_dir(id) / "profile.json") + "\n");
}

// A cipher rewritten in place stays unseen by this process's cache until
// another process runs the refresh; then every read goes to the files.
TEST_F(CtlTest, RefreshMakesARunningProcessDropItsCaches) {
    std::string id = make_user("gina@example.com");
    ASSERT_EQ(vault_cipher_save(id.c_str(), R"({"id":"c1","v":1})", nullptr), 0);
    usleep(2'100'000);  // older than any timestamp granularity: served unchecked
    // This first call fills the cache with version 1 of the cipher. The result is copied into a
    // std::string for the search and first is not used again after the later call, so the test
    // does not depend on how long the library keeps the returned text alive.
    const char *first = vault_sync_generate_json(id.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(std::string(first).find(R"({"id":"c1","v":1})"), std::string::npos);
    {
        // The stream truncates and rewrites the existing file directly, without the library, which
        // therefore learns nothing of the change. Both versions are 17 bytes long, so the size
        // gives no hint either. The inner scope closes the stream and so flushes the new text
        // before the refresh command starts.
        std::ofstream out(user_dir(id) / "ciphers" / "c1.json", std::ios::binary | std::ios::trunc);
        out << R"({"id":"c1","v":2})";
    }
    // The refresh runs in a child, while the cache to be dropped lives in this process. The signal
    // between the two has to travel through the store, which is why the test also looks for the
    // .refresh entry under users before it asks for the document again.
    Result r = ctl({"refresh"});
    ASSERT_EQ(r.code, 0) << vt::describe(r);
    EXPECT_EQ(r.out, "caches of every process on " + root_.string() + " dropped\n");
    EXPECT_TRUE(fs::exists(root_ / "users" / ".refresh"));
    const char *after = vault_sync_generate_json(id.c_str());
    ASSERT_NE(after, nullptr);
    EXPECT_NE(std::string(after).find(R"({"id":"c1","v":2})"), std::string::npos) << after;

    r = ctl({"--json", "refresh"});
    ASSERT_EQ(r.code, 0) << vt::describe(r);
    EXPECT_EQ(member(r.out, "refreshed"), "\"" + root_.string() + "\"");
}

// ---- Folders ------------------------------------------------------------------

TEST_F(CtlTest, FolderSaveListAndDelete) {
    std::string id = make_user();
    // The member "extra" is sent on purpose: the stored list further down holds id, name and
    // object, so unknown members are dropped and "object":"folder" is added by the store. The
    // printed result is the id that was given, f1.
    Result a = ctl({"folder", "save", id, "{\"id\":\"f1\",\"name\":\"Work\",\"extra\":1}"});
    ASSERT_EQ(a.code, 0) << vt::describe(a);
    EXPECT_EQ(a.out, "f1\n");
    Result b = ctl({"--json", "folder", "save", id, "-"}, Spawn{"{\"name\":\"Home\"}\n", {}, {}, {}});
    ASSERT_EQ(b.code, 0) << vt::describe(b);
    // member returns the id with its quotes, so a 36-character UUID measures 38. Taking 36
    // characters from index 1 strips the quotes, and the bare id can then be used in the expected
    // list and as an operand.
    std::string fid = member(b.out, "folder_id");
    ASSERT_EQ(fid.size(), 38u) << b.out;  // a fresh UUID, quoted
    fid = fid.substr(1, 36);

    // The stored list is compared as exact text, so it also fixes the order: folders stay in the
    // order in which they were saved. The JSON listing must be these same bytes and a line end,
    // the text listing one row of id, tab and name for each folder.
    std::string list = vt::slurp(user_dir(id) / "folders.json");
    EXPECT_EQ(list, "[{\"id\":\"f1\",\"name\":\"Work\",\"object\":\"folder\"},{\"id\":\"" + fid +
                        "\",\"name\":\"Home\",\"object\":\"folder\"}]");
    Result human = ctl({"folders", id});
    EXPECT_EQ(human.out, "f1\tWork\n" + fid + "\tHome\n");
    Result json = ctl({"folders", id, "--json"});
    EXPECT_EQ(json.out, list + "\n");

    Result del = ctl({"folder", "delete", id, "f1"});
    ASSERT_EQ(del.code, 0) << vt::describe(del);
    EXPECT_EQ(del.out, "folder f1 deleted\n");
    EXPECT_EQ(ctl({"folders", id}).out, fid + "\tHome\n");
    // Deleting the second folder through the JSON form leaves the list empty. The text listing
    // then prints nothing at all, neither a heading nor a blank line, so a script that reads rows
    // sees zero of them.
    Result again = ctl({"--json", "folder", "delete", id, fid});
    EXPECT_EQ(again.out, "{\"folder_id\":\"" + fid + "\",\"action\":\"deleted\"}\n");
    EXPECT_EQ(ctl({"folders", id}).out, "");
}

// ---- Ciphers ------------------------------------------------------------------

TEST_F(CtlTest, CipherSaveGetTrashRestoreErase) {
    std::string id = make_user();
    // The blanks inside the braces matter: a store that parsed the document and wrote it back
    // would lose them, and the byte-for-byte comparison with the file would fail.
    const std::string doc = "{ \"id\": \"c1\", \"type\": 1 }";
    Result s = ctl({"cipher", "save", id, doc});
    ASSERT_EQ(s.code, 0) << vt::describe(s);
    EXPECT_EQ(s.out, "c1\n");
    EXPECT_EQ(vt::slurp(cipher_file(id, "c1")), doc);  // byte for byte

    // From standard input the text is taken whole, its line end included.
    Result in = ctl({"cipher", "save", id, "-", "--json"}, Spawn{"{\"id\":\"c2\"}\n", {}, {}, {}});
    ASSERT_EQ(in.code, 0) << vt::describe(in);
    EXPECT_EQ(in.out, "{\"cipher_id\":\"c2\"}\n");
    EXPECT_EQ(vt::slurp(cipher_file(id, "c2")), "{\"id\":\"c2\"}\n");

    // cipher get ends its output with one line end in both cases. c1 was stored without one and
    // gets it added; c2 was stored with one and comes out as it is, without a second.
    EXPECT_EQ(ctl({"cipher", "get", id, "c1"}).out, doc + "\n");
    EXPECT_EQ(ctl({"cipher", "get", id, "c2"}).out, "{\"id\":\"c2\"}\n");

    // A plain delete is a move: the live file must be gone and the trash file must hold the same
    // bytes. The third argument of cipher_file selects the trash path. The restore that follows
    // needs this state, and it has to undo the move completely, leaving no copy in trash.
    Result t = ctl({"cipher", "delete", id, "c1"});
    ASSERT_EQ(t.code, 0) << vt::describe(t);
    EXPECT_EQ(t.out, "cipher c1 moved to trash\n");
    EXPECT_FALSE(fs::exists(cipher_file(id, "c1")));
    EXPECT_EQ(vt::slurp(cipher_file(id, "c1", true)), doc);

    Result r = ctl({"cipher", "restore", id, "c1"});
    ASSERT_EQ(r.code, 0) << vt::describe(r);
    EXPECT_EQ(r.out, "cipher c1 restored\n");
    EXPECT_EQ(vt::slurp(cipher_file(id, "c1")), doc);
    EXPECT_FALSE(fs::exists(cipher_file(id, "c1", true)));

    // --permanent acts on the live cipher directly. Both paths are checked, since a file left in
    // trash would mean that the cipher had been moved there instead of erased.
    Result e = ctl({"--json", "cipher", "delete", id, "c1", "--permanent"});
    ASSERT_EQ(e.code, 0) << vt::describe(e);
    EXPECT_EQ(e.out, "{\"cipher_id\":\"c1\",\"action\":\"erased\"}\n");
    EXPECT_FALSE(fs::exists(cipher_file(id, "c1")));
    EXPECT_FALSE(fs::exists(cipher_file(id, "c1", true)));
}

// The tool goes through the uncapped calls: a vault beyond the capped limits
// still comes out whole.
TEST_F(CtlTest, LargeCipherAndSyncComeOutWhole) {
    std::string id = make_user();
    // Four ciphers with 70,000 bytes of padding make more than 280,000 bytes together, which takes
    // the sync document past VAULT_SYNC_MAX. The two assertions after the loop prove that
    // precondition: unless the capped call fails with this message, the comparison below would
    // show nothing about large vaults.
    const std::string pad(70000, 'p');
    for (int i = 0; i < 4; ++i)
        save_cipher(id, "{\"id\":\"big" + std::to_string(i) + "\",\"pad\":\"" + pad + "\"}");
    ASSERT_EQ(vault_sync_generate_json(id.c_str()), nullptr);  // the capped call gives up
    ASSERT_EQ(vt::last_error(), "sync: payload too large");

    Result g = ctl({"cipher", "get", id, "big0"});
    ASSERT_EQ(g.code, 0) << vt::describe(g);
    EXPECT_EQ(g.out, vt::slurp(cipher_file(id, "big0")) + "\n");

    Result s = ctl({"sync", id});
    // Only standard error goes into the failure message here, because standard output holds the
    // whole document of several hundred kilobytes.
    ASSERT_EQ(s.code, 0) << s.err;
    char *text = nullptr;
    size_t len = 0;
    // The call hands over a buffer and its length, and the length is used to build the expected
    // string. The buffer belongs to the caller until it is given back with vault_free, the
    // library's own release function, and not with free.
    ASSERT_EQ(vault_sync_generate_json_alloc(id.c_str(), &text, &len), 0);
    EXPECT_EQ(s.out, std::string(text, len) + "\n");
    EXPECT_GT(s.out.size(), static_cast<size_t>(VAULT_SYNC_MAX));
    vault_free(text);
}

// --pretty prints what the JSON library's own pretty writer prints, for
// documents of ordinary depth.
TEST_F(CtlTest, SyncPrettyIsTheSameDocumentIndented) {
    // The two ciphers collect the shapes that an indenting printer has to treat separately: empty
    // and filled arrays and objects, arrays nested without members, the literals, a number with an
    // exponent, and a string holding an escaped quote and a backslash followed by the letter n,
    // which must not turn into a line end.
    std::string id = make_user();
    save_cipher(id, "{\"id\":\"c1\",\"login\":{\"uris\":[1,2],\"none\":[],\"empty\":{}},\"s\":\"a\\\"b\\\\n\"}");
    save_cipher(id, "{\"id\":\"c2\",\"deep\":[[[[{\"x\":[true,false,null,-1.5e3]}]]]]}");
    save_folder(id, "{\"id\":\"f1\",\"name\":\"Work\"}");
    Result plain = ctl({"sync", id});
    Result pretty = ctl({"sync", id, "--pretty"});
    ASSERT_EQ(plain.code, 0) << vt::describe(plain);
    ASSERT_EQ(pretty.code, 0) << vt::describe(pretty);
    EXPECT_EQ(plain.out, std::string(vault_sync_generate_json(id.c_str())) + "\n");
    // The expected text is made from the plain output: it is parsed and written again with
    // yyjson's two-space style. The tool's result must match it to the byte, which covers blanks,
    // the form of empty containers and the spelling of numbers. The written text comes from malloc
    // and is released with free.
    yyjson_doc *doc = yyjson_read(plain.out.data(), plain.out.size(), 0);
    ASSERT_NE(doc, nullptr);
    char *want = yyjson_write(doc, YYJSON_WRITE_PRETTY_TWO_SPACES, nullptr);
    EXPECT_EQ(pretty.out, std::string(want) + "\n");
    free(want);
    yyjson_doc_free(doc);
    // rfind with position 0 can match at the very start alone, so this is a starts-with check. It
    // pins the opening of the document, profile first and email as its first member, independently
    // of yyjson's writer.
    EXPECT_EQ(pretty.out.rfind("{\n  \"profile\": {\n    \"email\": ", 0), 0u) << pretty.out;
}

// The memory of --pretty does not grow with the nesting: a cipher nested
// 20,000 levels deep (whose fully indented form is some 800 MB) prints the
// same document within a few megabytes, indented up to a fixed depth.
TEST_F(CtlTest, SyncPrettyOfADeepDocumentStaysSmall) {
    std::string id = make_user();
    // Indenting fully would put up to 40,000 blanks before a line. The opening brackets need about
    // 2 + 4 + ... + 40,000 blanks, some 400 million, and the closing ones as many again, which is
    // where the 800 MB come from.
    const std::size_t depth = 20000;
    save_cipher(id, "{\"id\":\"deep\",\"v\":" + std::string(depth, '[') + "\"x\"" + std::string(depth, ']') + "}");
    Result pretty = ctl({"sync", id, "--pretty"});
    ASSERT_EQ(pretty.code, 0) << pretty.err;
    // The meaning is compared through minified, because beyond the fixed depth the layout no
    // longer follows the nesting and cannot be checked against a pretty writer.
    EXPECT_EQ(minified(pretty.out), minified(ctl({"sync", id}).out));
    // 64u << 20 is 67,108,864 bytes. With the indentation held at 128 blanks, 40,000 bracket lines
    // of about 130 bytes come to roughly 5 MB, so the limit leaves ample room and still catches an
    // indentation that grows with the depth.
    EXPECT_LT(pretty.out.size(), 64u << 20);
    // The figure is what wait4 reported for this child, which Linux counts in KiB, so the limit is
    // 200 MiB. That is far below the size of the fully indented text: building all of it in memory
    // first could not pass.
    EXPECT_LT(pretty.max_rss_kb, 200L * 1024) << "peak resident memory, KiB";
    // The innermost string sits at the deepest indentation, no further.
    const std::string at_cap = "\n" + std::string(2 * 64, ' ') + "\"x\"\n";
    EXPECT_NE(pretty.out.find(at_cap), std::string::npos);
}

// Text chosen by a client is shown with its control characters escaped:
// no escape sequence reaches the terminal and no tab or line end makes rows.
TEST_F(CtlTest, PrettyEscapesControlsInStrings) {
    // In the literal below, the pieces are split after each \x escape because a hex escape in C++
    // takes all hex digits that follow: "\x7fb" would be read as one escape. The bytes C2 9B are
    // U+009B in UTF-8 and E2 80 AE are U+202E.
    std::string id = make_user();
    // DEL, a C1 control (CSI) and a right-to-left override, raw in a valid JSON string.
    save_cipher(id, "{\"id\":\"c1\",\"n\":\"a\x7f" "b\xc2\x9b" "c\xe2\x80\xae" "d\"}");
    Result pretty = ctl({"sync", id, "--pretty"});
    ASSERT_EQ(pretty.code, 0) << vt::describe(pretty);
    EXPECT_NE(pretty.out.find("\"n\": \"a\\u007fb\\u009bc\\u202ed\""), std::string::npos) << pretty.out;
    EXPECT_EQ(minified(pretty.out), minified(ctl({"sync", id}).out));
}

// Text from the store or the command line that reaches a person is shown
// with its controls escaped: no escape sequence gets to the terminal, and a
// tab or a line end in a name cannot forge a column or a row.
TEST_F(CtlTest, HumanOutputEscapesControlCharacters) {
    const std::string esc = "\x1b[31m";
    // The hostile text is planted where the commands below read it: the hash and the key, a folder
    // name, and a file name in the ciphers directory. The folder name uses JSON escapes, so the
    // stored value holds a real tab, line end and ESC once it is parsed.
    std::string id = make_user("ivy@example.com", ("h" + esc + "\x07").c_str(), 1, "k\r\n");
    save_folder(id, "{\"id\":\"f1\",\"name\":\"a\\tb\\nforged-id\\tforged\\u001b[31m\\u009b\"}");
    vt::spit(user_dir(id) / "ciphers" / ("x\ny" + esc + ".json"), "{}");
    const fs::path odd_root = base_ / ("r" + esc);
    struct Case {
        const char *name;
        std::function<Result()> run;
        std::string out, err;
    } cases[] = {
        {"folder names", [&] { return ctl({"folders", id}); }, "f1\ta\\tb\\nforged-id\\tforged\\x1b[31m\\u009b\n", ""},
        {"secrets", [&] { return ctl({"find", "ivy@example.com", "--show-secrets"}); },
         "user_id         " + id + "\nkdf_iterations  1\nhash            h\\x1b[31m\\x07\nprotected_key   k\\r\\n\n", ""},
        {"a message with the operator's text", [&] { return ctl({"find", esc + "@example.com"}); }, "",
         "vaultctl: find: no user with e-mail \\x1b[31m@example.com\n"},
        {"a root", [&] { return ctl_at(odd_root, {"init", "--owner", vt::self()}); }, "store ready at " + (base_ / "r").string() + "\\x1b[31m\n",
         ""},
        {"a file name in the check", [&] { return ctl({"check"}); },
         "users/" + id + "/ciphers/x\\ny\\x1b[31m.json: name is not a safe identifier followed by \".json\"\n"
         "summary: 1 user, 0 ciphers, 0 in trash; 1 problem\n",
         ""},
        {"an e-mail in the users listing",
         [&] {
             // The profile is replaced directly on disk, bypassing the library, to give the
             // listing an address with a tab and an ESC in it. The expected row holds one real
             // tab, the column separator; the one inside the address shows as \t.
             vt::spit(user_dir(id) / "profile.json", "{\"email\":\"x\\ty\\u001b[31m@example.com\"}");
             return ctl({"users"});
         },
         id + "\tx\\ty\\x1b[31m@example.com\n", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Result r = c.run();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // This looks for a raw ESC byte in both streams apart from the expected strings, so a
        // mistake in the table cannot let one through unnoticed.
        EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos);
    }
}

// --library: the library's own document, as it is.
TEST_F(CtlTest, StatsAsTextAndJson) {
    std::string a = make_user("a@example.com"), b = make_user("b@example.com");
    save_cipher(a, "{\"id\":\"c1\"}");
    save_cipher(b, "{\"id\":\"c2\"}");
    save_cipher(b, "{\"id\":\"c3\"}");
    ASSERT_EQ(vault_cipher_delete(b.c_str(), "c3", 0), 0);
    // The document is copied into a string before the child runs, and nothing changes the store in
    // between, so the child's numbers must agree with it. The expected counts follow from the
    // setup: two users, c1 and c2 live, c3 in trash, and one folder list for each user although no
    // folder was saved.
    std::string doc = vault_storage_get_stats_json();
    Result json = ctl({"stats", "--library", "--json"});
    ASSERT_EQ(json.code, 0) << vt::describe(json);
    EXPECT_EQ(json.out, doc + "\n");
    Result text = ctl({"stats", "--library"});
    EXPECT_EQ(text.out, "users         2\nciphers       2\nfolder lists  2\nin trash      1\nbytes         " +
                            member(doc, "vault_bytes") + "\nroot          " + root_.string() + "\n");
}

// Beyond the 64 users the library's statistics inspect, stats still counts
// every user, as check does, and says so; --library shows the library's
// document as it is, with a note of how many users it inspected.
TEST_F(CtlTest, StatsCountsTheWholeStoreAndSaysSo) {
    // 70 is above the 64 users that the library inspects, so its own statistics and a full count
    // must differ. With 64 or fewer the two would agree, and the test could not tell which of them
    // stats prints.
    const int kUsers = 70;
    long trashed = 0;
    for (int i = 0; i < kUsers; ++i) {
        std::string id = make_user("u" + std::to_string(i) + "@example.com");
        // The padding is i bytes long, so the file sizes vary from user to user. A count that
        // skipped one user and took another twice could still reach 70 ciphers, but it would miss
        // the byte total.
        save_cipher(id, "{\"id\":\"c" + std::to_string(i) + "\",\"pad\":\"" + std::string(i, 'p') + "\"}");
        // i is a multiple of ten for 0, 10, ... 60, so seven users get one trashed cipher. Some of
        // them lie beyond any short first part of the store, and the expected number is counted
        // along in trashed, not written down.
        if (i % 10 == 0) {
            save_cipher(id, "{\"id\":\"t\"}");
            ASSERT_EQ(vault_cipher_delete(id.c_str(), "t", 0), 0) << vt::last_error();
            ++trashed;
        }
    }
    // Bytes as the library defines them: the live cipher files and the
    // folder lists, of every user.
    long long bytes = 0;
    // The total is computed from the file system, independently of both the tool and the library.
    // Trash is left out: a cipher in it does not count towards the bytes, although it has its own
    // line in the statistics.
    for (auto &u : fs::directory_iterator(root_ / "users")) {
        // Hidden entries are no users (the library's own directory among them).
        if (!u.is_directory() || u.path().filename().string()[0] == '.') continue;
        bytes += static_cast<long long>(fs::file_size(u.path() / "folders.json"));
        for (auto &c : fs::directory_iterator(u.path() / "ciphers")) bytes += static_cast<long long>(c.file_size());
    }
    // These two assertions show that the limit is really in play: the library knows of 70 users
    // but counts the ciphers of 64. Should that limit change, the test stops here and not at a
    // confusing difference in the table.
    const std::string library = vault_storage_get_stats_json();
    ASSERT_EQ(member(library, "users"), "70");
    ASSERT_EQ(member(library, "ciphers"), "64");  // the library's own limit, as it stays
    const std::string n = std::to_string(kUsers), t = std::to_string(trashed), b = std::to_string(bytes);
    // The rows pair the text and the JSON form of both ways of counting. The full count names its
    // source, with the line "inspected" in text and with inspected and counted_by in JSON. With
    // --library the JSON is passed on untouched, and the note about the first 64 users appears in
    // the text form alone.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"stats"},
         "users         " + n + "\nciphers       " + n + "\nfolder lists  " + n + "\nin trash      " + t +
             "\nbytes         " + b + "\nroot          " + root_.string() +
             "\ninspected     every user, counted by vaultctl (the library's statistics: stats --library)\n"},
        {{"--json", "stats"},
         "{\"users\":" + n + ",\"ciphers\":" + n + ",\"folders\":" + n + ",\"trash\":" + t + ",\"vault_bytes\":" + b +
             ",\"root\":\"" + root_.string() + "\",\"inspected\":" + n + ",\"counted_by\":\"vaultctl\"}\n"},
        {{"stats", "--library"},
         "users         70\nciphers       64\nfolder lists  64\nin trash      " + member(library, "trash") +
             "\nbytes         " + member(library, "vault_bytes") + "\nroot          " + root_.string() +
             "\ninspected     the first 64 of 70 users (the library's statistics inspect no more)\n"},
        {{"--json", "stats", "--library"}, library + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(vt::command_line(c.args));
        Result r = ctl(c.args);
        ASSERT_EQ(r.code, 0) << vt::describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // The same count as check's.
    Result check = ctl({"--json", "check"});
    EXPECT_EQ(member(check.out, "users"), n);
    EXPECT_EQ(member(check.out, "ciphers"), n);
    EXPECT_EQ(member(check.out, "trash"), t);
}

TEST_F(CtlTest, InitCreatesTheStoreAndKeepsAnExistingOne) {
    // The path does not exist yet, so init has to make the root as well as what lies in it. The
    // default config.json is compared as exact text.
    fs::path fresh = base_ / "fresh";
    Result r = ctl_at(fresh, {"init", "--owner", vt::self()});
    ASSERT_EQ(r.code, 0) << vt::describe(r);
    EXPECT_EQ(r.out, "store ready at " + fresh.string() + "\n");
    EXPECT_TRUE(fs::is_directory(fresh / "users"));
    EXPECT_EQ(vt::slurp(fresh / "config.json"), "{\"title\":\"Fernwick\",\"allow_registrations\":true}");

    // The configuration is changed by hand before the second init. A run that wrote the defaults
    // again would destroy an operator's settings, so init on an existing store must succeed and
    // leave this text as it is.
    vt::spit(fresh / "config.json", "{\"title\":\"mine\"}");
    Result again = ctl_at(fresh, {"--json", "init", "--owner", vt::self()});
    ASSERT_EQ(again.code, 0) << vt::describe(again);
    EXPECT_EQ(again.out, "{\"root\":\"" + fresh.string() + "\"}\n");
    EXPECT_EQ(vt::slurp(fresh / "config.json"), "{\"title\":\"mine\"}");
}

// --root wins over VAULT_STORAGE_ROOT, which wins over ./vault-data.
TEST_F(CtlTest, RootFromOptionThenEnvironmentThenDefault) {
    fs::path opt = base_ / "from-option", env = base_ / "from-env", cwd = base_ / "cwd";
    fs::create_directory(cwd);
    // env_value has three states: a value, an empty string, which child_env passes on as
    // "VAULT_STORAGE_ROOT=", and nullopt, which removes the variable. The last two must lead to
    // the same default below the working directory.
    struct Case {
        const char *name;
        bool with_option;
        std::optional<std::string> env_value;
        fs::path want;
    } cases[] = {
        {"option over environment", true, env.string(), opt},
        {"environment", false, env.string(), env},
        {"empty environment means unset", false, std::string(), cwd / "vault-data"},
        {"default", false, std::nullopt, cwd / "vault-data"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The command line is built here and given to vt::run directly, because ctl puts --root in
        // front of every call and would hide the other two sources. The child changes to cwd
        // before it is executed, so a relative VAULTCTL_BIN would be looked up from there.
        std::vector<std::string> args = {VAULTCTL_BIN};
        if (c.with_option) args.insert(args.end(), {"--root", opt.string()});
        args.insert(args.end(), {"init", "--owner", vt::self()});
        Spawn s;
        s.cwd = cwd.string();
        s.env["VAULT_STORAGE_ROOT"] = c.env_value;
        Result r = vt::run(args, s);
        ASSERT_EQ(r.code, 0) << vt::describe(r);
        EXPECT_TRUE(fs::is_directory(c.want / "users"));
        std::error_code ec;
        // The store of each row is removed before the next, so a later row cannot pass on a
        // directory left by an earlier one. opt is cleared after the first row and env after the
        // second, so if either exists after the loop, a later row made a store in the wrong place.
        fs::remove_all(c.want, ec);
    }
    EXPECT_FALSE(fs::exists(opt));
    EXPECT_FALSE(fs::exists(env));
}

// ---- Failures -------------------------------------------------------------------

TEST_F(CtlTest, ExitStatusAndMessageOfEachFailure) {
    std::string id = make_user("gina@example.com");
    const std::string secret = (base_ / "secret").string();
    vt::spit(secret, "s");
    save_cipher(id, "{\"id\":\"live\"}");
    const std::string usage_tail = "(see 'vaultctl --help')\n";
    // The table fixes the split between the statuses: 1 for something that is not there, or an
    // address already taken, and 2 for input that cannot be right, such as a malformed id, broken
    // JSON or a wrong command line. A malformed user id therefore gives 2 where a well-formed
    // unknown one gives 1. One row passes its input with an explicit length of 4, since a plain
    // literal would end at the NUL byte.
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string err;
    } cases[] = {
        // not found: 1
        {{"find", "nobody@example.com"}, "", 1, "vaultctl: find: no user with e-mail nobody@example.com\n"},
        {{"profile", "no-such-user"}, "", 1, "vaultctl: profile: not found\n"},
        {{"folders", "no-such-user"}, "", 1, "vaultctl: folders: no such user: no-such-user\n"},
        {{"folder", "save", "no-such-user", "{}"}, "", 1, "vaultctl: folder save: no such user: no-such-user\n"},
        {{"folder", "delete", id, "nope"}, "", 1, "vaultctl: folder_delete: not found\n"},
        {{"cipher", "save", "no-such-user", "{}"}, "", 1, "vaultctl: cipher save: no such user: no-such-user\n"},
        {{"cipher", "get", id, "nope"}, "", 1, "vaultctl: cipher_get: not found\n"},
        {{"cipher", "delete", id, "nope"}, "", 1, "vaultctl: cipher_delete: not found\n"},
        {{"cipher", "delete", id, "nope", "--permanent"}, "", 1, "vaultctl: cipher_delete: not found\n"},
        {{"cipher", "restore", id, "live"}, "", 1, "vaultctl: restore: not in trash\n"},
        {{"sync", "no-such-user"}, "", 1, "vaultctl: sync: user not found\n"},
        // the library's other soft outcome: 1
        {{"register", "GINA@example.com", "--hash-file", secret, "--key-file", secret}, "", 1,
         "vaultctl: create: email already registered\n"},
        // errors: 2
        {{"register", "", "--hash-file", secret, "--key-file", secret}, "", 2, "vaultctl: create: empty email\n"},
        {{"find", ""}, "", 2, "vaultctl: find_by_email: empty email\n"},
        {{"profile", "../etc"}, "", 2, "vaultctl: profile: bad user id\n"},
        {{"folders", "a/b"}, "", 2, "vaultctl: folders: bad user id\n"},
        {{"folder", "save", id, "{\"name\":"}, "", 2, "vaultctl: folder_save: invalid json\n"},
        {{"folder", "delete", id, "a.b"}, "", 2, "vaultctl: folder_delete: bad id\n"},
        {{"cipher", "save", id, "[1,]"}, "", 2, "vaultctl: cipher_save: invalid json\n"},
        {{"cipher", "save", id, "-"}, "", 2, "vaultctl: cipher_save: empty json\n"},
        {{"cipher", "save", id, "-"}, std::string("{}\0x", 4), 2, "vaultctl: cipher save: the JSON text holds a NUL byte\n"},
        {{"cipher", "save", "bad id", "{}"}, "", 2, "vaultctl: cipher_save: bad user id\n"},
        {{"cipher", "get", id, "x/y"}, "", 2, "vaultctl: cipher_get: bad id\n"},
        {{"cipher", "delete", id, ".."}, "", 2, "vaultctl: cipher_delete: bad id\n"},
        {{"cipher", "restore", id, ""}, "", 2, "vaultctl: restore: bad id\n"},
        {{"sync", std::string(65, 'a')}, "", 2, "vaultctl: sync: bad user id\n"},
        {{"register", "h@example.com", "--hash-file", "/nonexistent/h", "--key-file", "-"}, "", 2,
         "vaultctl: register: cannot read hash from /nonexistent/h (No such file or directory)\n"},
        // usage errors: 2
        {{}, "", 2, "vaultctl: no command given\nusage: vaultctl [--root DIR] [--json] COMMAND [ARGS]\n" + usage_tail},
        {{"frobnicate"}, "", 2,
         "vaultctl: unknown command 'frobnicate'\nusage: vaultctl [--root DIR] [--json] COMMAND [ARGS]\n" + usage_tail},
        {{"cipher", "shred", id}, "", 2,
         "vaultctl: unknown command 'cipher shred'\nusage: vaultctl [--root DIR] [--json] COMMAND [ARGS]\n" + usage_tail},
        {{"stats", "--verbose"}, "", 2,
         "vaultctl: unknown option --verbose\nusage: vaultctl [--root DIR] [--json] COMMAND [ARGS]\n" + usage_tail},
        {{"cipher", "get", id}, "", 2,
         "vaultctl: cipher get: missing operand\nusage: vaultctl [--root DIR] cipher get USER_ID CIPHER_ID\n" + usage_tail},
        {{"profile", id, "extra"}, "", 2,
         "vaultctl: profile: too many operands\nusage: vaultctl [--root DIR] profile USER_ID\n" + usage_tail},
        {{"cipher", "get", id, "live", "--permanent"}, "", 2,
         "vaultctl: cipher get takes no option --permanent\nusage: vaultctl [--root DIR] cipher get USER_ID CIPHER_ID\n" +
             usage_tail},
        {{"register", "x@example.com", "--kdf-iterations", "4294967296"}, "", 2,
         "vaultctl: register: --kdf-iterations takes a whole number from 1 to 4294967295\nusage: vaultctl [--root DIR] "
         "register [--kdf-iterations N] EMAIL --hash-file F --key-file F\n" + usage_tail},
        {{"register", "x@example.com", "--hash-file", "-", "--key-file", "-"}, "", 2,
         "vaultctl: register: only one of --hash-file and --key-file can read standard input\nusage: vaultctl [--root DIR] "
         "register [--kdf-iterations N] EMAIL --hash-file F --key-file F\n" + usage_tail},
        {{"check", "--remove-stale-temp", "soon"}, "", 2,
         "vaultctl: check: --remove-stale-temp takes a whole number of minutes\nusage: vaultctl [--root DIR] check "
         "[--remove-stale-temp MINUTES]\n" + usage_tail},
        {{"--root"}, "", 2, "vaultctl: --root needs a value\nusage: vaultctl [--root DIR] [--json] COMMAND [ARGS]\n" + usage_tail},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(vt::command_line(c.args));
        // For rows without input, run closes the child's standard input at once. This is what
        // makes "cipher save ID -" report empty JSON in its row: the tool reads zero bytes and
        // hands them on.
        Result r = ctl(c.args, Spawn{c.input, {}, {}, {}});
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // No failure above wrote anything: the user still has just its one cipher.
    EXPECT_EQ(vt::names(user_dir(id) / "ciphers"), std::set<std::string>{"live.json"});
    // The table tries to delete, restore and save on this user, so its trash and its folder list
    // are checked along with the live ciphers. Both must be as they were when the user was made:
    // an empty directory and an empty JSON list.
    EXPECT_EQ(vt::names(user_dir(id) / "trash"), std::set<std::string>{});
    EXPECT_EQ(vt::slurp(user_dir(id) / "folders.json"), "[]");
}

// Under --json every failure is one JSON line on standard error with the
// message the text form shows and the exit status; nothing goes to standard
// output.
TEST_F(CtlTest, FailuresUnderJsonAreOneJsonLineOnStandardError) {
    std::string id = make_user("hana@example.com");
    // error holds the message without the "vaultctl: " prefix, so one string serves both forms.
    // usage stays empty for failures that are not about the command line, and the JSON must then
    // have no usage member at all.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string error, usage;
    } cases[] = {
        {{"cipher", "get", id, "nope"}, 1, "cipher_get: not found", ""},
        {{"find", "nobody@example.com"}, 1, "find: no user with e-mail nobody@example.com", ""},
        {{"folder", "save", id, "{\"name\":"}, 2, "folder_save: invalid json", ""},
        {{"frobnicate"}, 2, "unknown command 'frobnicate'", "vaultctl [--root DIR] [--json] COMMAND [ARGS]"},
        {{"--bogus"}, 2, "unknown option --bogus", "vaultctl [--root DIR] [--json] COMMAND [ARGS]"},
        {{"profile"}, 2, "profile: missing operand", "vaultctl [--root DIR] profile USER_ID"},
        {{"sync", id, "--permanent"}, 2, "sync takes no option --permanent", "vaultctl [--root DIR] sync [--pretty] USER_ID"},
        {{"check", "--remove-stale-temp=x"}, 2, "check: --remove-stale-temp takes a whole number of minutes",
         "vaultctl [--root DIR] check [--remove-stale-temp MINUTES]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(vt::command_line(c.args));
        std::vector<std::string> args = c.args;
        // --json goes in front because some rows have no valid command to put it behind. In the
        // row "frobnicate", for example, the option has to be known before the command name is
        // found to be wrong.
        args.insert(args.begin(), "--json");
        Result r = ctl(args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, "");
        // The expected line is put together without escaping, which works because none of the
        // messages in the table holds a double quote or a backslash. The first row becomes
        // {"error":"cipher_get: not found","code":1} and a line end; a new row with such
        // characters would need them escaped here.
        std::string want = "{\"error\":\"" + c.error + "\",\"code\":" + std::to_string(c.code);
        if (!c.usage.empty()) want += ",\"usage\":\"" + c.usage + "\"";
        EXPECT_EQ(r.err, want + "}\n");
        // The same failure as text names the same message.
        Result text = ctl(c.args);
        // The text form may go on with usage lines, so just its beginning is compared, up to and
        // including the line end after the message. That line end keeps a longer message with the
        // same start from passing.
        EXPECT_EQ(text.code, c.code);
        EXPECT_EQ(text.err.rfind("vaultctl: " + c.error + "\n", 0), 0u) << text.err;
    }
}

// The version built in and the loaded library's, which a stale library
// install would make differ.
TEST_F(CtlTest, VersionNamesTheToolAndTheLibrary) {
    // VAULT_PROJECT_VERSION is fixed when the test is compiled, vault_storage_version() answers
    // from the library loaded now. The assertion makes sure that they agree first, so a mismatch
    // is reported as such and not as wrong output of the tool.
    const std::string v = VAULT_PROJECT_VERSION;
    ASSERT_EQ(std::string(vault_storage_version()), v);
    // The second row puts --version behind a command: the version is printed and the statistics
    // are not. The check on standard error and the exact output hold that row to the same single
    // line as the first.
    struct Case {
        std::vector<std::string> args;
        std::string out;
    } cases[] = {
        {{"--version"}, "vaultctl " + v + " (library " + v + ")\n"},
        {{"stats", "--version"}, "vaultctl " + v + " (library " + v + ")\n"},
        {{"--json", "--version"}, "{\"vaultctl\":\"" + v + "\",\"library\":\"" + v + "\"}\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        Result r = ctl(c.args);
        EXPECT_EQ(r.code, 0) << vt::describe(r);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

// Run as root on a store that belongs to the service account, vaultctl
// works as that account: every file and directory it makes belongs to the
// store's owner, so that the server can read and lock it. Any other account
// is refused and changes nothing; the owner itself just works.
TEST_F(CtlTest, RootWorksAsTheStoreOwnerAndOthersAreRefused) {
    // Changing the owner of files to another account and starting children under other accounts
    // both need root. Without it the test is reported as skipped, not as passed.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the store to another account";
    const uid_t svc = 65534, other = 65533;
    const gid_t svc_group = 65534;
    std::string id = make_user("owner@example.com");
    save_cipher(id, "{\"id\":\"old\"}");
    const fs::path out = base_ / "out";
    fs::create_directory(out);
    // The children run as other accounts and have to pass through base_ to reach what lies below
    // it. Execute permission without read lets them do so without listing the directory.
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    // lchown changes a symbolic link itself, never its target, so nothing outside the tree can be
    // touched. ASSERT leaves the lambda and not the test around it, and it compiles here because
    // the lambda returns nothing.
    auto hand_over = [&](const fs::path &top) {
        ASSERT_EQ(lchown(top.c_str(), svc, svc_group), 0);
        for (auto &e : fs::recursive_directory_iterator(top))
            ASSERT_EQ(lchown(e.path().c_str(), svc, svc_group), 0) << e.path();
    };
    hand_over(root_);
    hand_over(out);
    // Read after vaultctl has become the store's owner: readable by all.
    const fs::path secret = base_ / "secret";
    vt::spit(secret, "s");
    fs::permissions(secret, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

    // The commands write in different ways: a new user, a new cipher, a move to trash, a folder
    // list, a backup outside the store, and a check that clears temporary files. The second saves
    // the cipher "new", which the owner reads at the end of the test, and the third needs the
    // cipher "old" made above.
    const std::vector<std::vector<std::string>> as_root = {
        {"register", "new@example.com", "--hash-file", secret.string(), "--key-file", secret.string()},
        {"cipher", "save", id, "{\"id\":\"new\"}"},
        {"cipher", "delete", id, "old"},
        {"folder", "save", id, "{\"id\":\"f1\",\"name\":\"n\"}"},
        {"backup", (out / "bk").string()},
        {"check", "--remove-stale-temp", "0"},
    };
    for (const auto &args : as_root) {
        SCOPED_TRACE(args[0]);
        Result r = ctl(args);
        EXPECT_EQ(r.code, 0) << vt::describe(r);
    }
    // The manifest must exist before the owners are checked. Otherwise the walk over out could
    // pass on an empty directory and say nothing about backups.
    ASSERT_TRUE(fs::exists(out / "bk" / "MANIFEST"));
    for (const fs::path &top : {root_, out})
        for (auto &e : fs::recursive_directory_iterator(top)) {
            // lstat reports on the entry itself, so a link is judged by its own owner. User and
            // group are both compared: a tool that switched its user but kept root's group would
            // leave files with the wrong group.
            struct stat sb;
            ASSERT_EQ(lstat(e.path().c_str(), &sb), 0);
            EXPECT_EQ(sb.st_uid, svc) << e.path();
            EXPECT_EQ(sb.st_gid, svc_group) << e.path();
        }

    // The refusal message names the owner's account, so the name is looked up from the system
    // here. The test therefore needs an account entry for uid 65534, and it stops at the assertion
    // where there is none.
    struct passwd *pw = getpwuid(svc);
    ASSERT_NE(pw, nullptr);
    const std::string name = pw->pw_name;
    auto before = vt::snapshot(root_);
    Spawn stranger;
    // With an account set, start forks by itself, drops the supplementary groups, then sets the
    // group and last the user. The child thus has none of root's rights left when it runs the
    // tool.
    stranger.as = std::make_pair(other, static_cast<gid_t>(other));
    // One command that reads and one that writes: both must be refused with the same message, so a
    // stranger learns nothing from the store's contents either.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"stats"},
                                                 std::vector<std::string>{"cipher", "save", id, "{}"}}) {
        SCOPED_TRACE(args[0]);
        Result r = ctl(args, stranger);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vaultctl: " + root_.string() + " belongs to " + name + " (uid 65534), not to this account "
                         "(uid 65533); run vaultctl as that account, for example: sudo -u " + name + " vaultctl ...\n");
    }
    // The snapshot compares names, kinds, bytes and modification times, so even a file rewritten
    // with equal bytes would show. The comparison stands inside EXPECT_TRUE, so a failure prints
    // this one sentence and not two maps full of file contents.
    EXPECT_TRUE(vt::snapshot(root_) == before) << "a refused account changed the store";

    Spawn owner;
    owner.as = std::make_pair(svc, svc_group);
    Result own = ctl({"cipher", "get", id, "new"}, owner);
    EXPECT_EQ(own.code, 0) << vt::describe(own);
    EXPECT_EQ(own.out, "{\"id\":\"new\"}\n");
}

// Every command but init and restore needs an existing store, so a mistyped
// root is reported instead of created.
TEST_F(CtlTest, CommandsRefuseARootWithoutAStore) {
    fs::path missing = base_ / "typo";
    // The operands are made up: no files h and k are prepared and no user u exists. The expected
    // message speaks of the missing store all the same, so that check has to come before a command
    // reads its files or looks for a user.
    const std::vector<std::vector<std::string>> commands = {
        {"stats"}, {"find", "a@example.com"}, {"register", "a@example.com", "--hash-file", "h", "--key-file", "k"},
        {"profile", "u"},
        {"folders", "u"}, {"cipher", "save", "u", "{}"}, {"sync", "u"}, {"backup", (base_ / "bk").string()},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0]);
        Result r = ctl_at(missing, args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "vaultctl: no store at " + missing.string() + " (run 'vaultctl --root " +
                             missing.string() + " init' first)\n");
        // This is checked after each command, so the one that created the directory is named by
        // the trace. It also keeps the rows independent, since a root made by one command would
        // change what the next one finds.
        EXPECT_FALSE(fs::exists(missing));
    }
    // check reports the missing store in its own words, with the system's reason and without the
    // advice to run init, so it stands outside the loop.
    Result c = ctl_at(missing, {"check"});
    EXPECT_EQ(c.code, 2);
    EXPECT_EQ(c.err, "vaultctl: check: no store at " + missing.string() + " (No such file or directory)\n");
    EXPECT_FALSE(fs::exists(base_ / "bk"));
}

TEST_F(CtlTest, HelpForTheToolAndEachCommand) {
    Result all = ctl({"--help"});
    ASSERT_EQ(all.code, 0);
    EXPECT_EQ(all.out.rfind("usage: vaultctl [--root DIR] [--json] COMMAND [ARGS]\n", 0), 0u);
    EXPECT_EQ(ctl({"help"}).out, all.out);
    const std::vector<std::string> commands = {
        "init", "stats", "find", "register", "profile", "folders", "folder save", "folder delete",
        "cipher save", "cipher get", "cipher delete", "cipher restore", "sync", "check", "backup", "restore",
        "passwd", "set-email", "delete-user", "users", "ciphers", "purge-trash", "revision"};
    for (const auto &name : commands) {
        SCOPED_TRACE(name);
        // The blank after the name and the line start with two blanks before it make the match
        // exact. A search for "restore" alone would also be satisfied by the row for "cipher
        // restore".
        EXPECT_NE(all.out.find("\n  " + name + " "), std::string::npos);
        std::vector<std::string> args;
        // A name of two words has to reach the tool as two arguments: "cipher get" becomes cipher,
        // get, --help. For such a name, the last check of the loop asks for help on the group,
        // here "help cipher".
        std::size_t sp = name.find(' ');
        if (sp == std::string::npos) {
            args = {name, "--help"};
        } else {
            args = {name.substr(0, sp), name.substr(sp + 1), "--help"};
        }
        Result r = ctl(args);
        EXPECT_EQ(r.code, 0);
        EXPECT_EQ(r.out.rfind("usage: vaultctl [--root DIR] " + name, 0), 0u) << r.out;
        EXPECT_EQ(ctl({"help", args[0]}).code, 0);
    }
    // Each command's help names the options it takes, with their values.
    const std::vector<std::pair<std::vector<std::string>, std::string>> options = {
        {{"find", "--help"}, "--show-secrets"},       {{"register", "--help"}, "--kdf-iterations N"},
        {{"register", "--help"}, "--hash-file F"},    {{"register", "--help"}, "--key-file F"},
        {{"cipher", "delete", "--help"}, "--permanent"}, {{"sync", "--help"}, "--pretty"},
        {{"check", "--help"}, "--remove-stale-temp MINUTES"}, {{"stats", "--help"}, "--json"},
        {{"passwd", "--help"}, "--hash-file F"},      {{"passwd", "--help"}, "--key-file F"},
        {{"passwd", "--help"}, "--kdf-iterations N"}, {{"delete-user", "--help"}, "--yes"},
        {{"ciphers", "--help"}, "--trash"},           {{"purge-trash", "--help"}, "--older-than DAYS"},
        {{"purge-trash", "--help"}, "--all"},
    };
    for (const auto &[args, option] : options) {
        SCOPED_TRACE(args[0] + " " + option);
        // Only the option and its value name are compared, as the start of an indented row
        // followed by a blank. The description can change without touching this table, while a
        // renamed option or value cannot.
        EXPECT_NE(ctl(args).out.find("\n  " + option + " "), std::string::npos);
    }
    // The profile command prints JSON in any case, so its help must not offer --json, whereas the
    // table above expects the help of stats to name it.
    EXPECT_EQ(ctl({"profile", "--help"}).out.find("--json"), std::string::npos);
    // A group name without its second word is no error when help is asked for: the status is 0 and
    // the text shows the usage of the group's commands.
    Result group = ctl({"cipher", "--help"});
    EXPECT_EQ(group.code, 0);
    EXPECT_NE(group.out.find("cipher restore USER_ID CIPHER_ID"), std::string::npos);
}

// Required options stand unbracketed after the operands in the usage lines,
// and every command's help keeps two spaces between an option and its text.
TEST_F(CtlTest, UsageShowsRequiredOptionsAndHelpColumnsStayApart) {
    struct Case {
        std::vector<std::string> args;
        std::string usage;
    } cases[] = {
        {{"register"}, "vaultctl [--root DIR] register [--kdf-iterations N] EMAIL --hash-file F --key-file F"},
        {{"passwd"}, "vaultctl [--root DIR] passwd [--kdf-iterations N] USER_ID --hash-file F --key-file F"},
        {{"delete-user"}, "vaultctl [--root DIR] delete-user [--dry-run] USER_ID --yes"},
        {{"purge-trash"}, "vaultctl [--root DIR] purge-trash [--all] [--dry-run] [--quiet] [USER_ID] --older-than DAYS"},
        {{"check"}, "vaultctl [--root DIR] check [--remove-stale-temp MINUTES]"},
        {{"stats"}, "vaultctl [--root DIR] stats [--library]"},
        {{"cipher", "delete"}, "vaultctl [--root DIR] cipher delete [--permanent] USER_ID CIPHER_ID"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        std::vector<std::string> args = c.args;
        args.push_back("--help");
        Result r = ctl(args);
        ASSERT_EQ(r.code, 0) << vt::describe(r);
        // The first line of the help is compared whole, so an extra or missing option in the usage
        // is caught. Options in brackets may be left out; those behind the operands without
        // brackets must be given.
        EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "usage: " + c.usage);
    }
    const std::vector<std::string> commands = {
        "init", "stats", "find", "register", "profile", "folders", "folder save", "folder delete",
        "cipher save", "cipher get", "cipher delete", "cipher restore", "sync", "check", "backup", "restore",
        "passwd", "set-email", "delete-user", "users", "ciphers", "purge-trash", "revision", "refresh"};
    for (const auto &name : commands) {
        SCOPED_TRACE(name);
        std::vector<std::string> args;
        // The loop splits the name at blanks. For "folder save" it finds the blank at 6 and takes
        // "folder", goes on at 7, finds no further blank, takes "save", and sets at to npos, which
        // ends it. A name of one word passes through once.
        for (std::size_t at = 0, sp; at != std::string::npos; at = sp == std::string::npos ? sp : sp + 1) {
            sp = name.find(' ', at);
            args.push_back(name.substr(at, sp == std::string::npos ? sp : sp - at));
        }
        args.push_back("--help");
        std::istringstream lines(ctl(args).out);
        std::string line;
        int rows = 0;
        // The row counter shows later whether the help had option rows at all. The guard ends the
        // loop after 200 lines, so unexpectedly long output cannot keep it busy.
        for (int guard = 0; guard < 200 && std::getline(lines, line); ++guard) {
            if (line.rfind("  --", 0) != 0) continue;
            ++rows;
            // The option, then its value name when it takes one.
            std::size_t end = line.find(' ', 2);
            ASSERT_NE(end, std::string::npos) << line;
            // A value name is recognised as a word starting with a capital exactly one blank after
            // the option. In "  --kdf-iterations N   KDF ..." the option ends at 18, N stands at
            // 19, and end moves on to 20. From there two blanks must follow. For an option without
            // a value, end stays right behind the option itself.
            std::size_t next = line.find_first_not_of(' ', end);
            if (next != std::string::npos && next == end + 1 && std::isupper(static_cast<unsigned char>(line[next])))
                end = line.find(' ', next);
            ASSERT_NE(end, std::string::npos) << line;
            EXPECT_EQ(line.compare(end, 2, "  "), 0) << "no two spaces after the option: " << line;
        }
        // The four commands named here may show no option rows. All others must have at least one;
        // without this, a change in the indentation would leave the loop above with nothing to
        // check and it would still pass.
        if (name != "init" && name != "profile" && name != "cipher get" && name != "sync") {
            EXPECT_GT(rows, 0);
        }
    }
    // The help marks what the table requires.
    const std::vector<std::pair<std::vector<std::string>, std::string>> marked = {
        {{"register", "--help"}, "file holding the protected key (\"-\": standard input) (required)\n"},
        {{"passwd", "--help"}, "file holding the master-password hash (\"-\": standard input) (required)\n"},
        {{"delete-user", "--help"}, "confirm the deletion (required unless --dry-run)\n"},
        {{"purge-trash", "--help"}, "erase what went to trash more than DAYS days ago (required)\n"},
    };
    for (const auto &[args, text] : marked) {
        SCOPED_TRACE(args[0]);
        EXPECT_NE(ctl(args).out.find(text), std::string::npos) << ctl(args).out;
    }
    // --kdf-iterations may be left out of register, so its row must not carry the mark. The search
    // string repeats the row with "(required)" added, and it has to be absent; when the
    // description changes, this text has to follow.
    EXPECT_EQ(ctl({"register", "--help"}).out.find("--kdf-iterations N   KDF iteration count to store (register: "
                                                  "600000; passwd: the stored count) (required)"),
              std::string::npos);
}

// Options a command requires, the iteration count's lower bound and a close
// match for a mistyped command: usage errors that change nothing.
TEST_F(CtlTest, RequiredOptionsCountsAndCloseMatches) {
    const std::string id = make_user("req@example.com");
    const std::string secret = (base_ / "secret").string();
    vt::spit(secret, "s");
    const std::string tool = "usage: vaultctl [--root DIR] [--json] COMMAND [ARGS]\n(see 'vaultctl --help')\n";
    const std::string reg = "usage: vaultctl [--root DIR] register [--kdf-iterations N] EMAIL --hash-file F --key-file F\n"
                            "(see 'vaultctl --help')\n";
    const std::string pw = "usage: vaultctl [--root DIR] passwd [--kdf-iterations N] USER_ID --hash-file F --key-file F\n"
                           "(see 'vaultctl --help')\n";
    // The suggestions cover swapped letters, a missing letter, a second word judged within its
    // group, and unique prefixes such as "purge". "folderz" is one edit away from both folder and
    // folders, so both are named. "ciphe" begins cipher and ciphers alike, but the first is one
    // letter away and the second two. "xyzzy" and "cipher shred" are near nothing and get no
    // suggestion.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"register", "new@example.com"}, "vaultctl: register: --hash-file and --key-file are both needed\n" + reg},
        {{"register", "new@example.com", "--hash-file", secret},
         "vaultctl: register: --hash-file and --key-file are both needed\n" + reg},
        {{"register", "new@example.com", "--key-file", secret},
         "vaultctl: register: --hash-file and --key-file are both needed\n" + reg},
        {{"register", "new@example.com", "--hash-file", secret, "--key-file", secret, "--kdf-iterations", "0"},
         "vaultctl: register: --kdf-iterations takes a whole number from 1 to 4294967295\n" + reg},
        {{"passwd", id, "--hash-file", secret, "--key-file", secret, "--kdf-iterations=0"},
         "vaultctl: passwd: --kdf-iterations takes a whole number from 1 to 4294967295\n" + pw},
        {{"purge-trash", "--all"},
         "vaultctl: purge-trash: --older-than is needed\nusage: vaultctl [--root DIR] purge-trash [--all] [--dry-run] "
         "[--quiet] [USER_ID] --older-than DAYS\n(see 'vaultctl --help')\n"},
        {{"cihper", "get", id, "x"}, "vaultctl: unknown command 'cihper'; did you mean 'cipher'?\n" + tool},
        {{"cipher", "gte", id, "x"}, "vaultctl: unknown command 'cipher gte'; did you mean 'cipher get'?\n" + tool},
        {{"cipher", "restor", id, "x"},
         "vaultctl: unknown command 'cipher restor'; did you mean 'cipher restore'?\n" + tool},
        {{"purge", "--all"}, "vaultctl: unknown command 'purge'; did you mean 'purge-trash'?\n" + tool},
        {{"stat"}, "vaultctl: unknown command 'stat'; did you mean 'stats'?\n" + tool},
        {{"sycn", id}, "vaultctl: unknown command 'sycn'; did you mean 'sync'?\n" + tool},
        {{"delet-user", id}, "vaultctl: unknown command 'delet-user'; did you mean 'delete-user'?\n" + tool},
        {{"folderz", id}, "vaultctl: unknown command 'folderz'; did you mean 'folder' or 'folders'?\n" + tool},
        // A prefix of two names is no unique prefix: the nearer one.
        {{"ciphe", id}, "vaultctl: unknown command 'ciphe'; did you mean 'cipher'?\n" + tool},
        {{"xyzzy"}, "vaultctl: unknown command 'xyzzy'\n" + tool},
        {{"cipher", "shred", id}, "vaultctl: unknown command 'cipher shred'\n" + tool},
    };
    // The snapshot is taken after the setup and before the first command, so whatever differs
    // later was caused by one of the refused command lines.
    const auto before = vt::snapshot(root_);
    for (const auto &c : cases) {
        SCOPED_TRACE(vt::command_line(c.args));
        Result r = ctl(c.args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(vt::snapshot(root_) == before) << "a refused command line changed the store";
    // Several rows name this address with a part of the command line missing or wrong. The
    // library, asked directly, must still not know it.
    EXPECT_EQ(vault_user_exists("new@example.com"), 0);
}

// ---- The account lifecycle ------------------------------------------------------

TEST_F(CtlTest, PasswdReplacesTheCredentialsFromFiles) {
    const std::string id = make_user("ivy@example.com", "old-hash", 321, "old-key");
    // The rows build on each other: the user starts with 321, the first row leaves that count, the
    // second sets 7, and the third must find 7 still there. Their order therefore cannot change
    // without the expected counts. The key in the third row holds quotes and a backslash, which
    // must survive being stored and read back.
    struct Case {
        const char *name;
        std::string hash_file, key_input;  // the key comes on standard input
        std::vector<std::string> extra;
        std::string want_hash, want_key;
        uint32_t want_kdf;
    } cases[] = {
        {"the stored count stays", "h1\n", "k1", {}, "h1", "k1", 321},
        {"a new count", "h2", "k2\r\n", {"--kdf-iterations", "7"}, "h2", "k2", 7},
        {"the count stays as last set", "h3", "k \"3\" \\", {}, "h3", "k \"3\" \\", 7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path hf = base_ / "hash";
        vt::spit(hf, c.hash_file);
        std::vector<std::string> args = {"passwd", id, "--hash-file", hf.string(), "--key-file", "-"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Result r = ctl(args, Spawn{c.key_input, {}, {}, {}});
        ASSERT_EQ(r.code, 0) << vt::describe(r);
        EXPECT_EQ(r.out, "user " + id + " credentials changed\n");
        char got[VAULT_ID_BUFFER_SIZE] = "", hash[VAULT_HASH_BUFFER_SIZE] = "", key[VAULT_KEY_BUFFER_SIZE] = "";
        uint32_t kdf = 0;
        // The user is looked up by the old address after every change, which also shows that new
        // credentials leave the address and the id alone.
        ASSERT_EQ(vault_user_find_by_email("ivy@example.com", got, &kdf, hash, key), 0);
        EXPECT_EQ(got, id);
        EXPECT_EQ(hash, c.want_hash);
        EXPECT_EQ(key, c.want_key);
        EXPECT_EQ(kdf, c.want_kdf);
    }
    // Here the sources are the other way round from the rows above: the hash comes on standard
    // input and the key from a file. Either option must accept "-", as long as they do not both
    // use it.
    vt::spit(base_ / "k", "k4");
    Result json = ctl({"--json", "passwd", id, "--hash-file", "-", "--key-file", (base_ / "k").string()},
                      Spawn{"h4", {}, {}, {}});
    EXPECT_EQ(json.out, "{\"user_id\":\"" + id + "\",\"action\":\"credentials changed\"}\n") << vt::describe(json);
}

// An operator's round: list, rename, list ciphers and trash, purge, follow
// the revision, delete.
TEST_F(CtlTest, EmailListingsPurgeRevisionAndDeletion) {
    const std::string a = make_user("jo@example.com");
    const std::string b = make_user("kim@example.com");
    Result users = ctl({"users"});
    ASSERT_EQ(users.code, 0) << vt::describe(users);
    // The ids are made by the store, so the test cannot know which user comes first. Both orders
    // are accepted, but each user must appear exactly once and nothing else may be printed.
    EXPECT_TRUE(users.out == a + "\tjo@example.com\n" + b + "\tkim@example.com\n" ||
                users.out == b + "\tkim@example.com\n" + a + "\tjo@example.com\n")
        << users.out;

    // The new address has capitals. The listing shows it as typed, while find must reach it in
    // lower case and must no longer know the old one.
    Result moved = ctl({"set-email", a, "Jo.New@example.com"});
    EXPECT_EQ(moved.out, "user " + a + " e-mail changed\n") << vt::describe(moved);
    EXPECT_EQ(ctl({"find", "jo@example.com"}).code, 1);
    EXPECT_EQ(member(ctl({"--json", "find", "jo.new@example.com"}).out, "user_id"), "\"" + a + "\"");
    Result listed = ctl({"--json", "users"});
    EXPECT_NE(listed.out.find("{\"id\":\"" + a + "\",\"email\":\"Jo.New@example.com\"}"), std::string::npos)
        << listed.out;

    Result r0 = ctl({"--json", "revision", a});
    ASSERT_EQ(r0.code, 0) << vt::describe(r0);
    // revision is a JSON number, so member returns bare digits and std::stoll can read them. The
    // text form ends in a line end, at which std::stoll stops.
    const std::string rev0 = member(r0.out, "revision");
    save_cipher(a, "{\"id\":\"c1\"}");
    save_cipher(a, "{\"id\":\"c2\",\"x\":1}");
    ASSERT_EQ(ctl({"cipher", "delete", a, "c2"}).code, 0);
    Result r1 = ctl({"revision", a});
    // Two saves and a move to trash lie between the two readings. The test asks for growth and not
    // for a certain step, so it does not tie the library to how far one change advances the
    // revision.
    EXPECT_GT(std::stoll(r1.out), std::stoll(rev0));
    EXPECT_EQ(r1.out, member(ctl({"--json", "revision", a}).out, "revision") + "\n");

    Result live = ctl({"ciphers", a});
    ASSERT_EQ(live.code, 0) << vt::describe(live);
    // {"id":"c1"} is 11 bytes long, and 20 is the start of the year. The time itself cannot be
    // known beforehand, so the total length is checked instead: 2 for the id, a tab, 2 digits, a
    // tab, 20 characters such as 2001-02-03T04:05:06Z and a line end make 27.
    EXPECT_EQ(live.out.rfind("c1\t11\t20", 0), 0u) << live.out;
    EXPECT_EQ(live.out.size(), 27u) << live.out;  // one line: id, bytes, time
    Result trash = ctl({"--json", "ciphers", a, "--trash"});
    EXPECT_EQ(trash.out.rfind("[{\"id\":\"c2\",\"bytes\":17,\"modified\":\"20", 0), 0u) << trash.out;

    // c2 went to trash a moment ago, so a limit of one day keeps it and a limit of zero days takes
    // it. The two runs together show that the age is really compared, and that the trash is
    // emptied by the second alone.
    Result keep = ctl({"purge-trash", "--all", "--older-than", "1"});
    // Nobody had anything purged: the total alone.
    EXPECT_EQ(keep.out, "purged 0 trashed ciphers\n") << vt::describe(keep);
    EXPECT_EQ(vt::names(user_dir(a) / "trash"), std::set<std::string>{"c2.json"});
    Result purge = ctl({"--json", "purge-trash", a, "--older-than", "0"});
    EXPECT_EQ(purge.out, "{\"purged\":1,\"users\":[{\"user_id\":\"" + a + "\",\"purged\":1}]}\n")
        << vt::describe(purge);
    EXPECT_EQ(vt::names(user_dir(a) / "trash"), std::set<std::string>{});

    Result gone = ctl({"delete-user", a, "--yes"});
    EXPECT_EQ(gone.out, "user " + a + " deleted\n") << vt::describe(gone);
    EXPECT_FALSE(fs::exists(user_dir(a)));
    EXPECT_EQ(ctl({"users"}).out, b + "\tkim@example.com\n");
    vt::spit(base_ / "secret", "s");
    const std::string secret = (base_ / "secret").string();
    EXPECT_EQ(ctl({"register", "jo.new@example.com", "--hash-file", secret, "--key-file", secret}).code, 0);
}

// A trashed cipher moved to trash `age` seconds ago; its time as listed.
std::string age_trashed(const fs::path &file, long age) {
    // times[0] is the access time and times[1] the modification time; both are moved back by age
    // seconds. The fraction is cleared so that the file's time is a whole second and equals the
    // text returned, which has no fraction either. With age 60 the file looks as if it had been
    // trashed a minute ago.
    struct timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= age;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    // EXPECT is used because ASSERT needs a function that returns nothing, and this one returns
    // the time. A failure is still recorded against the calling test, with the file's path.
    EXPECT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
    char when[32];
    std::tm tm{};
    // The conversion is made in UTC, matching the Z at the end, so the expected text does not
    // depend on the time zone of the machine.
    gmtime_r(&times[0].tv_sec, &tm);
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return when;
}

// --dry-run says what purge-trash and delete-user would take and changes
// nothing; --all names only the users something went from; --quiet
// prints nothing on success.
TEST_F(CtlTest, PurgeAndDeleteDryRunQuietAndQuietAll) {
    const std::string a = make_user("a@example.com"), b = make_user("b@example.com");
    make_user("c@example.com");  // nothing in trash
    // The setup gives a three ciphers, two of which go to trash, and b one that goes to trash. The
    // times are changed after the moves because the files are addressed at their trash paths. 10 *
    // 86400 seconds is ten days, so a limit of five days takes old1 and leaves the two that are a
    // minute old.
    for (const char *cid : {"old1", "mid1", "live"}) save_cipher(a, std::string("{\"id\":\"") + cid + "\"}");
    save_cipher(b, "{\"id\":\"new1\"}");
    save_folder(a, "{\"id\":\"f1\",\"name\":\"n\"}");
    for (const char *cid : {"old1", "mid1"}) ASSERT_EQ(vault_cipher_delete(a.c_str(), cid, 0), 0);
    ASSERT_EQ(vault_cipher_delete(b.c_str(), "new1", 0), 0);
    const std::string old_at = age_trashed(cipher_file(a, "old1", true), 10 * 86400);
    const std::string mid_at = age_trashed(cipher_file(a, "mid1", true), 60);
    const std::string new_at = age_trashed(cipher_file(b, "new1", true), 60);
    // --all goes through the users in bytewise order of their ids.
    const bool a_first = a < b;
    // Within a user the rows follow the ids of the ciphers and not their age: mid1 comes before
    // old1 although old1 is older. The JSON lists below use the same order.
    const std::string a_lines = a + "\tmid1\t" + mid_at + "\n" + a + "\told1\t" + old_at + "\n";
    const std::string b_lines = b + "\tnew1\t" + new_at + "\n";
    const std::string a_json = "{\"user_id\":\"" + a + "\",\"ciphers\":[\"mid1\",\"old1\"]}";
    const std::string b_json = "{\"user_id\":\"" + b + "\",\"ciphers\":[\"new1\"]}";
    // The rows pair each preview with its JSON form. A limit of 5 finds old1 alone, a limit of 0
    // finds all three, and one day finds nothing for b. c has no trash and never appears. The noun
    // follows the number: "1 trashed cipher" but "0 trashed ciphers". For delete-user, --dry-run
    // wins over --yes, so that row must print the same preview and delete nothing.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    } dry[] = {
        {{"purge-trash", "--all", "--older-than", "5", "--dry-run"}, 0,
         a + "\told1\t" + old_at + "\nwould purge 1 trashed cipher\n", ""},
        {{"--json", "purge-trash", "--all", "--older-than", "5", "--dry-run"}, 0,
         "{\"dry_run\":true,\"would_purge\":1,\"users\":[{\"user_id\":\"" + a + "\",\"ciphers\":[\"old1\"]}]}\n", ""},
        {{"purge-trash", "--all", "--older-than", "0", "--dry-run"}, 0,
         (a_first ? a_lines + b_lines : b_lines + a_lines) + "would purge 3 trashed ciphers\n", ""},
        {{"--json", "purge-trash", "--all", "--older-than", "0", "--dry-run"}, 0,
         "{\"dry_run\":true,\"would_purge\":3,\"users\":[" +
             (a_first ? a_json + "," + b_json : b_json + "," + a_json) + "]}\n",
         ""},
        {{"purge-trash", b, "--older-than", "1", "--dry-run"}, 0, "would purge 0 trashed ciphers\n", ""},
        {{"purge-trash", "--all", "--older-than", "0", "--dry-run", "--quiet"}, 0, "", ""},
        {{"purge-trash", "nobody", "--older-than", "0", "--dry-run"}, 1, "",
         "vaultctl: purge-trash: no such user: nobody\n"},
        {{"delete-user", a, "--dry-run"}, 0,
         "would delete user " + a + " (a@example.com) with 1 cipher, 2 in trash and 1 folder\n", ""},
        {{"delete-user", a, "--dry-run", "--yes"}, 0,
         "would delete user " + a + " (a@example.com) with 1 cipher, 2 in trash and 1 folder\n", ""},
        {{"--json", "delete-user", b, "--dry-run"}, 0,
         "{\"user_id\":\"" + b + "\",\"email\":\"b@example.com\",\"dry_run\":true,\"ciphers\":0,\"trash\":1,"
         "\"folders\":0}\n",
         ""},
        {{"delete-user", "nobody", "--dry-run"}, 1, "", "vaultctl: delete-user: no such user: nobody\n"},
    };
    // Taken after the file times were moved, since the snapshot holds modification times as well.
    // Even a dry run that merely touched a file would be noticed.
    const auto before = vt::snapshot(root_);
    for (const auto &c : dry) {
        SCOPED_TRACE(vt::command_line(c.args));
        Result r = ctl(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_TRUE(vt::snapshot(root_) == before) << "a dry run changed the store";

    // Then for real, one step after the other: what each prints and what
    // trash is left.
    struct Step {
        // Each step starts from what the one before it left, so the order is part of the test. The
        // first removes old1 in silence, and the second repeats it and finds nothing, which proves
        // that --quiet did purge. The third empties b alone. The fourth names a with its one
        // cipher and leaves out b and c, whose trash is already empty.
        std::vector<std::string> args;
        std::string out;
        std::set<std::string> a_trash, b_trash;
    } steps[] = {
        {{"purge-trash", "--all", "--older-than", "5", "--quiet"}, "", {"mid1.json"}, {"new1.json"}},
        {{"purge-trash", "--all", "--older-than", "5"}, "purged 0 trashed ciphers\n", {"mid1.json"}, {"new1.json"}},
        {{"purge-trash", b, "--older-than", "0"}, "purged 1 trashed cipher\n", {"mid1.json"}, {}},
        {{"purge-trash", "--all", "--older-than", "0"}, a + "\t1\npurged 1 trashed cipher\n", {}, {}},
    };
    for (const auto &st : steps) {
        SCOPED_TRACE(vt::command_line(st.args));
        Result r = ctl(st.args);
        EXPECT_EQ(r.code, 0) << vt::describe(r);
        EXPECT_EQ(r.out, st.out);
        EXPECT_EQ(vt::names(user_dir(a) / "trash"), st.a_trash);
        EXPECT_EQ(vt::names(user_dir(b) / "trash"), st.b_trash);
    }
    // With every trash empty the JSON form still gives a complete document, with a count of zero
    // and an empty list of users, so a reader need not treat this case separately.
    Result json = ctl({"--json", "purge-trash", "--all", "--older-than", "0"});
    EXPECT_EQ(json.out, "{\"purged\":0,\"users\":[]}\n");
}

TEST_F(CtlTest, LifecycleCommandFailures) {
    const std::string id = make_user("lee@example.com");
    // The second user exists to hold an address. One row below tries to give it to lee in
    // capitals, and the collision must be found regardless of case, with status 1 as for a
    // registration.
    make_user("taken@example.com");
    vt::spit(base_ / "h", "h");
    const std::string hf = (base_ / "h").string();
    const std::string usage_tail = "(see 'vaultctl --help')\n";
    const std::string passwd_usage =
        "usage: vaultctl [--root DIR] passwd [--kdf-iterations N] USER_ID --hash-file F --key-file F\n";
    const std::string purge_usage =
        "usage: vaultctl [--root DIR] purge-trash [--all] [--dry-run] [--quiet] [USER_ID] --older-than DAYS\n";
    // Wrong combinations of options end with status 2 and the usage of the command, as do values
    // out of range. A missing user gives 1 and a malformed id 2, both without usage lines.
    // purge-trash wants exactly one of USER_ID and --all, so naming neither and naming both give
    // the same message.
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"passwd", id, "--hash-file", hf}, 2,
         "vaultctl: passwd: --hash-file and --key-file are both needed\n" + passwd_usage + usage_tail},
        {{"passwd", id, "--hash-file", "-", "--key-file", "-"}, 2,
         "vaultctl: passwd: only one of --hash-file and --key-file can read standard input\n" + passwd_usage +
             usage_tail},
        {{"passwd", "nobody", "--hash-file", hf, "--key-file", hf}, 1, "vaultctl: passwd: no such user: nobody\n"},
        {{"passwd", id, "--hash-file", hf, "--key-file", "/nonexistent/k"}, 2,
         "vaultctl: passwd: cannot read key from /nonexistent/k (No such file or directory)\n"},
        {{"passwd", id, "--hash-file", hf, "--key-file", hf, "--kdf-iterations", "-1"}, 2,
         "vaultctl: passwd: --kdf-iterations takes a whole number from 1 to 4294967295\n" + passwd_usage +
             usage_tail},
        {{"set-email", id, "TAKEN@example.com"}, 1, "vaultctl: set_email: email already registered\n"},
        {{"set-email", "nobody", "x@example.com"}, 1, "vaultctl: set-email: no such user: nobody\n"},
        {{"set-email", id, ""}, 2, "vaultctl: set_email: empty email\n"},
        {{"delete-user", id}, 2,
         "vaultctl: delete-user: deleting a user and all its data needs --yes\nusage: vaultctl [--root DIR] "
         "delete-user [--dry-run] USER_ID --yes\n" + usage_tail},
        {{"delete-user", "nobody", "--yes"}, 1, "vaultctl: user_delete: user not found\n"},
        {{"delete-user", "../x", "--yes"}, 2, "vaultctl: user_delete: bad user id\n"},
        {{"ciphers", "nobody"}, 1, "vaultctl: cipher_list: user not found\n"},
        {{"ciphers", "a/b", "--trash"}, 2, "vaultctl: cipher_list: bad user id\n"},
        {{"purge-trash", "--older-than", "1"}, 2,
         "vaultctl: purge-trash: name one USER_ID or --all\n" + purge_usage + usage_tail},
        {{"purge-trash", id, "--all", "--older-than", "1"}, 2,
         "vaultctl: purge-trash: name one USER_ID or --all\n" + purge_usage + usage_tail},
        {{"purge-trash", id}, 2, "vaultctl: purge-trash: --older-than is needed\n" + purge_usage + usage_tail},
        {{"purge-trash", id, "--older-than", "soon"}, 2,
         "vaultctl: purge-trash: --older-than takes a whole number of days up to 100000\n" + purge_usage +
             usage_tail},
        {{"purge-trash", "nobody", "--older-than", "1"}, 1, "vaultctl: trash_purge: user not found\n"},
        {{"revision", "nobody"}, 1, "vaultctl: revision: user not found\n"},
        {{"revision", "no pe"}, 2, "vaultctl: revision: bad user id\n"},
    };
    // The profile is kept as text because the failed passwd and set-email rows aim at it.
    // Comparing it after the loop shows that none of them left a partial change, and the last
    // check that delete-user without --yes did not remove the user.
    const std::string profile = vt::slurp(user_dir(id) / "profile.json");
    for (const auto &c : cases) {
        SCOPED_TRACE(vt::command_line(c.args));
        Result r = ctl(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(vt::slurp(user_dir(id) / "profile.json"), profile);
    EXPECT_TRUE(fs::exists(user_dir(id)));
}

}  // namespace
