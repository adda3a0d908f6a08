#!/bin/bash
# Quick replugs (out for 0.3 s, as a flaky hub or cable does): the daemon
# let go of the lost port at once, so the adapter comes back under the same
# name and a daemon configured with /dev/ttyUSB0 connects to it again; while
# another process still holds the old node, the adapter comes back
# renumbered (ttyUSB1), and a daemon configured by udev's
# /dev/serial/by-id/... name connects to it there.
# Usage: check-replug.sh BUILD_DIR SOURCE_DIR [ARCH]
build=$1
# shellcheck source=tests/guest/lib.sh
source "$(dirname "$0")/lib.sh"
arch=${3:-amd64}
start_sim "$build/shutterd-sim" "$work/sim" || { fail "the simulator did not start"; finish; }
guest_boot "$arch" "$build/shutterd=/usr/bin/shutterd"

# quick_replug: out, and in again 0.3 s later (the gap is the event under
# test, not a wait).
quick_replug() {
    unplug
    sleep 0.3
    replug
}
# connections DEVICE: how often the daemon's log says it connected to DEVICE.
connections() { in_guest "grep -c 'Connected to $1\$' /tmp/shutterd.log"; }
# reconnected DEVICE COUNT: the daemon connected to DEVICE more than COUNT
# times and answers.
reconnected() { [ "$(connections "$1")" -gt "$2" ] && serving; }
stop_daemon() {
    in_guest 'kill $(pidof shutterd)' >/dev/null
    wait_for "$(tenths 10)" in_guest '! pidof shutterd' >/dev/null || fail "the daemon did not end: $(in_guest ps)"
    in_guest 'rm -f /tmp/shutterd.log' >/dev/null
}

for device in /dev/ttyUSB0 "$by_id"; do
    start_guest_daemon "$device" || { fail "the daemon on $device does not answer"; finish; }
    expected=/dev/ttyUSB0
    if [ "$device" = "$by_id" ]; then
        # A holder of the old node that does not end at the hang-up.
        holder=$(in_guest "sh -c \"trap '' HUP; exec sleep 600\" </dev/ttyUSB0 >/dev/null 2>&1 & echo \$!")
        expected=/dev/ttyUSB1
    fi
    before=$(connections "$device")
    plugged=$(now_ms)
    quick_replug
    wait_for "$(tenths 15)" guest_has "$expected" ||
        { fail "after a quick replug with the daemon on $device: no $expected: $(in_guest 'ls -l /dev/ttyUSB* /dev/serial/by-id; dmesg | tail -n 15')"; finish; }
    wait_for "$(tenths 15)" reconnected "$device" "$before" ||
        { fail "the daemon on $device did not recover from a quick replug: $(in_guest 'ls -l /dev/ttyUSB*; cat /tmp/shutterd.log')"; finish; }
    echo "the daemon on $device answered again $(($(now_ms) - plugged)) ms after a quick replug"
    node=$(in_guest "readlink -f $by_id")
    [ "$node" = "$expected" ] || fail "after the quick replug the adapter is '$node', not $expected"
    [ -z "${holder:-}" ] || in_guest "kill $holder" >/dev/null
    stop_daemon
done
finish
