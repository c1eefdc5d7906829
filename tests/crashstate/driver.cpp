// The writer and the reader of the crash-state test (crash_states.py):
//   setup <root> <journal 0|1>[:<threads>]  registers the users, a few items each;
//                                        prints "user <id>" per user
//   run <root> <journal> <seed> <ops> <user>...
//                                        threads of writers, two per user,
//                                        each on items of its own, one of them
//                                        registering a user and deleting it
//                                        later; every edit
//                                        noted in the preload shim's trace
//                                        before it starts and after it returns
//   recover <root>                       vault_storage_init alone: the recovery
//                                        of a store, for a trace of it
//   check <root> <user>...               opens a recovered store as a server
//                                        would after a reboot and prints what
//                                        it holds, one line an item, and an
//                                        "error ..." line for each fault found
// The notes of run ("begin <op> <kind> <user> <item> <value>" and "end <op>
// <rc> [<new user>]") go through vshim_mark, so that they sit in the trace between the
// calls of the edits themselves.
#include <vault_storage.h>
#include <yyjson.h>

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Writer threads per user (2 unless "run" and "setup" are given another
// count after the journal switch, as "<journal>:<threads>").
int g_threads_per_user = 2;
constexpr int kMaxThreadsPerUser = 8;
constexpr int kCipherIds = 8;  // cipher ids per thread
constexpr int kFolderIds = 3;  // folder ids per thread

uint64_t fnv(const char *p, std::size_t n) {
    uint64_t h = 14695981039346656037ull;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
    return h;
}

std::string hex(uint64_t v) {
    char b[17];
    std::snprintf(b, sizeof b, "%016" PRIx64, v);
    return b;
}

// A cipher id of thread t, index i, as a UUID-shaped text.
std::string cipher_id(int t, int i) {
    char b[40];
    std::snprintf(b, sizeof b, "c5a7e000-0000-4000-8000-%06d%06d", t, i);
    return b;
}
std::string folder_id(int t, int i) {
    char b[40];
    std::snprintf(b, sizeof b, "f01de000-0000-4000-8000-%06d%06d", t, i);
    return b;
}

// A cipher document of 1.2 to 1.7 KB, its notes drawn from rng; one in 40
// of 60 to 140 KB (attachments' keys, long notes), which fill a journal in
// a few saves or do not fit one at all.
std::string cipher_json(const std::string &id, const std::string &name, std::mt19937_64 &rng) {
    std::string notes;
    const std::size_t len = rng() % 40 == 0 ? 60000 + rng() % 80000 : 1200 + rng() % 500;
    const char *alphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < len; ++i) notes += alphabet[rng() % 36];
    return "{\"id\":\"" + id + "\",\"type\":1,\"name\":\"" + name + "\",\"notes\":\"" + notes +
           "\",\"revisionDate\":\"2027-01-01T00:00:00.000Z\",\"object\":\"cipher\"}";
}

using MarkFn = void (*)(const char *);
MarkFn g_mark = nullptr;

void mark(const std::string &text) { g_mark(text.c_str()); }

int setup(const char *root, int journal) {
    vault_storage_set_journal(journal);
    if (vault_storage_init(root) != 0) {
        std::fprintf(stderr, "setup: init: %s\n", vault_storage_last_error());
        return 1;
    }
    std::mt19937_64 rng(7);
    for (int u = 0; u < 2; ++u) {
        char id[VAULT_ID_BUFFER_SIZE];
        const std::string email = "crash" + std::to_string(u) + "@example.test";
        if (vault_user_create(email.c_str(), "hash", 600000, "key", id) != 0) {
            std::fprintf(stderr, "setup: register: %s\n", vault_storage_last_error());
            return 1;
        }
        // Items that exist before the trace begins: thread 0 of each user
        // starts with its first two ciphers live and one folder.
        const int t = u * g_threads_per_user;
        for (int i = 0; i < 2; ++i) {
            const std::string json = cipher_json(cipher_id(t, i), "setup", rng);
            if (vault_cipher_save(id, json.c_str(), nullptr) != 0) {
                std::fprintf(stderr, "setup: save: %s\n", vault_storage_last_error());
                return 1;
            }
        }
        const std::string folder = "{\"id\":\"" + folder_id(t, 0) + "\",\"name\":\"setup\"}";
        if (vault_folder_save(id, folder.c_str(), nullptr) != 0) {
            std::fprintf(stderr, "setup: folder: %s\n", vault_storage_last_error());
            return 1;
        }
        std::printf("user %s\n", id);
    }
    vault_storage_cleanup();
    return 0;
}

// One writer: ops edits of its own items, chosen by rng. It keeps its own
// view of which ciphers are live or in trash so that most edits change
// something. Writer 0 registers a user a quarter of the way in and then
// edits that user's items as well, every other edit, until it deletes the
// user three quarters of the way in.
void writer(const std::string &own, int t, uint64_t seed, int ops) {
    std::mt19937_64 rng(seed * 1000003u + static_cast<uint64_t>(t));
    bool live[2][kCipherIds] = {}, trash[2][kCipherIds] = {};
    if (t % g_threads_per_user == 0) live[0][0] = live[0][1] = true;  // made by setup
    std::string added;
    for (int n = 0; n < ops; ++n) {
        const std::string op = std::to_string(t) + "." + std::to_string(n);
        if (t == 0 && n == ops / 4) {
            const char *email = "crash-new@example.test";
            char id[VAULT_ID_BUFFER_SIZE] = "";
            mark("begin " + op + " register - " + email + " -");
            const int rc = vault_user_create(email, "hash", 600000, "key", id);
            mark("end " + op + " " + std::to_string(rc) + " " + id);
            if (rc == 0) added = id;
            continue;
        }
        if (t == 0 && n == 3 * ops / 4 && !added.empty()) {
            mark("begin " + op + " unregister " + added + " - -");
            const int rc = vault_user_delete(added.c_str());
            mark("end " + op + " " + std::to_string(rc));
            if (rc < 0) std::fprintf(stderr, "run: %s failed: %s\n", op.c_str(), vault_storage_last_error());
            added.clear();
            continue;
        }
        // The two writers of the second user change its profile now and
        // then, one its e-mail, the other its hash.
        const int second = g_threads_per_user;  // the second user's first writer
        if ((t == second && n % 60 == 59) || (t == second + 1 && n % 60 == 29)) {
            const std::string v = std::to_string(t) + "-" + std::to_string(n);
            int rc;
            if (t == second) {
                const std::string email = "crash1-" + v + "@example.test";
                mark("begin " + op + " email " + own + " - " + email);
                rc = vault_user_set_email(own.c_str(), email.c_str());
            } else {
                const std::string hash = "hash-" + v;
                mark("begin " + op + " hash " + own + " - " + hash);
                rc = vault_user_set_credentials(own.c_str(), hash.c_str(), 600000, "key");
            }
            mark("end " + op + " " + std::to_string(rc));
            if (rc < 0) std::fprintf(stderr, "run: %s failed: %s\n", op.c_str(), vault_storage_last_error());
            continue;
        }
        const int u = !added.empty() && n % 2 == 1 ? 1 : 0;
        const std::string &uid = u ? added : own;
        const int pick = static_cast<int>(rng() % 100);
        const int i = static_cast<int>(rng() % kCipherIds);
        const std::string cid = cipher_id(t, i);
        int rc;
        if (pick < 55) {
            const std::string json = cipher_json(cid, "t" + std::to_string(t) + "v" + std::to_string(n), rng);
            mark("begin " + op + " save " + uid + " " + cid + " " + hex(fnv(json.data(), json.size())));
            rc = vault_cipher_save(uid.c_str(), json.c_str(), nullptr);
            if (rc == 0) live[u][i] = true;
        } else if (pick < 67) {
            mark("begin " + op + " trash " + uid + " " + cid + " -");
            rc = vault_cipher_delete(uid.c_str(), cid.c_str(), 0);
            if (rc == 0) trash[u][i] = true, live[u][i] = false;
        } else if (pick < 77) {
            // Restore a trashed one when there is one.
            int j = i;
            for (int k = 0; k < kCipherIds && !trash[u][j]; ++k) j = (j + 1) % kCipherIds;
            const std::string rid = cipher_id(t, j);
            mark("begin " + op + " restore " + uid + " " + rid + " -");
            rc = vault_cipher_restore_from_trash(uid.c_str(), rid.c_str());
            if (rc == 0) trash[u][j] = false, live[u][j] = true;
        } else if (pick < 85) {
            mark("begin " + op + " erase " + uid + " " + cid + " -");
            rc = vault_cipher_delete(uid.c_str(), cid.c_str(), 1);
            if (rc == 0) live[u][i] = false;
        } else if (pick < 95) {
            const std::string fid = folder_id(t, i % kFolderIds);
            const std::string name = "n" + std::to_string(t) + "-" + std::to_string(n);
            const std::string json = "{\"id\":\"" + fid + "\",\"name\":\"" + name +
                                     "\",\"revisionDate\":\"2027-01-01T00:00:00.000Z\"}";
            mark("begin " + op + " fsave " + uid + " " + fid + " " + name);
            rc = vault_folder_save(uid.c_str(), json.c_str(), nullptr);
        } else {
            const std::string fid = folder_id(t, i % kFolderIds);
            mark("begin " + op + " fdelete " + uid + " " + fid + " -");
            rc = vault_folder_delete(uid.c_str(), fid.c_str());
        }
        mark("end " + op + " " + std::to_string(rc));
        if (rc < 0) std::fprintf(stderr, "run: %s failed: %s\n", op.c_str(), vault_storage_last_error());
    }
}

int run(const char *root, int journal, uint64_t seed, int ops, const std::vector<std::string> &users) {
    g_mark = reinterpret_cast<MarkFn>(dlsym(RTLD_DEFAULT, "vshim_mark"));
    if (!g_mark) {
        std::fprintf(stderr, "run: the preload shim is not loaded\n");
        return 1;
    }
    vault_storage_set_journal(journal);
    if (vault_storage_init(root) != 0) {
        std::fprintf(stderr, "run: init: %s\n", vault_storage_last_error());
        return 1;
    }
    std::vector<std::thread> threads;
    for (std::size_t u = 0; u < users.size(); ++u)
        for (int k = 0; k < g_threads_per_user; ++k)
            threads.emplace_back(writer, users[u], static_cast<int>(u) * g_threads_per_user + k, seed, ops);
    for (std::thread &th : threads) th.join();
    vault_storage_cleanup();
    return 0;
}

// ---- check ----------------------------------------------------------------

int g_errors = 0;

void error(const std::string &text) {
    std::printf("error %s\n", text.c_str());
    ++g_errors;
}

bool parses(const char *text, std::size_t len) {
    yyjson_doc *d = yyjson_read(text, len, 0);
    if (!d) return false;
    yyjson_doc_free(d);
    return true;
}

bool slurp(const std::string &path, std::string &out) {
    FILE *f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    out.clear();
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return true;
}

// The cipher files of one directory, as the library names them: every
// "<id>.json" that is not hidden and no temporary file. Each must parse.
std::set<std::string> cipher_files(const std::string &dir, const char *where, const std::string &uid) {
    std::set<std::string> ids;
    DIR *d = opendir(dir.c_str());
    if (!d) return ids;  // a directory lost with the rest is checked by the items
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name[0] == '.' || name.find(".tmp.") != std::string::npos) continue;
        if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
        const std::string id = name.substr(0, name.size() - 5);
        std::string text;
        if (!slurp(dir + "/" + name, text)) {
            error(std::string("unreadable ") + where + "/" + name);
            continue;
        }
        if (!parses(text.data(), text.size())) error(std::string("torn ") + where + "/" + name + " of " + uid);
        std::printf("%s %s %s %s\n", where, uid.c_str(), id.c_str(), hex(fnv(text.data(), text.size())).c_str());
        ids.insert(id);
    }
    closedir(d);
    return ids;
}

// Whether the user is there ("user <id> present" or "absent"); a present
// one has a profile that parses and is found by its e-mail.
bool check_profile(const std::string &root, const std::string &uid) {
    const std::string dir = root + "/users/" + uid;
    char *text = nullptr;
    std::size_t len = 0;
    const int rc = vault_user_get_profile_json_alloc(uid.c_str(), &text, &len);
    if (rc == 1 && access(dir.c_str(), F_OK) != 0) {
        std::printf("user %s absent\n", uid.c_str());
        return false;
    }
    if (rc != 0) {
        error("profile of " + uid + ": " + vault_storage_last_error());
        return false;
    }
    std::printf("user %s present\n", uid.c_str());
    yyjson_doc *d = yyjson_read(text, len, 0);
    const char *email = d ? yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "email")) : nullptr;
    const char *hash = d ? yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "masterPasswordHash")) : nullptr;
    std::printf("email %s %s\nhash %s %s\n", uid.c_str(), email ? email : "?", uid.c_str(), hash ? hash : "?");
    char found[VAULT_ID_BUFFER_SIZE] = "";
    if (!email)
        error("torn profile of " + uid);
    else if (vault_user_find_by_email(email, found, nullptr, nullptr, nullptr) != 0 || uid != found)
        error(std::string("the lookup of ") + email + " does not find " + uid + " (" + found + ")");
    yyjson_doc_free(d);
    vault_free(text);
    return true;
}

void check_user(const std::string &root, const std::string &uid) {
    const std::string dir = root + "/users/" + uid;
    char *text = nullptr;
    std::size_t len = 0;
    if (!check_profile(root, uid)) return;

    const std::set<std::string> live = cipher_files(dir + "/ciphers", "live", uid);
    cipher_files(dir + "/trash", "trash", uid);
    for (const std::string &id : live) {
        std::string raw;
        slurp(dir + "/ciphers/" + id + ".json", raw);
        if (vault_cipher_get_alloc(uid.c_str(), id.c_str(), &text, &len) != 0) {
            error("cipher_get " + id + " of " + uid + ": " + vault_storage_last_error());
            continue;
        }
        if (std::string(text, len) != raw) error("cipher_get " + id + " of " + uid + " differs from its file");
        vault_free(text);
    }

    std::string folders;
    if (slurp(dir + "/folders.json", folders) && !parses(folders.data(), folders.size()))
        error("torn folders.json of " + uid);
    if (vault_folders_get_json_alloc(uid.c_str(), &text, &len) != 0) {
        error("folders of " + uid + ": " + vault_storage_last_error());
    } else {
        yyjson_doc *d = yyjson_read(text, len, 0);
        yyjson_val *arr = d ? yyjson_doc_get_root(d) : nullptr;
        if (!yyjson_is_arr(arr)) error("folders of " + uid + " are no list");
        std::size_t i, n;
        yyjson_val *f;
        yyjson_arr_foreach(arr, i, n, f) {
            const char *id = yyjson_get_str(yyjson_obj_get(f, "id"));
            const char *name = yyjson_get_str(yyjson_obj_get(f, "name"));
            std::printf("folder %s %s %s\n", uid.c_str(), id ? id : "?", name ? name : "?");
        }
        yyjson_doc_free(d);
        vault_free(text);
    }

    if (vault_sync_generate_json_alloc(uid.c_str(), &text, &len) != 0) {
        error("sync of " + uid + ": " + vault_storage_last_error());
    } else {
        yyjson_doc *d = yyjson_read(text, len, 0);
        yyjson_val *ciphers = d ? yyjson_obj_get(yyjson_doc_get_root(d), "ciphers") : nullptr;
        if (!yyjson_is_arr(ciphers))
            error("sync of " + uid + " does not parse");
        else if (yyjson_arr_size(ciphers) != live.size())
            error("sync of " + uid + " has " + std::to_string(yyjson_arr_size(ciphers)) + " ciphers, ciphers/ " +
                  std::to_string(live.size()));
        yyjson_doc_free(d);
        vault_free(text);
    }

}

// The next writer of the recovered store must be able to write, and read
// back what it wrote.
void probe_user(const std::string &uid) {
    const char *id = "9406e000-0000-4000-8000-000000000001";
    const std::string json = std::string("{\"id\":\"") + id + "\",\"name\":\"probe\"}";
    char *text = nullptr;
    std::size_t len = 0;
    if (vault_cipher_save(uid.c_str(), json.c_str(), nullptr) != 0) {
        error("a save after recovery failed for " + uid + ": " + vault_storage_last_error());
        return;
    }
    if (vault_cipher_get_alloc(uid.c_str(), id, &text, &len) != 0) {
        error("a save after recovery does not read back for " + uid);
        return;
    }
    if (std::string(text, len) != json) error("a save after recovery reads back other bytes for " + uid);
    vault_free(text);
}

int check(const char *root, bool probe, const std::vector<std::string> &users) {
    if (vault_storage_init(root) != 0) {
        error(std::string("init: ") + vault_storage_last_error());
        return 1;
    }
    for (const std::string &u : users) check_user(root, u);
    if (probe)
        for (const std::string &u : users)
            if (access((std::string(root) + "/users/" + u).c_str(), F_OK) == 0) probe_user(u);
    vault_storage_cleanup();
    std::printf("done %d\n", g_errors);
    return g_errors ? 1 : 0;
}

}  // namespace

// The journal switch of "<journal>[:<threads per user>]".
int journal_arg(const char *arg) {
    if (const char *colon = std::strchr(arg, ':'))
        g_threads_per_user = std::max(1, std::min(kMaxThreadsPerUser, std::atoi(colon + 1)));
    return std::atoi(arg);
}

int main(int argc, char **argv) {
    const std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "setup" && argc == 4) return setup(argv[2], journal_arg(argv[3]));
    if (cmd == "run" && argc >= 6)
        return run(argv[2], journal_arg(argv[3]), std::strtoull(argv[4], nullptr, 10), std::atoi(argv[5]),
                   std::vector<std::string>(argv + 6, argv + argc));
    if (cmd == "recover" && argc == 3) {
        // Only the recovery of init, for a trace of it.
        const int rc = vault_storage_init(argv[2]);
        if (rc != 0) std::fprintf(stderr, "recover: %s\n", vault_storage_last_error());
        vault_storage_cleanup();
        return rc == 0 ? 0 : 1;
    }
    if (cmd == "check" && argc >= 4) {
        const bool probe = std::strcmp(argv[3], "--probe") == 0;
        return check(argv[2], probe, std::vector<std::string>(argv + (probe ? 4 : 3), argv + argc));
    }
    std::fprintf(stderr,
                 "usage: %s setup <root> <journal> | run <root> <journal> <seed> <ops> <user>... | "
                 "recover <root> | check <root> [--probe] <user>...\n",
                 argv[0]);
    return 2;
}
