#!/bin/bash
# The service through the kernel's USB serial driver: the daemon in the
# guest, an unprivileged member of dialout, on the adapter's by-id name
# (udev's link, the node root:dialout 0660), answers status, carries out
# open and close at the simulated controller, and shutterctl on this
# machine, against the forwarded port, follows a command to its end.
# Usage: check-service.sh BUILD_DIR SOURCE_DIR [ARCH EMULATOR]
# (a cross build for ARCH: its simulator and shutterctl run here through
# EMULATOR, its qemu-user)
build=$1
# shellcheck source=tests/guest/lib.sh
source "$(dirname "$0")/lib.sh"
arch=${3:-amd64} build_emulator=${4:-}
start_sim "$build/shutterd-sim" "$work/sim" || { fail "the simulator did not start"; finish; }
guest_boot "$arch" "$build/shutterd=/usr/bin/shutterd"

node=$(in_guest "readlink -f $by_id") || fail "no $by_id in the guest: $(in_guest 'ls -l /dev/serial/by-id /dev/ttyUSB*; dmesg | tail')"
[ "$node" = /dev/ttyUSB0 ] || fail "$by_id leads to '$node', not /dev/ttyUSB0"
modes=$(in_guest "stat -c '%A %U %G' /dev/ttyUSB0")
[ "$modes" = "crw-rw---- root dialout" ] || fail "/dev/ttyUSB0 is '$modes', not crw-rw---- root dialout"
in_guest "grep -q '^ftdi_sio ' /proc/modules && test -e /sys/bus/usb-serial/drivers/ftdi_sio/ttyUSB0" >/dev/null ||
    fail "ttyUSB0 is not ftdi_sio's: $(in_guest 'ls /sys/bus/usb-serial/drivers/*')"

start_guest_daemon "$by_id" || fail "the daemon in the guest does not answer: $(in_guest 'cat /tmp/shutterd.log; ps')"
[ "$state" = closed ] || fail "status: '$state', not closed"
for command in open:SHUTTEROPEN close:SHUTTERCLOSE; do
    answer=$(ask "$port" "${command%:*}")
    [ -n "$answer" ] || fail "${command%:*}: no answer"
    wait_for "$(tenths 20)" grep -q "RX ${command#*:}?1,1,1,1,1" "$work/sim.rec" ||
        fail "the controller got no ${command%:*}: $(cat "$work/sim.rec")"
done

# shutterctl here, through the forwarded port, to the end of a move.
out=$(timeout "$(tenths 60 | awk '{ print $1 / 10 }')" ${build_emulator:+"$build_emulator"} "$build/shutterctl" -p "$port" -w 30 open 2>&1)
status=$?
[ $status = 0 ] || fail "shutterctl -w 30 open: status $status: $out"
wait_for "$(tenths 10)" serving
[ "$state" = opened ] || fail "after shutterctl -w: status '$state', not opened"
in_guest "grep -q 'Connected to $by_id' /tmp/shutterd.log" >/dev/null ||
    fail "the log has no connection: $(in_guest 'cat /tmp/shutterd.log')"
finish
