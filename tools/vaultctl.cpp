// vaultctl: the operator's command-line tool for a vault-storage store.
// It works through the library's public interface; only `check`, `backup`
// and `restore` also look at the files themselves.
#include "backup.h"
#include "check.h"
#include "common.h"
#include "vault_storage.h"

#include <yyjson.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vaultctl {
namespace {

constexpr const char *kDefaultRoot = "./vault-data";
constexpr uint32_t kDefaultKdfIterations = 600000;

// The parsed command line.
struct Args {
    std::string root;
    bool json = false;
    bool help = false;
    std::vector<std::string> words;              // command words and operands
    std::map<std::string, std::string> values;   // options with a value
    std::set<std::string> flags;                 // options without one
};

struct Command;
using Handler = std::function<int(const Command &, const Args &, const std::vector<std::string> &)>;

struct Command {
    std::string name;      // "stats", "cipher get", ...
    std::string operands;  // for the usage line
    std::string summary;
    std::vector<std::string> options;  // allowed besides --root, --json, --help
    std::size_t min_operands, max_operands;
    bool needs_store;  // start the library on an existing store first
    Handler run;
};

const std::set<std::string> kValueOptions = {"--root", "--kdf-iterations", "--hash-file",
                                             "--key-file", "--remove-stale-temp"};
const std::set<std::string> kFlagOptions = {"--json", "--help", "--permanent", "--pretty",
                                            "--show-secrets"};

// ---- Output ------------------------------------------------------------------

int usage_error(const std::string &what, const std::string &usage) {
    std::fprintf(stderr, "vaultctl: %s\nusage: %s\n(see 'vaultctl --help')\n", what.c_str(),
                 usage.c_str());
    return kExitError;
}

int error(const std::string &text, int code = kExitError) {
    std::fprintf(stderr, "vaultctl: %s\n", text.c_str());
    return code;
}

// The library's message for a failed call; 1 is its "not found" outcome.
int library_failure(int rc) {
    return error(vault_storage_last_error(), rc == 1 ? kExitNotFound : kExitError);
}

void print_text(const char *text, std::size_t len) {
    std::fwrite(text, 1, len, stdout);
    if (len == 0 || text[len - 1] != '\n') std::fputc('\n', stdout);
}

std::string usage_of(const Command &c) {
    std::string u = "vaultctl [--root DIR] " + c.name;
    for (const auto &o : c.options) {
        if (o == "--kdf-iterations") u += " [--kdf-iterations N]";
        else if (o == "--hash-file") u += " [--hash-file F]";
        else if (o == "--key-file") u += " [--key-file F]";
        else if (o == "--remove-stale-temp") u += " [--remove-stale-temp MINUTES]";
        else u += " [" + o + "]";
    }
    if (!c.operands.empty()) u += " " + c.operands;
    return u;
}

// ---- Helpers for the commands ------------------------------------------------------

// Whether a user directory exists for an id the library would accept. The
// library answers writes to a missing user with its write error and a folder
// list read with "[]"; the tool tells the operator "no such user" instead.
bool user_missing(const std::string &id) {
    if (!id_safe(id)) return false;  // the library's own message follows
    char dir[4400];
    vs_user_dir(dir, sizeof dir, id.c_str());
    struct stat sb;
    return stat(dir, &sb) != 0 || !S_ISDIR(sb.st_mode);
}

int no_such_user(const Command &c, const std::string &id) {
    return error(c.name + ": no such user: " + id, kExitNotFound);
}

// A JSON operand, or standard input for "-".
bool json_operand(const Command &c, const std::string &arg, std::string &out, int &code) {
    std::string err;
    if (arg != "-")
        out = arg;
    else if (!read_input(arg, out, err)) {
        code = error(c.name + ": cannot read standard input (" + err + ")");
        return false;
    }
    if (out.find('\0') != std::string::npos) {
        code = error(c.name + ": the JSON text holds a NUL byte");
        return false;
    }
    return true;
}

// A secret from a file or standard input; one final line end is dropped, so
// that a file written by `echo` holds just the secret.
bool secret_from(const std::string &what, const std::string &path, std::string &out, int &code) {
    std::string err;
    if (!read_input(path, out, err)) {
        code = error("register: cannot read " + what + " from " + (path == "-" ? "standard input" : path) +
                     " (" + err + ")");
        return false;
    }
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty() && out.back() == '\r') out.pop_back();
    if (out.find('\0') != std::string::npos) {
        code = error("register: the " + what + " holds a NUL byte");
        return false;
    }
    return true;
}

bool parse_count(const std::string &s, uint64_t max, uint64_t &out) {
    if (s.empty() || s.size() > 20 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    unsigned long long v = std::strtoull(s.c_str(), nullptr, 10);
    if (errno || v > max) return false;
    out = v;
    return true;
}

struct DocFree {
    void operator()(yyjson_doc *d) const { yyjson_doc_free(d); }
};
using Doc = std::unique_ptr<yyjson_doc, DocFree>;

Doc parse(const char *text, std::size_t len) {
    return Doc(yyjson_read_opts(const_cast<char *>(text), len, 0, nullptr, nullptr));
}

// A heap text from an _alloc variant.
struct HeapText {
    char *p = nullptr;
    std::size_t len = 0;
    ~HeapText() { vault_free(p); }
};

// ---- The commands --------------------------------------------------------------------

int cmd_init(const Command &, const Args &a, const std::vector<std::string> &) {
    if (vault_storage_init(a.root.c_str()) != 0) return library_failure(-1);
    if (a.json)
        std::printf("{\"root\":%s}\n", json_str(a.root).c_str());
    else
        std::printf("store ready at %s\n", a.root.c_str());
    return kExitOk;
}

int cmd_stats(const Command &, const Args &a, const std::vector<std::string> &) {
    const char *s = vault_storage_get_stats_json();
    if (!s) return library_failure(-1);
    Doc doc = parse(s, std::strlen(s));
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (a.json || !yyjson_is_obj(root)) {
        print_text(s, std::strlen(s));
        return kExitOk;
    }
    const char *labels[][2] = {{"users", "users"},         {"ciphers", "ciphers"},
                               {"folders", "folder lists"}, {"trash", "in trash"},
                               {"vault_bytes", "bytes"},     {"root", "root"}};
    for (auto &l : labels) {
        yyjson_val *v = yyjson_obj_get(root, l[0]);
        if (yyjson_is_str(v))
            std::printf("%-13s %s\n", l[1], yyjson_get_str(v));
        else if (yyjson_is_int(v))
            std::printf("%-13s %lld\n", l[1], static_cast<long long>(yyjson_get_sint(v)));
    }
    return kExitOk;
}

int cmd_find(const Command &c, const Args &a, const std::vector<std::string> &op) {
    char id[VAULT_ID_BUFFER_SIZE] = "", hash[VAULT_HASH_BUFFER_SIZE] = "", key[VAULT_KEY_BUFFER_SIZE] = "";
    uint32_t kdf = 0;
    int rc = vault_user_find_by_email(op[0].c_str(), id, &kdf, hash, key);
    if (rc < 0) return library_failure(rc);
    // The lookup leaves no message of its own when nobody has the e-mail.
    if (rc == 1) return error(c.name + ": no user with e-mail " + op[0], kExitNotFound);
    bool secrets = a.flags.count("--show-secrets") > 0;
    if (a.json) {
        std::printf("{\"user_id\":%s,\"kdf_iterations\":%u", json_str(id).c_str(), kdf);
        if (secrets)
            std::printf(",\"master_password_hash\":%s,\"protected_key\":%s", json_str(hash).c_str(),
                        json_str(key).c_str());
        std::printf("}\n");
    } else {
        std::printf("user_id         %s\nkdf_iterations  %u\n", id, kdf);
        if (secrets) std::printf("hash            %s\nprotected_key   %s\n", hash, key);
    }
    return kExitOk;
}

int cmd_register(const Command &c, const Args &a, const std::vector<std::string> &op) {
    uint64_t kdf = kDefaultKdfIterations;
    auto it = a.values.find("--kdf-iterations");
    if (it != a.values.end() && !parse_count(it->second, 4294967295u, kdf))
        return usage_error("register: --kdf-iterations takes a whole number from 0 to 4294967295",
                           usage_of(c));
    auto hf = a.values.find("--hash-file"), kf = a.values.find("--key-file");
    if (hf != a.values.end() && kf != a.values.end() && hf->second == "-" && kf->second == "-")
        return usage_error("register: only one of --hash-file and --key-file can read standard input",
                           usage_of(c));
    std::string hash, key;
    int code = 0;
    if (hf != a.values.end() && !secret_from("hash", hf->second, hash, code)) return code;
    if (kf != a.values.end() && !secret_from("key", kf->second, key, code)) return code;
    char id[VAULT_ID_BUFFER_SIZE] = "";
    int rc = vault_user_create(op[0].c_str(), hash.c_str(), static_cast<uint32_t>(kdf), key.c_str(), id);
    // "already registered" is the library's soft outcome, but for the
    // operator the registration failed.
    if (rc != 0) return error(vault_storage_last_error());
    if (a.json)
        std::printf("{\"user_id\":%s}\n", json_str(id).c_str());
    else
        std::printf("%s\n", id);
    return kExitOk;
}

int cmd_profile(const Command &, const Args &, const std::vector<std::string> &op) {
    HeapText t;
    int rc = vault_user_get_profile_json_alloc(op[0].c_str(), &t.p, &t.len);
    if (rc != 0) return library_failure(rc);
    print_text(t.p, t.len);
    return kExitOk;
}

int cmd_folders(const Command &c, const Args &a, const std::vector<std::string> &op) {
    if (user_missing(op[0])) return no_such_user(c, op[0]);
    HeapText t;
    int rc = vault_folders_get_json_alloc(op[0].c_str(), &t.p, &t.len);
    if (rc != 0) return library_failure(rc);
    Doc doc = parse(t.p, t.len);
    yyjson_val *arr = yyjson_doc_get_root(doc.get());
    if (a.json || !yyjson_is_arr(arr)) {
        print_text(t.p, t.len);
        return kExitOk;
    }
    std::size_t i, n;
    yyjson_val *f;
    yyjson_arr_foreach(arr, i, n, f) {
        yyjson_val *id = yyjson_obj_get(f, "id"), *name = yyjson_obj_get(f, "name");
        std::printf("%s\t%s\n", yyjson_is_str(id) ? yyjson_get_str(id) : "-",
                    yyjson_is_str(name) ? yyjson_get_str(name) : "");
    }
    return kExitOk;
}

int print_id(const Args &a, const char *key, const char *id) {
    if (a.json)
        std::printf("{\"%s\":%s}\n", key, json_str(id).c_str());
    else
        std::printf("%s\n", id);
    return kExitOk;
}

int cmd_folder_save(const Command &c, const Args &a, const std::vector<std::string> &op) {
    if (user_missing(op[0])) return no_such_user(c, op[0]);
    std::string json;
    int code = 0;
    if (!json_operand(c, op[1], json, code)) return code;
    char id[VAULT_ID_BUFFER_SIZE] = "";
    int rc = vault_folder_save(op[0].c_str(), json.c_str(), id);
    if (rc != 0) return library_failure(rc);
    return print_id(a, "folder_id", id);
}

int done(const Args &a, const char *what, const std::string &id, const char *action) {
    if (a.json)
        std::printf("{\"%s_id\":%s,\"action\":\"%s\"}\n", what, json_str(id).c_str(), action);
    else
        std::printf("%s %s %s\n", what, id.c_str(), action);
    return kExitOk;
}

int cmd_folder_delete(const Command &, const Args &a, const std::vector<std::string> &op) {
    int rc = vault_folder_delete(op[0].c_str(), op[1].c_str());
    if (rc != 0) return library_failure(rc);
    return done(a, "folder", op[1], "deleted");
}

int cmd_cipher_save(const Command &c, const Args &a, const std::vector<std::string> &op) {
    if (user_missing(op[0])) return no_such_user(c, op[0]);
    std::string json;
    int code = 0;
    if (!json_operand(c, op[1], json, code)) return code;
    char id[VAULT_ID_BUFFER_SIZE] = "";
    int rc = vault_cipher_save(op[0].c_str(), json.c_str(), id);
    if (rc != 0) return library_failure(rc);
    return print_id(a, "cipher_id", id);
}

int cmd_cipher_get(const Command &, const Args &, const std::vector<std::string> &op) {
    HeapText t;
    int rc = vault_cipher_get_alloc(op[0].c_str(), op[1].c_str(), &t.p, &t.len);
    if (rc != 0) return library_failure(rc);
    print_text(t.p, t.len);
    return kExitOk;
}

int cmd_cipher_delete(const Command &, const Args &a, const std::vector<std::string> &op) {
    bool permanent = a.flags.count("--permanent") > 0;
    int rc = vault_cipher_delete(op[0].c_str(), op[1].c_str(), permanent ? 1 : 0);
    if (rc != 0) return library_failure(rc);
    return done(a, "cipher", op[1], permanent ? "erased" : "moved to trash");
}

int cmd_cipher_restore(const Command &, const Args &a, const std::vector<std::string> &op) {
    int rc = vault_cipher_restore_from_trash(op[0].c_str(), op[1].c_str());
    if (rc != 0) return library_failure(rc);
    return done(a, "cipher", op[1], "restored");
}

int cmd_sync(const Command &c, const Args &a, const std::vector<std::string> &op) {
    HeapText t;
    int rc = vault_sync_generate_json_alloc(op[0].c_str(), &t.p, &t.len);
    if (rc != 0) return library_failure(rc);
    if (!a.flags.count("--pretty")) {
        print_text(t.p, t.len);
        return kExitOk;
    }
    Doc doc = parse(t.p, t.len);
    std::size_t len = 0;
    char *pretty = doc ? yyjson_write_opts(doc.get(), YYJSON_WRITE_PRETTY_TWO_SPACES, nullptr, &len, nullptr)
                       : nullptr;
    if (!pretty) return error(c.name + ": the sync document cannot be re-printed");
    print_text(pretty, len);
    std::free(pretty);
    return kExitOk;
}

int cmd_check(const Command &c, const Args &a, const std::vector<std::string> &) {
    CheckOptions opt;
    auto it = a.values.find("--remove-stale-temp");
    if (it != a.values.end()) {
        uint64_t minutes = 0;
        if (!parse_count(it->second, 1000000000, minutes))
            return usage_error("check: --remove-stale-temp takes a whole number of minutes", usage_of(c));
        opt.remove_older_than = static_cast<int64_t>(minutes) * 60;
    }
    CheckReport rep;
    std::string err;
    if (!check_store(a.root, opt, rep, err)) return error("check: " + err);
    std::fputs(format_report(rep, a.json).c_str(), stdout);
    return rep.clean() ? kExitOk : kExitNotFound;
}

int cmd_backup(const Command &, const Args &a, const std::vector<std::string> &op) {
    return backup_store(a.root, op[0], a.json);
}

int cmd_restore(const Command &, const Args &a, const std::vector<std::string> &op) {
    return restore_store(a.root, op[0], a.json);
}

const std::vector<Command> &commands() {
    static const std::vector<Command> all = {
        {"init", "", "create the store (the root, users/ and config.json) when missing", {}, 0, 0, false, cmd_init},
        {"stats", "", "print the store statistics", {}, 0, 0, true, cmd_stats},
        {"find", "EMAIL", "look a user up by e-mail (hash and key only with --show-secrets)",
         {"--show-secrets"}, 1, 1, true, cmd_find},
        {"register", "EMAIL", "register a user; hash and key are read from files, \"-\" for standard input",
         {"--kdf-iterations", "--hash-file", "--key-file"}, 1, 1, true, cmd_register},
        {"profile", "USER_ID", "print a user's profile document (holds the hash and key)", {}, 1, 1, true,
         cmd_profile},
        {"folders", "USER_ID", "list a user's folders", {}, 1, 1, true, cmd_folders},
        {"folder save", "USER_ID JSON|-", "add or replace a folder", {}, 2, 2, true, cmd_folder_save},
        {"folder delete", "USER_ID FOLDER_ID", "remove a folder", {}, 2, 2, true, cmd_folder_delete},
        {"cipher save", "USER_ID JSON|-", "store a cipher document", {}, 2, 2, true, cmd_cipher_save},
        {"cipher get", "USER_ID CIPHER_ID", "print a live cipher document", {}, 2, 2, true, cmd_cipher_get},
        {"cipher delete", "USER_ID CIPHER_ID", "move a cipher to trash, or erase it with --permanent",
         {"--permanent"}, 2, 2, true, cmd_cipher_delete},
        {"cipher restore", "USER_ID CIPHER_ID", "move a cipher back from trash", {}, 2, 2, true,
         cmd_cipher_restore},
        {"sync", "USER_ID", "print a user's sync document (holds the hash and key)", {"--pretty"}, 1, 1, true,
         cmd_sync},
        {"check", "", "report the store's integrity; changes nothing unless asked to remove old temporary files",
         {"--remove-stale-temp"}, 0, 0, false, cmd_check},
        {"backup", "DEST", "copy the store into the new directory DEST with a manifest", {}, 1, 1, true,
         cmd_backup},
        {"restore", "SOURCE", "check a backup against its manifest and copy it into an empty or new root", {},
         1, 1, false, cmd_restore},
    };
    return all;
}

void print_help() {
    std::printf(
        "usage: vaultctl [--root DIR] [--json] COMMAND [ARGS]\n"
        "\n"
        "Operates the vault-storage store at DIR (default: $VAULT_STORAGE_ROOT, else %s).\n"
        "\n"
        "commands:\n",
        kDefaultRoot);
    for (const auto &c : commands()) {
        std::string left = c.name + (c.operands.empty() ? "" : " " + c.operands);
        std::printf("  %-34s %s\n", left.c_str(), c.summary.c_str());
    }
    std::printf(
        "\n"
        "options:\n"
        "  --root DIR    the storage root\n"
        "  --json        output for scripts (stats, find, register, folders, saves, deletes, check,\n"
        "                backup, restore; profile, sync and cipher get print JSON anyway)\n"
        "  --help        this text, or a command's usage with 'vaultctl COMMAND --help'\n"
        "\n"
        "Secrets never go on the command line: register reads the hash and the key from\n"
        "files. Only profile, sync and find --show-secrets print them.\n"
        "\n"
        "exit status: 0 success; 1 not found (check and backup: the store is not clean);\n"
        "2 any other failure, including usage errors. Failures print the library's message.\n");
}

void print_command_help(const Command &c) {
    std::printf("usage: %s\n\n%s\n", usage_of(c).c_str(), c.summary.c_str());
    if (c.name == "register")
        std::printf("\n  --kdf-iterations N  KDF iteration count to store (default %u)\n"
                    "  --hash-file F       file holding the master-password hash (\"-\": standard input)\n"
                    "  --key-file F        file holding the protected key (\"-\": standard input)\n"
                    "One line end at the end of a file is dropped. Prints the new user id.\n",
                    kDefaultKdfIterations);
    else if (c.name == "check")
        std::printf("\n  --remove-stale-temp MINUTES  remove leftover temporary files older than that\n"
                    "Exit status 0 only when the store is clean, 1 when problems were found.\n");
    else if (c.name == "backup")
        std::printf("\nEach user is copied while holding its writer lock; DEST is then checked\n"
                    "and DEST/%s lists each file's size and SHA-256.\n",
                    kManifestName);
    else if (c.name == "sync")
        std::printf("\n  --pretty  indent the document\n");
    else if (c.name == "find")
        std::printf("\n  --show-secrets  also print the stored hash and protected key\n");
    else if (c.name == "cipher delete")
        std::printf("\n  --permanent  erase the cipher instead of moving it to trash\n");
}

// Splits the command line into options and words; false on a usage error.
bool parse_args(int argc, char **argv, Args &a, std::string &err) {
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (options_done || arg == "-" || arg.rfind("--", 0) != 0) {
            if (arg == "-h" && !options_done) {
                a.help = true;
                continue;
            }
            a.words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::string name = arg, value;
        bool has_value = false;
        std::size_t eq = arg.find('=');
        if (eq != std::string::npos) {
            name = arg.substr(0, eq);
            value = arg.substr(eq + 1);
            has_value = true;
        }
        if (kValueOptions.count(name)) {
            if (!has_value) {
                if (i + 1 >= argc) {
                    err = name + " needs a value";
                    return false;
                }
                value = argv[++i];
            }
            a.values[name] = value;
        } else if (kFlagOptions.count(name) && !has_value) {
            a.flags.insert(name);
        } else {
            err = "unknown option " + arg;
            return false;
        }
    }
    a.json = a.flags.count("--json") > 0;
    a.help = a.help || a.flags.count("--help") > 0;
    return true;
}

// The store must exist for every command but init, check and restore; it is
// never created by accident under a mistyped root.
int start_store(const Args &a) {
    struct stat sb;
    std::string users = join(a.root, "users");
    if (stat(users.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        return error("no store at " + a.root + " (run 'vaultctl --root " + a.root + " init' first)");
    if (vault_storage_init(a.root.c_str()) != 0) return library_failure(-1);
    return kExitOk;
}

int run(int argc, char **argv) {
    Args a;
    std::string err;
    if (!parse_args(argc, argv, a, err))
        return usage_error(err, "vaultctl [--root DIR] [--json] COMMAND [ARGS]");
    if (a.words.empty() || a.words[0] == "help") {
        if (a.words.size() <= 1 && (a.help || !a.words.empty())) {
            print_help();
            return kExitOk;
        }
        if (a.words.empty()) return usage_error("no command given", "vaultctl [--root DIR] [--json] COMMAND [ARGS]");
        a.words.erase(a.words.begin());
        a.help = true;
    }

    // The longest command name that the words begin with.
    const Command *cmd = nullptr;
    std::size_t used = 0;
    for (const auto &c : commands()) {
        std::size_t n = c.name.find(' ') == std::string::npos ? 1 : 2;
        if (a.words.size() < n) continue;
        std::string name = n == 1 ? a.words[0] : a.words[0] + " " + a.words[1];
        if (name == c.name && n > used) {
            cmd = &c;
            used = n;
        }
    }
    if (!cmd) {
        const std::string &w = a.words[0];
        if ((w == "folder" || w == "cipher") && (a.help || a.words.size() == 1)) {
            bool first = true;
            for (const auto &c : commands())
                if (c.name.rfind(w + " ", 0) == 0) {
                    std::fprintf(a.help ? stdout : stderr, "%s%s\n", first ? "usage: " : "       ",
                                 usage_of(c).c_str());
                    first = false;
                }
            return a.help ? kExitOk : kExitError;
        }
        std::string what = w;
        if ((w == "folder" || w == "cipher") && a.words.size() > 1) what += " " + a.words[1];
        return usage_error("unknown command '" + what + "'", "vaultctl [--root DIR] [--json] COMMAND [ARGS]");
    }
    if (a.help) {
        print_command_help(*cmd);
        return kExitOk;
    }
    for (const auto &v : a.values)
        if (v.first != "--root" &&
            std::find(cmd->options.begin(), cmd->options.end(), v.first) == cmd->options.end())
            return usage_error(cmd->name + " takes no option " + v.first, usage_of(*cmd));
    for (const auto &f : a.flags)
        if (f != "--json" && f != "--help" &&
            std::find(cmd->options.begin(), cmd->options.end(), f) == cmd->options.end())
            return usage_error(cmd->name + " takes no option " + f, usage_of(*cmd));
    std::vector<std::string> operands(a.words.begin() + static_cast<long>(used), a.words.end());
    if (operands.size() < cmd->min_operands || operands.size() > cmd->max_operands)
        return usage_error(cmd->name + (operands.size() < cmd->min_operands ? ": missing operand"
                                                                            : ": too many operands"),
                           usage_of(*cmd));

    auto root = a.values.find("--root");
    if (root != a.values.end()) {
        a.root = root->second;
    } else {
        const char *env = std::getenv("VAULT_STORAGE_ROOT");
        a.root = env && *env ? env : kDefaultRoot;
    }
    if (a.root.empty()) return usage_error("--root needs a directory", usage_of(*cmd));
    if (cmd->needs_store) {
        int rc = start_store(a);
        if (rc != kExitOk) return rc;
    }
    int rc = cmd->run(*cmd, a, operands);
    vault_storage_cleanup();
    if (std::fflush(stdout) != 0 && rc == kExitOk) return error(std::string("cannot write output (") + std::strerror(errno) + ")");
    return rc;
}

}  // namespace
}  // namespace vaultctl

int main(int argc, char **argv) { return vaultctl::run(argc, argv); }
