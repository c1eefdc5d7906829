#include "backup.h"
#include "owners.h"

#include "check.h"
#include "common.h"
#include "owner.h"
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

// One line of the manifest between header and end line. For a directory, size and sha256 keep
// their defaults and are not written out.
struct Entry {
    bool dir = false;
    std::string path;  // relative to the backup directory, "/"-separated
    uint64_t size = 0;
    std::string sha256;
};

// A failure that ends the command; the text follows "vaultctl: ". A
// mismatch is a backup that is not what its manifest says (verify's exit 1).
struct Failure {
    std::string text;
    bool mismatch = false;
};

[[noreturn]] void fail(std::string text) { throw Failure{std::move(text)}; }
[[noreturn]] void mismatch(std::string text) { throw Failure{std::move(text), true}; }

// The longest manifest line: a path below a store is a few hundred bytes.
constexpr std::size_t kManifestLineMax = 16384;

// Paths in the manifest are escaped so that every entry stays on one line.
std::string escape_path(const std::string &p) {
    // The backslash is doubled so that the two escapes stay apart: a name holding a line feed gets
    // a backslash and one "n", a name holding a real backslash followed by "n" gets two
    // backslashes and the "n".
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

// Reverses escape_path. False for a sequence escape_path never produces, in which case out holds
// only the part decoded so far and must not be used.
bool unescape_path(const std::string &in, std::string &out) {
    out.clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        if (in[i] != '\\') {
            out += in[i];
            continue;
        }
        // Steps onto the character after the backslash; a backslash at the very end has none and
        // makes the text invalid.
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

// Stops at one character, so "/" stays "/" while "store//" becomes "store".
std::string strip_slashes(std::string p) {
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    return p;
}

// Keeps the order of the entries, which matters: the restore creates them in this order, so a
// directory has to come before what it holds. A directory "users" and a 12-byte "config.json" give
// a header, "dir users", "file <digest> 12 config.json" and "end 2".
std::string manifest_text(const std::vector<Entry> &entries) {
    std::string s = "vaultctl backup 1\n";
    for (const auto &e : entries) {
        if (e.dir)
            s += "dir " + escape_path(e.path) + "\n";
        else
            s += "file " + e.sha256 + " " + std::to_string(e.size) + " " + escape_path(e.path) + "\n";
    }
    // The count covers the entries alone, without the header and this line. It lets parse_manifest
    // notice entries that were lost or added.
    return s + "end " + std::to_string(entries.size()) + "\n";
}

// Lower case only, because verified_bytes later compares the digest as text and an upper-case
// spelling of the same value would not match.
bool is_hex64(const std::string &s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Parses a manifest line by line, so that no manifest is held whole; the
// message names the first line that is wrong. op is the command ("restore").
class ManifestParser {
public:
    explicit ManifestParser(std::string op) : op_(std::move(op)) {}

    void line(const std::string &line) {
        ++line_no_;
        std::string bad = op_ + ": manifest damaged: line " + std::to_string(line_no_);
        if (ended_) mismatch(bad + " follows the end line");
        if (line_no_ == 1) {
            if (line != "vaultctl backup 1") mismatch(bad + " is not a vaultctl backup header");
            return;
        }
        Entry e;
        if (line.rfind("dir ", 0) == 0) {
            e.dir = true;
            if (!unescape_path(line.substr(4), e.path)) mismatch(bad + " has a bad path");
        } else if (line.rfind("file ", 0) == 0) {
            std::size_t a = 5, b = line.find(' ', a), c = b == std::string::npos ? b : line.find(' ', b + 1);
            if (c == std::string::npos) mismatch(bad + " is not a file entry");
            e.sha256 = line.substr(a, b - a);
            std::string size = line.substr(b + 1, c - b - 1);
            if (!is_hex64(e.sha256)) mismatch(bad + " has a bad SHA-256");
            if (size.empty() || size.size() > 19 || size.find_first_not_of("0123456789") != std::string::npos)
                mismatch(bad + " has a bad size");
            e.size = std::strtoull(size.c_str(), nullptr, 10);
            if (!unescape_path(line.substr(c + 1), e.path)) mismatch(bad + " has a bad path");
            // No file that a backup takes is larger; a size beyond it is a lie
            // that would otherwise cost a read of that many bytes.
            if (e.size > kFileLimit) mismatch(bad + " gives " + e.path + " a size of " + over_limit(e.size));
        } else if (line.rfind("end ", 0) == 0) {
            if (line.substr(4) != std::to_string(out_.size()))
                mismatch(bad + ": the manifest lists " + std::to_string(out_.size()) +
                         " entries, its end line says " + line.substr(4));
            ended_ = true;
            return;
        } else {
            mismatch(bad + " is not a manifest entry");
        }
        // Every path stays inside the backup: no empty, ".", ".." or absolute parts.
        if (e.path.empty() || e.path[0] == '/') mismatch(bad + " has a bad path");
        for (std::size_t s = 0; s <= e.path.size();) {
            std::size_t t = e.path.find('/', s);
            if (t == std::string::npos) t = e.path.size();
            std::string part = e.path.substr(s, t - s);
            if (part.empty() || part == "." || part == "..") mismatch(bad + " has a bad path");
            s = t + 1;
        }
        if (e.path == kManifestName) mismatch(bad + " lists the manifest itself");
        out_.push_back(std::move(e));
    }

    void cut_short() {
        mismatch(op_ + ": manifest damaged: line " + std::to_string(line_no_ + 1) + " is cut short");
    }

    void too_long() {
        mismatch(op_ + ": manifest damaged: line " + std::to_string(line_no_ + 1) + " is longer than " +
                 std::to_string(kManifestLineMax) + " bytes");
    }

    std::vector<Entry> finish() {
        if (!ended_) mismatch(op_ + ": manifest damaged: no end line");
        return std::move(out_);
    }

private:
    std::string op_;
    std::vector<Entry> out_;
    int line_no_ = 0;
    bool ended_ = false;
};

// Reads and parses the manifest of the backup open as dir.
std::vector<Entry> read_manifest(const std::string &op, int dir, const std::string &source) {
    const std::string path = join(source, kManifestName);
    vs::Fd f(open_file_below(dir, kManifestName));
    const int open_errno = errno;
    struct stat sb;
    std::string err;
    if (!f) err = open_errno == ELOOP ? "a symbolic link" : std::strerror(open_errno);
    else if (fstat(f.get(), &sb) != 0) err = std::strerror(errno);
    else if (S_ISDIR(sb.st_mode)) err = std::strerror(EISDIR);
    else if (!S_ISREG(sb.st_mode)) err = "not a regular file";
    else if (sb.st_nlink > 1) err = "a hard link";
    if (!err.empty()) {
        std::string text = op + ": no manifest: " + path + " cannot be read (" + err + ")";
        if (f || open_errno == ENOENT || open_errno == ELOOP) mismatch(text);
        fail(text);
    }
    ManifestParser parser(op);
    std::string line;
    char buf[65536];
    for (;;) {
        ssize_t n = read(f.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(op + ": no manifest: " + path + " cannot be read (" + std::strerror(errno) + ")");
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != '\n') {
                if (line.size() == kManifestLineMax) parser.too_long();
                line += buf[i];
                continue;
            }
            parser.line(line);
            line.clear();
        }
    }
    if (!line.empty()) parser.cut_short();
    return parser.finish();
}

// ---- Copying ------------------------------------------------------------------

// Copies from the store (the root's descriptor: nothing below it is
// followed) into the partial backup (its own new directory).
class Copier {
public:
    Copier(std::string from, int from_fd, std::string to, int to_fd)
        : from_(std::move(from)), to_(std::move(to)), from_fd_(from_fd), to_fd_(to_fd) {}

    // Keeps the pointer only. The meter must live for as long as files are being copied.
    void report_to(Progress *p) { progress_ = p; }

    // Files and bytes that copy_entry(rel) would copy now, for the progress
    // totals; read without locks, so only an estimate.
    void measure(const std::string &rel, uint64_t &files, uint64_t &bytes) const {
        struct stat sb;
        if (!stat_below(from_fd_, rel, sb)) return;
        if (S_ISREG(sb.st_mode)) {
            ++files;
            bytes += static_cast<uint64_t>(sb.st_size);
            return;
        }
        if (!S_ISDIR(sb.st_mode)) return;
        std::vector<std::string> names;
        std::string err;
        if (!list_below(from_fd_, rel, names, err)) return;
        for (const auto &n : names)
            if (n[0] != '.' && !temp_name(n)) measure(rel + "/" + n, files, bytes);
    }

    void make_dir(const std::string &rel) {
        if (mkdirat(to_fd_, rel.c_str(), 0700) != 0)
            fail("cannot create " + join(to_, rel) + " (" + std::strerror(errno) + ")");
        entries_.push_back(Entry{true, rel, 0, {}});
        dirs_.push_back(rel);
    }

    // Streams one file: its size is looked at before it is read, and it is
    // hashed while it is copied, so no file is ever held whole.
    void copy_file(const std::string &rel) {
        std::string src = join(from_, rel), dst = join(to_, rel), err, sha;
        vs::Fd in(open_file_below(from_fd_, rel));
        if (!in) {
            if (errno == ELOOP) refuse_link(rel);
            fail("cannot read " + src + " (" + std::strerror(errno) + ")");
        }
        struct stat sb;
        if (fstat(in.get(), &sb) != 0) fail("cannot read " + src + " (" + std::strerror(errno) + ")");
        if (!S_ISREG(sb.st_mode)) fail("cannot read " + src + " (not a regular file)");
        if (static_cast<uint64_t>(sb.st_size) > kFileLimit)
            fail("refused: " + src + " is " + over_limit(static_cast<uint64_t>(sb.st_size)));
        vs::Fd out(openat(to_fd_, rel.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out) fail("cannot write " + dst + " (" + std::strerror(errno) + ")");
        uint64_t n = 0;
        switch (copy_hashed(in.get(), out.get(), kFileLimit, n, sha, err)) {
        case Copied::ok: break;
        case Copied::read_failed: fail("cannot read " + src + " (" + err + ")");
        case Copied::write_failed: fail("cannot write " + dst + " (" + err + ")");
        case Copied::over_limit: fail("refused: " + src + " is " + err);
        }
        if (fsync(out.get()) != 0 || close(out.release()) != 0)
            fail("cannot write " + dst + " (" + std::strerror(errno) + ")");
        entries_.push_back(Entry{false, rel, n, sha});
        bytes_ += n;
        ++files_;
        if (progress_) progress_->file_done(n);
    }

    // Copies a directory tree: directories and regular files; names starting
    // with "." and leftover temporary files are no data and stay behind.
    void copy_tree(const std::string &rel) {
        make_dir(rel);
        std::vector<std::string> names;
        std::string err, src = join(from_, rel);
        if (!list_below(from_fd_, rel, names, err)) fail("cannot read " + src + " (" + err + ")");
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
        if (!stat_below(from_fd_, rel, sb)) {
            if (errno == ENOENT) return;  // gone since the listing
            if (errno == ELOOP) refuse_link(rel);
            fail("cannot read " + src + " (" + std::strerror(errno) + ")");
        }
        // A link in the store is never followed: it would copy (and later
        // restore) what lies outside the store.
        if (S_ISLNK(sb.st_mode)) refuse_link(rel);
        if (S_ISDIR(sb.st_mode))
            copy_tree(rel);
        else if (S_ISREG(sb.st_mode))
            copy_file(rel);
        else
            report_warning("backup: skipped " + src + " (not a file or directory)");
    }

    void sync_all() {
        for (auto it = dirs_.rbegin(); it != dirs_.rend(); ++it) {
            vs::Fd d(openat(to_fd_, it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (d) fsync(d.get());
        }
        fsync(to_fd_);
    }

    // Refuses a link at rel before anything is done on its behalf (a user's
    // lock is taken in the directory the entry names).
    void no_link(const std::string &rel) {
        struct stat sb;
        if (stat_below(from_fd_, rel, sb) && S_ISLNK(sb.st_mode)) refuse_link(rel);
    }

    // In order of creation, ready for manifest_text.
    const std::vector<Entry> &entries() const { return entries_; }
    uint64_t bytes() const { return bytes_; }
    long files() const { return files_; }
    // Counts temporary files met inside copied trees. Those directly in users are dropped by
    // do_backup before the copying starts and are not included.
    long skipped() const { return skipped_; }

private:
    [[noreturn]] void refuse_link(const std::string &rel) {
        std::string target = link_below(from_fd_, rel);
        fail("refused: " + join(from_, rel) + " is a symbolic link" + (target.empty() ? "" : " to " + target) +
             "; nothing in a store is a link ('vaultctl check' lists them)");
    }

    std::string from_, to_;
    int from_fd_, to_fd_;
    // One for each directory made and file written, parents first.
    std::vector<Entry> entries_;
    std::vector<std::string> dirs_;
    // Null means that no progress is reported.
    Progress *progress_ = nullptr;
    uint64_t bytes_ = 0;
    long files_ = 0;
    long skipped_ = 0;
};

// Holds the library's store-wide registration lock: no user appears or
// half-appears while it is held.
class RegistrationLock {
public:
    // When locking fails, the constructor throws and the destructor does not run, so a lock that
    // was not obtained is not released either.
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
    // Three outcomes: a negative result ends the backup, zero means the lock is held, and a
    // positive one means there is nothing to lock, so the copy goes on without it.
    explicit UserLock(const std::string &id) : id_(id) {
        int rc = vault_user_lock(id.c_str());
        if (rc < 0) fail(std::string("backup: ") + vault_storage_last_error());
        held_ = rc == 0;
    }
    // Releases only what was obtained; held_ is false after a positive result.
    ~UserLock() {
        if (held_) vault_user_unlock(id_.c_str());
    }
    UserLock(const UserLock &) = delete;
    UserLock &operator=(const UserLock &) = delete;

private:
    // An own copy of the id, since the unlock needs it again at the end of the guard's life.
    std::string id_;
    bool held_ = false;
};

// Tells whether path is dir itself or lies below it, with links in the existing part resolved;
// path need not exist yet. The slash added to both sides keeps siblings apart: "/a/store2/" does
// not begin with "/a/store/", whereas "/a/store/x/" does.
bool inside(const std::string &path, const std::string &dir) {
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(path, ec), ec);
    fs::path d = fs::weakly_canonical(fs::absolute(dir, ec), ec);
    if (ec) return false;
    std::string ps = p.string(), ds = d.string();
    if (!ds.empty() && ds.back() != '/') ds += '/';
    return (ps + "/").compare(0, ds.size(), ds) == 0;
}

// The partial copy of a backup until it is renamed into place. Removed on
// every way out but that one (a failure, an exception): it holds copies of
// the secrets and must never pass for a backup.
class Partial {
public:
    Partial(std::string parent, std::string name) : parent_(std::move(parent)), name_(std::move(name)) {}
    ~Partial() {
        if (!made_ || kept_) return;
        try {
            vs::Fd p(open(parent_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            std::string err;
            if (!p || !remove_below(p.get(), name_, err))
                report_warning("backup: cannot remove the partial copy " + path() + " (" +
                               (p ? err : std::strerror(errno)) + ")");
        } catch (...) {
            // Nothing is left to report with; a later backup or check removes it.
        }
    }
    Partial(const Partial &) = delete;
    Partial &operator=(const Partial &) = delete;

    std::string path() const { return join(parent_, name_); }
    void made() { made_ = true; }
    void kept() { kept_ = true; }

private:
    std::string parent_, name_;
    bool made_ = false, kept_ = false;
};

// A backup that was killed leaves its partial copy beside DEST; the next
// backup to DEST removes it (unless its process still runs).
void remove_leftover_partials(const std::string &parent, const std::string &dest_name) {
    for (const Removal &r : remove_dead_backup_partials(parent, dest_name)) {
        const std::string path = join(parent, r.stage.entry);
        if (r.error.empty())
            report_warning("backup: removed " + path + ", the partial copy of an interrupted backup");
        else
            report_warning("backup: cannot remove " + path + ", the partial copy of an interrupted backup (" +
                           r.error + ")");
    }
}

// Moves the partial copy to DEST, which must still not exist.
bool rename_into_place(const std::string &parent, const std::string &from, const std::string &to) {
    vs::Fd p(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!p) return false;
    if (renameat2(p.get(), from.c_str(), p.get(), to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    // A file system without RENAME_NOREPLACE: a plain rename would put the
    // copy over an empty directory that appeared meanwhile.
    struct stat sb;
    if (fstatat(p.get(), to.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return false;
    }
    return renameat(p.get(), from.c_str(), p.get(), to.c_str()) == 0;
}

int do_backup(const std::string &root, const std::string &dest_in, bool json, bool progress) {
    const std::string dest = strip_slashes(dest_in);
    struct stat sb;
    if (lstat(dest.c_str(), &sb) == 0)
        fail("backup: " + dest + " already exists; a backup goes into a new directory");
    // As root (on root's own store) the copy is made, renamed and removed by
    // name beside DEST: no other account may rename entries there.
    if (geteuid() == 0) {
        const std::string open = others_could_rename(dest);
        if (!open.empty())
            fail("backup: refused: " + open + "; as root vaultctl makes and removes its copy beside " + dest +
                 " only where no other account can rename entries: back up into a directory that only root can "
                 "change");
    }
    std::string users = join(root, std::string(vs::names::kUsersDir));
    if (stat(users.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode))
        fail("backup: no store at " + root);
    if (inside(dest, root)) fail("backup: " + dest + " lies inside the store " + root);
    vs::Fd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd) fail("backup: cannot read " + root + " (" + std::strerror(errno) + ")");

    // Everything is written under a hidden name beside DEST and renamed into
    // place only when whole, so that a killed backup leaves nothing that
    // looks like a backup.
    const std::string parent = parent_of(dest), dest_name = fs::path(dest).filename().string();
    remove_leftover_partials(parent, dest_name);
    Partial partial(parent, backup_partial_name(dest_name, getpid()));
    const std::string work = partial.path();
    if (mkdir(work.c_str(), 0700) != 0)
        fail("backup: cannot create " + work + " (" + std::strerror(errno) + ")");
    partial.made();
    vs::Fd work_fd(open(work.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!work_fd) fail("backup: cannot create " + work + " (" + std::strerror(errno) + ")");

    Copier copy(root, root_fd.get(), work, work_fd.get());
    try {
        bool with_config = stat_below(root_fd.get(), std::string(vs::names::kConfigFile), sb);
        // The users are those of one moment: registrations wait only while
        // the list is read, never for the copy.
        std::vector<std::string> names;
        copy.no_link(std::string(vs::names::kUsersDir));  // before its lock file is opened through it
        {
            RegistrationLock reg;
            std::string err;
            if (!list_below(root_fd.get(), std::string(vs::names::kUsersDir), names, err))
                fail("backup: cannot read " + users + " (" + err + ")");
        }
        names.erase(std::remove_if(names.begin(), names.end(),
                                   [](const std::string &n) { return n[0] == '.' || temp_name(n); }),
                    names.end());
        uint64_t files_total = 0, bytes_total = 0;
        // The totals are for the progress report only.
        if (progress) {
            if (with_config) copy.measure(std::string(vs::names::kConfigFile), files_total, bytes_total);
            for (const auto &n : names) copy.measure(vs::names::in_users(n), files_total, bytes_total);
        }
        Progress meter("backup", progress, files_total, bytes_total);
        copy.report_to(&meter);
        if (with_config) copy.copy_entry(std::string(vs::names::kConfigFile));
        copy.make_dir(std::string(vs::names::kUsersDir));
        for (const auto &n : names) {
            std::string rel = vs::names::in_users(n);
            if (!id_safe(n)) {
                // No writer of the library can touch a directory of this
                // name, so there is nothing to lock.
                copy.copy_entry(rel);
                continue;
            }
            // Without a user directory (a stray file, or gone meanwhile) there
            // is no lock to take and the entry is copied as it is.
            copy.no_link(rel);
            UserLock lock(n);
            copy.copy_entry(rel);
        }
        copy.sync_all();
        meter.finish();
    } catch (const Failure &f) {
        throw Failure{f.text.rfind("backup: ", 0) == 0 ? f.text : "backup: " + f.text};
    }

    CheckReport rep;
    std::string err;
    CheckOptions only_the_copy;
    only_the_copy.beside_root = false;
    if (!check_store(work, only_the_copy, rep, err)) fail("backup: check of the copy failed: " + err);
    const std::string manifest_text_now = manifest_text(copy.entries());
    {
        vs::Fd m(openat(work_fd.get(), kManifestName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        bool ok = m.get() >= 0;
        for (std::size_t done = 0; ok && done < manifest_text_now.size();) {
            ssize_t n = write(m.get(), manifest_text_now.data() + done, manifest_text_now.size() - done);
            if (n < 0 && errno == EINTR) continue;
            ok = n > 0;
            if (ok) done += static_cast<std::size_t>(n);
        }
        if (!ok || fsync(m.get()) != 0 || close(m.release()) != 0)
            fail("backup: cannot write " + join(work, kManifestName) + " (" + std::strerror(errno) + ")");
    }
    fsync(work_fd.get());
    if (!rename_into_place(parent, fs::path(work).filename().string(), dest_name)) {
        if (errno == EEXIST || errno == ENOTEMPTY)
            fail("backup: " + dest + " already exists; a backup goes into a new directory");
        fail("backup: cannot move " + work + " to " + dest + " (" + std::strerror(errno) + ")");
    }
    partial.kept();
    sync_dir(parent);  // the entry of DEST itself
    const std::string manifest = join(dest, kManifestName);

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

// Streams a file of the backup (open as dir) to out (-1: only read) and
// tests it against its manifest entry: its size before it is read, its
// bytes' count and SHA-256 while they pass. op names the command.
void verify_file(const std::string &op, int dir, const Entry &e, int out, const std::string &dst) {
    const std::string no = op + ": backup does not match its manifest: " + e.path;
    vs::Fd in(open_file_below(dir, e.path));
    if (!in) {
        const int err = errno;
        if (err == ELOOP)
            mismatch(op + ": refused: " + e.path +
                     " in the backup is a symbolic link; a backup holds only regular files and directories");
        std::string text = no + " cannot be read (" + std::strerror(err) + ")";
        if (err == ENOENT || err == ENOTDIR) mismatch(text);
        fail(text);
    }
    struct stat sb;
    if (fstat(in.get(), &sb) != 0) fail(no + " cannot be read (" + std::strerror(errno) + ")");
    if (!S_ISREG(sb.st_mode))
        mismatch(op + ": refused: " + e.path + " in the backup is " + file_kind(sb.st_mode) +
                 "; a backup holds only regular files and directories");
    if (sb.st_nlink > 1)
        mismatch(op + ": refused: " + e.path + " in the backup is a hard link (" + std::to_string(sb.st_nlink) +
                 " names); a backup holds only files of one name");
    const auto says = [&](uint64_t n) {
        return no + " has " + std::to_string(n) + " bytes, the manifest says " + std::to_string(e.size);
    };
    if (static_cast<uint64_t>(sb.st_size) != e.size) mismatch(says(static_cast<uint64_t>(sb.st_size)));
    uint64_t n = 0;
    std::string sha, err;
    switch (copy_hashed(in.get(), out, e.size, n, sha, err)) {
    case Copied::ok: break;
    case Copied::read_failed: fail(no + " cannot be read (" + err + ")");
    case Copied::write_failed: fail(op + ": cannot write " + dst + " (" + err + ")");
    case Copied::over_limit: mismatch(says(n) + " or more");
    }
    if (n != e.size) mismatch(says(n));
    if (sha != e.sha256) mismatch(no + " has another SHA-256");
}

// Everything in the backup directory besides the manifest, by relative path:
// true for directories. Nothing is followed.
void walk(const std::string &op, int base, const std::string &source, const std::string &rel,
          std::map<std::string, bool> &out) {
    std::vector<std::string> names;
    std::string err;
    if (!list_below(base, rel, names, err))
        fail(op + ": cannot read " + (rel.empty() ? source : join(source, rel)) + " (" + err + ")");
    for (const auto &n : names) {
        std::string r = rel.empty() ? n : rel + "/" + n;
        if (rel.empty() && n == kManifestName) continue;
        struct stat sb;
        if (!stat_below(base, r, sb)) fail(op + ": cannot read " + join(source, r) + " (" + std::strerror(errno) + ")");
        // A backup comes from anywhere: a link would make the restore copy
        // what it points at, a FIFO would hang it. Only the files and
        // directories themselves are taken.
        if (!S_ISDIR(sb.st_mode) && !S_ISREG(sb.st_mode))
            mismatch(op + ": refused: " + r + " in the backup is " + file_kind(sb.st_mode) +
                     "; a backup holds only regular files and directories");
        if (S_ISREG(sb.st_mode) && sb.st_nlink > 1)
            mismatch(op + ": refused: " + r + " in the backup is a hard link (" + std::to_string(sb.st_nlink) +
                     " names); a backup holds only files of one name");
        bool is_dir = S_ISDIR(sb.st_mode);
        out[r] = is_dir;
        if (is_dir) walk(op, base, source, r, out);
    }
}

// The one comparison of a backup with its manifest, for restore and verify:
// every listed entry there and of its kind, each file of its size and
// SHA-256, nothing unlisted, no link, nothing but files and directories.
void verify(const std::string &op, int dir, const std::string &source, const std::vector<Entry> &entries) {
    std::map<std::string, bool> present;
    walk(op, dir, source, "", present);
    const std::string no = op + ": backup does not match its manifest: ";
    for (const auto &e : entries) {
        auto it = present.find(e.path);
        if (it == present.end()) mismatch(no + e.path + " is missing");
        if (it->second != e.dir) mismatch(no + e.path + " is not a " + (e.dir ? "directory" : "file"));
        if (!e.dir) verify_file(op, dir, e, -1, "");
        present.erase(it);
    }
    if (!present.empty()) mismatch(no + present.begin()->first + " is not in the manifest");
}

// Opens a backup directory for reading.
int open_backup(const std::string &op, const std::string &source) {
    int fd = open(source.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(op + ": cannot read " + source + " (" + std::strerror(errno) + ")");
    return fd;
}

// A restore that was killed leaves its staging directory, a whole copy of
// the backup's secrets, beside the root; the next restore into that root
// removes it (unless its process still runs).
void remove_leftover_stages(const std::string &parent, const std::string &root_name) {
    for (const DeadStage &d : dead_restore_stages(parent)) {
        // Restores into other roots may share this parent directory; their leftovers are not
        // touched.
        if (d.root_name != root_name) continue;
        std::string path = join(parent, d.entry);
        std::error_code ec;
        // A failed removal is only a warning and does not stop the new restore.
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
    vs::Fd src(open_backup("restore", source));
    std::vector<Entry> entries = read_manifest("restore", src.get(), source);
    verify("restore", src.get(), source, entries);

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
            // Each file is checked again as it is copied: streamed, its size
            // compared before it is read.
            vs::Fd out(openat(dir.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!out) fail("restore: cannot write " + dst + " (" + std::strerror(errno) + ")");
            verify_file("restore", src.get(), e, out.get(), dst);
            if (fsync(out.get()) != 0 || close(out.release()) != 0)
                fail("restore: cannot write " + dst + " (" + std::strerror(errno) + ")");
            ++files;
            bytes += e.size;
            meter.file_done(e.size);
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
        std::stable_partition(top.begin(), top.end(), [](const std::string &n) { return n != vs::names::kUsersDir; });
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
    } catch (...) {
        // Also on running out of memory, since the copy holds the backup's
        // secrets. Only what this restore made: the moved entries, then the
        // copy through its own descriptor, then its name if it is still the
        // copy's.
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

// The failure text is complete by the time it gets here; report_error supplies the exit status to
// return.
int backup_store(const std::string &root, const std::string &dest, bool json, bool progress) {
    try {
        return do_backup(strip_slashes(root), dest, json, progress);
    } catch (const Failure &f) {
        return report_error(f.text);
    }
}

int verify_backup(const std::string &source_in, bool json) {
    const std::string source = strip_slashes(source_in);
    try {
        vs::Fd src(open_backup("verify", source));
        std::vector<Entry> entries = read_manifest("verify", src.get(), source);
        verify("verify", src.get(), source, entries);
        long files = 0;
        uint64_t bytes = 0;
        for (const auto &e : entries)
            if (!e.dir) ++files, bytes += e.size;
        if (json)
            std::printf("{\"backup\":%s,\"files\":%ld,\"bytes\":%llu,\"whole\":true}\n", json_str(source).c_str(),
                        files, static_cast<unsigned long long>(bytes));
        else
            std::printf("verify: %s matches its manifest: %ld files, %llu bytes\n", shown(source).c_str(), files,
                        static_cast<unsigned long long>(bytes));
        return kExitOk;
    } catch (const Failure &f) {
        return report_error(f.text, f.mismatch ? kExitNotFound : kExitError);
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
