// The clock: every reading of the time of day the library makes, and the
// one text form of a UTC time it writes.
#include "base/base.h"

#include <ctime>

namespace vs {

timespec real_time() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

int64_t clock_now() {
    const timespec t = real_time();
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::time_t clock_secs() { return std::time(nullptr); }

void utc_text(char (&out)[kUtcTextCap], std::time_t secs) {
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::strftime(out, sizeof out, "%Y-%m-%dT%H:%M:%SZ", &tm);
}

}  // namespace vs
