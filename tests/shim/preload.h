// Starts a test program again with the preload shim in front of the C
// library when it is not loaded yet, so that a suite run by hand or by CTest
// needs no LD_PRELOAD of its own. One definition for every program that runs
// under the shim.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>

namespace vt {

// Returns when the shim is loaded; otherwise re-executes the program with
// it preloaded (and with each extra NAME=VALUE set) and returns only if that
// failed, with the status the program should exit with.
inline int run_under_shim(const char *program, char **argv, const char *library,
                          std::initializer_list<const char *> extra = {}) {
    if (dlsym(RTLD_DEFAULT, "vshim_active")) return 0;
    if (getenv("VSHIM_REEXEC")) {
        std::fprintf(stderr, "%s: %s did not load\n", program, library);
        return 1;
    }
    std::string preload = library;
    if (const char *p = getenv("LD_PRELOAD"); p && *p) preload += std::string(":") + p;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    // AddressSanitizer wants to come first; the shim must, to see the calls.
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
    for (const char *kv : extra) putenv(const_cast<char *>(kv));
    setenv("VSHIM_REEXEC", "1", 1);
    execv("/proc/self/exe", argv);
    std::perror(program);
    return 1;
}

}  // namespace vt
