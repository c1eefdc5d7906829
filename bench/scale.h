// The cases at scale: stores of 1,000 to 1,000,000 users made by the
// generator, vaults of 100 to 50,000 items, and processes that start on
// them. The library with its caches on (this process) and off (a process
// of its own) against SQLite, the sides in the same iterations; at the
// end the tables, the growth exponents, and for each curve a data file
// and a gnuplot script that draws it (scripts/run-bench renders them).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace scale {

struct Options {
    std::vector<std::size_t> users{1000, 10000, 100000, 1000000};
    std::vector<std::size_t> items{100, 1000, 10000, 50000};
    double aim_secs = 1.0;     // a case runs at least this long (and 3 iterations) ...
    double budget_secs = 60;   // ... and stops before it would pass this
    std::string plot_dir;      // where the curves' .dat and .gp files go
    std::string self;          // this binary, for the processes it starts
    bool quick = false;
};

// Parses "1000,10000"; false on anything else.
bool parse_sizes(const char *text, std::vector<std::size_t> &out);

// The processes the cases start are this binary with --vs_helper=<name>:
// runs the helper and returns its exit status, or -1 when argv asks for
// none.
int helper_main(int argc, char **argv);

// Runs every case at every size under base (each store removed when its
// size is done) and prints the report.
void run(const std::string &base, const Options &opt);

}  // namespace scale
