# Shared by the tests (sourced, bash): a work folder, processes ended by pid
# at exit, a simulated controller and a daemon of the installed packages.
set -eu
work=${AUTOPKGTEST_TMP:-$(mktemp -d)}
pids=()
finish() {
    local pid
    for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do
        for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
        kill -KILL "$pid" 2>/dev/null || true
    done
    [ -n "${AUTOPKGTEST_TMP:-}" ] || rm -rf "$work"
}
trap finish EXIT
# A failure shows how each of the daemon's workers ended, from its log.
die() {
    echo "FAIL: $*" >&2
    [ ! -f "$work/shutterd.log" ] ||
        grep -E '^child [0-9]+ (died|exited with status|killed by signal)' "$work/shutterd.log" >&2 || true
    exit 1
}

# wait_for TENTHS COMMAND...: true once COMMAND succeeds.
wait_for() {
    local tenths=$1 i
    shift
    for ((i = 0; i < tenths; i++)); do "$@" && return 0; sleep 0.1; done
    return 1
}

# free_port BASE: a port from BASE upwards, spread by pid, free now.
free_port() {
    local port=$(($1 + $$ % 1000)) i
    for ((i = 0; i < 100; i++)); do
        (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null || { echo "$port"; return 0; }
        port=$((port + 1))
    done
    return 1
}

# start_service: shutterd-sim behind $work/tty (1 s moves) and shutterd on
# it, on port $port; both ended at exit. The daemon detaches: its
# supervisor and worker are found by the log file in their command line.
start_service() {
    /usr/bin/shutterd-sim --link="$work/tty" --move-time=1 --quiet </dev/null >"$work/sim.out" 2>&1 &
    pids+=("$!")
    wait_for 50 test -L "$work/tty" || die "shutterd-sim made no $work/tty: $(cat "$work/sim.out")"
    port=$(free_port 34000)
    /usr/sbin/shutterd --device="$work/tty" --port="$port" --logfile="$work/shutterd.log" </dev/null ||
        die "shutterd did not start"
    wait_for 50 daemon_started || die "no shutterd process for $work/shutterd.log"
    wait_for 100 shutterctl -p "$port" -q status || die "shutterd on port $port does not answer"
}
daemon_started() {
    local found pid
    found=$(pgrep -f -- "--logfile=$work/shutterd.log") || return 1
    for pid in $found; do pids+=("$pid"); done
}
