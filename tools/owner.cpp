#include "owner.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <csignal>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace vaultctl {
namespace {

// Links one walk of the root path may go through, the kernel's own bound.
constexpr int kMaxLinks = 40;
// A user database entry's strings.
constexpr std::size_t kUserDbBuffer = 16384;
// Groups one account may have; getgrouplist says how many it needs.
constexpr int kMaxGroups = 65536;

struct Account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
};

bool by_uid(uid_t uid, Account &a) {
    std::vector<char> buf(kUserDbBuffer);
    struct passwd pw, *found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return false;
    a = Account{found->pw_uid, found->pw_gid, found->pw_name};
    return true;
}

// A name, or a uid in digits, of an account in the user database.
bool by_name_or_uid(const std::string &s, Account &a) {
    std::vector<char> buf(kUserDbBuffer);
    struct passwd pw, *found = nullptr;
    if (getpwnam_r(s.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
        a = Account{found->pw_uid, found->pw_gid, found->pw_name};
        return true;
    }
    if (s.empty() || s.size() > 10 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long n = std::stoul(s);
    return n <= UINT_MAX - 1 && by_uid(static_cast<uid_t>(n), a);
}

// "name (uid N)", or "uid N" for an id without an entry in the user database.
std::string account(uid_t uid) {
    Account a;
    if (by_uid(uid, a)) return a.name + " (uid " + std::to_string(uid) + ")";
    return "uid " + std::to_string(uid);
}

std::string errtext(int e) { return std::strerror(e); }

std::vector<std::string> split(const std::string &path) {
    std::vector<std::string> out;
    for (std::size_t s = 0; s < path.size();) {
        std::size_t t = path.find('/', s);
        if (t == std::string::npos) t = path.size();
        if (t > s) out.push_back(path.substr(s, t - s));
        s = t + 1;
    }
    return out;
}

std::string link_target(int dirfd, const char *name) {
    char buf[PATH_MAX];
    ssize_t n = readlinkat(dirfd, name, buf, sizeof buf - 1);
    return n < 0 ? std::string("?") : std::string(buf, static_cast<std::size_t>(n));
}

std::string joined(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Whether the directory open at fd has an access control list. Its group
// bits are then the list's mask: a write bit there lets the accounts the
// list names write, whatever the group. Unknown counts as having one.
bool has_acl(int fd) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (getxattr(self.c_str(), "system.posix_acl_access", nullptr, 0) >= 0) return true;
    return errno != ENODATA && errno != ENOTSUP;
}

// Why another account could rename entries of a directory on the way to the
// root, or "": it owns the directory, or may write it (by its mode or its
// access control list) and no sticky bit keeps it from renaming root's
// entries.
std::string open_to_others(const std::string &shown, const struct stat &sb, int fd) {
    if (sb.st_uid != 0) return shown + " belongs to " + account(sb.st_uid);
    if (sb.st_mode & S_ISVTX) return "";
    if (sb.st_mode & S_IWOTH) return shown + " is writable by every account";
    if (!(sb.st_mode & S_IWGRP)) return "";
    if (has_acl(fd)) return shown + " is writable by the accounts its access control list names";
    if (sb.st_gid != 0) return shown + " is writable by group " + std::to_string(sb.st_gid);
    return "";
}

// The directory that holds the root, reached through descriptors: every
// component is opened without following a link, and a link is followed by
// reading it, only when root may trust it (as root: a link root owns). So
// no account but root can make root's walk end somewhere else. `unsafe`
// gets the first directory on the way that another account could rename
// entries of (see open_to_others).
bool open_parent(const std::string &root, Descriptor &parent, std::string &leaf, std::string &unsafe,
                 EnterFailure &fail) {
    std::vector<std::string> todo = split(root);
    std::reverse(todo.begin(), todo.end());  // the next component at the back
    leaf = todo.empty() ? "." : todo.front();
    if (!todo.empty()) todo.erase(todo.begin());
    const bool as_root = geteuid() == 0;
    std::string shown = root[0] == '/' ? "/" : "";
    parent = Descriptor(open(root[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!parent) {
        fail.text = "cannot open " + (shown.empty() ? std::string(".") : shown) + " (" + errtext(errno) + ")";
        return false;
    }
    struct stat start;
    if (fstat(parent.get(), &start) == 0) unsafe = open_to_others(shown.empty() ? "." : shown, start, parent.get());
    int links = 0;
    while (!todo.empty()) {
        const std::string c = todo.back();
        todo.pop_back();
        if (c == ".") continue;
        const std::string here = joined(shown, c);
        Descriptor fd(openat(parent.get(), c.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat sb;
        if (!fd || fstat(fd.get(), &sb) != 0) {
            const int e = errno;
            fail.text = "cannot open " + here + " (" + errtext(e) + ")";
            fail.err = errno = e;  // a missing parent is a missing root to the caller
            return false;
        }
        if (S_ISDIR(sb.st_mode)) {
            parent = std::move(fd);
            shown = here;
            if (unsafe.empty()) unsafe = open_to_others(here, sb, fd.get());
            continue;
        }
        if (!S_ISLNK(sb.st_mode)) {
            fail.text = "cannot open " + here + " (" + errtext(ENOTDIR) + ")";
            fail.err = errno = ENOTDIR;
            return false;
        }
        // Read through the link's own descriptor: the link checked is the
        // link followed.
        const std::string target = link_target(fd.get(), "");
        if (as_root && sb.st_uid != 0) {
            fail.text = "refused: " + here + " is a symbolic link to " + target + " owned by " +
                        account(sb.st_uid) + "; as root vaultctl follows only links that root owns: "
                        "name the real directory with --root";
            fail.link = here + " is a symbolic link owned by " + account(sb.st_uid) + ", which root does not follow";
            return false;
        }
        if (++links > kMaxLinks || target == "?" || target.empty()) {
            fail.err = target == "?" ? errno : ELOOP;
            fail.text = "cannot open " + here + " (" + errtext(fail.err) + ")";
            return false;
        }
        std::vector<std::string> more = split(target);
        for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
        if (target[0] == '/') {
            parent = Descriptor(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            shown = "/";
            unsafe.clear();  // the way so far is not the way to the root
            if (!parent) {
                fail.text = "cannot open / (" + errtext(errno) + ")";
                return false;
            }
        }
    }
    return true;
}

// Whether the directory holds no entry besides "." and "..".
bool empty_dir(int fd) {
    int rd = openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (rd < 0) return false;
    vs::Dir d(fdopendir(rd));
    if (!d) {
        close(rd);
        return false;
    }
    errno = 0;
    while (struct dirent *e = readdir(d.get()))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) return false;
    return errno == 0;
}

// Makes the missing root, empty, through its parent's descriptor, and hands
// it to the owner before anything goes in.
bool make_root(const StoreRequest &req, int parent, const std::string &leaf, const Account &owner,
               StoreAccess &out, EnterFailure &fail) {
    if (mkdirat(parent, leaf.c_str(), 0700) != 0) {
        fail.text = errno == EEXIST ? req.root + " appeared while vaultctl was making it; run the command again"
                                    : "cannot create " + req.root + " (" + errtext(errno) + ")";
        return false;
    }
    Descriptor fd(openat(parent, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat sb;
    if (!fd || fstat(fd.get(), &sb) != 0 || sb.st_uid != geteuid() || !empty_dir(fd.get())) {
        fail.text = req.root + " was replaced while vaultctl was making it; nothing was written into it";
        return false;
    }
    if (geteuid() == 0 && fchownat(fd.get(), "", owner.uid, owner.gid, AT_EMPTY_PATH) != 0) {
        fail.text = "cannot hand " + req.root + " to " + owner.name + " (" + errtext(errno) + ")";
        return false;
    }
    // The new entry is durable once its directory is synced.
    Descriptor dir(openat(parent, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) fsync(dir.get());
    out.root = std::move(fd);
    out.created = true;
    return true;
}

// Root's side of a store root made for another account: waits for the
// owner's process, then removes the root when that failed and left it empty.
int wait_for_owner(pid_t pid, const StoreAccess &access) {
    // Like system(): the terminal's interrupt reaches the child, which ends
    // the run; this side stays to clean up.
    struct sigaction ign {}, old_int {}, old_quit {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGINT, &ign, &old_int);
    sigaction(SIGQUIT, &ign, &old_quit);
    int st = 0;
    pid_t w;
    while ((w = waitpid(pid, &st, 0)) < 0 && errno == EINTR) {
    }
    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    int code = w < 0 ? 2 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (code != 0) access.undo_create();
    return code;
}

// Takes on the owner's user, primary group and supplementary groups from
// the user database, none of them group 0, and checks that nothing of
// root's is left.
bool become(const std::string &root, uid_t uid, EnterFailure &fail) {
    Account a;
    if (!by_uid(uid, a)) {
        fail.text = root + " belongs to uid " + std::to_string(uid) +
                    ", which has no entry in the user database, so its groups are unknown; give the account an "
                    "entry, or run vaultctl as it: setpriv --reuid=" + std::to_string(uid) +
                    " --regid=GID --clear-groups vaultctl ...";
        return false;
    }
    const std::string who = a.name + " (uid " + std::to_string(uid) + ")";
    const std::string how = "run vaultctl as that account, for example: sudo -u " + a.name + " vaultctl ...";
    if (a.gid == 0) {
        fail.text = root + " belongs to " + who + ", whose primary group is 0 (root's group), which vaultctl "
                    "does not take on; give the account a group of its own";
        return false;
    }
    std::vector<gid_t> groups(64);
    int n = static_cast<int>(groups.size());
    for (int tries = 0; getgrouplist(a.name.c_str(), a.gid, groups.data(), &n) < 0; ++tries) {
        if (tries == 3 || n <= static_cast<int>(groups.size()) || n > kMaxGroups) {
            fail.text = root + " belongs to " + who + " and its groups cannot be read; " + how;
            return false;
        }
        groups.resize(static_cast<std::size_t>(n));
    }
    groups.resize(static_cast<std::size_t>(n));
    groups.erase(std::remove(groups.begin(), groups.end(), gid_t(0)), groups.end());
    if (std::find(groups.begin(), groups.end(), a.gid) == groups.end()) groups.insert(groups.begin(), a.gid);
    // Groups first, then the group, then the user: after the user the rest
    // could not be changed any more.
    int rc = setgroups(groups.size(), groups.data());
    if (rc == 0) rc = setresgid(a.gid, a.gid, a.gid);
    if (rc == 0) rc = setresuid(uid, uid, uid);
    const int err = rc != 0 ? errno : EPERM;
    uid_t ru, eu, su;
    gid_t rg, eg, sg;
    bool left = rc != 0 || getresuid(&ru, &eu, &su) != 0 || getresgid(&rg, &eg, &sg) != 0 || ru != uid ||
                eu != uid || su != uid || rg != a.gid || eg != a.gid || sg != a.gid;
    std::vector<gid_t> now(groups.size() + 1);
    int m = left ? -1 : getgroups(static_cast<int>(now.size()), now.data());
    if (m < 0) left = true;
    for (int i = 0; !left && i < m; ++i)
        left = now[static_cast<std::size_t>(i)] == 0 ||
               std::find(groups.begin(), groups.end(), now[static_cast<std::size_t>(i)]) == groups.end();
    if (left) {
        fail.text = root + " belongs to " + who + " and root cannot become that account (" + errtext(err) + "); " + how;
        return false;
    }
    return true;
}

// Root on a store of its own works by path through the library; no other
// account may be able to swap the root on that path meanwhile.
bool stays_root_safely(const std::string &root, const std::string &unsafe, EnterFailure &fail) {
    if (unsafe.empty()) return true;
    fail.text = "refused: " + unsafe + ", which could put a link in place of " + root +
                " while vaultctl works there as root; give that directory to root, or the store to its account";
    return false;
}

// The descriptor an open-descriptor name stands for, or -1.
int named_descriptor(const std::string &path) {
    if (path == "/dev/stdin") return STDIN_FILENO;
    for (const std::string prefix : {"/dev/fd/", "/proc/self/fd/"}) {
        if (path.compare(0, prefix.size(), prefix) != 0) continue;
        const std::string n = path.substr(prefix.size());
        if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) return -1;
        return std::stoi(n);
    }
    return -1;
}

}  // namespace

bool open_as_root(const std::string &path, Descriptor &out, std::string &err) {
    if (path.empty()) {
        err = errtext(ENOENT);
        return false;
    }
    const int named = named_descriptor(path);
    if (named >= 0) {
        out = Descriptor(fcntl(named, F_DUPFD_CLOEXEC, 0));
        if (!out) err = errtext(errno);
        return static_cast<bool>(out);
    }
    std::string p = path;
    for (int links = 0;; ++links) {
        Descriptor parent;
        std::string leaf, unsafe;
        EnterFailure f;
        if (!open_parent(p, parent, leaf, unsafe, f)) {
            err = !f.link.empty() ? f.link : f.err ? errtext(f.err) : f.text;
            return false;
        }
        // Without blocking: the owner can put a FIFO where the file was,
        // and root would wait for a writer without end.
        Descriptor fd(openat(parent.get(), leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
        struct stat sb;
        if (fd) {
            if (fstat(fd.get(), &sb) != 0) {
                err = errtext(errno);
                return false;
            }
            if (S_ISDIR(sb.st_mode)) {
                err = errtext(EISDIR);
                return false;
            }
            // Opened without a writer, a FIFO reads as empty: a secret that
            // is not there. A pipe comes as standard input or /dev/fd/N.
            if (S_ISFIFO(sb.st_mode) || S_ISSOCK(sb.st_mode)) {
                err = file_kind(sb.st_mode) + ", not a regular file; give a pipe as standard input or /dev/fd/N";
                return false;
            }
            const int fl = fcntl(fd.get(), F_GETFL);
            if (fl < 0 || fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) {
                err = errtext(errno);
                return false;
            }
            if (S_ISREG(sb.st_mode) && sb.st_nlink > 1) {
                err = "a hard link";
                return false;
            }
            out = std::move(fd);
            return true;
        }
        if (errno != ELOOP) {
            err = errtext(errno);
            return false;
        }
        // The last component is a link: read through its own descriptor,
        // and only one root owns.
        Descriptor link(openat(parent.get(), leaf.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (!link || fstat(link.get(), &sb) != 0 || !S_ISLNK(sb.st_mode)) {
            err = errtext(link ? ELOOP : errno);
            return false;
        }
        if (sb.st_uid != 0) {
            err = "a symbolic link owned by " + account(sb.st_uid) + ", which root does not follow";
            return false;
        }
        const std::string target = link_target(link.get(), "");
        if (links == kMaxLinks || target == "?" || target.empty()) {
            err = errtext(ELOOP);
            return false;
        }
        const std::size_t slash = p.rfind('/');
        p = target[0] == '/' || slash == std::string::npos ? target : p.substr(0, slash + 1) + target;
    }
}

std::string others_could_rename(const std::string &path) {
    Descriptor parent;
    std::string leaf, unsafe;
    EnterFailure f;
    if (!open_parent(path, parent, leaf, unsafe, f)) return f.link;  // a missing way fails later, by itself
    return unsafe;
}

void StoreAccess::undo_create() const {
    struct stat now, made;
    if (!created || !parent || !root || fstat(root.get(), &made) != 0) return;
    // Only the directory this run made, never what took its name meanwhile;
    // rmdir itself leaves a directory that is not empty.
    if (fstatat(parent.get(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(now.st_mode) &&
        now.st_dev == made.st_dev && now.st_ino == made.st_ino)
        unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR);
}

bool enter_store(const StoreRequest &req, StoreAccess &out, EnterFailure &fail) {
    const uid_t me = geteuid();
    Descriptor parent(-1);
    std::string leaf;
    std::string unsafe;
    if (!open_parent(req.root, parent, leaf, unsafe, fail)) {
        if (req.creates || errno != ENOENT) return false;
        if (me != 0) return true;  // the command says that there is no store
        fail.text = req.no_store;
        return false;
    }

    Account wanted;
    if (req.owner && !by_name_or_uid(*req.owner, wanted)) {
        fail.text = req.command + ": --owner " + *req.owner + ": no such account in the user database";
        return false;
    }
    Descriptor fd(openat(parent.get(), leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat sb;
    if (!fd && errno != ENOENT) {
        const int e = errno;
        const bool seen = fstatat(parent.get(), leaf.c_str(), &sb, AT_SYMLINK_NOFOLLOW) == 0;
        if (seen && S_ISLNK(sb.st_mode)) {
            const std::string target = link_target(parent.get(), leaf.c_str());
            fail.text = "refused: " + req.root + " is a symbolic link to " + target +
                        "; name the directory itself (--root " + target + ")";
        } else if (seen && req.creates) {
            fail.text = req.command + ": " + req.root + " exists and is not a directory";
        } else {
            fail.text = "cannot open " + req.root + " (" + errtext(e) + ")";
        }
        return false;
    }
    if (!fd) {
        if (!req.creates) {
            if (me != 0) return true;  // the command says that there is no store
            fail.text = req.no_store;
            return false;
        }
        if (!req.owner && me == 0) {
            fail.text = req.command + ": as root, a new store needs --owner ACCOUNT, the account that is to own "
                        "it (normally the server's service account)";
            fail.usage = true;
            return false;
        }
        if (!req.owner && !by_uid(me, wanted)) wanted = Account{me, getegid(), std::to_string(me)};
        if (wanted.uid != me && me != 0) {
            fail.text = req.command + ": --owner " + *req.owner + ": only root makes a store for another account";
            return false;
        }
        if (wanted.uid != 0 && wanted.gid == 0 && me == 0) {
            fail.text = req.command + ": --owner " + *req.owner +
                        ": its primary group is 0 (root's group), which vaultctl does not hand to a store";
            return false;
        }
        if (req.precheck) {
            fail.text = req.precheck();
            if (!fail.text.empty()) return false;
        }
        if (me == 0 && wanted.uid == 0 && !stays_root_safely(req.root, unsafe, fail)) return false;
        if (!make_root(req, parent.get(), leaf, wanted, out, fail)) return false;
        out.parent = std::move(parent);
        out.leaf = leaf;
        if (me == wanted.uid) return true;
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid < 0) {
            fail.text = "cannot start a process as " + wanted.name + " (" + errtext(errno) + ")";
            out.undo_create();
            return false;
        }
        if (pid > 0) {
            out.exit_status = wait_for_owner(pid, out);
            return true;
        }
        return become(req.root, wanted.uid, fail);
    }
    if (fstat(fd.get(), &sb) != 0) {
        fail.text = "cannot open " + req.root + " (" + errtext(errno) + ")";
        return false;
    }
    out.root = std::move(fd);
    const uid_t owner = sb.st_uid;
    if (req.owner && wanted.uid != owner) {
        fail.text = req.command + ": " + req.root + " belongs to " + account(owner) + ", not to --owner " + *req.owner;
        return false;
    }
    if (me == owner) return me != 0 || stays_root_safely(req.root, unsafe, fail);
    if (me != 0) {
        Account a;
        const bool known = by_uid(owner, a);
        fail.text = req.root + " belongs to " + account(owner) + ", not to this account (" + account(me) +
                    "); run vaultctl as that account, for example: " +
                    (known ? "sudo -u " + a.name + " vaultctl ..."
                           : "setpriv --reuid=" + std::to_string(owner) + " --regid=" + std::to_string(sb.st_gid) +
                                 " --clear-groups vaultctl ...");
        return false;
    }
    return become(req.root, owner, fail);
}

}  // namespace vaultctl
