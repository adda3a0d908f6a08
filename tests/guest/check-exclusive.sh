#!/bin/bash
# Exclusive use of the port on the kernel's driver: while a daemon has it,
# a second daemon is refused (as an unprivileged member of dialout by the
# exclusive-use flag at its open, as root by the lock), so is a second
# opener of dialout; the first one's service goes on. A worker killed
# (SIGKILL: no clean-up of its own) leaves neither behind: its successor
# gets the port and the service answers again.
# Usage: check-exclusive.sh BUILD_DIR SOURCE_DIR [ARCH]
build=$1
# shellcheck source=tests/guest/lib.sh
source "$(dirname "$0")/lib.sh"
arch=${3:-amd64}
start_sim "$build/shutterd-sim" "$work/sim" || { fail "the simulator did not start"; finish; }
guest_boot "$arch" "$build/shutterd=/usr/bin/shutterd"
start_guest_daemon /dev/ttyUSB0 || { fail "the daemon does not answer: $(in_guest 'cat /tmp/shutterd.log')"; finish; }

# who:log:warning: a second daemon as who, on another port; its worker is
# refused with the warning.
for entry in "su -s /bin/sh shutterd -c:/tmp/second-user.log:Can't use port /dev/ttyUSB0" \
    "sh -c:/tmp/second-root.log:Can't do exclusive open"; do
    IFS=: read -r who log warning <<<"$entry"
    in_guest "$who '/usr/bin/shutterd -d /dev/ttyUSB0 -p 4445 -l $log'" >/dev/null
    wait_for "$(tenths 15)" in_guest "grep -qF \"$warning\" $log" >/dev/null ||
        fail "a second daemon ($who) was not refused: $(in_guest "cat $log")"
    in_guest "grep -q 'Connected to' $log" >/dev/null && fail "a second daemon ($who) connected: $(in_guest "cat $log")"
    # Its processes ended (those of the daemon whose command line names its log).
    mine="for p in \$(pidof shutterd); do grep -q $log /proc/\$p/cmdline && echo \$p; done"
    in_guest "kill \$($mine); for i in \$(seq 100); do [ -z \"\$($mine)\" ] && break; sleep 0.1; done; [ -z \"\$($mine)\" ]" >/dev/null ||
        fail "the second daemon ($who) did not end: $(in_guest ps)"
done
if out=$(in_guest "su -s /bin/sh shutterd -c 'exec 3</dev/ttyUSB0'") || [[ $out != *"busy"* ]]; then
    fail "a second opener of dialout was not refused as busy: $out"
fi
serving || fail "the first daemon stopped answering"

# The worker: the shutterd whose parent is a shutterd.
worker=$(in_guest 'for p in $(pidof shutterd); do parent=$(cut -d" " -f4 /proc/$p/stat); case " $(pidof shutterd) " in *" $parent "*) echo $p;; esac; done')
[ -n "$worker" ] || { fail "no worker: $(in_guest ps)"; finish; }
in_guest "kill -KILL $worker" >/dev/null
connected_again() { [ "$(in_guest "grep -c 'Connected to /dev/ttyUSB0' /tmp/shutterd.log")" -ge 2 ] && serving; }
wait_for "$(tenths 15)" connected_again || fail "the killed worker's successor did not get the port: $(in_guest 'cat /tmp/shutterd.log')"
finish
