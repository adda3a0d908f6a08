#!/bin/bash
# run-demo with the binaries of this build: its help and a wrong option; on
# a port that another shutterd serves it fails with a message naming the
# port, ends what it started and leaves the other daemon alone (--keep
# keeps its log); on a free port its worker serves, and SIGTERM ends it
# all and removes the scratch folder.
# Usage: check-run-demo.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../packaging/lib.sh"
build=$1
demo=$2/run-demo
[ -x "$build/shutterd-sim" ] || skip "shutterd-sim is not built"
scratch=$work/tmp  # run-demo's TMPDIR
mkdir "$scratch"

help=$("$demo" --help) || fail "--help exits $?"
for option in --port --keep --build; do
    [[ $help == *"$option"* ]] || fail "--help does not tell $option"
done
"$demo" --bogus >/dev/null 2>&1
status=$?
[ "$status" -eq 2 ] || fail "a wrong option exits $status, not 2"

# A taken port: another daemon serves it.
start_sim "$build/shutterd-sim" "$work/tty" || { fail "simulator did not start"; finish; }
port=$(unique_port 28000)
other_log=$work/other.log
start_daemon "$other_log" "$build/shutterd" -d "$work/tty" -p "$port" -l "$other_log" ||
    { fail "the other daemon did not start"; finish; }
state=
wait_for 100 has_state "$port" || fail "the other daemon does not serve port $port"
out=$(TMPDIR=$scratch timeout 60 "$demo" --build "$build" --port "$port" --keep 2>&1)
status=$?
[ "$status" -eq 1 ] || fail "on a taken port run-demo exits $status, not 1: $out"
[[ $out == *"port $port "* ]] || fail "the message does not name port $port: $out"
[[ $out != *"is serving"* ]] || fail "run-demo claims to serve the taken port: $out"
kill -0 "$daemon_pid" 2>/dev/null || fail "run-demo ended the other daemon"
kept=$(find "$scratch" -mindepth 1 -maxdepth 1)
grep -q "failed to bind socket" "$kept/shutterd.log" 2>/dev/null || fail "--keep did not keep the log in '$kept'"
[ -z "$(daemon_pids "$kept")" ] || fail "run-demo left its daemon running"
rm -rf "$kept"

# A free port.
port=$(unique_port 29000)
TMPDIR=$scratch "$demo" --build "$build" --port "$port" >"$work/demo.out" 2>&1 &
demo_pid=$!
started_pids+=("$demo_pid")
wait_for 150 grep -q "is serving port $port " "$work/demo.out" || fail "no start message: $(cat "$work/demo.out")"
wait_for 100 has_state "$port" || fail "run-demo's daemon does not answer on port $port"
folder=$(find "$scratch" -mindepth 1 -maxdepth 1)
[ "$(daemon_pids "$folder" | wc -l)" -eq 2 ] || fail "run-demo's daemon is not a supervisor and a worker"
kill -TERM "$demo_pid"
wait "$demo_pid"
status=$?
[ "$status" -eq 0 ] || fail "run-demo stopped by SIGTERM exits $status, not 0"
[ -z "$(daemon_pids "$folder")" ] || fail "processes left after the stop: $(daemon_pids "$folder")"
[ -z "$(find "$scratch" -mindepth 1)" ] || fail "scratch folder left: $(find "$scratch" -mindepth 1)"

finish
