#!/bin/sh
# Every ELF file under the given directories searches for libraries only in
# absolute directories or relative to itself ($ORIGIN): an empty or relative
# RUNPATH (or RPATH) entry makes the loader search the current directory,
# where anyone who can write there plants a library that runs as the caller.
# With --install BUILD, the tree is first installed into a temporary prefix
# and that copy is checked too.
set -eu
tmp=""
trap 'if [ -n "$tmp" ]; then rm -rf "$tmp"; fi' EXIT
if [ "${1:-}" = "--install" ]; then
    tmp=$(mktemp -d)
    cmake --install "$2" --prefix "$tmp/prefix" >/dev/null
    shift 2
    set -- "$@" "$tmp/prefix"
fi
checked=0
bad=0
for dir in "$@"; do
    for f in $(find "$dir" -type f -size +0 | sort); do
        # The ELF magic, without trusting a file's name.
        [ "$(head -c 4 "$f" | od -An -c | tr -d ' ')" = "177ELF" ] || continue
        checked=$((checked + 1))
        paths=$(readelf -d "$f" 2>/dev/null | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
        [ -n "$paths" ] || continue
        # Each entry, with ":" at either end or doubled kept visible as an empty one.
        for entry in $(printf '%s\n' "$paths" | sed 's/^:/<empty>:/; s/:$/:<empty>/; s/::/:<empty>:/g' | tr ':' ' '); do
            case "$entry" in
                /*|'$ORIGIN'|'$ORIGIN/'*) ;;
                *) echo "$f: RUNPATH entry '$entry' in [$paths] is searched relative to the current directory" >&2
                   bad=$((bad + 1)) ;;
            esac
        done
    done
done
if [ "$checked" -eq 0 ]; then
    echo "no ELF file found under $*" >&2
    exit 1
fi
echo "$checked ELF files checked, $bad bad RUNPATH entries"
[ "$bad" -eq 0 ]
