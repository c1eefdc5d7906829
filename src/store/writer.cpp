// The writer frame: the guard of root and ids, the registration and user
// locks in their one order, and the commit that moves the revision.
#include "store/store.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace vs {

// Whole-file saves that threads of this process make to one user at the
// same time share one journal record and one flush: each thread writes its
// temporary file first, then queues; the first that finds no one saving
// for the user takes the user's lock and saves everything queued by then.
struct SaveRequest {
    const char *path;
    std::string_view data;
    StagedFile *staged;
    bool done = false;  // set last, under the queue's mutex
    int rc = -1;
    ErrorRecord error;
};

namespace {
struct SaveQueue {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<SaveRequest *> pending;
    bool saving = false;  // a thread saves for the queue
    int users = 0;
};

using QueueTable = std::unordered_map<std::string, std::unique_ptr<SaveQueue>>;
QueueTable s_queues;
// A child leaves the parent's queues behind: their requests belong to
// threads it does not have.
void renew_queues(void *, bool) noexcept { renew_in_place(s_queues); }
ForkMutex s_queues_mu{&renew_queues};

SaveQueue *enter_queue(const std::string &dir) {
    std::lock_guard<ForkMutex> g(s_queues_mu);
    auto &slot = s_queues[dir];
    if (!slot) slot = std::make_unique<SaveQueue>();
    ++slot->users;
    return slot.get();
}

void leave_queue(const std::string &dir, SaveQueue *q) noexcept {
    std::lock_guard<ForkMutex> g(s_queues_mu);
    auto it = s_queues.find(dir);
    if (it == s_queues.end() || it->second.get() != q) return;  // left behind by a fork
    if (--q->users == 0) s_queues.erase(it);
}

// The caller's failure, as the request of path reports it: the message
// names that request's file where it names the batch's first.
ErrorRecord error_for(const ErrorRecord &e, const char *first, const char *path) {
    ErrorRecord out = e;
    const std::size_t at = out.message.find(first);
    if (at != std::string::npos && std::strcmp(first, path) != 0) out.message.replace(at, std::strlen(first), path);
    return out;
}
}  // namespace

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

// The locks go in their order (the journal, the user's, the registration
// lock) before a sweep, which takes other users' locks.
UserWrite::~UserWrite() {
    const bool wrote = journaled_ && committed_;
    journal_.reset();
    user_.reset();
    registrations_.reset();
    if (wrote) journal_after_write(*root_);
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

int UserWrite::save_file(const char *path, const void *data, std::size_t len) {
    if (!journal_usable(*root_)) {
        if (!lock(Through::journal) || put_file(path, data, len) != 0) return -1;
        commit();
        return 0;
    }
    SaveQueue *q = enter_queue(dir_);
    struct Leave {
        const std::string &dir;
        SaveQueue *q;
        ~Leave() { leave_queue(dir, q); }
    } leave{dir_, q};
    StagedFile staged;
    SaveRequest me{path, {static_cast<const char *>(data), len}, &staged, false, -1, {}};
    bool first;
    {
        std::lock_guard<std::mutex> g(q->mu);
        first = !q->saving;
        q->saving = true;  // by this thread when first; already, by another, if not
    }
    if (!first) {
        // Another thread saves for this user: the temporary file is written
        // meanwhile, and the save waits to be taken into a batch.
        if (stage_file(path, data, len, staged) != 0) return -1;
        std::unique_lock<std::mutex> g(q->mu);
        q->pending.push_back(&me);
        q->cv.wait(g, [&] { return me.done || !q->saving; });
        if (me.done) {
            if (me.rc != 0) restore_error(me.error);
            return me.rc;
        }
        q->saving = true;
    }
    // This thread saves: its own file (written under the lock when it came
    // first, as a save alone is) and everything queued until then. However
    // it ends, memory running out included, every request it took and the
    // queue are let go, so that no saver waits for ever.
    std::vector<SaveRequest *> batch;
    struct Release {
        SaveQueue *q;
        std::vector<SaveRequest *> &batch;
        ~Release() {
            {
                std::lock_guard<std::mutex> g(q->mu);
                for (SaveRequest *r : batch) {
                    if (r->rc != 0 && r->error.empty())
                        r->error = ErrorRecord{"out of memory", VAULT_E_NO_MEMORY, ENOMEM};
                    r->done = true;
                }
                q->saving = false;
            }
            q->cv.notify_all();
        }
    } release{q, batch};
    const bool locked = lock(Through::journal);
    if (first) {
        if (!locked) {
            me.error = error_record();
        } else if (stage_file(path, data, len, staged) != 0) {
            me.error = error_record();
        } else {
            batch.push_back(&me);
        }
    }
    {
        std::lock_guard<std::mutex> g(q->mu);
        batch.insert(batch.end(), q->pending.begin(), q->pending.end());
        q->pending.clear();
    }
    if (!batch.empty()) serve(batch.data(), batch.size(), locked);
    for (SaveRequest *r : batch)
        if (r->rc == 0) {
            commit();
            break;
        }
    if (me.rc != 0) restore_error(me.error);
    return me.rc;
}

// Saves a batch under the user's lock: one record and one flush for all of
// it, then each file renamed into place in the order they came. Without the
// journal each file is synced as the atomic write syncs it.
void UserWrite::serve(SaveRequest *const *batch, std::size_t n, bool locked) {
    auto fail_all = [&](const ErrorRecord &e) {
        for (std::size_t i = 0; i < n; ++i) {
            drop_staged(*batch[i]->staged);
            batch[i]->rc = -1;
            batch[i]->error = error_for(e, batch[0]->path, batch[i]->path);
        }
    };
    if (!locked) return fail_all(error_record());
    std::vector<FileChange> changes;
    changes.reserve(n);
    for (std::size_t i = 0; i < n; ++i) changes.push_back({FileChange::put, batch[i]->path, batch[i]->data});
    const int how = begin(changes.data(), n);
    if (how < 0) return fail_all(error_record());
    bool all = true;
    for (std::size_t i = 0; i < n; ++i) {
        SaveRequest &r = *batch[i];
        r.rc = finish_staged(*r.staged, r.path, how == 0, how == 0);
        if (r.rc != 0) {
            all = false;
            // Nothing here may throw past the record: what was renamed must
            // be marked made below (a message that cannot be kept is
            // reported as memory running out).
            try {
                r.error = error_record();
            } catch (const std::bad_alloc &) {
            }
        }
    }
    if (how != 1) return;
    end(true);
    // A file that could not be renamed into place must not come back with
    // a replay: the others are made durable and the record dropped.
    if (!all) {
        KeepError keep;
        journal_->settle();
    }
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
