/*
 * Builds a store of many users straight through system calls and fills the peer's database with
 * the same profiles. generate_store prepares the root with use_root, then worker threads claim
 * blocks of user numbers and write the directories while the calling thread fills the database.
 * Both sides call gen_user with the same seed and number, so they agree on the content without
 * passing data between them. The workers share the users/ descriptor and a few atomics.
 */
#include "generate.h"

#include "data.h"
#include "minimal.h"
#include "peer.h"
#include "vault_storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace bench {
namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// O_EXCL makes an existing name an error instead of overwriting it, and a short write counts as a
// failure. close comes first in the return expression, so the descriptor is released whether or
// not the write succeeded.
bool put_at(int dir, const char *name, const char *bytes, std::size_t len) {
    int fd = openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = write(fd, bytes, len) == static_cast<ssize_t>(len);
    return close(fd) == 0 && ok;
}

// One user's directory, as a registration leaves it.
bool write_user(int users, const GenUser &u, const std::string &profile) {
    if (mkdirat(users, u.id, 0700) != 0) return false;
    int dir = openat(users, u.id, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return false;
    bool ok = mkdirat(dir, "ciphers", 0700) == 0 && mkdirat(dir, "trash", 0700) == 0 &&
              put_at(dir, ".lock", "", 0) && put_at(dir, "profile.json", profile.data(), profile.size()) &&
              put_at(dir, "folders.json", "[]", 2);
    close(dir);
    return ok;
}

std::string profile_of(const GenUser &u) {
    // One fixed creation time: the files and the database hold the same bytes.
    return minimal::profile_text(u.email, u.hash.c_str(), 600000, u.key.c_str(), u.id, "2026-12-01T12:00:00Z");
}

}  // namespace

// Seeding by k makes a user without generating the ones before it: k = 0 uses the seed itself, k =
// 1 the seed XOR 0x100000001B3. Id, hash and key are drawn from one generator, so changing their
// order changes the generated content.
GenUser gen_user(uint64_t seed, std::size_t k) {
    Rng rng(seed ^ (static_cast<uint64_t>(k) * 0x100000001B3ull));
    GenUser u;
    std::snprintf(u.id, sizeof u.id, "%s", uuid(rng).c_str());
    std::snprintf(u.email, sizeof u.email, "user%07zu@example.org", k);
    u.hash = b64(rng, 32);
    u.key = enc(rng, 64);
    return u;
}

Footprint store_footprint(std::size_t users) {
    // 3 directories and 2 non-empty files of one 4 KiB block each, the empty
    // lock file an inode only; the database about 1 KiB a user with its index.
    Footprint f;
    // That is 21,504 bytes a user, so 1,000 users come to 21,504,000 bytes and 6,000 inodes.
    f.bytes = static_cast<double>(users) * (5 * 4096.0 + 1024.0);
    f.inodes = static_cast<double>(users) * 6;
    return f;
}

// When statvfs fails the result stays zero, which reads as no room at all. Block counts are in
// units of f_frsize, hence the product.
Footprint free_space(const std::string &path) {
    struct statvfs sv;
    Footprint f;
    if (statvfs(path.c_str(), &sv) != 0) return f;
    f.bytes = static_cast<double>(sv.f_bavail) * static_cast<double>(sv.f_frsize);
    f.inodes = static_cast<double>(sv.f_favail);
    return f;
}

GenResult generate_store(const std::string &root, const std::string &db_path, std::size_t users,
                         uint64_t seed, unsigned workers) {
    GenResult r;
    auto t0 = Clock::now();
    use_root(root);
    const std::string users_path = root + "/users";
    int users_fd = open(users_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (users_fd < 0) {
        r.why = "open users/: " + std::string(std::strerror(errno));
        return r;
    }
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::atomic<int> failed_errno{0};
    std::vector<std::thread> pool;
    // Users are handed out in blocks so that neighbours in the order share
    // a worker, as they would share a registration's time.
    constexpr std::size_t kBlock = 256;
    for (unsigned w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            for (;;) {
                // With 600 users the blocks start at 0, 256 and 512, the last one cut off at 600;
                // a worker that draws 768 stops. The failure flag is looked at between blocks, so
                // other workers finish the block they hold.
                std::size_t first = next.fetch_add(kBlock);
                if (first >= users || failed) return;
                for (std::size_t k = first; k < std::min(users, first + kBlock); ++k) {
                    GenUser u = gen_user(seed, k);
                    if (!write_user(users_fd, u, profile_of(u))) {
                        // errno belongs to the worker's thread, so it is handed over before the
                        // flag is raised.
                        failed_errno = errno;
                        failed = true;
                        return;
                    }
                }
            }
        });
    // The database from the same texts, meanwhile, in one transaction.
    auto d0 = Clock::now();
    {
        peer::Filler db(db_path);
        for (std::size_t k = 0; k < users; ++k) {
            GenUser u = gen_user(seed, k);
            db.user(u.id, u.email, profile_of(u));
        }
        db.finish();
    }
    r.db_secs = since(d0);
    // The join must come before the flag is judged and users_fd is closed, since running workers
    // still use both.
    for (auto &t : pool) t.join();
    if (failed) {
        close(users_fd);
        r.why = "writing a user failed: " + std::string(std::strerror(failed_errno));
        return r;
    }
    syncfs(users_fd);
    close(users_fd);
    r.files_secs = since(t0);
    r.total_secs = since(t0);
    r.ok = true;
    return r;
}

}  // namespace bench
