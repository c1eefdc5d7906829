// The error channel's three parts: each failure's message, its class and
// the errno behind it are recorded together, per thread, and follow the
// message's rules (a success clears none of them).
#include "support.h"
#include "common/no_root.h"

#include <thread>

namespace vt {
namespace {

// A copy of the calling thread's error state at one moment. The message is held as a std::string,
// so later calls that record something else cannot change a snapshot already taken.
struct Outcome {
    std::string message;
    int32_t code;
    int32_t err;
};

// Reads the three parts through their separate getters, on whichever thread runs it. Take the
// snapshot right after the call under test, because another failing call on the same thread would
// replace what it is meant to capture.
Outcome last() {
    return {vault_storage_last_error(), vault_storage_last_error_code(), vault_storage_last_errno()};
}

// Adds nothing to StoreTest; it gives these tests a suite name of their own while they keep the
// fixture's store, paths and helpers.
class ErrorCodeTest : public StoreTest {};

TEST_F(ErrorCodeTest, NothingRecordedOnANewThread) {
    // Starts with an empty message, so the "OK" expected below can only have come from the getter
    // on the new thread.
    Outcome seen{};
    // The test's own thread may already have a failure recorded, so only a fresh thread shows the
    // initial state. The join comes before the checks, which makes the thread's write to seen
    // complete and visible here.
    std::thread([&] { seen = last(); }).join();
    EXPECT_EQ(seen.message, "OK");
    EXPECT_EQ(seen.code, VAULT_E_NONE);
    EXPECT_EQ(seen.err, 0);
}

// Each operation's failures with the class a program branches on; the
// message stays the operation's own text.
TEST_F(ErrorCodeTest, EachFailureCarriesItsClass) {
    // The duplicate e-mail case below registers this address again in upper case, so it also
    // relies on the store treating the two spellings as the same address.
    const std::string uid = make_user("codes@example.com");
    char cid[VAULT_ID_BUFFER_SIZE];
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c1"})", cid), 0) << last_error();
    // An unfinished array makes the stored folder list unparsable for the two corrupt-list cases.
    // The "folder not JSON" case runs against the same broken list and still expects "invalid
    // json", so a bad argument must be reported ahead of a bad file.
    spit(user_dir(uid) / "folders.json", "[1,");
    // A well-formed id that belongs to no user. It gets past the id check, so the calls fail on
    // the lookup with VAULT_E_NOT_FOUND and not with VAULT_E_BAD_ID.
    const std::string ghost = "00000000-0000-4000-8000-000000000000";

    struct Case {
        const char *name;
        // Return values are dropped here; this table checks what the call leaves in the error
        // channel.
        std::function<void()> call;
        // Null means the text is not compared, as for the save into a missing user, where only the
        // class and errno are pinned.
        const char *message;
        int32_t code;
        // Independent of the class: a missing cipher and an unlock without a lock are both
        // VAULT_E_NOT_FOUND, but the first has ENOENT behind it and the second has 0.
        int32_t err;
    };
    // The lambdas capture uid and ghost by reference, so the table must not outlive this test
    // body. The 9000-character string is a temporary that lives until the end of the call it is
    // passed to, which is long enough for its c_str().
    const Case cases[] = {
        {"unsafe user id", [&] { vault_cipher_get("../x", "c1"); }, "cipher_get: bad id",
         VAULT_E_BAD_ID, 0},
        {"unsafe cipher id", [&] { vault_cipher_delete(uid.c_str(), "a/b", 0); },
         "cipher_delete: bad id", VAULT_E_BAD_ID, 0},
        {"missing cipher", [&] { vault_cipher_get(uid.c_str(), "nope"); }, "cipher_get: not found",
         VAULT_E_NOT_FOUND, ENOENT},
        {"missing trash entry", [&] { vault_cipher_restore_from_trash(uid.c_str(), "nope"); },
         "restore: not in trash", VAULT_E_NOT_FOUND, ENOENT},
        {"missing profile", [&] { vault_user_get_profile_json(ghost.c_str()); },
         "profile: not found", VAULT_E_NOT_FOUND, ENOENT},
        {"missing user's sync", [&] { vault_sync_generate_json(ghost.c_str()); },
         "sync: user not found", VAULT_E_NOT_FOUND, ENOENT},
        {"duplicate e-mail", [&] { vault_user_create("CODES@example.com", "h", 1, "k", nullptr); },
         "create: email already registered", VAULT_E_EXISTS, 0},
        {"empty e-mail", [&] { vault_user_exists(""); }, "exists: empty email", VAULT_E_INVALID, 0},
        {"cipher not JSON", [&] { vault_cipher_save(uid.c_str(), "{", nullptr); },
         "cipher_save: invalid json", VAULT_E_INVALID, 0},
        {"folder not JSON", [&] { vault_folder_save(uid.c_str(), "[", nullptr); },
         "folder_save: invalid json", VAULT_E_INVALID, 0},
        {"profile too large",
         [&] { vault_user_create("big@example.com", std::string(9000, 'h').c_str(), 1, "k", nullptr); },
         "create: profile too large", VAULT_E_TOO_LARGE, 0},
        {"corrupt folder list", [&] { vault_folder_save(uid.c_str(), R"({"name":"n"})", nullptr); },
         "folder_save: corrupt folders.json", VAULT_E_CORRUPT, 0},
        {"corrupt folder list, delete", [&] { vault_folder_delete(uid.c_str(), "f1"); },
         "folder_delete: corrupt", VAULT_E_CORRUPT, 0},
        {"save into a missing user", [&] { vault_cipher_save(ghost.c_str(), "{}", nullptr); },
         nullptr, VAULT_E_NOT_FOUND, ENOENT},
        {"unlock not held", [&] { vault_user_unlock(uid.c_str()); }, "unlock: not held",
         VAULT_E_NOT_FOUND, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Puts a known state in place first: text "marker", class VAULT_E_IO, errno 0. No entry
        // expects VAULT_E_IO, so a call that recorded nothing shows up as a wrong class and cannot
        // pass on the previous entry's leftovers.
        vs_error("%s", "marker");
        c.call();
        Outcome o = last();
        // The guard is needed as well as convenient, since comparing a std::string with a null
        // char pointer is undefined behaviour.
        if (c.message) {
            EXPECT_EQ(o.message, c.message);
        }
        // The recorded message is printed on a mismatch, because it tells which failure really
        // took place.
        EXPECT_EQ(o.code, c.code) << o.message;
        EXPECT_EQ(o.err, c.err) << o.message;
    }
}

// Without a root the messages stay as they are ("bad user id" for several
// operations), and the class says what really happened.
TEST_F(ErrorCodeTest, MissingRootIsNotInitializedWhateverTheMessage) {
    // Forgets the root that the fixture set up, so the refusals below come from the missing root.
    // The ids passed on name nothing this test has created.
    vault_storage_cleanup();
    expect_no_root_refusals("u1", "c1");
}

// A success leaves the last failure's three parts as they were.
TEST_F(ErrorCodeTest, SuccessClearsNothing) {
    const std::string uid = make_user();
    // Makes the failure that has to survive. It is an ASSERT because the comparison at the end
    // proves nothing unless a failure was recorded first.
    ASSERT_EQ(vault_cipher_get(uid.c_str(), "nope"), nullptr);
    const Outcome before = last();
    // One successful write and one successful read follow the failure. Both are ASSERTs, since a
    // failure in either would rightly replace the recorded parts and make the comparison below
    // misleading.
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"ok"})", nullptr), 0);
    ASSERT_NE(vault_sync_generate_json(uid.c_str()), nullptr);
    const Outcome after = last();
    EXPECT_EQ(after.message, before.message);
    EXPECT_EQ(after.code, before.code);
    EXPECT_EQ(after.err, before.err);
}

// The file primitives classify by the system's reason.
TEST_F(ErrorCodeTest, FilePrimitivesClassifyByErrno) {
    char *buf = nullptr;
    uint64_t len = 0;
    // A path under base_ that is not created, so the read fails because the file does not exist.
    const std::string missing = (base_ / "missing").string();
    EXPECT_EQ(vs_read_file(missing.c_str(), &buf, &len), -1);
    EXPECT_EQ(last().code, VAULT_E_NOT_FOUND);
    EXPECT_EQ(last().err, ENOENT);

    // The path exists but cannot be read as a file, so the class is VAULT_E_IO. This keeps "not
    // there" apart from "there but unreadable" for a caller that branches on the class.
    EXPECT_EQ(vs_read_file(base_.c_str(), &buf, &len), -1);  // a directory
    EXPECT_EQ(last().code, VAULT_E_IO);
    EXPECT_EQ(last().err, EISDIR);

    // Uses config.json, a plain file, as if it were a parent directory, which the system refuses
    // with ENOTDIR.
    const std::string under_file = (root_ / "config.json" / "x").string();
    EXPECT_EQ(vs_mkdir(under_file.c_str()), -1);
    // ENOTDIR falls into the same class as ENOENT, as nothing can exist at such a path. Only the
    // errno on the next line tells the two apart.
    EXPECT_EQ(last().code, VAULT_E_NOT_FOUND);
    EXPECT_EQ(last().err, ENOTDIR);

    // The parent directory is absent and the write is expected to fail, so vs_atomic_write must
    // not be changed to create missing parents without changing this check.
    EXPECT_EQ(vs_atomic_write((root_ / "no-such-dir" / "f").c_str(), "x", 1), -1);
    EXPECT_EQ(last().code, VAULT_E_NOT_FOUND);
    EXPECT_EQ(last().err, ENOENT);
}

// The three parts are the calling thread's own.
TEST_F(ErrorCodeTest, PerThread) {
    const std::string uid = make_user();
    // This thread fails first, with VAULT_E_NOT_FOUND and ENOENT. The other thread then fails with
    // a different class, so shared storage would show up below as VAULT_E_INVALID on this thread.
    ASSERT_EQ(vault_cipher_get(uid.c_str(), "nope"), nullptr);
    Outcome other{};
    std::thread([&] {
        vault_cipher_save(uid.c_str(), "{", nullptr);
        // The snapshot must be taken inside the thread, because its error state cannot be read
        // from outside or after it ends.
        other = last();
    }).join();
    EXPECT_EQ(other.code, VAULT_E_INVALID);
    EXPECT_EQ(last().message, "cipher_get: not found");
    EXPECT_EQ(last().code, VAULT_E_NOT_FOUND);
    EXPECT_EQ(last().err, ENOENT);
}

// A message recorded through the exported recorder is an I/O class with no
// errno; the class of the failure before it does not linger.
TEST_F(ErrorCodeTest, ExportedRecorderSetsAllThree) {
    ASSERT_EQ(vault_cipher_get("u1", "nope"), nullptr);
    // Confirms that a non-zero errno is in place. Without it, the zero expected after vs_error
    // would not show that the recorder resets the errno.
    ASSERT_EQ(last().err, ENOENT);
    // The format is expanded printf-style before it is stored: "%d" with 7 gives "host says 7".
    vs_error("host says %d", 7);
    EXPECT_EQ(last().message, "host says 7");
    EXPECT_EQ(last().code, VAULT_E_IO);
    EXPECT_EQ(last().err, 0);
}

// Every soft outcome and every failure of every exported function sets the
// code and the errno of that call, never leaving an earlier call's: each is
// provoked after failures of other classes (one with an errno, one
// without). The outcomes specified to record no message leave the earlier
// message as it was, and say so by their code alone.
TEST_F(ErrorCodeTest, EveryOutcomeSetsItsOwnCodeAndErrno) {
    const std::string uid = make_user("taken@example.com");
    // A second user, needed by the "set_email: taken" case, which tries to move this one to the
    // first user's address.
    const std::string other = make_user("other@example.com");
    const std::string ghost = "00000000-0000-4000-8000-000000000000";
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c1"})", nullptr), 0) << last_error();
    // Ten bytes over VAULT_CIPHER_MAX, written straight to disk. The content is not JSON either,
    // so the expected VAULT_E_TOO_LARGE also shows that size is judged before the content matters.
    spit(user_dir(uid) / "ciphers" / "big.json", std::string(VAULT_CIPHER_MAX + 10, 'x'));
    const std::string missing = (base_ / "missing").string();
    const std::string under_file = (root_ / "config.json" / "x").string();
    const std::string root = root_.string();
    // Out-parameters shared by the lambdas of both tables below. The calls that receive them are
    // all expected to fail, so the test has nothing to free.
    char *text = nullptr;
    size_t len = 0;
    uint64_t len64 = 0;

    // The failures made first, each of a class of its own.
    struct Earlier {
        const char *name;
        std::function<void()> make;
        // What the failure must leave behind. The loop checks its code right after the failure and
        // its message once the root has been set up again.
        Outcome expect;
    };
    // Three distinct classes, so a case shares its class with at most one of them and is still run
    // after at least two others. The third entry drops the root, which the loop has to restore.
    // The directory entry also fixes the system's error wording.
    const Earlier earlier[] = {
        {"duplicate registration", [] { vault_user_create("taken@example.com", "h", 1, "k", nullptr); },
         {"create: email already registered", VAULT_E_EXISTS, 0}},
        {"a directory read as a file", [&] { vs_read_file(root.c_str(), &text, &len64); },
         {"read failed: " + root + " (Is a directory)", VAULT_E_IO, EISDIR}},
        {"no root", [] { vault_storage_cleanup(); vault_user_exists("a@b"); },
         {"not initialized", VAULT_E_NOT_INITIALIZED, 0}},
    };

    // Recognised by being a null pointer, not by its text, which keeps it distinct from the empty
    // string used for "any message of the call's own".
    constexpr const char *kKept = nullptr;  // the message stays the earlier one
    struct Case {
        const char *name;
        std::function<void()> call;
        const char *message;  // kKept, or "" for any message of the call's own
        int32_t code;
        int32_t err;
        // The default lets an entry leave the flag out; only the calls that must meet a missing
        // root set it.
        bool no_root = false;  // called after the root was forgotten
    };
    // Each entry runs two or three times, so it has to fail the same way every time and leave the
    // stored data as it was. Compare the errno of "cipher_delete: not found" and "folder_delete:
    // not found": a cipher is a file of its own, so ENOENT lies behind the first, while a folder
    // is an entry inside folders.json and gives 0.
    const Case cases[] = {
        {"init: empty root", [] { vault_storage_init(""); }, "init: empty root", VAULT_E_INVALID, 0},
        {"init: root under a file", [&] { vault_storage_init(under_file.c_str()); }, "", VAULT_E_NOT_FOUND, ENOTDIR},
        {"exists: empty", [] { vault_user_exists(""); }, "exists: empty email", VAULT_E_INVALID, 0},
        {"exists: no root", [] { vault_user_exists("a@b"); }, "not initialized", VAULT_E_NOT_INITIALIZED, 0, true},
        {"find_by_email: not found",
         [] { vault_user_find_by_email("nobody@example.com", nullptr, nullptr, nullptr, nullptr); }, kKept,
         VAULT_E_NOT_FOUND, 0},
        {"find_by_email: empty", [] { vault_user_find_by_email("", nullptr, nullptr, nullptr, nullptr); },
         "find_by_email: empty email", VAULT_E_INVALID, 0},
        {"find_by_email: no root", [] { vault_user_find_by_email("a@b", nullptr, nullptr, nullptr, nullptr); },
         "not initialized", VAULT_E_NOT_INITIALIZED, 0, true},
        {"create: taken", [] { vault_user_create("TAKEN@example.com", "h", 1, "k", nullptr); },
         "create: email already registered", VAULT_E_EXISTS, 0},
        {"create: empty", [] { vault_user_create("", "h", 1, "k", nullptr); }, "create: empty email",
         VAULT_E_INVALID, 0},
        {"create: invalid utf-8", [] { vault_user_create("x@example.com", "\xff", 1, "k", nullptr); },
         "create: invalid utf-8", VAULT_E_INVALID, 0},
        {"create: too large",
         [] { vault_user_create("y@example.com", std::string(9000, 'h').c_str(), 1, "k", nullptr); },
         "create: profile too large", VAULT_E_TOO_LARGE, 0},
        {"profile: bad id", [] { vault_user_get_profile_json("../x"); }, "profile: bad user id", VAULT_E_BAD_ID, 0},
        {"profile: not found", [&] { vault_user_get_profile_json(ghost.c_str()); }, "profile: not found",
         VAULT_E_NOT_FOUND, ENOENT},
        {"profile_alloc: not found", [&] { vault_user_get_profile_json_alloc(ghost.c_str(), &text, &len); },
         "profile: not found", VAULT_E_NOT_FOUND, ENOENT},
        {"cipher_save: bad id", [] { vault_cipher_save("../x", "{}", nullptr); }, "cipher_save: bad user id",
         VAULT_E_BAD_ID, 0},
        {"cipher_save: empty", [&] { vault_cipher_save(uid.c_str(), "", nullptr); }, "cipher_save: empty json",
         VAULT_E_INVALID, 0},
        {"cipher_save: missing user", [&] { vault_cipher_save(ghost.c_str(), "{}", nullptr); }, "",
         VAULT_E_NOT_FOUND, ENOENT},
        {"cipher_get: not found", [&] { vault_cipher_get(uid.c_str(), "nope"); }, "cipher_get: not found",
         VAULT_E_NOT_FOUND, ENOENT},
        {"cipher_get: too large for the buffer", [&] { vault_cipher_get(uid.c_str(), "big"); }, kKept,
         VAULT_E_TOO_LARGE, 0},
        {"cipher_get_alloc: bad id", [&] { vault_cipher_get_alloc(uid.c_str(), "a/b", &text, &len); },
         "cipher_get: bad id", VAULT_E_BAD_ID, 0},
        {"cipher_delete: not found", [&] { vault_cipher_delete(uid.c_str(), "nope", 0); },
         "cipher_delete: not found", VAULT_E_NOT_FOUND, ENOENT},
        {"restore: not in trash", [&] { vault_cipher_restore_from_trash(uid.c_str(), "nope"); },
         "restore: not in trash", VAULT_E_NOT_FOUND, ENOENT},
        {"folders: bad id", [] { vault_folders_get_json("../x"); }, "folders: bad user id", VAULT_E_BAD_ID, 0},
        {"folder_save: invalid", [&] { vault_folder_save(uid.c_str(), "[", nullptr); },
         "folder_save: invalid json", VAULT_E_INVALID, 0},
        {"folder_delete: not found", [&] { vault_folder_delete(uid.c_str(), "f9"); }, "folder_delete: not found",
         VAULT_E_NOT_FOUND, 0},
        {"sync: not found", [&] { vault_sync_generate_json(ghost.c_str()); }, "sync: user not found",
         VAULT_E_NOT_FOUND, ENOENT},
        {"sync_alloc: bad id", [&] { vault_sync_generate_json_alloc("../x", &text, &len); }, "sync: bad user id",
         VAULT_E_BAD_ID, 0},
        {"stats: no root", [] { vault_storage_get_stats_json(); }, "stats: not initialized",
         VAULT_E_NOT_INITIALIZED, 0, true},
        {"lock: not found", [&] { vault_user_lock(ghost.c_str()); }, "lock: not found", VAULT_E_NOT_FOUND, ENOENT},
        {"unlock: not held", [&] { vault_user_unlock(uid.c_str()); }, "unlock: not held", VAULT_E_NOT_FOUND, 0},
        {"lock_registrations: no root", [] { vault_storage_lock_registrations(); }, "lock: not initialized",
         VAULT_E_NOT_INITIALIZED, 0, true},
        {"unlock_registrations: not held", [] { vault_storage_unlock_registrations(); }, "unlock: not held",
         VAULT_E_NOT_FOUND, 0},
        {"set_credentials: empty", [&] { vault_user_set_credentials(uid.c_str(), "", 1, "k"); },
         "set_credentials: empty hash or key", VAULT_E_INVALID, 0},
        {"set_credentials: not found", [&] { vault_user_set_credentials(ghost.c_str(), "h", 1, "k"); },
         "set_credentials: user not found", VAULT_E_NOT_FOUND, ENOENT},
        {"set_email: taken", [&] { vault_user_set_email(other.c_str(), "taken@example.com"); },
         "set_email: email already registered", VAULT_E_EXISTS, 0},
        {"set_email: not found", [&] { vault_user_set_email(ghost.c_str(), "n@example.com"); },
         "set_email: user not found", VAULT_E_NOT_FOUND, ENOENT},
        {"user_delete: not found", [&] { vault_user_delete(ghost.c_str()); }, "user_delete: user not found",
         VAULT_E_NOT_FOUND, ENOENT},
        {"users_list: no root", [&] { vault_users_list_json_alloc(&text, &len); }, "users_list: not initialized",
         VAULT_E_NOT_INITIALIZED, 0, true},
        {"cipher_list: not found", [&] { vault_cipher_list_json_alloc(ghost.c_str(), 0, &text, &len); },
         "cipher_list: user not found", VAULT_E_NOT_FOUND, ENOENT},
        {"trash_purge: negative age", [&] { vault_trash_purge(uid.c_str(), -1, nullptr); },
         "trash_purge: negative age", VAULT_E_INVALID, 0},
        {"trash_purge: not found", [&] { vault_trash_purge(ghost.c_str(), 0, nullptr); },
         "trash_purge: user not found", VAULT_E_NOT_FOUND, ENOENT},
        {"revision: not found", [&] { vault_user_get_revision(ghost.c_str(), nullptr); },
         "revision: user not found", VAULT_E_NOT_FOUND, ENOENT},
        {"refresh: no root", [] { vault_storage_refresh(); }, "refresh: not initialized", VAULT_E_NOT_INITIALIZED,
         0, true},
        {"vs_read_file: missing", [&] { vs_read_file(missing.c_str(), &text, &len64); }, "", VAULT_E_NOT_FOUND,
         ENOENT},
        {"vs_atomic_write: missing directory", [&] { vs_atomic_write((missing + "/f").c_str(), "x", 1); }, "",
         VAULT_E_NOT_FOUND, ENOENT},
        {"vs_rename_replace: missing source", [&] { vs_rename_replace(missing.c_str(), (missing + "2").c_str()); },
         kKept, VAULT_E_NOT_FOUND, ENOENT},
        {"vs_mkdir: under a file", [&] { vs_mkdir(under_file.c_str()); }, "", VAULT_E_NOT_FOUND, ENOTDIR},
        {"vs_uuid_generate: null", [] { vs_uuid_generate(nullptr); }, "uuid: null argument", VAULT_E_INVALID, 0},
        {"vs_user_dir: null", [] { vs_user_dir(nullptr, 10, "u"); }, "path: null argument", VAULT_E_INVALID, 0},
        {"vs_email_equal: null", [] { vs_email_equal(nullptr, "a"); }, "email_equal: null argument",
         VAULT_E_INVALID, 0},
    };
    for (const Case &c : cases) {
        for (const Earlier &e : earlier) {
            // With equal classes a leftover code would look the same as a fresh one. "create:
            // taken" expects VAULT_E_EXISTS, for example, so it is skipped after the duplicate
            // registration and run after the other two.
            if (e.expect.code == c.code) continue;
            SCOPED_TRACE(std::string(c.name) + ", after " + e.name);
            e.make();
            // Stops the test if the earlier failure did not happen as planned, because the checks
            // after the call would then prove nothing.
            ASSERT_EQ(vault_storage_last_error_code(), e.expect.code) << last_error();
            // Brings every round to the same starting point, whether or not the earlier failure
            // already dropped the root. Cleanup can therefore run twice in a row and must tolerate
            // that.
            vault_storage_cleanup();
            // A no_root case skips this and meets the store as cleanup left it; the others need
            // the root back before they can reach the failure they are about.
            if (!c.no_root) {
                ASSERT_EQ(vault_storage_init(root.c_str()), 0) << last_error();
            }
            ASSERT_EQ(last().message, e.expect.message);  // init and cleanup record nothing
            c.call();
            // Must come before the cleanup and init that end the round, so that the snapshot
            // belongs to the call alone.
            const Outcome o = last();
            // A pointer comparison that has to stay first, since the next branch dereferences
            // message and would crash on null.
            if (c.message == kKept) {
                EXPECT_EQ(o.message, e.expect.message);
            } else if (*c.message) {
                EXPECT_EQ(o.message, c.message);
            } else {
                // For messages that are not spelled out in the table: it is enough that the
                // earlier text is gone.
                EXPECT_NE(o.message, e.expect.message);
            }
            // Checked even when the message is kept. For find_by_email after the directory read,
            // the text is still "read failed: ...", yet the code must be VAULT_E_NOT_FOUND and the
            // errno 0, not the earlier VAULT_E_IO and EISDIR.
            EXPECT_EQ(o.code, c.code) << o.message;
            EXPECT_EQ(o.err, c.err) << o.message;
            // Restores a working root for the next round. The no_root cases leave none, the
            // failing init cases may have disturbed it, and the duplicate registration needs the
            // stored users to collide with.
            vault_storage_cleanup();
            ASSERT_EQ(vault_storage_init(root.c_str()), 0) << last_error();
        }
    }
}

// Every exported function that takes a pointer, given a null one in each
// place in turn: a required out-pointer gives "<op>: null argument"
// (VAULT_E_INVALID) and nothing is written through the other; a null input
// gets the outcome documented for it; an optional out-pointer is not wanted.
// Nothing crashes.
TEST_F(ErrorCodeTest, NullPointersGetTheirDocumentedOutcome) {
    const std::string uid = make_user("nulls@example.com");
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c1"})", nullptr), 0) << last_error();
    // An existing file, so that the null pointer is the only thing wrong with the calls that use
    // this path.
    const std::string cfg = (root_ / "config.json").string();
    char marker_byte = kFill;
    // The address of a local, which no allocation can return, so any store into text is noticed.
    // It must not be passed to vault_free.
    char *const kUntouched = &marker_byte;  // *out must keep this
    char *text = kUntouched;
    size_t len = 12345;
    uint64_t len64 = 12345;
    char buf[64];
    struct Case {
        const char *name;
        // One signature for calls of different kinds: integer results convert, pointer results go
        // through ptr, and void calls use the comma operator to yield 0.
        std::function<int64_t()> call;  // a pointer result as 0 (null) or 1
        int64_t rc;
        const char *message;  // null: the call succeeds and records nothing
        // Read only when message is set. Successful entries put 0 here, but the loop expects the
        // marker's VAULT_E_IO for them.
        int32_t code;
    };
    // Reduces a returned pointer to null or not null, so that it fits the numeric rc column.
    auto ptr = [](const char *p) -> int64_t { return p ? 1 : 0; };
    const char *kNone = nullptr;
    // Unlike the table above, each entry runs once, which is why the entries at the end may
    // succeed and change the store: a second run of "create id_out" would find the address taken.
    // The vs_rename_replace entry expects the marker itself as its message, since that call
    // returns -1 without recording any text.
    const Case cases[] = {
        // Required out-pointers of the _alloc variants, each alone.
        {"profile_alloc out", [&] { return vault_user_get_profile_json_alloc(uid.c_str(), nullptr, &len); }, -1,
         "profile: null argument", VAULT_E_INVALID},
        {"profile_alloc out_len", [&] { return vault_user_get_profile_json_alloc(uid.c_str(), &text, nullptr); },
         -1, "profile: null argument", VAULT_E_INVALID},
        {"cipher_get_alloc out", [&] { return vault_cipher_get_alloc(uid.c_str(), "c1", nullptr, &len); }, -1,
         "cipher_get: null argument", VAULT_E_INVALID},
        {"cipher_get_alloc out_len", [&] { return vault_cipher_get_alloc(uid.c_str(), "c1", &text, nullptr); }, -1,
         "cipher_get: null argument", VAULT_E_INVALID},
        {"folders_alloc out", [&] { return vault_folders_get_json_alloc(uid.c_str(), nullptr, &len); }, -1,
         "folders: null argument", VAULT_E_INVALID},
        {"folders_alloc out_len", [&] { return vault_folders_get_json_alloc(uid.c_str(), &text, nullptr); }, -1,
         "folders: null argument", VAULT_E_INVALID},
        {"sync_alloc out", [&] { return vault_sync_generate_json_alloc(uid.c_str(), nullptr, &len); }, -1,
         "sync: null argument", VAULT_E_INVALID},
        {"sync_alloc out_len", [&] { return vault_sync_generate_json_alloc(uid.c_str(), &text, nullptr); }, -1,
         "sync: null argument", VAULT_E_INVALID},
        {"users_list out", [&] { return vault_users_list_json_alloc(nullptr, &len); }, -1,
         "users_list: null argument", VAULT_E_INVALID},
        {"users_list out_len", [&] { return vault_users_list_json_alloc(&text, nullptr); }, -1,
         "users_list: null argument", VAULT_E_INVALID},
        {"cipher_list out", [&] { return vault_cipher_list_json_alloc(uid.c_str(), 0, nullptr, &len); }, -1,
         "cipher_list: null argument", VAULT_E_INVALID},
        {"cipher_list out_len", [&] { return vault_cipher_list_json_alloc(uid.c_str(), 1, &text, nullptr); }, -1,
         "cipher_list: null argument", VAULT_E_INVALID},
        {"vs_read_file out", [&] { return vs_read_file(cfg.c_str(), nullptr, &len64); }, -1,
         "read failed: null argument", VAULT_E_INVALID},
        {"vs_read_file out_len", [&] { return vs_read_file(cfg.c_str(), &text, nullptr); }, -1,
         "read failed: null argument", VAULT_E_INVALID},
        {"vs_read_file path", [&] { return vs_read_file(nullptr, &text, &len64); }, -1,
         "read failed: null argument", VAULT_E_INVALID},
        {"vs_uuid_generate out", [] { return vs_uuid_generate(nullptr); }, -1, "uuid: null argument",
         VAULT_E_INVALID},
        {"vs_user_dir out", [] { return vs_user_dir(nullptr, 64, "u1"); }, -1, "path: null argument",
         VAULT_E_INVALID},
        {"vs_user_dir id", [&] { return vs_user_dir(buf, sizeof buf, nullptr); }, -1, "path: null argument",
         VAULT_E_INVALID},
        {"vs_profile_path out", [] { return (vs_profile_path(nullptr, 64, "u1"), 0); }, 0, "path: null argument",
         VAULT_E_INVALID},
        {"vs_folders_path id", [&] { return (vs_folders_path(buf, sizeof buf, nullptr), 0); }, 0,
         "path: null argument", VAULT_E_INVALID},
        {"vs_cipher_path cipher id", [&] { return (vs_cipher_path(buf, sizeof buf, "u1", nullptr, 0), 0); }, 0,
         "path: null argument", VAULT_E_INVALID},
        {"vs_email_equal a", [] { return vs_email_equal(nullptr, "a"); }, 0, "email_equal: null argument",
         VAULT_E_INVALID},
        {"vs_email_equal b", [] { return vs_email_equal("a", nullptr); }, 0, "email_equal: null argument",
         VAULT_E_INVALID},
        {"vs_error format", [] {
             // vs_error returns nothing, so this entry supplies a 0 itself and the refusal can be
             // seen only in the recorded message.
             vs_error(nullptr);
             return 0;
         }, 0, "error: null argument", VAULT_E_INVALID},
        {"vs_atomic_write path", [] { return vs_atomic_write(nullptr, "x", 1); }, -1,
         "write failed: null argument", VAULT_E_INVALID},
        {"vs_atomic_write data", [&] { return vs_atomic_write(cfg.c_str(), nullptr, 1); }, -1,
         "write failed: null argument", VAULT_E_INVALID},
        {"vs_mkdir path", [] { return vs_mkdir(nullptr); }, -1, "mkdir failed: null argument", VAULT_E_INVALID},
        {"vs_rename_replace source", [&] { return vs_rename_replace(nullptr, cfg.c_str()); }, -1, "marker",
         VAULT_E_IO},
        // Null inputs, as documented.
        {"init root", [] { return vault_storage_init(nullptr); }, -1, "init: empty root", VAULT_E_INVALID},
        {"exists email", [] { return vault_user_exists(nullptr); }, -1, "exists: empty email", VAULT_E_INVALID},
        {"find email", [] { return vault_user_find_by_email(nullptr, nullptr, nullptr, nullptr, nullptr); }, -1,
         "find_by_email: empty email", VAULT_E_INVALID},
        {"create email", [] { return vault_user_create(nullptr, "h", 1, "k", nullptr); }, -1,
         "create: empty email", VAULT_E_INVALID},
        {"profile id", [&] { return ptr(vault_user_get_profile_json(nullptr)); }, 0, "profile: bad user id",
         VAULT_E_BAD_ID},
        {"profile_alloc id", [&] { return vault_user_get_profile_json_alloc(nullptr, &text, &len); }, -1,
         "profile: bad user id", VAULT_E_BAD_ID},
        {"cipher_save id", [] { return vault_cipher_save(nullptr, "{}", nullptr); }, -1, "cipher_save: bad user id",
         VAULT_E_BAD_ID},
        {"cipher_save json", [&] { return vault_cipher_save(uid.c_str(), nullptr, nullptr); }, -1,
         "cipher_save: empty json", VAULT_E_INVALID},
        {"cipher_get cipher id", [&] { return ptr(vault_cipher_get(uid.c_str(), nullptr)); }, 0,
         "cipher_get: bad id", VAULT_E_BAD_ID},
        {"cipher_delete id", [] { return vault_cipher_delete(nullptr, "c1", 0); }, -1, "cipher_delete: bad id",
         VAULT_E_BAD_ID},
        {"restore cipher id", [&] { return vault_cipher_restore_from_trash(uid.c_str(), nullptr); }, -1,
         "restore: bad id", VAULT_E_BAD_ID},
        {"folders id", [&] { return ptr(vault_folders_get_json(nullptr)); }, 0, "folders: bad user id",
         VAULT_E_BAD_ID},
        {"folder_save json", [&] { return vault_folder_save(uid.c_str(), nullptr, nullptr); }, -1,
         "folder_save: empty json", VAULT_E_INVALID},
        {"folder_delete folder id", [&] { return vault_folder_delete(uid.c_str(), nullptr); }, -1,
         "folder_delete: bad id", VAULT_E_BAD_ID},
        {"sync id", [&] { return ptr(vault_sync_generate_json(nullptr)); }, 0, "sync: bad user id", VAULT_E_BAD_ID},
        {"lock id", [] { return vault_user_lock(nullptr); }, -1, "lock: bad user id", VAULT_E_BAD_ID},
        {"unlock id", [] { return vault_user_unlock(nullptr); }, -1, "unlock: bad user id", VAULT_E_BAD_ID},
        {"set_credentials hash", [&] { return vault_user_set_credentials(uid.c_str(), nullptr, 1, "k"); }, -1,
         "set_credentials: empty hash or key", VAULT_E_INVALID},
        {"set_email email", [&] { return vault_user_set_email(uid.c_str(), nullptr); }, -1,
         "set_email: empty email", VAULT_E_INVALID},
        {"user_delete id", [] { return vault_user_delete(nullptr); }, -1, "user_delete: bad user id",
         VAULT_E_BAD_ID},
        {"cipher_list id", [&] { return vault_cipher_list_json_alloc(nullptr, 0, &text, &len); }, -1,
         "cipher_list: bad user id", VAULT_E_BAD_ID},
        {"trash_purge id", [] { return vault_trash_purge(nullptr, 0, nullptr); }, -1, "trash_purge: bad user id",
         VAULT_E_BAD_ID},
        {"revision id", [] { return vault_user_get_revision(nullptr, nullptr); }, -1, "revision: bad user id",
         VAULT_E_BAD_ID},
        // Optional out-pointers: not wanted, the call does its work.
        {"find outs", [] { return vault_user_find_by_email("nulls@example.com", nullptr, nullptr, nullptr, nullptr); },
         0, kNone, 0},
        {"create id_out", [] { return vault_user_create("fresh@example.com", nullptr, 1, nullptr, nullptr); }, 0,
         kNone, 0},
        {"cipher_save id_out", [&] { return vault_cipher_save(uid.c_str(), R"({"id":"c2"})", nullptr); }, 0, kNone,
         0},
        {"folder_save id_out", [&] { return vault_folder_save(uid.c_str(), R"({"name":"n"})", nullptr); }, 0,
         kNone, 0},
        {"trash_purge purged_out", [&] { return vault_trash_purge(uid.c_str(), 0, nullptr); }, 0, kNone, 0},
        {"revision out", [&] { return vault_user_get_revision(uid.c_str(), nullptr); }, 0, kNone, 0},
        {"vault_free", [] { return (vault_free(nullptr), 0); }, 0, kNone, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Stands for "nothing recorded": a successful call must leave this text and its VAULT_E_IO
        // class in place.
        vs_error("%s", "marker");
        // The out-parameters are shared by all entries, so they are reset each time; otherwise one
        // call's stray write would be blamed on the entries after it.
        text = kUntouched;
        len = 12345;
        len64 = 12345;
        std::memset(buf, kFill, sizeof buf);
        EXPECT_EQ(c.call(), c.rc);
        const Outcome o = last();
        // The null check picks the expected text: an entry without a message must still show the
        // marker.
        EXPECT_EQ(o.message, c.message ? c.message : "marker");
        EXPECT_EQ(o.code, c.message ? c.code : VAULT_E_IO);
        // Either sign marks a refusal. rc alone is not enough: vs_email_equal given a null returns
        // 0, the same number a successful save returns, and only its message gives it away.
        if (c.rc != 0 || c.message) {
            // Covers the pointer that was not null in each pair: with a null out_len, for
            // instance, text must still hold the sentinel, so the arguments have to be checked
            // before either is written.
            EXPECT_EQ(text, kUntouched);
            EXPECT_EQ(len, 12345u);
            EXPECT_EQ(len64, 12345u);
            // Looks at each byte, so that even a lone terminator written to the path buffer before
            // the refusal is caught.
            for (char ch : buf) EXPECT_EQ(ch, kFill);
        }
    }
}

}  // namespace
}  // namespace vt
