// The on-disk part of the e-mail index (users/.emails, its format in
// shared/layout.h): per key of an e-mail, the user directories whose
// profile carries an e-mail of that key, and a seal that says the entries
// are complete for users/ as it stands. The writers keep it under the
// registration lock, so that the decision that an e-mail is free is a fact
// of the file system rather than of one process's memory, and a fresh
// process answers its first lookup from a few file reads. An entry only
// names candidates: each is checked against its profile, and a stale one
// (user gone, e-mail changed, another user's profile) is never served.
//
// Entries are kept a superset of the truth at every moment: a writer adds
// a user to the entry of its new e-mail before the change that gives it
// the e-mail, and takes it out of the old one after the change that takes
// the e-mail away. A writer killed midway then leaves at worst a stale
// candidate, and the change of users/ it made without sealing leaves the
// seal invalid.
#include "vault/vault.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vs {
namespace {

using names::kSealBytes;

struct DirStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    timespec mtime{}, ctime{};
    nlink_t nlink = 0;
    // The device is not compared: every mount of a network file system
    // numbers it anew, while inode numbers and times come from the server,
    // so a seal written through one host's mount holds on the others'.
    bool operator==(const DirStamp &o) const {
        return ino == o.ino && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
               ctime.tv_nsec == o.ctime.tv_nsec && nlink == o.nlink;
    }
};

bool dir_stamp(const char *path, DirStamp &out) {
    struct stat sb;
    if (stat_path(path, &sb) != 0 || !S_ISDIR(sb.st_mode)) return false;
    out.dev = sb.st_dev;
    out.ino = sb.st_ino;
    out.mtime = sb.st_mtim;
    out.ctime = sb.st_ctim;
    out.nlink = sb.st_nlink;
    return true;
}

struct Seal {
    DirStamp users, emails;
    uint64_t failed = 0;
    uint64_t count = 0;
};

void put_stamp(std::string &out, const char *label, const DirStamp &s) {
    char line[192];
    std::snprintf(line, sizeof line, "%s %llu %llu %lld.%09ld %lld.%09ld %llu\n", label,
                  static_cast<unsigned long long>(s.dev), static_cast<unsigned long long>(s.ino),
                  static_cast<long long>(s.mtime.tv_sec), static_cast<long>(s.mtime.tv_nsec),
                  static_cast<long long>(s.ctime.tv_sec), static_cast<long>(s.ctime.tv_nsec),
                  static_cast<unsigned long long>(s.nlink));
    out += line;
}

// The seal's fixed-size text.
std::string seal_text(const Seal &s) {
    std::string t(names::kSealHead);
    put_stamp(t, "users", s.users);
    put_stamp(t, "emails", s.emails);
    t += "failed " + std::to_string(s.failed) + "\n";
    t += "count " + std::to_string(s.count) + "\n";
    char sum[17];
    names::entry_name(names::seal_sum(t), sum);
    t += "sum ";
    t += sum;
    t += "\n";
    t.resize(kSealBytes, ' ');
    return t;
}

bool get_stamp(const char *&p, const char *label, DirStamp &s) {
    unsigned long long dev, ino, nlink;
    long long ms, cs;
    long mn, cn;
    int used = 0;
    char fmt[96];
    std::snprintf(fmt, sizeof fmt, "%s %%llu %%llu %%lld.%%ld %%lld.%%ld %%llu\n%%n", label);
    if (std::sscanf(p, fmt, &dev, &ino, &ms, &mn, &cs, &cn, &nlink, &used) != 7 || used == 0) return false;
    s.dev = static_cast<dev_t>(dev);
    s.ino = static_cast<ino_t>(ino);
    s.mtime = {static_cast<time_t>(ms), mn};
    s.ctime = {static_cast<time_t>(cs), cn};
    s.nlink = static_cast<nlink_t>(nlink);
    p += used;
    return true;
}

// Parses a seal read whole; false when torn, of another version, or its
// sum is wrong.
bool parse_seal(const char *buf, std::size_t len, Seal &s) {
    if (len != kSealBytes) return false;
    std::string text(buf, len);
    const char *sum_at = std::strstr(text.c_str(), "sum ");
    if (!sum_at || text.compare(0, names::kSealHead.size(), names::kSealHead) != 0) return false;
    std::string_view body(text.data(), static_cast<std::size_t>(sum_at - text.c_str()));
    char want[17];
    names::entry_name(names::seal_sum(body), want);
    if (std::strncmp(sum_at + 4, want, 16) != 0 || sum_at[20] != '\n') return false;
    const char *p = text.c_str() + names::kSealHead.size();
    if (!get_stamp(p, "users", s.users) || !get_stamp(p, "emails", s.emails)) return false;
    unsigned long long failed, count;
    int used = 0;
    if (std::sscanf(p, "failed %llu\ncount %llu\n%n", &failed, &count, &used) != 2 || used == 0) return false;
    s.failed = failed;
    s.count = count;
    return true;
}

// Reads a small file whole without recording anything; false when it
// cannot be read or is larger than cap.
bool read_small(const char *path, std::string &out, std::size_t cap) {
    Fd fd(at_open(path, O_RDONLY | O_CLOEXEC));
    if (!fd) return false;
    out.resize(cap + 1);
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > cap) return false;
    out.resize(got);
    return true;
}

// The names an entry lists; false when it is torn (no closing line with
// the count of its names, or an empty name).
bool parse_entry(std::string_view text, std::vector<std::string> &names_out) {
    names_out.clear();
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        if (nl == std::string_view::npos) return false;
        std::string_view line = text.substr(0, nl);
        text.remove_prefix(nl + 1);
        if (line.substr(0, names::kEntryEnd.size()) == names::kEntryEnd) {
            std::string_view n = line.substr(names::kEntryEnd.size());
            if (!text.empty() || n.empty() || n.size() > 9) return false;
            std::size_t count = 0;
            for (char c : n) {
                if (c < '0' || c > '9') return false;
                count = count * 10 + static_cast<std::size_t>(c - '0');
            }
            return count == names_out.size() && count > 0;
        }
        if (!user_entry(line)) return false;
        names_out.emplace_back(line);
    }
    return false;
}

std::string entry_text(const std::vector<std::string> &list) {
    std::string t;
    for (const std::string &n : list) t += n + "\n";
    t += std::string(names::kEntryEnd) + std::to_string(list.size()) + "\n";
    return t;
}

// Writes a whole buffer; false with errno set.
bool write_all(int fd, const char *p, std::size_t n, off_t at = -1) {
    while (n > 0) {
        ssize_t w = at >= 0 ? ::pwrite(fd, p, n, at) : ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
        if (at >= 0) at += w;
    }
    return true;
}

struct Paths {
    std::string users, emails, seal;
    explicit Paths(const std::string &root)
        : users(in_dir(root, names::kUsersDir)), emails(in_dir(users, names::kEmailsDir)),
          seal(in_dir(emails, names::kSealFile)) {}
    std::string entry(uint64_t key) const {
        char name[17];
        names::entry_name(key, name);
        return in_dir(emails, name);
    }
};

// The seal, when it is valid for users/ as it is now.
bool valid_seal(const Paths &p, Seal &s) {
    std::string text;
    if (!read_small(p.seal.c_str(), text, kSealBytes) || !parse_seal(text.data(), text.size(), s)) return false;
    DirStamp users, emails;
    return dir_stamp(p.users.c_str(), users) && dir_stamp(p.emails.c_str(), emails) && users == s.users &&
           emails == s.emails;
}

// What a candidate's profile says of the e-mail: the login material when
// it carries it.
enum class Carries { yes, no, unreadable };
Carries candidate(const Paths &p, const std::string &name, const char *email, const LoginOut *out) {
    char path[kPathFile];
    path_in(path, sizeof path, p.users.c_str(), name, names::kProfileFile);
    std::string_view text;
    if (!read_scratch(path, text)) return Carries::unreadable;
    Doc doc = parse(text.data(), text.size());
    ProfileLogin login;
    if (!profile_login(doc, login) || strcasecmp(login.email, email) != 0) return Carries::no;
    if (out) {
        if (out->user_id) std::snprintf(out->user_id, kIdCap, "%.36s", name.c_str());
        if (out->kdf) *out->kdf = login.kdf;
        if (out->hash && login.hash) std::snprintf(out->hash, kHashCap, "%s", login.hash);
        if (out->key && login.key) std::snprintf(out->key, kKeyCap, "%s", login.key);
    }
    return Carries::yes;
}

// ---- The scan ---------------------------------------------------------------------

void fill_match(const ProfileLogin &login, const char *name, const LoginOut &o) {
    if (o.user_id) {
        std::memcpy(o.user_id, name, 36);  // name lives in a 65-byte buffer
        o.user_id[36] = '\0';
    }
    if (o.kdf) *o.kdf = login.kdf;
    if (o.hash && login.hash) std::snprintf(o.hash, kHashCap, "%s", login.hash);
    if (o.key && login.key) std::snprintf(o.key, kKeyCap, "%s", login.key);
}

// Whether the profile at path carries the e-mail; fills the outputs if so.
bool profile_matches(const char *path, const char *email, const char *name, const LoginOut &o) {
    std::string_view text;
    if (!read_scratch(path, text)) return false;
    Doc doc = parse(text.data(), text.size());
    ProfileLogin login;
    if (!profile_login(doc, login) || !strcasecmp(login.email, email) == 0) return false;
    fill_match(login, name, o);
    return true;
}

// The user scan: the walk over users/ that reads each profile in turn until
// one carries the e-mail. 0 found (the wanted outputs filled), 1 not found,
// users/ unreadable included; no message of its own.
int scan(const std::string &root, const char *email, const LoginOut &o, const char *skip) {
    char users[kPathScanUsers];
    users_dir(users, sizeof users, root);
    Dir dir(open_dir(users));
    if (!dir) return 1;
    char name[kIdMaxLen + 1] = {};
    char path[kPathFile];
    while (dirent *ent = readdir(dir.get())) {
        const char *n = ent->d_name;
        const std::size_t len = std::strlen(n);
        if (!user_entry(std::string_view(n, len)) || (skip && std::strcmp(n, skip) == 0)) continue;
        std::memcpy(name, n, len + 1);
        path_in(path, sizeof path, users, name, names::kProfileFile);
        if (profile_matches(path, email, name, o)) return 0;
    }
    return 1;
}

// Makes the seal say nothing, so that the next writer rebuilds the part:
// for what a lookup found broken. Without the registration lock, as it can
// only make the part be trusted less; a writer that seals again meanwhile
// leaves the entry as it was, and the next lookup that meets it voids the
// seal again.
void void_seal(const Paths &p) {
    Fd fd(at_open(p.seal.c_str(), O_WRONLY | O_CLOEXEC));
    const std::string blank(kSealBytes, ' ');
    if (fd) write_all(fd.get(), blank.data(), blank.size(), 0);
}

}  // namespace

int scan_users(const std::string &root, const char *email, const LoginOut &o, const char *skip) {
    return scan(root, email, o, skip);
}

int scan_email(const std::string &root, const char *email, const char *skip, char *id_out) {
    return scan(root, email, LoginOut{id_out, nullptr, nullptr, nullptr}, skip);
}

bool store_dir(const std::string &users, std::string_view rel, std::string &out) {
    const std::string own = in_dir(users, names::kStoreDir);
    if (at_mkdir(own.c_str(), 0700) != 0 && errno != EEXIST) return false;
    out = in_dir(users, rel);
    return at_mkdir(out.c_str(), 0700) == 0 || errno == EEXIST;
}

bool ascii_folding() {
    const CaseTable t = case_table();
    for (int c = 0; c < 256; ++c) {
        int want = c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
        if (t.fold[c] != want) return false;
    }
    return true;
}

int disk_find(const std::string &root, const char *email, const LoginOut &out, uint64_t *users) {
    if (!ascii_folding()) return -1;
    const Paths p(root);
    Seal seal;
    std::vector<std::string> list;
    {
        KeepError keep;
        if (!valid_seal(p, seal) || seal.failed != 0) return -1;
        if (users) *users = seal.count;
        std::string text;
        const std::string entry = p.entry(names::email_key(email));
        if (!read_small(entry.c_str(), text, 64 * (kIdMaxLen + 2))) {
            // No entry: no user has an e-mail of this key (the seal covers
            // the entries' directory, so a removed entry shows there).
            return errno == ENOENT ? 1 : -1;
        }
        if (!parse_entry(text, list)) {
            void_seal(p);  // torn: the next writer rebuilds the part
            return -1;
        }
    }
    // Several candidates: the listing's order decides, which the scan has.
    // Any of them whose profile has no e-mail of the key makes the entry
    // stale.
    if (list.size() != 1) {
        KeepError keep;
        const uint64_t key = names::email_key(email);
        for (const std::string &n : list) {
            char path[kPathFile];
            path_in(path, sizeof path, p.users.c_str(), n, names::kProfileFile);
            std::string_view text;
            bool read = read_scratch(path, text);
            if (!read && errno != ENOENT) continue;
            Doc doc = read ? parse(text.data(), text.size()) : Doc();
            ProfileLogin login;
            if (!read || !profile_login(doc, login) || names::email_key(login.email) != key) {
                void_seal(p);
                break;
            }
        }
        return -1;
    }
    const ErrorRecord before = error_record();
    const Carries found = candidate(p, list[0], email, &out);
    const int err = errno;
    if (found == Carries::yes) return 0;
    restore_error(before);  // the scan reads it again and records what it must
    // A stale entry (files changed behind the library's back): a user that
    // is gone, or a profile without the e-mail.
    if (found == Carries::no || err == ENOENT) void_seal(p);
    return -1;
}

// ---- The writer's side ---------------------------------------------------------

DiskIndex::DiskIndex(const std::string &root) : root_(root) {}

DiskIndex::~DiskIndex() = default;

bool DiskIndex::open() {
    KeepError keep;
    const Paths p(root_);
    Seal seal;
    if (valid_seal(p, seal)) {
        usable_ = true;
        failed_ = seal.failed;
        count_ = seal.count;
        return true;
    }
    usable_ = rebuild();
    return usable_;
}

// The full scan that writes every entry anew, in a directory of its own
// that then takes the place of users/.emails. Entries are written without
// a sync each: one sync of the file system makes them durable before the
// switch, and the seal comes last.
bool DiskIndex::rebuild() {
    const Paths p(root_);
    const std::string build = in_dir(p.users, names::kEmailsBuildDir);
    const std::string old = in_dir(p.users, names::kEmailsOldDir);
    struct Found {
        uint64_t key;
        uint32_t at;  // offset of the name in names
    };
    std::vector<Found> found;
    std::string all;
    std::vector<std::string> leftovers;
    uint64_t failed = 0;
    {
        Dir dir(open_dir(p.users.c_str()));
        if (!dir) return false;
        char path[kPathFile];
        while (dirent *ent = readdir(dir.get())) {
            std::string_view n(ent->d_name);
            if (names::deleted_name(n)) leftovers.emplace_back(n);
            if (!user_entry(n)) continue;
            path_in(path, sizeof path, p.users.c_str(), n, names::kProfileFile);
            std::string_view text;
            if (!read_scratch(path, text)) {
                ++failed;
                continue;
            }
            Doc doc = parse(text.data(), text.size());
            ProfileLogin login;
            if (!profile_login(doc, login)) continue;
            if (all.size() > UINT32_MAX - 128) return false;
            found.push_back({names::email_key(login.email), static_cast<uint32_t>(all.size())});
            all.append(n);
            all.push_back('\0');
        }
    }
    // Deletions an older version left in users/ go now, while the full scan
    // runs anyway; this version's go to users/.store/gone.
    for (const std::string &n : leftovers) remove_tree(in_dir(p.users, n).c_str());
    std::stable_sort(found.begin(), found.end(), [](const Found &a, const Found &b) { return a.key < b.key; });
    remove_tree(build.c_str());
    std::string made;
    if (!store_dir(p.users, names::kEmailsBuildDir, made)) return false;
    std::vector<std::string> list;
    for (std::size_t i = 0; i < found.size();) {
        list.clear();
        std::size_t j = i;
        for (; j < found.size() && found[j].key == found[i].key; ++j) list.emplace_back(all.c_str() + found[j].at);
        char name[17];
        names::entry_name(found[i].key, name);
        const std::string path = in_dir(build, name);
        Fd fd(at_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const std::string text = entry_text(list);
        if (!fd || !write_all(fd.get(), text.data(), text.size())) return false;
        i = j;
    }
    {
        // The seal exists before the part takes its place, so that writing
        // it later changes no directory; it says nothing valid until then.
        Fd fd(at_open(in_dir(build, names::kSealFile).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        const std::string blank(kSealBytes, ' ');
        if (!fd || !write_all(fd.get(), blank.data(), blank.size())) return false;
        if (::syncfs(fd.get()) != 0) return false;
    }
    remove_tree(old.c_str());
    if (at_rename(p.emails.c_str(), old.c_str()) != 0 && errno != ENOENT) return false;
    if (at_rename(build.c_str(), p.emails.c_str()) != 0) return false;
    remove_tree(old.c_str());
    failed_ = failed;
    count_ = found.size();
    return seal_now(true);
}

int DiskIndex::taken(const char *email, const char *skip) {
    // The entries key e-mails folded as ASCII folds them; a locale that
    // folds more decides from the scan.
    if (!usable_ || !ascii_folding()) return scan_email(root_, email, skip, nullptr) == 0 ? 1 : 0;
    KeepError keep;
    const Paths p(root_);
    const uint64_t key = names::email_key(email);
    std::vector<std::string> list;
    if (!load(key, list)) {
        broken_ = true;
        return scan_email(root_, email, skip, nullptr) == 0 ? 1 : 0;
    }
    for (const std::string &n : list) {
        if (skip && n == skip) continue;
        if (candidate(p, n, email, nullptr) == Carries::yes) return 1;
    }
    return 0;
}

// The entry of key as it stands (none: empty); false when it is torn.
bool DiskIndex::load(uint64_t key, std::vector<std::string> &list) {
    list.clear();
    const std::string path = Paths(root_).entry(key);
    std::string text;
    if (!read_small(path.c_str(), text, 1 << 22)) return errno == ENOENT;
    return parse_entry(text, list);
}

// Rewrites the entry of key: with name added (add) or taken out, and
// without the candidates whose profile no longer carries an e-mail of the
// key. Not synced: an entry whose bytes a crash lost reads as torn (no
// closing line), and a torn entry is never trusted (the scan decides, and
// the next writer rebuilds the part); an entry whose rename was lost
// leaves the entries' directory older than the seal says.
bool DiskIndex::change(const char *email, const char *name, bool add) {
    if (!usable_) return false;
    KeepError keep;
    const Paths p(root_);
    const uint64_t key = names::email_key(email);
    std::vector<std::string> list, kept;
    if (!load(key, list)) list.clear();  // torn: what the profiles say replaces it
    for (const std::string &n : list) {
        if (n == name || std::find(kept.begin(), kept.end(), n) != kept.end()) continue;
        char path[kPathFile];
        path_in(path, sizeof path, p.users.c_str(), n, names::kProfileFile);
        std::string_view text;
        if (read_scratch(path, text)) {
            Doc doc = parse(text.data(), text.size());
            ProfileLogin login;
            if (!profile_login(doc, login) || names::email_key(login.email) != key) continue;
        } else if (errno == ENOENT) {
            continue;
        }
        kept.push_back(n);
    }
    if (add) kept.emplace_back(name);
    const std::string path = p.entry(key);
    if (kept.empty()) {
        if (at_unlink(path.c_str()) != 0 && errno != ENOENT) return broken_ = true, false;
        return true;
    }
    const std::string tmp = path + std::string(names::kEntryNew);
    const std::string text = entry_text(kept);
    Fd fd(at_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    bool ok = fd && write_all(fd.get(), text.data(), text.size());
    fd.reset();
    if (!ok || at_rename(tmp.c_str(), path.c_str()) != 0) {
        at_unlink(tmp.c_str());
        return broken_ = true, false;
    }
    return true;
}

bool DiskIndex::add(const char *email, const char *name) { return change(email, name, true); }
bool DiskIndex::remove(const char *email, const char *name) { return change(email, name, false); }

void DiskIndex::adjust(int64_t users_with_email) {
    count_ = static_cast<uint64_t>(std::max<int64_t>(0, static_cast<int64_t>(count_) + users_with_email));
}

void DiskIndex::sync_entries() noexcept {
    try {
        const Paths p(root_);
        Fd dir(at_open(p.emails.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) ::fsync(dir.get());
    } catch (const std::bad_alloc &) {
    }
}

bool DiskIndex::seal_now(bool sync) {
    const Paths p(root_);
    Fd fd(at_open(p.seal.c_str(), O_WRONLY | O_CLOEXEC));
    if (!fd) return false;
    Seal s;
    s.failed = failed_;
    s.count = count_;
    if (broken_ || !dir_stamp(p.users.c_str(), s.users) || !dir_stamp(p.emails.c_str(), s.emails)) {
        // A part this writer could not keep whole must not look valid.
        const std::string blank(kSealBytes, ' ');
        write_all(fd.get(), blank.data(), blank.size(), 0);
        return false;
    }
    const std::string text = seal_text(s);
    if (!write_all(fd.get(), text.data(), text.size(), 0)) return false;
    if (sync) ::fdatasync(fd.get());
    return true;
}

void DiskIndex::seal() noexcept {
    try {
        KeepError keep;
        if (usable_) seal_now(false);
    } catch (const std::bad_alloc &) {
    }
}

}  // namespace vs
