#!/bin/sh
# Compares the dynamic symbols that the library defines with the public
# interface: nothing missing, nothing extra (no yyjson, no internals), and
# every one under the version node VAULT_STORAGE_0.
set -eu
lib=$1
expected=$2
actual=$(mktemp)
trap 'rm -f "$actual"' EXIT
nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRrVv]$/ {print $3}' | sed 's/@.*//' | sort -u > "$actual"
if ! diff -u "$expected" "$actual"; then
    echo "exported symbols differ from the public interface" >&2
    exit 1
fi
# Each one is bound to the soname's version node, which dependent packages
# and programs record.
unversioned=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWwDdBbRrVv]$/ && $3 !~ /@@VAULT_STORAGE_0$/ {print $3}')
if [ -n "$unversioned" ]; then
    echo "exported without the version node VAULT_STORAGE_0: $unversioned" >&2
    exit 1
fi
