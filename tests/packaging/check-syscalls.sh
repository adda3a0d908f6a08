#!/bin/bash
# The daemon at work under strace: service start, requests in both forms, a
# command carried out, a stop by SIGTERM to supervisor and worker. Every
# system call it makes must pass the unit's SystemCallFilter=, every socket
# be of a family in RestrictAddressFamilies=, no mapping be writable and
# executable (MemoryDenyWriteExecute=), and files be opened for writing only
# under /dev and in the log's folder (ProtectSystem=strict, LogsDirectory=).
# Usage: check-syscalls.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
build=$1
unit=$2/packaging/shutterd.service.in
need strace systemd-analyze
[ -x "$build/shutterd-sim" ] || skip "shutterd-sim is not built"

# expand NAME...: the system calls of each name, groups (@...) expanded.
expand() {
    local name
    for name in "$@"; do
        if [[ $name == @* ]]; then
            # shellcheck disable=SC2046
            expand $(systemd-analyze syscall-filter "$name" | sed '1d; s/^ *//; /^#/d; /^$/d')
        else
            echo "$name"
        fi
    done
}

allowed=$work/allowed
denied=$work/denied
: >"$allowed"
: >"$denied"
while read -r filter; do
    if [[ $filter == ~* ]]; then
        # shellcheck disable=SC2086
        expand ${filter#\~} >>"$denied"
    else
        # shellcheck disable=SC2086
        expand $filter >>"$allowed"
    fi
done < <(sed -n 's/^SystemCallFilter=//p' "$unit")
[ -s "$allowed" ] || fail "no SystemCallFilter= allow list in the unit"
sort -u "$allowed" -o "$allowed"
sort -u "$denied" -o "$denied"
comm -23 "$allowed" "$denied" >"$work/permitted"
read -r -a families <<<"$(sed -n 's/^RestrictAddressFamilies=//p' "$unit")"

# The daemon's run.
start_sim "$build/shutterd-sim" "$work/tty" || { fail "simulator did not start"; finish; }
port=$(unique_port 32000)
log=$work/logs/shutterd.log
mkdir "$work/logs"
trace=$work/trace
start_bg strace -f -qq -o "$trace" -- "$build/shutterd" -d "$work/tty" -p "$port" -l "$log"
strace_pid=$!
wait_for 100 find_supervisor "$log" || { fail "daemon did not start under strace"; finish; }
daemon_unique=$log
wait_for 100 has_state "$port" || fail "no state from the daemon"
ask "$port" $'GET /open HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' >/dev/null
ask "$port" "nothing" >/dev/null
wait_for 100 grep -q 'RX SHUTTEROPEN?1,1,1,1,1' "$work/tty.rec" || fail "open never reached the simulator"
ask "$port" close >/dev/null
wait_for 100 grep -q 'RX SHUTTERCLOSE?1,1,1,1,1' "$work/tty.rec" || fail "close never reached the simulator"
mapfile -t pids < <(daemon_pids "$log")
kill -TERM "${pids[@]}"
wait_gone "$strace_pid" 100 || fail "daemon did not end on SIGTERM"

# Calls made, and what they touched.
calls=$(sed -nE 's/^[0-9]+ +([a-z_0-9]+)\(.*/\1/p' "$trace" | sort -u)
[ -n "$calls" ] || fail "no system calls traced"
forbidden=$(comm -23 <(echo "$calls") "$work/permitted")
[ -z "$forbidden" ] || fail "system calls outside SystemCallFilter=: ${forbidden//$'\n'/ }"

used_families=$(sed -nE 's/^[0-9]+ +socket\((AF_[A-Z0-9_]+).*/\1/p' "$trace" | sort -u)
for family in $used_families; do
    [[ " ${families[*]} " == *" $family "* ]] || fail "socket of family $family, not in RestrictAddressFamilies="
done

! grep -E '^[0-9]+ +(mmap|mprotect)\(.*PROT_WRITE\|PROT_EXEC' "$trace" ||
    fail "writable and executable memory mapped"

writes=$(sed -nE 's/^[0-9]+ +openat\([^,]+, "([^"]*)", [^)]*(O_WRONLY|O_RDWR|O_CREAT)[^)]*\).*/\1/p' "$trace" | sort -u)
for path in $writes; do
    case $path in
        /dev/* | "$work/tty" | "$work"/logs/*) ;;
        *) fail "opened $path for writing: read-only under ProtectSystem=strict" ;;
    esac
done

finish
