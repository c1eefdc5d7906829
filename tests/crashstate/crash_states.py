#!/usr/bin/env python3
"""The crash-state test: what a power loss could leave of a run of writers.

1. The driver registers two users in a fresh store (untraced), then runs
   writer threads on it under the preload shim with VSHIM_TRACE: every call
   that changes the store or makes it durable is in the trace, with the
   driver's own notes of each edit's start and return between them.
2. The trace is replayed on a model of the file system that keeps, for each
   file, the bytes made durable and the writes since, and for each directory
   the entries made durable and the operations since. The model's view at
   the end of the trace must equal the store the driver left, so that a call
   the shim does not see cannot go unnoticed.
3. At chosen points of the trace a state that a power loss there could leave
   is written out as a directory tree, under the rules of docs/DURABILITY.md
   ("The rules the journal relies on"): pending data lost, cut, or read as
   zeros; pending directory operations lost one by one; renames whole.
   How the pending changes of a state are taken away (its mode): "kill"
   keeps them all (a kill of the process); "durable" loses them all;
   "metadata" keeps the directory operations and loses or zeroes the data;
   "torn" keeps the directory operations and cuts the data; "mixed" decides
   for each change at random.
4. Each state is opened by the driver's checker in a process that seems to
   run after a reboot (another boot id through VSHIM_BOOT_ID): the library
   recovers it in vault_storage_init, and every item must be as the edits
   acknowledged before the point left it, or as an edit begun and not yet
   acknowledged leaves it, never torn.

Bounded: --states states (the last point always among them, in every way of
losing), each check a process with a time limit, and the whole loop stops at
--budget seconds. Everything is made in one temporary directory, removed at
the end whatever the outcome (--keep leaves it, for a look by hand).
"""
import argparse
import concurrent.futures
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

O_TRUNC = 0o1000
RENAME_EXCHANGE = 2
FALLOC_FL_KEEP_SIZE = 1
BOOT_RUN = "0a0a0a0a-0a0a-4a0a-8a0a-0a0a0a0a0a0a"
BOOT_AFTER = "0b0b0b0b-0b0b-4b0b-8b0b-0b0b0b0b0b0b"
BOOT_AGAIN = "0c0c0c0c-0c0c-4c0c-8c0c-0c0c0c0c0c0c"
CHECK_SECONDS = 120
TALLY = ("directory operations lost", "writes lost", "writes cut", "writes zeros", "recoveries traced",
         "their records", "their states checked")
SKIPPED = 77  # the status CTest takes for a skip (SKIP_RETURN_CODE)
SEED = 26


class TraceError(Exception):
    """The trace names something the model cannot follow."""


class Obj:
    """A file or a directory of the model."""
    __slots__ = ("kind", "data", "ops", "entries", "live", "live_data", "name")

    def __init__(self, kind, name, data=b""):
        self.kind = kind            # "f" or "d"
        self.name = name            # where it was first seen, for messages
        self.data = bytes(data)     # a file's bytes when the trace began
        self.ops = []               # a file's data operations: (seq, op, a, b)
        self.entries = {}           # a directory's entries when the trace began
        self.live = {}              # a directory's entries as the run goes
        self.live_data = bytearray(data)


def apply_data(buf, op, a, b):
    """Applies one data operation to buf (a bytearray)."""
    if op == "write":
        end = a + len(b)
        if len(buf) < end:
            buf.extend(bytes(end - len(buf)))
        buf[a:end] = b
    elif op == "trunc":
        if len(buf) > a:
            del buf[a:]
        else:
            buf.extend(bytes(a - len(buf)))
    elif op == "extend":
        if len(buf) < a:
            buf.extend(bytes(a - len(buf)))


class Model:
    def __init__(self, root):
        self.root = root
        self.by_ino = {}
        self.dirops = []     # (seq, op, dirs, apply-args)
        self.syncs = []      # (seq, kind, obj or None, start)
        self.records = []    # (op, path) per trace record, for messages
        self.begins = {}     # op id -> (seq, kind, user, item, value)
        self.ends = {}       # op id -> (seq, rc)
        self.added = {}      # op id of a registration -> the user it made
        self.top = self._load(root, "")

    def _load(self, path, rel):
        st = os.lstat(path)
        if os.path.isdir(path) and not os.path.islink(path):
            obj = Obj("d", rel or ".")
            for e in sorted(os.listdir(path)):
                obj.entries[e] = self._load(os.path.join(path, e), os.path.join(rel, e))
            obj.live = dict(obj.entries)
        else:
            with open(path, "rb") as f:
                obj = Obj("f", rel, f.read())
        self.by_ino[st.st_ino] = obj
        return obj

    def _rel(self, path):
        if path == self.root:
            return []
        if not path.startswith(self.root + "/"):
            raise TraceError("a path outside the store: " + path)
        return path[len(self.root) + 1:].split("/")

    def _parent(self, path):
        parts = self._rel(path)
        d = self.top
        for p in parts[:-1]:
            d = d.live.get(p)
            if d is None or d.kind != "d":
                raise TraceError("no directory on the way to " + path)
        return d, parts[-1]

    def _file(self, ino, path):
        obj = self.by_ino.get(ino)
        if obj is None:
            raise TraceError("an inode the trace never made: %s (%d)" % (path, ino))
        return obj

    def replay(self, trace_path):
        with open(trace_path) as f:
            for line in f:
                self._record(line.rstrip("\n").split("\t"))

    def _record(self, fields):
        seq, op, path, path2, ino, a, b, data = fields
        seq, ino = int(seq), int(ino)
        if seq != len(self.records):
            raise TraceError("record %d out of order" % seq)
        self.records.append((op, path if op == "mark" else path[len(self.root):]))
        if op == "mark":
            words = path.split(" ")
            if words[0] == "begin":
                self.begins[words[1]] = (seq, words[2], words[3], words[4], words[5])
            elif words[0] == "end":
                self.ends[words[1]] = (seq, int(words[2]))
                if len(words) > 3 and words[3]:
                    self.added[words[1]] = words[3]
        elif op == "create":
            d, name = self._parent(path)
            if b == "1":
                obj = Obj("f", path[len(self.root):])
                d.live[name] = obj
                self.dirops.append((seq, "add", (d,), (d, name, obj)))
                self.by_ino[ino] = obj
            else:
                obj = d.live.get(name)
                if obj is None or self.by_ino.get(ino) is not obj:
                    raise TraceError("an open of a file the model does not have: " + path)
            if int(a, 16) & O_TRUNC:
                self._data(obj, seq, "trunc", 0, None)
        elif op == "write":
            self._data(self._file(ino, path), seq, "write", int(a), bytes.fromhex(data))
        elif op == "truncate":
            self._data(self._file(ino, path), seq, "trunc", int(a), None)
        elif op == "fallocate":
            mode = int(path2[5:]) if path2.startswith("mode=") else 0
            if mode & ~FALLOC_FL_KEEP_SIZE:
                raise TraceError("fallocate mode %d is not modelled" % mode)
            if not mode & FALLOC_FL_KEEP_SIZE:
                self._data(self._file(ino, path), seq, "extend", int(a) + int(b), None)
        elif op in ("fsync", "fdatasync"):
            self.syncs.append((seq, "one", self._file(ino, path), int(a)))
        elif op == "syncfs":
            self.syncs.append((seq, "all", None, int(a)))
        elif op == "rename":
            if int(a) & RENAME_EXCHANGE:
                raise TraceError("an exchanging rename is not modelled")
            sd, sn = self._parent(path)
            dd, dn = self._parent(path2)
            obj = sd.live.get(sn)
            if obj is None:
                raise TraceError("a rename of a name the model does not have: " + path)
            del sd.live[sn]
            dd.live[dn] = obj
            self.dirops.append((seq, "move", (sd, dd), (sd, sn, dd, dn, obj)))
        elif op in ("unlink", "rmdir"):
            d, name = self._parent(path)
            obj = d.live.pop(name, None)
            if obj is None:
                raise TraceError("a removal of a name the model does not have: " + path)
            self.dirops.append((seq, "drop", (d,), (d, name, obj)))
        elif op == "mkdir":
            d, name = self._parent(path)
            obj = Obj("d", path[len(self.root):])
            d.live[name] = obj
            self.by_ino[ino] = obj
            self.dirops.append((seq, "add", (d,), (d, name, obj)))
        elif op == "link":
            sd, sn = self._parent(path)
            dd, dn = self._parent(path2)
            obj = sd.live[sn]
            dd.live[dn] = obj
            self.dirops.append((seq, "add", (dd,), (dd, dn, obj)))
        elif op == "utimes":
            pass  # times are not among what the checks read
        else:
            raise TraceError("an operation the model does not know: " + op)

    def _data(self, obj, seq, op, a, b):
        if obj.kind != "f":
            raise TraceError("data written to a directory: " + obj.name)
        obj.ops.append((seq, op, a, b))
        apply_data(obj.live_data, op, a, b)

    # ---- durability -------------------------------------------------------

    def durable_marks(self, k):
        """What the flushes completed before point k made durable: per
        object the seq below which its operations are durable, and the same
        for the whole file system."""
        upto, everything = {}, 0
        for seq, kind, obj, start in self.syncs:
            if seq >= k:
                break
            if kind == "all":
                everything = max(everything, start)
            else:
                upto[obj] = max(upto.get(obj, 0), start)
        return upto, everything

    def state(self, k, mode, rng):
        """The tree a power loss at point k could leave, as {path: bytes}
        and a list of directories, under the way of losing named by mode."""
        upto, everything = self.durable_marks(k)
        entries = {}
        tally = dict.fromkeys(TALLY, 0)

        def dir_of(d):
            if d not in entries:
                entries[d] = dict(d.entries)
            return entries[d]

        for seq, op, dirs, args in self.dirops:
            if seq >= k:
                break
            durable = seq < everything or any(seq < upto.get(d, 0) for d in dirs)
            if not durable:
                keep = {"durable": False, "mixed": rng.random() < 0.5}.get(mode, True)
                if not keep:
                    tally["directory operations lost"] += 1
                    continue
            if op == "add":
                d, name, obj = args
                dir_of(d)[name] = obj
            elif op == "drop":
                d, name, obj = args
                if dir_of(d).get(name) is obj:
                    del dir_of(d)[name]
            else:
                sd, sn, dd, dn, obj = args
                if dir_of(sd).get(sn) is obj:
                    del dir_of(sd)[sn]
                dir_of(dd)[dn] = obj

        files, dirs = {}, []

        def walk(d, rel):
            dirs.append(rel)
            for name, obj in sorted(dir_of(d).items()):
                sub = rel + "/" + name if rel else name
                if obj.kind == "d":
                    walk(obj, sub)
                else:
                    files[sub] = self._content(obj, k, upto, everything, mode, rng, tally)

        walk(self.top, "")
        return files, dirs, tally

    def _content(self, obj, k, upto, everything, mode, rng, tally):
        buf = bytearray(obj.data)
        mark = max(everything, upto.get(obj, 0))
        for seq, op, a, b in obj.ops:
            if seq >= k:
                break
            if seq < mark or mode == "kill":
                apply_data(buf, op, a, b)
                continue
            if mode == "durable":
                tally["writes lost"] += op == "write"
                continue
            if mode == "metadata":
                way = rng.choice(("lost", "zeros"))
            elif mode == "torn":
                way = rng.choice(("kept", "cut", "cut"))
            else:
                way = rng.choice(("kept", "lost", "cut", "zeros"))
            if op == "write" and way != "kept":
                tally["writes " + way] += 1
            if way == "kept" or op != "write":
                if way != "lost":
                    apply_data(buf, op, a, b)
            elif way == "cut":
                apply_data(buf, op, a, b[:rng.randrange(len(b))] if b else b)
            elif way == "zeros":
                apply_data(buf, op, a, bytes(len(b)))
        return bytes(buf)

    def live_files(self):
        files = {}

        def walk(d, rel):
            for name, obj in d.live.items():
                sub = rel + "/" + name if rel else name
                if obj.kind == "d":
                    files[sub + "/"] = None
                    walk(obj, sub)
                else:
                    files[sub] = bytes(obj.live_data)

        walk(self.top, "")
        return files


def journal_files(model):
    """The files of users/.store/journal at the end of the run."""
    d = model.top
    for name in ("users", ".store", "journal"):
        d = d.live.get(name) if d else None
    return [obj for name, obj in sorted(d.live.items()) if obj.kind == "f" and ".tmp." not in name] if d else []


def real_files(root):
    files = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel = os.path.relpath(dirpath, root)
        for d in dirnames:
            files[os.path.normpath(os.path.join(rel, d)) + "/"] = None
        for n in filenames:
            with open(os.path.join(dirpath, n), "rb") as f:
                files[os.path.normpath(os.path.join(rel, n))] = f.read()
    return files


def write_tree(where, files, dirs):
    for d in dirs:
        os.makedirs(os.path.join(where, d), mode=0o700, exist_ok=True)
    for rel, data in files.items():
        fd = os.open(os.path.join(where, rel), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)


# ---- what the acknowledged edits allow ----------------------------------------

def apply_edit(kind, value, state):
    if kind == "save":
        return (value, state[1])
    if kind == "trash":
        return (None, state[0]) if state[0] is not None else state
    if kind == "restore":
        return (state[1], None) if state[1] is not None else state
    if kind == "erase":
        return (None, state[1])
    if kind in ("fsave", "email", "hash"):
        return value
    if kind == "fdelete":
        return None
    raise ValueError(kind)


def item_key(kind, user, item):
    if kind in ("email", "hash"):
        return (kind, user, "")
    return ("folder" if kind in ("fsave", "fdelete") else "cipher", user, item)


def allowed_states(model, initial, k):
    """For every item, the set of states it may be in after a crash at k."""
    allowed = {key: {value} for key, value in initial.items()}
    last_ack = {}
    for op, (seq, kind, user, item, value) in sorted(model.begins.items(), key=lambda kv: kv[1][0]):
        if kind == "register":
            key = ("user", model.added[op], "")
            end = model.ends[op]
            allowed[key] = {"present"} if end[0] < k else {"absent"} if seq >= k else {"present", "absent"}
            # Its profile, as the driver registers it (the e-mail is the item).
            allowed[("email", key[1], "")] = {item}
            allowed[("hash", key[1], "")] = {"hash"}
            continue
        if kind == "unregister":
            key = ("user", user, "")
            end = model.ends[op]
            if seq < k:
                allowed[key] = {"absent"} if end[0] < k else allowed[key] | {"absent"}
            continue
        if seq >= k:
            continue
        key = item_key(kind, user, item)
        start = allowed.setdefault(key, {(None, None)} if key[0] == "cipher" else {None})
        after = {apply_edit(kind, value, s) for s in start}
        end = model.ends.get(op)
        if end and end[0] < k and end[1] >= 0:
            allowed[key] = after
            last_ack[key] = op
        else:
            allowed[key] = start | after
    return allowed, last_ack


def observed_states(lines):
    seen, errors = {}, []
    for line in lines:
        w = line.split(" ", 3)
        if w[0] == "error":
            errors.append(line)
        elif w[0] in ("live", "trash"):
            key = ("cipher", w[1], w[2])
            live, trash = seen.get(key, (None, None))
            seen[key] = (w[3], trash) if w[0] == "live" else (live, w[3])
        elif w[0] in ("email", "hash"):
            seen[(w[0], w[1], "")] = w[2]
        elif w[0] == "user":
            seen[("user", w[1], "")] = w[2]
        elif w[0] == "folder":
            key = ("folder", w[1], w[2])
            if key in seen:
                errors.append("folder %s of %s listed twice" % (w[2], w[1]))
            seen[key] = w[3]
    return seen, errors


def run_check(driver, env, where, users, probe, wrapper=()):
    args = [driver, "check", where] + (["--probe"] if probe else []) + users
    p = subprocess.run(list(wrapper) + args, env=env, capture_output=True, text=True, timeout=CHECK_SECONDS)
    lines = p.stdout.splitlines()
    errors = any(line.startswith("error ") for line in lines)
    if not lines or not lines[-1].startswith("done ") or p.returncode != (1 if errors else 0):
        lines.append("error the checker ended with status %d: %s" % (p.returncode, p.stderr.strip()[-2000:]))
    return lines


def compare(lines, allowed, last_ack):
    """What a checker's report shows against the states allowed."""
    seen, problems = observed_states(lines)
    # A user that is not there has no items; whether it may be gone is the
    # user's own check.
    gone = {key[1] for key, state in seen.items() if key[0] == "user" and state == "absent"}
    for key in sorted(set(allowed) | set(seen)):
        if key[0] != "user" and key[1] in gone:
            continue
        got = seen.get(key, (None, None) if key[0] == "cipher" else None)
        if got not in allowed.get(key, {(None, None) if key[0] == "cipher" else None}):
            what = "%s %s of %s" % (key[0], key[2], key[1]) if key[2] else "%s %s" % key[:2]
            problems.append("%s is %s; allowed %s (last acknowledged edit %s)"
                            % (what, got, sorted(allowed.get(key, []), key=str), last_ack.get(key, "none")))
    return problems


def recover_twice(opts, where, users, allowed, last_ack, i):
    """A power loss during the recovery of the state at where: the
    recovery is traced on a copy, and states of that trace are recovered
    again (in yet another boot) and checked against what the first state
    allowed."""
    first = where + "-first"
    shutil.copytree(where, first, symlinks=True)
    trace = where + "-trace"
    problems = []
    counts = [1, 0, 0]  # recoveries, their records, the states checked of them
    try:
        model = Model(first)
        p = subprocess.run([opts.driver, "recover", first],
                           env=shim_env(opts.shim, first, BOOT_AFTER, VSHIM_TRACE=trace,
                                        VSHIM_SKIP_FLUSH=opts.skip_recovery_flush),
                           capture_output=True, text=True, timeout=CHECK_SECONDS)
        if p.returncode != 0:
            return ["error the recovery failed: " + p.stderr.strip()[-2000:]], counts
        if os.path.exists(trace):
            model.replay(trace)
        if model.live_files() != real_files(first):
            return ["error the trace of the recovery does not account for the store it left"], counts
        n = len(model.records)
        counts[1] = n
        rng = random.Random(opts.seed * 7919 + i)
        flushes = sorted({seq for seq, _, _, _ in model.syncs} | {seq + 1 for seq, _, _, _ in model.syncs})
        picked = rng.sample(flushes, min(len(flushes), opts.twice_states - 1)) if flushes else []
        for j, k in enumerate(sorted(set(picked) | {n})):
            mode = ("mixed", "metadata", "torn")[j % 3]
            again = "%s-again-%d-%s" % (where, k, mode)
            try:
                files, dirs, _ = model.state(k, mode, random.Random(opts.seed * 104729 + i * 31 + j))
                write_tree(again, files, dirs)
                lines = run_check(opts.driver, shim_env(opts.shim, again, BOOT_AGAIN), again, users, False,
                                  opts.check_wrapper)
            finally:
                shutil.rmtree(again, ignore_errors=True)
            counts[2] += 1
            for line in compare(lines, allowed, last_ack):
                problems.append("after a power loss in the recovery at its record %d of %d (%s): %s"
                                % (k, n, mode, line))
    finally:
        shutil.rmtree(first, ignore_errors=True)
        if os.path.exists(trace):
            os.unlink(trace)
    return problems, counts


def describe(model, k):
    if k == 0:
        return "before the first record"
    op, path = model.records[k - 1]
    return "after record %d (%s %s)" % (k - 1, op, path)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--driver", required=True)
    ap.add_argument("--shim", required=True)
    ap.add_argument("--protocol", choices=("journal", "synced"), required=True)
    ap.add_argument("--states", type=int, default=240)
    ap.add_argument("--ops", type=int, default=180, help="edits per writer thread")
    ap.add_argument("--threads", type=int, default=2, help="writer threads per user (at most 8)")
    ap.add_argument("--budget", type=float, default=150, help="seconds for the checks")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--checkpoints", type=int, default=8,
                    help="how many checkpoints have the points after them checked each")
    ap.add_argument("--seed", type=int, default=SEED, help="of the writers' edits and of the states")
    ap.add_argument("--twice-every", type=int, default=8,
                    help="every n-th state is also recovered with a power loss during its recovery")
    ap.add_argument("--twice-states", type=int, default=6,
                    help="states of each traced recovery checked")
    ap.add_argument("--keep", action="store_true")
    ap.add_argument("--skip-flush", default="",
                    help="the run's flushes of paths with this text do nothing (VSHIM_SKIP_FLUSH)")
    ap.add_argument("--skip-recovery-flush", default="",
                    help="the same, for the traced recoveries")
    ap.add_argument("--expect-loss", action="store_true",
                    help="pass only when some state lacks an acknowledged edit or holds a torn file")
    ap.add_argument("--check-wrapper", default="",
                    help="a program the checks run under (the build's test emulator, e.g. valgrind)")
    opts = ap.parse_args()
    opts.check_wrapper = [opts.check_wrapper] if opts.check_wrapper else []

    # A termination (CTest's, at its time limit) still removes what was made.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(128 + signal.SIGTERM))
    work = tempfile.mkdtemp(prefix="crash_states.", dir=work_parent(opts.protocol))
    try:
        return test(opts, os.path.realpath(work))
    finally:
        if not opts.keep:
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept", work)


# The file systems the library journals on (others sync every file), as
# stat -f names them.
JOURNALED = {"ext2/ext3", "xfs", "btrfs", "tmpfs", "f2fs"}


def work_parent(protocol):
    """Where the test works: here, unless the journal is wanted and this
    file system is not one the library journals on (an overlay in a
    container); then the first of /dev/shm and the temporary directory that
    is."""
    here = os.getcwd()
    if protocol != "journal":
        return here
    for where in (here, "/dev/shm", tempfile.gettempdir()):
        try:
            p = subprocess.run(["stat", "-f", "-c", "%T", where], capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.SubprocessError):
            continue
        if p.returncode == 0 and p.stdout.strip() in JOURNALED and os.access(where, os.W_OK):
            return where
    return here


def shim_env(shim, scope, boot, **extra):
    env = dict(os.environ)
    env["LD_PRELOAD"] = shim + (":" + env["LD_PRELOAD"] if env.get("LD_PRELOAD") else "")
    # A sanitizer's runtime wants to come first; the shim must, to see the calls.
    asan = env.get("ASAN_OPTIONS", "")
    env["ASAN_OPTIONS"] = asan + (":" if asan else "") + "verify_asan_link_order=0"
    env["VSHIM_SCOPE"] = scope
    env["VSHIM_BOOT_ID"] = boot
    for name in ("VSHIM_TRACE", "VSHIM_FAIL", "VSHIM_LOG", "VSHIM_FULL"):
        env.pop(name, None)
    env.update(extra)
    return env


def test(opts, work):
    journal = ("1" if opts.protocol == "journal" else "0") + ":%d" % opts.threads
    store = os.path.join(work, "store")
    trace = os.path.join(work, "trace")
    env = shim_env(opts.shim, store, BOOT_RUN)
    p = subprocess.run([opts.driver, "setup", store, journal], env=env, capture_output=True, text=True,
                       timeout=CHECK_SECONDS)
    if p.returncode != 0:
        print("setup failed:", p.stderr)
        return 1
    users = [line.split()[1] for line in p.stdout.splitlines() if line.startswith("user ")]
    if len(users) != 2:
        print("setup registered no users:", p.stdout, p.stderr)
        return 1
    model = Model(store)
    p = subprocess.run([opts.driver, "run", store, journal, str(opts.seed), str(opts.ops)] + users,
                       env=shim_env(opts.shim, store, BOOT_RUN, VSHIM_TRACE=trace,
                                    VSHIM_SKIP_FLUSH=opts.skip_flush),
                       capture_output=True, text=True, timeout=4 * CHECK_SECONDS)
    if p.returncode != 0:
        print("the run failed:", p.stderr)
        return 1
    model.replay(trace)
    if len(model.added) != 1:
        print("the run registered no user")
        return 1
    everyone = users + sorted(model.added.values())
    n = len(model.records)
    syncfs = [seq for seq, kind, _, _ in model.syncs if kind == "all"]
    print("%s: %d records, %d edits, %d flushes, %d of the whole file system"
          % (opts.protocol, n, len(model.begins), len(model.syncs), len(syncfs)))
    failed_edits = [op for op, (_, rc) in model.ends.items() if rc < 0]
    if failed_edits or len(model.ends) != len(model.begins):
        print("edits of the run failed or never returned:", failed_edits[:10], p.stderr[-2000:])
        return 1

    # The model's end must be the store the run left: a call the trace
    # missed would otherwise make every state wrong unseen.
    want, have = model.live_files(), real_files(store)
    if want != have:
        diff = sorted(k for k in set(want) | set(have) if want.get(k) != have.get(k))
        print("the trace does not account for the store the run left:", diff[:10])
        return 1
    journals = [path for op, path in model.records if op == "write" and "/.store/journal/" in path]
    if opts.protocol == "journal" and not journals:
        print("SKIP: the library wrote no journal in %s: not a file system it journals on" % work)
        return SKIPPED
    # The journals name the boot the run seemed to be in: the next boot's
    # recovery then sees another (VSHIM_BOOT_ID).
    heads = [obj.live_data[16:16 + len(BOOT_RUN)] for obj in journal_files(model)]
    if opts.protocol == "journal" and (not heads or any(h != BOOT_RUN.encode() for h in heads)):
        print("the journals do not name the boot id the shim gave the run:", heads[:3])
        return 1
    if opts.protocol == "journal" and not syncfs and not opts.skip_flush:
        print("the journal run never synced the file system: no checkpoint in the trace")
        return 1

    rng = random.Random(opts.seed)
    points = {(n, m) for m in ("kill", "metadata", "torn", "mixed", "durable")}
    # A checkpoint and what follows it up to the next flushes (a new head
    # written over the old, then flushed).
    for s in syncfs[:opts.checkpoints]:
        points |= {(s, "metadata"), (s + 1, "mixed")}
        for j, k in enumerate(range(s + 2, min(n, s + 14))):
            points.add((k, ("mixed", "torn", "metadata")[j % 3]))
    # Every flush of the registration and the deletion, and the points
    # around their renames.
    for op in [op for op, b in model.begins.items() if b[1] in ("register", "unregister")]:
        first, last = model.begins[op][0], model.ends[op][0]
        inside = [seq for seq, _, _, _ in model.syncs if first < seq < last]
        inside += [seq for seq in range(first, last) if model.records[seq][0] == "rename"]
        for j, seq in enumerate(sorted(inside)[:24]):
            points |= {(seq, "metadata" if j % 2 else "mixed"), (seq + 1, "durable" if j % 2 else "torn")}
    near_sync = sorted({seq for seq, _, _, _ in model.syncs} | {seq + 1 for seq, _, _, _ in model.syncs})
    flushed = set(near_sync)
    others = [k for k in range(1, n) if k not in flushed]
    modes = ["mixed"] * 4 + ["metadata"] * 2 + ["torn"] * 2 + ["durable", "kill"]
    want_points = max(opts.states, len(points))
    while len(points) < want_points and (near_sync or others):
        pool = near_sync if (rng.random() < 0.7 and near_sync) or not others else others
        k = pool.pop(rng.randrange(len(pool)))
        points.add((k, rng.choice(modes)))
    points = sorted(points, key=lambda p: (p[0] != n, p))

    # What the store held before the trace: the items' starting states.
    base = os.path.join(work, "state-initial")
    files, dirs, _ = model.state(0, "durable", random.Random(0))
    write_tree(base, files, dirs)
    check_env = shim_env(opts.shim, work, BOOT_AFTER)
    initial, errors = observed_states(run_check(opts.driver, check_env, base, everyone, False, opts.check_wrapper))
    shutil.rmtree(base)
    if errors:
        print("the store before the trace does not check:", errors)
        return 1

    started = time.monotonic()
    failures = []

    def one(i, k, mode):
        if time.monotonic() - started > opts.budget:
            return None
        where = os.path.join(work, "state-%d-%s" % (k, mode))
        allowed, last_ack = allowed_states(model, initial, k)
        problems, counts = [], [0, 0, 0]
        try:
            files, dirs, tally = model.state(k, mode, random.Random(opts.seed * 100003 + i))
            write_tree(where, files, dirs)
            if i % opts.twice_every == 1:
                problems, counts = recover_twice(opts, where, everyone, allowed, last_ack, i)
            lines = run_check(opts.driver, check_env, where, everyone, i % 4 == 0, opts.check_wrapper)
        finally:
            shutil.rmtree(where, ignore_errors=True)
        tally["recoveries traced"], tally["their records"], tally["their states checked"] = counts
        return (k, mode, compare(lines, allowed, last_ack) + problems, tally)

    checked = 0
    taken = dict.fromkeys(TALLY, 0)
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=opts.jobs)
    try:
        for r in pool.map(lambda a: one(*a), [(i, k, m) for i, (k, m) in enumerate(points)]):
            if r is None:
                continue
            checked += 1
            k, mode, problems, tally = r
            for name in TALLY:
                taken[name] += tally[name]
            if problems:
                failures.append((k, mode, problems))
    finally:
        # After a failure or a termination the states not begun are not.
        pool.shutdown(wait=True, cancel_futures=True)
    elapsed = time.monotonic() - started
    print("%s: %d of %d states checked in %.1f s; pending changes taken away and recoveries: %s"
          % (opts.protocol, checked, len(points), elapsed,
             ", ".join("%s %d" % (name, taken[name]) for name in TALLY)))
    if opts.expect_loss:
        lost = sum(1 for _, _, problems in failures if any(" allowed " in p or "torn" in p for p in problems))
        if lost:
            print("as expected, %d of %d states lack an acknowledged edit or hold a torn file" % (lost, checked))
            return 0
        print("no state showed the flushes skipped for %r" % opts.skip_flush)
        return 1
    for k, mode, problems in failures[:10]:
        print("FAIL state at point %d, %s, mode %s:" % (k, describe(model, k), mode))
        for line in problems[:8]:
            print("   ", line)
    if failures:
        print("%d of %d states fail" % (len(failures), checked))
        return 1
    if checked < len(points):
        # The last point's states go first, so that they are among those checked.
        print("the time budget ran out: %d states left unchecked" % (len(points) - checked))
    return 0


if __name__ == "__main__":
    sys.exit(main())
