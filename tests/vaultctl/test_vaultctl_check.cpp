// `vaultctl check` on a clean store and on each kind of damage it reports,
// and `check --remove-stale-temp`, which removes only old temporary files.
#include "run.h"
#include "common/json_doc.h"

#include <yyjson.h>

#include <algorithm>
#include <functional>
#include <sys/socket.h>
#include <sys/un.h>

namespace {

using vt::Result;
namespace fs = std::filesystem;

// Leaves a Unix socket file at path.
void make_socket(const fs::path &path) {
    // The braces zero the whole address, so the bytes after the path are defined when bind is
    // handed the full structure size.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Strictly less leaves room for the terminating zero that strcpy writes. A failed ASSERT
    // returns from this helper alone: the test is marked failed, but its caller carries on.
    ASSERT_LT(path.string().size(), sizeof addr.sun_path);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    std::strcpy(addr.sun_path, path.c_str());
    // Binding is what creates the file on disk, so no listen or connect is needed. It fails if the
    // path already exists.
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);
    // Closing the descriptor does not unlink the path; the socket file stays behind for the check
    // to find.
    close(fd);
}

// Two users, alice and bob, each with a cipher (c1, c2) and a folder; alice
// also has t1 in trash. `first` and `second` are their ids in listing order,
// the order the report follows.
class CheckTest : public vt::CtlTest {
public:
    // The damage table works on the fixture from outside its test body.
    using StoreTest::base_;
    using StoreTest::root_;
    using StoreTest::user_dir;

protected:
    // The base SetUp runs first because the users and ciphers are saved into the store it
    // prepares. The counts seen all through the tests come from here: three ciphers are saved and
    // one is deleted, which gives 2 ciphers and 1 in trash.
    void SetUp() override {
        CtlTest::SetUp();
        alice = make_user("alice@example.com");
        bob = make_user("bob@example.com");
        save_cipher(alice, "{\"id\":\"c1\",\"type\":1}");
        save_cipher(bob, "{\"id\":\"c2\",\"type\":1}");
        save_cipher(alice, "{\"id\":\"t1\",\"type\":2}");
        // t1 has to be saved before it can be deleted. The deletion leaves it in trash, where the
        // damage table later finds it as trash/t1.json.
        ASSERT_EQ(vault_cipher_delete(alice.c_str(), "t1", 0), 0);
        save_folder(alice, "{\"id\":\"f1\",\"name\":\"A\"}");
        save_folder(bob, "{\"id\":\"f2\",\"name\":\"B\"}");
        // The ids come from make_user and are not known beforehand, so expected reports that name
        // both users are put in order through these two rather than by assuming that alice sorts
        // first.
        first = std::min(alice, bob);
        second = std::max(alice, bob);
    }

    // The report of a damaged store; the store must be left as it was.
    Result check_unchanged(std::vector<std::string> args = {"check"}) {
        // Compares the whole store before and after the run. A difference is an EXPECT failure, so
        // the caller still gets the result and can show what was reported. Runs with
        // --remove-stale-temp must call ctl directly, as they are meant to change the store.
        auto before = vt::snapshot(root_);
        Result r = ctl(args);
        EXPECT_TRUE(vt::snapshot(root_) == before) << "check changed the store";
        return r;
    }

public:
    // `rel` must be a relative path: with std::filesystem, appending an absolute path would
    // replace the user directory instead of extending it.
    fs::path a(const std::string &rel) const { return user_dir(alice) / rel; }

    // These are public because the lambdas of the damage table reach them through a plain
    // CheckTest reference, and C++ does not let a test class derived from the fixture use
    // protected members that way.
    std::string alice, bob, first, second;
};

// Both reports are compared whole, so the wording, the order of the JSON keys and the final
// newline are all fixed by this test.
TEST_F(CheckTest, CleanStoreExitsZero) {
    Result r = check_unchanged();
    EXPECT_EQ(r.code, 0) << vt::describe(r);
    EXPECT_EQ(r.out, "summary: 2 users, 2 ciphers, 1 in trash; clean\n");
    EXPECT_EQ(r.err, "");

    // `ciphers` counts live ones without those in trash, and the two lists are present even when
    // empty.
    Result j = check_unchanged({"check", "--json"});
    EXPECT_EQ(j.code, 0);
    EXPECT_EQ(j.out, "{\"users\":2,\"ciphers\":2,\"trash\":1,\"problems\":[],\"removed\":[],\"clean\":true}\n");
}

// A store fresh from init, and one whose users use every kind of valid
// content, are clean too: nothing valid is taken for damage.
TEST_F(CheckTest, ValidOdditiesAreNotDamage) {
    // This cipher and the next one raise the live count from 2 to 4, so both must be stored under
    // names of their own. An array has no "id" that could differ from its file name.
    save_cipher(alice, "[1,2,3]");                        // any JSON root is a valid cipher
    save_cipher(alice, "{\"id\":\"" + std::string(36, 'z') + "\"}");
    vt::spit(a("notes.txt"), "operator notes");            // unknown entries of a user directory
    vt::spit(root_ / "users" / ".hidden", "x");             // dot names are never data
    // The content is broken JSON on purpose: if the leading dot did not exclude the file, it would
    // be reported as not parsing.
    vt::spit(a("ciphers/.partial.json"), "{");
    vt::spit(root_ / "users" / ".stamp", "1");              // the store's own files
    vt::spit(root_ / "users" / ".refresh", "1");
    // Lock files are fine as long as they are regular files; the damage table covers directories
    // and FIFOs in their place.
    vt::spit(root_ / "users" / ".lock", "");
    vt::spit(a(".lock"), "");
    Result r = check_unchanged();
    EXPECT_EQ(r.code, 0) << vt::describe(r);
    EXPECT_EQ(r.out, "summary: 2 users, 4 ciphers, 1 in trash; clean\n");

    // A second store beside the fixture's own, created by init and given no users. Zero users must
    // count as clean, not as something missing.
    fs::path fresh = base_ / "fresh";
    ASSERT_EQ(ctl_at(fresh, {"init", "--owner", vt::self()}).code, 0);
    Result f = ctl_at(fresh, {"check"});
    EXPECT_EQ(f.code, 0) << vt::describe(f);
    EXPECT_EQ(f.out, "summary: 0 users, 0 ciphers, 0 in trash; clean\n");
}

// Runs a table of damages. Each row spoils the store, compares the complete text report, and then
// puts the undamaged store back, so rows do not build on each other.
TEST_F(CheckTest, EachKindOfDamageIsReported) {
    struct Case {
        const char *name;
        // Damage and expected lines are functions of the fixture, not plain strings, because user
        // ids and directories are known only at run time.
        std::function<void(CheckTest &)> damage;
        std::function<std::string(CheckTest &)> lines;
        // The text after "summary: ", without the newline; the loop adds both. The problem count
        // in it has to match the number of problem lines the row expects.
        std::string summary;
    } cases[] = {
        {"user directory without profile.json",
         [](CheckTest &t) { fs::remove(t.a("profile.json")); },
         [](CheckTest &t) { return "users/" + t.alice + ": no profile.json\n"; },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"a symbolic link where the profile belongs",
         [](CheckTest &t) {
             // The real profile is removed first because create_symlink fails on an existing name.
             // The report prints the target stored in the link, so it does not matter whether that
             // file exists. Alice still counts as a user.
             fs::remove(t.a("profile.json"));
             fs::create_symlink("/etc/hostname", t.a("profile.json"));
         },
         [](CheckTest &t) { return "users/" + t.alice + "/profile.json: is a symbolic link to /etc/hostname\n"; },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"a symbolic link for the ciphers directory and for a cipher",
         [](CheckTest &t) {
             // The directory is moved out of the store and linked back, so c1 is still reachable
             // through the link. The expected count is 1 cipher: the link is not followed, c3.json
             // is not counted, and only bob's c2 is left.
             fs::rename(t.a("ciphers"), t.base_ / "elsewhere");
             fs::create_directory_symlink(t.base_ / "elsewhere", t.a("ciphers"));
             fs::create_symlink(t.user_dir(t.bob) / "ciphers" / "c2.json", t.user_dir(t.bob) / "ciphers" / "c3.json");
         },
         [](CheckTest &t) {
             std::string a = "users/" + t.alice + "/ciphers: is a symbolic link to " + (t.base_ / "elsewhere").string() + "\n";
             std::string b = "users/" + t.bob + "/ciphers/c3.json: is a symbolic link to " +
                             (t.user_dir(t.bob) / "ciphers" / "c2.json").string() + "\n";
             // One problem belongs to each user, so the two lines swap with the order of the ids.
             return t.first == t.alice ? a + b : b + a;
         },
         "2 users, 1 cipher, 1 in trash; 2 problems"},
        {"FIFOs and a socket where data files belong",
         [](CheckTest &t) {
             // mkfifo fails if the name exists, so the real list goes first. Opening a FIFO for
             // reading normally blocks until a writer appears; the check therefore has to look at
             // the file type before it opens anything, or this row would hang.
             fs::remove(t.a("folders.json"));
             ASSERT_EQ(mkfifo(t.a("folders.json").c_str(), 0600), 0);
             ASSERT_EQ(mkfifo(t.a("trash/t2.json").c_str(), 0600), 0);
             make_socket(t.a("ciphers/s.json"));
         },
         [](CheckTest &t) {
             // Within a user, problems of the directory's own files come before those in ciphers,
             // and those before trash. The odd files raise neither count, which stays at 2 and 1.
             std::string d = "users/" + t.alice;
             return d + "/folders.json: is a FIFO, not a regular file or directory\n" + d +
                    "/ciphers/s.json: is a socket, not a regular file or directory\n" + d +
                    "/trash/t2.json: is a FIFO, not a regular file or directory\n";
         },
         "2 users, 2 ciphers, 1 in trash; 3 problems"},
        {"lock and stamp files that are not regular files",
         [](CheckTest &t) {
             // fs::remove does not fail when the file is missing, so the row works whether or not
             // the lock has been created yet.
             fs::remove(t.root_ / "users" / ".lock");
             fs::create_directory(t.root_ / "users" / ".lock");
             ASSERT_EQ(mkfifo((t.root_ / "users" / ".stamp").c_str(), 0600), 0);
             fs::remove(t.a(".lock"));
             fs::create_directory(t.a(".lock"));
         },
         [](CheckTest &t) {
             // Problems directly under users/ come before those of a single user. A directory and
             // a FIFO get different wording, so both kinds are covered.
             return "users/.lock: is not a regular file\nusers/.stamp: is a FIFO, not a regular file or directory\n"
                    "users/" + t.alice + "/.lock: is not a regular file\n";
         },
         "2 users, 2 ciphers, 1 in trash; 3 problems"},
        {"no config.json", [](CheckTest &t) { fs::remove(t.root_ / "config.json"); },
         [](CheckTest &) { return std::string("config.json: missing\n"); }, "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"config.json that does not parse", [](CheckTest &t) { vt::spit(t.root_ / "config.json", "{\"title\":"); },
         [](CheckTest &) { return std::string("config.json: does not parse as JSON\n"); },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"config.json that is not an object", [](CheckTest &t) { vt::spit(t.root_ / "config.json", "[]"); },
         [](CheckTest &) { return std::string("config.json: is not a JSON object\n"); },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"a cipher whose id differs from its file name",
         [](CheckTest &t) {
             // One mismatch is a different id and the other differs only in letter case, T1
             // against t1, so the comparison must be case-sensitive. It applies to trash as well
             // as to live ciphers.
             vt::spit(t.a("ciphers/c1.json"), "{\"id\":\"c9\",\"type\":1}");
             vt::spit(t.a("trash/t1.json"), "{\"id\":\"T1\"}");
         },
         [](CheckTest &t) {
             std::string d = "users/" + t.alice;
             return d + "/ciphers/c1.json: \"id\" \"c9\" differs from the file name\n" + d +
                    "/trash/t1.json: \"id\" \"T1\" differs from the file name\n";
         },
         "2 users, 2 ciphers, 1 in trash; 2 problems"},
        {"user directory without folders.json",
         [](CheckTest &t) { fs::remove(t.a("folders.json")); },
         [](CheckTest &t) { return "users/" + t.alice + ": no folders.json\n"; },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"profile that does not parse",
         [](CheckTest &t) { vt::spit(t.a("profile.json"), "{\"email\":\"alice@example.com\","); },
         [](CheckTest &t) { return "users/" + t.alice + "/profile.json: does not parse as JSON\n"; },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"profile that is not an object",
         [](CheckTest &t) { vt::spit(t.a("profile.json"), "[\"alice@example.com\"]"); },
         [](CheckTest &t) { return "users/" + t.alice + "/profile.json: is not a JSON object\n"; },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"folder list that does not parse",
         [](CheckTest &t) { vt::spit(t.a("folders.json"), "[{\"id\":\"f1\"},]"); },
         [](CheckTest &t) { return "users/" + t.alice + "/folders.json: does not parse as JSON\n"; },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"folder list that is not a list",
         [](CheckTest &t) { vt::spit(t.a("folders.json"), "{}"); },
         [](CheckTest &t) { return "users/" + t.alice + "/folders.json: is not a JSON array\n"; },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"live and trashed ciphers that do not parse",
         [](CheckTest &t) {
             // One file is cut off and the other is empty; both count as not parsing. They are
             // still included in the totals, which stay at 2 and 1.
             vt::spit(t.a("ciphers/c1.json"), "{\"id\":\"c1\"");
             vt::spit(t.a("trash/t1.json"), "");
         },
         [](CheckTest &t) {
             return "users/" + t.alice + "/ciphers/c1.json: does not parse as JSON\nusers/" + t.alice +
                    "/trash/t1.json: does not parse as JSON\n";
         },
         "2 users, 2 ciphers, 1 in trash; 2 problems"},
        {"securityStamp that differs from the directory",
         [](CheckTest &t) {
             // Puts bob's id where the profile holds alice's own. If her id were not in the text,
             // find would return npos and replace would throw, so the row cannot pass without
             // having done its damage.
             std::string p = vt::slurp(t.a("profile.json"));
             p.replace(p.find(t.alice), t.alice.size(), t.bob);
             vt::spit(t.a("profile.json"), p);
         },
         [](CheckTest &t) {
             return "users/" + t.alice + "/profile.json: securityStamp \"" + t.bob +
                    "\" differs from the directory name\n";
         },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"two users with the same e-mail in another letter case",
         [](CheckTest &t) {
             fs::path p = t.user_dir(t.bob) / "profile.json";
             std::string s = vt::slurp(p);
             s.replace(s.find("bob@example.com"), 15, "ALICE@example.com");
             vt::spit(p, s);
         },
         [](CheckTest &t) {
             // The report spells the address as the first user in listing order has it. The pair
             // is a single problem with a single line, although two users are involved.
             std::string shown = t.first == t.alice ? "alice@example.com" : "ALICE@example.com";
             return "users: e-mail \"" + shown + "\" is registered 2 times: users/" + t.first + ", users/" +
                    t.second + "\n";
         },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"cipher file names that are not safe identifiers",
         [](CheckTest &t) {
             // Each name breaks the rule in its own way: a space, an extension in capitals,
             // another extension, and a dot inside the identifier. The last also contains ".tmp."
             // but must not be taken for a temporary file. The contents are valid JSON, so the
             // name is the sole problem, and none of these files is counted as a cipher.
             for (const char *n : {"bad name.json", "c9.JSON", "notes.txt", "x.tmp.y.json"})
                 vt::spit(t.a(std::string("ciphers/") + n), "{}");
             vt::spit(t.a("trash/a.b.json"), "{}");
         },
         [](CheckTest &t) {
             std::string d = "users/" + t.alice;
             const std::string m = ": name is not a safe identifier followed by \".json\"\n";
             return d + "/ciphers/bad name.json" + m + d + "/ciphers/c9.JSON" + m + d + "/ciphers/notes.txt" + m +
                    d + "/ciphers/x.tmp.y.json" + m + d + "/trash/a.b.json" + m;
         },
         "2 users, 2 ciphers, 1 in trash; 5 problems"},
        {"leftover temporary files with their age",
         [](CheckTest &t) {
             vt::spit(t.a("ciphers/c1.json.tmp.1700000000"), "{\"id\":\"c1\"}");
             // Ages are given in seconds and reported in whole minutes, rounded down: 7230 s is
             // 120.5 minutes, shown as 120. The extra 30 s puts the age mid-minute, so a run that
             // takes a few seconds does not move it to the next number. Aging follows writing
             // because a write renews the modification time.
             vt::age_file(t.a("ciphers/c1.json.tmp.1700000000"), 2 * 3600 + 30);
             vt::spit(t.a("profile.json.tmp.1700000001.3"), "{");
             vt::age_file(t.a("profile.json.tmp.1700000001.3"), 5 * 60 + 30);
             vt::spit(t.root_ / "config.json.tmp.1700000002", "");
             vt::age_file(t.root_ / "config.json.tmp.1700000002", 61 * 60 + 30);
         },
         [](CheckTest &t) {
             std::string d = "users/" + t.alice;
             // The store's root comes first, then the user's own directory, then its ciphers. Ages
             // stay in minutes even above an hour, as the 61 shows.
             return "config.json.tmp.1700000002: leftover temporary file, 61 minutes old\n" + d +
                    "/profile.json.tmp.1700000001.3: leftover temporary file, 5 minutes old\n" + d +
                    "/ciphers/c1.json.tmp.1700000000: leftover temporary file, 120 minutes old\n";
         },
         "2 users, 2 ciphers, 1 in trash; 3 problems"},
        {"the hidden directory of a registration killed midway",
         [](CheckTest &t) {
             const fs::path stage = t.root_ / "users" / ".0b5c1b4e-7a43-4d0e-9d11-2f6f1f0e8a21.tmp.1700000000";
             // The subdirectory is made before the aging, since adding an entry to a directory
             // renews its modification time. The leftover is not counted as a user: the summary
             // still says 2.
             fs::create_directories(stage / "ciphers");
             vt::age_file(stage, 30 * 60 + 30);
         },
         [](CheckTest &) {
             return std::string("users/.0b5c1b4e-7a43-4d0e-9d11-2f6f1f0e8a21.tmp.1700000000: leftover directory "
                                "of an interrupted registration, 30 minutes old\n");
         },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"the hidden directory of a deletion cut short",
         [](CheckTest &t) {
             // Same layout as the row before, with ".deleted." in the name instead of ".tmp.";
             // that part alone changes the wording from registration to deletion.
             const fs::path left = t.root_ / "users" / ".0b5c1b4e-7a43-4d0e-9d11-2f6f1f0e8a21.deleted.1700000000";
             fs::create_directories(left / "trash");
             vt::age_file(left, 90 * 60 + 30);
         },
         [](CheckTest &) {
             return std::string("users/.0b5c1b4e-7a43-4d0e-9d11-2f6f1f0e8a21.deleted.1700000000: leftover directory "
                                "of a deletion cut short (the user is deleted), 90 minutes old\n");
         },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"the directory a registration killed midway built in users/.store/new",
         [](CheckTest &t) {
             // create_directories also makes .store and new if they are not there. The same kind
             // of leftover as directly under users/ is expected, with the longer path in the
             // report.
             const fs::path stage = t.root_ / "users" / ".store" / "new" / ".0b5c1b4e.tmp.1700000000";
             fs::create_directories(stage / "ciphers");
             vt::age_file(stage, 30 * 60 + 30);
         },
         [](CheckTest &) {
             return std::string("users/.store/new/.0b5c1b4e.tmp.1700000000: leftover directory "
                                "of an interrupted registration, 30 minutes old\n");
         },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"a deletion cut short in users/.store/gone",
         [](CheckTest &t) {
             // The counterpart for deletions: the wording matches the row for a leftover directly
             // under users/, and 5430 s is again shown as 90 minutes.
             const fs::path left =
                 t.root_ / "users" / ".store" / "gone" / ".0b5c1b4e-7a43-4d0e-9d11-2f6f1f0e8a21.deleted.1700000000";
             fs::create_directories(left / "trash");
             vt::age_file(left, 90 * 60 + 30);
         },
         [](CheckTest &) {
             return std::string("users/.store/gone/.0b5c1b4e-7a43-4d0e-9d11-2f6f1f0e8a21.deleted.1700000000: "
                                "leftover directory of a deletion cut short (the user is deleted), 90 minutes old\n");
         },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"a file where a user directory belongs",
         [](CheckTest &t) { vt::spit(t.root_ / "users" / "stray", "{}"); },
         [](CheckTest &) { return std::string("users/stray: not a user directory\n"); },
         "2 users, 2 ciphers, 1 in trash; 1 problem"},
        {"user directory without ciphers and trash",
         [](CheckTest &t) {
             // Both directories go with their contents, so c1 and t1 leave the totals: 1 cipher
             // and 0 in trash. Each missing directory is a problem of its own.
             fs::remove_all(t.a("ciphers"));
             fs::remove_all(t.a("trash"));
         },
         [](CheckTest &t) {
             return "users/" + t.alice + ": no ciphers directory\nusers/" + t.alice + ": no trash directory\n";
         },
         "2 users, 1 cipher, 0 in trash; 2 problems"},
        {"user directory whose name is not a safe identifier",
         [](CheckTest &t) { fs::create_directory(t.root_ / "users" / "not.safe"); },
         [](CheckTest &) {
             // A bad name does not stop the check from looking inside. The directory counts as a
             // third user, and the empty directory adds four missing entries to the name itself,
             // which makes 5 problems.
             return std::string(
                 "users/not.safe: directory name is not a safe identifier\nusers/not.safe: no profile.json\n"
                 "users/not.safe: no folders.json\nusers/not.safe: no ciphers directory\n"
                 "users/not.safe: no trash directory\n");
         },
         "3 users, 2 ciphers, 1 in trash; 5 problems"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy of the clean store per case.
        fs::path saved = base_ / "clean";
        // The rename at the end of a row normally leaves no copy here. Removing it anyway matters
        // because fs::copy, with these options, fails on files that already exist.
        fs::remove_all(saved);
        fs::copy(root_, saved, fs::copy_options::recursive);
        c.damage(*this);
        // The damage on the disk may go into a directory the listing orders
        // before or after the others; the lines follow the listing.
        Result r = check_unchanged();
        // Exit code 1 means that problems were found. The report still goes to standard output and
        // standard error stays empty, so damage is not treated as a failure of the command.
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(r.out, c.lines(*this) + "summary: " + c.summary + "\n");
        EXPECT_EQ(r.err, "");
        // The damaged store has to go first, because a directory cannot be renamed onto one that
        // is not empty. remove_all deletes symbolic links without following them, so their targets
        // survive. The copy returns under the same path, which keeps root_ and the user ids valid
        // for the next row.
        fs::remove_all(root_);
        fs::rename(saved, root_);
    }
}

// File names are bytes: the JSON report stays valid JSON (strict UTF-8)
// whatever bytes a name holds, each invalid one replaced.
TEST_F(CheckTest, JsonReportOfNamesThatAreNotUtf8Parses) {
    // Bytes that cannot start a sequence, an overlong form, an encoded surrogate and a value
    // beyond U+10FFFF. All five are present at once, so the list must hold five problems even
    // though names may look alike after replacement.
    const std::string names[] = {"\xf8\x80\x80", "\xff", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const std::string &n : names) vt::spit(a("ciphers/" + n + ".json"), "{}");
    // The option stands before the command here and after it in the clean store test; both orders
    // have to work.
    Result r = check_unchanged({"--json", "check"});
    EXPECT_EQ(r.code, 1);
    const vt::Json doc(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ(yyjson_arr_size(yyjson_obj_get(doc.root(), "problems")), std::size(names));
}

// Each byte of a name is shown as it is where it belongs to a well-formed
// UTF-8 sequence and replaced where it does not: "\ufffd" in the JSON
// report, "\x.." in the text one, the sequence's bytes one by one. A C1
// control is escaped in both. The table's edges are those of the sequence
// rule: the first and last lead bytes, the overlong and surrogate bounds.
TEST_F(CheckTest, NamesKeepWellFormedSequencesAndReplaceEveryOtherByte) {
    // Six literal characters, a backslash and "ufffd", as they appear in the raw report, not the
    // decoded replacement character.
    const std::string kBad = "\\ufffd";
    struct Case {
        const char *what, *bytes;
        // Both are compared with raw output. For "\xe2\x82" the next byte is the dot of ".json",
        // which cannot continue the sequence, so both bytes are replaced singly and the dot is
        // kept.
        std::string json, text;
    } cases[] = {
        {"two-byte letter", "\xc3\xa9", "\xc3\xa9", "\xc3\xa9"},
        {"C1 control", "\xc2\x9b", "\\u009b", "\\u009b"},
        {"last two-byte form", "\xdf\xbf", "\xdf\xbf", "\xdf\xbf"},
        {"first three-byte form", "\xe0\xa0\x80", "\xe0\xa0\x80", "\xe0\xa0\x80"},
        {"last code point below the surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        {"first four-byte form", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
        {"last code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        {"lone continuation byte", "\x80", kBad, "\\x80"},
        {"overlong two-byte form", "\xc1\xbf", kBad + kBad, "\\xc1\\xbf"},
        {"overlong three-byte form", "\xe0\x9f\xbf", kBad + kBad + kBad, "\\xe0\\x9f\\xbf"},
        {"encoded surrogate", "\xed\xa0\x80", kBad + kBad + kBad, "\\xed\\xa0\\x80"},
        {"overlong four-byte form", "\xf0\x8f\xbf\xbf", kBad + kBad + kBad + kBad, "\\xf0\\x8f\\xbf\\xbf"},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", kBad + kBad + kBad + kBad, "\\xf4\\x90\\x80\\x80"},
        {"no lead byte", "\xf5\x80\x80\x80", kBad + kBad + kBad + kBad, "\\xf5\\x80\\x80\\x80"},
        {"sequence broken off", "\xe2\x82", kBad + kBad, "\\xe2\\x82"},
        {"a well-formed one after a bad byte", "\xff\xc3\xa9", kBad + "\xc3\xa9", "\\xff\xc3\xa9"},
    };
    const std::string dir = "users/" + alice + "/ciphers/";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = a("ciphers/" + std::string(c.bytes) + ".json");
        vt::spit(file, "{}");
        Result j = check_unchanged({"--json", "check"});
        EXPECT_EQ(j.code, 1);
        // Searching for the exact key, colon and quotes ties the match to the path field and
        // requires JSON without spaces. The parse below then shows that the report as a whole is
        // still valid.
        EXPECT_NE(j.out.find("\"path\":\"" + dir + c.json + ".json\""), std::string::npos) << j.out;
        EXPECT_TRUE(vt::Json(j.out)) << j.out;
        Result t = check_unchanged();
        EXPECT_EQ(t.code, 1);
        EXPECT_EQ(t.out, dir + c.text + ".json: name is not a safe identifier followed by \".json\"\n" +
                             "summary: 2 users, 2 ciphers, 1 in trash; 1 problem\n");
        // Without this the next case would find two bad names, and the text comparison, which
        // expects one problem, would fail.
        fs::remove(file);
    }
}

TEST_F(CheckTest, JsonReportNamesKindPathAndAge) {
    fs::remove(a("folders.json"));
    // The file is empty and its suffix is a short number; it must still be recognised as temporary
    // by its name.
    vt::spit(a("ciphers/c1.json.tmp.42"), "");
    vt::age_file(a("ciphers/c1.json.tmp.42"), 600);
    Result r = check_unchanged({"--json", "check"});
    EXPECT_EQ(r.code, 1);
    yyjson_doc *doc = yyjson_read(r.out.data(), r.out.size(), 0);
    ASSERT_NE(doc, nullptr) << r.out;
    yyjson_val *root = yyjson_doc_get_root(doc);
    EXPECT_FALSE(yyjson_get_bool(yyjson_obj_get(root, "clean")));
    EXPECT_EQ(yyjson_get_int(yyjson_obj_get(root, "users")), 2);
    yyjson_val *problems = yyjson_obj_get(root, "problems");
    ASSERT_EQ(yyjson_arr_size(problems), 2u);
    // The missing folder list is a problem of the user directory, so it comes before anything
    // inside ciphers.
    yyjson_val *p0 = yyjson_arr_get(problems, 0), *p1 = yyjson_arr_get(problems, 1);
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(p0, "kind")), "no_folders");
    EXPECT_EQ(yyjson_get_str(yyjson_obj_get(p0, "path")), "users/" + alice);
    // yyjson_obj_get returns null for an absent key: age_seconds is left out, not set to zero,
    // where there is no leftover to date.
    EXPECT_EQ(yyjson_obj_get(p0, "age_seconds"), nullptr);
    EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(p1, "kind")), "temp_file");
    EXPECT_EQ(yyjson_get_str(yyjson_obj_get(p1, "path")), "users/" + alice + "/ciphers/c1.json.tmp.42");
    int64_t age = yyjson_get_sint(yyjson_obj_get(p1, "age_seconds"));
    // The age keeps growing while the test runs, so it is checked as a range instead of an exact
    // value.
    EXPECT_GE(age, 600);
    EXPECT_LT(age, 600 + 3600);  // the file's own age, not the epoch
    // The values read above point into the document, so it is freed after the last of them is
    // used.
    yyjson_doc_free(doc);
}

// An old staging directory of an interrupted registration, or what a
// deletion cut short left, goes with what it holds, while a younger one is
// only reported.
TEST_F(CheckTest, RemoveStaleTempRemovesAnOldRegistrationStagingDirectory) {
    for (const char *name : {".0b5c1b4e-7a43-4d0e-9d11-2f6f1f0e8a21.tmp.1700000000",
                             ".0b5c1b4e-7a43-4d0e-9d11-2f6f1f0e8a21.deleted.1700000000.2",
                             ".store/new/.0b5c1b4e.tmp.1700000000",
                             ".store/gone/.0b5c1b4e-7a43-4d0e-9d11-2f6f1f0e8a21.deleted.1700000000"}) {
        SCOPED_TRACE(name);
        const fs::path stage = root_ / "users" / name;
        fs::create_directories(stage / "ciphers");
        // A file and a subdirectory inside make a plain rmdir fail, so the removal has to be
        // recursive. The aging comes last because these writes renew the directory's time.
        vt::spit(stage / "profile.json", "{}");
        vt::age_file(stage, 2 * 3600);
        // The directory is 120 minutes old: below the limit of 1000, so it stays and is reported
        // with exit code 1, and above the 60 of the second run, which removes it.
        Result young = ctl({"check", "--remove-stale-temp", "1000"});
        EXPECT_EQ(young.code, 1) << vt::describe(young);
        EXPECT_TRUE(fs::exists(stage));
        Result old = ctl({"check", "--remove-stale-temp", "60"});
        // A leftover that was removed no longer counts as a problem, so the same command that
        // found it exits with 0.
        EXPECT_EQ(old.code, 0) << vt::describe(old);
        EXPECT_FALSE(fs::exists(stage));
        EXPECT_NE(old.out.find("removed users/" + std::string(name) + ": "), std::string::npos) << old.out;
    }
}

// Only temporary files older than the limit go; everything else, including
// names that merely contain ".tmp.", stays.
TEST_F(CheckTest, RemoveStaleTempRemovesOnlyOldTemporaryFiles) {
    struct File {
        fs::path path;
        // In seconds, while the option takes minutes.
        long age;
    };
    // About 10, 90, 180 and 1500 minutes old, spread over the store's root, the user directory and
    // ciphers. The order matters: the `removed` lists refer to these files by position.
    const std::vector<File> temps = {
        {a("ciphers/c1.json.tmp.1700000000"), 10 * 60 + 30},
        {a("ciphers/c9.json.tmp.1700000000.2"), 90 * 60 + 30},
        {a("folders.json.tmp.1700000100"), 3 * 3600 + 30},
        {root_ / "config.json.tmp.1700000200", 25 * 3600},
    };
    const std::vector<File> others = {
        {a("notes.tmp.txt"), 5 * 3600},                  // not a temporary file's name
        {a("ciphers/c1.json"), 5 * 3600},                 // data, however old
        {a("trash/t1.json"), 5 * 3600},
    };
    struct Case {
        const char *minutes;
        // Must have as many entries as `temps`, in the same order. With a limit of 60 the first
        // file, 10 minutes old, stays and the other three go.
        std::vector<bool> removed;  // per temporary file
    } cases[] = {
        {"100000", {false, false, false, false}},
        {"60", {false, true, true, true}},
        {"0", {true, true, true, true}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("--remove-stale-temp ") + c.minutes);
        for (const auto &f : temps) {
            // Each case writes all the files anew, since the case before may have removed them,
            // and then ages them because writing resets the time.
            vt::spit(f.path, "partial");
            vt::age_file(f.path, f.age);
        }
        for (const auto &f : others) {
            // Writes only what is missing, so c1.json and t1.json keep their real content.
            // Overwriting them with "keep" would make them unparsable and add problems to the
            // count.
            if (!fs::exists(f.path)) vt::spit(f.path, "keep");
            vt::age_file(f.path, f.age);
        }
        std::map<fs::path, std::string> kept;
        for (const auto &f : others) kept[f.path] = vt::slurp(f.path);

        Result r = ctl({"check", "--remove-stale-temp", c.minutes});
        // Files that stay are still reported, so their number is both the expected problem count
        // and what decides the exit code.
        std::size_t left = std::count(c.removed.begin(), c.removed.end(), false);
        EXPECT_EQ(r.code, left ? 1 : 0) << vt::describe(r);
        std::size_t gone = temps.size() - left;
        for (std::size_t i = 0; i < temps.size(); ++i) {
            SCOPED_TRACE(temps[i].path.string());
            EXPECT_EQ(fs::exists(temps[i].path), !c.removed[i]);
            // The report names files relative to the store's root, so the path is cut the same way
            // before searching.
            std::string rel = fs::relative(temps[i].path, root_).string();
            bool reported_removed = r.out.find("removed " + rel + ": ") != std::string::npos;
            EXPECT_EQ(reported_removed, c.removed[i]);
        }
        for (const auto &f : others) EXPECT_EQ(vt::slurp(f.path), kept[f.path]) << f.path;
        std::string tail = gone ? "; removed " + std::to_string(gone) +
                                      (gone == 1 ? " temporary file" : " temporary files")
                                : "";
        // With a limit of 60 the summary ends in "1 problem; removed 3 temporary files"; with 0 it
        // ends in "clean; removed 4 temporary files". When nothing is removed the second part is
        // left out altogether.
        std::string state = left ? std::to_string(left) + (left == 1 ? " problem" : " problems") : "clean";
        EXPECT_NE(r.out.find("summary: 2 users, 2 ciphers, 1 in trash; " + state + tail + "\n"), std::string::npos)
            << r.out;
        // Clears the files this case left in place; fs::remove does not fail on those already
        // gone.
        for (const auto &f : temps) fs::remove(f.path);
    }
}

}  // namespace
