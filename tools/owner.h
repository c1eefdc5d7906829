// Whose files vaultctl makes. A store belongs to the account that owns its
// root directory (the server's service account); everything vaultctl
// creates in it must belong to that account too, or the server cannot read
// or lock it. So root takes on the owner's identity before it touches the
// store, and any other account that does not own the root is refused.
#pragma once

#include <string>

namespace vaultctl {

// For an existing root: nothing when the caller owns it; for root, switches
// the process to the owner's user and group (supplementary groups from the
// user database, else only that group); refuses anyone else. A root that
// does not exist yet belongs to whoever creates it. False with the message.
bool become_store_owner(const std::string &root, std::string &err);

}  // namespace vaultctl
