// The integrity report over a whole store: what `vaultctl check` prints and
// what `backup` runs over its copy. It opens files read-only and changes
// nothing, except that it can remove leftover temporary files when asked.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vaultctl {

struct Problem {
    std::string kind;     // a short stable word for scripts, e.g. "no_profile"
    std::string path;     // relative to the store root
    std::string message;  // what a person reads after the path
    int64_t age = -1;     // seconds, for leftover temporary files
};

struct CheckReport {
    long users = 0;
    long ciphers = 0;
    long trashed = 0;
    long folder_lists = 0;  // users whose folders.json exists
    int64_t bytes = 0;      // of the counted live cipher files and the folder lists
    std::vector<Problem> problems;
    std::vector<Problem> removed;  // temporary files removed on request
    bool clean() const { return problems.empty(); }
};

struct CheckOptions {
    // Remove temporary files older than this many seconds; -1: remove none.
    int64_t remove_older_than = -1;
    // Report what killed restores left beside the root (a check of a store
    // in place; not of a copy, whose neighbours are none of its business).
    bool beside_root = true;
};

// Checks the store at root. False (with err) only when there is no store to
// check: root or its users directory missing or unreadable.
bool check_store(const std::string &root, const CheckOptions &opt, CheckReport &rep,
                 std::string &err);

// What the whole store holds, counted as check counts it (every user
// directory, however many), from a check that changes nothing: for stats.
bool count_store(const std::string &root, CheckReport &rep, std::string &err);

// The report as text lines, one per problem and a summary line, or as one
// JSON document.
std::string format_report(const CheckReport &rep, bool json);

}  // namespace vaultctl
