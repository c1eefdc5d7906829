// The version macros, the loaded library's version and the project version
// that the build was configured with must all name the same release.
#include "vault_storage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>

extern "C" const char *version_seen_from_c(long *number);

namespace {

struct Parts {
    int major = -1, minor = -1, patch = -1;
};

// "X.Y.Z" with nothing after it; -1 parts when the text has another shape.
Parts parse(const std::string &text) {
    Parts p;
    int used = 0;
    if (std::sscanf(text.c_str(), "%d.%d.%d%n", &p.major, &p.minor, &p.patch, &used) != 3 ||
        used != static_cast<int>(text.size()))
        return Parts{};
    return p;
}

TEST(Version, HeaderPartsMatchTheConfiguredProjectVersion) {
    const Parts project = parse(VS_PROJECT_VERSION);
    ASSERT_GE(project.major, 0) << "project version not X.Y.Z: " << VS_PROJECT_VERSION;
    EXPECT_EQ(VAULT_STORAGE_VERSION_MAJOR, project.major);
    EXPECT_EQ(VAULT_STORAGE_VERSION_MINOR, project.minor);
    EXPECT_EQ(VAULT_STORAGE_VERSION_PATCH, project.patch);
    EXPECT_STREQ(VAULT_STORAGE_VERSION, VS_PROJECT_VERSION);
    EXPECT_EQ(VAULT_STORAGE_VERSION_NUMBER,
              project.major * 10000 + project.minor * 100 + project.patch);
}

TEST(Version, LoadedLibraryAndCAndCxxViewsAgree) {
    long c_number = 0;
    const std::string c_text = version_seen_from_c(&c_number);
    const char *run_text = vault_storage_version();
    ASSERT_NE(run_text, nullptr);

    struct Case {
        const char *what;
        long number;
        std::string text;
    };
    const Case cases[] = {
        {"run time", vault_storage_version_number(), run_text},
        {"C header", c_number, c_text},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.number, VAULT_STORAGE_VERSION_NUMBER);
        EXPECT_EQ(c.text, VAULT_STORAGE_VERSION);
        const Parts p = parse(c.text);
        EXPECT_EQ(c.number, p.major * 10000L + p.minor * 100 + p.patch);
    }
}

// The text is the library's own static: the same pointer on every call and
// from every thread, and calling never records an error.
TEST(Version, TextIsOneStaticForAllThreads) {
    const char *main_text = vault_storage_version();
    const char *other_text = nullptr;
    std::thread([&] { other_text = vault_storage_version(); }).join();
    EXPECT_EQ(main_text, other_text);
    EXPECT_EQ(main_text, vault_storage_version());
    EXPECT_STREQ(vault_storage_last_error(), "OK");
}

}  // namespace
