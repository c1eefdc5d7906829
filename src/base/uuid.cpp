// UUIDs: version-4 ids from the kernel's random device, with fallbacks that
// never repeat across runs or processes.
#include "base/base.h"

#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/random.h>
#include <unistd.h>

namespace vs {
namespace {

// Read unbuffered so that a forked child never inherits random bytes that the
// parent has read ahead; guarded so that threads share one descriptor. A
// child keeps the descriptor (an int is never half-changed).
ForkMutex s_random_mu;
int s_random_fd = -1;

// Last-resort generator: seeded from the clock, the process id, an address
// and a counter, so that neither another run nor another process repeats it.
uint64_t splitmix(uint64_t &state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void fallback_random(unsigned char out[16]) {
    if (getrandom(out, 16, 0) == 16) return;
    static uint64_t counter = 0;
    const timespec ts = real_time();
    uint64_t state = static_cast<uint64_t>(ts.tv_sec) * 1000000007ull ^
                     static_cast<uint64_t>(ts.tv_nsec) ^
                     (static_cast<uint64_t>(getpid()) << 32) ^
                     reinterpret_cast<uintptr_t>(&state) ^ (++counter * 0xD1B54A32D192ED03ull);
    uint64_t a = splitmix(state), b = splitmix(state);
    std::memcpy(out, &a, 8);
    std::memcpy(out + 8, &b, 8);
}

void random_bytes(unsigned char out[16]) {
    std::lock_guard<ForkMutex> g(s_random_mu);
    if (s_random_fd < 0) s_random_fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (s_random_fd < 0) {
        fallback_random(out);
        return;
    }
    ssize_t n = read(s_random_fd, out, 16);
    if (n != 16) {
        close(s_random_fd);
        s_random_fd = -1;
        fallback_random(out);
    }
}

}  // namespace
}  // namespace vs

using namespace vs;

namespace {
// vs_uuid_generate's work, run inside the guard.
int32_t make_uuid(char *out) {
    unsigned char b[16];
    random_bytes(b);
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::snprintf(out, kIdCap,
                  "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                  b[14], b[15]);
    return 0;
}
}  // namespace

namespace vs {
void doc_id(yyjson_val *obj, char id[kIdCap]) {
    yyjson_val *v = yyjson_is_obj(obj) ? yyjson_obj_get(obj, "id") : nullptr;
    const char *s = yyjson_is_str(v) ? yyjson_get_str(v) : nullptr;
    if (vs_id_safe(s))
        std::snprintf(id, kIdCap, "%s", s);
    else
        vs_uuid_generate(id);
}
}  // namespace vs

extern "C" VS_API int32_t vs_uuid_generate(char *out) {
    return guarded<int32_t>(-1, [&] {
        if (!outs_given("uuid", {out})) return -1;
        return make_uuid(out);
    });
}
