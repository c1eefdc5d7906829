// Bench data: documents that look like what clients send (every secret is
// client-encrypted text "<type>.<b64>|<b64>|<b64>"), made from a fixed seed
// so that every run measures the same bytes, and the data sets the cases
// run on, built once per run on the file system of the data directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// splitmix64: small, fast and the same on every machine.
class Rng {
public:
    explicit Rng(uint64_t seed) : s_(seed) {}
    uint64_t next();
    // Uniform in [lo, hi].
    std::size_t between(std::size_t lo, std::size_t hi) {
        return lo + static_cast<std::size_t>(next() % (hi - lo + 1));
    }

private:
    uint64_t s_;
};

// Base64 of n random bytes.
std::string b64(Rng &rng, std::size_t n);
// Client-encrypted text: type digit, ".", IV, ciphertext of ct_bytes, MAC.
std::string enc(Rng &rng, std::size_t ct_bytes);
// A version-4 UUID text.
std::string uuid(Rng &rng);

// A vault item of about 1.5 KB with the given id (36 characters).
std::string cipher_doc(Rng &rng, const std::string &id);
// A folder as a client saves it, about 100 bytes.
std::string folder_doc(Rng &rng, const std::string &id);

// Replaces the 36 characters of the first "id" member of a document made by
// cipher_doc with the UUID-shaped text of n, in place: the save cases patch
// one buffer per iteration instead of building a new document.
void patch_id(std::string &doc, uint64_t n);
// Offset of the id text in a document made by cipher_doc.
constexpr std::size_t kIdOffset = 7;  // {"id":"

// A document that saves write again and again, each time with new bytes in
// its "name" (a real edit changes the text; SQLite would skip writing an
// unchanged row, and with it the sync of the commit).
class Edits {
public:
    explicit Edits(std::string doc);
    // The next version: 8 base64 digits of a run-wide counter in the name.
    const char *next();
    const std::string &text() const { return doc_; }

private:
    std::string doc_;
    std::size_t at_;
};

struct User {
    std::string id;
    std::string email;
    std::vector<std::string> cipher_ids;  // live ciphers, in creation order
    std::vector<std::string> folder_ids;
};

// Everything the cases run on. Each store is a storage root of the library
// and, beside it, an SQLite file with the same content for the peer.
struct DataSet {
    std::string base;  // the data directory
    std::string ops;   // root of the per-user cases (save, get, sync, folders, pool)
    std::string ops_db;
    std::string stats;  // 64 users of 100 ciphers
    std::string stats_db;
    std::vector<std::size_t> user_counts;  // U of the lookup stores
    std::vector<std::string> lookup;       // root per U
    std::vector<std::string> lookup_db;
    std::vector<std::size_t> sync_sizes;  // N of the sync users

    User writer;                   // the save, get and lock cases
    std::vector<User> sync_users;  // one per N
    User folders10, folders200;
    std::vector<User> pool;              // 8 users of 50 ciphers
    std::string cipher;                  // the document the writer's saves write
    std::vector<std::string> pool_docs;  // per pool user: the document its saves write

    double mean_cipher_bytes = 0;
    double mean_folder_bytes = 0;
    std::size_t profile_bytes = 0;
};

// Builds the data set under base (removed first). Quick mode uses smaller
// stores (U up to 1,000, N up to 1,000) for runs that only prove the bench
// still works.
const DataSet &build_data(const std::string &base, bool quick);
const DataSet &data();

// Makes the library work on root (calls vault_storage_init when it is not
// the current one). Aborts the run on failure: every case needs its root.
void use_root(const std::string &root);
// After vault_storage_cleanup: the next use_root initialises again.
void use_root_forget();

// Removes a directory tree; used between iterations and at the end.
void remove_tree(const std::string &path);

}  // namespace bench
