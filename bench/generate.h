// Large stores written file by file, without the library: registering a
// million users one call at a time would take hours, and the layout of a
// registered user is known (users/<id>/ with profile.json, folders.json
// "[]", ciphers/, trash/ and its .lock). The SQLite peer's database is
// filled from the same profile texts in the same pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bench {

// The generated user k, recomputed from the seed whenever it is needed,
// so that a million users need no table in memory.
struct GenUser {
    char id[37];
    char email[40];
    std::string hash, key;
};
GenUser gen_user(uint64_t seed, std::size_t k);

// What a store of n users needs on disk (bytes and inodes), with its
// database: three directory blocks and two small files a user on ext4.
struct Footprint {
    double bytes = 0;
    double inodes = 0;
};
Footprint store_footprint(std::size_t users);
// Free space and free inodes of the file system of path.
Footprint free_space(const std::string &path);

struct GenResult {
    bool ok = false;
    std::string why;         // when not ok
    double files_secs = 0;   // the workers' writes, up to the end of the sync
    double db_secs = 0;      // the peer's database (in parallel with the files)
    double total_secs = 0;
};

// Makes root (which must not exist) with users/, its lock file and a
// config.json through vault_storage_init, then n users by `workers`
// threads; no fsync per file, one syncfs at the end. Fills db_path with
// the same profiles meanwhile. The library's own on-disk helpers (an
// index, say) are left to the library.
GenResult generate_store(const std::string &root, const std::string &db_path, std::size_t users,
                         uint64_t seed, unsigned workers);

}  // namespace bench
