// `vaultctl backup DEST` and `vaultctl restore SOURCE`: a consistent copy of
// a store with a manifest of sizes and SHA-256 digests, and its way back.
#pragma once

#include <string>

namespace vaultctl {

// The manifest's file name inside a backup directory.
constexpr const char *kManifestName = "MANIFEST";

// Copies the started store at root into the new directory dest. Prints the
// check of the copy and a summary to standard output, failures (and the
// progress, when wanted) to standard error. Returns the exit status.
int backup_store(const std::string &root, const std::string &dest, bool json, bool progress);

// Verifies the backup at source against its manifest and copies it into
// root, an empty directory (made by this run when it was missing), opened as
// root_fd. Everything is written through descriptors under root_fd. Returns
// the exit status.
int restore_store(const std::string &root, int root_fd, const std::string &source, bool json, bool progress);

// Why a restore into root from source is refused before the root is made:
// "restore: ROOT lies inside the backup SOURCE", or "".
std::string restore_refusal(const std::string &root, const std::string &source);

// Compares the backup at source with its manifest without restoring it:
// exit 0 when it is whole, 1 when it does not match (the first difference
// named), 2 when it cannot be read.
int verify_backup(const std::string &source, bool json);

}  // namespace vaultctl
