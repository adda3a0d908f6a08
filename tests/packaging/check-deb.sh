#!/bin/bash
# The main Debian package, shutterd, as dpkg-buildpackage made it: its files
# and modes, its control data (name, version, dependencies from the
# libraries it links, conffiles), its changelog's version, the unit's paths
# for the prefix /usr, and what the maintainer scripts that debhelper wrote
# do, run with stand-ins for the system tools.
# Usage: check-deb.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
build=$1
need dpkg-deb dpkg-parsechangelog

component_deb "$build" shutterd
version=$(package_version "$2")

# Files: mode | path.
deb_files "$deb" \
    "-rwxr-xr-x ./usr/sbin/shutterd" \
    "-rw-r--r-- ./usr/share/man/man8/shutterd.8.gz" \
    "-rwxr-xr-x ./usr/bin/shutterctl" \
    "-rw-r--r-- ./usr/share/man/man1/shutterctl.1.gz" \
    "-rwxr-xr-x ./usr/bin/shutterd-sim" \
    "-rw-r--r-- ./usr/share/man/man1/shutterd-sim.1.gz" \
    "-rw-r--r-- ./usr/share/doc/shutterd/copyright" \
    "-rw-r--r-- ./usr/share/doc/shutterd/changelog.Debian.gz" \
    "-rw-r--r-- ./usr/share/lintian/overrides/shutterd" \
    "-rw-r--r-- ./lib/systemd/system/shutterd.service" \
    "-rw-r--r-- ./usr/lib/sysusers.d/shutterd.conf" \
    "-rw-r--r-- ./etc/default/shutterd" \
    "-rw-r--r-- ./usr/share/shutterd/web/index.html"

# Control fields: name | expected value (a pattern).
deb_fields "$deb" \
    "Package shutterd" \
    "Version $version" \
    "Architecture $(dpkg --print-architecture)" \
    "Depends *systemd | systemd-standalone-sysusers*" \
    "Depends *libc6*" \
    "Depends *libstdc++6*" \
    "Description network service for a shutter controller*"
# the INDI driver and its libindi dependency are in shutterd-indi, the
# Alpaca server's libsystemd (libsystemd0) in shutterd-alpaca
[[ $(dpkg-deb -f "$deb" Depends) != *indi* ]] || fail "shutterd depends on INDI: $(dpkg-deb -f "$deb" Depends)"
[[ $(dpkg-deb -f "$deb" Depends) != *httplib* ]] || fail "shutterd depends on cpp-httplib: $(dpkg-deb -f "$deb" Depends)"
[[ $(dpkg-deb -f "$deb" Depends) != *libsystemd* ]] || fail "shutterd depends on libsystemd: $(dpkg-deb -f "$deb" Depends)"

control=$work/control
dpkg-deb -e "$deb" "$control"
[ "$(cat "$control/conffiles" 2>/dev/null)" = /etc/default/shutterd ] ||
    fail "conffiles is not /etc/default/shutterd"

files=$work/files
dpkg-deb -x "$deb" "$files"
unit=$files/lib/systemd/system/shutterd.service
grep -qx 'ExecStart=/usr/sbin/shutterd .*' "$unit" || fail "unit does not run /usr/sbin/shutterd"
grep -qx 'EnvironmentFile=-/etc/default/shutterd' "$unit" || fail "unit does not read /etc/default/shutterd"
grep -qF '/lib/systemd/system/shutterd.service' <(zcat "$files/usr/share/man/man8/shutterd.8.gz") ||
    fail "the man page does not name the unit where the package puts it"
logged=$(deb_changelog_version "$deb" shutterd)
[ "$logged" = "$version" ] || fail "the changelog's last entry is for '$logged', the package is $version"

# The unit and the service user in the maintainer scripts; a purge also
# removes the logs.
unit_scripts "$deb" shutterd.service shutterd.conf
mkdir -p "$work/var/log/shutterd"
"$work/control-shutterd.service/postrm" remove >/dev/null 2>&1
[ -d "$work/var/log/shutterd" ] || fail "postrm remove deleted the logs"
PATH=$work/stubs:$PATH "$work/control-shutterd.service/postrm" purge >/dev/null 2>&1
[ ! -e "$work/var/log/shutterd" ] || fail "postrm purge left the logs"

finish
