// Workers in threads and processes against one store: each runs the same
// work and reports an outcome; a child process sends its outcome to the
// parent as lines on a pipe. Children are forked before any thread starts
// and use only the library and _exit.
#pragma once

#include "support.h"
#include "common/pipe_io.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <latch>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace vt {

// What one worker reports: an empty error when every check it made held, and
// facts (one per line) for the checks made afterwards.
struct Outcome {
    std::string error;
    std::vector<std::string> lines;
};
using Work = std::function<Outcome(int worker)>;

// A report travels from a child as lines; a first line "!<text>" is the error.
inline std::string encode(const Outcome &o) {
    std::string s;
    if (!o.error.empty()) s += "!" + o.error + "\n";
    for (const auto &l : o.lines) s += l + "\n";
    return s;
}

inline Outcome decode(const std::string &s) {
    Outcome o;
    for (std::string &line : split_lines(s)) {
        if (o.error.empty() && o.lines.empty() && !line.empty() && line[0] == '!')
            o.error = line.substr(1);
        else
            o.lines.push_back(std::move(line));
    }
    return o;
}

// Runs work(k) for k = 0 .. threads + processes - 1: workers 0 .. threads - 1
// on threads of this process, the others in child processes that start the
// library on the same root themselves. The children are forked before any
// thread starts and wait at a gate, so that all workers begin together.
inline std::vector<Outcome> run_workers(const fs::path &root, int threads, int processes, const Work &work) {
    std::vector<Outcome> out(static_cast<std::size_t>(threads + processes));
    int gate[2];
    if (pipe(gate) != 0) {
        out[0].error = "pipe failed";
        return out;
    }
    struct Child {
        pid_t pid;
        int fd;
        int worker;
    };
    std::vector<Child> kids;
    for (int p = 0; p < processes; ++p) {
        const int worker = threads + p;
        int report[2];
        if (pipe(report) != 0) {
            out[static_cast<std::size_t>(worker)].error = "pipe failed";
            continue;
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(gate[1]);
            close(report[0]);
            char c;
            while (read(gate[0], &c, 1) < 0 && errno == EINTR) {
            }
            Outcome o;
            if (vault_storage_init(root.c_str()) != 0)
                o.error = "init in child: " + last_error();
            else
                o = work(worker);
            write_all(report[1], encode(o));
            _exit(o.error.empty() ? 0 : 1);
        }
        close(report[1]);
        if (pid < 0) {
            close(report[0]);
            out[static_cast<std::size_t>(worker)].error = "fork failed";
            continue;
        }
        kids.push_back({pid, report[0], worker});
    }
    close(gate[0]);

    std::latch start(threads + 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            start.arrive_and_wait();
            out[static_cast<std::size_t>(t)] = work(t);
        });
    close(gate[1]);  // end of file at the gate lets the children go
    start.count_down();
    for (auto &th : pool) th.join();

    for (const Child &c : kids) {
        Outcome o = decode(read_all(c.fd));
        close(c.fd);
        int status = 0;
        waitpid(c.pid, &status, 0);
        if (o.error.empty() && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
            o.error = WIFSIGNALED(status) ? "child killed by signal " + std::to_string(WTERMSIG(status))
                                          : "child exit status " + std::to_string(WEXITSTATUS(status));
        out[static_cast<std::size_t>(c.worker)] = std::move(o);
    }
    return out;
}

inline void expect_no_errors(const std::vector<Outcome> &outs) {
    for (std::size_t k = 0; k < outs.size(); ++k)
        EXPECT_EQ(outs[k].error, "") << "worker " << k;
}

// How many threads and processes a case runs, and how much each one does.
struct Mix {
    const char *name;
    int threads;
    int processes;
    int count;
};
inline void PrintTo(const Mix &m, std::ostream *os) { *os << m.name; }

// A parameterised case is named by its own name.
template <typename C>
std::string case_name(const ::testing::TestParamInfo<C> &info) {
    return info.param.name;
}

}  // namespace vt
