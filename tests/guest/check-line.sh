#!/bin/bash
# The line as the driver programs the adapter: an earlier program left the
# port with hardware handshake, mark/space parity, parity and two stop
# bits (stty crtscts cmspar parenb cstopb); the daemon's line is 9600 baud,
# 8 data bits, no parity, one stop bit and no RTS/CTS all the same, as the
# port's settings read in the guest (stty -a) and ftdi_sio's debug output
# (what it tells the chip) show, with DTR and RTS raised; once the daemon
# has ended, the port has the earlier program's settings back.
# Usage: check-line.sh BUILD_DIR SOURCE_DIR [ARCH]
build=$1
# shellcheck source=tests/guest/lib.sh
source "$(dirname "$0")/lib.sh"
arch=${3:-amd64}
start_sim "$build/shutterd-sim" "$work/sim" || { fail "the simulator did not start"; finish; }
guest_boot "$arch" "$build/shutterd=/usr/bin/shutterd"
hostile="crtscts cmspar parenb cstopb"

# has_flags SETTINGS WORD...: each word (stty's form: -crtscts for off) is
# among the settings.
has_flags() {
    local settings word
    settings=" $(tr '\n;' '  ' <<<"$1") "
    shift
    for word in "$@"; do
        [[ $settings == *" $word "* ]] || return 1
    done
}

before=$(in_guest "stty -F /dev/ttyUSB0 $hostile && stty -a -F /dev/ttyUSB0 2>/dev/null") || fail "stty $hostile: $before"
# shellcheck disable=SC2086
has_flags "$before" $hostile || fail "the port did not keep '$hostile': $before"
in_guest "dmesg -c" >/dev/null
start_guest_daemon /dev/ttyUSB0 || fail "the daemon in the guest does not answer: $(in_guest 'cat /tmp/shutterd.log')"
settings=$(in_guest "stty -a -F /dev/ttyUSB0 2>/dev/null")
has_flags "$settings" "speed 9600 baud" cs8 -parenb -cstopb -crtscts -cmspar cread clocal ||
    fail "the daemon's line is not 9600 8N1 without handshake: $settings"
# What the driver told the chip for the daemon's settings: after the
# open (which applies the port's settings as they were, and raises DTR and
# RTS), up to the next opener's (stty's) open; the daemon may set the line
# in more than one step, and the last one is what the chip is left with.
told=$(in_guest "dmesg | grep 'ftdi_sio ttyUSB0'" |
    awk '/serial_open/ { opens++ } opens == 1 && mine { print } /DTR HIGH, RTS HIGH/ { mine = 1 }')
last=$(awk '/Setting CS[5-8]/ { text = "" } { text = text $0 "\n" } END { printf "%s", text }' <<<"$told")
in_guest "dmesg | grep -q 'ftdi_sio ttyUSB0: update_mctrl - DTR HIGH, RTS HIGH'" >/dev/null ||
    fail "ftdi_sio did not raise DTR and RTS: $(in_guest dmesg)"
for line in "Setting CS8" "Baud rate set to 9600 (divisor" "flow control"; do
    grep -qF "$line" <<<"$last" || fail "ftdi_sio did not tell the chip '$line' for the daemon's line: $told"
done
for line in "enabling rts/cts flow control" "FAILED to set databits/stopbits/parity"; do
    ! grep -qF "$line" <<<"$last" || fail "ftdi_sio: '$line' for the daemon's line: $told"
done
answer=$(ask "$port" open)
wait_for "$(tenths 20)" grep -q "RX SHUTTEROPEN?1,1,1,1,1" "$work/sim.rec" ||
    fail "the open ('$answer') did not leave the adapter: $(cat "$work/sim.rec")"

# The daemon ended (SIGTERM to both processes): the earlier settings are back.
in_guest 'kill $(pidof shutterd)' >/dev/null
wait_for "$(tenths 10)" in_guest '! pidof shutterd' >/dev/null || fail "the daemon did not end: $(in_guest ps)"
after=$(in_guest "stty -a -F /dev/ttyUSB0 2>/dev/null")
# shellcheck disable=SC2086
has_flags "$after" $hostile || fail "the daemon's exit did not put '$hostile' back: $after"
finish
