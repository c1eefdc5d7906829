// vaultctl: the operator's command-line tool for a vault-storage store.
// It works through the library's public interface; only `check`, `stats`,
// `backup`, `restore` and `purge-trash --dry-run` also look at the files
// themselves. The tables at the end
// name every command and option; cli.cpp turns them into parsing, usage,
// help and the checks of a command line.
#include "owners.h"
#include "backup.h"
#include "check.h"
#include "cli.h"
#include "common.h"
#include "pretty.h"
#include "vault_storage.h"

#include <yyjson.h>

#include <cerrno>
#include <new>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace vaultctl {
namespace {

// Used in two places: register stores it when --kdf-iterations is absent, and passwd falls back to
// it when the profile yields no usable count. The help text of --kdf-iterations repeats the number
// in words, so both change together.
constexpr uint32_t kDefaultKdfIterations = 600000;

// Declared ahead because handlers such as register, passwd and purge-trash pass the table to
// usage_of, while its definition stands with the other table after them.
const std::vector<Option> &options();

// ---- Output ------------------------------------------------------------------

// The library's message for a failed call; 1 is its soft outcome.
int library_failure(int rc) {
    // Soft outcome and failure share the library's message and differ in the exit status alone. A
    // caller whose library function has no soft outcome passes -1, which gives kExitError. The
    // message is the library's latest, so no other library call may come between the failure and
    // this one.
    return report_error(vault_storage_last_error(), rc == 1 ? kExitNotFound : kExitError);
}

// Ends the text with exactly one added line end when it lacks one: "[]" gains it, "[]\n" is left
// as it is, and an empty text becomes a bare line end. The length is tested first, since text[len
// - 1] has no meaning at length 0.
void print_text(const char *text, std::size_t len) {
    std::fwrite(text, 1, len, stdout);
    if (len == 0 || text[len - 1] != '\n') std::fputc('\n', stdout);
}

// ---- Helpers for the commands ------------------------------------------------------

// Whether a user directory exists for an id the library would accept. The
// library answers writes to a missing user with its write error and a folder
// list read with "[]"; the tool tells the operator "no such user" instead.
bool user_missing(const std::string &id) {
    // False here means "not known to be missing", not "exists". A malformed id is passed on so
    // that the library call after this check can refuse it in its own words.
    if (!id_safe(id)) return false;  // the library's own message follows
    char dir[4400];
    // No root is passed: the path is built from the store root that the library side already
    // holds, so the store must be set up before a command asks.
    vs_user_dir(dir, sizeof dir, id.c_str());
    struct stat sb;
    // Any failure of stat counts as missing, not just an absent entry, and so does a name that is
    // there but is no directory.
    return stat(dir, &sb) != 0 || !S_ISDIR(sb.st_mode);
}

// Ends with the soft status, as the library's own "not found" outcomes do, so a script sees one
// status for both.
int no_such_user(const Invocation &inv, const std::string &id) {
    return report_error(inv.command->name + ": no such user: " + id, kExitNotFound);
}

// A JSON operand, or standard input for "-".
bool json_operand(const Invocation &inv, const std::string &arg, std::string &out, int &code) {
    // On false, code holds the exit status with the message already reported, and the caller just
    // returns it; on true, code is left untouched.
    std::string err;
    if (arg != "-")
        out = arg;
    else if (!read_input(arg, out, err)) {
        code = report_error(inv.command->name + ": cannot read standard input (" + err + ")");
        return false;
    }
    // The library takes the document as a C string. With a NUL byte inside, it would see just the
    // part before it and could store a shortened document.
    if (out.find('\0') != std::string::npos) {
        code = report_error(inv.command->name + ": the JSON text holds a NUL byte");
        return false;
    }
    return true;
}

// A secret from a file or standard input; one final line end is dropped, so
// that a file written by `echo` holds just the secret.
bool secret_from(const Invocation &inv, const std::string &what, const std::string &path, std::string &out,
                 int &code) {
    // Shares the contract of json_operand: false means that the failure is reported and code is
    // set.
    const std::string &cmd = inv.command->name;
    std::string err;
    // The command may run as the store's owner, who cannot open a file that only root can reach.
    // Such files were tried before the handler ran: inv.opened holds those that worked,
    // inv.unopened the reason for those that did not.
    auto opened = inv.opened.find(path);
    auto unopened = inv.unopened.find(path);
    // An early failure comes first and supplies its stored reason through the comma expression,
    // whose value is false. Next comes the descriptor opened early. Only a path found in neither
    // map is opened by name here, with the rights the process has now.
    bool read = unopened != inv.unopened.end() ? (err = unopened->second, false)
                : opened != inv.opened.end()   ? read_opened(opened->second, out, err)
                                               : read_input(path, out, err);
    if (!read) {
        code = report_error(cmd + ": cannot read " + what + " from " +
                            (path == "-" ? "standard input" : path) + " (" + err + ")");
        return false;
    }
    // The order matters: the line feed goes first, then a carriage return that it uncovers.
    // "abc\r\n" and "abc\n" both give "abc", while "abc\n\n" keeps one line feed, because just one
    // line end is dropped.
    if (!out.empty() && out.back() == '\n') out.pop_back();
    if (!out.empty() && out.back() == '\r') out.pop_back();
    // The secrets go to the library as C strings, so a NUL byte would silently cut off the rest of
    // the hash or key.
    if (out.find('\0') != std::string::npos) {
        code = report_error(cmd + ": the " + what + " holds a NUL byte");
        return false;
    }
    return true;
}

using vs::Doc;
using vs::parse;

// A heap text from an _alloc variant.
struct HeapText {
    // Filled through &t.p and &t.len by the library and owned from then on, so every return path
    // of a handler frees it. Pass it by reference: a copy would hold the same pointer and free it
    // a second time.
    char *p = nullptr;
    std::size_t len = 0;
    ~HeapText() { vault_free(p); }
};

// The key goes into the JSON as it is, so callers pass a plain literal such as "user_id"; the id
// is escaped by json_str.
int print_id(const Invocation &inv, const char *key, const char *id) {
    if (inv.json)
        std::printf("{\"%s\":%s}\n", key, json_str(id).c_str());
    else
        std::printf("%s\n", id);
    return kExitOk;
}

// Reports a finished change. The word in what serves both forms: "cipher" becomes the member
// "cipher_id" under --json and the first word of the text line. Neither what nor action is
// escaped, so both must be literals without quotes or backslashes.
int done(const Invocation &inv, const char *what, const std::string &id, const char *action) {
    if (inv.json)
        std::printf("{\"%s_id\":%s,\"action\":\"%s\"}\n", what, json_str(id).c_str(), action);
    else
        std::printf("%s %s %s\n", what, id.c_str(), action);
    return kExitOk;
}

// ---- The commands --------------------------------------------------------------------

int cmd_init(const Invocation &inv) {
    struct stat sb;
    const std::string users = join(inv.root, std::string(vs::names::kUsersDir));
    // Has to be asked before vault_storage_init, which creates the directory; afterwards it would
    // be found every time and the sync below would be skipped.
    bool new_users = stat(users.c_str(), &sb) != 0;
    if (vault_storage_init(inv.root.c_str()) != 0) return library_failure(-1);
    // A directory made is durable once the directory holding it is synced
    // (a new root's entry was synced when the run made it).
    if (new_users) sync_dir(inv.root);
    if (inv.json)
        std::printf("{\"root\":%s}\n", json_str(inv.root).c_str());
    else
        std::printf("store ready at %s\n", shown(inv.root).c_str());
    return kExitOk;
}

// Every process that works on the store checks the refresh stamp before it
// trusts what it holds in memory; this moves it.
int cmd_refresh(const Invocation &inv) {
    // There is no soft outcome here, so any nonzero result is reported as a full failure through
    // -1.
    if (vault_storage_refresh() != 0) return library_failure(-1);
    if (inv.json)
        std::printf("{\"refreshed\":%s}\n", json_str(inv.root).c_str());
    else
        std::printf("caches of every process on %s dropped\n", shown(inv.root).c_str());
    return kExitOk;
}

// The library's statistics inspect the first kLibraryInspected users only
// (a fixed cost for the server); vaultctl's own count covers every user.
constexpr long kLibraryInspected = 64;

// Shows the library's own document, raw under --json and as a labelled table otherwise. Text that
// does not parse to an object is printed raw too, so the operator still sees what the library
// said.
int print_library_stats(const Invocation &inv) {
    const char *s = vault_storage_get_stats_json();
    if (!s) return library_failure(-1);
    Doc doc = parse(s, std::strlen(s));
    yyjson_val *root = yyjson_doc_get_root(doc.get());
    if (inv.json || !yyjson_is_obj(root)) {
        print_text(s, std::strlen(s));
        return kExitOk;
    }
    // Pairs of JSON member and printed label, in printing order. A member that is absent, or is
    // neither text nor an integer, simply gets no row.
    const char *labels[][2] = {{"users", "users"},         {"ciphers", "ciphers"},
                               {"folders", "folder lists"}, {"trash", "in trash"},
                               {"vault_bytes", "bytes"},     {"root", "root"}};
    for (auto &l : labels) {
        yyjson_val *v = yyjson_obj_get(root, l[0]);
        if (yyjson_is_str(v))
            std::printf("%-13s %s\n", l[1], shown(yyjson_get_str(v)).c_str());
        else if (yyjson_is_int(v))
            std::printf("%-13s %lld\n", l[1], static_cast<long long>(yyjson_get_sint(v)));
    }
    // The note appears only when the figures cover part of the store. With 200 users it says "the
    // first 64 of 200 users"; with 64 or fewer there is nothing to add.
    yyjson_val *users = yyjson_obj_get(root, "users");
    if (yyjson_is_int(users) && yyjson_get_sint(users) > kLibraryInspected)
        std::printf("%-13s the first %ld of %lld users (the library's statistics inspect no more)\n", "inspected",
                    kLibraryInspected, static_cast<long long>(yyjson_get_sint(users)));
    return kExitOk;
}

// The two ways of counting differ in reach and cost: count_store goes through the whole store,
// while --library returns before any of that work starts.
int cmd_stats(const Invocation &inv) {
    if (inv.has("--library")) return print_library_stats(inv);
    CheckReport rep;
    std::string err;
    if (!count_store(inv.root, rep, err)) return report_error("stats: " + err);
    if (inv.json) {
        // "inspected" repeats the user count, because this count leaves no user out. With
        // "counted_by" a script can tell these figures from the library's limited ones.
        std::printf("{\"users\":%ld,\"ciphers\":%ld,\"folders\":%ld,\"trash\":%ld,\"vault_bytes\":%lld,"
                    "\"root\":%s,\"inspected\":%ld,\"counted_by\":\"vaultctl\"}\n",
                    rep.users, rep.ciphers, rep.folder_lists, rep.trashed, static_cast<long long>(rep.bytes),
                    json_str(inv.root).c_str(), rep.users);
        return kExitOk;
    }
    // The labels are padded by hand to the 14 columns that "%-13s " gives in print_library_stats,
    // so both tables line up.
    std::printf("users         %ld\nciphers       %ld\nfolder lists  %ld\nin trash      %ld\nbytes         %lld\n"
                "root          %s\n"
                "inspected     every user, counted by vaultctl (the library's statistics: stats --library)\n",
                rep.users, rep.ciphers, rep.folder_lists, rep.trashed, static_cast<long long>(rep.bytes),
                shown(inv.root).c_str());
    return kExitOk;
}

int cmd_find(const Invocation &inv) {
    const std::string &email = inv.operands[0];
    // Sized by the library's own constants, since vault_user_find_by_email is given no lengths.
    // They start as empty texts.
    char id[VAULT_ID_BUFFER_SIZE] = "", hash[VAULT_HASH_BUFFER_SIZE] = "", key[VAULT_KEY_BUFFER_SIZE] = "";
    uint32_t kdf = 0;
    int rc = vault_user_find_by_email(email.c_str(), id, &kdf, hash, key);
    // Only negative results go to library_failure. A 1 must not, because the last message would
    // then belong to some earlier call or be empty.
    if (rc < 0) return library_failure(rc);
    // The lookup leaves no message of its own when nobody has the e-mail.
    if (rc == 1) return report_error("find: no user with e-mail " + email, kExitNotFound);
    // The lookup fetches hash and key in any case; this flag decides whether they reach the
    // output, in both the JSON and the text form.
    bool secrets = inv.has("--show-secrets");
    if (inv.json) {
        std::printf("{\"user_id\":%s,\"kdf_iterations\":%u", json_str(id).c_str(), kdf);
        if (secrets)
            std::printf(",\"master_password_hash\":%s,\"protected_key\":%s", json_str(hash).c_str(),
                        json_str(key).c_str());
        std::printf("}\n");
    } else {
        std::printf("user_id         %s\nkdf_iterations  %u\n", shown(id).c_str(), kdf);
        if (secrets) std::printf("hash            %s\nprotected_key   %s\n", shown(hash).c_str(), shown(key).c_str());
    }
    return kExitOk;
}

int cmd_register(const Invocation &inv) {
    // Held in 64 bits like the parsed option values. The option table caps the number at
    // 4294967295, so the later cast to uint32_t loses nothing.
    uint64_t kdf = kDefaultKdfIterations;
    if (inv.numbers.count("--kdf-iterations")) kdf = inv.numbers.at("--kdf-iterations");
    // Both files are required (the option table): a user without a hash
    // or a key could never log in.
    const std::string &hf = *inv.value("--hash-file"), &kf = *inv.value("--key-file");
    // Standard input can be read to its end only once: the second secret would find nothing left.
    // The clash is refused before either is read.
    if (hf == "-" && kf == "-")
        return report_error("register: only one of --hash-file and --key-file can read standard input", kExitError,
                            usage_of(*inv.command, options()));
    std::string hash, key;
    int code = 0;
    // The hash is read first, and a failure there skips the key. Whichever read failed has set
    // code and reported its reason, so nothing more is printed here.
    if (!secret_from(inv, "hash", hf, hash, code) || !secret_from(inv, "key", kf, key, code)) return code;
    char id[VAULT_ID_BUFFER_SIZE] = "";
    int rc = vault_user_create(inv.operands[0].c_str(), hash.c_str(), static_cast<uint32_t>(kdf), key.c_str(), id);
    // "already registered" is the library's soft outcome: exit status 1.
    if (rc != 0) return library_failure(rc);
    return print_id(inv, "user_id", id);
}

int cmd_profile(const Invocation &inv) {
    HeapText t;
    // An unknown user needs no check of its own here: the library's result and message tell it,
    // with 1 as the soft outcome.
    int rc = vault_user_get_profile_json_alloc(inv.operands[0].c_str(), &t.p, &t.len);
    if (rc != 0) return library_failure(rc);
    print_text(t.p, t.len);
    return kExitOk;
}

int cmd_folders(const Invocation &inv) {
    const std::string &uid = inv.operands[0];
    // Needed before the library call, which would answer "[]" for a missing user and make it look
    // like a user without folders.
    if (user_missing(uid)) return no_such_user(inv, uid);
    HeapText t;
    int rc = vault_folders_get_json_alloc(uid.c_str(), &t.p, &t.len);
    if (rc != 0) return library_failure(rc);
    Doc doc = parse(t.p, t.len);
    yyjson_val *arr = yyjson_doc_get_root(doc.get());
    // A text that is no array, or does not parse at all, is printed as it came instead of as an
    // empty list.
    if (inv.json || !yyjson_is_arr(arr)) {
        print_text(t.p, t.len);
        return kExitOk;
    }
    // One row per folder: a name's tab or line end cannot make more.
    std::size_t i, n;
    yyjson_val *f;
    yyjson_arr_foreach(arr, i, n, f) {
        yyjson_val *id = yyjson_obj_get(f, "id"), *name = yyjson_obj_get(f, "name");
        // The text is built with its stored length, so a NUL byte inside a name does not cut it
        // short before shown escapes it. A folder without a text id still gets its row, with "-"
        // in the first column.
        std::string id_text = yyjson_is_str(id) ? std::string(yyjson_get_str(id), yyjson_get_len(id)) : "-";
        std::string name_text = yyjson_is_str(name) ? std::string(yyjson_get_str(name), yyjson_get_len(name)) : "";
        std::printf("%s\t%s\n", shown(id_text).c_str(), shown(name_text).c_str());
    }
    return kExitOk;
}

// Saves the JSON operand into an existing user and prints the id the
// library chose (a folder or a cipher: the two saves share a signature).
int save_into_user(const Invocation &inv, int32_t (*save)(const char *, const char *, char *), const char *id_key) {
    const std::string &uid = inv.operands[0];
    // Comes before the operand is read, so that a mistyped user id is reported at once and not
    // after waiting for standard input.
    if (user_missing(uid)) return no_such_user(inv, uid);
    std::string json;
    int code = 0;
    if (!json_operand(inv, inv.operands[1], json, code)) return code;
    // Filled in by the save function, which receives no size: the buffer must have at least
    // VAULT_ID_BUFFER_SIZE bytes.
    char id[VAULT_ID_BUFFER_SIZE] = "";
    int rc = save(uid.c_str(), json.c_str(), id);
    if (rc != 0) return library_failure(rc);
    return print_id(inv, id_key, id);
}

int cmd_folder_save(const Invocation &inv) { return save_into_user(inv, vault_folder_save, "folder_id"); }

int cmd_folder_delete(const Invocation &inv) {
    // No user_missing check is made here; what the library reports for an unknown user or folder
    // is passed on unchanged.
    int rc = vault_folder_delete(inv.operands[0].c_str(), inv.operands[1].c_str());
    if (rc != 0) return library_failure(rc);
    return done(inv, "folder", inv.operands[1], "deleted");
}

int cmd_cipher_save(const Invocation &inv) { return save_into_user(inv, vault_cipher_save, "cipher_id"); }

int cmd_cipher_get(const Invocation &inv) {
    HeapText t;
    int rc = vault_cipher_get_alloc(inv.operands[0].c_str(), inv.operands[1].c_str(), &t.p, &t.len);
    if (rc != 0) return library_failure(rc);
    print_text(t.p, t.len);
    return kExitOk;
}

int cmd_cipher_delete(const Invocation &inv) {
    // One flag drives both the deletion and the wording of the result, so the message cannot claim
    // trash for a cipher that was erased.
    bool permanent = inv.has("--permanent");
    int rc = vault_cipher_delete(inv.operands[0].c_str(), inv.operands[1].c_str(), permanent ? 1 : 0);
    if (rc != 0) return library_failure(rc);
    return done(inv, "cipher", inv.operands[1], permanent ? "erased" : "moved to trash");
}

int cmd_cipher_restore(const Invocation &inv) {
    int rc = vault_cipher_restore_from_trash(inv.operands[0].c_str(), inv.operands[1].c_str());
    if (rc != 0) return library_failure(rc);
    return done(inv, "cipher", inv.operands[1], "restored");
}

int cmd_sync(const Invocation &inv) {
    HeapText t;
    int rc = vault_sync_generate_json_alloc(inv.operands[0].c_str(), &t.p, &t.len);
    if (rc != 0) return library_failure(rc);
    if (!inv.has("--pretty")) {
        print_text(t.p, t.len);
        return kExitOk;
    }
    // Errno is read straight after the failed write, while it still tells why; another call in
    // between could change it.
    if (!print_pretty(t.p, t.len, stdout))
        return report_error(std::string("cannot write output (") + std::strerror(errno) + ")");
    return kExitOk;
}

int cmd_check(const Invocation &inv) {
    // Without --remove-stale-temp the options keep their defaults and the check changes nothing.
    CheckOptions opt;
    // Minutes become seconds, widened before the multiplication: the table allows 1000000000
    // minutes, which is 60000000000 seconds and does not fit 32 bits.
    if (inv.numbers.count("--remove-stale-temp"))
        opt.remove_older_than = static_cast<int64_t>(inv.numbers.at("--remove-stale-temp")) * 60;
    CheckReport rep;
    std::string err;
    if (!check_store(inv.root, opt, rep, err)) return report_error("check: " + err);
    std::fputs(format_report(rep, inv.json).c_str(), stdout);
    // The report is printed either way. A store with problems ends with the soft status, so a
    // script can tell it from a check that could not be carried out, which returned above with an
    // error.
    return rep.clean() ? kExitOk : kExitNotFound;
}

int cmd_backup(const Invocation &inv) {
    return backup_store(inv.root, inv.operands[0], inv.json, progress_wanted(inv.has("--progress")));
}

int cmd_restore(const Invocation &inv) {
    // Unlike a backup, a restore is also given the descriptor of the root held for this run, next
    // to its name.
    return restore_store(inv.root, inv.root_fd, inv.operands[0], inv.json, progress_wanted(inv.has("--progress")));
}

// Works on the operand alone and takes neither the root nor its descriptor, so a backup can be
// verified without a store.
int cmd_verify(const Invocation &inv) { return verify_backup(inv.operands[0], inv.json); }

// ---- The account lifecycle ------------------------------------------------------

int cmd_passwd(const Invocation &inv) {
    const std::string &uid = inv.operands[0];
    const std::string usage = usage_of(*inv.command, options());
    // Both are required (the option table), so both are there.
    const std::string *hf = inv.value("--hash-file"), *kf = inv.value("--key-file");
    // As in register, standard input can supply just one of the two secrets.
    if (*hf == "-" && *kf == "-")
        return report_error("passwd: only one of --hash-file and --key-file can read standard input", kExitError,
                            usage);
    // Checked before the secrets are read: the library answers a write to a missing user with a
    // write error, which would hide the real reason.
    if (user_missing(uid)) return no_such_user(inv, uid);
    // Without --kdf-iterations the stored count stays.
    uint64_t kdf = kDefaultKdfIterations;
    // The new hash and key are stored together with an iteration count, so one has to be passed
    // even when the operator names none. In that case it is taken from the profile.
    if (inv.numbers.count("--kdf-iterations")) {
        kdf = inv.numbers.at("--kdf-iterations");
    } else {
        HeapText t;
        // A profile that cannot be read is not reported here: the default count stays, and the
        // write below gives the library's verdict.
        if (vault_user_get_profile_json_alloc(uid.c_str(), &t.p, &t.len) == 0) {
            Doc doc = parse(t.p, t.len);
            yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "kdfIterations");
            // The limit keeps the later cast exact. A stored 5000000000 would otherwise turn into
            // 705032704; here it is passed over and the default of 600000 is used.
            if (yyjson_is_uint(v) && yyjson_get_uint(v) <= UINT32_MAX) kdf = yyjson_get_uint(v);
        }
    }
    std::string hash, key;
    int code = 0;
    if (!secret_from(inv, "hash", *hf, hash, code) || !secret_from(inv, "key", *kf, key, code)) return code;
    // Hash, count and key go in with one call, so no state is written here in which the new hash
    // stands beside the old key.
    int rc = vault_user_set_credentials(uid.c_str(), hash.c_str(), static_cast<uint32_t>(kdf), key.c_str());
    if (rc != 0) return library_failure(rc);
    return done(inv, "user", uid, "credentials changed");
}

int cmd_set_email(const Invocation &inv) {
    const std::string &uid = inv.operands[0];
    // Keeps the two meanings of exit status 1 apart by message: no such user here, an e-mail
    // already taken below.
    if (user_missing(uid)) return no_such_user(inv, uid);
    // 1: another user has the e-mail.
    int rc = vault_user_set_email(uid.c_str(), inv.operands[1].c_str());
    if (rc != 0) return library_failure(rc);
    return done(inv, "user", uid, "e-mail changed");
}

// The number of elements of a JSON array text; -1 when it is none.
long array_size(const HeapText &t) {
    // The document lives only for this call, as the number alone is needed; the text stays owned
    // by the caller.
    Doc doc = parse(t.p, t.len);
    yyjson_val *arr = yyjson_doc_get_root(doc.get());
    return yyjson_is_arr(arr) ? static_cast<long>(yyjson_arr_size(arr)) : -1;
}

// What delete-user would take: the user (with its e-mail) and how many
// ciphers, trashed ciphers and folders. Only reads.
int delete_user_dry_run(const Invocation &inv, const std::string &uid) {
    // A folder list of a missing user reads as "[]", so without this check the dry run could
    // describe a user who is not there.
    if (user_missing(uid)) return no_such_user(inv, uid);
    HeapText live, trash, folders, profile;
    // The middle argument selects the list: 0 for live ciphers, 1 for the trash. Each later call
    // runs only if the one before succeeded, so rc keeps the first failure.
    int rc = vault_cipher_list_json_alloc(uid.c_str(), 0, &live.p, &live.len);
    if (rc == 0) rc = vault_cipher_list_json_alloc(uid.c_str(), 1, &trash.p, &trash.len);
    if (rc == 0) rc = vault_folders_get_json_alloc(uid.c_str(), &folders.p, &folders.len);
    if (rc != 0) return library_failure(rc);
    std::string email;
    // The e-mail only helps the operator recognise the user. If the profile cannot be read, it
    // stays empty and the counts are still shown.
    if (vault_user_get_profile_json_alloc(uid.c_str(), &profile.p, &profile.len) == 0) {
        Doc doc = parse(profile.p, profile.len);
        yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(doc.get()), "email");
        if (yyjson_is_str(v)) email.assign(yyjson_get_str(v), yyjson_get_len(v));
    }
    const long c = array_size(live), t = array_size(trash), f = array_size(folders);
    if (inv.json) {
        std::printf("{\"user_id\":%s,\"email\":%s,\"dry_run\":true,\"ciphers\":%ld,\"trash\":%ld,"
                    "\"folders\":%ld}\n",
                    json_str(uid).c_str(), json_str(email).c_str(), c, t, f);
    } else {
        std::printf("would delete user %s (%s) with %ld cipher%s, %ld in trash and %ld folder%s\n", uid.c_str(),
                    shown(email).c_str(), c, c == 1 ? "" : "s", t, f, f == 1 ? "" : "s");
    }
    return kExitOk;
}

int cmd_delete_user(const Invocation &inv) {
    const std::string &uid = inv.operands[0];
    // Without --dry-run the table has asked for --yes.
    if (inv.has("--dry-run")) return delete_user_dry_run(inv, uid);
    // An unknown user is told by the library's result, where 1 gives the soft exit status.
    int rc = vault_user_delete(uid.c_str());
    if (rc != 0) return library_failure(rc);
    return done(inv, "user", uid, "deleted");
}

// Prints a listing from the library: the document under --json, else the
// members named, tab-separated, one element per line.
int print_listing(const Invocation &inv, const HeapText &t, std::initializer_list<const char *> keys) {
    // The key list shapes the text form alone; under --json the library's document goes out whole,
    // with whatever members it has.
    if (inv.json) {
        print_text(t.p, t.len);
        return kExitOk;
    }
    Doc doc = parse(t.p, t.len);
    std::size_t i, n;
    yyjson_val *el;
    // A text that does not parse, or is no array, has no elements to visit, so the loop prints
    // nothing.
    yyjson_arr_foreach(yyjson_doc_get_root(doc.get()), i, n, el) {
        std::string line;
        for (const char *k : keys) {
            yyjson_val *v = yyjson_obj_get(el, k);
            // Compares pointers, not texts: the tab is left out just for the first entry of the
            // list, so the keys passed must differ. The tab is written even when the member is
            // absent, which keeps columns in place: an element with id "a", 10 bytes and no
            // "modified" gives "a\t10\t".
            if (k != *keys.begin()) line += '\t';
            // Stored texts (an e-mail) may hold control characters: escaped,
            // they can neither forge a row nor drive the terminal.
            if (yyjson_is_str(v)) line += shown(std::string_view(yyjson_get_str(v), yyjson_get_len(v)));
            else if (yyjson_is_int(v)) line += std::to_string(yyjson_get_sint(v));
        }
        std::printf("%s\n", line.c_str());
    }
    return kExitOk;
}

int cmd_users(const Invocation &inv) {
    HeapText t;
    if (vault_users_list_json_alloc(&t.p, &t.len) != 0) return library_failure(-1);
    // The names must match the members of the library's listing, and their order is the order of
    // the columns; a name that does not match gives an empty column.
    return print_listing(inv, t, {"id", "email"});
}

int cmd_ciphers(const Invocation &inv) {
    HeapText t;
    // The flag picks the list just as in delete_user_dry_run: 1 for the trash, 0 for the live
    // ciphers.
    int rc = vault_cipher_list_json_alloc(inv.operands[0].c_str(), inv.has("--trash") ? 1 : 0, &t.p, &t.len);
    if (rc != 0) return library_failure(rc);
    return print_listing(inv, t, {"id", "bytes", "modified"});
}

// A trashed cipher that a purge would erase: the library's rule for cipher
// file names, a regular file, moved to trash (its modification time) longer
// ago than the age, to the nanosecond.
struct Trashed {
    // The id is the file's name without its suffix, and the time is kept as ready text because it
    // is only printed.
    std::string id, moved;  // the move to trash as UTC text
};
// Appends to out and touches no file. True with nothing added means that there is nothing old
// enough; false means that the trash could not be listed, with the reason in err.
bool old_trash(const std::string &uid, const std::string &root, int64_t seconds, std::vector<Trashed> &out,
               std::string &err) {
    const std::string dir = join(root, vs::names::in_user(uid, vs::names::kTrashDir));
    std::vector<std::string> names;
    struct stat sb;
    // Only a missing directory is the normal empty case. After any other failure of stat the code
    // goes on to list_dir, which then reports the reason.
    if (stat(dir.c_str(), &sb) != 0 && errno == ENOENT) return true;  // no trash: nothing to purge
    if (!list_dir(dir, names, err)) return false;
    timespec now{};
    // The clock is read once, so all files of this user are judged against the same moment.
    clock_gettime(CLOCK_REALTIME, &now);
    for (const std::string &n : names) {
        // Leaves out what is no cipher: hidden names, temporary files, and names without the
        // suffix. Six characters is the shortest possible name, one for the id and five for the
        // suffix.
        if (n[0] == '.' || n.size() < 6 || !std::string_view(n).ends_with(vs::names::kJsonSuffix) ||
            n.find(vs::names::kTempMark) != std::string::npos)
            continue;
        // Uses lstat, so a symbolic link is judged as a link and skipped, not as the file it
        // points to. A file that vanished since the listing is skipped as well.
        if (lstat(join(dir, n).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
        // The nanosecond difference may be negative and corrects the whole seconds: now 100.2 s
        // and moved at 98.9 s gives 2000000000 - 700000000, which is 1.3 s. The 128-bit type is
        // needed because a file may carry an extreme time, whose distance in nanoseconds would
        // overflow 64 bits.
        const __int128 age_ns = (static_cast<__int128>(now.tv_sec) - sb.st_mtim.tv_sec) * 1000000000 +
                                (now.tv_nsec - sb.st_mtim.tv_nsec);
        // Strictly older: with 30 days, a cipher moved exactly 2592000 seconds ago stays, and one
        // nanosecond more lists it. A time in the future gives a negative age and stays too.
        if (age_ns <= static_cast<__int128>(seconds) * 1000000000) continue;
        char when[32];
        std::tm tm{};
        gmtime_r(&sb.st_mtim.tv_sec, &tm);
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
        // Five characters are cut off, the length of the suffix tested above; a change of the
        // suffix must change this number and the minimum of six.
        out.push_back({n.substr(0, n.size() - 5), when});
    }
    return true;
}

// purge-trash --dry-run: what would go, one line per cipher, and the total.
int purge_dry_run(const Invocation &inv, const std::vector<std::string> &ids, bool all, int64_t seconds) {
    // Quiet silences the lists and the total, not the work: each user is still examined, so a
    // failure is still reported and sets the exit status.
    const bool quiet = inv.has("--quiet");
    uint64_t total = 0;
    // The opening bracket is written here and the closing one by the final printf. The document is
    // gathered first and printed once, so under --json a failure halfway leaves no partial
    // document on standard output.
    std::string json = "[";
    for (const std::string &id : ids) {
        // A named id has not been checked yet, and user_missing lets a malformed one through. It
        // must stop here, because old_trash builds a path from it directly. Under --all the caller
        // has already filtered the ids.
        if (!all && !id_safe(id)) return report_error("purge-trash: bad user id: " + id);
        if (user_missing(id)) {
            if (all) continue;  // deleted meanwhile
            return no_such_user(inv, id);
        }
        std::vector<Trashed> items;
        std::string err;
        if (!old_trash(id, inv.root, seconds, items, err)) return report_error("purge-trash: " + err);
        total += items.size();
        // Under --all, users with nothing to purge are left out, as in the real purge. A single
        // named user keeps its entry, with an empty list of ciphers.
        if (all && items.empty()) continue;
        // More than the opening bracket means that an entry is already there and needs a comma
        // after it.
        if (json.size() > 1) json += ",";
        json += "{\"user_id\":" + json_str(id) + ",\"ciphers\":[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            json += (i ? "," : "") + json_str(items[i].id);
            if (!inv.json && !quiet)
                std::printf("%s\t%s\t%s\n", id.c_str(), shown(items[i].id).c_str(), items[i].moved.c_str());
        }
        json += "]}";
    }
    if (quiet) return kExitOk;
    if (inv.json)
        std::printf("{\"dry_run\":true,\"would_purge\":%llu,\"users\":%s]}\n",
                    static_cast<unsigned long long>(total), json.c_str());
    else
        std::printf("would purge %llu trashed cipher%s\n", static_cast<unsigned long long>(total),
                    total == 1 ? "" : "s");
    return kExitOk;
}

int cmd_purge_trash(const Invocation &inv) {
    const std::string usage = usage_of(*inv.command, options());
    const bool all = inv.has("--all"), quiet = inv.has("--quiet");
    // Exactly one of the two must be given. With --all and an id both sides are true, with neither
    // both are false, and each time the equality catches it; one alone makes the sides differ.
    if (all == !inv.operands.empty())
        return report_error("purge-trash: name one USER_ID or --all", kExitError, usage);
    // --older-than is required (the option table).
    const int64_t seconds = static_cast<int64_t>(inv.numbers.at("--older-than")) * 86400;
    std::vector<std::string> ids;
    if (all) {
        // Every user directory, also those the lookup cannot find.
        std::vector<std::string> entries;
        std::string err;
        // The ids come from the directory itself, and other entries are dropped by id_safe, so
        // that a stray name is never handed to the library as a user.
        if (!list_dir(join(inv.root, std::string(vs::names::kUsersDir)), entries, err))
            return report_error("purge-trash: " + err);
        for (const std::string &n : entries)
            if (id_safe(n)) ids.push_back(n);
    } else {
        ids.push_back(inv.operands[0]);
    }
    if (inv.has("--dry-run")) return purge_dry_run(inv, ids, all, seconds);
    int status = kExitOk;
    uint64_t total = 0;
    std::string json = "[";
    for (const std::string &id : ids) {
        // Starts at 0 for each user, so a call that fails without setting it adds nothing to the
        // total.
        uint32_t n = 0;
        int rc = vault_trash_purge(id.c_str(), seconds, &n);
        // Added before the result is looked at, so a count that comes with a failure still enters
        // the total.
        total += n;
        if (rc != 0) {
            // With --all a user deleted meanwhile is no failure.
            if (all && rc == 1) continue;
            // With --all the failure is reported and remembered while the loop goes on, so one bad
            // user does not keep the others from being purged. The status is never set back to
            // success by a later user.
            status = library_failure(rc);
            if (!all) return status;
        }
        // With --all only the users something was purged of: a cron job's
        // mail names what went, not every user of the store.
        if (all && n == 0) continue;
        if (json.size() > 1) json += ",";
        json += "{\"user_id\":" + json_str(id) + ",\"purged\":" + std::to_string(n) + "}";
        // For a single user no row is printed, since the total below says the same.
        if (!inv.json && all && !quiet) std::printf("%s\t%u\n", id.c_str(), n);
    }
    // --quiet: nothing on success; failures are on standard error anyway.
    if (quiet && status == kExitOk) return status;
    if (inv.json)
        std::printf("{\"purged\":%llu,\"users\":%s]}\n", static_cast<unsigned long long>(total), json.c_str());
    else
        std::printf("purged %llu trashed cipher%s\n", static_cast<unsigned long long>(total), total == 1 ? "" : "s");
    return status;
}

int cmd_revision(const Invocation &inv) {
    // The revision is a 64-bit count of milliseconds; the casts to long long below match the %lld
    // of the format.
    int64_t ms = 0;
    int rc = vault_user_get_revision(inv.operands[0].c_str(), &ms);
    if (rc != 0) return library_failure(rc);
    if (inv.json)
        std::printf("{\"user_id\":%s,\"revision\":%lld}\n", json_str(inv.operands[0]).c_str(),
                    static_cast<long long>(ms));
    else
        std::printf("%lld\n", static_cast<long long>(ms));
    return kExitOk;
}

// ---- The tables ----------------------------------------------------------------------

const std::vector<Option> &options() {
    // Built once, on the first call, and returned by reference. After the help text come the
    // commands that take the option, its largest number, the words for a valid value, the commands
    // that require it, the option that lifts this, and its smallest number. Handlers lean on the
    // required lists: without them, value("--hash-file") could have nothing to point to and
    // numbers.at("--older-than") would throw. The 64 in the text of --library repeats
    // kLibraryInspected.
    static const std::vector<Option> all = {
        {"--root", "DIR", "the storage root", {}, 0, ""},
        {"--json", "", "output for scripts; failures as JSON on standard error", {}, 0, ""},
        {"--help", "", "this text, or a command's usage with 'vaultctl COMMAND --help'", {}, 0, ""},
        {"--version", "", "print the versions of vaultctl and of the library it runs on", {}, 0, ""},
        {"--show-secrets", "", "also print the stored hash and protected key", {"find"}, 0, ""},
        {"--library", "", "print the library's own statistics (they inspect at most 64 users)", {"stats"}, 0, ""},
        // No client derives a key with 0 iterations: a 0 is a slip.
        {"--kdf-iterations", "N", "KDF iteration count to store (register: 600000; passwd: the stored count)",
         {"register", "passwd"}, 4294967295u, "a whole number from 1 to 4294967295", {}, "", 1},
        {"--hash-file", "F", "file holding the master-password hash (\"-\": standard input)", {"register", "passwd"},
         0, "", {"register", "passwd"}},
        {"--key-file", "F", "file holding the protected key (\"-\": standard input)", {"register", "passwd"}, 0,
         "", {"register", "passwd"}},
        {"--yes", "", "confirm the deletion", {"delete-user"}, 0, "", {"delete-user"}, "--dry-run"},
        {"--trash", "", "list the trash instead of the live ciphers", {"ciphers"}, 0, ""},
        {"--all", "", "every user", {"purge-trash"}, 0, ""},
        {"--older-than", "DAYS", "erase what went to trash more than DAYS days ago", {"purge-trash"}, 100000,
         "a whole number of days up to 100000", {"purge-trash"}},
        {"--dry-run", "", "say what would go and change nothing", {"purge-trash", "delete-user"}, 0, ""},
        {"--quiet", "", "print nothing on success", {"purge-trash"}, 0, ""},
        {"--permanent", "", "erase the cipher instead of moving it to trash", {"cipher delete"}, 0, ""},
        {"--pretty", "", "indent the document", {"sync"}, 0, ""},
        {"--progress", "", "report files and bytes done on standard error (the default on a terminal)",
         {"backup", "restore"}, 0, ""},
        {"--owner", "ACCOUNT", "the account (name or uid) a new store is made for; needed as root",
         {"init", "restore"}, 0, ""},
        {"--remove-stale-temp", "MINUTES", "remove leftover temporary files older than that", {"check"},
         1000000000, "a whole number of minutes"},
    };
    return all;
}

const std::vector<Command> &commands() {
    // Each entry ties a command's name to its handler, so this table has to stand after them. The
    // two numbers are the fewest and the most operands; handlers index inv.operands without a
    // check of their own and rely on them. purge-trash takes 0 to 1 and settles the choice between
    // an id and --all itself. The fields are positional, so a new member of Command must not shift
    // them.
    static const std::vector<Command> all = {
        {"init", "", "create the store (the root, users/ and config.json) when missing", 0, 0, false, true,
         cmd_init, ""},
        {"stats", "", "count the users, ciphers, folder lists and bytes of the whole store", 0, 0, true, true,
         cmd_stats,
         "vaultctl counts every user itself, as check does. --library prints the library's\n"
         "own statistics as they are: they inspect the first 64 users only.\n"},
        {"refresh", "", "make every process on the store drop what its caches hold", 0, 0, true, true,
         cmd_refresh,
         "Run it after editing or restoring files by hand: a file rewritten in place\n"
         "moves no directory stamp, and the caches would go on serving what they hold.\n"},
        {"find", "EMAIL", "look a user up by e-mail (hash and key only with --show-secrets)", 1, 1, true, true,
         cmd_find, ""},
        {"register", "EMAIL", "register a user; hash and key are read from files, \"-\" for standard input", 1, 1,
         true, true, cmd_register,
         "One of --hash-file and --key-file may be \"-\" for standard input. One line end\n"
         "at the end of a file is dropped. Prints the new user id.\n"},
        {"profile", "USER_ID", "print a user's profile document (holds the hash and key)", 1, 1, true, false,
         cmd_profile, ""},
        {"folders", "USER_ID", "list a user's folders", 1, 1, true, true, cmd_folders, ""},
        {"folder save", "USER_ID JSON|-", "add or replace a folder", 2, 2, true, true, cmd_folder_save, ""},
        {"folder delete", "USER_ID FOLDER_ID", "remove a folder", 2, 2, true, true, cmd_folder_delete, ""},
        {"cipher save", "USER_ID JSON|-", "store a cipher document", 2, 2, true, true, cmd_cipher_save, ""},
        {"cipher get", "USER_ID CIPHER_ID", "print a live cipher document", 2, 2, true, false, cmd_cipher_get, ""},
        {"cipher delete", "USER_ID CIPHER_ID", "move a cipher to trash, or erase it with --permanent", 2, 2, true,
         true, cmd_cipher_delete, ""},
        {"cipher restore", "USER_ID CIPHER_ID", "move a cipher back from trash", 2, 2, true, true,
         cmd_cipher_restore, ""},
        {"sync", "USER_ID", "print a user's sync document (holds the hash and key)", 1, 1, true, false, cmd_sync,
         ""},
        {"check", "", "report the store's integrity; changes nothing unless asked to remove old temporary files",
         0, 0, false, true, cmd_check,
         "Exit status 0 only when the store is clean, 1 when problems were found.\n"},
        {"backup", "DEST", "copy the store into the new directory DEST with a manifest", 1, 1, true, true,
         cmd_backup,
         std::string("The users are listed under the store-wide registration lock, then each\n"
                     "is copied while holding its writer lock; DEST is then checked and\n"
                     "DEST/") + kManifestName + " lists each file's size and SHA-256.\n"},
        {"restore", "SOURCE", "check a backup against its manifest and copy it into an empty or new root", 1, 1,
         false, true, cmd_restore, ""},
        {"verify", "BACKUP", "check a backup against its manifest without restoring it", 1, 1, false, true,
         cmd_verify,
         "Every listed file must be there with its size and SHA-256, and nothing else.\n"
         "Exit status 0 only when the backup is whole, 1 when it does not match its\n"
         "manifest (the first difference is named), 2 when it cannot be read.\n",
         "", false},
        {"passwd", "USER_ID", "change a user's hash, KDF iteration count and protected key (read from files)", 1, 1,
         true, true, cmd_passwd,
         "One of --hash-file and --key-file may be \"-\" for standard input.\n"},
        {"set-email", "USER_ID EMAIL", "change a user's e-mail (exit 1 when another user has it)", 2, 2, true, true,
         cmd_set_email, ""},
        {"delete-user", "USER_ID", "delete a user with its folders, ciphers and trash (needs --yes)", 1, 1, true,
         true, cmd_delete_user, "--dry-run says what would go (the user and how many items) and changes nothing.\n",
         "delete-user: deleting a user and all its data needs --yes"},
        {"users", "", "list the users the lookup finds: id and e-mail", 0, 0, true, true, cmd_users, ""},
        {"ciphers", "USER_ID", "list a user's ciphers (or its trash): id, bytes, modification time", 1, 1, true,
         true, cmd_ciphers, "In trash the time is that of the move to trash.\n"},
        {"purge-trash", "[USER_ID]", "erase the trashed ciphers of a user (or of --all) older than --older-than",
         0, 1, true, true, cmd_purge_trash,
         "The age counts from the move to trash. --all goes through every user directory\n"
         "and prints only the users with purged ciphers, then the total. --dry-run lists\n"
         "what would go (user, cipher, time of the move to trash) and changes nothing.\n"},
        {"revision", "USER_ID", "print a user's revision (milliseconds; moves with every change)", 1, 1, true,
         true, cmd_revision, ""},
    };
    return all;
}

// The version vaultctl was built with and that of the library it loaded.
void print_version(bool json) {
    if (json)
        std::printf("{\"vaultctl\":%s,\"library\":%s}\n", json_str(VAULT_STORAGE_VERSION).c_str(),
                    json_str(vault_storage_version()).c_str());
    else
        std::printf("vaultctl %s (library %s)\n", VAULT_STORAGE_VERSION, vault_storage_version());
}

}  // namespace
}  // namespace vaultctl

// Hands the two tables and the version printer to run_cli, whose result is the exit status. Only
// an exception reaches the code after the try block.
int main(int argc, char **argv) {
    // Nothing ends the tool with an abort: a command that runs out of memory
    // (or meets any other exception) unwinds, its partial copies are removed
    // on the way, and it ends with exit 2 and a message.
    const char *what = nullptr;
    // Catching here also makes sure that the stack unwinds: for an exception that nobody catches,
    // C++ leaves it open whether destructors run before the program is terminated.
    try {
        return vaultctl::run_cli(argc, argv, vaultctl::options(), vaultctl::commands(), vaultctl::print_version);
    } catch (const std::bad_alloc &) {
        // Just a pointer to a literal is kept, so reporting the lack of memory needs no new
        // string.
        what = "out of memory";
    } catch (...) {
        what = "internal failure";
    }
    // Output already buffered goes out first, so that it stands before the message when both
    // streams end in the same place.
    std::fflush(stdout);
    // Both formats take the one %s. The text goes into the JSON unescaped, which holds because
    // what is one of the two literals above, neither with a quote or backslash.
    std::fprintf(stderr, vaultctl::json_errors() ? "{\"error\":\"%s\",\"code\":2}\n" : "vaultctl: %s\n", what);
    return vaultctl::kExitError;
}
