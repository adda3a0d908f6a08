#!/bin/bash
# The adapter unplugged during a followed open (shutterctl -w 40 open on
# this machine, the shutters moving): the daemon in the guest sees the
# hang-up when it happens, logs the loss and lets go of the port within
# 100 ms of the disconnect (the kernel's own times: usb-serial frees the
# port at its last close), the service answers again within 2 s of the
# replug, on the same ttyUSB0, and shutterctl sees the open carried out
# and exits 0.
# Usage: check-unplug.sh BUILD_DIR SOURCE_DIR [ARCH]
build=$1
# shellcheck source=tests/guest/lib.sh
source "$(dirname "$0")/lib.sh"
arch=${3:-amd64}
start_bg "$build/shutterd-sim" --link="$work/sim" --log="$work/sim.rec" --move-time=8 </dev/null >/dev/null 2>&1
wait_for "$(tenths 5)" test -L "$work/sim" || { fail "the simulator did not start"; finish; }
guest_boot "$arch" "$build/shutterd=/usr/bin/shutterd"
start_guest_daemon "$by_id" || { fail "the daemon in the guest does not answer: $(in_guest 'cat /tmp/shutterd.log')"; finish; }

start_bg "$build/shutterctl" -p "$port" -w 40 open >"$work/shutterctl.out" 2>&1
shutterctl=$!
wait_for "$(tenths 20)" grep -q "RX SHUTTEROPEN?1,1,1,1,1" "$work/sim.rec" ||
    fail "the open did not reach the controller: $(cat "$work/sim.rec")"

unplug
released() { in_guest "dmesg | grep -q 'ttyUSB0: usb_serial_port_release'" >/dev/null; }
wait_for "$(tenths 10)" released || fail "the port was not let go of within 10 s: $(in_guest 'dmesg | tail -n 20; ps')"
# [seconds] text: from the disconnect to the port's release, in ms.
held=$(in_guest "dmesg" | awk -F'[][]' '/USB disconnect/ { gone = $2 } gone && /ttyUSB0: usb_serial_port_release/ { printf "%d\n", ($2 - gone) * 1000; exit }')
limit=$(awk -v f="$factor" 'BEGIN { printf "%d\n", 100 + 100 * (f - 1) }')
echo "the port was let go of $held ms after the disconnect"
[ -n "$held" ] && [ "$held" -le "$limit" ] ||
    fail "the daemon held the lost port $held ms after the disconnect (at most $limit): $(in_guest 'dmesg | tail -n 20')"
in_guest "grep -q 'Lost serial device $by_id' /tmp/shutterd.log" >/dev/null ||
    fail "the loss is not in the log: $(in_guest 'cat /tmp/shutterd.log')"

replug
plugged=$(now_ms)
wait_for "$(tenths 10)" serving || fail "no answer within 10 s of the replug: $(in_guest 'cat /tmp/shutterd.log')"
again=$(($(now_ms) - plugged))
limit=$(awk -v f="$factor" 'BEGIN { printf "%d\n", 2000 + 1000 * (f - 1) }')
echo "the service answered $again ms after the replug"
[ "$again" -le "$limit" ] || fail "the service answered $again ms after the replug (at most $limit)"
node=$(in_guest "readlink -f $by_id")
[ "$node" = /dev/ttyUSB0 ] || fail "the adapter came back as '$node', not /dev/ttyUSB0"

wait_for "$(tenths 45)" eval '! kill -0 $shutterctl 2>/dev/null' || fail "shutterctl -w 40 open did not end"
wait "$shutterctl"
status=$?
[ $status = 0 ] || fail "shutterctl -w 40 open: status $status: $(cat "$work/shutterctl.out")"
serving
[ "$state" = opened ] || fail "status after the open: '$state', not opened"
finish
