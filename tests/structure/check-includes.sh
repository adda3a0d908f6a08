#!/usr/bin/env bash
# The arrows between the project's folders: every #include "folder/..." of
# the program code must be one that the table below allows, and the code
# map in docs/developing.md must show the same table. Fails naming each include
# that no arrow allows, each row of the code map that differs, a circle in
# the table, two files that include each other, and a test seam
# (module_testing.h) included by program code other than its module.
# Usage: check-includes.sh SOURCE_DIR
set -euo pipefail -f  # no globbing: the table holds "*"
cd "$1"

# folder: the folders it may include from; folder/module allows that one
# header only, * any folder. A folder is a top-level one or, for the
# programs under tools/, tools/<program>. A new folder, or a new arrow, goes
# here and in the code map of docs/developing.md.
allowed=(
    "startup:    service controller parseargs diag"
    "service:    controller diag"
    "controller: diag"
    "parseargs:  diag"
    "diag:"
    "client:     diag/dtime"
    "indi:       client diag/dtime"
    "tools/sim:"
    "tools/shutterctl: client parseargs diag"
    "alpaca:     client parseargs diag"
    "bench:      *"
    "tests:      *"
)
declare -A may
for row in "${allowed[@]}"; do
    folder=${row%%:*}
    read -r -a targets <<<"${row#*:}"
    may[$folder]="${targets[*]:-}"
done
program=()  # the program folders present, tests/ aside (it may include anything)
for folder in "${!may[@]}"; do
    [ "$folder" != tests ] && [ -d "$folder" ] && program+=("$folder")
done

status=0
fail() { echo "$*"; status=1; }

# folder_of PATH: the folder of the table a file or header path is in.
folder_of() {
    local two
    two=$(cut -d/ -f1-2 <<<"$1")
    if [ -n "${may[$two]+x}" ]; then echo "$two"; else echo "${1%%/*}"; fi
}

# 1. Every include from another folder is an allowed arrow.
allows() {  # allows FOLDER HEADER_FOLDER HEADER_FOLDER/MODULE
    local target
    for target in ${may[$1]}; do
        case $target in
            '*' | "$2" | "$3") return 0 ;;
        esac
    done
    return 1
}
while IFS=: read -r file line text; do
    from=$(folder_of "$file")
    header=$(sed -E 's/^#include "(.*)".*/\1/' <<<"$text")
    case $header in
        ../* | */../*) fail "$file:$line: $text: a path out of the folder; name the header as folder/file.h" ;;
        */*)
            to=$(folder_of "$header")
            [ "$to" = "$from" ] && continue
            [ -n "${may[$to]+x}" ] || [ -d "${header%%/*}" ] || continue  # not a folder of ours
            allows "$from" "$to" "${header%.h}" ||
                fail "$file:$line: $text: $from/ may include from ${may[$from]:-no other folder}, not from $header"
            ;;
    esac
done < <(grep -n -H '^#include "' $(find "${program[@]}" -name '*.cpp' -o -name '*.h') | sort)

# 2. The table has no circle (so neither has the code).
edges=$(for folder in "${!may[@]}"; do
            for target in ${may[$folder]}; do
                [ "$target" = '*' ] || echo "$folder $(folder_of "$target")"
            done
        done | sort -u)
if ! loops=$(tsort <<<"$edges" 2>&1 >/dev/null) || [ -n "$loops" ]; then
    fail "circle in the table of arrows: $loops"
fi

# 3. No two files include each other.
file_edges=$(grep -H -o '^#include "[a-z]*/[^"]*"' $(find "${program[@]}" -name '*.cpp' -o -name '*.h') |
             sed -E 's/:#include "(.*)"$/ \1/; s/\.(h|cpp)( |$)/\2/g' | awk '$1 != $2' | sort -u)
while read -r a b; do
    [ -n "$a" ] || continue
    grep -qx "$b $a" <<<"$file_edges" && fail "include each other: $a $b"
done <<<"$file_edges"

# 3b. A module's test seams (folder/module_testing.h) are the tests' own:
# no program file includes one but the module's own .cpp.
while IFS=: read -r file line text; do
    header=$(sed -E 's/^#include "(.*)".*/\1/' <<<"$text")
    [ "$file" = "${header%_testing.h}.cpp" ] ||
        fail "$file:$line: $text: a test seam, for the tests and ${header%_testing.h}.cpp only"
done < <(grep -n -H '^#include "[a-z]*/[a-z_]*_testing\.h"' $(find "${program[@]}" -name '*.cpp' -o -name '*.h') | sort)

# 4. The code map of docs/developing.md: a row per folder, "includes from"
# as in the table ("—" for none, "anything above" for *, "diag (`dtime` …)"
# for diag/dtime).
declare -A shown
while IFS='|' read -r _ folders _ includes _; do
    list=$(sed -E 's/`//g; s/—//; s/anything above/*/; s/([a-z]+) \(([a-z_]+)[^)]*\)/\1\/\2/g; s/,/ /g' <<<"$includes" | xargs -n1 | sort | xargs)
    for folder in $(grep -o '`[a-z/]*/`' <<<"$folders" | sed -E 's/`//g; s|/$||'); do
        shown[$folder]=$list
    done
done < <(sed -n '/^## Code map/,/^##* [^C]/p' docs/developing.md | grep '^| `')
for folder in "${!may[@]}"; do
    want=$(xargs -n1 <<<"${may[$folder]}" | sort | xargs)
    if [ -z "${shown[$folder]+x}" ]; then
        [ -d "$folder" ] && fail "docs/developing.md code map: no row for $folder/ (includes from: ${want:-—})"
    elif [ "${shown[$folder]}" != "$want" ]; then
        fail "docs/developing.md code map: $folder/ shows '${shown[$folder]}', the table allows '$want'"
    fi
done
for folder in "${!shown[@]}"; do
    [ -n "${may[$folder]+x}" ] || fail "docs/developing.md code map: $folder/ is not in the table of $0"
done

[ $status = 0 ] && echo "every include follows the arrows of the code map (${#program[@]} folders)"
exit $status
