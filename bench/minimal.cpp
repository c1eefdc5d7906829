/*
 * Carries out the vault's operations directly on the directory layout, with plain file calls and
 * yyjson and no index or cache of its content. Reads go through read_all, which reuses one buffer
 * per thread, so a text has to be parsed or copied before the next read on that thread. Writes go
 * through durable_write, which replaces a whole file by a rename. On top of these two, sync joins
 * a user's files into one document, create_user and folder_save change the store, and
 * find_by_email and stats walk the directories.
 */
#include "minimal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>
#include <vector>

namespace minimal {
namespace {

constexpr std::size_t kPath = 4608;

// The buffer keeps its grown size between reads and is freed when its thread ends.
struct Buffer {
    char *p = nullptr;
    std::size_t cap = 0;
    ~Buffer() { std::free(p); }
};
thread_local Buffer t_buf;

// With flags 0 yyjson leaves the input unmodified, which is what makes the const_cast acceptable,
// and keeps its own copy of the strings. The document therefore stays valid when the read buffer
// is overwritten.
yyjson_doc *parse(const char *text, std::size_t len) {
    return yyjson_read_opts(const_cast<char *>(text), len, 0, nullptr, nullptr);
}

bool ends_with_json(const char *n) {
    std::size_t len = std::strlen(n);
    // A bare ".json" does not count. Nor does a temporary file of durable_write, whose name ends
    // in ".tmp.0".
    return len > 5 && std::memcmp(n + len - 5, ".json", 5) == 0;
}

}  // namespace

// The returned text belongs to the thread's buffer: the caller must not free it, and the next
// read_all on the same thread overwrites it. It is NUL-terminated, which is why reads leave one
// byte of cap unused. An empty file gives an empty text and not null.
const char *read_all(const char *path, std::size_t *len) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    if (!t_buf.p) {
        t_buf.cap = 65536;
        t_buf.p = static_cast<char *>(std::malloc(t_buf.cap));
    }
    std::size_t n = 0;
    ssize_t r;
    // A read of a regular file that does not fill the buffer has reached the
    // end, so a small file takes one read.
    while ((r = read(fd, t_buf.p + n, t_buf.cap - 1 - n)) > 0) {
        n += static_cast<std::size_t>(r);
        // For a file of 70,000 bytes the first read fills 65,535, the buffer doubles to 131,072,
        // and the second read brings the remaining 4,465 and ends the loop here.
        if (n < t_buf.cap - 1) break;
        t_buf.cap *= 2;
        t_buf.p = static_cast<char *>(std::realloc(t_buf.p, t_buf.cap));
    }
    close(fd);
    if (r < 0) return nullptr;
    t_buf.p[n] = '\0';
    *len = n;
    return t_buf.p;
}

// Readers of path see either the old content or the new, because the bytes are written to a
// temporary file beside it and renamed over it. Up to the rename a failure removes the temporary
// file and leaves path as it was.
int durable_write(const char *path, const char *data, std::size_t len) {
    char tmp[kPath];
    std::snprintf(tmp, sizeof tmp, "%s.tmp.0", path);
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    // The fsync has to precede the rename; otherwise a crash could leave the new name pointing at
    // content that never reached the disk.
    if (write(fd, data, len) != static_cast<ssize_t>(len) || fsync(fd) != 0) {
        close(fd);
        unlink(tmp);
        return -1;
    }
    if (close(fd) != 0 || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    char dir[kPath];
    std::snprintf(dir, sizeof dir, "%s", path);
    *std::strrchr(dir, '/') = '\0';
    // The rename is a change to the directory, so the directory needs its own fsync to make it
    // last. A -1 from here on comes after the new content is already in place.
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return -1;
    int rc = fsync(dfd);
    close(dfd);
    return rc;
}

// The JSON is stored byte for byte without being parsed.
int cipher_save(const std::string &user_dir, const char *id, const char *json, std::size_t len) {
    char path[kPath];
    std::snprintf(path, sizeof path, "%s/ciphers/%s.json", user_dir.c_str(), id);
    return durable_write(path, json, len);
}

// The result follows the rules of read_all: it is valid until this thread's next read, and null
// when the file cannot be read.
const char *cipher_get(const std::string &user_dir, const char *id, std::size_t *len) {
    char path[kPath];
    std::snprintf(path, sizeof path, "%s/ciphers/%s.json", user_dir.c_str(), id);
    return read_all(path, len);
}

// ---- Sync ------------------------------------------------------------------

SyncAssembler::SyncAssembler() : doc_(yyjson_mut_doc_new(nullptr)) {
    // Both arrays are allocated inside doc_ and are released with it.
    folders_ = yyjson_mut_arr(doc_);
    ciphers_ = yyjson_mut_arr(doc_);
}

SyncAssembler::~SyncAssembler() { yyjson_mut_doc_free(doc_); }

bool SyncAssembler::profile(const char *text, std::size_t len) {
    yyjson_doc *d = parse(text, len);
    yyjson_val *root = yyjson_doc_get_root(d);
    // The deep copy into doc_ lets the parsed document be freed at once. Text that does not parse,
    // or is not an object, leaves profile_ unchanged.
    if (yyjson_is_obj(root)) profile_ = yyjson_val_mut_copy(doc_, root);
    yyjson_doc_free(d);
    return profile_ != nullptr;
}

// Takes the whole list as one array and appends its elements one by one; a text that is not an
// array adds nothing.
void SyncAssembler::folder_list(const char *text, std::size_t len) {
    yyjson_doc *d = parse(text, len);
    yyjson_val *arr = yyjson_doc_get_root(d);
    if (yyjson_is_arr(arr)) {
        std::size_t idx, max;
        yyjson_val *el;
        yyjson_arr_foreach(arr, idx, max, el) {
            yyjson_mut_arr_append(folders_, yyjson_val_mut_copy(doc_, el));
        }
    }
    yyjson_doc_free(d);
}

// Counterpart of folder_list for a text that holds a single folder.
void SyncAssembler::folder(const char *text, std::size_t len) {
    yyjson_doc *d = parse(text, len);
    if (d) yyjson_mut_arr_append(folders_, yyjson_val_mut_copy(doc_, yyjson_doc_get_root(d)));
    yyjson_doc_free(d);
}

void SyncAssembler::cipher(const char *text, std::size_t len) {
    yyjson_doc *d = parse(text, len);
    if (d) yyjson_mut_arr_append(ciphers_, yyjson_val_mut_copy(doc_, yyjson_doc_get_root(d)));
    yyjson_doc_free(d);
}

// The arrays are linked into the root, not copied, so an assembler is finished once. The returned
// text is allocated separately and outlives the assembler; the caller releases it with free.
char *SyncAssembler::finish(std::size_t *len) {
    yyjson_mut_val *root = yyjson_mut_obj(doc_);
    yyjson_mut_val *domains = yyjson_mut_obj(doc_);
    yyjson_mut_obj_add_bool(doc_, domains, "disablePersonalOwner", false);
    yyjson_mut_obj_add_bool(doc_, domains, "disableSend", true);
    yyjson_mut_obj_add_bool(doc_, domains, "disableWebVault", false);
    yyjson_mut_obj_add_val(doc_, domains, "sshKeyHostDomains", yyjson_mut_arr(doc_));
    yyjson_mut_obj_add_val(doc_, domains, "csp", yyjson_mut_obj(doc_));
    yyjson_mut_obj_add_val(doc_, root, "profile", profile_);
    yyjson_mut_obj_add_val(doc_, root, "folders", folders_);
    yyjson_mut_obj_add_val(doc_, root, "ciphers", ciphers_);
    yyjson_mut_obj_add_val(doc_, root, "domains", domains);
    yyjson_mut_obj_add_str(doc_, root, "object", "sync");
    yyjson_mut_doc_set_root(doc_, root);
    return yyjson_mut_write_opts(doc_, 0, nullptr, len, nullptr);
}

// The profile is required, and without it the result is null. A missing folders.json or ciphers
// directory merely leaves its array empty. Each text is handed to the assembler before the next
// read_all reuses the buffer. Ciphers appear in the order readdir returns them, which is not
// sorted.
char *sync(const std::string &user_dir, std::size_t *len) {
    char path[kPath];
    std::size_t n = 0;
    SyncAssembler out;
    std::snprintf(path, sizeof path, "%s/profile.json", user_dir.c_str());
    const char *text = read_all(path, &n);
    if (!text || !out.profile(text, n)) return nullptr;
    std::snprintf(path, sizeof path, "%s/folders.json", user_dir.c_str());
    if ((text = read_all(path, &n))) out.folder_list(text, n);
    char dir_path[kPath];
    std::snprintf(dir_path, sizeof dir_path, "%s/ciphers", user_dir.c_str());
    if (DIR *dir = opendir(dir_path)) {
        while (dirent *ent = readdir(dir)) {
            if (ent->d_name[0] == '.' || !ends_with_json(ent->d_name)) continue;
            std::snprintf(path, sizeof path, "%s/%s", dir_path, ent->d_name);
            if ((text = read_all(path, &n))) out.cipher(text, n);
        }
        closedir(dir);
    }
    return out.finish(len);
}

// ---- Users -------------------------------------------------------------------

int find_by_email(const std::string &users_dir, const char *email) {
    DIR *dir = opendir(users_dir.c_str());
    if (!dir) return 1;
    char path[kPath];
    int rc = 1;
    while (dirent *ent = readdir(dir)) {
        if (ent->d_name[0] == '.') continue;
        std::snprintf(path, sizeof path, "%s/%s/profile.json", users_dir.c_str(), ent->d_name);
        std::size_t n = 0;
        const char *text = read_all(path, &n);
        if (!text) continue;
        yyjson_doc *d = parse(text, n);
        const char *e = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "email"));
        bool match = e && strcasecmp(e, email) == 0;
        yyjson_doc_free(d);
        if (match) {
            rc = 0;
            break;
        }
    }
    closedir(dir);
    return rc;
}

std::string profile_text(const char *email, const char *hash, uint32_t kdf, const char *key,
                         const char *id, const char *created) {
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    // A given creation time replaces the clock, so the text then depends on the arguments alone.
    if (created) std::snprintf(stamp, sizeof stamp, "%s", created);
    char text[8192];
    int n = std::snprintf(
        text, sizeof text,
        "{\"email\":\"%s\",\"masterPasswordHash\":\"%s\",\"kdfAlgorithm\":\"PBKDF2_SHA256\","
        "\"kdfIterations\":%u,\"protectedKey\":\"%s\",\"securityStamp\":\"%s\",\"name\":\"Vault "
        "User\",\"twoFactorEnabled\":false,\"keys\":{},\"folders\":[],\"createdAt\":\"%s\","
        "\"object\":\"profile\"}",
        email, hash, kdf, key, id, stamp);
    return std::string(text, static_cast<std::size_t>(n));
}

void new_uuid(char out[37]) {
    unsigned char b[16];
    if (getrandom(b, sizeof b, 0) != 16) std::memset(b, 0, sizeof b);
    // These two lines set the version and variant bits of a version-4 UUID: 0xAB in byte 6 becomes
    // 0x4B, and 0xFF in byte 8 becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    std::snprintf(out, 37, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12],
                  b[13], b[14], b[15]);
}

// Returns 1 for an address already in use, -1 when a step fails and 0 on success. id_out is filled
// before the first mkdir, so it is also set on -1 but not on 1. Directories made before a failing
// step are left in place; without a profile.json, find_by_email passes over them.
int create_user(const std::string &root, const char *email, const char *hash, uint32_t kdf,
                const char *key, char id_out[37]) {
    std::string users = root + "/users";
    if (find_by_email(users, email) == 0) return 1;
    new_uuid(id_out);
    char dir[kPath], path[kPath];
    std::snprintf(dir, sizeof dir, "%s/%s", users.c_str(), id_out);
    if (mkdir(dir, 0700) != 0) return -1;
    std::snprintf(path, sizeof path, "%s/ciphers", dir);
    if (mkdir(path, 0700) != 0) return -1;
    std::snprintf(path, sizeof path, "%s/trash", dir);
    if (mkdir(path, 0700) != 0) return -1;
    std::string profile = profile_text(email, hash, kdf, key, id_out);
    std::snprintf(path, sizeof path, "%s/profile.json", dir);
    if (durable_write(path, profile.data(), profile.size()) != 0) return -1;
    std::snprintf(path, sizeof path, "%s/folders.json", dir);
    return durable_write(path, "[]", 2);
}

// ---- Folders -------------------------------------------------------------------

int folder_save(const std::string &user_dir, const char *json) {
    yyjson_doc *in = parse(json, std::strlen(json));
    yyjson_val *obj = yyjson_doc_get_root(in);
    const char *id = yyjson_get_str(yyjson_obj_get(obj, "id"));
    const char *name = yyjson_get_str(yyjson_obj_get(obj, "name"));
    const char *date = yyjson_get_str(yyjson_obj_get(obj, "revisionDate"));
    if (!id) {
        yyjson_doc_free(in);
        return -1;
    }
    char path[kPath];
    std::snprintf(path, sizeof path, "%s/folders.json", user_dir.c_str());
    std::size_t n = 0;
    const char *text = read_all(path, &n);
    yyjson_doc *list = text ? parse(text, n) : nullptr;
    yyjson_mut_doc *out = list ? yyjson_doc_mut_copy(list, nullptr) : nullptr;
    yyjson_doc_free(list);
    yyjson_mut_val *arr = yyjson_mut_doc_get_root(out);
    // This one test covers a missing file, text that does not parse and a root of another type,
    // since yyjson passes null through to here.
    if (!yyjson_mut_is_arr(arr)) {
        yyjson_mut_doc_free(out);
        yyjson_doc_free(in);
        return -1;
    }
    std::size_t idx, max;
    yyjson_mut_val *el;
    yyjson_mut_arr_foreach(arr, idx, max, el) {
        const char *s = yyjson_mut_get_str(yyjson_mut_obj_get(el, "id"));
        if (s && std::strcmp(s, id) == 0) {
            // Removing an element upsets the iteration, so the loop has to end here.
            yyjson_mut_arr_remove(arr, idx);
            break;
        }
    }
    yyjson_mut_val *f = yyjson_mut_obj(out);
    // id, name and date point into the input document. The strcpy variants copy them into out, so
    // the input can be freed before the list is written.
    yyjson_mut_obj_add_strcpy(out, f, "id", id);
    if (name) yyjson_mut_obj_add_strcpy(out, f, "name", name);
    if (date) yyjson_mut_obj_add_strcpy(out, f, "revisionDate", date);
    yyjson_mut_obj_add_str(out, f, "object", "folder");
    yyjson_mut_arr_append(arr, f);
    yyjson_doc_free(in);
    std::size_t len = 0;
    char *bytes = yyjson_mut_write_opts(out, 0, nullptr, &len, nullptr);
    yyjson_mut_doc_free(out);
    int rc = bytes ? durable_write(path, bytes, len) : -1;
    std::free(bytes);
    return rc;
}

// ---- Statistics ------------------------------------------------------------------

std::string stats(const std::string &root) {
    long users = 0, ciphers = 0, folders = 0, trash = 0, bytes = 0;
    std::string users_dir = root + "/users";
    std::vector<std::string> names;
    if (DIR *dir = opendir(users_dir.c_str())) {
        while (dirent *ent = readdir(dir)) {
            if (ent->d_name[0] == '.') continue;
            ++users;
            if (names.size() < 64) names.emplace_back(ent->d_name);
        }
        closedir(dir);
    }
    char sub[kPath], path[kPath];
    struct stat sb;
    for (const auto &name : names) {
        std::snprintf(sub, sizeof sub, "%s/%s/ciphers", users_dir.c_str(), name.c_str());
        if (DIR *dir = opendir(sub)) {
            while (dirent *ent = readdir(dir)) {
                if (ent->d_name[0] == '.' || !ends_with_json(ent->d_name)) continue;
                ++ciphers;
                std::snprintf(path, sizeof path, "%s/%s", sub, ent->d_name);
                // The byte total covers cipher files and folders.json; profiles and trash are not
                // added.
                if (stat(path, &sb) == 0) bytes += sb.st_size;
            }
            closedir(dir);
        }
        std::snprintf(sub, sizeof sub, "%s/%s/trash", users_dir.c_str(), name.c_str());
        if (DIR *dir = opendir(sub)) {
            while (dirent *ent = readdir(dir))
                if (ent->d_name[0] != '.' && ends_with_json(ent->d_name)) ++trash;
            closedir(dir);
        }
        std::snprintf(path, sizeof path, "%s/%s/folders.json", users_dir.c_str(), name.c_str());
        if (stat(path, &sb) == 0) {
            // Counts folders.json files, not the folders inside, so a user with three folders adds
            // 1.
            ++folders;
            bytes += sb.st_size;
        }
    }
    char out[4608];
    std::snprintf(
        out, sizeof out,
        "{\"users\":%ld,\"ciphers\":%ld,\"folders\":%ld,\"trash\":%ld,\"vault_bytes\":%ld,"
        "\"root\":\"%s\"}",
        users, ciphers, folders, trash, bytes, root.c_str());
    return out;
}

}  // namespace minimal
