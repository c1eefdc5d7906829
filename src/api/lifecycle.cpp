// The exported lifecycle: init and cleanup of the storage root, the cache
// limit, the cache drop and the refresh that tells every process to drop
// its caches. It sits above the root and the caches, which never call it.
#include "cache/cache.h"
#include "store/store.h"
#include "vault/vault.h"

#include <cerrno>
#include <cstdio>
#include <unistd.h>

using namespace vs;

namespace {

constexpr char kDefaultConfig[] = "{\"title\":\"Fernwick\",\"allow_registrations\":true}";

// vault_storage_init's work, run inside the guard.
int32_t init(const char *root) {
    if (!root || !*root) {
        fail(VAULT_E_INVALID, 0, "init: empty root");
        return -1;
    }
    Root fresh, was;
    try {
        fresh = root_replace(root, was);
    } catch (...) {
        fail(VAULT_E_NO_MEMORY, ENOMEM, "init: out of memory");
        return -1;
    }
    if (was && *was != *fresh) {
        cache::drop();
        index_drop();
    }
    // What init makes below the root is held to the rule of every call.
    CallScope scope;
    pin_root(fresh);
    char path[kPathUserDir];
    if (vs_mkdir(fresh->c_str()) != 0) return -1;
    users_dir(path, sizeof path, *fresh);
    if (vs_mkdir(path) != 0) return -1;
    // The registration lock is made here, before registrations race to
    // create it. A store that cannot take it yet (read-only, say) still
    // starts; registration then fails on the lock.
    create_lock_file(path);
    // Before anything of the store is read: what a power loss took from the
    // files is made again from the journals.
    journal_recover_all(*fresh);
    root_file(path, sizeof path, *fresh, names::kConfigFile);
    // A config.json that is a link (the operator's, say) is there: it is
    // neither followed nor replaced by the defaults.
    if (access_path(path) == 0 || errno == ELOOP) return 0;
    return vs_atomic_write(path, kDefaultConfig, sizeof kDefaultConfig - 1) == 0 ? 0 : -1;
}
}  // namespace

extern "C" VS_API int32_t vault_storage_init(const char *root) {
    return guarded<int32_t>(-1, [&] { return init(root); });
}

extern "C" VS_API void vault_storage_cleanup(void) {
    guarded<int>(0, [] {
        Root was;
        root_replace(nullptr, was);
        // What the caches hold is of no use without a root, and the e-mail
        // index holds a descriptor (its watch of users/): a process that
        // works on many roots in turn must not gather them.
        cache::drop();
        index_drop();
        return 0;
    });
}

extern "C" VS_API int32_t vault_storage_set_cache_limit(uint64_t bytes) {
    return guarded<int32_t>(-1, [&] {
        cache::set_limit(bytes);
        if (bytes == 0) index_drop();
        return 0;
    });
}

extern "C" VS_API void vault_storage_cache_drop(void) {
    guarded<int>(0, [] {
        cache::drop();
        index_drop();
        return 0;
    });
}

extern "C" VS_API int32_t vault_storage_refresh(void) {
    return guarded<int32_t>(-1, [] {
        Root root = root_acquire();
        if (!root) {
            fail(VAULT_E_NOT_INITIALIZED, 0, "refresh: not initialized");
            return -1;
        }
        char path[kPathUserDir];
        users_file(path, sizeof path, *root, names::kRefreshStamp);
        char text[64];
        int n = std::snprintf(text, sizeof text, "%lld %d\n", static_cast<long long>(clock_now()),
                              static_cast<int>(getpid()));
        if (vs_atomic_write(path, text, static_cast<uint64_t>(n)) != 0) return -1;
        cache::drop();
        index_drop();
        return 0;
    });
}
