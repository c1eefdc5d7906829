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

Root s_root;
// The text of the current root, set once s_root is whole: a child forked
// while a thread replaced the root makes its root anew from it.
const std::string *s_root_text = nullptr;

void renew_root(void *, bool held) noexcept {
    if (!held) return;
    const std::string *text = s_root_text;
    renew_in_place(s_root);
    try {
        if (text) s_root = std::make_shared<const std::string>(*text);
    } catch (const std::bad_alloc &) {
        s_root_text = nullptr;  // no memory: the child has no root until init
    }
}

ForkMutex s_root_mu{&renew_root};

}  // namespace

Root root_acquire() {
    std::lock_guard<ForkMutex> g(s_root_mu);
    if (!s_root || s_root->empty()) return nullptr;
    // The running exported call works below this root to its end, however
    // a concurrent init moves the current one.
    pin_root(s_root);
    return s_root;
}

Root root_replace(const char *root, Root &was) {
    std::lock_guard<ForkMutex> g(s_root_mu);
    s_root_text = nullptr;
    was = std::move(s_root);
    // Out of memory here leaves no current root.
    if (root) s_root = std::make_shared<const std::string>(root);
    s_root_text = s_root.get();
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
