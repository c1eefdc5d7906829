#include "owners.h"
#include "check.h"

#include "common.h"
#include "vault_storage.h"

#include <yyjson.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <memory>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vaultctl {
namespace {

using vs::Doc;
// Every path of the store, relative to the root, from the layout the
// library uses.
namespace names = vs::names;
using names::in_dir;
using names::in_users;

// Parsed the way the library parses: strict JSON, no reader flags.
Doc parse_strict(const std::string &text) { return vs::parse(text.data(), text.size()); }

// Whole minutes, rounded down: 119 seconds give "1 minute old". A negative age, from a time stamp
// in the future, is shown as 0 minutes.
std::string minutes_old(int64_t secs) {
    int64_t m = secs < 0 ? 0 : secs / 60;
    return std::to_string(m) + (m == 1 ? " minute old" : " minutes old");
}

class Checker {
public:
    Checker(const std::string &root, const CheckOptions &opt, CheckReport &rep)
        : root_(root), dir_(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), opt_(opt), rep_(rep),
          now_(std::time(nullptr)) {}

    bool run(std::string &err) {
        // Everything below the root is reached through this descriptor, and
        // no link below it is followed.
        if (!dir_) {
            err = "no store at " + root_ + " (" + std::strerror(errno) + ")";
            return false;
        }
        std::vector<std::string> top, users;
        if (!list_below(dir_.get(), "", top, err)) {
            err = "cannot read " + root_ + " (" + err + ")";
            return false;
        }
        std::string users_dir = join(root_, std::string(names::kUsersDir));
        struct stat sb;
        const bool users_linked = stat_below(dir_.get(), std::string(names::kUsersDir), sb) && S_ISLNK(sb.st_mode);
        // A linked users directory is a problem of the store, reported below.
        if (!users_linked && !list_below(dir_.get(), std::string(names::kUsersDir), users, err)) {
            err = "no store at " + root_ + ": cannot read " + users_dir + " (" + err + ")";
            for (const auto &n : top)
                if (dead_inner_restore(n))
                    err += "; " + n + " is the staging copy of an interrupted restore, secrets included, which the "
                           "next restore into " + root_ + " removes";
            return false;
        }
        for (const auto &n : top)
            if (!odd_entry(n) && !temp_candidate("", n) && dead_inner_restore(n))
                add("restore_staging", n,
                    "leftover copy of an interrupted restore, secrets included; the next restore into an empty "
                    "root removes it");
        check_config();
        if (opt_.beside_root) {
            leftover_restores();
            leftover_backups();
        }
        if (odd_.count(std::string(names::kUsersDir))) return true;  // not followed
        for (const auto &n : users) {
            std::string rel = in_users(n);
            if (odd_entry(rel)) continue;
            if (n == vs::names::kLockFile || n == vs::names::kUsersStamp || n == vs::names::kRefreshStamp) {
                expected_file(rel);
                continue;
            }
            if (n == vs::names::kStoreDir) {
                store_leftovers();
                continue;
            }
            if (n[0] == '.') {
                if (!leftover_dir(n, temp_name(n), "temp_file", "leftover directory of an interrupted registration") &&
                    !leftover_dir(n, deleted_name(n), "deleted_user",
                                  "leftover directory of a deletion cut short (the user is deleted)"))
                    temp_candidate(std::string(names::kUsersDir), n);
                continue;
            }
            if (temp_candidate(std::string(names::kUsersDir), n)) continue;
            check_user(n);
        }
        report_duplicates();
        unusable_locks(users);
        return true;
    }

private:
    // A symbolic link or anything but a regular file or a directory, where
    // the library reads and writes: a link makes it serve or write files
    // outside the root, a FIFO hangs its readers. Reported, never followed.
    // A file over the limit is reported too and not read: no store holds
    // one, and backup refuses it.
    bool odd_entry(const std::string &rel) {
        struct stat sb;
        if (!stat_below(dir_.get(), rel, sb)) return false;
        if (S_ISLNK(sb.st_mode)) {
            std::string target = link_below(dir_.get(), rel);
            add("symlink", rel, "is a symbolic link" + (target.empty() ? "" : " to " + target));
        } else if (!S_ISREG(sb.st_mode) && !S_ISDIR(sb.st_mode)) {
            add("not_regular", rel, "is " + file_kind(sb.st_mode) + ", not a regular file or directory");
        } else if (S_ISREG(sb.st_mode) && static_cast<uint64_t>(sb.st_size) > kFileLimit) {
            add("too_large", rel, "is " + over_limit(static_cast<uint64_t>(sb.st_size)) + "; not read");
        } else {
            return false;
        }
        odd_.insert(rel);
        return true;
    }

    // What a killed restore leaves beside the root it was restoring: a whole
    // copy of a backup, secrets included. Its process is gone.
    void leftover_restores() {
        // Reported but not removed here, whatever the age limit says. The path starts with "../"
        // because the directory lies next to the root and not in it.
        for (const DeadStage &d : dead_restore_stages(parent_of(root_))) {
            add("restore_staging", "../" + d.entry,
                "leftover copy of an interrupted restore into " + d.root_name +
                    ", secrets included; the next restore into " + d.root_name + " removes it");
        }
    }

    // What a killed backup left beside the root: a partial copy, secrets
    // included, that nothing will finish. Removed, since nothing else would.
    void leftover_backups() {
        for (const Removal &r : remove_dead_backup_partials(parent_of(root_), "")) {
            const std::string rel = "../" + r.stage.entry,
                              what = "partial copy of an interrupted backup to " + r.stage.root_name +
                                     ", secrets included";
            if (r.error.empty())
                rep_.removed.push_back(Problem{"backup_partial", rel, what, -1});
            else
                add("backup_partial", rel, what + ", cannot be removed (" + r.error + ")");
        }
    }

    // A restore's staging directory inside the root whose process is gone.
    bool dead_inner_restore(const std::string &name) const {
        long pid = 0;
        struct stat sb;
        return inner_restore_staging(name, pid) && !process_running(pid) && stat_below(dir_.get(), name, sb) &&
               S_ISDIR(sb.st_mode);
    }

    // Lock files the store's owner (check runs as that account) cannot open
    // and lock the way the library does: every write of that user, or every
    // registration, fails until it is fixed. One held by a writer is fine.
    void unusable_locks(const std::vector<std::string> &users) {
        std::vector<std::string> locks = {in_users(names::kLockFile)};
        for (const auto &n : users) {
            struct stat dir;
            if (id_safe(n) && !odd_.count(in_users(n)) && stat_below(dir_.get(), in_users(n), dir) &&
                S_ISDIR(dir.st_mode))
                locks.push_back(in_dir(in_users(n), names::kLockFile));
        }
        for (const auto &rel : locks) {
            if (odd_.count(rel)) continue;
            int fd = open_file_below(dir_.get(), rel);
            if (fd < 0) {
                if (errno != ENOENT)
                    add("lock_unusable", rel,
                        "the store's owner cannot open it (" + std::string(std::strerror(errno)) +
                            "); every write that takes this lock fails until it is fixed");
                continue;
            }
            struct stat sb;
            const bool regular = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
            int rc = regular ? flock(fd, LOCK_SH | LOCK_NB) : 0;
            const int e = errno;
            close(fd);  // releases the lock
            if (regular && rc != 0 && e != EWOULDBLOCK) {
                add("lock_unusable", rel,
                    "the store's owner cannot lock it (" + std::string(std::strerror(e)) +
                        "); every write that takes this lock fails until it is fixed");
                continue;
            }
            // The library refuses a second name of a file that its directory's
            // owner does not own (a planted hard link).
            struct stat holder;
            if (regular && sb.st_nlink > 1 && stat_below(dir_.get(), rel.substr(0, rel.rfind('/')), holder) &&
                holder.st_uid != sb.st_uid)
                add("lock_unusable", rel,
                    "it is a hard link to a file its directory's owner does not own (" +
                        std::string(std::strerror(EMLINK)) + "); every write that takes this lock fails until it "
                        "is fixed");
        }
    }

    // The lock and stamp files the library keeps: regular files.
    void expected_file(const std::string &rel) {
        struct stat sb;
        if (stat_below(dir_.get(), rel, sb) && !S_ISREG(sb.st_mode))
            add("not_regular", rel, "is not a regular file");
    }

    // config.json is written once at the first start and must stay a JSON object.
    void check_config() {
        if (odd_.count(std::string(names::kConfigFile))) return;
        struct stat sb;
        if (!stat_below(dir_.get(), std::string(names::kConfigFile), sb)) {
            add("no_config", std::string(names::kConfigFile), "missing");
            return;
        }
        Doc doc = load(std::string(names::kConfigFile), "corrupt_config");
        if (doc && !yyjson_is_obj(yyjson_doc_get_root(doc.get())))
            add("corrupt_config", std::string(names::kConfigFile), "is not a JSON object");
    }

    // An age of -1 means that none applies. Callers that have one set it on the last problem right
    // after this call, before anything else is added.
    void add(const std::string &kind, const std::string &path, const std::string &msg) {
        rep_.problems.push_back(Problem{kind, path, msg, -1});
    }

    // A leftover temporary file of the atomic write: reported with its age,
    // or removed when it is old enough and removal was asked for.
    bool temp_candidate(const std::string &dir_rel, const std::string &name) {
        if (!temp_name(name)) return false;
        std::string rel = dir_rel.empty() ? name : dir_rel + "/" + name;
        struct stat sb;
        if (!stat_below(dir_.get(), rel, sb) || !S_ISREG(sb.st_mode)) return false;
        int64_t age = static_cast<int64_t>(now_) - static_cast<int64_t>(sb.st_mtime);
        if (opt_.remove_older_than >= 0 && age > opt_.remove_older_than) {
            std::string err;
            if (remove_below(dir_.get(), rel, err)) {
                rep_.removed.push_back(Problem{"temp_file", rel, minutes_old(age), age});
                return true;
            }
            add("temp_file", rel, std::string("leftover temporary file, ") + minutes_old(age) +
                                      ", cannot be removed (" + err + ")");
            rep_.problems.back().age = age;
            return true;
        }
        add("temp_file", rel, "leftover temporary file, " + minutes_old(age));
        rep_.problems.back().age = age;
        return true;
    }

    // The hidden directories in users that nobody reads: the one a
    // registration killed midway built the user in (".<first 8 characters
    // of the id>.tmp.<seconds>"), and the one a deletion moved a user to and
    // had not removed yet (".<id>.deleted.<seconds>"). Reported with their
    // age, or removed with their contents when old enough. False when name
    // is neither.
    bool leftover_dir(const std::string &name, bool matches, const char *kind, const std::string &label) {
        if (!matches) return false;
        std::string rel = in_users(name);
        struct stat sb;
        if (!stat_below(dir_.get(), rel, sb) || !S_ISDIR(sb.st_mode)) return false;
        int64_t age = static_cast<int64_t>(now_) - static_cast<int64_t>(sb.st_mtime);
        const std::string what = label + ", " + minutes_old(age);
        if (opt_.remove_older_than >= 0 && age > opt_.remove_older_than) {
            std::string err;
            if (remove_below(dir_.get(), rel, err)) {
                rep_.removed.push_back(Problem{kind, rel, minutes_old(age), age});
                return true;
            }
            add(kind, rel, what + ", cannot be removed (" + err + ")");
        } else {
            add(kind, rel, what);
        }
        rep_.problems.back().age = age;
        return true;
    }

    // The library's own directory users/.store: what registrations killed
    // midway built in store/new, and what deletions cut short moved to
    // store/gone, each as the same leftovers in users/ itself. Its e-mail
    // index is derived and rebuilt by the library, and is not checked.
    void store_leftovers() {
        for (const std::string_view sub : {names::kStagingDir, names::kDeletedDir}) {
            std::vector<std::string> found;
            std::string err;
            if (!list_below(dir_.get(), in_users(sub), found, err)) continue;
            for (const auto &n : found) {
                const std::string name = std::string(sub) + "/" + n;
                if (sub == names::kStagingDir)
                    leftover_dir(name, temp_name(n), "temp_file", "leftover directory of an interrupted registration");
                else
                    leftover_dir(name, deleted_name(n), "deleted_user",
                                 "leftover directory of a deletion cut short (the user is deleted)");
            }
        }
    }

    // Reads and parses a file; records why not under `kind`.
    Doc load(const std::string &rel, const std::string &kind) {
        std::string text, err;
        if (!read_below(dir_.get(), rel, text, err)) {
            add(kind, rel, "cannot be read (" + err + ")");
            return nullptr;
        }
        Doc doc = parse_strict(text);
        if (!doc) add(kind, rel, "does not parse as JSON");
        return doc;
    }

    void check_user(const std::string &name) {
        std::string rel = in_users(name);
        struct stat sb;
        if (!stat_below(dir_.get(), rel, sb) || !S_ISDIR(sb.st_mode)) {
            add("not_a_directory", rel, "not a user directory");
            return;
        }
        ++rep_.users;
        if (!id_safe(name)) add("unsafe_name", rel, "directory name is not a safe identifier");

        std::vector<std::string> entries;
        std::string err;
        if (!list_below(dir_.get(), rel, entries, err)) {
            add("unreadable", rel, "cannot be read (" + err + ")");
            return;
        }
        for (const auto &n : entries) {
            if (odd_entry(rel + "/" + n)) continue;
            if (n == vs::names::kLockFile) expected_file(rel + "/" + n);
            temp_candidate(rel, n);
        }

        if (!odd_.count(in_dir(rel, names::kProfileFile))) check_profile(rel, name);
        if (!odd_.count(in_dir(rel, names::kFoldersFile))) check_folders(rel);
        if (!odd_.count(in_dir(rel, names::kCiphersDir))) check_ciphers(rel, names::kCiphersDir, rep_.ciphers, &rep_.bytes);
        if (!odd_.count(in_dir(rel, names::kTrashDir))) check_ciphers(rel, names::kTrashDir, rep_.trashed, nullptr);
    }

    void check_profile(const std::string &dir, const std::string &name) {
        std::string rel = in_dir(dir, names::kProfileFile);
        struct stat sb;
        if (!stat_below(dir_.get(), rel, sb)) {
            add("no_profile", dir, "no " VS_PROFILE_FILE);
            return;
        }
        Doc doc = load(rel, "corrupt_profile");
        if (!doc) return;
        yyjson_val *root = yyjson_doc_get_root(doc.get());
        if (!yyjson_is_obj(root)) {
            add("corrupt_profile", rel, "is not a JSON object");
            return;
        }
        yyjson_val *stamp = yyjson_obj_get(root, "securityStamp");
        if (!yyjson_is_str(stamp))
            add("stamp_mismatch", rel, "has no securityStamp string");
        else if (std::string(yyjson_get_str(stamp), yyjson_get_len(stamp)) != name)
            add("stamp_mismatch", rel,
                "securityStamp \"" + std::string(yyjson_get_str(stamp), yyjson_get_len(stamp)) + "\"" +
                    " differs from the directory name");
        yyjson_val *email = yyjson_obj_get(root, "email");
        if (!yyjson_is_str(email) || yyjson_get_len(email) == 0) {
            add("no_email", rel, "has no e-mail");
            return;
        }
        emails_.push_back({yyjson_get_str(email), name});
    }

    void check_folders(const std::string &dir) {
        std::string rel = in_dir(dir, names::kFoldersFile);
        struct stat sb;
        if (!stat_below(dir_.get(), rel, sb)) {
            add("no_folders", dir, "no " VS_FOLDERS_FILE);
            return;
        }
        ++rep_.folder_lists;
        rep_.bytes += sb.st_size;
        Doc doc = load(rel, "corrupt_folders");
        if (doc && !yyjson_is_arr(yyjson_doc_get_root(doc.get())))
            add("corrupt_folders", rel, "is not a JSON array");
    }

    void check_ciphers(const std::string &dir, std::string_view sub, long &count, int64_t *bytes) {
        std::string rel = in_dir(dir, sub);
        std::vector<std::string> entries;
        std::string err;
        struct stat sb;
        if (!stat_below(dir_.get(), rel, sb) || !S_ISDIR(sb.st_mode)) {
            add("no_directory", dir, "no " + std::string(sub) + " directory");
            return;
        }
        if (!list_below(dir_.get(), rel, entries, err)) {
            add("unreadable", rel, "cannot be read (" + err + ")");
            return;
        }
        for (const auto &n : entries) {
            std::string file = rel + "/" + n;
            if (odd_entry(file)) continue;
            if (n[0] == '.') continue;
            if (temp_candidate(rel, n)) continue;
            bool json = n.size() > 5 && n.compare(n.size() - 5, 5, names::kJsonSuffix) == 0;
            if (!json || !id_safe(std::string_view(n).substr(0, n.size() - 5))) {
                add("unsafe_name", file, "name is not a safe identifier followed by \".json\"");
                continue;
            }
            if (!stat_below(dir_.get(), file, sb) || !S_ISREG(sb.st_mode)) {
                add("corrupt_cipher", file, "is not a regular file");
                continue;
            }
            ++count;
            if (bytes) *bytes += sb.st_size;
            Doc doc = load(file, "corrupt_cipher");
            // The file is named after the "id" it was saved under; another
            // "id" inside means the file was renamed or edited by hand.
            yyjson_val *id = doc ? yyjson_obj_get(yyjson_doc_get_root(doc.get()), "id") : nullptr;
            std::string stem = n.substr(0, n.size() - 5);
            if (yyjson_is_str(id) && std::string(yyjson_get_str(id), yyjson_get_len(id)) != stem)
                add("id_mismatch", file,
                    "\"id\" \"" + std::string(yyjson_get_str(id), yyjson_get_len(id)) + "\" differs from the file name");
        }
    }

    // E-mails compare the way the lookup compares them.
    void report_duplicates() {
        std::vector<bool> done(emails_.size(), false);
        for (std::size_t i = 0; i < emails_.size(); ++i) {
            if (done[i]) continue;
            std::string who = in_users(emails_[i].second);
            int n = 1;
            for (std::size_t j = i + 1; j < emails_.size(); ++j) {
                if (done[j] || !vs_email_equal(emails_[i].first.c_str(), emails_[j].first.c_str()))
                    continue;
                done[j] = true;
                who += ", " + in_users(emails_[j].second);
                ++n;
            }
            if (n > 1)
                add("duplicate_email", std::string(names::kUsersDir),
                    "e-mail \"" + emails_[i].first + "\" is registered " + std::to_string(n) +
                        " times: " + who);
        }
    }

    const std::string &root_;
    vs::Fd dir_;  // the root
    const CheckOptions &opt_;
    CheckReport &rep_;
    std::time_t now_;
    // In the order in which the users were checked, which is also the order in which a duplicate's
    // directories are named.
    std::vector<std::pair<std::string, std::string>> emails_;  // e-mail, user directory
    std::set<std::string> odd_;  // entries reported as links or special files
};

std::string problem_json(const Problem &p) {
    std::string s = "{\"kind\":" + json_str(p.kind) + ",\"path\":" + json_str(p.path) +
                    ",\"message\":" + json_str(p.message);
    // Left out when no age applies, and also when a time stamp in the future made the age
    // negative.
    if (p.age >= 0) s += ",\"age_seconds\":" + std::to_string(p.age);
    return s + "}";
}

}  // namespace

bool check_store(const std::string &root, const CheckOptions &opt, CheckReport &rep,
                 std::string &err) {
    // Starts from an empty report, so results of an earlier check do not mix with this one.
    rep = CheckReport{};
    Checker c(root, opt, rep);
    return c.run(err);
}

bool count_store(const std::string &root, CheckReport &rep, std::string &err) {
    CheckOptions opt;
    opt.beside_root = false;
    return check_store(root, opt, rep, err);
}

std::string format_report(const CheckReport &rep, bool json) {
    // One line, ended by a line feed. do_backup cuts off that last character to embed the object
    // in its own output, so nothing may follow it.
    if (json) {
        std::string s = "{\"users\":" + std::to_string(rep.users) +
                        ",\"ciphers\":" + std::to_string(rep.ciphers) +
                        ",\"trash\":" + std::to_string(rep.trashed) + ",\"problems\":[";
        for (std::size_t i = 0; i < rep.problems.size(); ++i) {
            // Puts the comma in front of each element but the first, so an empty list stays "[]".
            if (i) s += ',';
            s += problem_json(rep.problems[i]);
        }
        s += "],\"removed\":[";
        for (std::size_t i = 0; i < rep.removed.size(); ++i) {
            if (i) s += ',';
            s += problem_json(rep.removed[i]);
        }
        return s + "],\"clean\":" + (rep.clean() ? "true" : "false") + "}\n";
    }
    std::string s;
    // Paths and messages carry names and texts from the store: escaped.
    for (const auto &p : rep.problems) s += shown(p.path) + ": " + shown(p.message) + "\n";
    for (const auto &p : rep.removed) s += "removed " + shown(p.path) + ": " + shown(p.message) + "\n";
    s += "summary: " + std::to_string(rep.users) + (rep.users == 1 ? " user, " : " users, ") +
         std::to_string(rep.ciphers) + (rep.ciphers == 1 ? " cipher, " : " ciphers, ") +
         std::to_string(rep.trashed) + " in trash; ";
    if (rep.clean())
        s += "clean";
    else
        s += std::to_string(rep.problems.size()) +
             (rep.problems.size() == 1 ? " problem" : " problems");
    // Mentioned only when something was removed; a check without removals ends its summary with
    // the problem count or "clean".
    if (!rep.removed.empty())
        s += "; removed " + std::to_string(rep.removed.size()) +
             (rep.removed.size() == 1 ? " temporary file" : " temporary files");
    return s + "\n";
}

}  // namespace vaultctl
