#!/bin/bash
# The packages as dpkg-buildpackage made them pass lintian, run on their
# .changes, with no error and no warning, show none of its informational
# tags of hardening (the flags of dpkg-buildflags) or unneeded sections
# (the strip), and each override a package ships is preceded by a comment
# that says why.
# Usage: check-lintian.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
build=$1
need dpkg-deb dpkg-parsechangelog lintian

changes=$(packages_dir "$build")/shutterd_$(package_version "$2")_$(dpkg --print-architecture).changes
[ -f "$changes" ] || { fail "no $changes (made by packaging.debs)"; finish; }
lintian_clean "$changes"
finish
