// The mutexes a child of fork() finds unlocked: the registry of every
// ForkMutex and the fork handlers that re-initialise them in the child.
#include "base/base.h"

#include <atomic>
#include <cstring>

namespace vs {

// The list of live instances. Its mutex is the only one a fork waits for:
// it is held only while an instance links or unlinks itself, and nothing is
// locked under it.
struct ForkRegistry {
    static constinit pthread_mutex_t mu;
    static constinit ForkMutex *head;
    static constinit pthread_once_t once;

    static void prepare() noexcept { pthread_mutex_lock(&mu); }
    static void parent() noexcept { pthread_mutex_unlock(&mu); }
    // Runs in the child, on its only thread, before fork() returns there.
    static void child() noexcept {
        for (ForkMutex *m = head; m; m = m->next_) m->after_fork();
        pthread_mutex_unlock(&mu);  // taken by this thread in prepare
    }
    static void install() noexcept { pthread_atfork(&prepare, &parent, &child); }
};

constinit pthread_mutex_t ForkRegistry::mu = PTHREAD_MUTEX_INITIALIZER;
constinit ForkMutex *ForkRegistry::head = nullptr;
constinit pthread_once_t ForkRegistry::once = PTHREAD_ONCE_INIT;

ForkMutex::ForkMutex(Renew renew, void *arg) noexcept : renew_(renew), arg_(arg) {
    pthread_once(&ForkRegistry::once, &ForkRegistry::install);
    pthread_mutex_lock(&ForkRegistry::mu);
    next_ = ForkRegistry::head;
    if (next_) next_->prev_ = this;
    ForkRegistry::head = this;
    pthread_mutex_unlock(&ForkRegistry::mu);
}

ForkMutex::~ForkMutex() {
    pthread_mutex_lock(&ForkRegistry::mu);
    if (prev_)
        prev_->next_ = next_;
    else
        ForkRegistry::head = next_;
    if (next_) next_->prev_ = prev_;
    pthread_mutex_unlock(&ForkRegistry::mu);
    pthread_mutex_destroy(&mu_);
}

// A mutex free at the fork is whole; one that a thread of the parent held is
// made anew, unlocked, since its holder does not exist here to release it.
// A child that forks again before its first lock keeps what the first fork
// found.
void ForkMutex::after_fork() noexcept {
    const bool busy = pthread_mutex_trylock(&mu_) != 0;
    held_ = (forked_ && held_) || busy;
    if (busy) {
        pthread_mutex_init(&mu_, nullptr);
    } else {
        pthread_mutex_unlock(&mu_);
    }
    forked_ = true;
}

void ForkMutex::lock() noexcept {
    pthread_mutex_lock(&mu_);
    if (forked_) {
        forked_ = false;
        if (renew_) renew_(arg_, held_);
    }
}

bool ForkMutex::try_lock() noexcept {
    if (pthread_mutex_trylock(&mu_) != 0) return false;
    if (forked_) {
        forked_ = false;
        if (renew_) renew_(arg_, held_);
    }
    return true;
}

void ForkMutex::unlock() noexcept { pthread_mutex_unlock(&mu_); }

namespace {
// The copies keep_left_behind made; past its room, a left-behind state is
// simply leaked.
constexpr int kLeftBehindRoom = 256;
void *s_left_behind[kLeftBehindRoom];
std::atomic<int> s_left_behind_count{0};
}  // namespace

void keep_left_behind(const void *obj, std::size_t size) noexcept {
    int at = s_left_behind_count.fetch_add(1, std::memory_order_relaxed);
    if (at >= kLeftBehindRoom) return;
    void *copy = std::malloc(size);
    if (copy) std::memcpy(copy, obj, size);
    s_left_behind[at] = copy;
}

}  // namespace vs
