// The command line of vaultctl as data: a table of options and a table of
// commands drive parsing, the usage lines, the help texts and the checks of
// what was given. A new command is one entry in the command table, plus its
// name in the `commands` list of each option it takes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vaultctl {

struct Option {
    std::string name;   // "--kdf-iterations"
    std::string value;  // the value's name in usage lines ("N"); empty for a flag
    std::string help;   // one line for the help texts
    // The commands that take it; empty for the options every command takes.
    std::vector<std::string> commands;
    // A value that must be a whole number from min to max (when max > 0);
    // rule completes "<command>: <option> takes ..." when it is not.
    uint64_t max = 0;
    std::string rule;
    // The commands of `commands` that cannot run without it: their usage
    // shows it without brackets, after the operands, and a command line
    // without it is a usage error.
    std::vector<std::string> required = {};
    // An option that makes it unneeded (--dry-run for --yes: nothing goes).
    std::string unless = {};
    uint64_t min = 0;
};

struct Invocation;
using Handler = int (*)(const Invocation &);

struct Command {
    std::string name;      // "stats", "cipher get"
    std::string operands;  // for the usage line: "USER_ID CIPHER_ID"
    std::string summary;   // one line for the help texts
    std::size_t min_operands = 0, max_operands = 0;
    bool needs_store = true;  // the store must exist before the command runs
    bool json = false;        // --json changes what it prints
    Handler run = nullptr;
    std::string notes;  // more lines for its own help, each ending in "\n"
    // The usage error when a required option is missing; empty for
    // "<command>: <option> is needed" ("... and ... are both needed").
    std::string needs = {};
    // False for a command that never reaches the store (verify of a
    // backup): it runs as its caller, with no owner to take on.
    bool touches_store = true;
};

// What one run of the tool was asked to do.
struct Invocation {
    const Command *command = nullptr;
    std::string root;
    bool json = false;
    std::vector<std::string> operands;
    std::map<std::string, std::string> values;  // options given, by name; "" for flags
    std::map<std::string, uint64_t> numbers;    // the numeric ones, checked
    // The command makes the store when the root is missing (it takes --owner).
    bool creates = false;
    // The root directory, opened without following a link when the run took
    // on its owner; -1 when there was none.
    int root_fd = -1;
    // Files named by options whose value is a file (F), opened by root
    // before the switch: the descriptor, or why it could not be opened.
    std::map<std::string, int> opened;
    std::map<std::string, std::string> unopened;

    bool has(const std::string &option) const { return values.count(option) > 0; }
    // The option's value, or null when it was not given.
    const std::string *value(const std::string &option) const {
        auto it = values.find(option);
        return it == values.end() ? nullptr : &it->second;
    }
};

// The usage line of a command:
// "vaultctl [--root DIR] NAME [OPTIONS] OPERANDS REQUIRED-OPTIONS".
std::string usage_of(const Command &c, const std::vector<Option> &options);

// Whether the option is one the command cannot run without.
bool required_by(const Option &o, const Command &c);

// The command names (their first words, or the second words of a group)
// closest to an unknown word: the one name it is a prefix of, else those
// at the smallest edit distance, when that is at most 2.
std::vector<std::string> close_matches(const std::string &word, const std::vector<std::string> &names);

// Parses, dispatches and executes one command line; returns the exit status.
// `version` prints the --version text.
int run_cli(int argc, char **argv, const std::vector<Option> &options,
            const std::vector<Command> &commands, void (*version)(bool json));

}  // namespace vaultctl
