#include "owner.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vaultctl {
namespace {

// "name (uid N)", or "uid N" for an id without an entry in the user database.
std::string account(uid_t uid, std::string *name_out = nullptr) {
    std::vector<char> buf(16384);
    struct passwd pw, *found = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found) {
        if (name_out) *name_out = found->pw_name;
        return std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    }
    return "uid " + std::to_string(uid);
}

}  // namespace

bool become_store_owner(const std::string &root, std::string &err) {
    struct stat sb;
    if (stat(root.c_str(), &sb) != 0) return true;  // made by this run, so its own
    const uid_t me = geteuid(), owner = sb.st_uid;
    const gid_t group = sb.st_gid;
    if (me == owner) return true;
    std::string name;
    const std::string who = account(owner, &name);
    const std::string how = "run vaultctl as that account, for example: " +
                            (name.empty() ? "setpriv --reuid=" + std::to_string(owner) + " --regid=" +
                                                std::to_string(group) + " --clear-groups vaultctl ..."
                                          : "sudo -u " + name + " vaultctl ...");
    if (me != 0) {
        err = root + " belongs to " + who + ", not to this account (" + account(me) + "); " + how;
        return false;
    }
    // Groups first, then the group, then the user: after setuid the rest
    // could not be changed any more.
    int rc = name.empty() ? setgroups(1, &group) : initgroups(name.c_str(), group);
    if (rc == 0) rc = setgid(group);
    if (rc == 0) rc = setuid(owner);
    if (rc != 0 || geteuid() != owner || getuid() != owner || getegid() != group) {
        err = root + " belongs to " + who + " and root cannot become that account (" +
              std::strerror(rc != 0 ? errno : EPERM) + "); " + how;
        return false;
    }
    return true;
}

}  // namespace vaultctl
