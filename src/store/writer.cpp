// The writer frame: the guard of root and ids, the registration and user
// locks in their one order, and the commit that moves the revision.
#include "store/store.h"

namespace vs {

namespace {
std::string users_of(const std::string &root) {
    char users[kPathUserDir];
    users_dir(users, sizeof users, root);
    return users;
}
}  // namespace

RegistrationLock::RegistrationLock(const std::string &root) : lock_(users_of(root)) {}

UserWrite::UserWrite(const char *message, std::initializer_list<const char *> ids, const char *uid)
    : root_(root_and_ids(message, ids)) {
    if (root_) dir_ = user_dir_of(*root_, uid);
}

bool UserWrite::lock_registrations() {
    if (user_) {
        fail(VAULT_E_INTERNAL, 0, "internal error");
        return false;
    }
    registrations_.emplace(*root_);
    return registrations_->ready();
}

bool UserWrite::lock() {
    if (registrations_)
        user_.emplace(*registrations_, dir_);
    else
        user_.emplace(dir_);
    return user_->ready();
}

void UserWrite::commit() noexcept {
    if (committed_ || !user_) return;
    committed_ = true;
    user_->mark_changed();
}

}  // namespace vs
