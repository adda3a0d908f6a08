#!/bin/bash
# The packages cross-built for an ARM board, as Debian builds them on an
# amd64 machine: in a fresh bookworm chroot (mmdebstrap) with ARCH added to
# dpkg's architectures, packaging/build-deps -a ARCH cross,nocheck installs
# the cross toolchain and the ARCH libraries (multiarch), and
# dpkg-buildpackage -a ARCH -Pcross,nocheck -us -uc -b builds them. The
# packages carry ARCH's binaries (file, readelf), depend on ARCH's
# libraries, pass lintian on their .changes, and install with dpkg -i in the
# chroot, where ARCH is a dpkg architecture with its libraries: dpkg
# resolves their dependencies against the ARCH packages, runs their
# maintainer scripts (the service user, the units enabled) and records them
# installed; each installed program finds its libraries (ARCH's loader,
# under qemu-user), and shutterctl runs. (A chroot of its own because
# libindi-dev is not Multi-Arch: same in bookworm: the ARCH one would
# replace this machine's.) Root only; the packages come from Debian's
# archive (the machine's apt cache first).
# Usage: check-cross.sh BUILD_DIR SOURCE_DIR ARCH
source "$(dirname "$0")/lib.sh"
build=$1
source_dir=$2
arch=$3
[ "$(id -u)" = 0 ] || skip "a chroot, its mounts and dpkg -i in it need root"
need mmdebstrap lintian file readelf dpkg-parsechangelog
case $arch in
    arm64) machine=AArch64 class=ELF64 qemu=qemu-aarch64-static loader=/lib/ld-linux-aarch64.so.1 ;;
    armhf) machine=ARM class=ELF32 qemu=qemu-arm-static loader=/lib/ld-linux-armhf.so.3 ;;
    *) fail "no cross build for $arch"; finish ;;
esac

root=$work/root
cache=/var/cache/apt/archives
keep_downloads() { [ ! -d "$root$cache" ] || cp -nl "$root$cache"/*.deb "$cache"/ 2>/dev/null || true; }
# Every mount under the chroot goes before the work folder does (one of
# them could hold this machine's files): deepest first, and the folder stays
# if one could not be unmounted.
mounted_under() { awk -v root="$root" '$2 == root || index($2, root "/") == 1 { print $2 }' /proc/mounts | sort -r; }
unmount_all() {
    local point
    for point in $(mounted_under); do umount "$point" 2>/dev/null || umount -l "$point"; done
    if [ -n "$(mounted_under)" ]; then
        echo "still mounted, $work kept: $(mounted_under | xargs)" >&2
        work=/nonexistent
    fi
}
trap 'keep_downloads; unmount_all; cleanup' EXIT

# The chroot: the buildd set (build-essential, apt). Its package cache
# starts as hard links to this machine's (no download for what is there,
# and no lock shared with this machine's apt), and what it downloads is
# linked back at the end for the next run. No archive is named: mmdebstrap's
# own default for a stable suite (its main, updates and security archives).
start=$SECONDS
mmdebstrap --mode=root --variant=buildd --architectures="amd64,$arch" \
    --include=debhelper,cmake,pkgconf,file \
    --setup-hook="mkdir -p \"\$1$cache\" && { cp -l $cache/*.deb \"\$1$cache\"/ 2>/dev/null || true; }" \
    --skip=download/empty \
    bookworm "$root" >"$work/mmdebstrap.log" 2>&1 ||
    { fail "mmdebstrap: $(tail -n 5 "$work/mmdebstrap.log")"; finish; }
echo "chroot made in $((SECONDS - start)) s"
mount -t proc proc "$root/proc"

# The source tree as the build of it sees it, its build folders left out.
mkdir "$root/src"
tar -C "$source_dir" --exclude=./.git --exclude='./build*' --exclude='./obj-*' \
    --exclude=node_modules -cf - . | tar -C "$root/src" -xf -
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"; }

start=$SECONDS
in_root /src/packaging/build-deps -a "$arch" cross,nocheck >"$work/build-deps.log" 2>&1 ||
    { fail "packaging/build-deps -a $arch cross,nocheck: $(tail -n 5 "$work/build-deps.log")"; finish; }
echo "build dependencies for $arch installed in $((SECONDS - start)) s"
in_root dpkg-checkbuilddeps -a "$arch" -Pcross,nocheck /src/debian/control ||
    fail "dpkg-checkbuilddeps -a $arch: build-deps left something out"

start=$SECONDS
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
in_root sh -c "cd /src && DEB_BUILD_OPTIONS='nocheck parallel=$jobs' dpkg-buildpackage -a $arch -Pcross,nocheck -us -uc -b" \
    >"$work/dpkg-buildpackage.log" 2>&1 ||
    { fail "dpkg-buildpackage -a $arch: $(tail -n 15 "$work/dpkg-buildpackage.log")"; finish; }
echo "packages built in $((SECONDS - start)) s"

version=$(package_version "$source_dir")
changes=$root/shutterd_${version}_$arch.changes
[ -f "$changes" ] || { fail "no $(basename "$changes")"; finish; }

# package | its programs
programs=(
    "shutterd usr/sbin/shutterd usr/bin/shutterctl usr/bin/shutterd-sim"
    "shutterd-indi usr/bin/indi_shutterd_dome"
    "shutterd-alpaca usr/bin/shutterd-alpaca"
)
debs=()
for entry in "${programs[@]}"; do
    read -r package files <<<"$entry"
    deb=$root/${package}_${version}_$arch.deb
    [ -f "$deb" ] || { fail "no $(basename "$deb")"; continue; }
    [ -f "$root/${package}-dbgsym_${version}_$arch.deb" ] || fail "no ${package}-dbgsym for $arch"
    debs+=("/$(basename "$deb")")
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$package: Architecture $(dpkg-deb -f "$deb" Architecture)"
    rm -rf "$work/x" && dpkg-deb -x "$deb" "$work/x"
    for file in $files; do
        header=$(readelf -h "$work/x/$file" 2>&1)
        grep -q "Machine: *$machine\$" <<<"$header" || fail "$package: $file is not for $machine: $(grep Machine <<<"$header")"
        grep -q "Class: *$class\$" <<<"$header" || fail "$package: $file is not $class"
        interpreter=$(readelf -l "$work/x/$file" | sed -n 's/.*Requesting program interpreter: \(.*\)]/\1/p')
        [ "$interpreter" = "$loader" ] || fail "$package: $file asks for the interpreter '$interpreter'"
        file -b "$work/x/$file" | grep -q 'stripped$' || fail "$package: $file is not stripped"
    done
done
# Dependencies of ARCH's libraries, found by dpkg-shlibdeps in the ARCH tree.
depends_indi=$(dpkg-deb -f "$root/shutterd-indi_${version}_$arch.deb" Depends 2>/dev/null)
[[ $depends_indi == *libindidriver1* ]] || fail "shutterd-indi for $arch: Depends $depends_indi"
depends_alpaca=$(dpkg-deb -f "$root/shutterd-alpaca_${version}_$arch.deb" Depends 2>/dev/null)
[[ $depends_alpaca == *libsystemd0* ]] || fail "shutterd-alpaca for $arch: Depends $depends_alpaca"

lintian_clean "$changes"

# dpkg -i in the chroot, as on a board: systemd (which the package depends
# on, Multi-Arch: foreign) first, then the three packages.
in_root env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=900 install -y -qq \
    --no-install-recommends systemd >"$work/systemd.log" 2>&1 ||
    fail "systemd in the chroot: $(tail -n 3 "$work/systemd.log")"
in_root dpkg -i "${debs[@]}" >"$work/dpkg-i.log" 2>&1 || fail "dpkg -i: $(tail -n 8 "$work/dpkg-i.log")"
for entry in "${programs[@]}"; do
    read -r package _ <<<"$entry"
    status=$(in_root dpkg-query -W -f='${Status} ${Architecture}' "$package:$arch" 2>&1)
    [ "$status" = "install ok installed $arch" ] || fail "$package:$arch after dpkg -i: $status"
done
in_root getent passwd shutterd >/dev/null || fail "dpkg -i made no user shutterd"
for unit in shutterd shutterd-alpaca; do
    [ -L "$root/etc/systemd/system/multi-user.target.wants/$unit.service" ] || fail "dpkg -i left $unit.service disabled"
done
# Installed, every program finds each library it needs among those dpkg
# installed for ARCH (ARCH's loader lists them, under qemu-user), and
# shutterctl runs.
if [ -x "/usr/bin/$qemu" ]; then
    cp "/usr/bin/$qemu" "$root/usr/bin/"
    for entry in "${programs[@]}"; do
        read -r _ files <<<"$entry"
        for file in $files; do
            libraries=$(in_root "$qemu" "$loader" --list "/$file" 2>&1) || fail "$loader --list /$file: $libraries"
            ! grep -q 'not found' <<<"$libraries" || fail "/$file: $(grep 'not found' <<<"$libraries" | xargs)"
        done
    done
    in_root "$qemu" /usr/bin/shutterctl --help >"$work/help" 2>&1 || fail "shutterctl --help under $qemu: $(cat "$work/help")"
else
    echo "no $qemu (qemu-user-static): the installed programs are not run"
fi
in_root dpkg -P shutterd-alpaca shutterd-indi shutterd >"$work/dpkg-P.log" 2>&1 || fail "dpkg -P: $(tail -n 5 "$work/dpkg-P.log")"

finish
