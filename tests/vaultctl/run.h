// Running the built vaultctl (and the writer helper) as a child process:
// arguments, standard input, environment and working directory in; exit
// status, standard output and standard error out.
#pragma once

#include "support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

extern char **environ;

namespace vt {

struct Result {
    int code = -1;  // exit status; 128 + signal when killed
    std::string out, err;
    long max_rss_kb = 0;  // the child's peak resident memory
};

struct Spawn {
    std::string input;
    // Variables to set (a value) or remove (nullopt); VAULT_STORAGE_ROOT is
    // removed unless set here, so the caller's environment never leaks in.
    std::map<std::string, std::optional<std::string>> env;
    std::string cwd;
    // Runs the child as this user and group (no supplementary groups).
    std::optional<std::pair<uid_t, gid_t>> as;
};

// The --owner of a store the test makes for itself: as root, vaultctl makes a
// new store only for a named account.
inline std::string self() { return std::to_string(geteuid()); }

inline std::vector<std::string> child_env(const Spawn &s) {
    std::map<std::string, std::optional<std::string>> env = s.env;
    if (!env.count("VAULT_STORAGE_ROOT")) env["VAULT_STORAGE_ROOT"] = std::nullopt;
    std::vector<std::string> out;
    for (char **e = environ; *e; ++e) {
        std::string kv = *e;
        std::string k = kv.substr(0, kv.find('='));
        if (!env.count(k)) out.push_back(kv);
    }
    for (auto &[k, v] : env)
        if (v) out.push_back(k + "=" + *v);
    return out;
}

// Starts argv[0] with pipes on its three standard streams; fds[0] is its
// standard input (write end), fds[1] and fds[2] its output (read ends).
inline pid_t start(const std::vector<std::string> &argv, const Spawn &s, int fds[3]) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return -1;
    // The argument and environment arrays, made before any fork: the child of
    // a threaded process may not allocate.
    std::vector<std::string> env = child_env(s);
    std::vector<char *> av, ev;
    for (auto &a : argv) av.push_back(const_cast<char *>(a.c_str()));
    av.push_back(nullptr);
    for (auto &e : env) ev.push_back(const_cast<char *>(e.c_str()));
    ev.push_back(nullptr);
    // The child's ends close here; the caller's go to fds once it started.
    auto handed_over = [&](bool started, pid_t pid) -> pid_t {
        close(in[0]);
        close(out[1]);
        close(err[1]);
        if (!started) {
            close(in[1]);
            close(out[0]);
            close(err[0]);
            return -1;
        }
        fds[0] = in[1];
        fds[1] = out[0];
        fds[2] = err[0];
        return pid;
    };
    if (s.as) {
        // posix_spawn cannot change the user: fork, then only calls that are
        // safe in the child of a threaded process.
        const uid_t uid = s.as->first;
        const gid_t gid = s.as->second;
        pid_t pid = fork();
        if (pid == 0) {
            if (dup2(in[0], 0) < 0 || dup2(out[1], 1) < 0 || dup2(err[1], 2) < 0) _exit(126);
            if (!s.cwd.empty() && chdir(s.cwd.c_str()) != 0) _exit(126);
            if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
            execve(av[0], av.data(), ev.data());
            _exit(127);
        }
        return handed_over(pid >= 0, pid);
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    if (!s.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, s.cwd.c_str());
    pid_t pid = -1;
    int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&fa);
    return handed_over(rc == 0, pid);
}

inline int wait_status(pid_t pid, long *max_rss_kb = nullptr) {
    int st = 0;
    struct rusage ru {};
    while (wait4(pid, &st, 0, &ru) < 0 && errno == EINTR) {
    }
    if (max_rss_kb) *max_rss_kb = ru.ru_maxrss;
    if (WIFEXITED(st)) return WEXITSTATUS(st);
    if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
    return -1;
}

// Runs to the end, feeding the input and collecting both outputs at once so
// that neither pipe can fill up and stall the child.
inline Result run(const std::vector<std::string> &argv, const Spawn &s = {}) {
    Result r;
    int fds[3];
    pid_t pid = start(argv, s, fds);
    if (pid < 0) {
        r.err = "cannot start " + argv[0];
        return r;
    }
    signal(SIGPIPE, SIG_IGN);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    std::size_t sent = 0;
    if (s.input.empty()) {
        close(fds[0]);
        fds[0] = -1;
    }
    while (fds[0] >= 0 || fds[1] >= 0 || fds[2] >= 0) {
        pollfd p[3];
        int n = 0;
        int which[3];
        if (fds[0] >= 0) which[n] = 0, p[n++] = pollfd{fds[0], POLLOUT, 0};
        if (fds[1] >= 0) which[n] = 1, p[n++] = pollfd{fds[1], POLLIN, 0};
        if (fds[2] >= 0) which[n] = 2, p[n++] = pollfd{fds[2], POLLIN, 0};
        if (poll(p, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!p[i].revents) continue;
            int w = which[i];
            if (w == 0) {
                ssize_t k = write(fds[0], s.input.data() + sent, s.input.size() - sent);
                if (k > 0) sent += static_cast<std::size_t>(k);
                if (k < 0 && errno != EAGAIN && errno != EINTR) sent = s.input.size();
                if (sent == s.input.size()) {
                    close(fds[0]);
                    fds[0] = -1;
                }
                continue;
            }
            char buf[65536];
            ssize_t k = read(fds[w], buf, sizeof buf);
            if (k > 0) {
                (w == 1 ? r.out : r.err).append(buf, static_cast<std::size_t>(k));
            } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(fds[w]);
                fds[w] = -1;
            }
        }
    }
    r.code = wait_status(pid, &r.max_rss_kb);
    return r;
}

// The text of the trace a failing expectation prints.
// A command line as one text, for a table row's trace.
inline std::string command_line(const std::vector<std::string> &args) {
    std::string line;
    for (const auto &a : args) line += a + " ";
    return line;
}

inline std::string describe(const Result &r) {
    return "exit " + std::to_string(r.code) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// Every entry under a directory with its kind, bytes and modification time,
// to show that something changed nothing.
struct Snap {
    bool dir;
    std::string bytes;
    long long mtime_ns;
    bool operator==(const Snap &o) const {
        return dir == o.dir && bytes == o.bytes && mtime_ns == o.mtime_ns;
    }
};
inline std::map<std::string, Snap> snapshot(const fs::path &root) {
    std::map<std::string, Snap> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        struct stat sb;
        if (lstat(it->path().c_str(), &sb) != 0) continue;
        bool dir = S_ISDIR(sb.st_mode);
        // Only regular files are read: a FIFO would block, a link is its target's name.
        std::string bytes = S_ISREG(sb.st_mode) ? slurp(it->path())
                            : S_ISLNK(sb.st_mode) ? "<link " + fs::read_symlink(it->path(), ec).string() + ">"
                            : dir ? std::string() : "<special>";
        out[fs::relative(it->path(), root).string()] =
            Snap{dir, bytes,
                 static_cast<long long>(sb.st_mtim.tv_sec) * 1000000000LL + sb.st_mtim.tv_nsec};
    }
    return out;
}

// The vaultctl fixture: a started store (the library in this process builds
// the test data) and a way to run the tool on it.
class CtlTest : public StoreTest {
protected:
    Result ctl(std::vector<std::string> args, const Spawn &s = {}) const {
        args.insert(args.begin(), {VAULTCTL_BIN, "--root", root_.string()});
        return run(args, s);
    }
    Result ctl_at(const fs::path &root, std::vector<std::string> args, const Spawn &s = {}) const {
        args.insert(args.begin(), {VAULTCTL_BIN, "--root", root.string()});
        return run(args, s);
    }
    std::string save_cipher(const std::string &uid, const std::string &json) {
        char id[VAULT_ID_BUFFER_SIZE] = {};
        EXPECT_EQ(vault_cipher_save(uid.c_str(), json.c_str(), id), 0) << last_error();
        return id;
    }
    std::string save_folder(const std::string &uid, const std::string &json) {
        char id[VAULT_ID_BUFFER_SIZE] = {};
        EXPECT_EQ(vault_folder_save(uid.c_str(), json.c_str(), id), 0) << last_error();
        return id;
    }
    // A small store: users "user<u>@example.com", each with ciphers c0 ..
    // c<ciphers-1> ({"id":..,"n":u*10+c}), the last of them moved to trash.
    // The ids, in the order made.
    std::vector<std::string> fill_store(int users, int ciphers) {
        std::vector<std::string> ids;
        for (int u = 0; u < users; ++u) {
            std::string id = make_user("user" + std::to_string(u) + "@example.com");
            ids.push_back(id);
            for (int c = 0; c < ciphers; ++c)
                save_cipher(id, "{\"id\":\"c" + std::to_string(c) + "\",\"n\":" + std::to_string(u * 10 + c) + "}");
            const std::string last = "c" + std::to_string(ciphers - 1);
            EXPECT_EQ(vault_cipher_delete(id.c_str(), last.c_str(), 0), 0) << last_error();
        }
        return ids;
    }
    // A fresh copy of a pristine backup at base_/case, then tampered with:
    // each row of a refusal table starts from the same backup.
    fs::path tampered_copy(const fs::path &pristine, const std::function<void(const fs::path &)> &tamper) const {
        fs::path bk = base_ / "case";
        fs::remove_all(bk);
        fs::copy(pristine, bk, fs::copy_options::recursive);
        tamper(bk);
        return bk;
    }
};

}  // namespace vt
