// Every operation called while no root is set (never started in this
// process, or after cleanup): the failure result and the message each one
// gives, its class VAULT_E_NOT_INITIALIZED with no errno, and no out-argument
// written. One table for the tests of every subsystem, so that a new
// operation is added once and checked both before the first start and after
// cleanup.
#pragma once

#include "support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vt {

// Pairs each library call with the refusal it must give while no root is set, then runs the pairs
// in one loop. Every row holds a callable that makes its call and folds two findings into one
// bool: the failure result came back, and the out-arguments it watches still hold their marker
// values. The marker holders are created inside the callables, so each run starts from fresh
// markers. The loop plants an earlier error, runs the callable, and then compares message, error
// class and errno. It must run while no root is set.
struct NoRootRow {
    const char *what;
    // One bool covers both findings, so a failing row does not tell whether the result or an
    // out-argument was wrong.
    std::function<bool()> refused;  // true: the failure result, and no out-argument written
    const char *message;
};

// The lookup's out-arguments, filled with kFill, to see that none is written.
struct LookupOuts {
    char id[VAULT_ID_BUFFER_SIZE];
    // The same number is repeated in all_untouched(); the two must change together.
    uint32_t kdf = 0xDEADBEEF;
    char hash[VAULT_HASH_BUFFER_SIZE];
    char key[VAULT_KEY_BUFFER_SIZE];
    // Fills the buffers to their last byte, so a write anywhere in them shows, not only one at the
    // start.
    LookupOuts() {
        std::memset(id, kFill, sizeof id);
        std::memset(hash, kFill, sizeof hash);
        std::memset(key, kFill, sizeof key);
    }
    // n has to be the buffer's full size; the callers get it from sizeof, which works because the
    // members are arrays and not pointers.
    static bool filled(const char *p, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            if (p[i] != kFill) return false;
        return true;
    }
    // For calls whose only out-argument is the id; the other members are not passed to them.
    bool id_untouched() const { return filled(id, sizeof id); }
    bool all_untouched() const {
        return id_untouched() && kdf == 0xDEADBEEF && filled(hash, sizeof hash) && filled(key, sizeof key);
    }
};

// An uncapped call's out-pointer and length, as the caller set them.
struct AllocOuts {
    char marker = 0;
    // Points into this same object, so a copy would still point at the original's marker and its
    // untouched() would be false. The rows therefore use it as a plain local.
    char *out = &marker;
    // Not zero, so that a call which clears the length before refusing is caught too.
    size_t len = 4242;
    // Catches a pointer reset to null as well as one set to a new buffer, since neither equals the
    // address of marker.
    bool untouched() const { return out == &marker && len == 4242; }
};

// uid, cid and email: a user, a cipher id and an e-mail as the calling test
// has them (without a root, a registered user's are refused as any other).
inline std::vector<NoRootRow> no_root_rows(const std::string &uid, const std::string &cid,
                                           const std::string &email) {
    // The callables capture these strings by value, so each row owns its text and c_str() stays
    // valid after this function has returned and its arguments are gone.
    const std::string u = uid, c = cid, e = email;
    return {
        // Registration and lookup.
        {"exists", [e] { return vault_user_exists(e.c_str()) == -1; }, "not initialized"},
        {"exists, empty e-mail too", [] { return vault_user_exists("") == -1; }, "not initialized"},
        {"find_by_email",
         [e] {
             LookupOuts o;
             // The order matters: && evaluates the call first and inspects the markers only after
             // it has returned -1.
             return vault_user_find_by_email(e.c_str(), o.id, &o.kdf, o.hash, o.key) == -1 &&
                    o.all_untouched();
         },
         "not initialized"},
        {"find_by_email, null e-mail too",
         [] {
             // The null e-mail still expects the message about the missing root, so this row also
             // pins that the root is checked ahead of the argument.
             LookupOuts o;
             return vault_user_find_by_email(nullptr, o.id, &o.kdf, o.hash, o.key) == -1 && o.all_untouched();
         },
         "not initialized"},
        {"find_by_email, no out-arguments",
         [] { return vault_user_find_by_email("a@b", nullptr, nullptr, nullptr, nullptr) == -1; },
         "not initialized"},
        {"create",
         [e] {
             LookupOuts o;
             return vault_user_create(e.c_str(), "h", 1, "k", o.id) == -1 && o.id_untouched();
         },
         "not initialized"},
        {"create, a new e-mail",
         [] {
             LookupOuts o;
             return vault_user_create("new@example.com", "h", 1, "k", o.id) == -1 && o.id_untouched();
         },
         "not initialized"},
        {"create, null e-mail too",
         [] {
             LookupOuts o;
             return vault_user_create(nullptr, "h", 1, "k", o.id) == -1 && o.id_untouched();
         },
         "not initialized"},
        // The account.
        {"profile", [u] { return vault_user_get_profile_json(u.c_str()) == nullptr; }, "profile: bad user id"},
        {"profile, uncapped",
         [u] {
             AllocOuts a;
             // The uncapped form reports failure as -1 where the plain form returns null, yet both
             // rows expect the same message.
             return vault_user_get_profile_json_alloc(u.c_str(), &a.out, &a.len) == -1 && a.untouched();
         },
         "profile: bad user id"},
        {"set_credentials", [u] { return vault_user_set_credentials(u.c_str(), "h", 1, "k") == -1; },
         "set_credentials: bad user id"},
        {"set_email", [u] { return vault_user_set_email(u.c_str(), "e@example.com") == -1; },
         "set_email: bad user id"},
        {"user_delete", [u] { return vault_user_delete(u.c_str()) == -1; }, "user_delete: bad user id"},
        {"users_list",
         [] {
             AllocOuts a;
             // No user id is passed here, so the expected text names the missing root and not a
             // bad id.
             return vault_users_list_json_alloc(&a.out, &a.len) == -1 && a.untouched();
         },
         "users_list: not initialized"},
        {"revision",
         [u] {
             int64_t r = 42;
             // The marker 42 must survive: a refusal that stored 0 as the revision would fail this
             // row.
             return vault_user_get_revision(u.c_str(), &r) == -1 && r == 42;
         },
         "revision: bad user id"},
        // Ciphers and the trash.
        {"cipher_save",
         [u] {
             LookupOuts o;
             return vault_cipher_save(u.c_str(), R"({"id":"n1"})", o.id) == -1 && o.id_untouched();
         },
         "cipher_save: bad user id"},
        {"cipher_save, no out-buffer", [u] { return vault_cipher_save(u.c_str(), R"({"id":"c1"})", nullptr) == -1; },
         "cipher_save: bad user id"},
        {"cipher_save, id-less", [u] { return vault_cipher_save(u.c_str(), "{}", nullptr) == -1; },
         "cipher_save: bad user id"},
        {"cipher_get", [u, c] { return vault_cipher_get(u.c_str(), c.c_str()) == nullptr; }, "cipher_get: bad id"},
        {"cipher_get, uncapped",
         [u, c] {
             AllocOuts a;
             return vault_cipher_get_alloc(u.c_str(), c.c_str(), &a.out, &a.len) == -1 && a.untouched();
         },
         "cipher_get: bad id"},
        {"cipher_delete to trash", [u, c] { return vault_cipher_delete(u.c_str(), c.c_str(), 0) == -1; },
         "cipher_delete: bad id"},
        {"cipher_delete for good", [u, c] { return vault_cipher_delete(u.c_str(), c.c_str(), 1) == -1; },
         "cipher_delete: bad id"},
        {"restore", [u, c] { return vault_cipher_restore_from_trash(u.c_str(), c.c_str()) == -1; },
         "restore: bad id"},
        {"cipher_list",
         [u] {
             AllocOuts a;
             return vault_cipher_list_json_alloc(u.c_str(), 0, &a.out, &a.len) == -1 && a.untouched();
         },
         "cipher_list: bad user id"},
        {"trash_purge", [u] { return vault_trash_purge(u.c_str(), 0, nullptr) == -1; }, "trash_purge: bad user id"},
        // Folders.
        {"folders", [u] { return vault_folders_get_json(u.c_str()) == nullptr; }, "folders: bad user id"},
        {"folders, uncapped",
         [u] {
             AllocOuts a;
             return vault_folders_get_json_alloc(u.c_str(), &a.out, &a.len) == -1 && a.untouched();
         },
         "folders: bad user id"},
        {"folder_save",
         [u] {
             LookupOuts o;
             return vault_folder_save(u.c_str(), R"({"name":"n"})", o.id) == -1 && o.id_untouched();
         },
         "folder_save: bad user id"},
        {"folder_save, named, no out-buffer",
         [u] { return vault_folder_save(u.c_str(), R"({"id":"f1"})", nullptr) == -1; }, "folder_save: bad user id"},
        {"folder_save, empty object", [u] { return vault_folder_save(u.c_str(), "{}", nullptr) == -1; },
         "folder_save: bad user id"},
        {"folder_delete", [u] { return vault_folder_delete(u.c_str(), "f1") == -1; }, "folder_delete: bad id"},
        // The views.
        {"sync", [u] { return vault_sync_generate_json(u.c_str()) == nullptr; }, "sync: bad user id"},
        {"sync, uncapped",
         [u] {
             AllocOuts a;
             return vault_sync_generate_json_alloc(u.c_str(), &a.out, &a.len) == -1 && a.untouched();
         },
         "sync: bad user id"},
        {"stats", [] { return vault_storage_get_stats_json() == nullptr; }, "stats: not initialized"},
        // Locks and the caches.
        {"user_lock", [u] { return vault_user_lock(u.c_str()) == -1; }, "lock: bad user id"},
        {"user_unlock", [u] { return vault_user_unlock(u.c_str()) == -1; }, "unlock: bad user id"},
        {"lock_registrations", [] { return vault_storage_lock_registrations() == -1; }, "lock: not initialized"},
        {"refresh", [] { return vault_storage_refresh() == -1; }, "refresh: not initialized"},
    };
}

// Runs every row: each call must record its own message over an earlier one.
inline void expect_no_root_refusals(const std::string &uid, const std::string &cid,
                                    const std::string &email = "alice@example.com") {
    // The table is a temporary, which the range-based for keeps alive until the loop ends.
    for (const NoRootRow &r : no_root_rows(uid, cid, email)) {
        // Adds the row's name to any failure reported until the end of this iteration.
        SCOPED_TRACE(r.what);
        // A call that fails without recording anything would leave this text in place, and the
        // message comparison below would then fail.
        vs_error("before");
        // An EXPECT and not an ASSERT, so one wrong row does not hide the rows after it.
        EXPECT_TRUE(r.refused());
        EXPECT_EQ(last_error(), r.message);
        // Many rows expect a text such as "sync: bad user id", which alone would not tell a
        // missing root from a malformed id; the class does.
        EXPECT_EQ(vault_storage_last_error_code(), VAULT_E_NOT_INITIALIZED);
        EXPECT_EQ(vault_storage_last_errno(), 0);
    }
}

}  // namespace vt
