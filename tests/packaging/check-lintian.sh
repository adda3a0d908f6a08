#!/bin/bash
# Every Debian package that cpack -G DEB makes passes lintian with no error
# and no warning, shows none of its informational tags of hardening (the
# flags of dpkg-buildflags) or unneeded sections (the strip), and each
# override it ships is preceded by a comment that says why.
# Usage: check-lintian.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
build=$1
need cpack dpkg-deb dpkg-shlibdeps file lintian

build_debs "$build" || { fail "cpack made no packages"; finish; }
for deb in "${debs[@]}"; do
    name=$(dpkg-deb -f "$deb" Package)
    # Overridden tags are left out of the report, and so do not fail it.
    # lintian leaves temporary files behind in TMPDIR: the work folder goes.
    TMPDIR=$work lintian -I --fail-on error,warning "$deb" >"$work/lintian.out" 2>&1 ||
        fail "lintian on $name: $(grep -v 'running with root privileges' "$work/lintian.out" | tr '\n' ' ')"
    tags=$(grep -E '^I: [^ ]+: (hardening-|binary-has-unneeded-section)' "$work/lintian.out" || true)
    [ -z "$tags" ] || fail "lintian on $name: $(tr '\n' ' ' <<<"$tags")"

    dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/lintian/overrides/$name" >"$work/overrides" 2>/dev/null ||
        continue
    bare=$(awk '/^#/ { said = 1; next } /^[[:space:]]*$/ { said = 0; next } { if (!said) print; }' "$work/overrides")
    [ -z "$bare" ] || fail "$name: overrides without a comment saying why: $bare"
done

finish
