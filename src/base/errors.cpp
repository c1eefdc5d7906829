// Errors: the calling thread's last message, its class and the errno behind
// it, recorded together by one recorder and read by the accessors.
#include "base/base.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vs {
namespace {

// Capacities of this unit (checked against the public limits).
constexpr std::size_t kErrorCap = 1024;
static_assert(kErrorCap - 1 == VAULT_ERROR_MAX);

thread_local char s_error[kErrorCap] = "OK";
thread_local int32_t s_code = VAULT_E_NONE;
thread_local int32_t s_errno = 0;

void record(int32_t code, int err, const char *fmt, va_list ap) {
    std::vsnprintf(s_error, sizeof s_error, fmt, ap);
    s_code = code;
    if (err != kKeepErrno) s_errno = err;
}

}  // namespace

int32_t code_of_errno(int err) {
    switch (err) {
    case ENOSPC:
    case EDQUOT: return VAULT_E_NO_SPACE;
    case ENOMEM: return VAULT_E_NO_MEMORY;
    case ENOENT:
    case ENOTDIR: return VAULT_E_NOT_FOUND;
    default: return VAULT_E_IO;
    }
}

ErrorRecord error_record() { return ErrorRecord{s_error, s_code, s_errno}; }

void restore_error(const ErrorRecord &r) {
    std::snprintf(s_error, sizeof s_error, "%s", r.message.c_str());
    s_code = r.code;
    s_errno = r.err;
}

void fail(int32_t code, int err, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    record(code, err, fmt, ap);
    va_end(ap);
}

void restate(const char *text) { std::snprintf(s_error, sizeof s_error, "%s", text); }

void note(int32_t code, int err) {
    s_code = code;
    s_errno = err;
}

bool outs_given(const char *op, std::initializer_list<const void *> outs) {
    for (const void *p : outs)
        if (!p) {
            fail(VAULT_E_INVALID, 0, "%s: null argument", op);
            return false;
        }
    return true;
}
}  // namespace vs

using namespace vs;

// A message recorded by the host server through the exported recorder has
// no system call behind it that the library knows of.
extern "C" VS_API void vs_error(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    guarded<int>(0, [&] {
        if (!outs_given("error", {fmt})) return -1;
        record(VAULT_E_IO, 0, fmt, ap);
        return 0;
    });
    va_end(ap);
}

// The accessors read thread-local values; they go through the guard like
// every other exported function all the same.
extern "C" VS_API const char *vs_error_str(void) {
    return guarded<const char *>(s_error, [] { return static_cast<const char *>(s_error); });
}

extern "C" VS_API const char *vault_storage_last_error(void) {
    return guarded<const char *>(s_error, [] { return static_cast<const char *>(s_error); });
}

extern "C" VS_API int32_t vault_storage_last_error_code(void) {
    return guarded<int32_t>(s_code, [] { return s_code; });
}

extern "C" VS_API int32_t vault_storage_last_errno(void) {
    return guarded<int32_t>(s_errno, [] { return s_errno; });
}
