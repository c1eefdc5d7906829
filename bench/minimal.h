// The floor: hand-written, minimal code doing each operation's file work on
// the same files and paths as the library, with nothing that the work does
// not need (no checks of ids, no messages, no locks, no stdio). What the
// library costs beyond this is its own overhead.
#pragma once

#include <yyjson.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace minimal {

// open, read, close into a per-thread buffer; the text stays valid until the
// thread's next read. Null when the file cannot be opened.
const char *read_all(const char *path, std::size_t *len);

// Temporary sibling: open, write, fsync, close, rename, fsync the directory.
int durable_write(const char *path, const char *data, std::size_t len);

// ciphers/<id>.json in the user directory.
int cipher_save(const std::string &user_dir, const char *id, const char *json, std::size_t len);
const char *cipher_get(const std::string &user_dir, const char *id, std::size_t *len);

// Builds the sync document from texts: each is parsed, deep-copied into one
// mutable document, and the whole is serialised once.
class SyncAssembler {
public:
    SyncAssembler();
    ~SyncAssembler();
    SyncAssembler(const SyncAssembler &) = delete;
    SyncAssembler &operator=(const SyncAssembler &) = delete;

    bool profile(const char *text, std::size_t len);      // false unless an object
    void folder_list(const char *text, std::size_t len);  // an array of folders
    void folder(const char *text, std::size_t len);       // one folder
    void cipher(const char *text, std::size_t len);
    // The minified document in a heap text (free()), null on failure.
    char *finish(std::size_t *len);

private:
    yyjson_mut_doc *doc_;
    yyjson_mut_val *profile_ = nullptr, *folders_, *ciphers_;
};

// Profile, folder list and every *.json of ciphers/ under the user directory.
char *sync(const std::string &user_dir, std::size_t *len);

// readdir of <root>/users, then read and parse each profile.json until one
// carries the e-mail. 0 found, 1 not found.
int find_by_email(const std::string &users_dir, const char *email);

// The profile text registration writes; created at now unless given.
std::string profile_text(const char *email, const char *hash, uint32_t kdf, const char *key,
                         const char *id, const char *created = nullptr);
// A random version-4 UUID text from the kernel.
void new_uuid(char out[37]);

// The lookup, then three directories and two durable writes (profile.json,
// folders.json). 0 registered, 1 taken, -1 failure.
int create_user(const std::string &root, const char *email, const char *hash, uint32_t kdf,
                const char *key, char id_out[37]);

// Read folders.json, parse, rebuild with the folder replaced or added at the
// end, serialise, durable write.
int folder_save(const std::string &user_dir, const char *json);

// readdir of users; for the first 64: readdir and stat of ciphers/, readdir
// of trash/, stat of folders.json. The same document as the library's.
std::string stats(const std::string &root);

}  // namespace minimal
