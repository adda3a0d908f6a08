#!/bin/bash
# The Debian packages, built as a maintainer builds them: dpkg-buildpackage
# -us -uc -b (profile nocheck: run-tests runs the tests) in a copy of the
# source tree. They land in BUILD/debian-packages, where the package checks
# (packaging.deb*, lintian, autopkgtest) read them; the build says which
# packages it made, each with its -dbgsym.
# Usage: check-debs.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
build=$1
need dpkg-buildpackage dh dpkg-parsechangelog
out=$(packages_dir "$build")
rm -rf "$out"
build_packages "$2" "$out" -Pnocheck || { fail "dpkg-buildpackage -us -uc -b -Pnocheck failed"; finish; }

version=$(package_version "$2")
arch=$(dpkg --print-architecture)
for package in shutterd shutterd-indi shutterd-alpaca; do
    for name in "$package" "$package-dbgsym"; do
        [ -f "$out/${name}_${version}_$arch.deb" ] || fail "no ${name}_${version}_$arch.deb"
    done
done
[ -f "$out/shutterd_${version}_$arch.changes" ] || fail "no shutterd_${version}_$arch.changes"
# The changelog's version is the release's, with the packaging's revision.
[ "${version%-*}" = "$(project_version "$2")" ] ||
    fail "debian/changelog names $version, the project is version $(project_version "$2")"
grep -q 'dpkg-buildpackage: warning' "$work/dpkg-buildpackage.log" &&
    fail "dpkg-buildpackage warns: $(grep 'dpkg-buildpackage: warning' "$work/dpkg-buildpackage.log")"
finish
