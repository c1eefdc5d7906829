#include "cli.h"

#include "backup.h"
#include "common.h"
#include "owner.h"
#include "vault_storage.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/stat.h>

namespace vaultctl {
namespace {

constexpr const char *kDefaultRoot = "./vault-data";
constexpr const char *kToolUsage = "vaultctl [--root DIR] [--json] COMMAND [ARGS]";
// The narrowest option column of a command's help.
constexpr int kOptionColumn = 20;
// The farthest an unknown command word may be from a name to be suggested.
constexpr std::size_t kSuggestDistance = 2;

// A failure found before any command runs; the usage is the tool's or the
// command's.
struct UsageError {
    std::string text, usage;
};

const Option *find_option(const std::vector<Option> &options, const std::string &name) {
    for (const auto &o : options)
        if (o.name == name) return &o;
    return nullptr;
}

bool global(const Option &o) { return o.commands.empty(); }

bool takes(const Option &o, const Command &c) {
    return global(o) || std::find(o.commands.begin(), o.commands.end(), c.name) != o.commands.end();
}

// The command line split into words and options, before any command is known.
struct Parsed {
    std::vector<std::string> words;             // command words and operands
    std::map<std::string, std::string> values;  // options, by name; "" for flags
};

// Works before the command is known, so an option may stand before, between or after the command
// words. A repeated option keeps its last value. For example `--root /s cipher get U C` gives the
// words cipher, get, U and C, and /s under --root.
Parsed parse(int argc, char **argv, const std::vector<Option> &options) {
    Parsed p;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!options_done && arg == "-h") arg = "--help";
        // A lone "-" stays a word, and so does anything without two leading dashes, such as -5.
        // Once "--" has been seen, even --x is a word.
        if (options_done || arg == "-" || arg.rfind("--", 0) != 0) {
            p.words.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        std::size_t eq = arg.find('=');
        std::string name = arg.substr(0, eq);
        const Option *o = find_option(options, name);
        // A flag written with "=", such as --json=1, is refused as unknown. Without "=" eq is
        // npos, and name is the whole argument.
        if (!o || (o->value.empty() && eq != std::string::npos)) throw UsageError{"unknown option " + arg, kToolUsage};
        std::string value;
        if (!o->value.empty()) {
            // Text after the first "=" is taken even when empty. Otherwise the next argument is
            // consumed, whatever it looks like, and the index moves past it.
            if (eq != std::string::npos)
                value = arg.substr(eq + 1);
            else if (i + 1 < argc)
                value = argv[++i];
            else
                throw UsageError{name + " needs a value", kToolUsage};
        }
        p.values[name] = value;
    }
    return p;
}

// The commands whose name begins with the word, for "vaultctl cipher".
std::vector<const Command *> group_of(const std::vector<Command> &commands, const std::string &word) {
    std::vector<const Command *> out;
    // The added space keeps part of a word from matching: "cip" finds nothing where "cipher" finds
    // "cipher get".
    for (const auto &c : commands)
        if (c.name.rfind(word + " ", 0) == 0) out.push_back(&c);
    return out;
}

// The longest command name that the words begin with; `used` gets its
// number of words.
const Command *match(const std::vector<Command> &commands, const std::vector<std::string> &words,
                     std::size_t &used) {
    const Command *best = nullptr;
    used = 0;
    for (const auto &c : commands) {
        std::size_t n = static_cast<std::size_t>(std::count(c.name.begin(), c.name.end(), ' ')) + 1;
        // Names no longer than the best so far are skipped, so the longest match wins whatever the
        // table's order.
        if (words.size() < n || n <= used) continue;
        std::string name = words[0];
        for (std::size_t i = 1; i < n; ++i) name += " " + words[i];
        if (name == c.name) best = &c, used = n;
    }
    return best;
}

void print_help(const std::vector<Option> &options, const std::vector<Command> &commands) {
    std::printf("usage: %s\n\nOperates the vault-storage store at DIR (default: $VAULT_STORAGE_ROOT, else %s).\n\n"
                "commands:\n",
                kToolUsage, kDefaultRoot);
    for (const auto &c : commands) {
        std::string left = c.name + (c.operands.empty() ? "" : " " + c.operands);
        std::printf("  %-34s %s\n", left.c_str(), c.summary.c_str());
    }
    std::printf("\noptions of every command:\n");
    for (const auto &o : options) {
        if (!global(o)) continue;
        std::string left = o.name + (o.value.empty() ? "" : " " + o.value);
        std::printf("  %-14s %s\n", left.c_str(), o.help.c_str());
    }
    // The commands that --json applies to, wrapped.
    std::string json = "\n--json gives one JSON document on standard output for:", line;
    for (const auto &c : commands) {
        if (!c.json) continue;
        if (line.size() + c.name.size() > 74) json += "\n" + line, line.clear();
        line += " " + c.name + ",";
    }
    json += "\n" + line;
    // The last name left a trailing comma, which becomes the semicolon that joins the list to the
    // sentence printed next.
    json.back() = ';';
    std::printf("%s\n"
                "the documents of profile, sync and cipher get are JSON anyway. Under --json\n"
                "failures are one JSON line on standard error: {\"error\":MESSAGE,\"code\":STATUS}.\n"
                "\n"
                "Secrets never go on the command line: register reads the hash and the key from\n"
                "files. Only profile, sync and find --show-secrets print them.\n"
                "\n"
                "exit status: 0 success; 1 a soft outcome: not found, already registered, a store\n"
                "or backup that does not check clean; 2 any other failure, usage errors included.\n",
                json.c_str());
}

void print_command_help(const Command &c, const std::vector<Option> &options) {
    std::printf("usage: %s\n\n%s\n", usage_of(c, options).c_str(), c.summary.c_str());
    std::vector<std::pair<std::string, std::string>> rows;
    for (const auto &o : options)
        if (!global(o) && takes(o, c))
            rows.emplace_back(o.name + (o.value.empty() ? "" : " " + o.value),
                              o.help + (!required_by(o, c) ? ""
                                        : o.unless.empty() ? " (required)"
                                                           : " (required unless " + o.unless + ")"));
    if (c.json) rows.emplace_back("--json", "print one JSON document for scripts");
    // The column is as wide as the longest option, so that a long one
    // ("--remove-stale-temp MINUTES") never runs into its help text.
    int width = kOptionColumn;
    for (const auto &r : rows) width = std::max(width, static_cast<int>(r.first.size()) + 1);
    for (std::size_t i = 0; i < rows.size(); ++i)
        std::printf("%s  %-*s %s\n", i ? "" : "\n", width, rows[i].first.c_str(), rows[i].second.c_str());
    if (!c.notes.empty()) std::printf("\n%s", c.notes.c_str());
}

// The root from --root, else the environment, else the default.
std::string root_of(const Parsed &p) {
    // An explicit --root is returned even when empty, so that validate can refuse it instead of
    // the default being used unnoticed. An empty environment variable counts as unset.
    auto it = p.values.find("--root");
    if (it != p.values.end()) return it->second;
    const char *env = std::getenv("VAULT_STORAGE_ROOT");
    return env && *env ? env : kDefaultRoot;
}

// Checks the options and operands against the command; fills inv.
void validate(const Parsed &p, const Command &c, std::size_t used, const std::vector<Option> &options,
              Invocation &inv) {
    const std::string usage = usage_of(c, options);
    for (const auto &[name, value] : p.values) {
        const Option *o = find_option(options, name);
        if (!takes(*o, c)) throw UsageError{c.name + " takes no option " + name, usage};
        if (o->max > 0) {
            uint64_t n = 0;
            if (!parse_count(value, o->max, n) || n < o->min)
                throw UsageError{c.name + ": " + name + " takes " + o->rule, usage};
            inv.numbers[name] = n;
        }
    }
    inv.operands.assign(p.words.begin() + static_cast<long>(used), p.words.end());
    if (inv.operands.size() < c.min_operands) throw UsageError{c.name + ": missing operand", usage};
    if (inv.operands.size() > c.max_operands) throw UsageError{c.name + ": too many operands", usage};
    // The options the command cannot run without: when one is missing, the
    // message names them all.
    std::vector<std::string> required;
    bool missing = false;
    for (const auto &o : options) {
        if (!required_by(o, c)) continue;
        required.push_back(o.name);
        if (!p.values.count(o.name) && (o.unless.empty() || !p.values.count(o.unless))) missing = true;
    }
    if (missing) {
        if (!c.needs.empty()) throw UsageError{c.needs, usage};
        std::string names = required[0];
        for (std::size_t i = 1; i < required.size(); ++i)
            names += (i + 1 == required.size() ? " and " : ", ") + required[i];
        const std::size_t n = required.size();
        throw UsageError{c.name + ": " + names + (n == 1 ? " is needed" : n == 2 ? " are both needed" : " are all needed"),
                         usage};
    }
    inv.root = root_of(p);
    if (inv.root.empty()) throw UsageError{"--root needs a directory", usage};
    inv.command = &c;
    inv.json = p.values.count("--json") > 0;
    inv.values = p.values;
    const Option *owner = find_option(options, "--owner");
    inv.creates = owner && takes(*owner, c);
}

std::string no_store(const std::string &root) {
    return "no store at " + root + " (run 'vaultctl --root " + root + " init' first)";
}

// The store must exist for every command that needs one; it is never created
// by accident under a mistyped root.
int start_store(const Invocation &inv) {
    struct stat sb;
    std::string users = join(inv.root, std::string(vs::names::kUsersDir));
    if (stat(users.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) return report_error(no_store(inv.root));
    if (vault_storage_init(inv.root.c_str()) != 0) return report_error(vault_storage_last_error());
    return kExitOk;
}

// Takes on the store's owner (see owner.h) before anything of the command
// runs; the root directory's descriptor stays open for the run.
int execute(Invocation &inv, const std::vector<Option> &options) {
    const Command &c = *inv.command;
    if (!c.touches_store) {
        int rc = c.run(inv);
        if (std::fflush(stdout) != 0 && rc == kExitOk)
            return report_error(std::string("cannot write output (") + std::strerror(errno) + ")");
        return rc;
    }
    StoreRequest req;
    req.root = inv.root;
    req.creates = inv.creates;
    req.owner = inv.value("--owner");
    req.command = c.name;
    req.no_store = c.needs_store ? no_store(inv.root)
                                 : c.name + ": no store at " + inv.root + " (" + std::strerror(ENOENT) + ")";
    // A restore into a root inside its backup is refused before the root is made.
    if (c.name == "restore") req.precheck = [&inv] { return restore_refusal(inv.root, inv.operands[0]); };
    // Operator's files are opened before root gives up its rights (see
    // open_as_root); the command reads them as the owner.
    std::vector<Descriptor> held;
    if (geteuid() == 0)
        for (const auto &[name, value] : inv.values) {
            const Option *o = find_option(options, name);
            if (!o || o->value != "F" || value == "-" || inv.opened.count(value) || inv.unopened.count(value))
                continue;
            Descriptor fd;
            std::string err;
            if (open_as_root(value, fd, err)) {
                inv.opened[value] = fd.get();
                held.push_back(std::move(fd));
            } else {
                inv.unopened[value] = err;
            }
        }
    StoreAccess access;
    EnterFailure failure;
    if (!enter_store(req, access, failure))
        return report_error(failure.text, kExitError, failure.usage ? usage_of(c, options) : "");
    if (access.exit_status >= 0) return access.exit_status;  // the owner's process ran the command
    inv.root_fd = access.root.get();
    if (inv.command->needs_store) {
        int rc = start_store(inv);
        if (rc != kExitOk) return rc;
    }
    int rc = inv.command->run(inv);
    vault_storage_cleanup();
    if (rc != kExitOk) access.undo_create();
    if (std::fflush(stdout) != 0 && rc == kExitOk)
        return report_error(std::string("cannot write output (") + std::strerror(errno) + ")");
    return rc;
}

}  // namespace

bool required_by(const Option &o, const Command &c) {
    return std::find(o.required.begin(), o.required.end(), c.name) != o.required.end();
}

// The required options come last, after the operands, so that a value name
// written after an option is always that option's value.
std::string usage_of(const Command &c, const std::vector<Option> &options) {
    std::string u = "vaultctl [--root DIR] " + c.name, required;
    for (const auto &o : options) {
        if (global(o) || !takes(o, c)) continue;
        const std::string text = o.name + (o.value.empty() ? "" : " " + o.value);
        if (required_by(o, c))
            required += " " + text;
        else
            u += " [" + text + "]";
    }
    if (!c.operands.empty()) u += " " + c.operands;
    return u + required;
}

namespace {

// Edit distance with adjacent transpositions ("cihper" is one from "cipher").
std::size_t distance(const std::string &a, const std::string &b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i)
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

}  // namespace

std::vector<std::string> close_matches(const std::string &word, const std::vector<std::string> &names) {
    std::vector<std::string> prefixed, closest;
    std::size_t best = kSuggestDistance + 1;
    for (const auto &n : names) {
        if (!word.empty() && n.size() > word.size() && n.compare(0, word.size(), word) == 0) prefixed.push_back(n);
        // Lengths further apart than the distance allowed cannot match (and
        // a huge word from the command line is never measured cell by cell).
        if (word.size() > n.size() + kSuggestDistance || n.size() > word.size() + kSuggestDistance) continue;
        const std::size_t dist = distance(word, n);
        if (dist > kSuggestDistance) continue;
        if (dist < best) best = dist, closest.clear();
        if (dist == best) closest.push_back(n);
    }
    if (prefixed.size() == 1) return prefixed;
    return closest;
}

int run_cli(int argc, char **argv, const std::vector<Option> &options, const std::vector<Command> &commands,
            void (*version)(bool json)) {
    // Failures are JSON from the start when --json is anywhere among the options.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strcmp(argv[i], "--json") == 0) set_json_errors(true);
    try {
        Parsed p = parse(argc, argv, options);
        bool help = p.values.count("--help") > 0;
        if (p.values.count("--version")) {
            version(p.values.count("--json") > 0);
            return kExitOk;
        }
        if (!p.words.empty() && p.words[0] == "help") {
            p.words.erase(p.words.begin());
            help = true;
        }
        if (p.words.empty()) {
            if (!help) throw UsageError{"no command given", kToolUsage};
            print_help(options, commands);
            return kExitOk;
        }
        std::size_t used = 0;
        const Command *c = match(commands, p.words, used);
        if (!c) {
            std::vector<const Command *> group = group_of(commands, p.words[0]);
            if (!group.empty() && (help || p.words.size() == 1)) {
                std::string lines;
                for (const Command *g : group)
                    lines += (lines.empty() ? "usage: " : "       ") + usage_of(*g, options) + "\n";
                if (help) {
                    std::fputs(lines.c_str(), stdout);
                    return kExitOk;
                }
                std::string names;
                for (const Command *g : group) names += (names.empty() ? "" : ", ") + g->name;
                return report_error(p.words[0] + ": which one? " + names, kExitError, kToolUsage);
            }
            std::string what = p.words[0], prefix;
            std::set<std::string> names;
            if (!group.empty()) {
                what += " " + p.words[1];
                prefix = p.words[0] + " ";
                for (const Command *g : group) names.insert(g->name.substr(prefix.size()));
            } else {
                for (const auto &cmd : commands) names.insert(cmd.name.substr(0, cmd.name.find(' ')));
            }
            std::vector<std::string> near =
                close_matches(group.empty() ? p.words[0] : p.words[1], {names.begin(), names.end()});
            std::string text = "unknown command '" + what + "'";
            for (std::size_t i = 0; i < near.size(); ++i)
                text += std::string(i == 0 ? "; did you mean '" : i + 1 == near.size() ? " or '" : ", '") + prefix +
                        near[i] + "'" + (i + 1 == near.size() ? "?" : "");
            throw UsageError{text, kToolUsage};
        }
        if (help) {
            print_command_help(*c, options);
            return kExitOk;
        }
        Invocation inv;
        validate(p, *c, used, options, inv);
        return execute(inv, options);
    } catch (const UsageError &e) {
        return report_error(e.text, kExitError, e.usage);
    }
}

}  // namespace vaultctl
