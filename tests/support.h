// Shared fixture for the tests: a fresh storage root under a temporary
// directory per test, removed afterwards, and small helpers that look at
// the bytes on disk the way a caller would.
#pragma once

#include "vault_storage.h"
#include "common/files.h"
#include "common/pipe_io.h"
#include "common/uuid_shape.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace vt {

namespace fs = std::filesystem;

inline std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Test programs that do not link the library see a null function.
extern "C" void vault_storage_cache_drop(void) __attribute__((weak));

// Writes the file in place, as a hand edit does, and then does what the
// README asks of whoever edits by hand: the caches drop what they hold (an
// edit in place moves no directory stamp).
inline void spit(const fs::path &p, const std::string &bytes) {
    {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    if (vault_storage_cache_drop) vault_storage_cache_drop();
}

// Every file and directory under root, relative, with its content
// ("<dir>" for a directory), without the lock files and the own directory
// (files.h) the library keeps: what a call that fails must leave as it was.
inline std::map<std::string, std::string> contents(const fs::path &root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->path().filename() == ".lock") continue;
        if (it->path().filename() == kStoreDir && it->path().parent_path().filename() == "users") {
            it.disable_recursion_pending();
            continue;
        }
        std::string rel = fs::relative(it->path(), root).string();
        out[rel] = it->is_directory() ? std::string("<dir>") : slurp(it->path());
    }
    return out;
}

// Sets a file's access and modification times to that many seconds ago.
inline void age_file(const fs::path &p, long seconds) {
    const timespec t{std::time(nullptr) - seconds, 0};
    const timespec times[2] = {t, t};
    EXPECT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p << ": " << std::strerror(errno);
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

// Marks an out-buffer that the library must not write.
constexpr char kFill = '\x7f';

// What an id-returning save (cipher or folder) gave: its result, and the id
// from the 37-byte out-buffer, which a failed call must leave untouched.
struct Saved {
    int32_t rc;
    std::string id;
};
inline Saved save_checked(int32_t (*save)(const char *, const char *, char *), const std::string &uid,
                          const std::string &json) {
    char id[VAULT_ID_BUFFER_SIZE];
    std::memset(id, kFill, sizeof id);
    int32_t rc = save(uid.c_str(), json.c_str(), id);
    if (rc != 0) {
        for (char c : id) EXPECT_EQ(c, kFill);
        return {rc, ""};
    }
    EXPECT_NE(std::memchr(id, '\0', sizeof id), nullptr);
    return {rc, id};
}

// Writes n fresh ids to fd, one per line (for ids made in child processes).
inline void write_ids(int fd, int n) {
    for (int i = 0; i < n; ++i) {
        char id[VAULT_ID_BUFFER_SIZE + 1] = {};
        vs_uuid_generate(id);
        id[36] = '\n';
        if (write(fd, id, 37) != 37) _exit(3);
    }
}

// Runs body in a child process (which may fork children of its own that
// share the pipe) and returns all it wrote to the pipe; pid_out gets the
// child's process id.
inline std::string output_from_child(const std::function<void(int)> &body, int *pid_out = nullptr) {
    int p[2];
    if (pipe(p) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(p[0]);
        body(p[1]);
        _exit(0);
    }
    close(p[1]);
    std::string all = read_all(p[0]);
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    if (pid_out) *pid_out = pid;
    return all;
}

// The same, as lines.
inline std::vector<std::string> lines_from_child(const std::function<void(int)> &body,
                                                 int *pid_out = nullptr) {
    return split_lines(output_from_child(body, pid_out));
}

// What a pre-forking server does: one id made here, then each ids in each of
// two forked children and each more here, all written to fd.
inline void write_ids_across_forks(int fd, int each) {
    write_ids(fd, 1);
    pid_t kids[2];
    for (pid_t &k : kids) {
        k = fork();
        if (k == 0) {
            write_ids(fd, each);
            _exit(0);
        }
    }
    write_ids(fd, each);
    for (pid_t k : kids) waitpid(k, nullptr, 0);
}

// The ids of write_ids_across_forks: all there, well formed and distinct.
inline void expect_distinct_ids_across_forks(const std::vector<std::string> &ids, int each) {
    ASSERT_EQ(ids.size(), 1u + 3 * static_cast<std::size_t>(each)) << (ids.empty() ? "" : ids[0]);
    for (const auto &id : ids) EXPECT_TRUE(is_uuid(id)) << id;
    EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
}

// A fresh, started storage root per test.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Under $TMPDIR when it is set, else /tmp.
        std::string tmpl = (fs::temp_directory_path() / "vault-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl << ": " << std::strerror(errno);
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
