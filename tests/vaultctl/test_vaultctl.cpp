// vaultctl's commands as an operator runs them: what each prints, what it
// leaves on disk, its exit status (0 done, 1 a soft outcome, 2 error) and the
// library's message on standard error.
#include "run.h"

#include <yyjson.h>

#include <functional>
#include <pwd.h>

namespace {

using vt::CtlTest;
using vt::Result;
using vt::Spawn;
namespace fs = std::filesystem;

// A member of a JSON object text, re-serialised (strings with quotes).
std::string member(const std::string &json, const char *key) {
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
    yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(doc), key);
    std::string out = "<missing>";
    if (v) {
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
        {"only one line end dropped", "h3\n\n", "k3", {"--kdf-iterations=0"}, "h3\n", "k3", 0},
        {"largest count", "", "", {"--kdf-iterations", "4294967295"}, "", "", 4294967295u},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::path hf = base_ / ("hash" + std::to_string(n));
        vt::spit(hf, c.hash_file);
        std::string email = "user" + std::to_string(n++) + "@example.com";
        std::vector<std::string> args = {"register", email, "--hash-file", hf.string(), "--key-file", "-"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Result r = ctl(args, Spawn{c.key_input, {}, {}, {}});
        ASSERT_EQ(r.code, 0) << vt::describe(r);
        ASSERT_EQ(r.out.size(), 37u) << r.out;  // the new id and a line end
        std::string id = r.out.substr(0, 36);

        char got_id[VAULT_ID_BUFFER_SIZE] = "", hash[VAULT_HASH_BUFFER_SIZE] = "?", key[VAULT_KEY_BUFFER_SIZE] = "?";
        uint32_t kdf = 1;
        ASSERT_EQ(vault_user_find_by_email(email.c_str(), got_id, &kdf, hash, key), 0);
        EXPECT_EQ(got_id, id);
        EXPECT_EQ(hash, c.want_hash);
        EXPECT_EQ(key, c.want_key);
        EXPECT_EQ(kdf, c.want_kdf);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(CtlTest, FindPrintsTheUserAndSecretsOnlyWhenAsked) {
    std::string id = make_user("Carol@Example.com", "the-hash", 321, "the-key");
    Result plain = ctl({"find", "carol@example.COM"});
    ASSERT_EQ(plain.code, 0) << vt::describe(plain);
    EXPECT_EQ(plain.out, "user_id         " + id + "\nkdf_iterations  321\n");

    Result json = ctl({"--json", "find", "carol@example.com"});
    EXPECT_EQ(json.out, "{\"user_id\":\"" + id + "\",\"kdf_iterations\":321}\n");

    Result secret = ctl({"find", "carol@example.com", "--show-secrets", "--json"});
    ASSERT_EQ(secret.code, 0) << vt::describe(secret);
    EXPECT_EQ(secret.out, "{\"user_id\":\"" + id +
                              "\",\"kdf_iterations\":321,\"master_password_hash\":\"the-hash\","
                              "\"protected_key\":\"the-key\"}\n");
}

// Only profile, sync and find --show-secrets may show the hash or the key.
TEST_F(CtlTest, NoOtherCommandPrintsSecrets) {
    const std::string hash = "HASH-d1c2b3a4", key = "KEY-9f8e7d6c";
    std::string id = make_user("dave@example.com", hash.c_str(), 5000, key.c_str());
    save_cipher(id, "{\"id\":\"c1\"}");
    save_folder(id, "{\"id\":\"f1\",\"name\":\"n\"}");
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
        {{"register", "eve@example.com"}, false},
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
        std::string line;
        for (auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        Result r = ctl(c.args);
        ASSERT_EQ(r.code, 0) << vt::describe(r);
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
    EXPECT_EQ(r.out, vt::slurp(user_dir(id) / "profile.json") + "\n");
}

// A cipher rewritten in place stays unseen by this process's cache until
// another process runs the refresh; then every read goes to the files.
TEST_F(CtlTest, RefreshMakesARunningProcessDropItsCaches) {
    std::string id = make_user("gina@example.com");
    ASSERT_EQ(vault_cipher_save(id.c_str(), R"({"id":"c1","v":1})", nullptr), 0);
    usleep(2'100'000);  // older than any timestamp granularity: served unchecked
    const char *first = vault_sync_generate_json(id.c_str());
    ASSERT_NE(first, nullptr);
    ASSERT_NE(std::string(first).find(R"({"id":"c1","v":1})"), std::string::npos);
    {
        std::ofstream out(user_dir(id) / "ciphers" / "c1.json", std::ios::binary | std::ios::trunc);
        out << R"({"id":"c1","v":2})";
    }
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
    Result a = ctl({"folder", "save", id, "{\"id\":\"f1\",\"name\":\"Work\",\"extra\":1}"});
    ASSERT_EQ(a.code, 0) << vt::describe(a);
    EXPECT_EQ(a.out, "f1\n");
    Result b = ctl({"--json", "folder", "save", id, "-"}, Spawn{"{\"name\":\"Home\"}\n", {}, {}, {}});
    ASSERT_EQ(b.code, 0) << vt::describe(b);
    std::string fid = member(b.out, "folder_id");
    ASSERT_EQ(fid.size(), 38u) << b.out;  // a fresh UUID, quoted
    fid = fid.substr(1, 36);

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
    Result again = ctl({"--json", "folder", "delete", id, fid});
    EXPECT_EQ(again.out, "{\"folder_id\":\"" + fid + "\",\"action\":\"deleted\"}\n");
    EXPECT_EQ(ctl({"folders", id}).out, "");
}

// ---- Ciphers ------------------------------------------------------------------

TEST_F(CtlTest, CipherSaveGetTrashRestoreErase) {
    std::string id = make_user();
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

    EXPECT_EQ(ctl({"cipher", "get", id, "c1"}).out, doc + "\n");
    EXPECT_EQ(ctl({"cipher", "get", id, "c2"}).out, "{\"id\":\"c2\"}\n");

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
    const std::string pad(70000, 'p');
    for (int i = 0; i < 4; ++i)
        save_cipher(id, "{\"id\":\"big" + std::to_string(i) + "\",\"pad\":\"" + pad + "\"}");
    ASSERT_EQ(vault_sync_generate_json(id.c_str()), nullptr);  // the capped call gives up
    ASSERT_EQ(vt::last_error(), "sync: payload too large");

    Result g = ctl({"cipher", "get", id, "big0"});
    ASSERT_EQ(g.code, 0) << vt::describe(g);
    EXPECT_EQ(g.out, vt::slurp(cipher_file(id, "big0")) + "\n");

    Result s = ctl({"sync", id});
    ASSERT_EQ(s.code, 0) << s.err;
    char *text = nullptr;
    size_t len = 0;
    ASSERT_EQ(vault_sync_generate_json_alloc(id.c_str(), &text, &len), 0);
    EXPECT_EQ(s.out, std::string(text, len) + "\n");
    EXPECT_GT(s.out.size(), static_cast<size_t>(VAULT_SYNC_MAX));
    vault_free(text);
}

// --pretty prints what the JSON library's own pretty writer prints, for
// documents of ordinary depth.
TEST_F(CtlTest, SyncPrettyIsTheSameDocumentIndented) {
    std::string id = make_user();
    save_cipher(id, "{\"id\":\"c1\",\"login\":{\"uris\":[1,2],\"none\":[],\"empty\":{}},\"s\":\"a\\\"b\\\\n\"}");
    save_cipher(id, "{\"id\":\"c2\",\"deep\":[[[[{\"x\":[true,false,null,-1.5e3]}]]]]}");
    save_folder(id, "{\"id\":\"f1\",\"name\":\"Work\"}");
    Result plain = ctl({"sync", id});
    Result pretty = ctl({"sync", id, "--pretty"});
    ASSERT_EQ(plain.code, 0) << vt::describe(plain);
    ASSERT_EQ(pretty.code, 0) << vt::describe(pretty);
    EXPECT_EQ(plain.out, std::string(vault_sync_generate_json(id.c_str())) + "\n");
    yyjson_doc *doc = yyjson_read(plain.out.data(), plain.out.size(), 0);
    ASSERT_NE(doc, nullptr);
    char *want = yyjson_write(doc, YYJSON_WRITE_PRETTY_TWO_SPACES, nullptr);
    EXPECT_EQ(pretty.out, std::string(want) + "\n");
    free(want);
    yyjson_doc_free(doc);
    EXPECT_EQ(pretty.out.rfind("{\n  \"profile\": {\n    \"email\": ", 0), 0u) << pretty.out;
}

// The memory of --pretty does not grow with the nesting: a cipher nested
// 20,000 levels deep (whose fully indented form is some 800 MB) prints the
// same document within a few megabytes, indented up to a fixed depth.
TEST_F(CtlTest, SyncPrettyOfADeepDocumentStaysSmall) {
    std::string id = make_user();
    const std::size_t depth = 20000;
    save_cipher(id, "{\"id\":\"deep\",\"v\":" + std::string(depth, '[') + "\"x\"" + std::string(depth, ']') + "}");
    Result pretty = ctl({"sync", id, "--pretty"});
    ASSERT_EQ(pretty.code, 0) << pretty.err;
    EXPECT_EQ(minified(pretty.out), minified(ctl({"sync", id}).out));
    EXPECT_LT(pretty.out.size(), 64u << 20);
    EXPECT_LT(pretty.max_rss_kb, 200L * 1024) << "peak resident memory, KiB";
    // The innermost string sits at the deepest indentation, no further.
    const std::string at_cap = "\n" + std::string(2 * 64, ' ') + "\"x\"\n";
    EXPECT_NE(pretty.out.find(at_cap), std::string::npos);
}

// Text chosen by a client is shown with its control characters escaped:
// no escape sequence reaches the terminal and no tab or line end makes rows.
TEST_F(CtlTest, PrettyEscapesControlsInStrings) {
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
        EXPECT_EQ((r.out + r.err).find('\x1b'), std::string::npos);
    }
}

TEST_F(CtlTest, StatsAsTextAndJson) {
    std::string a = make_user("a@example.com"), b = make_user("b@example.com");
    save_cipher(a, "{\"id\":\"c1\"}");
    save_cipher(b, "{\"id\":\"c2\"}");
    save_cipher(b, "{\"id\":\"c3\"}");
    ASSERT_EQ(vault_cipher_delete(b.c_str(), "c3", 0), 0);
    std::string doc = vault_storage_get_stats_json();
    Result json = ctl({"stats", "--json"});
    ASSERT_EQ(json.code, 0) << vt::describe(json);
    EXPECT_EQ(json.out, doc + "\n");
    Result text = ctl({"stats"});
    EXPECT_EQ(text.out, "users         2\nciphers       2\nfolder lists  2\nin trash      1\nbytes         " +
                            member(doc, "vault_bytes") + "\nroot          " + root_.string() + "\n");
}

TEST_F(CtlTest, InitCreatesTheStoreAndKeepsAnExistingOne) {
    fs::path fresh = base_ / "fresh";
    Result r = ctl_at(fresh, {"init", "--owner", vt::self()});
    ASSERT_EQ(r.code, 0) << vt::describe(r);
    EXPECT_EQ(r.out, "store ready at " + fresh.string() + "\n");
    EXPECT_TRUE(fs::is_directory(fresh / "users"));
    EXPECT_EQ(vt::slurp(fresh / "config.json"), "{\"title\":\"Fernwick\",\"allow_registrations\":true}");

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
        fs::remove_all(c.want, ec);
    }
    EXPECT_FALSE(fs::exists(opt));
    EXPECT_FALSE(fs::exists(env));
}

// ---- Failures -------------------------------------------------------------------

TEST_F(CtlTest, ExitStatusAndMessageOfEachFailure) {
    std::string id = make_user("gina@example.com");
    save_cipher(id, "{\"id\":\"live\"}");
    const std::string usage_tail = "(see 'vaultctl --help')\n";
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
        {{"register", "GINA@example.com"}, "", 1, "vaultctl: create: email already registered\n"},
        // errors: 2
        {{"register", ""}, "", 2, "vaultctl: create: empty email\n"},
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
        {{"register", "h@example.com", "--hash-file", "/nonexistent/h"}, "", 2,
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
         "vaultctl: register: --kdf-iterations takes a whole number from 0 to 4294967295\nusage: vaultctl [--root DIR] "
         "register [--kdf-iterations N] [--hash-file F] [--key-file F] EMAIL\n" + usage_tail},
        {{"register", "x@example.com", "--hash-file", "-", "--key-file", "-"}, "", 2,
         "vaultctl: register: only one of --hash-file and --key-file can read standard input\nusage: vaultctl [--root DIR] "
         "register [--kdf-iterations N] [--hash-file F] [--key-file F] EMAIL\n" + usage_tail},
        {{"check", "--remove-stale-temp", "soon"}, "", 2,
         "vaultctl: check: --remove-stale-temp takes a whole number of minutes\nusage: vaultctl [--root DIR] check "
         "[--remove-stale-temp MINUTES]\n" + usage_tail},
        {{"--root"}, "", 2, "vaultctl: --root needs a value\nusage: vaultctl [--root DIR] [--json] COMMAND [ARGS]\n" + usage_tail},
    };
    for (const auto &c : cases) {
        std::string line;
        for (auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        Result r = ctl(c.args, Spawn{c.input, {}, {}, {}});
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    // No failure above wrote anything: the user still has just its one cipher.
    EXPECT_EQ(vt::names(user_dir(id) / "ciphers"), std::set<std::string>{"live.json"});
    EXPECT_EQ(vt::names(user_dir(id) / "trash"), std::set<std::string>{});
    EXPECT_EQ(vt::slurp(user_dir(id) / "folders.json"), "[]");
}

// Under --json every failure is one JSON line on standard error with the
// message the text form shows and the exit status; nothing goes to standard
// output.
TEST_F(CtlTest, FailuresUnderJsonAreOneJsonLineOnStandardError) {
    std::string id = make_user("hana@example.com");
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
        std::string line;
        for (auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--json");
        Result r = ctl(args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.out, "");
        std::string want = "{\"error\":\"" + c.error + "\",\"code\":" + std::to_string(c.code);
        if (!c.usage.empty()) want += ",\"usage\":\"" + c.usage + "\"";
        EXPECT_EQ(r.err, want + "}\n");
        // The same failure as text names the same message.
        Result text = ctl(c.args);
        EXPECT_EQ(text.code, c.code);
        EXPECT_EQ(text.err.rfind("vaultctl: " + c.error + "\n", 0), 0u) << text.err;
    }
}

// The version built in and the loaded library's, which a stale library
// install would make differ.
TEST_F(CtlTest, VersionNamesTheToolAndTheLibrary) {
    const std::string v = VAULT_PROJECT_VERSION;
    ASSERT_EQ(std::string(vault_storage_version()), v);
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
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand the store to another account";
    const uid_t svc = 65534, other = 65533;
    const gid_t svc_group = 65534;
    std::string id = make_user("owner@example.com");
    save_cipher(id, "{\"id\":\"old\"}");
    const fs::path out = base_ / "out";
    fs::create_directory(out);
    fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    auto hand_over = [&](const fs::path &top) {
        ASSERT_EQ(lchown(top.c_str(), svc, svc_group), 0);
        for (auto &e : fs::recursive_directory_iterator(top))
            ASSERT_EQ(lchown(e.path().c_str(), svc, svc_group), 0) << e.path();
    };
    hand_over(root_);
    hand_over(out);

    const std::vector<std::vector<std::string>> as_root = {
        {"register", "new@example.com"},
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
    ASSERT_TRUE(fs::exists(out / "bk" / "MANIFEST"));
    for (const fs::path &top : {root_, out})
        for (auto &e : fs::recursive_directory_iterator(top)) {
            struct stat sb;
            ASSERT_EQ(lstat(e.path().c_str(), &sb), 0);
            EXPECT_EQ(sb.st_uid, svc) << e.path();
            EXPECT_EQ(sb.st_gid, svc_group) << e.path();
        }

    struct passwd *pw = getpwuid(svc);
    ASSERT_NE(pw, nullptr);
    const std::string name = pw->pw_name;
    auto before = vt::snapshot(root_);
    Spawn stranger;
    stranger.as = std::make_pair(other, static_cast<gid_t>(other));
    for (const std::vector<std::string> &args : {std::vector<std::string>{"stats"},
                                                 std::vector<std::string>{"cipher", "save", id, "{}"}}) {
        SCOPED_TRACE(args[0]);
        Result r = ctl(args, stranger);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "vaultctl: " + root_.string() + " belongs to " + name + " (uid 65534), not to this account "
                         "(uid 65533); run vaultctl as that account, for example: sudo -u " + name + " vaultctl ...\n");
    }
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
    const std::vector<std::vector<std::string>> commands = {
        {"stats"}, {"find", "a@example.com"}, {"register", "a@example.com"}, {"profile", "u"},
        {"folders", "u"}, {"cipher", "save", "u", "{}"}, {"sync", "u"}, {"backup", (base_ / "bk").string()},
    };
    for (const auto &args : commands) {
        SCOPED_TRACE(args[0]);
        Result r = ctl_at(missing, args);
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, "vaultctl: no store at " + missing.string() + " (run 'vaultctl --root " +
                             missing.string() + " init' first)\n");
        EXPECT_FALSE(fs::exists(missing));
    }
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
        EXPECT_NE(all.out.find("\n  " + name + " "), std::string::npos);
        std::vector<std::string> args;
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
        EXPECT_NE(ctl(args).out.find("\n  " + option + " "), std::string::npos);
    }
    EXPECT_EQ(ctl({"profile", "--help"}).out.find("--json"), std::string::npos);
    Result group = ctl({"cipher", "--help"});
    EXPECT_EQ(group.code, 0);
    EXPECT_NE(group.out.find("cipher restore USER_ID CIPHER_ID"), std::string::npos);
}

// ---- The account lifecycle ------------------------------------------------------

TEST_F(CtlTest, PasswdReplacesTheCredentialsFromFiles) {
    const std::string id = make_user("ivy@example.com", "old-hash", 321, "old-key");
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
        ASSERT_EQ(vault_user_find_by_email("ivy@example.com", got, &kdf, hash, key), 0);
        EXPECT_EQ(got, id);
        EXPECT_EQ(hash, c.want_hash);
        EXPECT_EQ(key, c.want_key);
        EXPECT_EQ(kdf, c.want_kdf);
    }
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
    EXPECT_TRUE(users.out == a + "\tjo@example.com\n" + b + "\tkim@example.com\n" ||
                users.out == b + "\tkim@example.com\n" + a + "\tjo@example.com\n")
        << users.out;

    Result moved = ctl({"set-email", a, "Jo.New@example.com"});
    EXPECT_EQ(moved.out, "user " + a + " e-mail changed\n") << vt::describe(moved);
    EXPECT_EQ(ctl({"find", "jo@example.com"}).code, 1);
    EXPECT_EQ(member(ctl({"--json", "find", "jo.new@example.com"}).out, "user_id"), "\"" + a + "\"");
    Result listed = ctl({"--json", "users"});
    EXPECT_NE(listed.out.find("{\"id\":\"" + a + "\",\"email\":\"Jo.New@example.com\"}"), std::string::npos)
        << listed.out;

    Result r0 = ctl({"--json", "revision", a});
    ASSERT_EQ(r0.code, 0) << vt::describe(r0);
    const std::string rev0 = member(r0.out, "revision");
    save_cipher(a, "{\"id\":\"c1\"}");
    save_cipher(a, "{\"id\":\"c2\",\"x\":1}");
    ASSERT_EQ(ctl({"cipher", "delete", a, "c2"}).code, 0);
    Result r1 = ctl({"revision", a});
    EXPECT_GT(std::stoll(r1.out), std::stoll(rev0));
    EXPECT_EQ(r1.out, member(ctl({"--json", "revision", a}).out, "revision") + "\n");

    Result live = ctl({"ciphers", a});
    ASSERT_EQ(live.code, 0) << vt::describe(live);
    EXPECT_EQ(live.out.rfind("c1\t11\t20", 0), 0u) << live.out;
    EXPECT_EQ(live.out.size(), 27u) << live.out;  // one line: id, bytes, time
    Result trash = ctl({"--json", "ciphers", a, "--trash"});
    EXPECT_EQ(trash.out.rfind("[{\"id\":\"c2\",\"bytes\":17,\"modified\":\"20", 0), 0u) << trash.out;

    Result keep = ctl({"purge-trash", "--all", "--older-than", "1"});
    // One line per user, then the total.
    EXPECT_EQ(keep.out.size(), 2 * 39 + 25) << vt::describe(keep);
    EXPECT_NE(keep.out.find(a + "\t0\n"), std::string::npos);
    EXPECT_NE(keep.out.find(b + "\t0\n"), std::string::npos);
    EXPECT_EQ(keep.out.substr(keep.out.size() - 25), "purged 0 trashed ciphers\n");
    Result purge = ctl({"--json", "purge-trash", a, "--older-than", "0"});
    EXPECT_EQ(purge.out, "{\"purged\":1,\"users\":[{\"user_id\":\"" + a + "\",\"purged\":1}]}\n")
        << vt::describe(purge);
    EXPECT_EQ(vt::names(user_dir(a) / "trash"), std::set<std::string>{});

    Result gone = ctl({"delete-user", a, "--yes"});
    EXPECT_EQ(gone.out, "user " + a + " deleted\n") << vt::describe(gone);
    EXPECT_FALSE(fs::exists(user_dir(a)));
    EXPECT_EQ(ctl({"users"}).out, b + "\tkim@example.com\n");
    EXPECT_EQ(ctl({"register", "jo.new@example.com"}).code, 0);
}

TEST_F(CtlTest, LifecycleCommandFailures) {
    const std::string id = make_user("lee@example.com");
    make_user("taken@example.com");
    vt::spit(base_ / "h", "h");
    const std::string hf = (base_ / "h").string();
    const std::string usage_tail = "(see 'vaultctl --help')\n";
    const std::string passwd_usage =
        "usage: vaultctl [--root DIR] passwd [--kdf-iterations N] [--hash-file F] [--key-file F] USER_ID\n";
    const std::string purge_usage = "usage: vaultctl [--root DIR] purge-trash [--all] [--older-than DAYS] [USER_ID]\n";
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
         "vaultctl: passwd: --kdf-iterations takes a whole number from 0 to 4294967295\n" + passwd_usage +
             usage_tail},
        {{"set-email", id, "TAKEN@example.com"}, 1, "vaultctl: set_email: email already registered\n"},
        {{"set-email", "nobody", "x@example.com"}, 1, "vaultctl: set-email: no such user: nobody\n"},
        {{"set-email", id, ""}, 2, "vaultctl: set_email: empty email\n"},
        {{"delete-user", id}, 2,
         "vaultctl: delete-user: deleting a user and all its data needs --yes\nusage: vaultctl [--root DIR] "
         "delete-user [--yes] USER_ID\n" + usage_tail},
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
    const std::string profile = vt::slurp(user_dir(id) / "profile.json");
    for (const auto &c : cases) {
        std::string line;
        for (auto &a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        Result r = ctl(c.args);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(vt::slurp(user_dir(id) / "profile.json"), profile);
    EXPECT_TRUE(fs::exists(user_dir(id)));
}

}  // namespace
