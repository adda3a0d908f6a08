#!/bin/bash
# The man pages: groff finds nothing to warn about, each names the version
# being packaged, and the options listed in its OPTIONS section are exactly
# those of the program's --help.
# Usage: check-man.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
build=$1
man=$2/packaging/man
need groff
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")

# page | program
pages=(
    "$man/shutterd.8 $build/shutterd"
    "$man/shutterd-sim.1 $build/shutterd-sim"
    "$man/shutterctl.1 $build/shutterctl"
)

# Long options named in a help screen or in a page's OPTIONS section.
help_options() {
    "$1" --help 2>&1 | grep -oE -- '--[a-z][a-z-]*' | sort -u
}
page_options() {
    sed -n '/^\.SH OPTIONS/,/^\.SH /p' "$1" | sed 's/\\-/-/g' |
        grep -oE -- '--[a-z][a-z-]*' | sort -u
}

for entry in "${pages[@]}"; do
    read -r page program <<<"$entry"
    warnings=$(groff -man -ww -z "$page" 2>&1)
    [ -z "$warnings" ] || fail "$(basename "$page"): $warnings"
    if command -v man >/dev/null; then
        warnings=$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "$(basename "$page") (man): $warnings"
    fi

    grep -q "^\.TH .* \"shutterd $version\" " "$page" || fail "$(basename "$page") does not name version $version"

    if [ ! -x "$program" ]; then
        echo "$(basename "$program") is not built: its options are not compared"
        continue
    fi
    help=$(help_options "$program")
    [ -n "$help" ] || fail "$(basename "$program") --help lists no options"
    missing=$(comm -23 <(echo "$help") <(page_options "$page"))
    [ -z "$missing" ] || fail "$(basename "$page") lacks ${missing//$'\n'/ }"
    extra=$(comm -13 <(echo "$help") <(page_options "$page"))
    [ -z "$extra" ] || fail "$(basename "$page") documents options the program lacks: ${extra//$'\n'/ }"
done

finish
