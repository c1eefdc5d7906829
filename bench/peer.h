// The peer: the same operations on an SQLite database, as someone who picks
// a database instead of files would write them. WAL journal, synchronous =
// FULL (every commit is durable, like the library's fsync per save), one
// statement per transaction, prepared statements kept per connection.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace peer {

// Creates db_path from the files of a library storage root: the same
// profiles, folder lists and cipher documents, byte for byte.
void mirror(const std::string &root, const std::string &db_path);

// A new database of users written from profile texts as they are made (the
// generator's), all in one transaction; committed by finish().
class Filler {
public:
    explicit Filler(const std::string &db_path);
    ~Filler();
    Filler(const Filler &) = delete;
    Filler &operator=(const Filler &) = delete;
    void user(const char *id, const char *email, const std::string &profile);
    void finish();

private:
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *insert_ = nullptr;
};

// One connection; use it from one thread at a time.
class Store {
public:
    explicit Store(const std::string &db_path);
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Parses the document, takes its "id" and stores it. 0 stored.
    int cipher_save(const char *user_id, const char *json);
    // The document text (valid until the next get on this connection).
    const char *cipher_get(const char *user_id, const char *cipher_id);
    // The sync document in a heap text (free()).
    char *sync(const char *user_id, std::size_t *len);
    // SQLite's fastest sync: the stored (minified) rows appended as they
    // are, without parsing them; the same document when the stored texts
    // are minified.
    char *sync_stored(const char *user_id, std::size_t *len);
    // 0 found, 1 not found.
    int find_by_email(const char *email);
    // 0 registered, 1 e-mail taken, -1 failure.
    int create_user(const char *email, const char *hash, uint32_t kdf, const char *key,
                    char id_out[37]);
    void delete_user(const char *user_id);
    // Replaces or adds one folder row. 0 saved.
    int folder_save(const char *user_id, const char *json);
    std::string stats(const std::string &root);

private:
    sqlite3_stmt *prepare(const char *sql);
    sqlite3 *db_ = nullptr;
    sqlite3_stmt *save_, *get_, *profile_, *folders_, *ciphers_, *find_, *insert_user_,
        *delete_user_, *update_folder_, *insert_folder_, *stats_;
    std::string got_;
    std::size_t raw_reserve_ = 4096;
};

}  // namespace peer
