#include "data.h"

#include "peer.h"
#include "vault_storage.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace bench {

// SplitMix64: the state moves on by a fixed odd constant and the two multiply-and-shift rounds
// scramble a copy of it. The sequence therefore depends on the seed alone, and one extra call
// anywhere shifts every value drawn after it.
uint64_t Rng::next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Returns text shaped like the base64 of n random bytes without building the bytes first. Each
// group of three takes one draw and uses its low 24 bits; n = 16 makes six groups, the last with
// one byte, so 24 characters ending in "==".
std::string b64(Rng &rng, std::size_t n) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    for (std::size_t i = 0; i < n; i += 3) {
        uint64_t r = rng.next();
        std::size_t take = std::min<std::size_t>(3, n - i);
        uint32_t v = static_cast<uint32_t>(r & 0xFFFFFF);
        out += digits[(v >> 18) & 63];
        out += digits[(v >> 12) & 63];
        out += take > 1 ? digits[(v >> 6) & 63] : '=';
        out += take > 2 ? digits[v & 63] : '=';
    }
    return out;
}

// Each piece in its own statement: the order in which the random bytes are
// drawn must not depend on the compiler.
std::string enc(Rng &rng, std::size_t ct_bytes) {
    // The result has three base64 parts behind a "2." prefix. For ct_bytes = 64 that is 2 + 24 + 1
    // + 88 + 1 + 44 = 160 characters.
    std::string s = "2.";
    s += b64(rng, 16);
    s += '|';
    s += b64(rng, ct_bytes);
    s += '|';
    s += b64(rng, 32);
    return s;
}

std::string uuid(Rng &rng) {
    uint64_t a = rng.next(), b = rng.next();
    char out[37];
    // The literal 4 sets the version digit, and 0x8000 over a 14-bit value keeps the first digit
    // of the fourth group within 8 to b. The text is always 36 characters, which patch_id relies
    // on.
    std::snprintf(out, sizeof out, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3FFF)),
                  static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
    return out;
}

namespace {

// Returns a JSON string with its quotes included. Days stop at 28 so that every month and year
// combination is a valid date.
std::string date(Rng &rng) {
    static const std::size_t lo[7] = {20, 1, 1, 0, 0, 0, 0}, hi[7] = {24, 12, 28, 23, 59, 59, 999};
    std::size_t v[7];
    for (int i = 0; i < 7; ++i) v[i] = rng.between(lo[i], hi[i]);
    char out[40];
    std::snprintf(out, sizeof out, "\"20%02zu-%02zu-%02zuT%02zu:%02zu:%02zu.%03zuZ\"", v[0], v[1],
                  v[2], v[3], v[4], v[5], v[6]);
    return out;
}

void add_enc(std::string &s, Rng &rng, std::size_t lo, std::size_t hi) {
    s += '"';
    s += enc(rng, rng.between(lo, hi));
    s += '"';
}

}  // namespace

// The id has to stay the first member and 36 characters long, because patch_id overwrites it at a
// fixed offset. The top-level name must also come before the entries in "fields", since Edits
// takes the first encrypted name it finds.
std::string cipher_doc(Rng &rng, const std::string &id) {
    std::string s;
    s.reserve(2048);
    s += "{\"id\":\"";
    s += id;
    s += "\",\"type\":1,\"folderId\":";
    if (rng.next() % 3 == 0) {
        s += '"';
        s += uuid(rng);
        s += '"';
    } else {
        s += "null";
    }
    s += rng.next() % 5 == 0 ? ",\"favorite\":true" : ",\"favorite\":false";
    s += ",\"name\":";
    add_enc(s, rng, 8, 32);
    s += ",\"notes\":";
    if (rng.next() % 2)
        add_enc(s, rng, 40, 320);
    else
        s += "null";
    s += ",\"login\":{\"username\":";
    add_enc(s, rng, 12, 40);
    s += ",\"password\":";
    add_enc(s, rng, 16, 32);
    s += ",\"totp\":";
    if (rng.next() % 4 == 0)
        add_enc(s, rng, 20, 20);
    else
        s += "null";
    s += ",\"uris\":[";
    for (std::size_t i = 0, n = rng.between(1, 3); i < n; ++i) {
        s += i ? ",{\"uri\":" : "{\"uri\":";
        add_enc(s, rng, 24, 72);
        s += '}';
    }
    s += "]},\"fields\":[";
    for (std::size_t i = 0, n = rng.between(0, 2); i < n; ++i) {
        s += i ? ",{\"name\":" : "{\"name\":";
        add_enc(s, rng, 6, 16);
        s += ",\"value\":";
        add_enc(s, rng, 8, 32);
        s += ",\"type\":0}";
    }
    s += "],\"history\":[";
    for (std::size_t i = 0, n = rng.between(0, 2); i < n; ++i) {
        s += i ? ",{\"password\":" : "{\"password\":";
        add_enc(s, rng, 16, 32);
        s += ",\"usedDate\":";
        s += date(rng);
        s += '}';
    }
    s += "],\"attachments\":null,\"revisionDate\":";
    s += date(rng);
    s += ",\"creationDate\":";
    s += date(rng);
    s += ",\"deletedDate\":null,\"object\":\"cipher\"}";
    return s;
}

// The outer parts of the name are 12 bytes, so 16 characters without padding, shorter than what
// enc makes. That still leaves room for the eight characters that Edits overwrites.
std::string folder_doc(Rng &rng, const std::string &id) {
    std::string s = "{\"id\":\"";
    s += id;
    s += "\",\"name\":\"2.";
    s += b64(rng, 12);
    s += '|';
    s += b64(rng, rng.between(6, 15));
    s += '|';
    s += b64(rng, 12);
    s += "\"}";
    return s;
}

// Swaps the id in place so that the document keeps its length and needs no rebuilding. Only the
// low 48 bits of n are used; n = 255 gives an id ending in 0000000000ff.
void patch_id(std::string &doc, uint64_t n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012llx",
                  static_cast<unsigned long long>(n & 0xFFFFFFFFFFFFull));
    std::memcpy(&doc[kIdOffset], id, 36);
}

namespace {
// Shared by all Edits objects, and atomic so that several threads can take numbers without getting
// the same one.
std::atomic<uint64_t> s_edit{1};
}  // namespace

Edits::Edits(std::string doc) : doc_(std::move(doc)), at_(doc_.find("\"name\":\"2.")) {
    if (at_ == std::string::npos) throw std::invalid_argument("document without an encrypted name");
    // Skips the ten characters of the search text, so at_ points at the first base64 character
    // after "2.".
    at_ += 10;
}

// Makes the document differ from every earlier edit by writing a counter over eight base64
// characters of the name, lowest digit first: 1 becomes BAAAAAAA and 65 becomes BBAAAAAA. The
// length never changes. The returned pointer refers to doc_, which the next call modifies, so
// threads must not share one Edits object.
const char *Edits::next() {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    uint64_t n = s_edit++;
    for (int i = 0; i < 8; ++i, n >>= 6) doc_[at_ + i] = digits[n & 63];
    return doc_.c_str();
}

void remove_tree(const std::string &path) {
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) {
            std::remove(p);
            return 0;  // keep going: remove what can be removed
        },
        64, FTW_DEPTH | FTW_PHYS);
}

namespace {

DataSet s_data;

[[noreturn]] void fail(const std::string &what) {
    std::fprintf(stderr, "bench data: %s: %s\n", what.c_str(), vault_storage_last_error());
    std::exit(2);
}

void make_dir(const std::string &path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir " + path);
}

// Writes the bytes that vault_cipher_save would store, without its fsyncs:
// the data set holds thousands of files and its durability is not measured.
void put_file(const std::string &path, const std::string &bytes) {
    // O_CREAT makes the file but not its directory, so the user must already be registered in the
    // store that path points into.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail("write " + path);
    close(fd);
}

std::string user_path(const std::string &root, const std::string &uid) {
    return root + "/users/" + uid;
}

// Registers one user through the library, as a client's registration does.
User register_user(Rng &rng, const std::string &email) {
    // The user lands in whichever store is active, as no root is passed to the library.
    User u;
    u.email = email;
    char id[VAULT_ID_BUFFER_SIZE];
    std::string hash = b64(rng, 32), key = enc(rng, 64);
    if (vault_user_create(email.c_str(), hash.c_str(), 600000, key.c_str(), id) != 0)
        fail("register " + email);
    u.id = id;
    return u;
}

// Writes straight into the user's directory, so root must be the store that u was registered in. A
// null bytes pointer leaves these documents out of the size total.
void add_ciphers(Rng &rng, const std::string &root, User &u, std::size_t n, double *bytes) {
    std::string dir = user_path(root, u.id) + "/ciphers/";
    for (std::size_t i = 0; i < n; ++i) {
        std::string id = uuid(rng);
        std::string doc = cipher_doc(rng, id);
        if (bytes) *bytes += static_cast<double>(doc.size());
        put_file(dir + id + ".json", doc);
        u.cipher_ids.push_back(id);
    }
}

void add_folders(Rng &rng, User &u, std::size_t n, double *bytes) {
    for (std::size_t i = 0; i < n; ++i) {
        std::string id = uuid(rng);
        std::string doc = folder_doc(rng, id);
        if (bytes) *bytes += static_cast<double>(doc.size());
        if (vault_folder_save(u.id.c_str(), doc.c_str(), nullptr) != 0) fail("folder save");
        u.folder_ids.push_back(id);
    }
}

// Registration scans every profile, so registering U users one by one in
// one store costs U*U/2 profile reads. Worker processes register batches
// into small staging stores of their own instead and move each finished
// user directory into the target store; every profile is still one that
// vault_user_create wrote.
void register_many(const std::string &base, const std::string &root, std::size_t count,
                   uint64_t seed) {
    constexpr std::size_t kBatch = 125;
    // One worker per batch, rounded up and capped at eight: 100 users need one worker, 10000 users
    // share eight.
    const std::size_t workers = std::min<std::size_t>(8, (count + kBatch - 1) / kBatch);
    std::vector<pid_t> pids;
    std::fflush(nullptr);  // a child must not print the parent's buffered output again
    for (std::size_t w = 0; w < workers; ++w) {
        pid_t pid = fork();
        if (pid < 0) fail("fork");
        if (pid > 0) {
            pids.push_back(pid);
            continue;
        }
        std::string stage = base + "/stage-" + std::to_string(w);
        // Batches are dealt out in turn: with eight workers, worker 0 takes users 0 to 124, then
        // 1000 to 1124. The stage is emptied before each batch, so a registration never scans more
        // than one batch of profiles.
        for (std::size_t first = w * kBatch; first < count; first += workers * kBatch) {
            remove_tree(stage);
            // Runs in the child, so the parent's active store and s_current_root stay as they
            // were.
            if (vault_storage_init(stage.c_str()) != 0) _exit(3);
            std::vector<std::string> made;
            for (std::size_t k = first; k < std::min(count, first + kBatch); ++k) {
                // Seeding from the user's index makes the generated hash and key independent of
                // how users are split among workers.
                Rng rng(seed ^ (k * 0x100000001B3ull));
                char email[64];
                std::snprintf(email, sizeof email, "user%06zu@example.org", k);
                made.push_back(register_user(rng, email).id);
            }
            // A rename moves the directory without copying, which works because stage and root
            // both lie under base. The target's users directory must exist beforehand.
            for (auto &id : made)
                if (rename(user_path(stage, id).c_str(), user_path(root, id).c_str()) != 0)
                    _exit(4);
        }
        remove_tree(stage);
        // _exit ends the child without running the exit handlers inherited from the parent.
        _exit(0);
    }
    for (pid_t pid : pids) {
        int status = 0;
        // A worker killed by a signal counts as failed, just like one with a nonzero status.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            fail("registration worker");
    }
}

}  // namespace

const DataSet &data() { return s_data; }

static std::string s_current_root;

// Skips the initialisation when root is already active. The check holds only while this process
// switches stores through this function.
void use_root(const std::string &root) {
    if (root == s_current_root) return;
    if (vault_storage_init(root.c_str()) != 0) fail("init " + root);
    s_current_root = root;
}

void use_root_forget() { s_current_root.clear(); }

// Deletes everything under base first, so it must name a directory that can be lost; its parent
// must exist. The lists in the DataSet are appended to and never cleared, so call this once per
// process. On return the last lookup store is the active one.
const DataSet &build_data(const std::string &base, bool quick) {
    DataSet &d = s_data;
    remove_tree(base);
    make_dir(base);
    d.base = base;
    d.sync_sizes = quick ? std::vector<std::size_t>{10, 50, 150, 1000}
                         : std::vector<std::size_t>{10, 50, 150, 1000, 5000};
    d.user_counts =
        quick ? std::vector<std::size_t>{100, 1000} : std::vector<std::size_t>{100, 1000, 10000};

    // Per-user cases.
    d.ops = base + "/ops";
    use_root(d.ops);
    // The operation and statistics stores share this one stream, so adding a draw or changing a
    // size alters every document generated later.
    Rng rng(20240611);
    double cipher_bytes = 0, ciphers = 0;
    d.writer = register_user(rng, "writer@example.org");
    add_ciphers(rng, d.ops, d.writer, 100, &cipher_bytes);
    ciphers += 100;
    // A second document under the id of a cipher already stored, with different contents.
    d.cipher = cipher_doc(rng, d.writer.cipher_ids[0]);
    for (std::size_t n : d.sync_sizes) {
        User u = register_user(rng, "sync" + std::to_string(n) + "@example.org");
        add_folders(rng, u, 5, nullptr);
        add_ciphers(rng, d.ops, u, n, &cipher_bytes);
        ciphers += static_cast<double>(n);
        d.sync_users.push_back(std::move(u));
    }
    double folder_bytes = 0;
    d.folders10 = register_user(rng, "folders10@example.org");
    add_folders(rng, d.folders10, 10, &folder_bytes);
    d.folders200 = register_user(rng, "folders200@example.org");
    add_folders(rng, d.folders200, 200, &folder_bytes);
    for (int t = 0; t < 8; ++t) {
        User u = register_user(rng, "pool" + std::to_string(t) + "@example.org");
        add_ciphers(rng, d.ops, u, 50, nullptr);
        d.pool_docs.push_back(cipher_doc(rng, u.cipher_ids[0]));
        d.pool.push_back(std::move(u));
    }
    // Covers the writer and the sync users only, 1310 ciphers in quick mode and 6310 otherwise;
    // the pool passes null and is not counted.
    d.mean_cipher_bytes = cipher_bytes / ciphers;
    // 210 is the 10 and 200 folders of the two folder users; the sync users' folders are left out.
    d.mean_folder_bytes = folder_bytes / 210;
    {
        char *text = nullptr;
        size_t len = 0;
        if (vault_user_get_profile_json_alloc(d.writer.id.c_str(), &text, &len) != 0)
            fail("profile");
        d.profile_bytes = len;
        vault_free(text);
    }

    // Statistics: 64 users of 100 live ciphers and 5 trashed ones.
    d.stats = base + "/stats";
    use_root(d.stats);
    for (int u = 0; u < 64; ++u) {
        User user = register_user(rng, "stats" + std::to_string(u) + "@example.org");
        // Quick mode lowers the live ciphers to 20 per user, while the trash stays at 5.
        add_ciphers(rng, d.stats, user, quick ? 20 : 100, nullptr);
        for (int t = 0; t < 5; ++t) {
            std::string id = uuid(rng);
            put_file(user_path(d.stats, user.id) + "/trash/" + id + ".json", cipher_doc(rng, id));
        }
    }

    // Lookup and registration: stores of U users.
    for (std::size_t u : d.user_counts) {
        std::string root = base + "/users" + std::to_string(u);
        use_root(root);
        register_many(base, root, u, 0xC0FFEE ^ u);
        d.lookup.push_back(root);
    }

    // The peer's databases hold the same documents, read back from the files.
    d.ops_db = base + "/ops.sqlite";
    d.stats_db = base + "/stats.sqlite";
    // Mirroring has to follow all the writes above, or the two sides would hold different data.
    peer::mirror(d.ops, d.ops_db);
    peer::mirror(d.stats, d.stats_db);
    for (auto &root : d.lookup) {
        // Appended in the order of d.lookup, so the same index in user_counts, lookup and
        // lookup_db means the same store.
        d.lookup_db.push_back(root + ".sqlite");
        peer::mirror(root, d.lookup_db.back());
    }
    return d;
}

}  // namespace bench
