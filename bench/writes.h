// The write cases: cipher saves, folder saves and registrations made
// durable, with the library's journal on and off, against SQLite's durable
// upsert (WAL, synchronous=FULL, one statement per transaction), all in one
// run: one thread, 16 threads each on its own user, 16 threads on one user,
// 4 processes against 4 threads, the fairness of 16 writers on one user,
// and the flushes each save costs (counted through the preload shim).
#pragma once

#include <string>

namespace writes {

struct Options {
    bool quick = false;  // a few hundred saves in all: proves the cases run
    std::string self;    // this binary, for the flush-counting process
    std::string shim;    // libvshim.so; empty: flushes are not counted
};

// The flush-counting process is this binary with --vs_helper=writes_flushes:
// runs it and returns its exit status, or -1 when argv asks for another.
int helper_main(int argc, char **argv);

// Runs every case in a directory of its own under base (removed at the
// end) and prints the report. False when a case failed (its work went
// wrong); the report then says "WRITES CASE FAILED" with the reason.
bool run(const std::string &base, const Options &opt);

// How many syncfs calls this process made (the shim does not see them).
unsigned long syncfs_calls();

}  // namespace writes
