#!/usr/bin/env bash
# The arrows between the project's folders point one way: lists the
# folder-to-folder edges of the #include "..." lines of the program code,
# and fails on a circle between folders or two files that include each
# other. Usage: check-includes.sh SOURCE_DIR
set -euo pipefail
cd "$1"
folders=(diag parseargs controller service startup client indi alpaca tools bench)
present=()
for f in "${folders[@]}"; do [ -d "$f" ] && present+=("$f"); done

# "module included-module" (file names without .h/.cpp) for every project
# include of the program code.
edges=$(grep -H -o '^#include "[a-z]*/[^"]*"' $(find "${present[@]}" -name '*.cpp' -o -name '*.h') |
        sed -E 's/:#include "(.*)"$/ \1/; s/\.(h|cpp)( |$)/\2/g' | awk '$1 != $2' | sort -u)

status=0
folder_edges=$(awk '{ split($1, a, "/"); split($2, b, "/"); if (a[1] != b[1]) print a[1], b[1] }' <<<"$edges" | sort -u)
echo "folder -> folder it includes from:"
sed 's/^/  /' <<<"$folder_edges"
if ! loops=$(tsort <<<"$folder_edges" 2>&1 >/dev/null) || [ -n "$loops" ]; then
    echo "circle between folders:"; echo "$loops"; status=1
fi
while read -r a b; do
    if grep -qx "$b $a" <<<"$edges"; then echo "include each other: $a $b"; status=1; fi
done <<<"$edges"
exit $status
