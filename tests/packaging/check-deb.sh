#!/bin/bash
# The main Debian package, shutterd, from cpack -G DEB: its files and
# modes, its control data (name, version, dependencies, conffiles,
# maintainer scripts), its changelog's version, the unit's paths for the
# prefix /usr, and what the maintainer scripts do, run with stand-ins for
# the system tools.
# Usage: check-deb.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
build=$1
need cpack dpkg-deb dpkg-shlibdeps file  # the last two: cpack, for the dependencies

build_debs "$build" || { fail "cpack made no packages"; finish; }
mains=("$work"/cpack/shutterd_*.deb)
{ [ "${#mains[@]}" -eq 1 ] && [ -f "${mains[0]}" ]; } || { fail "cpack made ${#mains[@]} packages shutterd"; finish; }
deb=${mains[0]}
version=$(package_version "$build")

# Files: mode | path.
expected=(
    "-rwxr-xr-x ./usr/sbin/shutterd"
    "-rw-r--r-- ./usr/share/man/man8/shutterd.8.gz"
    "-rwxr-xr-x ./usr/bin/shutterctl"
    "-rw-r--r-- ./usr/share/man/man1/shutterctl.1.gz"
    "-rw-r--r-- ./usr/share/doc/shutterd/copyright"
    "-rw-r--r-- ./usr/share/doc/shutterd/changelog.Debian.gz"
    "-rw-r--r-- ./usr/share/lintian/overrides/shutterd"
    "-rw-r--r-- ./usr/lib/systemd/system/shutterd.service"
    "-rw-r--r-- ./usr/lib/sysusers.d/shutterd.conf"
    "-rw-r--r-- ./etc/default/shutterd"
    "-rw-r--r-- ./usr/share/shutterd/web/index.html"
)
if [ -x "$build/shutterd-sim" ]; then
    expected+=(
        "-rwxr-xr-x ./usr/bin/shutterd-sim"
        "-rw-r--r-- ./usr/share/man/man1/shutterd-sim.1.gz"
    )
fi
deb_files "$deb" "${expected[@]}"

# Control fields: name | expected value (a pattern).
fields=(
    "Package shutterd"
    "Version $version"
    "Architecture $(dpkg --print-architecture)"
    "Depends *systemd | systemd-standalone-sysusers*"
    "Depends *libc6*"
    "Description network service for a shutter controller*"
)
deb_fields "$deb" "${fields[@]}"
# the INDI driver and its libindi dependency are in shutterd-indi
[[ $(dpkg-deb -f "$deb" Depends) != *indi* ]] || fail "shutterd depends on INDI: $(dpkg-deb -f "$deb" Depends)"

control=$work/control
dpkg-deb -e "$deb" "$control"
[ "$(cat "$control/conffiles" 2>/dev/null)" = /etc/default/shutterd ] ||
    fail "conffiles is not /etc/default/shutterd"
for script in postinst prerm postrm; do
    [ "$(stat -c %a "$control/$script" 2>/dev/null)" = 755 ] || fail "$script missing or not 0755"
    sh -n "$control/$script" || fail "$script: syntax"
    if command -v shellcheck >/dev/null; then
        shellcheck -s sh "$control/$script" >"$work/shellcheck" || fail "$script: $(cat "$work/shellcheck")"
    fi
done

files=$work/files
dpkg-deb -x "$deb" "$files"
unit=$files/usr/lib/systemd/system/shutterd.service
grep -qx 'ExecStart=/usr/sbin/shutterd .*' "$unit" || fail "unit does not run /usr/sbin/shutterd"
grep -qx 'EnvironmentFile=-/etc/default/shutterd' "$unit" || fail "unit does not read /etc/default/shutterd"
logged=$(deb_changelog_version "$deb" shutterd)
[ "$logged" = "$version" ] || fail "the changelog's last entry is for '$logged', the package is $version"

# Maintainer scripts with stand-ins that record their calls. Units are
# started and stopped through deb-systemd-invoke, and only where systemd
# runs, as on the machine of the package.
stubs=$work/stubs
mkdir "$stubs"
for tool in systemd-sysusers systemctl deb-systemd-helper deb-systemd-invoke; do
    printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$stubs/$tool"
    chmod +x "$stubs/$tool"
done
if [ -d /run/systemd/system ]; then booted=yes; else booted=no; fi

# script and arguments | calls that must be made ("|" between) | calls that must not
cases=(
    "postinst configure;systemd-sysusers shutterd.conf|deb-systemd-helper update-state shutterd.service;start|enable|restart"
    "postinst configure 0.9;systemd-sysusers shutterd.conf$([ $booted = yes ] && echo '|deb-systemd-invoke try-restart shutterd.service');start |enable"
    "prerm remove;$([ $booted = yes ] && echo 'deb-systemd-invoke stop shutterd.service');start|enable"
    "prerm upgrade 1.1;;stop|start"
    "postrm remove;;purge|start"
)
for entry in "${cases[@]}"; do
    IFS=';' read -r run must mustnot <<<"$entry"
    read -r -a words <<<"$run"
    : >"$work/calls"
    PATH=$stubs:$PATH "$control/${words[0]}" "${words[@]:1}" >"$work/script.out" 2>&1 ||
        fail "$run failed: $(cat "$work/script.out")"
    IFS='|' read -r -a needed <<<"$must"
    for call in "${needed[@]}"; do
        [ -z "$call" ] || grep -qxF "$call" "$work/calls" || fail "$run does not call '$call'"
    done
    ! grep -qE "$mustnot" "$work/calls" || fail "$run calls: $(grep -E "$mustnot" "$work/calls" | tr '\n' ' ')"
done

finish
