#!/bin/sh
# The units of src/ call down only: a file of one layer includes headers of
# its own layer and of the layers below it, never one above, and store/ and
# cache/ never include each other. The tools and tests see src/shared/ alone
# and include no header of a layer. Ranks, bottom up: shared base os
# (store cache) vault api.
set -eu
src=$1
status=0
rank() {
    case $1 in
    shared) echo 0 ;; base) echo 1 ;; os) echo 2 ;; store | cache) echo 3 ;;
    vault) echo 4 ;; api) echo 5 ;; *) echo "" ;;
    esac
}
for file in "$src"/src/*/*.cpp "$src"/src/*/*.h; do
    layer=$(basename "$(dirname "$file")")
    own=$(rank "$layer")
    if [ -z "$own" ]; then
        echo "$file: in no layer"
        status=1
        continue
    fi
    for inc in $(sed -n 's|^#include "\([a-z]*\)/[^"]*"|\1|p' "$file"); do
        other=$(rank "$inc")
        if [ -z "$other" ]; then
            echo "$file: includes from $inc/, no layer"
            status=1
        elif [ "$other" -gt "$own" ] || { [ "$other" -eq "$own" ] && [ "$inc" != "$layer" ]; }; then
            echo "$file: $layer/ includes $inc/, which is not below it"
            status=1
        fi
    done
done
for file in $(find "$src/tools" "$src/tests" "$src/bench" -name '*.cpp' -o -name '*.h' -o -name '*.c'); do
    if grep -Eq '^#include "(\.\./)*(src/)?(base|os|store|cache|vault|api)/' "$file"; then
        echo "$file: includes a header of a layer of the library"
        status=1
    fi
done
exit $status
