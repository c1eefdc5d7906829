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
    if (root_) {
        dir_ = user_dir_of(*root_, uid);
        uid_ = uid;
    }
}

bool UserWrite::lock_registrations() {
    if (user_) {
        fail(VAULT_E_INTERNAL, 0, "internal error");
        return false;
    }
    registrations_.emplace(*root_);
    return registrations_->ready();
}

bool UserWrite::lock(Through through) {
    if (registrations_)
        user_.emplace(*registrations_, dir_);
    else
        user_.emplace(dir_);
    if (!user_->ready()) return false;
    journal_.emplace(*root_, uid_, dir_);
    if (!journal_->ready()) return false;
    journaled_ = through == Through::journal && journal_usable(*root_);
    return journaled_ || journal_->settle();
}

int UserWrite::begin(const FileChange *changes, std::size_t n) {
    if (!journal_) return 0;
    if (!journaled_ || n == 0) return journal_->settle() ? 0 : -1;
    const int rc = journal_->record(dir_, changes, n);
    return rc < 0 ? -1 : rc == 0 ? 1 : 0;
}

void UserWrite::end(bool made) noexcept {
    if (!journal_) return;
    if (made)
        journal_->applied();
    else
        journal_->undo();
}

int UserWrite::put_file(const char *path, const void *data, std::size_t len) {
    const FileChange c{FileChange::put, path, {static_cast<const char *>(data), len}};
    const int how = begin(&c, 1);
    if (how < 0) return -1;
    if (how == 0) return vs_atomic_write(path, data, len);
    const FileWrite w{path, data, len};
    const int rc = atomic_write_all(&w, 1, false, false);
    end(rc == 0);
    return rc;
}

void UserWrite::drop_journal() noexcept {
    if (journal_) journal_->remove();
}

void UserWrite::commit() noexcept {
    if (committed_ || !user_) return;
    committed_ = true;
    user_->mark_changed();
}

}  // namespace vs
