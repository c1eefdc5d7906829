// The storage root: the current one, the pinned root of each call and the
// guard of root and identifiers.
#include "store/store.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <mutex>

namespace vs {
namespace {

std::mutex s_root_mu;
Root s_root;

}  // namespace

Root root_acquire() {
    std::lock_guard<std::mutex> g(s_root_mu);
    if (!s_root || s_root->empty()) return nullptr;
    // The running exported call works below this root to its end, however
    // a concurrent init moves the current one.
    pin_root(s_root);
    return s_root;
}

Root root_replace(const char *root, Root &was) {
    std::lock_guard<std::mutex> g(s_root_mu);
    was = std::move(s_root);
    // Out of memory here leaves no current root.
    if (root) s_root = std::make_shared<const std::string>(root);
    return s_root;
}

Root root_and_ids(const char *message, std::initializer_list<const char *> ids) {
    Root root = root_acquire();
    if (!root) {
        fail(VAULT_E_NOT_INITIALIZED, 0, "%s", message);
        return nullptr;
    }
    for (const char *id : ids) {
        if (!vs_id_safe(id)) {
            fail(VAULT_E_BAD_ID, 0, "%s", message);
            return nullptr;
        }
    }
    return root;
}

}  // namespace vs
