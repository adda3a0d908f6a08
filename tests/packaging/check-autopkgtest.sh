#!/bin/bash
# The package's own tests (debian/tests) run by autopkgtest against the
# packages just built, on this machine (the null runner: it installs them
# and their tests' dependencies here); the packages are purged afterwards,
# pass or fail, unless they were installed before (the service user
# shutterd stays, as a purge leaves system users). Root only: installing needs it.
# Usage: check-autopkgtest.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
build=$1
[ "$(id -u)" = 0 ] || skip "autopkgtest's null runner installs the packages on this machine: root only"
need autopkgtest dpkg-parsechangelog flock
# One at a time on this machine: two test runs side by side would install
# and purge the same packages under each other.
exec {machine_lock}>/run/lock/shutterd-autopkgtest.lock
flock -w 900 "$machine_lock" || { fail "another run's autopkgtest held the machine for 15 minutes"; finish; }

dir=$(packages_dir "$build")
version=$(package_version "$2")
arch=$(dpkg --print-architecture)
packages=(shutterd shutterd-indi shutterd-alpaca)
debs=()
for package in "${packages[@]}"; do
    debs+=("$dir/${package}_${version}_$arch.deb")
    [ -f "${debs[-1]}" ] || { fail "no ${debs[-1]} (made by packaging.debs)"; finish; }
done
installed_before=$(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "${packages[@]}" 2>/dev/null |
    sed -n 's/^installed //p' | xargs)
# Another program of this machine may hold dpkg's lock for a while (apt,
# another checkout's package build); autopkgtest and dpkg --purge call dpkg,
# which does not wait for it. So each waits until apt can take the lock
# (apt-get's lock timeout, 5 minutes at most), and goes again, three times
# at most, when dpkg found it taken all the same.
dpkg_free() { apt-get -qq -o DPkg::Lock::Timeout=300 check >/dev/null 2>&1 || true; }
lost_dpkg_lock() { grep -q 'dpkg frontend lock was locked' "$1"; }
# The packages go again at the end, also when the tests fail, unless they
# were installed before.
purged=no
purge() {
    [ -z "$installed_before" ] && [ "$purged" = no ] || return 0
    purged=yes
    local try
    for try in 1 2 3; do
        dpkg_free
        dpkg --purge "${packages[@]}" >"$work/purge.log" 2>&1 && return 0
        lost_dpkg_lock "$work/purge.log" || break
    done
    echo "dpkg --purge: $(tail -n 15 "$work/purge.log")" >&2
    return 1
}
trap 'purge; cleanup' EXIT

# The tests read the source tree: a copy, as autopkgtest writes beside it.
mkdir "$work/src"
tar -C "$2" --exclude=./.git --exclude='./build*' --exclude='./obj-*' --exclude=node_modules -cf - . |
    tar -C "$work/src" -xf -
for try in 1 2 3; do
    rm -rf "$work/out"
    dpkg_free
    autopkgtest -B --output-dir "$work/out" "${debs[@]}" "$work/src/" -- null >"$work/autopkgtest.log" 2>&1
    status=$?
    lost_dpkg_lock "$work/autopkgtest.log" || break
    echo "autopkgtest found dpkg's lock taken (try $try)"
done
[ "$status" = 0 ] || fail "autopkgtest exited with $status"
summary=$(cat "$work/out/summary" 2>/dev/null)
echo "$summary"
for test in daemon alpaca indi; do
    grep -qE "^$test +PASS" <<<"$summary" ||
        fail "autopkgtest: $test did not pass: $(cat "$work/out/$test-stdout" "$work/out/$test-stderr" 2>/dev/null | tail -n 15)"
done
# A package left behind changes the machine for every later run.
purge || fail "the packages could not be purged"
finish
