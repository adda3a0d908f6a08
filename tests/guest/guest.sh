# The guest: a small Linux system booted under QEMU's full-system
# emulation (TCG), made at test time from Debian's packages, in which the
# built programs run on the real kernel of their architecture. Sourced by
# the guest cases (bash); they call, in this order:
#
#   guest_setup ARCH BUILD    the architecture's kernel and busybox, fetched
#                             with apt-get download and unpacked once into
#                             BUILD/guest/ARCH (the cache; a skip, 77, when
#                             they cannot be had), and the case's scratch
#                             folder $gdir, removed at exit with every
#                             process the case started
#   guest_add FILE...         programs of the build put into the guest at
#                             their own paths, with the shared libraries
#                             they need (found by the cross compiler)
#   guest_modules NAME...     kernel modules loaded at boot, in this order,
#                             each after those it depends on
#   guest_boot PAYLOAD [QEMU-ARGS...]
#                             the initramfs made and the guest booted;
#                             PAYLOAD (a busybox sh script) runs as root once
#                             the guest is up; its output and its exit status
#                             ("guest-status: N") come back on the serial
#                             console, $gdir/console
#   guest_wait_for TEXT SECONDS
#                             waits until TEXT is on the console (a boot that
#                             does not show "guest-up" in its limit fails)
#   guest_status              waits for the payload's end and the guest's
#                             power-off, prints the console and returns the
#                             payload's status
#
# Every wait ends at its event, under a deadline scaled by
# SHUTTERD_TEST_TIME_FACTOR. The guest has no network card unless a case
# gives one; what a case gives is restricted (restrict=on) and forwarded to
# 127.0.0.1 only.
set -euo pipefail

factor=${SHUTTERD_TEST_TIME_FACTOR:-1}
gpids=()
gdir=

guest_cleanup() {
    local p
    for p in "${gpids[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${gpids[@]}"; do
        for _ in $(seq 100); do kill -0 "$p" 2>/dev/null || break; sleep 0.05; done
        kill -KILL "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    [ -z "$gdir" ] || rm -rf "$gdir"
}

guest_skip() { echo "SKIP: $*"; exit 77; }
guest_fail() { echo "FAIL: $*"; [ -z "$gdir" ] || [ ! -f "$gdir/console" ] || sed 's/^/  console| /' "$gdir/console"; exit 1; }

# A deadline of s seconds, stretched by the time factor, as a time of the
# monotonic clock (seconds since boot, for bash's own arithmetic).
deadline() { awk -v s="$1" -v f="$factor" '{ printf "%d\n", $1 + s * f + 1 }' /proc/uptime; }
uptime_s() { awk '{ printf "%d\n", $1 }' /proc/uptime; }

guest_setup() {
    garch=$1 gbuild=$2
    case $garch in
    arm64) gkernel=linux-image-arm64 gtriplet=aarch64-linux-gnu
           gqemu=(qemu-system-aarch64 -M virt -cpu cortex-a57) gtty=ttyAMA0 ;;
    armhf) gkernel=linux-image-armmp-lpae gtriplet=arm-linux-gnueabihf
           gqemu=(qemu-system-arm -M virt,highmem=off -cpu cortex-a15) gtty=ttyAMA0 ;;
    *) guest_fail "no guest for architecture $garch" ;;
    esac
    command -v "${gqemu[0]}" >/dev/null || guest_skip "${gqemu[0]} is not installed (qemu-system-arm)"
    gcache=$gbuild/guest/$garch
    [ -f "$gcache/ready" ] || guest_fetch
    gdir=$(mktemp -d "${TMPDIR:-/tmp}/shutterd-guest.XXXXXX")
    trap guest_cleanup EXIT
    trap 'exit 1' INT TERM HUP
    mkdir -p "$gdir/root"/{bin,dev,proc,sys,tmp,run,etc}
    cp "$gcache/busybox" "$gdir/root/bin/busybox"
    ln -s busybox "$gdir/root/bin/sh"
    printf '%s\n' root:x:0:0:root:/root:/bin/sh nobody:x:65534:65534:nobody:/nonexistent:/bin/sh >"$gdir/root/etc/passwd"
    printf '%s\n' root:x:0: dialout:x:20: nogroup:x:65534: >"$gdir/root/etc/group"
    : >"$gdir/modules"
}

# The kernel package named by the architecture's meta-package, and
# busybox-static, unpacked: the kernel image and the USB drivers' modules.
guest_fetch() {
    local tmp version pkg
    rm -rf "$gcache" && mkdir -p "$gcache"
    tmp=$(mktemp -d "$gcache/fetch.XXXXXX")
    pkg=$(apt-cache depends "$gkernel:$garch" 2>/dev/null | sed -n 's/^ *Depends: \(linux-image-[^ ]*\)$/\1/p' | head -1)
    [ -n "$pkg" ] || guest_skip "apt-cache knows no $gkernel:$garch (apt-get update, dpkg --add-architecture $garch)"
    pkg=${pkg%:"$garch"}
    (cd "$tmp" && apt-get download -q "$pkg:$garch" "busybox-static:$garch" >/dev/null 2>&1) ||
        guest_skip "apt-get download $pkg:$garch busybox-static:$garch failed"
    dpkg-deb --fsys-tarfile "$tmp"/linux-image-*.deb |
        tar -x -C "$tmp" --wildcards './boot/vmlinuz-*' './lib/modules/*/kernel/drivers/usb/*'
    dpkg-deb -x "$tmp"/busybox-static_*.deb "$tmp/bb"
    mv "$tmp"/boot/vmlinuz-* "$gcache/vmlinuz"
    mv "$tmp"/lib/modules/* "$gcache/modules"
    mv "$tmp/bb/bin/busybox" "$gcache/busybox"
    rm -rf "$tmp"
    touch "$gcache/ready"
}

guest_add() {
    local f
    for f in "$@"; do
        mkdir -p "$gdir/root$(dirname "$f")"
        cp "$f" "$gdir/root$f"
        guest_libs "$f"
    done
}

# The shared libraries that file needs, and theirs, into /lib/TRIPLET of
# the guest (the loader into /lib): the architecture's own, installed
# through multiarch, as on a board (the cross compiler's copies where
# multiarch has none).
guest_libs() {
    local lib path
    for lib in $("$gtriplet-readelf" -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        [ -e "$gdir/root/lib/$gtriplet/$lib" ] && continue
        path=/lib/$gtriplet/$lib
        [ -e "$path" ] || path=/usr/lib/$gtriplet/$lib
        [ -e "$path" ] || path=$("$gtriplet-g++" -print-file-name="$lib")
        [ "$path" != "$lib" ] || guest_fail "no $lib for $gtriplet"
        mkdir -p "$gdir/root/lib/$gtriplet"
        cp -L "$path" "$gdir/root/lib/$gtriplet/$lib"
        case $lib in ld-linux*) cp -L "$path" "$gdir/root/lib/$lib" ;; esac
        guest_libs "$path"
    done
}

guest_modules() {
    local name file deps
    for name in "$@"; do
        grep -qx "$name" "$gdir/modules" && continue
        file=$(find "$gcache/modules" -name "$name.ko" | head -1)
        [ -n "$file" ] || guest_fail "no module $name in $gkernel"
        deps=$("$gtriplet-objcopy" -O binary --only-section=.modinfo "$file" /dev/stdout |
               tr '\0' '\n' | sed -n 's/^depends=//p' | tr ',' ' ')
        # shellcheck disable=SC2086
        [ -z "$deps" ] || guest_modules $deps
        mkdir -p "$gdir/root/modules"
        cp "$file" "$gdir/root/modules/"
        echo "$name" >>"$gdir/modules"
    done
}

guest_boot() {
    local payload=$1
    shift
    cp "$payload" "$gdir/root/payload"
    cp "$gdir/modules" "$gdir/root/modules.list"
    cat >"$gdir/root/init" <<'EOF'
#!/bin/sh
/bin/busybox --install -s /bin
mount -t devtmpfs dev /dev
exec </dev/console >/dev/console 2>&1
mount -t proc proc /proc
mount -t sysfs sys /sys
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs -o mode=1777 tmp /tmp
mount -t tmpfs -o mode=1777 shm /dev/shm
ip link set lo up
for m in $(cat /modules.list); do insmod /modules/$m.ko || echo "guest: insmod $m failed"; done
echo guest-up
sh /payload
echo "guest-status: $?"
sync
poweroff -f
EOF
    chmod 755 "$gdir/root/init" "$gdir/root/payload"
    (cd "$gdir/root" && find . | cpio -o -H newc -R 0:0 --quiet) >"$gdir/initramfs"
    "${gqemu[@]}" -smp 2 -m 768 -accel tcg -nodefaults -no-reboot -display none -monitor none \
        -kernel "$gcache/vmlinuz" -initrd "$gdir/initramfs" \
        -append "console=$gtty rdinit=/init panic=-1 quiet loglevel=3" \
        -serial "file:$gdir/console" "$@" &
    gpids+=($!)
    gqemu_pid=$!
    guest_wait_for guest-up 60 || guest_fail "the guest did not boot within $((60 * factor)) s"
}

# Waits until text is on the console, for at most seconds (times the
# factor); false when it is not, or the guest has ended.
guest_wait_for() {
    local end
    end=$(deadline "$2")
    while [ "$(uptime_s)" -lt "$end" ]; do
        grep -qF -- "$1" "$gdir/console" 2>/dev/null && return 0
        kill -0 "$gqemu_pid" 2>/dev/null || { grep -qF -- "$1" "$gdir/console" 2>/dev/null; return; }
        sleep 0.1
    done
    return 1
}

guest_status() {
    local end status
    guest_wait_for "guest-status:" "${1:-120}" || guest_fail "the payload did not end within $((${1:-120} * factor)) s"
    end=$(deadline 30)
    while kill -0 "$gqemu_pid" 2>/dev/null && [ "$(uptime_s)" -lt "$end" ]; do sleep 0.1; done
    kill -0 "$gqemu_pid" 2>/dev/null && guest_fail "the guest did not power off"
    wait "$gqemu_pid" || true
    tr -d '\r' <"$gdir/console"
    status=$(tr -d '\r' <"$gdir/console" | sed -n 's/^guest-status: \([0-9]*\)$/\1/p' | tail -1)
    return "${status:-1}"
}
