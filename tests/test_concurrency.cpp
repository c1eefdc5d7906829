// Thread and process safety: per-thread error and result buffers, start and
// stop racing with calls, registrations and writers serialised across
// threads and processes, a mixed load, and the public writer lock.
//
// Child processes are always forked before any thread of the test starts,
// and a child uses only the library and _exit.
#include "support.h"
#include "owners.h"
#include "common/json_doc.h"
#include "common/pipe_io.h"
#include "common/workers.h"

#include <yyjson.h>

#include <atomic>
#include <barrier>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace vt;

namespace {

// ---- Reading JSON ------------------------------------------------------------

using JsonDoc = vs::Doc;

using FolderMap = std::map<std::string, std::string>;  // folder id -> name

// The folders of a parsed list; false when it is not an array of objects with
// string ids, or when an id appears twice.
bool folder_map(yyjson_val *arr, FolderMap &out) {
    // Both outcomes of the walk leave something in the map: on a duplicate or a bad element it
    // returns false with the entries read so far, so the content counts only when the result is
    // true. A null array, as given by a missing member, is not an array and also ends here with
    // false.
    out.clear();
    if (!yyjson_is_arr(arr)) return false;
    std::size_t idx, max;
    yyjson_val *el;
    yyjson_arr_foreach(arr, idx, max, el) {
        // Looking up a member in something that is not an object yields null, and null is not a
        // string, so a list such as [1, 2] is rejected by the id check below without a separate
        // test of the element's type.
        yyjson_val *id = yyjson_obj_get(el, "id");
        if (!yyjson_is_str(id)) return false;
        // emplace refuses a key that is already present and says so in second. That is how a list
        // holding the same folder twice is told from a correct one; plain assignment would let the
        // later entry hide the earlier and the fault would pass unseen.
        if (!out.emplace(yyjson_get_str(id), str_member(el, "name")).second) return false;
    }
    return true;
}

// The keys and names are copied into the map as strings, so the map stays valid when doc is
// released on return. A text that does not parse returns false before the other overload runs,
// which means out is then left as it was and not cleared.
bool folder_map(const std::string &text, FolderMap &out) {
    JsonDoc doc = parse_json(text);
    return doc && folder_map(yyjson_doc_get_root(doc.get()), out);
}

// The folders whose id starts with prefix.
FolderMap with_prefix(const FolderMap &all, const std::string &prefix) {
    // An id shorter than the prefix never matches. The prefix has to end in a separator to be
    // unambiguous: "w1-" does not match "w10-3", while a bare "w1" would pull in the folders of
    // workers 10 and 11 as well.
    FolderMap out;
    for (const auto &[id, name] : all)
        if (id.compare(0, prefix.size(), prefix) == 0) out.emplace(id, name);
    return out;
}

// Tests compare two of these texts instead of two maps, so that a failure prints both lists in
// readable form. The map iterates in key order, so equal maps give equal texts whatever the order
// of insertion, for example "{ w0f1=second w0f2=first }".
std::string describe(const FolderMap &m) {
    std::string s = "{";
    for (const auto &[id, name] : m) s += " " + id + "=" + name;
    return s + " }";
}

// A cipher text that shows whether it was read whole: "pad" holds exactly
// "len" characters, and lengths differ between versions.
std::string version_text(const std::string &cid, int worker, int seq) {
    // The length runs from 1 to 97. Worker 2 with seq 3 gives (74 + 33) % 97 + 1 = 11, so its pad
    // is eleven times 'c'. Two versions may share a length or, 26 workers apart, a letter; what
    // makes each text unique is the pair "w" and "n", so a caller must not reuse a seq for the
    // same worker and id.
    const int len = (worker * 37 + seq * 11) % 97 + 1;
    return "{\"id\":\"" + cid + "\",\"w\":" + std::to_string(worker) + ",\"n\":" +
           std::to_string(seq) + ",\"len\":" + std::to_string(len) + ",\"pad\":\"" +
           std::string(static_cast<std::size_t>(len), static_cast<char>('a' + worker % 26)) +
           "\"}";
}

// A text cut short does not parse at all, so this check is for the other kind of damage: an object
// that parses but whose pad came from a version of another length, or that belongs to another id.
// It needs no knowledge of which worker wrote the version, so readers can use it while others are
// still writing.
bool whole_version(yyjson_val *obj, const std::string &cid) {
    yyjson_val *len = yyjson_obj_get(obj, "len");
    return yyjson_is_obj(obj) && str_member(obj, "id") == cid && yyjson_is_int(len) &&
           str_member(obj, "pad").size() == static_cast<std::size_t>(yyjson_get_sint(len));
}

bool whole_version(const std::string &text, const std::string &cid) {
    JsonDoc doc = parse_json(text);
    return doc && whole_version(yyjson_doc_get_root(doc.get()), cid);
}

// Lower-cased e-mail of every profile under <root>/users -> how many carry it.
std::map<std::string, int> profile_emails(const fs::path &root) {
    // A profile that does not parse is counted under the empty key and not skipped. A half-made
    // user therefore shows up in the callers' checks, either as one key too many or as a map that
    // differs from the expected one.
    std::map<std::string, int> out;
    for (const auto &name : names(root / "users")) {
        // Entries with a leading dot, such as the store-wide users/.lock, are not users.
        if (name[0] == '.') continue;
        JsonDoc doc = parse_json(slurp(root / "users" / name / "profile.json"));
        std::string email = doc ? str_member(yyjson_doc_get_root(doc.get()), "email") : "";
        // The cast to unsigned char is required: tolower is undefined for negative values other
        // than EOF, and a plain char may be negative for bytes outside ASCII.
        for (char &c : email) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ++out[email];
    }
    return out;
}

// Building a string from a null pointer is undefined, so null is handled first. The quotes around
// real text keep an empty result apart from a null one, and from a result that is literally the
// word null.
std::string text_or_null(const char *p) { return p ? "\"" + std::string(p) + "\"" : "null"; }

// ---- The fixture (the workers themselves: common/workers.h) ----------------------

class ConcurrencyTest : public StoreTest {};

// ---- Last error ----------------------------------------------------------------

// Failing calls with distinct messages, one per thread; a shared buffer would
// show a neighbour's message.
TEST_F(ConcurrencyTest, LastErrorIsPerThread) {
    const std::string uid = make_user();
    struct Case {
        const char *name;
        std::function<bool(int round)> fail;  // true when the call failed as it should
        std::function<std::string(int round)> message;
    };
    // Each entry pairs a call that must fail with the exact message it must leave on the calling
    // thread. All messages differ, because two threads that expected the same text could not
    // notice that they were reading each other's. The calls change nothing in the store, so they
    // can repeat for any number of rounds.
    const std::vector<Case> cases = {
        {"cipher_get", [&](int) { return vault_cipher_get(uid.c_str(), "nosuch") == nullptr; },
         [](int) { return std::string("cipher_get: not found"); }},
        {"folder_delete", [&](int) { return vault_folder_delete(uid.c_str(), "nosuch") == 1; },
         [](int) { return std::string("folder_delete: not found"); }},
        {"restore", [&](int) { return vault_cipher_restore_from_trash(uid.c_str(), "nosuch") == 1; },
         [](int) { return std::string("restore: not in trash"); }},
        {"profile", [](int) { return vault_user_get_profile_json("a/b") == nullptr; },
         [](int) { return std::string("profile: bad user id"); }},
        {"create", [](int) { return vault_user_create("", "h", 1, "k", nullptr) == -1; },
         [](int) { return std::string("create: empty email"); }},
        {"cipher_save", [&](int) { return vault_cipher_save(uid.c_str(), "{", nullptr) == -1; },
         [](int) { return std::string("cipher_save: invalid json"); }},
        {"sync", [](int) { return vault_sync_generate_json("nosuchuser") == nullptr; },
         [](int) { return std::string("sync: user not found"); }},
        // A text that changes every round, so that even the same operation on
        // two threads would show a stale or foreign text.
        {"vs_error",
         [](int round) {
             vs_error("worker %d round %d", 7, round);
             return true;
         },
         [](int round) { return "worker 7 round " + std::to_string(round); }},
    };

    // This has two uses: threads started afterwards must still begin with "OK" and not inherit
    // this text, and once they have all failed many times the main thread must find its own
    // message untouched.
    vs_error("main thread message");
    std::vector<std::string> errors(cases.size());
    // The count equals the number of threads, and each thread must arrive exactly once. That is
    // why the checks before it record a fault and carry on: a thread that returned early would
    // leave the others waiting for good.
    std::latch start(static_cast<std::ptrdiff_t>(cases.size()));
    std::vector<std::thread> pool;
    for (std::size_t t = 0; t < cases.size(); ++t)
        pool.emplace_back([&, t] {
            const Case &c = cases[t];
            // Only the first fault is kept, since later ones are usually its consequences. Each
            // thread writes only its own slot of a vector sized before the threads start, and the
            // main thread reads the slots after the joins, so no lock is needed.
            auto note = [&](const std::string &what) {
                if (errors[t].empty()) errors[t] = what;
            };
            if (last_error() != "OK") note("new thread sees " + last_error());
            if (std::string(vs_error_str()) != "OK") note("new thread's vs_error_str is not OK");
            start.arrive_and_wait();
            for (int round = 0; round < 200 && errors[t].empty(); ++round) {
                if (!c.fail(round)) note("call did not fail");
                // The message is read through both accessors, last_error and vs_error_str,
                // straight after the failing call and on the same thread. Any other library call
                // in between could replace it and blur what is being tested.
                const std::string want = c.message(round);
                if (last_error() != want) note("last error " + last_error() + ", want " + want);
                if (vs_error_str() != want) note(std::string("vs_error_str ") + vs_error_str());
            }
        });
    for (auto &th : pool) th.join();
    for (std::size_t t = 0; t < cases.size(); ++t) EXPECT_EQ(errors[t], "") << cases[t].name;
    EXPECT_EQ(last_error(), "main thread message");
}

// ---- Result buffers -----------------------------------------------------------

struct BufferCase {
    // The members are plain function pointers, so the lambdas in the table must not capture
    // anything; the user comes in as an argument instead.
    const char *name;
    const char *(*call)(const char *uid);
    const char *(*miss)();  // a failing call of the same operation, which empties its buffer
};

// The four entries are the operations that return a text for one user. The statistics call takes
// no user and so does not fit this shape; StatisticsBufferIsPerThread covers it separately.
const BufferCase kBufferCases[] = {
    {"profile", [](const char *u) { return vault_user_get_profile_json(u); },
     [] { return vault_user_get_profile_json("nosuchuser"); }},
    {"cipher", [](const char *u) { return vault_cipher_get(u, "c1"); },
     [] { return vault_cipher_get("nosuchuser", "c1"); }},
    {"folders", [](const char *u) { return vault_folders_get_json(u); },
     [] { return vault_folders_get_json("a/b"); }},
    {"sync", [](const char *u) { return vault_sync_generate_json(u); },
     [] { return vault_sync_generate_json("nosuchuser"); }},
};

TEST_F(ConcurrencyTest, ResultBuffersArePerThread) {
    // The two users get the same ids but different content, "a" and "b". A text that leaks from
    // one thread's buffer into the other's is thereby visible as a wrong owner or name.
    const std::string uid[2] = {make_user("a@example.com"), make_user("b@example.com")};
    for (int i = 0; i < 2; ++i) {
        const std::string who = i ? "b" : "a";
        ASSERT_EQ(vault_cipher_save(uid[i].c_str(), ("{\"id\":\"c1\",\"owner\":\"" + who + "\"}").c_str(),
                                    nullptr), 0) << last_error();
        ASSERT_EQ(vault_folder_save(uid[i].c_str(), ("{\"id\":\"f1\",\"name\":\"" + who + "\"}").c_str(),
                                    nullptr), 0) << last_error();
    }
    for (const BufferCase &c : kBufferCases) {
        SCOPED_TRACE(c.name);
        // What a lone caller sees is what each thread must see.
        std::string expected[2];
        // The results are copied into strings at once, because the second call is made on the same
        // thread and may reuse the buffer the first pointer refers to.
        for (int i = 0; i < 2; ++i) {
            const char *p = c.call(uid[i].c_str());
            ASSERT_NE(p, nullptr) << last_error();
            expected[i] = p;
        }
        // If both users gave the same text, the comparisons below would hold even with one shared
        // buffer, so the case would prove nothing.
        ASSERT_NE(expected[0], expected[1]);

        // Each thread arrives five times: once at the start and twice in each of the two role
        // turns. The active and the holding branch must keep the same number of arrivals, since
        // one too few on either side would leave the other thread blocked.
        std::barrier sync(2);
        std::string errors[2];
        auto body = [&](int t) {
            const char *own = uid[t].c_str();
            auto note = [&](const std::string &what) {
                if (errors[t].empty()) errors[t] = what;
            };
            // Both threads at once, each on its own user.
            sync.arrive_and_wait();
            for (int i = 0; i < 100; ++i) {
                const char *p = c.call(own);
                if (!p || expected[t] != p) note("concurrent call gave " + text_or_null(p));
            }
            // One thread keeps its pointer while the other calls the same
            // operation, successfully and not; then the roles swap.
            for (int active = 0; active < 2; ++active) {
                // The pointer is taken before the barrier, so it is already held when the other
                // thread begins its calls. The active thread takes one too but does not check it,
                // because its own next call is allowed to overwrite that text.
                const char *held = c.call(own);
                sync.arrive_and_wait();
                if (t == active) {
                    for (int i = 0; i < 50; ++i) {
                        c.call(own);
                        c.miss();
                    }
                    sync.arrive_and_wait();
                } else {
                    // This loop reads the held text while the other thread is busy, to catch a
                    // change in passing. The check after the next barrier is the firm one: by then
                    // all fifty successful and fifty failing calls of the other thread are over,
                    // whatever the timing was.
                    for (int i = 0; i < 50; ++i)
                        if (!held || expected[t] != held) note("held text became " + text_or_null(held));
                    sync.arrive_and_wait();
                    if (!held || expected[t] != held)
                        note("held text after the other thread's calls: " + text_or_null(held));
                }
            }
        };
        std::thread a(body, 0), b(body, 1);
        a.join();
        b.join();
        EXPECT_EQ(errors[0], "");
        EXPECT_EQ(errors[1], "");
    }
}

TEST_F(ConcurrencyTest, StatisticsBufferIsPerThread) {
    const std::string uid = make_user();
    ASSERT_EQ(vault_cipher_save(uid.c_str(), "{\"id\":\"c1\"}", nullptr), 0) << last_error();
    // The barrier is used twice to force one order: the first thread takes its text, the second
    // saves a cipher and asks for statistics, then the first reads its old pointer again. Each
    // thread must arrive twice even if its own calls fail, which is why failures here leave a
    // string empty instead of returning.
    std::barrier sync(2);
    std::string seen, later, other;
    std::thread first([&] {
        // A thread's buffers end with it: read the held text on the thread.
        const char *held = vault_storage_get_stats_json();
        if (held) seen = held;
        sync.arrive_and_wait();  // the other thread changes the store and asks again
        sync.arrive_and_wait();
        later = held ? held : "null";
    });
    std::thread second([&] {
        sync.arrive_and_wait();
        if (vault_cipher_save(uid.c_str(), "{\"id\":\"c2\"}", nullptr) == 0) {
            const char *p = vault_storage_get_stats_json();
            if (p) other = p;
        }
        sync.arrive_and_wait();
    });
    first.join();
    second.join();
    EXPECT_EQ(later, seen);
    // The first text must still describe one cipher and the second must describe two. Without the
    // check on the second, an equal pair above could also mean that the statistics had simply not
    // moved. An empty string, left by a failed call, fails these searches too.
    EXPECT_NE(seen.find("\"users\":1,\"ciphers\":1,"), std::string::npos) << seen;
    EXPECT_NE(other.find("\"users\":1,\"ciphers\":2,"), std::string::npos) << other;
}

// ---- Start and stop racing with calls ------------------------------------------

// Every call either does its work or fails exactly as it does without a root;
// a call that started on the root finishes on it.
TEST_F(ConcurrencyTest, InitAndCleanupRaceWithOperations) {
    const std::string email = "alice@example.com";
    const std::string uid = make_user(email);
    const std::string cipher = "{\"id\":\"c1\",\"data\":\"secret\"}";
    ASSERT_EQ(vault_cipher_save(uid.c_str(), cipher.c_str(), nullptr), 0) << last_error();
    ASSERT_EQ(vault_folder_save(uid.c_str(), "{\"id\":\"f1\",\"name\":\"Work\"}", nullptr), 0);
    const char *u = uid.c_str();
    // The race below only rewrites c1 and f1 with the content they already have, or names ids that
    // do not exist. The store's content therefore stays constant, and each successful read can be
    // compared whole with a text taken now.
    const std::string profile = slurp(user_dir(uid) / "profile.json");
    const std::string folders = slurp(user_dir(uid) / "folders.json");
    // What a lone caller gets is what each call in the race must get.
    ASSERT_NE(vault_sync_generate_json(u), nullptr) << last_error();
    // The call is made once for the null check and again for the copy, since a string must not be
    // built from a null pointer.
    const std::string sync_text = vault_sync_generate_json(u);
    ASSERT_NE(vault_storage_get_stats_json(), nullptr) << last_error();
    const std::string stats_text = vault_storage_get_stats_json();

    // "" when the call gave the right result, or failed with the no-root message.
    auto failed_as = [](const char *op, const char *msg) -> std::string {
        // The message belongs to the calling thread's last failure, so this must run directly
        // after the failed call and on the same thread. An empty return means the failure was the
        // expected one.
        return last_error() == msg ? "" : std::string(op) + " failed with " + last_error();
    };
    auto text_is = [&](const char *op, const char *p, const std::string &want,
                       const char *msg) -> std::string {
        if (!p) return failed_as(op, msg);
        return want == p ? "" : std::string(op) + " gave " + p;
    };
    using Op = std::function<std::string()>;
    // An op returns "" when the outcome was acceptable and a description otherwise. Without a root
    // several operations report the same text as for a malformed id, for example "cipher_get: bad
    // id", so the expected message is given per op. A status of -1 is accepted only with that
    // text, and a negative "not found" status only with its own.
    const std::vector<Op> ops = {
        [&]() -> std::string {
            int32_t rc = vault_user_exists(email.c_str());
            return rc == 1 ? "" : rc == -1 ? failed_as("exists", "not initialized") : "exists: 0";
        },
        [&]() -> std::string {
            char id[VAULT_ID_BUFFER_SIZE] = "";
            int32_t rc = vault_user_find_by_email(email.c_str(), id, nullptr, nullptr, nullptr);
            if (rc == -1) return failed_as("find_by_email", "not initialized");
            return rc == 0 && uid == id ? "" : "find_by_email: " + std::to_string(rc) + " " + id;
        },
        [&]() -> std::string {
            // The e-mail is already registered, so there are two good outcomes: 1 with the root in
            // place and -1 without it. A 0 would mean that a call caught between stop and start
            // created a second user for the address.
            int32_t rc = vault_user_create(email.c_str(), "h", 1, "k", nullptr);
            if (rc == -1) return failed_as("create", "not initialized");
            return rc == 1 ? failed_as("create", "create: email already registered") : "create: 0";
        },
        [&] {
            return text_is("profile", vault_user_get_profile_json(u), profile, "profile: bad user id");
        },
        [&]() -> std::string {
            char id[VAULT_ID_BUFFER_SIZE] = "";
            int32_t rc = vault_cipher_save(u, cipher.c_str(), id);
            if (rc == -1) return failed_as("cipher_save", "cipher_save: bad user id");
            return rc == 0 && std::string(id) == "c1" ? "" : "cipher_save: " + std::to_string(rc);
        },
        [&] { return text_is("cipher_get", vault_cipher_get(u, "c1"), cipher, "cipher_get: bad id"); },
        [&]() -> std::string {
            char *text = nullptr;
            size_t len = 0;
            int32_t rc = vault_cipher_get_alloc(u, "c1", &text, &len);
            if (rc == -1) return failed_as("cipher_get_alloc", "cipher_get: bad id");
            // The text is built with the returned length and copied before the buffer is handed to
            // vault_free, after which the pointer must not be read.
            std::string got = rc == 0 ? std::string(text, len) : "rc " + std::to_string(rc);
            vault_free(text);
            return got == cipher ? "" : "cipher_get_alloc gave " + got;
        },
        [&]() -> std::string {
            int32_t rc = vault_cipher_delete(u, "nosuch", 0);
            if (rc == -1) return failed_as("cipher_delete", "cipher_delete: bad id");
            return rc == 1 ? failed_as("cipher_delete", "cipher_delete: not found") : "cipher_delete: 0";
        },
        [&]() -> std::string {
            int32_t rc = vault_cipher_restore_from_trash(u, "nosuch");
            if (rc == -1) return failed_as("restore", "restore: bad id");
            return rc == 1 ? failed_as("restore", "restore: not in trash") : "restore: 0";
        },
        [&] { return text_is("folders", vault_folders_get_json(u), folders, "folders: bad user id"); },
        [&]() -> std::string {
            char id[VAULT_ID_BUFFER_SIZE] = "";
            int32_t rc = vault_folder_save(u, "{\"id\":\"f1\",\"name\":\"Work\"}", id);
            if (rc == -1) return failed_as("folder_save", "folder_save: bad user id");
            return rc == 0 && std::string(id) == "f1" ? "" : "folder_save: " + std::to_string(rc);
        },
        [&]() -> std::string {
            int32_t rc = vault_folder_delete(u, "nosuch");
            if (rc == -1) return failed_as("folder_delete", "folder_delete: bad id");
            return rc == 1 ? failed_as("folder_delete", "folder_delete: not found") : "folder_delete: 0";
        },
        [&] { return text_is("sync", vault_sync_generate_json(u), sync_text, "sync: bad user id"); },
        [&] {
            return text_is("stats", vault_storage_get_stats_json(), stats_text, "stats: not initialized");
        },
        [&]() -> std::string {
            int32_t rc = vault_user_lock(u);
            if (rc == -1) return failed_as("lock", "lock: bad user id");
            if (rc != 0) return "lock: " + std::to_string(rc) + " " + last_error();
            // The lock must go back even when the root is away for a moment;
            // the togglers keep running until every worker is done. Bounded,
            // so that a root that never comes back fails the test instead of
            // hanging it.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < give_up) {
                // Only -1 with the no-root message leads to another try. A status of 1 means the
                // lock is not held, so it would show that stopping the store had dropped a lock
                // the thread still owned. Giving up early would be worse than failing: the other
                // workers write to the same user and would wait for this lock.
                int32_t un = vault_user_unlock(u);
                if (un == 0) return "";
                if (un != -1 || last_error() != "unlock: bad user id")
                    return "unlock: " + std::to_string(un) + " " + last_error();
                std::this_thread::yield();
            }
            return "unlock: the root stayed away for a minute";
        },
    };

    constexpr int kWorkers = 4, kPasses = 25, kTogglers = 2;
    std::atomic<int> running{kWorkers};
    std::vector<std::string> errors(kWorkers + kTogglers);
    std::vector<std::thread> pool;
    for (int w = 0; w < kWorkers; ++w)
        pool.emplace_back([&, w] {
            // Worker w starts at op 3w and wraps round the 15 ops, so the workers are in different
            // operations at any one moment. Worker 3, for example, runs 9 to 14 and then 0 to 8.
            // Both loops stop at the worker's first error.
            for (int pass = 0; pass < kPasses && errors[w].empty(); ++pass)
                for (std::size_t i = 0; i < ops.size() && errors[w].empty(); ++i)
                    errors[w] = ops[(i + static_cast<std::size_t>(w) * 3) % ops.size()]();
            // This line must be reached on failure as well, because the togglers loop until the
            // count is zero. The loops above therefore end through their conditions and there is
            // no early return.
            --running;
        });
    for (int t = 0; t < kTogglers; ++t)
        pool.emplace_back([&, t] {
            std::string &err = errors[kWorkers + t];
            // The togglers run until the last worker is done, since a worker waiting to unlock
            // depends on the root coming back. Each pass ends with an init, so whichever toggler
            // stops last leaves the root in place unless its init failed. Their error slots follow
            // those of the workers.
            while (running > 0 && err.empty()) {
                vault_storage_cleanup();
                std::this_thread::yield();
                if (vault_storage_init(root_.c_str()) != 0) err = "init: " + last_error();
                std::this_thread::yield();
            }
        });
    for (auto &th : pool) th.join();
    for (std::size_t i = 0; i < errors.size(); ++i) EXPECT_EQ(errors[i], "") << "thread " << i;

    // Init must succeed whatever state the togglers left behind, including a root that is already
    // set up. The comparisons that follow read the files themselves, so they show what the race
    // did to the disk and not what a cache remembers.
    ASSERT_EQ(vault_storage_init(root_.c_str()), 0) << last_error();
    EXPECT_EQ(slurp(cipher_file(uid, "c1")), cipher);
    EXPECT_EQ(slurp(user_dir(uid) / "folders.json"), folders);
    EXPECT_EQ(profile_emails(root_), (std::map<std::string, int>{{email, 1}}));
    EXPECT_FALSE(has_temp_files(root_));
}

// ---- Registration --------------------------------------------------------------

class RegistrationRace : public ConcurrencyTest, public ::testing::WithParamInterface<Mix> {};

// Every round, all workers register one e-mail (in two letter cases) at once.
TEST_P(RegistrationRace, ExactlyOneWins) {
    const Mix m = GetParam();
    const int rounds = m.count;
    for (int r = 0; r < rounds; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        const std::string spelled[2] = {"round" + std::to_string(r) + "@example.com",
                                        "ROUND" + std::to_string(r) + "@Example.COM"};
        // The worker body may run in a forked child, where changes to captured variables are lost
        // to the parent. All that the test needs afterwards therefore goes back through the
        // returned Outcome as text lines. Workers with even k use the lower-case spelling and
        // those with odd k the mixed one.
        auto outs = run_workers(root_, m.threads, m.processes, [&](int k) {
            Outcome o;
            // The buffer starts with a marker and not empty, so that a losing call that wrote
            // anything, even an empty string, is noticed.
            char id[VAULT_ID_BUFFER_SIZE] = "untouched";
            int32_t rc = vault_user_create(spelled[k % 2].c_str(), "hash", 1000, "key", id);
            if (rc == 1 && last_error() != "create: email already registered")
                o.error = "1 with " + last_error();
            else if (rc == 1 && std::string(id) != "untouched")
                o.error = "the losing call wrote its id out-buffer";
            else if (rc != 0 && rc != 1)
                o.error = std::to_string(rc) + " with " + last_error();
            // The line holds status, spelling index and id, for example "0 1" followed by the new
            // id, and is taken apart again by the sscanf below. A loser's line carries the marker
            // as its id, which keeps the field count at three.
            o.lines.push_back(std::to_string(rc) + " " + std::to_string(k % 2) + " " + id);
            return o;
        });
        expect_no_errors(outs);
        int winners = 0;
        for (const Outcome &o : outs) {
            ASSERT_EQ(o.lines.size(), 1u);
            // The start value -2 is no status the calls are expected to give, so a line that
            // failed to parse could not pass for a winner. The width 63 in the format leaves room
            // for the terminator in the 64-byte array.
            int rc = -2, spelling = 0;
            char id[64] = "";
            ASSERT_EQ(std::sscanf(o.lines[0].c_str(), "%d %d %63s", &rc, &spelling, id), 3);
            if (rc != 0) continue;
            ++winners;
            JsonDoc doc = parse_json(slurp(user_dir(id) / "profile.json"));
            ASSERT_TRUE(doc) << id;
            // The profile must keep the address as the winner typed it, although uniqueness
            // ignores case. The winner's files are read straight from disk, so a registration that
            // reported success before it was complete would show here.
            EXPECT_EQ(str_member(yyjson_doc_get_root(doc.get()), "email"), spelled[spelling]);
            EXPECT_EQ(slurp(user_dir(id) / "folders.json"), "[]");
        }
        EXPECT_EQ(winners, 1);
    }
    const auto emails = profile_emails(root_);
    // No other user exists in this store, so there must be one address per round. A directory left
    // behind by a losing call would raise a count to two, or add the empty key if its profile is
    // unreadable.
    EXPECT_EQ(emails.size(), static_cast<std::size_t>(rounds));
    for (const auto &[email, n] : emails) EXPECT_EQ(n, 1) << email;
    EXPECT_FALSE(has_temp_files(root_));
}

INSTANTIATE_TEST_SUITE_P(Mixes, RegistrationRace,
                         ::testing::Values(Mix{"threads", 4, 0, 20}, Mix{"processes", 0, 4, 6},
                                           Mix{"mixed", 2, 2, 6}),
                         case_name<Mix>);

// ---- Folder edits ---------------------------------------------------------------

class FolderEdits : public ConcurrencyTest, public ::testing::WithParamInterface<Mix> {};

// Each worker adds its own folders, then deletes every third and renames
// every third but one; the final list must hold exactly what they left.
TEST_P(FolderEdits, NoEditIsLost) {
    const Mix m = GetParam();
    const std::string uid = make_user();
    // With a count of 6 a worker deletes folders 0 and 3, renames 1 and 4, and leaves 2 and 5 as
    // they were, so four remain. All of them share one folders.json, so each edit is a read,
    // change and write of the whole list; if two overlapped, one worker's change would vanish.
    auto outs = run_workers(root_, m.threads, m.processes, [&](int k) {
        Outcome o;
        auto id_of = [&](int i) { return "w" + std::to_string(k) + "f" + std::to_string(i); };
        auto save = [&](int i, const char *name) {
            const std::string json = "{\"id\":\"" + id_of(i) + "\",\"name\":\"" + name + "\"}";
            char id[VAULT_ID_BUFFER_SIZE] = "";
            if (vault_folder_save(uid.c_str(), json.c_str(), id) != 0 || id_of(i) != id)
                o.error = "save " + id_of(i) + ": " + last_error();
        };
        // All folders are created before the first delete or rename, so the second loop works on a
        // list that other workers are filling and shrinking at the same time.
        for (int i = 0; i < m.count && o.error.empty(); ++i) save(i, "first");
        for (int i = 0; i < m.count && o.error.empty(); ++i) {
            if (i % 3 == 0) {
                if (vault_folder_delete(uid.c_str(), id_of(i).c_str()) != 0)
                    o.error = "delete " + id_of(i) + ": " + last_error();
            } else if (i % 3 == 1) {
                save(i, "second");
            }
        }
        // The expected result is computed from the rule alone and not from what the calls
        // returned. It is returned as lines such as "w2f1 second", which the parent splits at the
        // first space; ids must therefore contain no space.
        for (int i = 0; i < m.count; ++i)
            if (i % 3 != 0) o.lines.push_back(id_of(i) + " " + (i % 3 == 1 ? "second" : "first"));
        return o;
    });
    expect_no_errors(outs);
    FolderMap expected, actual;
    for (const Outcome &o : outs)
        for (const auto &line : o.lines) {
            const auto sp = line.find(' ');
            expected.emplace(line.substr(0, sp), line.substr(sp + 1));
        }
    ASSERT_TRUE(folder_map(slurp(user_dir(uid) / "folders.json"), actual));
    // Comparing the whole list covers both directions: a lost save or rename, and a deleted folder
    // that came back because another worker wrote an older copy of the list.
    EXPECT_EQ(describe(actual), describe(expected));
    EXPECT_FALSE(has_temp_files(root_));
}

INSTANTIATE_TEST_SUITE_P(Mixes, FolderEdits,
                         ::testing::Values(Mix{"threads", 8, 0, 6}, Mix{"processes", 0, 4, 6},
                                           Mix{"mixed", 4, 4, 6}),
                         case_name<Mix>);

// ---- Many writers of one file ---------------------------------------------------

struct TargetCase {
    const char *name;
    bool through_cipher_save;  // else straight through vs_atomic_write
    int threads;
    int processes;
};

// GoogleTest finds this by the type of its argument and uses it to show the parameter. Without it
// a failing case would be printed as raw bytes.
void PrintTo(const TargetCase &c, std::ostream *os) { *os << c.name; }

class OneTarget : public ConcurrencyTest, public ::testing::WithParamInterface<TargetCase> {};

// Writers of one file at once: each read between the writes sees one whole
// version, and the file left at the end is one of the versions written.
TEST_P(OneTarget, EndsAsOneWrittenVersion) {
    const TargetCase c = GetParam();
    const std::string uid = make_user();
    // The two variants aim at the same guarantee at two levels: a cipher file written through the
    // store's own save, and a bare file replaced by the low-level writer without any user behind
    // it.
    const fs::path target = c.through_cipher_save ? cipher_file(uid, "shared") : root_ / "target.json";
    auto outs = run_workers(root_, c.threads, c.processes, [&](int k) {
        Outcome o;
        for (int i = 0; i < 5 && o.error.empty(); ++i) {
            const std::string text = version_text("shared", k, i);
            std::string back;
            if (c.through_cipher_save) {
                char id[VAULT_ID_BUFFER_SIZE] = "";
                if (vault_cipher_save(uid.c_str(), text.c_str(), id) != 0 || std::string(id) != "shared")
                    o.error = "save: " + last_error();
                // The text read back may be the version of another worker that wrote in the
                // meantime, so it is only checked for being whole and not for being the one just
                // saved. A null result becomes an empty text, which fails that check.
                const char *p = vault_cipher_get(uid.c_str(), "shared");
                back = p ? p : "";
            } else {
                if (vs_atomic_write(target.c_str(), text.data(), text.size()) != 0)
                    o.error = "write: " + last_error();
                // vs_read_file hands over a buffer that the caller releases with free. The pointer
                // starts as null, so the free below is harmless when the read failed and nothing
                // was allocated.
                char *buf = nullptr;
                uint64_t len = 0;
                if (vs_read_file(target.c_str(), &buf, &len) == 0) back.assign(buf, len);
                free(buf);
            }
            if (o.error.empty() && !whole_version(back, "shared")) o.error = "read back " + back;
            o.lines.push_back(text);
        }
        return o;
    });
    expect_no_errors(outs);
    std::set<std::string> written;
    for (const Outcome &o : outs) written.insert(o.lines.begin(), o.lines.end());
    // Each worker writes five distinct versions, so eight workers must give 40 and four must give
    // 20. A smaller set would mean that two versions are equal, and the membership test on the
    // final file would then be weaker than it looks.
    EXPECT_EQ(written.size(), static_cast<std::size_t>(5 * (c.threads + c.processes)));
    const std::string final_text = slurp(target);
    // Which version wins is left open, as it depends on timing. The comparison is byte for byte
    // against the texts that were written, so a mixture of two versions fails even if it happens
    // to parse. The directory listings below then show that no writer left another file beside the
    // target.
    EXPECT_EQ(written.count(final_text), 1u) << final_text;
    if (c.through_cipher_save)
        EXPECT_EQ(names(user_dir(uid) / "ciphers"), (std::set<std::string>{"shared.json"}));
    else
        EXPECT_EQ(names(root_), (std::set<std::string>{"config.json", "target.json", "users"}));
    EXPECT_FALSE(has_temp_files(root_));
}

INSTANTIATE_TEST_SUITE_P(Writers, OneTarget,
                         ::testing::Values(TargetCase{"cipher_threads", true, 8, 0},
                                           TargetCase{"cipher_processes", true, 0, 4},
                                           TargetCase{"atomic_write_threads", false, 8, 0},
                                           TargetCase{"atomic_write_processes", false, 0, 4}),
                         case_name<TargetCase>);

// ---- Identifiers ----------------------------------------------------------------

struct IdCase {
    const char *name;
    bool parent_draws_first;  // the device is open (and read) before the workers start
    int threads;
    int processes;
};

void PrintTo(const IdCase &c, std::ostream *os) { *os << c.name; }

class GeneratedIds : public ConcurrencyTest, public ::testing::WithParamInterface<IdCase> {};

// Threads share the random device, from its first use on, and children
// inherit it from a parent that has already read from it; no two of them may
// draw the same identifier.
TEST_P(GeneratedIds, AreDistinct) {
    const IdCase c = GetParam();
    std::set<std::string> all;
    std::size_t total = 0;
    // The parent's own identifier joins the set and the total, so a child that repeats what the
    // parent drew before the fork counts as a duplicate too.
    if (c.parent_draws_first) {
        char first[VAULT_ID_BUFFER_SIZE];
        ASSERT_EQ(vs_uuid_generate(first), 0);
        all.insert(first);
        ++total;
    }
    auto outs = run_workers(root_, c.threads, c.processes, [](int) {
        Outcome o;
        for (int i = 0; i < 100; ++i) {
            char id[VAULT_ID_BUFFER_SIZE];
            vs_uuid_generate(id);
            o.lines.push_back(id);
        }
        return o;
    });
    expect_no_errors(outs);
    for (const Outcome &o : outs)
        for (const auto &id : o.lines) {
            EXPECT_TRUE(is_uuid(id)) << id;
            all.insert(id);
            ++total;
        }
    // The total is checked first, because lines lost on the way back from a worker would otherwise
    // make the set and the total shrink together and still agree. With eight threads, four
    // children and the parent's draw it is 1 + 100 * 12 = 1201.
    EXPECT_EQ(total, (c.parent_draws_first ? 1u : 0u) + 100u * static_cast<std::size_t>(c.threads + c.processes));
    EXPECT_EQ(all.size(), total);
}

INSTANTIATE_TEST_SUITE_P(Draws, GeneratedIds,
                         ::testing::Values(IdCase{"first_use_on_threads", false, 8, 0},
                                           IdCase{"children_of_a_drawing_parent", true, 0, 4},
                                           IdCase{"threads_and_children", true, 8, 4}),
                         case_name<IdCase>);

// ---- A mixed load ---------------------------------------------------------------

// Eight threads and four processes run a random mix of every operation on
// three users, then the store must hold every folder edit, only cipher
// versions that were written, one user per e-mail and no temporary file.
TEST_F(ConcurrencyTest, MixedLoadKeepsTheStoreConsistent) {
    // Twelve workers with 60 operations each share three users, three cipher ids per user and four
    // addresses. The small numbers are what make the workers collide often; larger pools would
    // leave most operations undisturbed.
    constexpr int kUsers = 3, kOps = 60, kPool = 4;
    std::vector<std::string> users, emails;
    for (int j = 0; j < kUsers; ++j) {
        emails.push_back("stress" + std::to_string(j) + "@example.com");
        users.push_back(make_user(emails.back()));
    }
    auto pool_email = [](int j, bool upper) {
        return (upper ? "JOIN" : "join") + std::to_string(j) + (upper ? "@EXAMPLE.com" : "@example.com");
    };

    auto work = [&](int k) {
        Outcome o;
        // The seed depends only on the worker number, so a worker chooses the same sequence of
        // operations in each run as far as its folder list allows. What varies from run to run is
        // how the workers interleave.
        std::mt19937 rng(static_cast<unsigned>(1000 + k));
        const std::string prefix = "w" + std::to_string(k) + "-";
        // This is the worker's own model of what the store must hold for it. No other worker uses
        // ids with its prefix, so the part of a list that carries the prefix can be compared
        // exactly even while the rest is changing.
        std::vector<FolderMap> mine(kUsers);  // this worker's folders, by user
        // One counter serves folder ids, folder names and cipher versions, and it only grows. A
        // folder id is therefore not reused after a delete, and no two cipher texts of this worker
        // are alike, which the final comparison with the written versions relies on.
        int seq = 0;
        // This worker's folders in a list read back must be exactly its own.
        auto own_folders_ok = [&](yyjson_val *arr, int u) {
            FolderMap all;
            return folder_map(arr, all) && with_prefix(all, prefix) == mine[static_cast<std::size_t>(u)];
        };
        for (int op = 0; op < kOps && o.error.empty(); ++op) {
            const int u = static_cast<int>(rng() % kUsers);
            const char *uid = users[static_cast<std::size_t>(u)].c_str();
            FolderMap &folders = mine[static_cast<std::size_t>(u)];
            const std::string cid = "c" + std::to_string(rng() % 3);
            // The draw gives 0 to 14; 14 has no case of its own and lands in default. Folder
            // saves, cipher saves and trash moves hold two values each and so come up twice as
            // often as the others.
            const unsigned kind = rng() % 15;
            auto fail = [&](const std::string &what) {
                o.error = "op " + std::to_string(op) + " kind " + std::to_string(kind) + ": " + what;
            };
            char id[VAULT_ID_BUFFER_SIZE] = "";
            switch (kind) {
            case 0:
            case 1: {  // add a folder, or rename one of this worker's
                std::string fid = prefix + std::to_string(seq);
                // With no folder to rename, kind 1 falls back to adding one. For worker 3 with seq
                // 5 an add stores id "w3-5" under the name "n5"; a rename keeps the old id and
                // takes only the new name.
                if (kind == 1 && !folders.empty()) fid = folders.begin()->first;
                const std::string name = "n" + std::to_string(seq++);
                const std::string json = "{\"id\":\"" + fid + "\",\"name\":\"" + name + "\"}";
                if (vault_folder_save(uid, json.c_str(), id) != 0 || fid != id)
                    fail("folder_save " + last_error());
                folders[fid] = name;
                break;
            }
            case 2: {  // delete one of this worker's folders, or one that is not there
                if (folders.empty()) {
                    // The generated ids end in a number, so "none" after the prefix is an id that
                    // no worker ever creates, and the call must report not found.
                    if (vault_folder_delete(uid, (prefix + "none").c_str()) != 1 ||
                        last_error() != "folder_delete: not found")
                        fail("folder_delete of a missing id: " + last_error());
                } else {
                    const std::string fid = folders.begin()->first;
                    if (vault_folder_delete(uid, fid.c_str()) != 0) fail("folder_delete " + last_error());
                    folders.erase(fid);
                }
                break;
            }
            case 3:
            case 4: {  // save a version of a shared cipher id
                const std::string text = version_text(cid, k, seq++);
                if (vault_cipher_save(uid, text.c_str(), id) != 0 || cid != id)
                    fail("cipher_save " + last_error());
                // The text is recorded in full, with the user in front, because the check at the
                // end needs the exact bytes of each version that may have reached the disk.
                o.lines.push_back("C " + std::string(uid) + " " + text);
                break;
            }
            case 5: {  // read it
                const char *p = vault_cipher_get(uid, cid.c_str());
                // Another worker may have trashed or erased the cipher a moment ago, so a null
                // result is fine if the message says not found. Any other failure, or a text that
                // is not whole, ends the worker.
                if (p ? !whole_version(p, cid) : last_error() != "cipher_get: not found")
                    fail("cipher_get " + text_or_null(p) + " " + last_error());
                break;
            }
            case 6:
            case 7: {  // move to trash (or erase), and back
                // Other workers move the same three ids about, so finding nothing is as normal as
                // success; what may not happen is any other status or message. About one delete in
                // four erases the cipher for good and the rest go to the trash, from where kind 7
                // can bring them back.
                const int32_t rc = kind == 6 ? vault_cipher_delete(uid, cid.c_str(), rng() % 4 == 0)
                                             : vault_cipher_restore_from_trash(uid, cid.c_str());
                const char *missing = kind == 6 ? "cipher_delete: not found" : "restore: not in trash";
                if (rc != 0 && (rc != 1 || last_error() != missing))
                    fail(std::to_string(rc) + " " + last_error());
                break;
            }
            case 8: {
                const char *p = vault_folders_get_json(uid);
                JsonDoc doc = parse_json(p ? p : "");
                if (!doc || !own_folders_ok(yyjson_doc_get_root(doc.get()), u))
                    fail("folders " + text_or_null(p) + " lacks " + describe(folders));
                break;
            }
            case 9: {
                const char *p = vault_sync_generate_json(uid);
                JsonDoc doc = parse_json(p ? p : "");
                yyjson_val *root = yyjson_doc_get_root(doc.get());
                // A text that does not parse gives a null root, and the lookups that follow turn
                // null into null again, so ok simply stays false. The profile and this worker's
                // folders are known exactly; ciphers belong to everyone, so each is only tested
                // for being a whole version of the id it names.
                bool ok = doc && str_member(root, "object") == "sync" &&
                          str_member(yyjson_obj_get(root, "profile"), "email") ==
                              emails[static_cast<std::size_t>(u)] &&
                          own_folders_ok(yyjson_obj_get(root, "folders"), u);
                yyjson_val *ciphers = yyjson_obj_get(root, "ciphers");
                ok = ok && yyjson_is_arr(ciphers);
                std::size_t idx, max;
                yyjson_val *el;
                yyjson_arr_foreach(ciphers, idx, max, el) {
                    ok = ok && whole_version(el, str_member(el, "id"));
                }
                if (!ok) fail("sync " + text_or_null(p) + " " + last_error());
                break;
            }
            case 10: {
                const char *p = vault_storage_get_stats_json();
                JsonDoc doc = parse_json(p ? p : "");
                yyjson_val *n = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "users");
                // Registrations run alongside and no operation in this mix deletes a user, so the
                // count may exceed the three initial users but may never fall below them.
                if (!yyjson_is_int(n) || yyjson_get_sint(n) < kUsers) fail("stats " + text_or_null(p));
                break;
            }
            case 11: {  // login lookup, in another letter case
                std::string email = emails[static_cast<std::size_t>(u)];
                email[0] = 'S';
                if (vault_user_find_by_email(email.c_str(), id, nullptr, nullptr, nullptr) != 0 ||
                    std::string(id) != uid || vault_user_exists(email.c_str()) != 1)
                    fail("lookup " + email + " " + last_error());
                break;
            }
            case 12: {  // register an e-mail of a small pool
                const int j = static_cast<int>(rng() % kPool);
                const int32_t rc = vault_user_create(pool_email(j, rng() % 2).c_str(), "h", 1, "k", id);
                if (rc != 0 && (rc != 1 || last_error() != "create: email already registered"))
                    fail("create " + std::to_string(rc) + " " + last_error());
                // Both the attempt and its status are recorded, since the final check needs to
                // tell an address nobody tried, which must have no user, from one that was tried
                // and must have exactly one.
                o.lines.push_back("R " + std::to_string(j) + " " + std::to_string(rc));
                break;
            }
            case 13: {  // hold the writer lock over a read
                if (vault_user_lock(uid) != 0) {
                    fail("lock " + last_error());
                    break;
                }
                // A read on the thread that holds the writer lock must go through and not wait for
                // it. The document parsed in the condition is a temporary that lives until the
                // whole condition has been evaluated, long enough for the comparison.
                const char *p = vault_user_get_profile_json(uid);
                if (!p || str_member(yyjson_doc_get_root(parse_json(p).get()), "email") !=
                              emails[static_cast<std::size_t>(u)])
                    fail("profile under lock " + text_or_null(p));
                if (vault_user_unlock(uid) != 0) fail("unlock " + last_error());
                break;
            }
            default: {
                char *text = nullptr;
                size_t len = 0;
                if (vault_sync_generate_json_alloc(uid, &text, &len) != 0) fail("sync_alloc " + last_error());
                vault_free(text);
                break;
            }
            }
        }
        // The model is reported only at the end, one line per surviving folder. No other worker
        // touches these folders, so the model at this point is also what the file must hold after
        // all workers have finished.
        for (int u = 0; u < kUsers; ++u)
            for (const auto &[fid, name] : mine[static_cast<std::size_t>(u)])
                o.lines.push_back("F " + users[static_cast<std::size_t>(u)] + " " + fid + " " + name);
        return o;
    };
    auto outs = run_workers(root_, 8, 4, work);
    expect_no_errors(outs);

    std::map<std::string, FolderMap> folders;                          // user -> folders
    std::map<std::string, std::map<std::string, std::set<std::string>>> versions;  // user -> id -> texts
    std::map<int, int> wins, tries;
    for (const Outcome &o : outs)
        for (const auto &line : o.lines) {
            char tag = line[0];
            // Each line is a tag, a space and the rest, which is split at the first space only.
            // The second half may contain more: for a folder it is id and name, split once more
            // below, and for a cipher the entire JSON text.
            std::string rest = line.substr(2);
            const auto sp = rest.find(' ');
            const std::string a = rest.substr(0, sp), b = rest.substr(sp + 1);
            if (tag == 'F') {
                const auto sp2 = b.find(' ');
                folders[a][b.substr(0, sp2)] = b.substr(sp2 + 1);
            } else if (tag == 'C') {
                JsonDoc doc = parse_json(b);
                versions[a][str_member(yyjson_doc_get_root(doc.get()), "id")].insert(b);
            } else if (tag == 'R') {
                ++tries[std::stoi(a)];
                if (b == "0") ++wins[std::stoi(a)];
            }
        }

    for (const auto &uid : users) {
        SCOPED_TRACE(uid);
        FolderMap actual;
        ASSERT_TRUE(folder_map(slurp(user_dir(uid) / "folders.json"), actual));
        // A user for whom no folder survived has no entry, and the lookup then creates an empty
        // map, which matches an empty list on disk. Folders left over from a lost delete would
        // therefore show as well.
        EXPECT_EQ(describe(actual), describe(folders[uid]));
        for (const char *sub : {"ciphers", "trash"})
            for (const auto &name : names(user_dir(uid) / sub)) {
                ASSERT_GT(name.size(), 5u) << name;
                // The five characters cut off are ".json", and what is left is the cipher id. A
                // file whose id was never written finds an empty set of versions and fails, and so
                // does one saved for another user, because the versions are kept per user.
                const std::string cid = name.substr(0, name.size() - 5);
                EXPECT_EQ(name.substr(name.size() - 5), ".json") << name;
                EXPECT_EQ(versions[uid][cid].count(slurp(user_dir(uid) / sub / name)), 1u)
                    << sub << "/" << name << " is no version written";
            }
    }
    const auto on_disk = profile_emails(root_);
    auto users_with = [&](const std::string &email) {
        auto it = on_disk.find(email);
        return it == on_disk.end() ? 0 : it->second;
    };
    for (int j = 0; j < kPool; ++j) {
        SCOPED_TRACE(pool_email(j, false));
        // However many workers tried an address, in whichever letter case, one of them must have
        // won it; with no attempt there must be neither a winner nor a user. Counting the calls'
        // results as well as the profiles catches a success that left no user behind.
        const int registered = tries[j] ? 1 : 0;
        EXPECT_EQ(wins[j], registered);
        EXPECT_EQ(users_with(pool_email(j, false)), registered);
    }
    for (const auto &email : emails) EXPECT_EQ(users_with(email), 1) << email;
    EXPECT_FALSE(has_temp_files(root_));
}

// ---- The public writer lock -------------------------------------------------------

// What a writer may change in a user directory, as one text.
std::string snapshot(const fs::path &dir) {
    // The folder list enters with its text, but ciphers and trash only with their file names. That
    // is enough for the writers tested here, which change the list or add, move or remove a file;
    // a cipher rewritten in place would not show.
    std::string s = slurp(dir / "folders.json");
    for (const char *sub : {"ciphers", "trash"})
        for (const auto &n : names(dir / sub)) s += std::string(" ") + sub + "/" + n;
    return s;
}

struct BlockedCase {
    const char *name;
    bool in_process;  // the writer on another thread, else in a child process
    int32_t (*write)(const char *uid);
    bool (*done)(const fs::path &dir);  // the write's effect is on disk
};

// The result is 0 only if both steps succeeded. The lock has to be given back here, because the
// caller runs it as an ordinary write and expects nothing to be held afterwards.
int32_t lock_and_unlock(const char *uid) {
    int32_t rc = vault_user_lock(uid);
    return rc == 0 ? vault_user_unlock(uid) : rc;
}

// The in_process value given here is a filler that blocked_cases overwrites. The ids match what
// make_lock_user sets up, so each write has something to act on and must return 0. The last entry
// leaves no trace on disk, so its done always says true and only the order of events is tested.
const BlockedCase kWriters[] = {
    {"folder_save", false, [](const char *u) { return vault_folder_save(u, "{\"id\":\"fnew\"}", nullptr); },
     [](const fs::path &d) { return slurp(d / "folders.json").find("\"fnew\"") != std::string::npos; }},
    {"folder_delete", false, [](const char *u) { return vault_folder_delete(u, "f1"); },
     [](const fs::path &d) { return slurp(d / "folders.json") == "[]"; }},
    {"cipher_save", false, [](const char *u) { return vault_cipher_save(u, "{\"id\":\"cnew\"}", nullptr); },
     [](const fs::path &d) { return fs::exists(d / "ciphers" / "cnew.json"); }},
    {"cipher_trash", false, [](const char *u) { return vault_cipher_delete(u, "c1", 0); },
     [](const fs::path &d) { return fs::exists(d / "trash" / "c1.json") && !fs::exists(d / "ciphers" / "c1.json"); }},
    {"cipher_erase", false, [](const char *u) { return vault_cipher_delete(u, "c2", 1); },
     [](const fs::path &d) { return !fs::exists(d / "ciphers" / "c2.json"); }},
    {"restore", false, [](const char *u) { return vault_cipher_restore_from_trash(u, "t1"); },
     [](const fs::path &d) { return fs::exists(d / "ciphers" / "t1.json"); }},
    {"lock", false, lock_and_unlock, [](const fs::path &) { return true; }},
};

// The seven writers are each listed twice, once for a thread and once for a child process, which
// makes 14 cases. The loop variable is a copy, since the table itself is constant.
std::vector<BlockedCase> blocked_cases() {
    std::vector<BlockedCase> out;
    for (bool in_process : {true, false})
        for (BlockedCase c : kWriters) {
            c.in_process = in_process;
            out.push_back(c);
        }
    return out;
}

void PrintTo(const BlockedCase &c, std::ostream *os) {
    *os << c.name << (c.in_process ? " on a thread" : " in a process");
}

class LockBlocks : public ConcurrencyTest, public ::testing::WithParamInterface<BlockedCase> {
protected:
    // A user with one folder, two live ciphers and one trashed one.
    std::string make_lock_user() {
        const std::string uid = make_user();
        const char *u = uid.c_str();
        // These are EXPECT and not ASSERT checks because a failing ASSERT returns without a value,
        // which a function returning a string does not allow.
        EXPECT_EQ(vault_folder_save(u, "{\"id\":\"f1\",\"name\":\"Old\"}", nullptr), 0);
        for (const char *json : {"{\"id\":\"c1\"}", "{\"id\":\"c2\"}", "{\"id\":\"t1\"}"})
            EXPECT_EQ(vault_cipher_save(u, json, nullptr), 0) << last_error();
        EXPECT_EQ(vault_cipher_delete(u, "t1", 0), 0) << last_error();
        return uid;
    }
};

// While this thread holds the lock, the writer announces itself ("S") and
// then calls; its report ("D" and the status) must come only after the unlock.
TEST_P(LockBlocks, WriterWaitsForUnlock) {
    const BlockedCase c = GetParam();
    const std::string uid = make_lock_user();
    const fs::path dir = user_dir(uid);
    // The two pipes run in opposite directions: events carries the writer's report to this thread,
    // and gate holds a child back until this thread has the lock. Nothing is ever written to gate;
    // closing its write end is the signal.
    int events[2], gate[2];
    ASSERT_EQ(pipe(events), 0);
    ASSERT_EQ(pipe(gate), 0);
    auto writer = [&, uid] {
        write_all(events[1], "S");
        // The status is joined to the "D" only after the write has returned, so a success reads
        // "SD0" in all. Since "S" is sent in a write of its own, this thread can tell a writer
        // that has not started from one that is waiting.
        write_all(events[1], "D" + std::to_string(c.write(uid.c_str())));
        close(events[1]);  // end of the report
    };
    pid_t child = -1;
    if (!c.in_process) {
        // Forked before the lock is taken: a child must not inherit it.
        child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child must close its own copy of the gate's write end. As long as any copy is
            // open the read below sees no end of file, and the child would wait for itself.
            close(gate[1]);
            close(events[0]);
            char ch;
            // The read returns 0 once the parent has closed the gate, which ends the loop. It is
            // repeated only when a signal interrupted it.
            while (read(gate[0], &ch, 1) < 0 && errno == EINTR) {
            }
            if (vault_storage_init(root_.c_str()) != 0) {
                // A child that cannot set up the store sends "E" and the message. The parent then
                // finds a first byte other than 'S', so the case fails with a cause instead of
                // passing as a writer that waits.
                write_all(events[1], "E" + last_error());
                _exit(1);
            }
            writer();
            _exit(0);
        }
    }
    close(gate[0]);
    ASSERT_EQ(vault_user_lock(uid.c_str()), 0) << last_error();
    // The snapshot is taken with the lock held and the writer not yet let go, so the later
    // comparison measures exactly the time in which nothing may change.
    const std::string before = snapshot(dir);
    std::thread th;
    if (c.in_process)
        th = std::thread(writer);
    else
        close(events[1]);  // the child's copy ends the report
    close(gate[1]);        // the child may go

    // From here on nothing returns early: the lock must go and the writer
    // must be joined whatever the checks find.
    char first = 0;
    EXPECT_EQ(read(events[0], &first, 1), 1);
    EXPECT_EQ(first, 'S');
    // The writer has started; give it ample time to (wrongly) finish. This
    // bounds the wait only: the check is on the order of events.
    pollfd pfd{events[0], POLLIN, 0};
    // A result of 0 means that 300 ms passed with neither data nor end of file on the pipe. A slow
    // machine cannot make a correct lock fail here; it can only make a writer that ignores the
    // lock go unnoticed. The snapshot below also catches a writer that changed the files but has
    // not reported yet.
    EXPECT_EQ(poll(&pfd, 1, 300), 0) << "the writer finished while the lock was held";
    EXPECT_EQ(snapshot(dir), before);
    EXPECT_EQ(vault_user_unlock(uid.c_str()), 0) << last_error();

    // This reads until every write end of the pipe is closed: the writer closes its own after
    // reporting, and in the process case the parent closed its copy earlier. Had that copy stayed
    // open, the read would not end.
    const std::string rest = read_all(events[0]);
    close(events[0]);
    if (th.joinable()) th.join();
    if (child > 0) {
        int status = 0;
        // The child is collected so that none is left behind, and its exit status tells a normal
        // end from a crash after the report was sent.
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(rest, "D0");
    EXPECT_TRUE(c.done(dir)) << snapshot(dir);
    EXPECT_FALSE(has_temp_files(root_));
}

std::string blocked_name(const ::testing::TestParamInfo<BlockedCase> &info) {
    // Test names may hold only letters, digits and underscores, so the text from PrintTo, which
    // has spaces, cannot serve here. The suffix keeps the two variants of one writer apart.
    return std::string(info.param.name) + (info.param.in_process ? "_thread" : "_process");
}

INSTANTIATE_TEST_SUITE_P(Writers, LockBlocks, ::testing::ValuesIn(blocked_cases()), blocked_name);

// Sequences of lock calls on this thread (or, where marked, another one) and
// the status and whole message each gives.
TEST_F(ConcurrencyTest, LockStatusesAndMessages) {
    const std::string uid = make_user("a@example.com"), other = make_user("b@example.com");
    // A regular file among the user directories has a well-formed name but is no user, so locking
    // it must give the same "not found" as a name that does not exist.
    spit(root_ / "users" / "plainfile", "x");
    const std::string long_id(65, 'a');
    enum Kind { Lock, Unlock, LockRegistrations, UnlockRegistrations, Cleanup, Init };
    struct Step {
        // other_thread has a default, so a step that runs on this thread can leave it out. Cleanup
        // returns nothing; its steps list 0, which is what the status variable holds before a step
        // runs.
        Kind kind;
        const char *user;  // "U" and "V" stand for the two registered users
        int32_t rc;
        const char *message;  // the last error after the step; null: not looked at
        bool other_thread = false;
    };
    struct Case {
        const char *name;
        std::vector<Step> steps;
    };
    // The cases run one after another on the same thread and store, so each must end with its
    // locks released and the root in place, as those that stop the store do with a final Init.
    // Where another thread's unlock is refused, the next step shows that the lock is still held.
    // Without a root, unlocking a user fails with -1 for the id, but unlocking registrations gives
    // 1, as that call takes no id.
    const std::vector<Case> cases = {
        {"twice on one thread",
         {{Lock, "U", 0, nullptr}, {Lock, "U", -1, "lock: already held"}, {Unlock, "U", 0, nullptr},
          {Unlock, "U", 1, "unlock: not held"}}},
        {"unlock without a lock", {{Unlock, "U", 1, "unlock: not held"}}},
        {"again after unlock",
         {{Lock, "U", 0, nullptr}, {Unlock, "U", 0, nullptr}, {Lock, "U", 0, nullptr}, {Unlock, "U", 0, nullptr}}},
        {"two users at once",
         {{Lock, "U", 0, nullptr}, {Lock, "V", 0, nullptr}, {Unlock, "U", 0, nullptr},
          {Lock, "V", -1, "lock: already held"}, {Unlock, "V", 0, nullptr}}},
        {"held by another thread",
         {{Lock, "U", 0, nullptr}, {Unlock, "U", 1, "unlock: not held", true},
          {Lock, "U", -1, "lock: already held"}, {Unlock, "U", 0, nullptr}}},
        {"no user directory",
         {{Lock, "nosuchuser", 1, "lock: not found"}, {Lock, "plainfile", 1, "lock: not found"},
          {Unlock, "nosuchuser", 1, "unlock: not held"}}},
        {"bad ids",
         {{Lock, "", -1, "lock: bad user id"}, {Lock, nullptr, -1, "lock: bad user id"},
          {Lock, "a/b", -1, "lock: bad user id"}, {Lock, "..", -1, "lock: bad user id"},
          {Lock, long_id.c_str(), -1, "lock: bad user id"}, {Unlock, "", -1, "unlock: bad user id"},
          {Unlock, nullptr, -1, "unlock: bad user id"}, {Unlock, "a/b", -1, "unlock: bad user id"}}},
        {"no root",
         {{Cleanup, nullptr, 0, nullptr}, {Lock, "U", -1, "lock: bad user id"},
          {Unlock, "U", -1, "unlock: bad user id"}, {Init, nullptr, 0, nullptr}, {Lock, "U", 0, nullptr},
          {Unlock, "U", 0, nullptr}}},
        {"registrations twice on one thread",
         {{LockRegistrations, nullptr, 0, nullptr}, {LockRegistrations, nullptr, -1, "lock: already held"},
          {UnlockRegistrations, nullptr, 0, nullptr}, {UnlockRegistrations, nullptr, 1, "unlock: not held"}}},
        {"registrations held by another thread",
         {{LockRegistrations, nullptr, 0, nullptr}, {UnlockRegistrations, nullptr, 1, "unlock: not held", true},
          {UnlockRegistrations, nullptr, 0, nullptr}}},
        {"registrations and a user at once",
         {{LockRegistrations, nullptr, 0, nullptr}, {Lock, "U", 0, nullptr}, {UnlockRegistrations, nullptr, 0, nullptr},
          {Unlock, "U", 0, nullptr}}},
        {"registrations without a root",
         {{Cleanup, nullptr, 0, nullptr}, {LockRegistrations, nullptr, -1, "lock: not initialized"},
          {UnlockRegistrations, nullptr, 1, "unlock: not held"}, {Init, nullptr, 0, nullptr},
          {LockRegistrations, nullptr, 0, nullptr}, {UnlockRegistrations, nullptr, 0, nullptr}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i));
            const char *user = s.user;
            // The placeholders are swapped for the real ids here, because these exist only at run
            // time. The pointers stay valid, as both strings outlive the loop. Any other text, and
            // null, is passed on unchanged.
            if (user && std::string(user) == "U") user = uid.c_str();
            if (user && std::string(user) == "V") user = other.c_str();
            int32_t rc = 0;
            std::string message;
            auto run = [&] {
                switch (s.kind) {
                case Lock: rc = vault_user_lock(user); break;
                case Unlock: rc = vault_user_unlock(user); break;
                case LockRegistrations: rc = vault_storage_lock_registrations(); break;
                case UnlockRegistrations: rc = vault_storage_unlock_registrations(); break;
                case Cleanup: vault_storage_cleanup(); break;
                case Init: rc = vault_storage_init(root_.c_str()); break;
                }
                // The message must be fetched inside the step, on the thread that made the call:
                // errors are kept per thread, so after the join it could no longer be read from
                // here.
                message = last_error();
            };
            if (s.other_thread)
                std::thread(run).join();
            else
                run();
            EXPECT_EQ(rc, s.rc);
            if (s.message) {
                EXPECT_EQ(message, s.message);
            }
        }
    }
}

// ---- Locks that cannot be taken ----------------------------------------------------

// When a writer cannot open or lock its lock file it fails, names the file
// and the reason, and changes nothing: it never goes on unserialised. A lock
// file made by root (mode 0600) and a directory where the file belongs are
// the two ways a real store gets there.
TEST_F(ConcurrencyTest, WritersFailClosedWhenTheLockCannotBeTaken) {
    // The store is prepared so that each operation below has something to act on: c1 is live, c2
    // is in the trash and f1 exists. A writer that went on without its lock would therefore change
    // a file, and the comparison of the store's content would show it.
    const std::string uid = make_user("a@example.com");
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c1","v":1})", nullptr), 0);
    ASSERT_EQ(vault_cipher_save(uid.c_str(), R"({"id":"c2","v":1})", nullptr), 0);
    ASSERT_EQ(vault_cipher_delete(uid.c_str(), "c2", 0), 0);
    ASSERT_EQ(vault_folder_save(uid.c_str(), R"({"id":"f1","name":"Work"})", nullptr), 0);
    const fs::path users = root_ / "users", udir = users / uid;
    const std::string user_lock = (udir / ".lock").string(), users_lock = (users / ".lock").string();

    // Writers report a lock they could not take as "lock failed: " and the public lock call as
    // "lock: failed: ". Apart from that prefix all operations must give the same message, code and
    // errno.
    struct Op {
        const char *name;
        std::function<int32_t()> call;
        bool store_wide;  // takes users/.lock rather than the user's lock
        const char *prefix = "lock failed: ";
    };
    const char *u = uid.c_str();
    // The operations run in this order against one store, and none may have an effect, so a later
    // one can still count on what an earlier one would have removed. Erasing c1 comes after moving
    // c1 to the trash, and the user's deletion comes last.
    const std::vector<Op> ops = {
        {"new cipher", [u] { return vault_cipher_save(u, R"({"id":"c3"})", nullptr); }, false},
        {"replaced cipher", [u] { return vault_cipher_save(u, R"({"id":"c1","v":2})", nullptr); }, false},
        {"move to trash", [u] { return vault_cipher_delete(u, "c1", 0); }, false},
        {"erase", [u] { return vault_cipher_delete(u, "c1", 1); }, false},
        {"restore", [u] { return vault_cipher_restore_from_trash(u, "c2"); }, false},
        {"folder save", [u] { return vault_folder_save(u, R"({"id":"f2","name":"Home"})", nullptr); }, false},
        {"folder delete", [u] { return vault_folder_delete(u, "f1"); }, false},
        {"public lock", [u] { return vault_user_lock(u); }, false, "lock: failed: "},
        {"registration", [] { return vault_user_create("b@example.com", "h", 1, "k", nullptr); }, true},
        {"credentials", [u] { return vault_user_set_credentials(u, "h2", 2, "k2"); }, false},
        {"e-mail change", [u] { return vault_user_set_email(u, "c@example.com"); }, true},
        {"trash purge", [u] { return vault_trash_purge(u, 0, nullptr); }, false},
        {"user deletion", [u] { return vault_user_delete(u); }, true},
    };

    // The reason is the system's text for the errno beside it, and both are checked: the text in
    // the message and the number through the store's own accessor.
    struct Breakage {
        const char *name;
        bool as_other_account;
        const char *reason;
        int err;
    } breakages[] = {
        {"lock files are directories", false, "Is a directory", EISDIR},
        {"lock files belong to root, mode 0600", true, "Permission denied", EACCES},
    };
    // The result is null where the account does not exist, and the second case is then skipped.
    struct passwd *nobody = getpwnam("nobody");
    for (const Breakage &b : breakages) {
        SCOPED_TRACE(b.name);
        // Giving files to another account and becoming that account both need root. The writer
        // must not stay root either, because file modes do not hold root back and the lock would
        // simply be taken.
        if (b.as_other_account && (geteuid() != 0 || !nobody)) {
            std::printf("[ SKIPPED  ] %s: needs root and the account nobody\n", b.name);
            continue;
        }
        for (const std::string &lock : {user_lock, users_lock}) {
            // An ordinary lock file may be there from the earlier writes and would stand in the
            // way of the directory. Removing a path that does not exist is no error, so the second
            // case works as well.
            fs::remove(lock);
            if (b.as_other_account) {
                spit(lock, "");
                // The mode is set explicitly, as the one a new file gets depends on the process's
                // umask. The owner is root, since this branch is reached only with root as the
                // effective user.
                fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
            } else {
                fs::create_directory(lock);
            }
        }
        if (b.as_other_account) {
            // Everything but the lock files belongs to the account the writer runs as.
            for (auto &e : fs::recursive_directory_iterator(base_))
                if (e.path().filename() != ".lock") lchown(e.path().c_str(), nobody->pw_uid, nobody->pw_gid);
            // The iterator visits what is below base_ but not base_ itself, so it needs its own
            // call. Ownership has to be right everywhere else: a write refused for another reason
            // would fail too, but not with the message expected below.
            lchown(base_.c_str(), nobody->pw_uid, nobody->pw_gid);
        }
        const auto before = contents(root_);
        // Each writer runs in a child, as the other account where asked.
        const std::vector<std::string> lines = lines_from_child([&](int fd) {
            // The group must change first, since after giving up root the process may no longer
            // change it. The exit codes 4 and 3 differ, so the two failures can be told apart.
            if (b.as_other_account && (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0)) _exit(4);
            for (const Op &op : ops) {
                // Status, message, code and errno are all gathered in the child right after the
                // call, because the parent's error state knows nothing of it. They travel as one
                // line with tabs between the four fields, and the parent compares that line as a
                // whole.
                const int32_t rc = op.call();
                const std::string line = std::to_string(rc) + "\t" + last_error() + "\t" +
                                         std::to_string(vault_storage_last_error_code()) + "\t" +
                                         std::to_string(vault_storage_last_errno()) + "\n";
                if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(3);
            }
        });
        // A child that died or left early gives fewer lines than there are operations. Stopping
        // here keeps the loop below from reading past the end.
        ASSERT_EQ(lines.size(), ops.size());
        for (std::size_t i = 0; i < ops.size(); ++i) {
            SCOPED_TRACE(ops[i].name);
            const std::string lock = ops[i].store_wide ? users_lock : user_lock;
            EXPECT_EQ(lines[i], std::string("-1\t") + ops[i].prefix + lock + " (" + b.reason + ")\t" +
                                    std::to_string(VAULT_E_LOCK) + "\t" + std::to_string(b.err));
        }
        // The content is compared as a whole, so a writer that failed with the right message but
        // had already changed something is caught too.
        EXPECT_EQ(contents(root_), before);
        // Once the lock files are sound again, the same writers work.
        for (const std::string &lock : {user_lock, users_lock}) fs::remove(lock);
        // The cipher is saved and then erased, so the live ciphers, the trash and the folders are
        // back as they were when the next kind of breakage begins.
        EXPECT_EQ(vault_cipher_save(u, R"({"id":"c3"})", nullptr), 0) << last_error();
        EXPECT_EQ(vault_cipher_delete(u, "c3", 1), 0) << last_error();
    }
}

// The registration lock is the one registrations take: while a thread holds
// it, the flock on users/.lock is taken (other processes wait) and a
// registration on another thread waits; after the release both go ahead.
TEST_F(ConcurrencyTest, RegistrationLockHoldsOffRegistrations) {
    ASSERT_EQ(vault_storage_lock_registrations(), 0) << last_error();
    const fs::path lock_file = root_ / "users" / ".lock";
    auto flock_free = [&] {
        // flock belongs to the open file and not to the process, so a descriptor opened afresh
        // conflicts with the one the library holds even within this process. LOCK_NB makes the
        // attempt return at once. A file that cannot be opened also counts as not free.
        int fd = open(lock_file.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return false;
        bool free = flock(fd, LOCK_EX | LOCK_NB) == 0;
        // Closing the only descriptor gives back a lock the probe obtained, so the probe leaves
        // nothing held.
        close(fd);
        return free;
    };
    EXPECT_FALSE(flock_free());
    std::atomic<bool> registered{false};
    // The value -2 marks a call that has not returned. The status is stored before the flag, so
    // whoever sees the flag set also finds the final status. Both are atomic because this thread
    // polls while the other writes.
    std::atomic<int32_t> rc{-2};
    std::thread t([&] {
        rc = vault_user_create("late@example.com", "h", 1, "k", nullptr);
        registered = true;
    });
    // Time for a registration that is not held off to finish (a correct
    // lock holds it however long this takes; a broken one lets it through).
    for (int i = 0; i < 100 && !registered.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(registered.load());
    // This reads the store while the registration lock is held by this same thread, so it also
    // shows that a lookup does not wait for that lock.
    EXPECT_EQ(vault_user_exists("late@example.com"), 0);
    EXPECT_EQ(vault_storage_unlock_registrations(), 0);  // before the join: a failure must not leave it held
    t.join();
    EXPECT_EQ(rc.load(), 0) << last_error();
    EXPECT_TRUE(flock_free());
}

// A registration lock that cannot be taken is refused, naming the lock file.
TEST_F(ConcurrencyTest, RegistrationLockThatCannotBeTakenIsRefused) {
    const fs::path lock_file = root_ / "users" / ".lock";
    // The lock file may already exist as a regular file, and a directory cannot be created over
    // it, so it is removed first. Opening the directory as a lock file then fails.
    fs::remove(lock_file);
    fs::create_directory(lock_file);
    EXPECT_EQ(vault_storage_lock_registrations(), -1);
    EXPECT_EQ(last_error(), "lock: failed: " + lock_file.string() + " (Is a directory)");
    EXPECT_EQ(vault_storage_last_error_code(), VAULT_E_LOCK);
    // The refused attempt must not count as held, not even in part: releasing afterwards gives 1,
    // the same status as without any attempt.
    EXPECT_EQ(vault_storage_unlock_registrations(), 1);
}

// ---- Account lifecycle -----------------------------------------------------------

class EmailChangeRace : public ConcurrencyTest, public ::testing::WithParamInterface<Mix> {};

// Every round, half the workers move one user to a new e-mail while the other
// half register that e-mail (in two letter cases): one of them owns it.
TEST_P(EmailChangeRace, GivesExactlyOneOwner) {
    const Mix m = GetParam();
    for (int r = 0; r < m.count; ++r) {
        SCOPED_TRACE("round " + std::to_string(r));
        // The user is created before the workers start, so that children and threads alike find it
        // in the store.
        const std::string mover = make_user("mover" + std::to_string(r) + "@example.com");
        const std::string spelled[2] = {"wanted" + std::to_string(r) + "@example.com",
                                        "WANTED" + std::to_string(r) + "@Example.COM"};
        auto outs = run_workers(root_, m.threads, m.processes, [&](int k) {
            Outcome o;
            // The id starts as "-" because the line is later read with a format that needs three
            // words. A creation that loses leaves the buffer alone, and an empty field there would
            // make the line parse as two.
            char id[VAULT_ID_BUFFER_SIZE] = "-";
            // The parity of k picks the action and the next bit the spelling. With four workers, 0
            // moves to the lower-case form, 1 creates it, 2 moves to the mixed-case form and 3
            // creates that, so each action meets both spellings.
            const bool moves = k % 2 == 0;
            int32_t rc = moves ? vault_user_set_email(mover.c_str(), spelled[k / 2 % 2].c_str())
                               : vault_user_create(spelled[k / 2 % 2].c_str(), "h", 1, "k", id);
            const char *taken = moves ? "set_email: email already registered" : "create: email already registered";
            if (rc == 1 && last_error() != taken) o.error = "1 with " + last_error();
            else if (rc != 0 && rc != 1) o.error = std::to_string(rc) + " with " + last_error();
            o.lines.push_back(std::string(moves ? "move " : "create ") + std::to_string(rc) + " " +
                              (moves ? mover : std::string(id)));
            return o;
        });
        expect_no_errors(outs);
        // Owners are counted as distinct ids and not as successful calls. Two workers move the
        // same user, and both may succeed, since the second only changes the spelling of an
        // address that user already has. A set reduces those to one owner, while a move and a
        // creation that both succeed give two.
        std::set<std::string> owners;  // who got the e-mail, by the calls' own account
        for (const Outcome &o : outs) {
            ASSERT_EQ(o.lines.size(), 1u);
            char kind[16] = "", id[64] = "";
            int rc = -2;
            ASSERT_EQ(std::sscanf(o.lines[0].c_str(), "%15s %d %63s", kind, &rc, id), 3) << o.lines[0];
            if (rc == 0) owners.insert(id);
        }
        ASSERT_EQ(owners.size(), 1u) << "the e-mail went to " << owners.size() << " users";
        const auto emails = profile_emails(root_);
        // The keys of profile_emails are in lower case, so the lookup uses that form whichever
        // spelling was stored.
        auto it = emails.find("wanted" + std::to_string(r) + "@example.com");
        ASSERT_NE(it, emails.end());
        EXPECT_EQ(it->second, 1);
        char found[VAULT_ID_BUFFER_SIZE] = "";
        // The lookup uses the mixed-case spelling, so it must find the owner even if the other one
        // was stored, and it must agree with what the calls themselves reported.
        ASSERT_EQ(vault_user_find_by_email(spelled[1].c_str(), found, nullptr, nullptr, nullptr), 0);
        EXPECT_EQ(found, *owners.begin());
        // The mover kept its old e-mail exactly when it lost.
        EXPECT_EQ(vault_user_exists(("mover" + std::to_string(r) + "@example.com").c_str()),
                  *owners.begin() == mover ? 0 : 1);
    }
    // This covers all rounds together, including the old addresses of movers that lost. An
    // unreadable profile would show only if there were more than one, as all of them share the
    // empty key.
    for (const auto &[email, n] : profile_emails(root_)) EXPECT_EQ(n, 1) << email;
    EXPECT_FALSE(has_temp_files(root_));
}

INSTANTIATE_TEST_SUITE_P(Mixes, EmailChangeRace,
                         ::testing::Values(Mix{"threads", 4, 0, 12}, Mix{"processes", 0, 4, 4},
                                           Mix{"mixed", 2, 2, 4}),
                         case_name<Mix>);

class DeletionRace : public ConcurrencyTest, public ::testing::WithParamInterface<Mix> {};

// One worker deletes a user while the others keep writing to it: the user
// goes whole, writes after the deletion fail, and nothing of it comes back.
TEST_P(DeletionRace, LeavesNoHalfUser) {
    const Mix m = GetParam();
    const std::string uid = make_user("doomed@example.com");
    const std::string other = make_user("bystander@example.com");
    // The seeded ciphers give the deletion several files to remove, and so a stretch of time in
    // which the other workers' writes can fall.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(vault_cipher_save(uid.c_str(), ("{\"id\":\"seed" + std::to_string(i) + "\"}").c_str(), nullptr), 0);
    const char *u = uid.c_str();
    auto outs = run_workers(root_, m.threads, m.processes, [&](int k) {
        Outcome o;
        // Worker 0 does nothing but delete. Its status must be 0 although writers are active, so
        // it has to wait for them or hold them off, not give up.
        if (k == 0) {
            int32_t rc = vault_user_delete(u);
            if (rc != 0) o.error = "delete: " + std::to_string(rc) + " " + last_error();
            return o;
        }
        int ok = 0, gone = 0;
        for (int i = 0; i < m.count; ++i) {
            const std::string cid = "w" + std::to_string(k) + "c" + std::to_string(i);
            int32_t rc;
            // The five kinds of write repeat in turn. At i = 8, for example, a worker trashes the
            // cipher it saved at i = 5. No other worker uses that id, so before the deletion this
            // must succeed and a failure can only come from the user being gone.
            switch (i % 5) {
            case 0: rc = vault_cipher_save(u, ("{\"id\":\"" + cid + "\"}").c_str(), nullptr); break;
            case 1: rc = vault_folder_save(u, ("{\"id\":\"" + cid + "\"}").c_str(), nullptr); break;
            case 2: rc = vault_user_set_credentials(u, "h", uint32_t(i), "k"); break;
            case 3:  // the cipher this worker saved three steps before
                rc = vault_cipher_delete(u, ("w" + std::to_string(k) + "c" + std::to_string(i - 3)).c_str(), 0);
                break;
            default: rc = vault_trash_purge(u, 0, nullptr); break;
            }
            if (rc == 0) {
                // For one worker the results must be a run of successes followed by a run of
                // failures. A success after a failure would mean that the user had been brought
                // back, for instance by a save that recreated the directory. How long either run
                // is depends on timing and is not checked.
                if (gone) o.error = "a write succeeded after one failed for the deleted user";
                ++ok;
            } else {
                ++gone;
            }
        }
        o.lines.push_back(std::to_string(ok) + " " + std::to_string(gone));
        return o;
    });
    expect_no_errors(outs);
    // The directory listing must show just the store-wide lock file and the other user. This also
    // excludes a leftover directory of the deleted user under any name, which a check through the
    // library might not see.
    EXPECT_EQ(names(root_ / "users"), (std::set<std::string>{".lock", other}));
    EXPECT_EQ(vault_user_exists("doomed@example.com"), 0);
    int64_t rev = 0;
    EXPECT_EQ(vault_user_get_revision(u, &rev), 1);
    EXPECT_EQ(vault_user_exists("bystander@example.com"), 1);
}

INSTANTIATE_TEST_SUITE_P(Mixes, DeletionRace,
                         ::testing::Values(Mix{"threads", 4, 0, 200}, Mix{"processes", 1, 3, 200},
                                           Mix{"mixed", 3, 2, 200}),
                         case_name<Mix>);

// Turning the caches off and on while syncs run changes no document.
TEST_F(ConcurrencyTest, SyncsWhileTheCachesAreTurnedOffAndOnGiveTheSameDocument) {
    const std::string uid = make_user("toggle@example.com");
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(vault_cipher_save(uid.c_str(), ("{\"id\":\"c" + std::to_string(i) + "\"}").c_str(), nullptr), 0);
    char *text = nullptr;
    size_t len = 0;
    ASSERT_EQ(vault_sync_generate_json_alloc(uid.c_str(), &text, &len), 0) << last_error();
    // The reference is copied with its length and the buffer released before the threads start.
    // Nothing writes to the user from here on, so each later document has to match it byte for
    // byte.
    const std::string want(text, len);
    vault_free(text);
    std::atomic<bool> done{false};
    std::vector<std::string> faults(3);
    std::vector<std::thread> readers;
    for (int k = 0; k < 3; ++k)
        readers.emplace_back([&, k] {
            for (int n = 0; n < 300 && faults[k].empty(); ++n) {
                char *t = nullptr;
                size_t l = 0;
                int32_t rc = vault_sync_generate_json_alloc(uid.c_str(), &t, &l);
                // The pointer may be null after a failure, so it is tested before the copy. The
                // copy comes before the release, as the comparison and the fault text still need
                // it.
                std::string got = t ? std::string(t, l) : std::string();
                vault_free(t);
                if (rc != 0 || got != want)
                    faults[k] = "rc " + std::to_string(rc) + ", " + std::to_string(got.size()) + " bytes: " +
                                last_error();
            }
        });
    std::thread toggler([&] {
        // Even steps set the default limit and odd ones set 0, so the caches go off and on as fast
        // as the loop can turn. It ends when the readers are done; the upper bound keeps it finite
        // in any case.
        for (int n = 0; n < 100000 && !done.load(); ++n)
            vault_storage_set_cache_limit(n % 2 ? 0 : VAULT_STORAGE_CACHE_DEFAULT_LIMIT);
    });
    for (auto &t : readers) t.join();
    // The flag is set only after the readers have been joined, so that the switching goes on for
    // as long as they read, up to the loop's bound.
    done.store(true);
    toggler.join();
    // The loop may have stopped on either value, so the default is set again and later tests in
    // this process do not run with the caches off.
    vault_storage_set_cache_limit(VAULT_STORAGE_CACHE_DEFAULT_LIMIT);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(faults[k], "") << "reader " << k;
}

// The number of elements of the array member of a parsed document, or -1.
long array_size(const std::string &text, const char *member) {
    // A null member means that the document itself is the array, as with the cipher listing; a
    // sync document keeps its array under a name. The result -1 keeps a text that is no such
    // document apart from an empty array, which gives 0.
    JsonDoc doc = parse_json(text);
    yyjson_val *root = doc ? yyjson_doc_get_root(doc.get()) : nullptr;
    yyjson_val *arr = member ? yyjson_obj_get(root, member) : root;
    return yyjson_is_arr(arr) ? static_cast<long>(yyjson_arr_size(arr)) : -1;
}

// Readers that walk a user while it is deleted see all of it or none: a
// sync or a cipher listing that began before the deletion and ran into it
// says "user not found" instead of handing out part of the vault.
TEST_F(ConcurrencyTest, ReadersDuringADeletionSeeTheWholeUserOrNone) {
    constexpr int kCiphers = 300, kReaders = 3, kRounds = 6;
    // Both settings are tried because a sync may be put together from the files or served with the
    // help of the cache, and the rule about deleted users must hold either way.
    for (uint64_t limit : {uint64_t(0), uint64_t(VAULT_STORAGE_CACHE_DEFAULT_LIMIT)}) {
        SCOPED_TRACE(limit ? "cache on" : "cache off");
        ASSERT_EQ(vault_storage_set_cache_limit(limit), 0);
        for (int round = 0; round < kRounds; ++round) {
            // The second pass over the limits registers the same addresses again. That works only
            // because each round's deletion has freed its address, so a deletion that left it
            // taken would show here.
            const std::string uid = make_user("doomed" + std::to_string(round) + "@example.com");
            ASSERT_EQ(vault_cipher_save(uid.c_str(), "{\"id\":\"c0\"}", nullptr), 0) << last_error();
            // The other 299 files are put straight into the ciphers directory, before any reader
            // exists. A complete read must therefore count 300 from the first one on, and any
            // other number is a partial view.
            for (int i = 1; i < kCiphers; ++i) {
                const std::string id = "c" + std::to_string(i);
                spit(root_ / "users" / uid / "ciphers" / (id + ".json"), "{\"id\":\"" + id + "\"}");
            }
            std::atomic<bool> deleted{false};
            // The readers only count down and go on, while this thread arrives and waits. The
            // deletion thus starts once all three are under way and has a good chance of meeting a
            // read in progress.
            std::latch started(kReaders + 1);
            std::vector<std::string> faults(kReaders);
            std::vector<std::thread> readers;
            for (int k = 0; k < kReaders; ++k)
                readers.emplace_back([&, k] {
                    started.count_down();
                    // Until a read after the deletion says not found; bounded.
                    for (int n = 0; n < 20000 && faults[k].empty(); ++n) {
                        // The flag must be read before the call and not after it. A read that
                        // began before the deletion may rightly return the whole user even if the
                        // deletion ends meanwhile; only one that began afterwards must find
                        // nothing.
                        const bool after = deleted.load();
                        char *text = nullptr;
                        size_t len = 0;
                        // Reader 2 lists the ciphers and the other two generate sync documents, so
                        // both ways of walking the directory are tried against the same deletion.
                        int32_t rc = k == 2 ? vault_cipher_list_json_alloc(uid.c_str(), 0, &text, &len)
                                            : vault_sync_generate_json_alloc(uid.c_str(), &text, &len);
                        std::string got = text ? std::string(text, len) : std::string();
                        vault_free(text);
                        if (rc == 1) {
                            // Not found ends the loop only if the deletion was known to be over
                            // before the read began. Otherwise the user may be vanishing at this
                            // moment, and the reader goes on to make sure that it does not
                            // reappear.
                            if (after) break;
                            continue;
                        }
                        long count = array_size(got, k == 2 ? nullptr : "ciphers");
                        // A read that succeeds must hold all 300 ciphers, even while files are
                        // being removed. A count of -1 stands for a failed read or a text that is
                        // not the expected document.
                        if (rc != 0 || count != kCiphers)
                            faults[k] = "rc " + std::to_string(rc) + ", " + std::to_string(count) +
                                        " ciphers: " + last_error();
                        else if (after)
                            faults[k] = "a read after the deletion ended found the user";
                    }
                });
            started.arrive_and_wait();
            EXPECT_EQ(vault_user_delete(uid.c_str()), 0) << last_error();
            // The flag is set after the deletion has returned, which is what entitles a reader
            // that sees it to expect that the user is gone.
            deleted.store(true);
            for (auto &t : readers) t.join();
            for (int k = 0; k < kReaders; ++k) EXPECT_EQ(faults[k], "") << "reader " << k << ", round " << round;
        }
    }
    vault_storage_set_cache_limit(VAULT_STORAGE_CACHE_DEFAULT_LIMIT);
}

}  // namespace
