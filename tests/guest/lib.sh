# shellcheck shell=bash
# Shared by the guest tests (sourced, bash, after setting build): a guest
# of QEMU's system emulation (TCG) made by make-image from Debian's
# packages, whose kernel drives QEMU's USB serial adapter (an FTDI FT232 on
# an xHCI controller, bound by ftdi_sio, named by udev) with the simulated
# controller on the host end of the adapter's line. On top of
# tests/packaging/lib.sh (fail, skip, finish, start_bg, wait_for, the work
# folder and the clean-up by pid):
#   guest_boot ARCH FILE...  boots the guest for ARCH with the build's FILEs
#                            (absolute paths, each put at the same path in
#                            the guest, or FILE=PATH at PATH) and returns
#                            once it is ready;
#                            the simulator at $work/sim must be running;
#   in_guest COMMAND         runs COMMAND (sh) in the guest as root: its
#                            output, its exit status;
#   monitor COMMAND          a command to QEMU's monitor (device_del ...);
#   unplug, replug           the adapter out and in again (the same serial
#                            number, so the same /dev/serial/by-id name);
#   serving                  the service in the guest answers status, on
#                            $port (the state in $state).
# The guest reaches the host only through what QEMU forwards from the
# host's loopback: $port to the service's 4444 and a port of its own to
# the command server (port 5000 in the guest). QEMU is started by
# start_bg and so ended by pid, pass or fail. Waits are bounded, scaled
# by SHUTTERD_TEST_TIME_FACTOR.
# shellcheck source=tests/packaging/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../packaging/lib.sh"
# A test ended by a signal (ctest's time limit) cleans up too.
trap 'exit 1' INT TERM HUP
guest_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
factor=${SHUTTERD_TEST_TIME_FACTOR:-1}
adapter_serial=SHUTTERD0001
export by_id=/dev/serial/by-id/usb-QEMU_QEMU_USB_SERIAL_$adapter_serial-if00-port0

# tenths SECONDS: a deadline of SECONDS, stretched by the time factor, in
# tenths of a second (for wait_for).
tenths() { awk -v s="$1" -v f="$factor" 'BEGIN { if (f < 1) f = 1; printf "%d\n", s * f * 10 }'; }

# now_ms: this machine's monotonic clock in milliseconds.
now_ms() { awk '{ printf "%d\n", $1 * 1000 }' /proc/uptime; }

need socat cpio readelf apt-get dpkg-deb

# guest_boot ARCH FILE...
guest_boot() {
    local arch=$1 qemu machine console stage file to so lib
    shift
    case $arch in
        amd64) qemu=qemu-system-x86_64 machine=(-M pc) console=ttyS0 lib=x86_64-linux-gnu ;;
        arm64) qemu=qemu-system-aarch64 machine=(-M virt -cpu cortex-a57) console=ttyAMA0 lib=aarch64-linux-gnu ;;
        armhf) qemu=qemu-system-arm machine=(-M "virt,highmem=off" -cpu cortex-a15) console=ttyAMA0 lib=arm-linux-gnueabihf ;;
    esac
    need "$qemu"
    need setpriv flock busybox
    image=$build/guest/$arch
    # The image is made once for the build (make-image does nothing when it
    # is complete); two tests making it at once take turns, and none reads
    # it while another makes it anew.
    mkdir -p "$build/guest"
    flock "$build/guest/.lock-$arch" "$guest_dir/make-image" "$arch" "$image" 2>"$work/make-image.log" ||
        { fail "the guest image: $(cat "$work/make-image.log")"; finish; }
    # The build's programs as a second archive after the image's: the
    # kernel unpacks both into one root.
    stage=$work/stage
    for file in "$@"; do
        to=${file#*=} file=${file%%=*}
        mkdir -p "$stage$(dirname "$to")"
        cp "$file" "$stage$to"
        for so in $(readelf -d "$file" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
            [ -e "$image/root/usr/lib/$lib/$so" ] || { fail "the guest has no $so for $file"; finish; }
        done
    done
    (cd "$stage" && find . -mindepth 1 | cpio -o -H newc --quiet -R 0:0) >"$work/programs.cpio"
    flock -s "$build/guest/.lock-$arch" cat "$image/base.cpio" "$work/programs.cpio" >"$work/initrd" ||
        { fail "no guest image in $image"; finish; }
    port=$(unique_port 24000)
    command_port=$(unique_port 25000)
    : >"$work/console.log"
    # QEMU ends with this script, also when the script is killed (the
    # parent-death signal): a guest never outlives its test.
    start_bg setpriv --pdeathsig KILL "$qemu" -accel tcg "${machine[@]}" -m 512 -smp 1 -nodefaults -display none -no-reboot \
        -kernel "$image/vmlinuz" -initrd "$work/initrd" \
        -append "console=$console panic=-1 loglevel=4 log_buf_len=1M" \
        -chardev "file,id=console,path=$work/console.log" -serial chardev:console \
        -monitor "unix:$work/monitor.sock,server=on,wait=off" \
        -netdev "user,id=net,restrict=on,hostfwd=tcp:127.0.0.1:$port-:4444,hostfwd=tcp:127.0.0.1:$command_port-:5000" \
        -device virtio-net-pci,netdev=net \
        -chardev "serial,id=line,path=$work/sim" \
        -device qemu-xhci,id=xhci \
        -device "usb-serial,id=adapter,bus=xhci.0,chardev=line,serial=$adapter_serial" \
        </dev/null >"$work/qemu.log" 2>&1
    guest_pid=$!
    local started=$SECONDS
    wait_for "$(tenths 90)" guest_ready ||
        { fail "the guest did not boot: $(tail -n 20 "$work/console.log" "$work/qemu.log")"; finish; }
    echo "guest booted in $((SECONDS - started)) s"
}
guest_ready() {
    kill -0 "$guest_pid" 2>/dev/null || return 0  # ended: the caller sees no ready line
    grep -q '^guest: ready' "$work/console.log"
}

# in_guest COMMAND: its output, and its exit status as the guest's command
# server reports it (a connection that the guest did not take is tried
# again: nothing ran then).
in_guest() {
    local out try
    for ((try = 0; try < 50; try++)); do
        # shellcheck disable=SC2016
        out=$(timeout "$(tenths 120 | awk '{ print $1 / 10 }')" bash -c \
            'exec 3<>/dev/tcp/127.0.0.1/$1 || exit; printf "%s\n" "$2" >&3; cat <&3' _ "$command_port" "$1" 2>/dev/null) || true
        [ -z "$out" ] || break
        sleep 0.2
    done
    [[ $out == *"@status "* ]] || { echo "in_guest: no answer to: $1" >&2; return 125; }
    printf '%s' "${out%@status *}"
    return "${out##*@status }"
}

# monitor COMMAND: QEMU's answer.
monitor() {
    printf '%s\n' "$1" | timeout 10 socat - "UNIX-CONNECT:$work/monitor.sock" 2>&1 | tr -d '\r'
}

unplug() { monitor "device_del adapter" >/dev/null; }
replug() {
    monitor "device_add usb-serial,id=adapter,bus=xhci.0,chardev=line,serial=$adapter_serial" >"$work/replug.out"
    ! grep -qi error "$work/replug.out" || fail "device_add: $(cat "$work/replug.out")"
}

# guest_has DEVICE: true once the guest has the node DEVICE (udev done with it).
guest_has() { in_guest "udevadm settle; test -c $1" >/dev/null; }

# serving: has_state on $port, without the reset that a connection which
# QEMU forwards while nothing listens in the guest gets.
serving() { has_state "$port" 2>/dev/null; }

# start_guest_daemon DEVICE [ARG...]: the daemon in the guest on DEVICE, as
# the unprivileged user shutterd of the group dialout, logging to
# /tmp/shutterd.log; true once it answers status on $port.
start_guest_daemon() {
    local device=$1
    shift
    in_guest "su -s /bin/sh shutterd -c 'umask 022; /usr/bin/shutterd -d $device -l /tmp/shutterd.log $*'" >/dev/null ||
        return 1
    wait_for "$(tenths 30)" serving
}
