#!/usr/bin/env python3
"""The units of the library call one way: given the library's object files
(src/<layer>/<unit>.cpp.o), no unit calls a unit of a layer above its own or
of a sibling layer (store and cache), and the calls between the units of one
layer form no circle. Reads the symbols with nm; exits 1 naming each call
that breaks the rule."""
import subprocess
import sys
from pathlib import Path

RANK = {"base": 1, "os": 2, "store": 3, "cache": 3, "vault": 4, "api": 5}


def symbols(obj, flag):
    """The library's names an object defines (global text and data) or uses."""
    out = subprocess.run(["nm", "-C", flag, obj], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        if flag == "--undefined-only":
            parts = line.split(maxsplit=1)  # "U name"
            if len(parts) != 2:
                continue
            name = parts[1]
        else:
            parts = line.split(maxsplit=2)  # "address kind name"
            if len(parts) != 3 or parts[1] not in "TWVBDR":
                continue
            name = parts[2]
        name = name.split("(")[0]
        if name.startswith(("vs::", "vs_", "vault_")):
            names.add(name)
    return names


def main(objs):
    unit = {}
    for o in objs:
        p = Path(o)
        layer = p.parent.name
        if layer not in RANK:
            print(f"{o}: in no layer")
            return 1
        unit[o] = f"{layer}/{p.name.removesuffix('.cpp.o').removesuffix('.o')}"
    owner = {}
    for o in objs:
        for s in symbols(o, "--defined-only"):
            owner.setdefault(s, o)
    calls = {}
    for o in objs:
        for s in symbols(o, "--undefined-only"):
            d = owner.get(s)
            if d and d != o:
                calls.setdefault(unit[o], {}).setdefault(unit[d], s)
    bad = 0
    for a, targets in sorted(calls.items()):
        for b, s in sorted(targets.items()):
            la, lb = a.split("/")[0], b.split("/")[0]
            if RANK[lb] > RANK[la] or (RANK[lb] == RANK[la] and la != lb):
                print(f"{a} calls {b} ({s}), which is not below it")
                bad = 1
    state = {}

    def visit(u, path):
        state[u] = 1
        for v in sorted(calls.get(u, {})):
            if state.get(v) == 1:
                print("circle: " + " -> ".join(path[path.index(v):] + [v]))
                return True
            if not state.get(v) and visit(v, path + [v]):
                return True
        state[u] = 2
        return False

    for u in sorted(calls):
        if not state.get(u) and visit(u, [u]):
            bad = 1
            break
    if not calls:
        print("no calls between units found: the objects were not read")
        bad = 1
    return bad


if __name__ == "__main__":
    # CMake hands the objects over as one ";"-separated list.
    sys.exit(main([o for arg in sys.argv[1:] for o in arg.split(";") if o]))
