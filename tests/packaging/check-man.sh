#!/bin/bash
# The man pages as the build made them from their templates: groff finds
# nothing to warn about, each names the version being packaged and its
# release date, no template name is left, the files they name are those
# installed for the prefix the build was configured with, and the options
# listed in the OPTIONS section are exactly those of the program's --help.
# Usage: check-man.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
build=$1
man=$build/packaging/man
need groff
version=$(project_version "$2")
released=$(sed -n 's/^set(SHUTTERD_RELEASE_DATE \(.*\))$/\1/p' "$2/CMakeLists.txt")
cached() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
prefix=$(cached CMAKE_INSTALL_PREFIX)
if [ "$prefix" = /usr ]; then sysconf=/etc; else sysconf=$prefix/etc; fi

# page | files it must name (GNUInstallDirs' folders for the prefix)
named=(
    "shutterd.8 $sysconf/default/shutterd $prefix/$(cached SHUTTERD_SYSTEMD_UNITDIR)/shutterd.service $prefix/$(cached SHUTTERD_SYSUSERSDIR)/shutterd.conf $prefix/share/shutterd/web/index.html"
    "shutterd-sim.1 $sysconf/default/shutterd"
    "shutterd-alpaca.1 $sysconf/default/shutterd-alpaca $prefix/$(cached SHUTTERD_SYSTEMD_UNITDIR)/shutterd-alpaca.service"
)
for entry in "${named[@]}"; do
    read -r page files <<<"$entry"
    for file in $files; do
        grep -qF "$file" "$man/$page" || fail "$page does not name $file (prefix $prefix)"
    done
done

# page | program ("-": none to compare; the INDI driver has libindi's
# main and its one option -v, no help screen of its own)
pages=(
    "$man/shutterd.8 $build/shutterd"
    "$man/shutterd-sim.1 $build/shutterd-sim"
    "$man/shutterctl.1 $build/shutterctl"
    "$man/indi_shutterd_dome.1 -"
    "$man/shutterd-alpaca.1 $build/shutterd-alpaca"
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

    grep -q "^\.TH [^ ]* [0-9] $released \"shutterd $version\" " "$page" ||
        fail "$(basename "$page") does not name version $version of $released"
    ! grep -n "@[A-Z_]*@" "$page" || fail "$(basename "$page") keeps template names"

    [ "$program" != - ] || continue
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
