#!/bin/bash
# The programs of a 32-bit cross build on a 32-bit kernel whose clock is
# past 2038-01-19 03:14:07 UTC (where a 32-bit time_t ends), in a guest of
# its architecture with its wall clock set to each of the times below: the
# simulator (on a pseudo-terminal in the guest), the daemon and the Alpaca
# server, asked for DeviceState. Every time stamp they write must be that
# time's: the TimeStamp of DeviceState (ISO 8601 in UTC), the daemon log's
# stamps (ctime() text, the guest's zone being UTC) and the simulator's
# record (seconds since the epoch).
# The guest's busybox has the 32-bit time calls: its stat fails on a file
# made past 2038 (EOVERFLOW), so the payload waits by reading files, never
# by testing them, and its date shows no such time.
# Usage: past-2038.sh BUILD_DIR ARCH EMULATOR
build=$1
# shellcheck source=tests/guest/lib.sh
source "$(dirname "$0")/lib.sh"
arch=$2 build_emulator=$3
[ -x "$build/shutterd-alpaca" ] || skip "no Alpaca server in $build (nlohmann-json3-dev, libsystemd-dev:$arch)"
start_sim "$build/shutterd-sim" "$work/sim" || { fail "the simulator did not start"; finish; }

# seconds since the epoch | DeviceState's TimeStamp | the log's stamp (ctime)
times=(
    "2147483670|2038-01-19T03:1[45]:[0-9]{2}\.[0-9]{3}Z|Tue Jan 19 03:1[45]:[0-9]{2} 2038"
    "2222208000|2040-06-02T00:0[01]:[0-9]{2}\.[0-9]{3}Z|Sat Jun  2 00:0[01]:[0-9]{2} 2040"
)
ticks=$(awk -v f="$factor" 'BEGIN { printf "%d\n", 200 * f }')  # 20 s of 0.1 s
{
    cat <<EOF2
# wait_for TEST...: until the test holds, for at most 20 s (times the factor)
wait_for() { i=0; until "\$@"; do [ \$i -lt $ticks ] || return 1; i=\$((i + 1)); sleep 0.1; done; }
http() {  # http METHOD PATH [BODY]: the reply's body
    printf '%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s' \
        "\$1" "\$2" "\${#3}" "\$3" | nc 127.0.0.1 \$alpaca | sed -n '/^\r\$/,\$p' | tail -n +2
}
state_stamped() { http GET /api/v1/dome/0/devicestate >/tmp/state; grep -q TimeStamp /tmp/state; }
n=0
EOF2
    for t in "${times[@]}"; do
        cat <<EOF2
n=\$((n + 1)) port=\$((4443 + n)) alpaca=\$((11110 + n)) dir=/tmp/at\$n
mkdir \$dir
$build/tests/guest/set-clock ${t%%|*} || exit 1
$build/shutterd-sim --link=\$dir/line --log=\$dir/sim.log >\$dir/sim.out 2>&1 </dev/null &
wait_for grep -q /dev/ \$dir/sim.out || { echo "no simulator: \$(cat \$dir/sim.out)"; exit 1; }
$build/shutterd -d \$dir/line -p \$port -l \$dir/shutterd.log >/dev/null 2>&1 || { echo "no daemon"; exit 1; }
wait_for grep -q "Connected to" \$dir/shutterd.log || { echo "no line"; cat \$dir/shutterd.log; exit 1; }
$build/shutterd-alpaca -p \$port -P \$alpaca -D 0 >\$dir/alpaca.out 2>&1 </dev/null &
wait_for grep -q "on port \$alpaca" \$dir/alpaca.out || { cat \$dir/alpaca.out; exit 1; }
http PUT /api/v1/dome/0/connected Connected=true >/dev/null
wait_for state_stamped || { echo "no DeviceState: \$(cat /tmp/state)"; exit 1; }
echo "devicestate: \$(cat /tmp/state)"
grep -m 1 -E "^[[:space:]]+[A-Z][a-z]{2} [A-Z][a-z]{2} " \$dir/shutterd.log | sed 's/^[[:space:]]*/log: /'
sed -n '1s/^/record: /p' \$dir/sim.log
EOF2
    done
} >"$work/payload"
guest_boot "$arch" "$build/shutterd" "$build/shutterd-sim" "$build/shutterd-alpaca" "$build/tests/guest/set-clock" \
    "$work/payload=/payload"
in_guest "sh /payload" >"$work/out" || { fail "the payload failed: $(cat "$work/out")"; finish; }
cat "$work/out"
n=0
for t in "${times[@]}"; do
    n=$((n + 1))
    IFS='|' read -r seconds stamp logged <<<"$t"
    grep "^devicestate: " "$work/out" | sed -n "${n}p" | grep -qE "\"Name\":\"TimeStamp\",\"Value\":\"$stamp\"" ||
        fail "DeviceState's TimeStamp at $seconds is not $stamp"
    grep "^log: " "$work/out" | sed -n "${n}p" | grep -qE "^log: $logged" ||
        fail "the log's stamp at $seconds is not $logged"
    grep "^record: " "$work/out" | sed -n "${n}p" | grep -qE "^record: ${seconds:0:8}[0-9]{2}\." ||
        fail "the simulator's record at $seconds is not stamped so"
done
finish
