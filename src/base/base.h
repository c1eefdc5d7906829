// The base layer: what every unit of the library shares and that touches no
// file: the one error recorder, the capacities, the text rules (UTF-8,
// JSON escaping, case folding, mapped texts), and the mutex a child of
// fork() finds unlocked. Nothing here is exported.
#pragma once

#include "owners.h"
#include "vault_storage.h"
#include "id_rule.h"
#include "layout.h"

#include <yyjson.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <new>
#include <pthread.h>
#include <string>
#include <string_view>
#include <type_traits>

namespace vs {

// ---- Errors ------------------------------------------------------------------
// Every failure is recorded here: the message, its class (a VAULT_E_* code)
// and the system's error number behind it (0 when none), together, so that
// the three never disagree. kKeepErrno keeps the errno of the failure
// recorded last, for an operation that restates an inner failure.
constexpr int kKeepErrno = -1;
void fail(int32_t code, int err, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// The calling thread's whole last-error record, taken and put back by work
// that must leave it as it found it or that restates a failure it recorded
// earlier (the caches, for the reads they spare). Empty message: none.
struct ErrorRecord {
    std::string message;
    int32_t code = 0;
    int32_t err = 0;
    bool empty() const { return message.empty(); }
};
ErrorRecord error_record();
void restore_error(const ErrorRecord &r);
// The calling thread's last error, put back on leaving a scope: reads a
// cache or an index makes for itself are no failures of the caller's.
class KeepError {
public:
    KeepError() : saved_(error_record()) {}
    ~KeepError() { restore_error(saved_); }
    KeepError(const KeepError &) = delete;
    KeepError &operator=(const KeepError &) = delete;

private:
    ErrorRecord saved_;
};
// The class of a failed system call's errno: no space, no memory, a missing
// path, anything else.
int32_t code_of_errno(int err);
// Replaces the text of the last message, keeping its code and errno.
void restate(const char *text);
// Sets the class and errno of an outcome whose message stays as it was (a
// lookup that finds nothing, a rename that records no message), so that the
// code read afterwards is this call's, never an earlier call's.
void note(int32_t code, int err);
// The guard clause of a function given out-pointers that are not optional:
// false, with "<op>: null argument" (VAULT_E_INVALID), when one is null.
bool outs_given(const char *op, std::initializer_list<const void *> outs);

// ---- Capacities ------------------------------------------------------------
constexpr std::size_t kIdCap = 37;          // UUID / id text with its NUL
constexpr std::size_t kPathUserDir = 4300;  // user dir, tmp path, users, config
constexpr std::size_t kPathScanUsers = 4420;
constexpr std::size_t kPathFile = 4600;     // profile, folders, cipher paths
constexpr std::size_t kPathEntry = 4900;    // directory + entry name
constexpr std::size_t kHashCap = 128;
constexpr std::size_t kKeyCap = 512;
constexpr std::size_t kProfileTextCap = 8192;

// The capacities a caller sees through the header are these, to the byte
// (each unit checks those of its own).
static_assert(kIdCap == VAULT_ID_BUFFER_SIZE);
static_assert(kHashCap == VAULT_HASH_BUFFER_SIZE);
static_assert(kKeyCap == VAULT_KEY_BUFFER_SIZE);

// The current locale's lower case of every byte, the folding strcasecmp
// compares through (tolower), taken through the standard interface. Two
// tables are equal when their locales fold alike.
struct CaseTable {
    unsigned char fold[256];
    bool operator==(const CaseTable &o) const;
};
CaseTable case_table();
// The text up to its first NUL with each byte folded through table: two
// e-mails the lookup takes for one give one key.
std::string fold_case(const char *s, const CaseTable &table);

// Whether a text is well-formed UTF-8 (no overlong forms, no surrogates).
bool utf8_valid(std::string_view s);

// JSON string content per RFC 8259, in the forms the JSON writer uses, so
// that a document printed from a template re-serialises to the same bytes.
std::string json_escape(std::string_view s);

// ---- The clock ----------------------------------------------------------------
// The real-time clock, the one file times are taken from, as a timespec and
// in nanoseconds since the epoch.
timespec real_time();
int64_t clock_now();
// Whole seconds of time(2), the coarse clock: the seconds in temporary and
// hidden names, which an observer reading time(2) around a call brackets.
std::time_t clock_secs();
// A UTC time as "YYYY-MM-DDTHH:MM:SSZ", the form every time the store
// writes takes (a profile's createdAt, a listing's modified).
constexpr std::size_t kUtcTextCap = 32;
void utc_text(char (&out)[kUtcTextCap], std::time_t secs);

// The id of a saved document: its "id" member when that is a safe
// identifier (cut to 36 characters), otherwise a fresh UUID.
void doc_id(yyjson_val *obj, char id[kIdCap]);

// Texts handed to callers in private mappings, so that vault_free unmaps
// them: map_register records one (false when out of memory), map_release
// unmaps it and returns false for a text that is not such a mapping.
bool map_register(void *p, std::size_t size);
bool map_release(void *p);

// ---- Fork ----------------------------------------------------------------------
// A mutex that a child of fork() finds unlocked, whichever thread held it
// when the process forked: every instance registers itself, and the child
// re-initialises each one before it runs anything else. What it guards may
// have been half-changed by a thread that does not exist in the child, so
// the first lock taken in the child (under the lock) calls renew(arg, held),
// held telling whether a thread held the mutex at the fork. An owner drops
// state that may be half-changed by leaking it (renew_in_place), never by
// destroying it, and may keep state that no lock holder can have left
// half-changed (held false). A drop-in for std::mutex:
//
//     ForkMutex s_mu{[](void *, bool held) noexcept { if (held) renew_in_place(s_map); }};
//     std::lock_guard<ForkMutex> g(s_mu);   // as before
//
// A fork waits only for the registry's own mutex (held while an instance is
// made or destroyed), never for an instance: a fork cannot deadlock on one.
class ForkMutex {
public:
    using Renew = void (*)(void *arg, bool held) noexcept;
    explicit ForkMutex(Renew renew = nullptr, void *arg = nullptr) noexcept;
    ~ForkMutex();
    ForkMutex(const ForkMutex &) = delete;
    ForkMutex &operator=(const ForkMutex &) = delete;
    void lock() noexcept;
    bool try_lock() noexcept;
    void unlock() noexcept;

private:
    friend struct ForkRegistry;
    void after_fork() noexcept;
    pthread_mutex_t mu_ = PTHREAD_MUTEX_INITIALIZER;
    Renew renew_;
    void *arg_;
    // Set in a child before it runs anything else, then read and cleared
    // under mu_.
    bool forked_ = false;
    bool held_ = false;
    ForkMutex *prev_ = nullptr;
    ForkMutex *next_ = nullptr;
};

// Keeps a copy of the bytes of an object about to be left behind, so that
// what it points to stays reachable for a leak checker (a child's
// deliberate leak is then no report of a lost block). Best effort.
void keep_left_behind(const void *obj, std::size_t size) noexcept;

// Ends the life of obj without its destructor and makes a fresh T in its
// place: what the old one held is leaked, for it may be half-changed.
template <typename T>
void renew_in_place(T &obj) noexcept {
    static_assert(std::is_nothrow_default_constructible_v<T>);
    keep_left_behind(std::addressof(obj), sizeof(T));
    ::new (static_cast<void *>(std::addressof(obj))) T();
}

// ---- The frame of an exported call ------------------------------------------
// Marks the run of one exported call on its thread. When the outermost one
// ends, the end-of-call work that units above registered runs (the root
// pin ends, a scratch buffer grown large by the call is released), so that
// this layer names none of them.
struct CallScope {
    CallScope();
    ~CallScope();
    CallScope(const CallScope &) = delete;
    CallScope &operator=(const CallScope &) = delete;
};
// Whether an exported call is running on this thread.
bool in_call();
// Registers fn to run when each outermost exported call ends. Made while
// the library loads (a static initialiser of the unit that needs it),
// before any call runs; at most kCallEndCap registrations, false beyond.
constexpr std::size_t kCallEndCap = 4;
bool at_call_end(void (*fn)() noexcept);

// Out-of-memory and any other exception end an exported call here.
template <typename R, typename F>
R guarded(R on_error, F &&f) noexcept {
    CallScope scope;
    try {
        return f();
    } catch (const std::bad_alloc &) {
        fail(VAULT_E_NO_MEMORY, ENOMEM, "out of memory");
    } catch (...) {
        fail(VAULT_E_INTERNAL, 0, "internal error");
    }
    return on_error;
}

}  // namespace vs

// The identifier test under its internal C name.
extern "C" int32_t vs_id_safe(const char *s);
