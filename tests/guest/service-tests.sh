#!/usr/bin/env bash
# The service, built for ARCH, through the kernel's real USB serial
# driver in a guest of that architecture: QEMU's FTDI FT232 adapter
# (usb-serial on qemu-xhci, bound by ftdi_sio as /dev/ttyUSB0) with the
# simulated controller on the host end of its line, the simulator run
# under the build's qemu-user. In the guest: the daemon on /dev/ttyUSB0,
# the line as the driver has it set (9600 8N1, no hardware handshake),
# then shutterctl's status, open and close, followed with -w; on the host,
# the controller's record shows that each command came through.
#
#   service-tests.sh ARCH BUILD QEMU-USER
here=$(cd "$(dirname "$0")" && pwd)
. "$here/guest.sh"
arch=$1 build=$2 qemu_user=$3
guest_setup "$arch" "$build"
guest_add "$build/shutterd" "$build/shutterctl"
guest_modules xhci-pci ftdi_sio

"$qemu_user" "$build/shutterd-sim" --link="$gdir/line" --log="$gdir/sim.log" --move-time=1 \
    </dev/null >"$gdir/sim.out" 2>&1 &
gpids+=($!)
end=$(deadline 10)
until [ -L "$gdir/line" ]; do
    [ "$(uptime_s)" -lt "$end" ] && kill -0 "${gpids[-1]}" 2>/dev/null || guest_fail "the simulator did not start: $(cat "$gdir/sim.out")"
    sleep 0.1
done

ticks=$(awk -v f="$factor" 'BEGIN { printf "%d\n", 200 * f }')  # 20 s of 0.1 s
cat >"$gdir/payload" <<EOF2
ctl() { echo "\$ shutterctl \$*"; $build/shutterctl "\$@"; }
# wait_for TEST...: until the test holds, for at most 20 s (times the factor)
wait_for() { i=0; until "\$@"; do [ \$i -lt $ticks ] || return 1; i=\$((i + 1)); sleep 0.1; done; }
wait_for test -c /dev/ttyUSB0 || { echo "no /dev/ttyUSB0"; dmesg | tail -20; exit 1; }
$build/shutterd -d /dev/ttyUSB0 -p 4444 -l /tmp/shutterd.log || exit 1
wait_for grep -q "Connected to /dev/ttyUSB0" /tmp/shutterd.log || { cat /tmp/shutterd.log; exit 1; }
stty -a -F /dev/ttyUSB0 | tee /tmp/stty | tr ' ;' '\n\n' >/tmp/stty.words
grep -q "^speed 9600 baud" /tmp/stty || { echo "line not at 9600"; exit 1; }
for want in cs8 -parenb -cstopb -crtscts -cmspar; do
    grep -qx -- "\$want" /tmp/stty.words || { echo "line not set: \$want"; exit 1; }
done
ctl status && ctl -w 30 open && ctl status && ctl -w 30 close && ctl status
status=\$?
[ \$status = 0 ] || cat /tmp/shutterd.log
exit \$status
EOF2
guest_boot "$gdir/payload" -device qemu-xhci,id=xhci \
    -chardev "serial,id=line,path=$gdir/line" -device usb-serial,bus=xhci.0,chardev=line,serial=SHUTTERD0001
status=0
guest_status 120 || status=$?
for cmd in SHUTTEROPEN SHUTTERCLOSE; do
    grep -q "$cmd" "$gdir/sim.log" || { echo "FAIL: the controller never got $cmd"; status=1; }
done
[ $status = 0 ] || sed 's/^/  sim| /' "$gdir/sim.log" | tail -n 20
exit $status
