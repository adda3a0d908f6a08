#!/bin/bash
# The controller tests of a cross build (of the serial line and the
# terminal mode, chosen by GTEST-FILTER) run in a guest of its architecture:
# their TCGETA/TCSETA and TIOCEXCL requests reach the real kernel's
# terminal layer (its pseudo-terminals), with no emulator between program
# and kernel and no preload; every program a test starts (the simulator,
# the daemon) runs natively there too. gtest's output comes back through
# in_guest.
# Usage: line-tests.sh BUILD_DIR ARCH EMULATOR GTEST-FILTER PROGRAM...
# (PROGRAM: test programs, paths below BUILD_DIR; EMULATOR: the build's
# qemu-user, which runs the simulator on the adapter's host end here)
build=$1
# shellcheck source=tests/guest/lib.sh
source "$(dirname "$0")/lib.sh"
arch=$2 build_emulator=$3 filter=$4
shift 4
start_sim "$build/shutterd-sim" "$work/sim" || { fail "the simulator did not start"; finish; }
programs=()
for program in "$@"; do programs+=("$build/$program"); done
guest_boot "$arch" "$build/shutterd" "$build/shutterd-sim" "${programs[@]}"
# The guest's processor is emulated: its tests allow for lateness as under
# qemu-user, and more on a slow machine.
env="SHUTTERD_TEST_NATIVE=1 SHUTTERD_TEST_TIME_FACTOR=$(awk -v f="$factor" 'BEGIN { print 4 * f }')"
for program in "${programs[@]}"; do
    echo "== $program"
    in_guest "cd /tmp && $env $program --gtest_filter='$filter' --gtest_brief=1 --gtest_color=no" ||
        fail "$program failed in the $arch guest"
done
finish
