#!/bin/bash
# The package shutterd-alpaca as dpkg-buildpackage made it: its files and
# modes, its control data (libsystemd's runtime among its dependencies),
# its changelog's version, its maintainer scripts (the unit enabled and
# started on install, restarted on upgrade, stopped on removal); and its
# systemd unit as installed: systemd-analyze verify and security pass, it is sandboxed and
# filters addresses as the daemon's unit does, and its command line starts
# a server that answers and ends cleanly on SIGTERM.
# Usage: check-deb-alpaca.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
build=$1
need dpkg-deb dpkg-parsechangelog cmake systemd-analyze curl
[ -x "$build/shutterd-alpaca" ] || skip "the Alpaca server is not built (SHUTTERD_ALPACA is off)"

component_deb "$build" shutterd-alpaca
version=$(package_version "$2")

deb_files "$deb" \
    "-rwxr-xr-x ./usr/bin/shutterd-alpaca" \
    "-rw-r--r-- ./usr/share/man/man1/shutterd-alpaca.1.gz" \
    "-rw-r--r-- ./lib/systemd/system/shutterd-alpaca.service" \
    "-rw-r--r-- ./usr/share/doc/shutterd-alpaca/copyright" \
    "-rw-r--r-- ./usr/share/doc/shutterd-alpaca/changelog.Debian.gz" \
    "-rw-r--r-- ./usr/share/lintian/overrides/shutterd-alpaca"

deb_fields "$deb" \
    "Package shutterd-alpaca" \
    "Version $version" \
    "Architecture $(dpkg --print-architecture)" \
    "Depends *libsystemd0*" \
    "Section science" \
    "Description ASCOM Alpaca Dome for the shutters of a shutterd service*"
logged=$(deb_changelog_version "$deb" shutterd-alpaca)
[ "$logged" = "$version" ] || fail "the changelog's last entry is for '$logged', the package is $version"
unit_in_deb=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./lib/systemd/system/shutterd-alpaca.service)
grep -qx "ExecStart=/usr/bin/shutterd-alpaca \$SHUTTERD_ALPACA_OPTS" <<<"$unit_in_deb" ||
    fail "the packaged unit does not run /usr/bin/shutterd-alpaca"
unit_scripts "$deb" shutterd-alpaca.service

# The unit, installed under a prefix in the temporary folder, so that the
# binary it names exists.
tree=$work/tree
install_tree "$build" "$tree" || { fail "install"; finish; }
unit=$tree/lib/systemd/system/shutterd-alpaca.service
out=$(MANPATH=$tree/share/man systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify complains: $out"
out=$(systemd-analyze security --offline=yes --threshold=25 "$unit" 2>&1) ||
    fail "systemd-analyze security: $(tail -n 1 <<<"$out")"
# setting | why
settings_required=(
    "After=network.target shutterd.service"  # the service on this host first
    "Type=exec"                              # stays in the foreground
    "Restart=on-failure"
    "DynamicUser=yes"                        # no files of its own
    "ProtectSystem=strict"
    "IPAddressDeny=any"                      # no authentication: only near clients
    "IPAddressAllow=localhost link-local 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16"
)
for line in "${settings_required[@]}"; do
    grep -qxF "$line" "$unit" || fail "the Alpaca unit lacks $line"
done

# Its command line, as systemd builds it, with options of this check's own.
http=$(unique_port 32000)
command=$(
    set -a
    eval "$(sed -n 's/^Environment=//p' "$unit")"
    SHUTTERD_ALPACA_OPTS="--alpaca-port=$http --discovery-port=0"
    set -f
    eval "argv=($(sed -n 's/^ExecStart=//p' "$unit"))"
    printf '%s\n' "${argv[@]}"
)
mapfile -t argv <<<"$command"
start_bg "${argv[@]}" </dev/null >/dev/null 2>"$work/alpaca.err"
server=$!
versions() { curl -sf "http://127.0.0.1:$http/management/apiversions" >"$work/versions"; }
wait_for 50 versions || fail "no answer from ${argv[*]}: $(cat "$work/alpaca.err")"
grep -qF '"Value":[1]' "$work/versions" || fail "apiversions answered $(cat "$work/versions")"
kill -TERM "$server"
wait "$server"
status=$?
[ "$status" -eq 0 ] || fail "SIGTERM ended the server with status $status, not 0"

finish
