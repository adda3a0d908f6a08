#!/bin/bash
# The installed systemd unit: systemd-analyze verify and security pass, also
# with the example drop-in for the client addresses; its settings file and
# defaults agree; without a device set (as installed) its start is skipped
# and says why; and its command line, with the settings
# file filled in, starts the daemon as the unit expects: the started process
# exits 0 and leaves one process for systemd to take as main PID (the
# supervisor) over one worker; stopping the whole group ends both with the
# status that SuccessExitStatus= names.
# Usage: check-unit.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
build=$1
source_dir=$2
need cmake systemd-analyze

# Installed under a prefix in the temporary folder itself, so that the
# binary the unit names exists.
tree=$work/tree
install_tree "$build" "$tree" || { fail "install"; finish; }
unit=$tree/lib/systemd/system/shutterd.service
settings=$tree/etc/default/shutterd

out=$(MANPATH=$tree/share/man systemd-analyze verify "$unit" 2>&1) ||
    fail "systemd-analyze verify: $out"
[ -z "$out" ] || fail "systemd-analyze verify complains: $out"
mkdir "$unit.d"
cp "$source_dir/packaging/shutterd-addresses.conf" "$unit.d/addresses.conf"
out=$(MANPATH=$tree/share/man systemd-analyze verify "$unit" 2>&1) ||
    fail "systemd-analyze verify with the addresses drop-in: $out"
[ -z "$out" ] || fail "systemd-analyze verify complains of the addresses drop-in: $out"
rm -r "$unit.d"

# Exposure 2.5 at most ("OK" is below 5.0).
out=$(systemd-analyze security --offline=yes --threshold=25 "$unit" 2>&1) ||
    fail "systemd-analyze security: $(tail -n 1 <<<"$out")"

# How the unit must run this daemon (setting | why).
settings_required=(
    "Type=forking"                 # daemon() in the started process
    "KillMode=control-group"       # supervisor and worker stop together
    "SuccessExitStatus=2 3 15"     # a signalled stop exits with its number
    "Restart=on-failure"
    "User=shutterd"
    "SupplementaryGroups=dialout"  # group of the serial ports
    "LogsDirectory=shutterd"       # writable under ProtectSystem=strict
    "ProtectSystem=strict"
    "DevicePolicy=closed"
    "DeviceAllow=char-ttyS rw"
    "DeviceAllow=char-ttyUSB rw"
    "DeviceAllow=char-ttyACM rw"
    "DeviceAllow=char-pts rw"      # the simulated controller
    "IPAddressDeny=any"            # no authentication: only near clients
    "IPAddressAllow=localhost link-local 10.0.0.0/8 172.16.0.0/12 192.168.0.0/16"
)
for line in "${settings_required[@]}"; do
    grep -qxF "$line" "$unit" || fail "unit lacks $line"
done
# PIDFile: the daemon writes none. PrivateDevices hides serial ports,
# PrivateUsers unmaps group dialout.
for name in PIDFile PrivateDevices PrivateUsers DynamicUser; do
    ! grep -q "^$name=" "$unit" || fail "unit sets $name="
done

# The settings file shows the unit's defaults, commented out.
while read -r name value; do
    grep -qx "#$name=$value" "$settings" || fail "settings file lacks the default #$name=$value"
done < <(sed -n 's/^Environment=\([A-Z_]*\)=\(.*\)$/\1 \2/p' "$unit")
logfile=$(sed -n 's/^Environment=SHUTTERD_LOGFILE=//p' "$unit")
logsdir=/var/log/$(sed -n 's/^LogsDirectory=//p' "$unit")
[ "$(dirname "$logfile")" = "$logsdir" ] || fail "default log $logfile is not in $logsdir"

# unit_exec run|print KEY: the unit's KEY= (ExecCondition, ExecStart) as
# systemd builds it: the unit's Environment=, then the settings file, in the
# environment and expanded into its words ($$ a plain $); run, or its
# words printed one a line.
unit_exec() {
    (
        set -a
        eval "$(sed -n 's/^Environment=//p' "$unit")"
        # shellcheck disable=SC1090
        source "$settings"
        set +a -f
        eval "argv=($(sed -n "s/^$2=//p" "$unit" | sed 's/\$\$/$/g'))"
        if [ "$1" = print ]; then printf '%s\n' "${argv[@]}"; else exec "${argv[@]}" 2>&1; fi
    )
}

# No default device, so that installing opens no port: the settings file
# as installed leaves it empty, and the start is skipped (an exit status of
# 1 to 254; 255 would be a failure, and a restart every RestartSec=) with
# a reason for the journal.
! grep -q '^Environment=SHUTTERD_DEVICE=' "$unit" || fail "the unit has a default device"
grep -qx 'SHUTTERD_DEVICE=' "$settings" || fail "the settings file does not leave the device empty"
said=$(unit_exec run ExecCondition) && fail "ExecCondition passes without a device"
skipped=$?
[ "$skipped" = 1 ] || fail "ExecCondition without a device exits $skipped, not 1 (skipped)"
[[ $said == *"no serial device set (SHUTTERD_DEVICE in "*"/etc/default/shutterd): not started"* ]] ||
    fail "ExecCondition without a device says: $said"

# The command line, as systemd builds it: the unit's Environment=, then the
# settings file, expanded into ExecStart=.
[ -x "$build/shutterd-sim" ] || { echo "no shutterd-sim: the start is not tried"; finish; }
start_sim "$build/shutterd-sim" "$work/tty" || { fail "simulator did not start"; finish; }
port=$(unique_port 31000)
log=$work/shutterd.log
cat >>"$settings" <<SETTINGS
SHUTTERD_DEVICE=$work/tty
SHUTTERD_PORT=$port
SHUTTERD_LOGFILE=$log
SETTINGS
said=$(unit_exec run ExecCondition) || fail "ExecCondition refuses the device $work/tty: $said"
[ -z "$said" ] || fail "ExecCondition with a device says: $said"
mapfile -t argv < <(unit_exec print ExecStart)
start_daemon "$log" "${argv[@]}" || { fail "daemon from ExecStart=${argv[*]} did not start"; finish; }

state=
wait_for 100 has_state "$port" || fail "no state from the daemon on port $port"
[[ $state =~ ^(opened|closed|intermediate)$ ]] || fail "status answered '$state'"

mapfile -t pids < <(daemon_pids "$log")
[ "${#pids[@]}" -eq 2 ] || fail "daemon runs as ${#pids[@]} processes, not a supervisor and a worker"
supervisors=0
for pid in "${pids[@]}"; do
    parent=$(awk '{ print $4 }' "/proc/$pid/stat")
    [[ " ${pids[*]} " == *" $parent "* ]] || supervisors=$((supervisors + 1))
done
[ "$supervisors" -eq 1 ] || fail "$supervisors processes could be the main PID, not 1"

kill -TERM "${pids[@]}"
for pid in "${pids[@]}"; do
    wait_gone "$pid" 50 || fail "process $pid outlived SIGTERM to the group"
done
grep -q "exit with status 15" "$log" || fail "log does not show the exit with status 15"

finish
