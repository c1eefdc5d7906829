// The error channel's three parts: each failure's message, its class and
// the errno behind it are recorded together, per thread, and follow the
// message's rules (a success clears none of them).
#include "support.h"

#include <thread>

namespace vt {
namespace {

// A snapshot of the three parts of the error channel. The message is a std::string, so it owns its
// text and a later failure cannot change an Outcome that was taken earlier.
struct Outcome {
    std::string message;
    int32_t code;
    int32_t err;
};

// Reads the calling thread's parts, so it must run on the thread that made the failing call,
// before another call there can record something else.
Outcome last() {
    return {vault_storage_last_error(), vault_storage_last_error_code(), vault_storage_last_errno()};
}

// Adds nothing to StoreTest; it gives these tests a suite name of their own.
class ErrorCodeTest : public StoreTest {};

TEST_F(ErrorCodeTest, NothingRecordedOnANewThread) {
    // The message starts out empty, so "OK" below can only have come from the thread.
    Outcome seen{};
    // A new thread is used because the fixture has already worked on this one. The join makes the
    // write to seen visible before it is read.
    std::thread([&] { seen = last(); }).join();
    EXPECT_EQ(seen.message, "OK");
    EXPECT_EQ(seen.code, VAULT_E_NONE);
    EXPECT_EQ(seen.err, 0);
}

// Each operation's failures with the class a program branches on; the
// message stays the operation's own text.
TEST_F(ErrorCodeTest, EachFailureCarriesItsClass) {
    // The duplicate e-mail case registers this address again in capitals, so it also shows that
    // letter case does not make an address new.
    const std::string uid = make_user("codes@example.com");
    char cid[VAULT_ID_BUFFER_SIZE];
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c1"})", cid), 0) << last_error();
    // An array cut short leaves the file readable but not parseable, which takes both folder edits
    // to their corrupt branch. The "folder not JSON" case fails on its argument and does not get
    // that far.
    spit(user_dir(uid) / "folders.json", "[1,");
    // Well formed but belonging to no user, so the lookups get past the id check and end in
    // VAULT_E_NOT_FOUND instead of VAULT_E_BAD_ID.
    const std::string ghost = "00000000-0000-4000-8000-000000000000";

    struct Case {
        const char *name;
        std::function<void()> call;
        // Null means that the text is not compared, just the class and the errno.
        const char *message;
        int32_t code;
        // Zero where no system call stands behind the failure. The class does not settle it:
        // "unlock not held" is VAULT_E_NOT_FOUND with 0, a missing cipher is the same class with
        // ENOENT.
        int32_t err;
    };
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
        // Overwrites what the previous case left. A call that recorded nothing would then show
        // "marker" with the I/O class and fail here, instead of passing on a leftover with the
        // same class.
        vs_error("%s", "marker");
        c.call();
        Outcome o = last();
        if (c.message) {
            EXPECT_EQ(o.message, c.message);
        }
        EXPECT_EQ(o.code, c.code) << o.message;
        EXPECT_EQ(o.err, c.err) << o.message;
    }
}

// Without a root the messages stay as they are ("bad user id" for several
// operations), and the class says what really happened.
TEST_F(ErrorCodeTest, MissingRootIsNotInitializedWhateverTheMessage) {
    // Drops the root before the calls. "u1" has the form of a usable id, so the "bad id" texts
    // below come from the missing root and not from the argument.
    vault_storage_cleanup();
    struct Case {
        std::function<void()> call;
        const char *message;
    };
    const Case cases[] = {
        {[] { vault_cipher_save("u1", "{}", nullptr); }, "cipher_save: bad user id"},
        {[] { vault_cipher_get("u1", "c1"); }, "cipher_get: bad id"},
        {[] { vault_cipher_delete("u1", "c1", 1); }, "cipher_delete: bad id"},
        {[] { vault_cipher_restore_from_trash("u1", "c1"); }, "restore: bad id"},
        {[] { vault_folders_get_json("u1"); }, "folders: bad user id"},
        {[] { vault_folder_save("u1", "{}", nullptr); }, "folder_save: bad user id"},
        {[] { vault_folder_delete("u1", "f1"); }, "folder_delete: bad id"},
        {[] { vault_user_get_profile_json("u1"); }, "profile: bad user id"},
        {[] { vault_sync_generate_json("u1"); }, "sync: bad user id"},
        {[] { vault_user_find_by_email("a@b", nullptr, nullptr, nullptr, nullptr); },
         "not initialized"},
        {[] { vault_storage_get_stats_json(); }, "stats: not initialized"},
        {[] { vault_user_lock("u1"); }, "lock: bad user id"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        c.call();
        EXPECT_EQ(last().message, c.message);
        // The class is the same for the whole table, which is what lets a program tell this state
        // from a really bad id under the same message.
        EXPECT_EQ(last().code, VAULT_E_NOT_INITIALIZED);
        EXPECT_EQ(last().err, 0);
    }
}

// A success leaves the last failure's three parts as they were.
TEST_F(ErrorCodeTest, SuccessClearsNothing) {
    const std::string uid = make_user();
    ASSERT_EQ(vault_cipher_get(uid.c_str(), "nope"), nullptr);
    // Taken after a failure with a known class and errno, so that a reset by the write or the read
    // that follows would show in the comparison.
    const Outcome before = last();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"ok"})", nullptr), 0);
    ASSERT_NE(vault_sync_generate_json(uid.c_str()), nullptr);
    const Outcome after = last();
    EXPECT_EQ(after.message, before.message);
    EXPECT_EQ(after.code, before.code);
    EXPECT_EQ(after.err, before.err);
}

// The file primitives classify by the system's reason.
TEST_F(ErrorCodeTest, FilePrimitivesClassifyByErrno) {
    // Both reads are expected to fail, so there is no buffer to free.
    char *buf = nullptr;
    uint64_t len = 0;
    const std::string missing = (base_ / "missing").string();
    EXPECT_EQ(vs_read_file(missing.c_str(), &buf, &len), -1);
    EXPECT_EQ(last().code, VAULT_E_NOT_FOUND);
    EXPECT_EQ(last().err, ENOENT);

    // A directory exists, so the reason is not a missing file: EISDIR falls into the general I/O
    // class.
    EXPECT_EQ(vs_read_file(base_.c_str(), &buf, &len), -1);  // a directory
    EXPECT_EQ(last().code, VAULT_E_IO);
    EXPECT_EQ(last().err, EISDIR);

    // The path goes through a regular file, which the system reports as ENOTDIR. It is classed
    // with ENOENT, since nothing can exist at such a path.
    const std::string under_file = (root_ / "config.json" / "x").string();
    EXPECT_EQ(vs_mkdir(under_file.c_str()), -1);
    EXPECT_EQ(last().code, VAULT_E_NOT_FOUND);
    EXPECT_EQ(last().err, ENOTDIR);

    // The write does not create the parent directory, so the failure is that of the missing
    // directory.
    EXPECT_EQ(vs_atomic_write((root_ / "no-such-dir" / "f").c_str(), "x", 1), -1);
    EXPECT_EQ(last().code, VAULT_E_NOT_FOUND);
    EXPECT_EQ(last().err, ENOENT);
}

// The three parts are the calling thread's own.
TEST_F(ErrorCodeTest, PerThread) {
    const std::string uid = make_user();
    // Recorded before the other thread fails in a different way. If the parts were shared, the
    // checks after the join would find the invalid JSON failure here.
    ASSERT_EQ(vault_cipher_get(uid.c_str(), "nope"), nullptr);
    Outcome other{};
    std::thread([&] {
        vault_cipher_save(uid.c_str(), "{", nullptr);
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
    // Leaves a class and a nonzero errno behind, so that the 0 checked at the end proves the
    // recorder overwrote them.
    ASSERT_EQ(vault_cipher_get("u1", "nope"), nullptr);
    ASSERT_EQ(last().err, ENOENT);
    vs_error("host says %d", 7);
    EXPECT_EQ(last().message, "host says 7");
    EXPECT_EQ(last().code, VAULT_E_IO);
    EXPECT_EQ(last().err, 0);
}

}  // namespace
}  // namespace vt
