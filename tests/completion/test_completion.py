#!/usr/bin/env python3
"""vaultctl's bash (or zsh) completion, typed into an interactive shell on
a pseudo-terminal: commands, sub-commands, options, option values and the
user, cipher and folder ids of the store named by --root or by
$VAULT_STORAGE_ROOT.

  test_completion.py --vaultctl BIN --completion FILE   source FILE directly
  test_completion.py --vaultctl BIN --loader            let bash-completion
                                                        find vaultctl's file
  ... --shell zsh --completion FILE | --loader          the same for zsh:
                          FILE's directory, or the system's, in $fpath
Every read is bounded by a deadline; the shell is killed on every exit path."""

import argparse
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import fcntl
import time

STEP_SECONDS = 15  # bound on waiting for one prompt; a hang fails the case


class Shell:
    def __init__(self, argv, env):
        pid, fd = pty.fork()
        if pid == 0:
            # A wide terminal, set before the shell starts, so that its line
            # editor never wraps or scrolls a line.
            fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 1000, 0, 0))
            os.execvpe(argv[0], argv, env)
        self.pid, self.fd = pid, fd
        self.pending = ""
        self.read_until(r"READY\$ ")

    def read_until(self, pattern, seconds=STEP_SECONDS):
        """Output up to and including the first match of the regex; what
        came after it stays for the next read."""
        deadline = time.monotonic() + seconds
        while not re.search(pattern, self.pending):
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError("no %r from bash; got %r" % (pattern, self.pending))
            r, _, _ = select.select([self.fd], [], [], left)
            if r:
                try:
                    chunk = os.read(self.fd, 65536)
                except OSError:
                    chunk = b""
                if not chunk:
                    raise AssertionError("bash ended; got %r" % self.pending)
                self.pending += chunk.decode(errors="replace")
        end = re.search(pattern, self.pending).end()
        out, self.pending = self.pending[:end], self.pending[end:]
        return out

    def complete(self, typed, tabs):
        """Types `typed`, presses TAB `tabs` times, then turns the line into
        the argument of a no-op and prints it back; returns (what bash
        printed before, the completed line)."""
        os.write(self.fd, typed.encode() + b"\t" * tabs)
        # Ctrl-A, quote the line as the argument of ":", Ctrl-E, and print
        # that argument ($_) between markers that the echo cannot contain.
        os.write(self.fd, b"\x01: '\x05' ; printf '%s%s<%s>\\n' LI NE \"$_\"\r")
        out = self.read_until(r"LINE<(.*?)>\r?\n")
        m = re.search(r"LINE<(.*?)>\r?\n", out)
        self.read_until(r"READY\$ ")
        return out[:m.start()], m.group(1)

    def run(self, command):
        os.write(self.fd, command.encode() + b"\r")
        self.read_until(r"READY\$ ")

    def close(self):
        try:
            os.kill(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        os.waitpid(self.pid, 0)
        os.close(self.fd)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--vaultctl", required=True)
    ap.add_argument("--completion")
    ap.add_argument("--loader", action="store_true")
    ap.add_argument("--shell", choices=["bash", "zsh"], default="bash")
    args = ap.parse_args()

    work = tempfile.mkdtemp(prefix="vault-completion-")  # honours $TMPDIR
    shell = None
    failures = 0
    try:
        vaultctl = os.path.abspath(args.vaultctl)
        bindir = os.path.join(work, "bin")
        os.mkdir(bindir)
        os.symlink(vaultctl, os.path.join(bindir, "vaultctl"))

        def ctl(root, *argv, stdin=None):
            return subprocess.run([vaultctl, "--root", root, *argv], input=stdin, check=True,
                                  capture_output=True, text=True).stdout.strip()

        # A store with two users; the first has two ciphers (one in trash)
        # and a folder. An empty second store has no users.
        root = os.path.join(work, "store")
        empty = os.path.join(work, "empty")
        # Made for the caller itself: as root a new store names its owner.
        me = str(os.geteuid())
        ctl(root, "init", "--owner", me)
        ctl(empty, "init", "--owner", me)
        secret = os.path.join(work, "secret")
        with open(secret, "w") as f:
            f.write("x\n")
        u1 = ctl(root, "register", "one@example.com", "--hash-file", secret, "--key-file", secret)
        # The two ids must differ in their first character: with a common
        # prefix the first TAB completes it instead of listing both.
        u2 = None
        for n in range(64):
            candidate = ctl(root, "register", "two%d@example.com" % n, "--hash-file", secret,
                            "--key-file", secret)
            if candidate[0] != u1[0]:
                u2 = candidate
                break
            ctl(root, "delete-user", candidate, "--yes")
        assert u2, "no second user id with another first character"
        ctl(root, "cipher", "save", u1, '{"id":"live-1"}')
        ctl(root, "cipher", "save", u1, '{"id":"gone-1"}')
        ctl(root, "cipher", "delete", u1, "gone-1")
        ctl(root, "folder", "save", u1, '{"id":"fold-1","name":"n"}')
        # A leftover temporary file and a hidden entry are never offered.
        open(os.path.join(root, "users", u1, "ciphers", "live-1.json.tmp.1"), "w").close()
        os.mkdir(os.path.join(root, "users", ".staging"))

        env = {"PATH": bindir + ":/usr/bin:/bin", "HOME": work, "TERM": "dumb",
               "INPUTRC": "/dev/null", "LC_ALL": "C.UTF-8"}
        if args.shell == "bash":
            rc = os.path.join(work, "bashrc")
            with open(rc, "w") as f:
                f.write("bind 'set enable-bracketed-paste off' 2>/dev/null\n")
                f.write("bind 'set bell-style none'\n")
                f.write("bind 'set horizontal-scroll-mode off'\n")
                f.write("bind 'set page-completions off'\n")
                if args.loader:
                    f.write(". /usr/share/bash-completion/bash_completion\n")
                else:
                    f.write(". %s\n" % shq(os.path.abspath(args.completion)))
                f.write("PS1='READY$ '\nPS2=''\n")
                f.write("cd %s\n" % shq(work))
            if args.loader:
                # Only the tree the package installed, never the user's own.
                env["XDG_DATA_DIRS"] = "/usr/share"
                env["BASH_COMPLETION_USER_DIR"] = os.path.join(work, "nothing")
            argv = ["bash", "--noprofile", "--rcfile", rc, "-i"]
        else:
            zdot = os.path.join(work, "zdot")
            os.mkdir(zdot)
            with open(os.path.join(zdot, ".zshrc"), "w") as f:
                f.write("unsetopt PROMPT_SP PROMPT_CR BEEP\nbindkey -e\n")
                if not args.loader:
                    f.write("fpath=(%s $fpath)\n" % shq(os.path.dirname(os.path.abspath(args.completion))))
                f.write("autoload -Uz compinit && compinit -u -D\n")
                f.write("PS1='READY$ '\nPS2=''\nRPS1=''\n")
                f.write("cd %s\n" % shq(work))
            env["ZDOTDIR"] = zdot
            argv = ["zsh", "--no-globalrcs", "-i"]
        shell = Shell(argv, env)

        def listed(names, text):
            return all(re.search(r"(^|\s)%s(\s|$)" % re.escape(n), text) for n in names)

        # (what is typed, TABs, expected completed line or None, names that
        # a double TAB must list, names that must not appear)
        cases = [
            ("vaultctl ci", 1, "vaultctl cipher", [], []),
            ("vaultctl cipher", 2, None, ["cipher", "ciphers"], ["check"]),
            ("vaultctl pur", 1, "vaultctl purge-trash ", [], []),
            ("vaultctl --root store delete-user ", 2, None, [u1, u2], [".staging"]),
            ("vaultctl cipher re", 1, "vaultctl cipher restore ", [], []),
            ("vaultctl folder ", 2, None, ["save", "delete"], ["get"]),
            ("vaultctl ", 2, None, ["init", "stats", "register", "cipher", "folder", "sync", "check",
                                    "backup", "restore", "verify"], ["save", "USER_ID"]),
            ("vaultctl veri", 1, "vaultctl verify ", [], []),
            ("vaultctl verify st", 1, "vaultctl verify store/", [], []),
            ("vaultctl register --ha", 1, "vaultctl register --hash-file ", [], []),
            ("vaultctl init --ow", 1, "vaultctl init --owner ", [], []),
            ("vaultctl restore --owner nob", 1, "vaultctl restore --owner nobody ", [], []),
            ("vaultctl sync --", 2, None, ["--pretty", "--root", "--json"], ["--permanent"]),
            ("vaultctl --ro", 1, "vaultctl --root ", [], []),
            ("vaultctl --root st", 1, "vaultctl --root store/", [], []),
            ("vaultctl --root=st", 1, "vaultctl --root=store/", [], []),
            ("vaultctl --root=", 2, None, ["store/", "empty/"], ["secret"]),
            ("vaultctl --root=store profile ", 2, None, [u1, u2], []),
            ("vaultctl register --hash-file=sec", 1, "vaultctl register --hash-file=secret ", [], []),
            ("vaultctl --root store profile ", 2, None, [u1, u2], [".staging"]),
            ("vaultctl --root store profile " + u1[:8], 1, "vaultctl --root store profile " + u1 + " ", [], []),
            ("vaultctl --root empty profile ", 2, None, [], [u1, u2]),
            ("VAULT_STORAGE_ROOT=store vaultctl sync --pretty ", 2, None, [u1, u2], []),
            ("vaultctl --root store cipher get %s " % u1, 1,
             "vaultctl --root store cipher get %s live-1 " % u1, [], []),
            ("vaultctl --root store cipher restore %s " % u1, 1,
             "vaultctl --root store cipher restore %s gone-1 " % u1, [], []),
            ("vaultctl --root store cipher delete --permanent %s " % u1, 1,
             "vaultctl --root store cipher delete --permanent %s live-1 " % u1, [], []),
            ("vaultctl --root store folder delete %s " % u1, 1,
             "vaultctl --root store folder delete %s fold-1 " % u1, [], []),
            ("vaultctl --root store cipher get %s " % u2, 2, None, [], ["live-1", "gone-1"]),
            ("vaultctl --root store purge-trash ", 2, None, [u1, u2], []),  # an operand in brackets
            # A command's own options before the command word: a value of
            # one is not taken for the command.
            ("vaultctl --older-than 30 --root store purge-trash ", 2, None, [u1, u2], []),
            ("vaultctl --older-than=30 --root store purge-trash ", 2, None, [u1, u2], []),
            ("vaultctl --kdf-iterations 5 --root store passwd " + u1[:8], 1,
             "vaultctl --kdf-iterations 5 --root store passwd " + u1 + " ", [], []),
            # Options a command requires stand unbracketed after the operands.
            ("vaultctl passwd --key-f", 1, "vaultctl passwd --key-file ", [], []),
            ("vaultctl --root store delete-user --yes ", 2, None, [u1, u2], []),
            ("vaultctl cipher delete --pe", 1, "vaultctl cipher delete --permanent ", [], []),
            ("vaultctl stats --li", 1, "vaultctl stats --library ", [], []),
            ("vaultctl purge-trash --", 2, None, ["--dry-run", "--quiet", "--older-than", "--all"], ["--yes"]),
            ("vaultctl --root store delete-user --dry-run ", 2, None, [u1, u2], []),
        ]
        for typed, tabs, want_line, want_listed, unwanted in cases:
            env_prefix = ""
            if typed.startswith("VAULT_STORAGE_ROOT="):
                env_prefix, typed = typed.split(" ", 1)
                shell.run("export " + env_prefix)
            listing, line = shell.complete(typed, tabs)
            if env_prefix:
                shell.run("unset VAULT_STORAGE_ROOT")
            shown = listing
            problems = []
            if want_line is not None and args.shell == "zsh":
                # zsh takes back the space or slash it appended after a
                # completion when the next key (here Ctrl-A) edits the line.
                want_line = want_line.rstrip(" /") if want_line.endswith((" ", "/")) else want_line
            if want_line is not None and line != want_line:
                problems.append("line %r, expected %r" % (line, want_line))
            if not listed(want_listed, shown):
                problems.append("listing lacks some of %r" % (want_listed,))
            for n in unwanted:
                if re.search(r"(^|\s)%s(\s|$)" % re.escape(n), shown):
                    problems.append("listing offers %r" % n)
            status = "ok" if not problems else "FAIL"
            print("%-4s %r + %d TAB" % (status, typed, tabs))
            for p in problems:
                print("     " + p)
                print("     bash printed: %r" % shown)
            failures += bool(problems)
    finally:
        if shell:
            shell.close()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print("%d completion case(s) failed" % failures)
        return 1
    return 0


def shq(s):
    return "'" + s.replace("'", "'\\''") + "'"


if __name__ == "__main__":
    sys.exit(main())
