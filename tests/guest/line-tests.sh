#!/usr/bin/env bash
# The controller tests of the serial line and the terminal mode, built for
# ARCH, run in a guest of that architecture: their TCGETA/TCSETA and
# TIOCEXCL requests reach the real kernel's terminal layer (its
# pseudo-terminals), with no emulator between program and kernel and no
# preload. Every program a test starts (the simulator, the daemon) runs
# natively there too.
#
#   line-tests.sh ARCH BUILD GTEST-FILTER BINARY...
#
# BINARY: test programs of BUILD (paths below it), each run with the
# filter; gtest's output comes back on the guest's console.
here=$(cd "$(dirname "$0")" && pwd)
. "$here/guest.sh"
arch=$1 build=$2 filter=$3
shift 3
guest_setup "$arch" "$build"
guest_add "$build/shutterd" "$build/shutterd-sim"
tests=()
for t in "$@"; do guest_add "$build/$t"; tests+=("$build/$t"); done
# The guest's cores are emulated: its tests allow for lateness as under
# qemu-user, and more on a slow host.
{
    echo "export SHUTTERD_TEST_NATIVE=1"
    echo "export SHUTTERD_TEST_TIME_FACTOR=$(awk -v f="$factor" 'BEGIN { print 4 * f }')"
    echo "cd /tmp && status=0"
    for t in "${tests[@]}"; do echo "$t --gtest_filter='$filter' --gtest_brief=1 --gtest_color=no || status=1"; done
    echo 'exit $status'
} >"$gdir/payload"
guest_boot "$gdir/payload"
guest_status 120
