#include "backup.h"

#include "check.h"
#include "common.h"
#include "owners.h"
#include "sha256.h"
#include "vault_storage.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <algorithm>
#include <dirent.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

namespace vaultctl {
namespace {

namespace fs = std::filesystem;

struct Entry {
    bool dir = false;
    std::string path;  // relative to the backup directory, "/"-separated
    uint64_t size = 0;
    std::string sha256;
};

// A failure that ends the command; the text follows "vaultctl: ".
struct Failure {
    std::string text;
};

[[noreturn]] void fail(std::string text) { throw Failure{std::move(text)}; }

// Paths in the manifest are escaped so that every entry stays on one line.
std::string escape_path(const std::string &p) {
    std::string out;
    for (char c : p) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    return out;
}

bool unescape_path(const std::string &in, std::string &out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        if (++i == in.size()) return false;
        if (in[i] == '\\')
            out += '\\';
        else if (in[i] == 'n')
            out += '\n';
        else
            return false;
    }
    return true;
}

std::string strip_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

std::string manifest_text(const std::vector<Entry> &entries) {
    std::string s = "vaultctl backup 1\n";
    for (const auto &e : entries) {
        if (e.dir)
            s += "dir " + escape_path(e.path) + "\n";
        else
            s += "file " + e.sha256 + " " + std::to_string(e.size) + " " + escape_path(e.path) + "\n";
    }
    return s + "end " + std::to_string(entries.size()) + "\n";
}

bool is_hex64(const std::string &s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Parses a manifest; the message names the first line that is wrong.
std::vector<Entry> parse_manifest(const std::string &text) {
    std::vector<Entry> out;
    std::size_t pos = 0;
    int line_no = 0;
    bool ended = false;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        if (nl == std::string::npos) fail("restore: manifest damaged: line " + std::to_string(line_no + 1) + " is cut short");
        std::string line = text.substr(pos, nl - pos);
        pos = nl + 1;
        ++line_no;
        std::string bad = "restore: manifest damaged: line " + std::to_string(line_no);
        if (ended) fail(bad + " follows the end line");
        if (line_no == 1) {
            if (line != "vaultctl backup 1") fail(bad + " is not a vaultctl backup header");
            continue;
        }
        Entry e;
        if (line.rfind("dir ", 0) == 0) {
            e.dir = true;
            if (!unescape_path(line.substr(4), e.path)) fail(bad + " has a bad path");
        } else if (line.rfind("file ", 0) == 0) {
            std::size_t a = 5, b = line.find(' ', a), c = b == std::string::npos ? b : line.find(' ', b + 1);
            if (c == std::string::npos) fail(bad + " is not a file entry");
            e.sha256 = line.substr(a, b - a);
            std::string size = line.substr(b + 1, c - b - 1);
            if (!is_hex64(e.sha256)) fail(bad + " has a bad SHA-256");
            if (size.empty() || size.size() > 19 || size.find_first_not_of("0123456789") != std::string::npos)
                fail(bad + " has a bad size");
            e.size = std::strtoull(size.c_str(), nullptr, 10);
            if (!unescape_path(line.substr(c + 1), e.path)) fail(bad + " has a bad path");
        } else if (line.rfind("end ", 0) == 0) {
            if (line.substr(4) != std::to_string(out.size()))
                fail(bad + ": the manifest lists " + std::to_string(out.size()) +
                     " entries, its end line says " + line.substr(4));
            ended = true;
            continue;
        } else {
            fail(bad + " is not a manifest entry");
        }
        // Every path stays inside the backup: no empty, ".", ".." or absolute parts.
        if (e.path.empty() || e.path[0] == '/') fail(bad + " has a bad path");
        for (std::size_t s = 0; s <= e.path.size();) {
            std::size_t t = e.path.find('/', s);
            if (t == std::string::npos) t = e.path.size();
            std::string part = e.path.substr(s, t - s);
            if (part.empty() || part == "." || part == "..") fail(bad + " has a bad path");
            s = t + 1;
        }
        if (e.path == kManifestName) fail(bad + " lists the manifest itself");
        out.push_back(std::move(e));
    }
    if (!ended) fail("restore: manifest damaged: no end line");
    return out;
}

// ---- Copying ------------------------------------------------------------------

class Copier {
public:
    Copier(std::string from, std::string to) : from_(std::move(from)), to_(std::move(to)) {}

    void report_to(Progress *p) { progress_ = p; }

    // Files and bytes that copy_entry(rel) would copy now, for the progress
    // totals; read without locks, so only an estimate.
    void measure(const std::string &rel, uint64_t &files, uint64_t &bytes) const {
        struct stat sb;
        std::string src = join(from_, rel);
        if (stat(src.c_str(), &sb) != 0) return;
        if (S_ISREG(sb.st_mode)) {
            ++files;
            bytes += static_cast<uint64_t>(sb.st_size);
            return;
        }
        if (!S_ISDIR(sb.st_mode) || lstat(src.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return;
        std::vector<std::string> names;
        std::string err;
        if (!list_dir(src, names, err)) return;
        for (const auto &n : names)
            if (n[0] != '.' && !temp_name(n)) measure(rel + "/" + n, files, bytes);
    }

    void make_dir(const std::string &rel) {
        std::string path = join(to_, rel);
        if (mkdir(path.c_str(), 0700) != 0)
            fail("cannot create " + path + " (" + std::strerror(errno) + ")");
        entries_.push_back(Entry{true, rel, 0, {}});
        dirs_.push_back(path);
    }

    void copy_file(const std::string &rel) {
        std::string src = join(from_, rel), dst = join(to_, rel), bytes, err;
        if (!read_whole(src, bytes, err)) fail("cannot read " + src + " (" + err + ")");
        if (!write_new_file(dst, bytes, err)) fail("cannot write " + dst + " (" + err + ")");
        entries_.push_back(Entry{false, rel, bytes.size(), sha256_hex(bytes.data(), bytes.size())});
        bytes_ += bytes.size();
        ++files_;
        if (progress_) progress_->file_done(bytes.size());
    }

    // Copies a directory tree: directories and regular files (links are
    // followed); names starting with "." and leftover temporary files are no
    // data and stay behind.
    void copy_tree(const std::string &rel) {
        make_dir(rel);
        std::vector<std::string> names;
        std::string err, src = join(from_, rel);
        if (!list_dir(src, names, err)) fail("cannot read " + src + " (" + err + ")");
        for (const auto &n : names) {
            if (n[0] == '.') continue;
            if (temp_name(n)) {
                ++skipped_;
                continue;
            }
            copy_entry(rel + "/" + n);
        }
    }

    void copy_entry(const std::string &rel) {
        struct stat sb;
        std::string src = join(from_, rel);
        if (lstat(src.c_str(), &sb) != 0) {
            if (errno == ENOENT) return;  // gone since the listing
            fail("cannot read " + src + " (" + std::strerror(errno) + ")");
        }
        // A link to a file is copied as that file's bytes, the way the
        // library reads through it; links to directories are not followed,
        // so that no loop can make the copy endless.
        bool link = S_ISLNK(sb.st_mode);
        if (link && stat(src.c_str(), &sb) != 0) sb.st_mode = 0;
        if (S_ISDIR(sb.st_mode) && !link)
            copy_tree(rel);
        else if (S_ISREG(sb.st_mode))
            copy_file(rel);
        else
            report_warning("backup: skipped " + src + " (not a file or directory)");
    }

    void sync_all() {
        for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) sync_dir(*it);
        sync_dir(to_);
    }

    const std::vector<Entry> &entries() const { return entries_; }
    uint64_t bytes() const { return bytes_; }
    long files() const { return files_; }
    long skipped() const { return skipped_; }

private:
    std::string from_, to_;
    std::vector<Entry> entries_;
    std::vector<std::string> dirs_;
    Progress *progress_ = nullptr;
    uint64_t bytes_ = 0;
    long files_ = 0;
    long skipped_ = 0;
};

// Holds the library's store-wide registration lock: no user appears or
// half-appears while it is held.
class RegistrationLock {
public:
    RegistrationLock() {
        if (vault_storage_lock_registrations() != 0) fail(std::string("backup: ") + vault_storage_last_error());
    }
    ~RegistrationLock() { vault_storage_unlock_registrations(); }
    RegistrationLock(const RegistrationLock &) = delete;
    RegistrationLock &operator=(const RegistrationLock &) = delete;
};

// Holds one user's writer lock for the time of its copy.
class UserLock {
public:
    explicit UserLock(const std::string &id) : id_(id) {
        int rc = vault_user_lock(id.c_str());
        if (rc < 0) fail(std::string("backup: ") + vault_storage_last_error());
        held_ = rc == 0;
    }
    ~UserLock() {
        if (held_) vault_user_unlock(id_.c_str());
    }
    UserLock(const UserLock &) = delete;
    UserLock &operator=(const UserLock &) = delete;

private:
    std::string id_;
    bool held_ = false;
};

bool inside(const std::string &path, const std::string &dir) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    fs::path d = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    if (ec) return false;
    std::string ps = p.string(), ds = d.string();
    if (!ds.empty() && ds.back() != '/') ds += '/';
    return (ps + "/").compare(0, ds.size(), ds) == 0;
}

int do_backup(const std::string &root, const std::string &dest_in, bool json, bool progress) {
    const std::string dest = strip_slashes(dest_in);
    struct stat sb;
    if (lstat(dest.c_str(), &sb) == 0)
        fail("backup: " + dest + " already exists; a backup goes into a new directory");
    std::string users = join(root, "users");
    if (stat(users.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        fail("backup: no store at " + root);
    if (inside(dest, root)) fail("backup: " + dest + " lies inside the store " + root);
    if (mkdir(dest.c_str(), 0700) != 0) {
        if (errno == EEXIST) fail("backup: " + dest + " already exists; a backup goes into a new directory");
        fail("backup: cannot create " + dest + " (" + std::strerror(errno) + ")");
    }

    Copier copy(root, dest);
    try {
        std::string cfg = join(root, "config.json");
        bool with_config = stat(cfg.c_str(), &sb) == 0 && S_ISREG(sb.st_mode);
        // The users are those of one moment: registrations wait only while
        // the list is read, never for the copy.
        std::vector<std::string> names;
        {
            RegistrationLock reg;
            std::string err;
            if (!list_dir(users, names, err)) fail("backup: cannot read " + users + " (" + err + ")");
        }
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string &n) { return n[0] == '.' || temp_name(n); }),
                    names.end());
        uint64_t files_total = with_config ? 1 : 0, bytes_total = with_config ? static_cast<uint64_t>(sb.st_size) : 0;
        // The totals are for the progress report only.
        if (progress)
            for (const auto &n : names) copy.measure("users/" + n, files_total, bytes_total);
        Progress meter("backup", progress, files_total, bytes_total);
        copy.report_to(&meter);
        if (with_config) copy.copy_file("config.json");
        copy.make_dir("users");
        for (const auto &n : names) {
            std::string rel = "users/" + n;
            if (!id_safe(n)) {
                // No writer of the library can touch a directory of this
                // name, so there is nothing to lock.
                copy.copy_entry(rel);
                continue;
            }
            // Without a user directory (a stray file, or gone meanwhile) there
            // is no lock to take and the entry is copied as it is.
            UserLock lock(n);
            copy.copy_entry(rel);
        }
        copy.sync_all();
        meter.finish();
    } catch (const Failure &f) {
        std::error_code ec;
        fs::remove_all(dest, ec);
        throw Failure{f.text.rfind("backup: ", 0) == 0 ? f.text : "backup: " + f.text};
    }

    CheckReport rep;
    std::string err;
    CheckOptions only_the_copy;
    only_the_copy.beside_root = false;
    if (!check_store(dest, only_the_copy, rep, err)) {
        std::error_code ec;
        fs::remove_all(dest, ec);
        fail("backup: check of the copy failed: " + err);
    }
    std::string manifest = join(dest, kManifestName);
    if (!write_new_file(manifest, manifest_text(copy.entries()), err)) {
        std::error_code ec;
        fs::remove_all(dest, ec);
        fail("backup: cannot write " + manifest + " (" + err + ")");
    }
    sync_dir(dest);
    sync_dir(parent_of(dest));  // the entry of DEST itself

    if (json) {
        std::string report = format_report(rep, true);
        report.pop_back();  // its newline
        std::printf("{\"dest\":%s,\"files\":%ld,\"bytes\":%llu,\"skipped_temp_files\":%ld,"
                    "\"manifest\":%s,\"check\":%s}\n",
                    json_str(dest).c_str(), copy.files(),
                    static_cast<unsigned long long>(copy.bytes()), copy.skipped(),
                    json_str(manifest).c_str(), report.c_str());
    } else {
        std::fputs(format_report(rep, false).c_str(), stdout);
        std::printf("backup: %ld files, %llu bytes copied to %s", copy.files(),
                    static_cast<unsigned long long>(copy.bytes()), shown(dest).c_str());
        if (copy.skipped())
            std::printf(" (%ld leftover temporary %s left out)", copy.skipped(),
                        copy.skipped() == 1 ? "file" : "files");
        std::printf("; manifest %s\n", shown(manifest).c_str());
    }
    if (!rep.clean()) {
        return report_error("backup: the copy does not check clean (" + std::to_string(rep.problems.size()) +
                                (rep.problems.size() == 1 ? " problem)" : " problems)"),
                            kExitNotFound);
    }
    return kExitOk;
}

// Reads a file of the backup and tests it against its manifest entry.
std::string verified_bytes(const std::string &source, const Entry &e) {
    std::string path = join(source, e.path), bytes, err;
    if (!read_own_file(path, bytes, err))
        fail("restore: backup does not match its manifest: " + e.path + " cannot be read (" + err + ")");
    if (bytes.size() != e.size)
        fail("restore: backup does not match its manifest: " + e.path + " has " +
             std::to_string(bytes.size()) + " bytes, the manifest says " + std::to_string(e.size));
    if (sha256_hex(bytes.data(), bytes.size()) != e.sha256)
        fail("restore: backup does not match its manifest: " + e.path + " has another SHA-256");
    return bytes;
}

// Everything in the backup directory besides the manifest, by relative path:
// true for directories.
void walk(const std::string &base, const std::string &rel, std::map<std::string, bool> &out) {
    std::vector<std::string> names;
    std::string err, dir = rel.empty() ? base : join(base, rel);
    if (!list_dir(dir, names, err)) fail("restore: cannot read " + dir + " (" + err + ")");
    for (const auto &n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        if (rel.empty() && n == kManifestName) continue;
        struct stat sb;
        if (lstat(join(base, r).c_str(), &sb) != 0)
            fail("restore: cannot read " + join(base, r) + " (" + std::strerror(errno) + ")");
        // A backup comes from anywhere: a link would make the restore copy
        // what it points at, a FIFO would hang it. Only the files and
        // directories themselves are taken.
        if (!S_ISDIR(sb.st_mode) && !S_ISREG(sb.st_mode))
            fail("restore: refused: " + r + " in the backup is " + file_kind(sb.st_mode) +
                 "; a backup holds only regular files and directories");
        if (S_ISREG(sb.st_mode) && sb.st_nlink > 1)
            fail("restore: refused: " + r + " in the backup is a hard link (" + std::to_string(sb.st_nlink) +
                 " names); a backup holds only files of one name");
        bool is_dir = S_ISDIR(sb.st_mode);
        out[r] = is_dir;
        if (is_dir) walk(base, r, out);
    }
}

void verify(const std::string &source, const std::vector<Entry> &entries) {
    std::map<std::string, bool> present;
    walk(source, "", present);
    for (const auto &e : entries) {
        auto it = present.find(e.path);
        if (it == present.end())
            fail("restore: backup does not match its manifest: " + e.path + " is missing");
        if (it->second != e.dir)
            fail("restore: backup does not match its manifest: " + e.path + " is not a " +
                 (e.dir ? "directory" : "file"));
        if (!e.dir) verified_bytes(source, e);
        present.erase(it);
    }
    if (!present.empty())
        fail("restore: backup does not match its manifest: " + present.begin()->first +
             " is not in the manifest");
}

// A restore that was killed leaves its staging directory, a whole copy of
// the backup's secrets, beside the root; the next restore into that root
// removes it (unless its process still runs).
void remove_leftover_stages(const std::string &parent, const std::string &root_name) {
    for (const DeadStage &d : dead_restore_stages(parent)) {
        if (d.root_name != root_name) continue;
        std::string path = join(parent, d.entry);
        std::error_code ec;
        fs::remove_all(path, ec);
        if (ec)
            report_warning("restore: cannot remove " + path + ", the staging copy of an interrupted restore (" +
                           ec.message() + ")");
        else
            report_warning("restore: removed " + path + ", the staging copy of an interrupted restore");
    }
}

// ---- Writing a restore through descriptors ------------------------------------
// Every entry of a restore is made relative to a directory descriptor and
// opened without following a link, so that neither a swapped directory nor a
// planted link can send a write anywhere else.

// Deepest tree the removal goes into: a store is four levels deep.
constexpr int kMaxRemoveDepth = 16;

Descriptor dir_at(int dirfd, const std::string &name, int mode = O_PATH) {
    return Descriptor(openat(dirfd, name.c_str(), mode | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The directory that holds rel (a checked manifest path) under base.
Descriptor holder_of(int base, const std::string &rel, std::string &leaf, const std::string &shown_base) {
    Descriptor dir(fcntl(base, F_DUPFD_CLOEXEC, 0));
    std::size_t s = 0;
    for (std::size_t t; (t = rel.find('/', s)) != std::string::npos; s = t + 1) {
        dir = dir_at(dir.get(), rel.substr(s, t - s));
        if (!dir)
            fail("restore: cannot open " + join(shown_base, rel.substr(0, t)) + " (" + std::strerror(errno) + ")");
    }
    leaf = rel.substr(s);
    return dir;
}

bool list_at(int dirfd, std::vector<std::string> &names, std::string &err) {
    Descriptor rd(openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    vs::Dir d(rd ? fdopendir(rd.get()) : nullptr);
    if (!d) {
        err = std::strerror(errno);
        return false;
    }
    rd.release();  // the stream owns it now
    names.clear();
    errno = 0;
    while (struct dirent *e = readdir(d.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    if (errno != 0) {
        err = std::strerror(errno);
        return false;
    }
    std::sort(names.begin(), names.end());
    return true;
}

void write_new_at(int dirfd, const std::string &name, std::string_view bytes, const std::string &shown) {
    Descriptor fd(openat(dirfd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) fail("restore: cannot write " + shown + " (" + std::strerror(errno) + ")");
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("restore: cannot write " + shown + " (" + std::strerror(errno) + ")");
        done += static_cast<std::size_t>(n);
    }
    if (fsync(fd.get()) != 0 || close(fd.release()) != 0)
        fail("restore: cannot write " + shown + " (" + std::strerror(errno) + ")");
}

void sync_at(int dirfd, const std::string &name) {
    Descriptor d = dir_at(dirfd, name, O_RDONLY);
    if (d) fsync(d.get());
}

// Removes the entry name of dirfd with everything below it, never through a
// link. False when something stayed.
bool remove_tree_at(int dirfd, const std::string &name, int depth = 0) {
    Descriptor d = dir_at(dirfd, name);
    if (!d) return (errno == ENOTDIR || errno == ELOOP) && unlinkat(dirfd, name.c_str(), 0) == 0;
    std::vector<std::string> names;
    std::string err;
    bool ok = depth < kMaxRemoveDepth && list_at(d.get(), names, err);
    for (std::size_t i = 0; ok && i < names.size(); ++i) ok = remove_tree_at(d.get(), names[i], depth + 1);
    return ok && unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0;
}

bool same_file(int fd, int dirfd, const std::string &name) {
    struct stat a, b;
    return fstat(fd, &a) == 0 && fstatat(dirfd, name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Removes what killed restores left inside the root: staging directories
// whose process is gone. The names that remain are returned.
std::vector<std::string> remove_inner_stages(int root_fd, const std::string &root, std::vector<std::string> names) {
    std::vector<std::string> rest;
    for (const auto &n : names) {
        long pid = 0;
        if (!inner_restore_staging(n, pid) || process_running(pid)) {
            rest.push_back(n);
            continue;
        }
        if (remove_tree_at(root_fd, n)) {
            report_warning("restore: removed " + join(root, n) + ", the staging copy of an interrupted restore");
        } else {
            report_warning("restore: cannot remove " + join(root, n) + ", the staging copy of an interrupted restore (" +
                           std::strerror(errno) + ")");
            rest.push_back(n);
        }
    }
    return rest;
}

int do_restore(const std::string &root_in, int root_fd, const std::string &source_in, bool json, bool progress) {
    const std::string root = strip_slashes(root_in), source = strip_slashes(source_in);
    if (root_fd < 0) fail("restore: cannot open " + root);
    std::string err;
    {
        std::vector<std::string> names;
        if (!list_at(root_fd, names, err)) fail("restore: cannot read " + root + " (" + err + ")");
        if (!remove_inner_stages(root_fd, root, names).empty())
            fail("restore: " + root + " is not empty; a restore goes into an empty or new root");
    }
    std::string refusal = restore_refusal(root, source);
    if (!refusal.empty()) fail(refusal);
    std::string text, manifest = join(source, kManifestName);
    if (!read_own_file(manifest, text, err))
        fail("restore: no manifest: " + manifest + " cannot be read (" + err + ")");
    std::vector<Entry> entries = parse_manifest(text);
    verify(source, entries);

    // Staging copies of restores that earlier versions built beside the root.
    fs::path rp(root);
    remove_leftover_stages(rp.has_parent_path() ? rp.parent_path().string() : ".", rp.filename().string());
    // Built in a hidden directory inside the root and moved up at the end,
    // users/ last: a root without users/ is no store, so the root never
    // holds half a store. Inside the root, the owner that writes it can make
    // it even when root owns the directory that holds the root.
    const std::string stage_name = inner_restore_staging_name(getpid()), stage = join(root, stage_name);
    if (mkdirat(root_fd, stage_name.c_str(), 0700) != 0)
        fail("restore: cannot create " + stage + " (" + std::strerror(errno) + ")");
    Descriptor stage_fd = dir_at(root_fd, stage_name);
    std::vector<std::string> moved;
    long files = 0;
    uint64_t bytes = 0, files_total = 0, bytes_total = 0;
    for (const auto &e : entries)
        if (!e.dir) ++files_total, bytes_total += e.size;
    Progress meter("restore", progress, files_total, bytes_total);
    try {
        if (!stage_fd) fail("restore: cannot open " + stage + " (" + std::strerror(errno) + ")");
        for (const auto &e : entries) {
            std::string leaf, dst = join(stage, e.path);
            Descriptor dir = holder_of(stage_fd.get(), e.path, leaf, stage);
            if (e.dir) {
                if (mkdirat(dir.get(), leaf.c_str(), 0700) != 0)
                    fail("restore: cannot create " + dst + " (" + std::strerror(errno) + ")");
                continue;
            }
            std::string data = verified_bytes(source, e);
            write_new_at(dir.get(), leaf, data, dst);
            ++files;
            bytes += data.size();
            meter.file_done(data.size());
        }
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->dir) sync_at(stage_fd.get(), it->path);
        sync_at(stage_fd.get(), ".");
        // Whatever stands at the staging name now, the copy is what the
        // descriptor holds; a name that no longer leads to it was tampered
        // with, and nothing goes into the root.
        if (!same_file(stage_fd.get(), root_fd, stage_name))
            fail("restore: " + stage + " was replaced while the restore ran; nothing was moved into " + root);
        std::vector<std::string> top;
        if (!list_at(stage_fd.get(), top, err)) fail("restore: cannot read " + stage + " (" + err + ")");
        std::stable_partition(top.begin(), top.end(), [](const std::string &n) { return n != "users"; });
        for (const auto &n : top) {
            // Anything that appeared in the root meanwhile makes the move fail.
            if (renameat2(stage_fd.get(), n.c_str(), root_fd, n.c_str(), RENAME_NOREPLACE) != 0)
                fail("restore: cannot move " + join(stage, n) + " to " + join(root, n) + " (" +
                     std::strerror(errno) + ")");
            moved.push_back(n);
        }
        if (unlinkat(root_fd, stage_name.c_str(), AT_REMOVEDIR) != 0)
            report_warning("restore: cannot remove the empty " + stage + " (" + std::strerror(errno) + ")");
        sync_at(root_fd, ".");
        meter.finish();
    } catch (const Failure &) {
        // Only what this restore made: the moved entries, then the copy
        // through its own descriptor, then its name if it is still the copy's.
        for (const auto &n : moved) remove_tree_at(root_fd, n);
        if (stage_fd) {
            std::vector<std::string> left;
            if (list_at(stage_fd.get(), left, err))
                for (const auto &n : left) remove_tree_at(stage_fd.get(), n);
            if (same_file(stage_fd.get(), root_fd, stage_name)) unlinkat(root_fd, stage_name.c_str(), AT_REMOVEDIR);
        }
        throw;
    }
    if (json)
        std::printf("{\"root\":%s,\"files\":%ld,\"bytes\":%llu}\n", json_str(root).c_str(), files,
                    static_cast<unsigned long long>(bytes));
    else
        std::printf("restore: %ld files, %llu bytes restored into %s\n", files,
                    static_cast<unsigned long long>(bytes), shown(root).c_str());
    return kExitOk;
}

}  // namespace

int backup_store(const std::string &root, const std::string &dest, bool json, bool progress) {
    try {
        return do_backup(strip_slashes(root), dest, json, progress);
    } catch (const Failure &f) {
        return report_error(f.text);
    }
}

std::string restore_refusal(const std::string &root, const std::string &source) {
    if (!inside(strip_slashes(root), strip_slashes(source))) return "";
    return "restore: " + strip_slashes(root) + " lies inside the backup " + strip_slashes(source);
}

int restore_store(const std::string &root, int root_fd, const std::string &source, bool json, bool progress) {
    try {
        return do_restore(root, root_fd, source, json, progress);
    } catch (const Failure &f) {
        return report_error(f.text);
    }
}

}  // namespace vaultctl
