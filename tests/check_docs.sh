#!/bin/sh
# The places that restate the interface must agree with it:
#   check_docs.sh SOURCE_DIR VERSION            the version, the exported
#       symbols in the Debian symbols file and in vault_storage(3), the
#       header's VAULT_* constants in vault_storage(3), and the packaged
#       bash completion's Recommends;
#   check_docs.sh SOURCE_DIR VERSION VAULTCTL   also every command and
#       option of that vaultctl in vaultctl(1).
set -eu
src=$1 version=$2 vaultctl=${3:-}
fail=0
problem() { echo "$*" >&2; fail=1; }

top=$(sed -n '1s/^vault-storage (\([^)]*\)).*/\1/p' "$src/debian/changelog")
[ "$top" = "$version" ] ||
    problem "debian/changelog starts with version '$top', the project is $version"
grep -qx "## $version\( .*\)\{0,1\}" "$src/CHANGELOG.md" ||
    problem "CHANGELOG.md has no '## $version' section"

symbols=$src/debian/libvault-storage0.symbols
page=$src/docs/man/vault_storage.3.md
while read -r name; do
    grep -qx " $name@VAULT_STORAGE_0 [0-9][0-9.]*" "$symbols" ||
        problem "$name: not in debian/libvault-storage0.symbols (add ' $name@VAULT_STORAGE_0 <first version>')"
    grep -q "\\b$name\\b" "$page" || problem "$name: not in docs/man/vault_storage.3.md"
done < "$src/tests/exported_symbols.txt"
# Every error code, limit and version macro of the header.
for name in $(sed -n 's/^#define \(VAULT_[A-Z0-9_]*\) .*/\1/p' "$src/include/vault_storage.h"); do
    grep -q "\b$name\b" "$page" || problem "$name: not in docs/man/vault_storage.3.md"
done
# A package that ships a bash completion recommends what loads it.
if grep -q '^usr/share/bash-completion/' "$src/debian/vaultctl.install"; then
    awk '/^Package: / {pkg = $2} pkg == "vaultctl" && /^Recommends:/ && /bash-completion/ {found = 1}
         END {exit !found}' "$src/debian/control" ||
        problem "debian/control: vaultctl ships a bash completion but does not recommend bash-completion"
fi
sed -n 's/^ \([A-Za-z0-9_]*\)@.*/\1/p' "$symbols" | while read -r name; do
    [ "$name" = VAULT_STORAGE_0 ] && continue
    grep -qx "$name" "$src/tests/exported_symbols.txt" ||
        { echo "$name: in the symbols file but not exported" >&2; exit 1; }
done || fail=1

if [ -n "$vaultctl" ]; then
    page=$src/docs/man/vaultctl.1.md
    help=$("$vaultctl" --help)
    # Command words: the lowercase words that start each line of the list.
    echo "$help" | awk '/^commands/ {on = 1; next} /^$/ {on = 0} on && /^  [a-z]/ {
            entry = substr($0, 3); cut = index(entry, "  "); if (cut) entry = substr(entry, 1, cut - 1)
            n = split(entry, a, " "); w = a[1]
            for (i = 2; i <= n && a[i] ~ /^[a-z][a-z-]*$/; i++) w = w " " a[i]
            print w }' |
        sort -u > "${TMPDIR:-/tmp}/vaultctl-commands.$$"
    [ -s "${TMPDIR:-/tmp}/vaultctl-commands.$$" ] || problem "no commands in '$vaultctl --help'"
    while read -r cmd; do
        grep -qF "**$cmd**" "$page" || problem "vaultctl $cmd: not in docs/man/vaultctl.1.md"
        for opt in $("$vaultctl" $cmd --help 2>/dev/null | grep -o -- '--[a-z][a-z-]*' | sort -u); do
            grep -qF -- "$opt**" "$page" || problem "vaultctl $cmd $opt: not in docs/man/vaultctl.1.md"
        done
    done < "${TMPDIR:-/tmp}/vaultctl-commands.$$"
    rm -f "${TMPDIR:-/tmp}/vaultctl-commands.$$"
    for opt in $(echo "$help" | grep -o -- '--[a-z][a-z-]*' | sort -u); do
        grep -qF -- "$opt**" "$page" || problem "vaultctl $opt: not in docs/man/vaultctl.1.md"
    done
fi
exit $fail
