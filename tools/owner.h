// Whose files vaultctl makes. A store belongs to the account that owns its
// root directory (the server's service account); everything vaultctl
// creates in it must belong to that account too, or the server cannot read
// or lock it. So root takes on the owner's identity before it touches the
// store, and any other account that does not own the root is refused.
//
// Root decides whose store it is without following a link the owner could
// have planted: the path is walked through directory descriptors, a link in
// it is followed only when root owns the link, and the root directory itself
// must be no link. While vaultctl is root it opens nothing inside the store.
#pragma once

#include "common.h"
#include "owners.h"

#include <functional>
#include <string>

namespace vaultctl {

// What enter_store asks for.
struct StoreRequest {
    std::string root;
    // The command makes the store when the root is missing (init, restore).
    bool creates = false;
    // --owner ACCOUNT, when given: the account a new root is made for.
    const std::string *owner = nullptr;
    std::string command;  // for messages: "init"
    // How the command says that there is no store at a missing root.
    std::string no_store;
    // Run before a missing root is made: a reason to refuse, or "".
    std::function<std::string()> precheck;
};

// The root directory, opened without following a link, held for the run.
struct StoreAccess {
    Descriptor root;
    Descriptor parent;  // the directory that holds it
    std::string leaf;   // its name there
    bool created = false;  // made by this run
    // Root made the root for another account: this process only waited for
    // the owner's process, which ran the command and ended with this status.
    int exit_status = -1;

    // Removes the root this run made when it is still empty, so that a
    // failed command leaves no trace of it.
    void undo_create() const;
};

struct EnterFailure {
    std::string text;
    bool usage = false;  // a usage error: the command line lacks --owner
    // The walk stopped: at a link root does not follow ("" else), or with errno.
    std::string link;
    int err = 0;
};

// Opens the root and becomes its owner: nothing to do when the caller owns
// it; root switches to the owner's user, primary group and supplementary
// groups from the user database (never group 0); anyone else is refused.
// A missing root is made, empty, for a creating command (by root only for
// --owner ACCOUNT, and handed to that account before anything goes in) and
// refused for any other command when the caller is root. When root makes a
// root for another account, the command runs in a child process as that
// account while root's process waits, so that root's can remove the empty
// root after a failure. False with the reason.
bool enter_store(const StoreRequest &req, StoreAccess &out, EnterFailure &fail);

// Opens an operator's file (a secret file named on the command line) for
// reading as root, before the switch, so that files only root can reach
// work under sudo. The way to it is walked like the root's: a link is
// followed only when root owns it, and a file with another name (a hard
// link) is refused, so that the owner cannot make root read a file of
// root's into the store. /dev/fd/N, /proc/self/fd/N and /dev/stdin (what
// a shell's <(command) names) are the descriptors already open. False
// with the reason.
bool open_as_root(const std::string &path, Descriptor &out, std::string &err);

// Why another account could rename entries of the directory that holds
// path, or of a directory on the way to it (judged as the way to a root
// that root keeps, a link that root does not own included), or "" when
// none could. Root works by name there (a backup's destination and its
// partial copies) only when "": otherwise the account could rename a
// directory of root's to a name that root then removes.
std::string others_could_rename(const std::string &path);

}  // namespace vaultctl
