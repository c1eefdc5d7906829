// Shared fixture for the tests: a fresh storage root under a temporary
// directory per test, removed afterwards, and small helpers that look at
// the bytes on disk the way a caller would.
#pragma once

#include "vault_storage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace vt {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void spit(const fs::path &p, const std::string &bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Names in a directory (no "." and ".."), sorted.
inline std::set<std::string> names(const fs::path &dir) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto &e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
    return out;
}

// Whether any file under dir has ".tmp." in its name.
inline bool has_temp_files(const fs::path &dir) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename().string().find(".tmp.") != std::string::npos) return true;
    }
    return false;
}

inline std::string last_error() { return vault_storage_last_error(); }

// A fresh, started storage root per test.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vault-test-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        base_ = tmpl;
        root_ = base_ / "store";
        ASSERT_EQ(vault_storage_init(root_.c_str()), 0) << last_error();
    }
    void TearDown() override {
        vault_storage_cleanup();
        std::error_code ec;
        fs::permissions(base_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(base_, ec);
    }

    // Registers a user and returns its id.
    std::string make_user(const std::string &email = "alice@example.com", const char *hash = "hash",
                          uint32_t kdf = 600000, const char *key = "key") {
        char id[VAULT_ID_BUFFER_SIZE] = {};
        EXPECT_EQ(vault_user_create(email.c_str(), hash, kdf, key, id), 0) << last_error();
        return id;
    }

    fs::path user_dir(const std::string &uid) const { return root_ / "users" / uid; }
    fs::path cipher_file(const std::string &uid, const std::string &cid, bool trash = false) const {
        return user_dir(uid) / (trash ? "trash" : "ciphers") / (cid + ".json");
    }

    fs::path base_;
    fs::path root_;
};

}  // namespace vt
