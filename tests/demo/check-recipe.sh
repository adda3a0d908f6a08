#!/bin/bash
# The recipe for trying the service without hardware, taken from
# docs/running.md as it stands: the shell blocks that follow the marker line
# <!-- recipe: without hardware -->, typed into an interactive bash on a
# pseudo-terminal (script(1)), with job control as a person has it, in a
# folder whose build/ is this build, on a port of its own instead of 4444.
# It must run through without an error (set -e; its waits suffice) and
# without a job stopped, show the open acknowledged and the shutters
# opened, and stop all it started and remove its folder.
# Usage: check-readme-recipe.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/../packaging/lib.sh"
build=$1
page=$2/docs/running.md
need curl script
[ -x "$build/shutterd-sim" ] || skip "shutterd-sim is not built"

recipe=$(awk '
    $0 == "<!-- recipe: without hardware -->" { wanted = 1; next }
    wanted && $0 == "```sh" { inside = 1; next }
    inside && $0 == "```" { inside = wanted = 0; next }
    inside' "$page")
[ -n "$recipe" ] || { fail "docs/running.md has no block after <!-- recipe: without hardware -->"; finish; }

port=$(unique_port 27000)
mkdir "$work/src" "$work/tmp"
ln -s "$(cd "$build" && pwd)" "$work/src/build"
daemon_unique=$work/tmp  # the clean-up ends any daemon the recipe left
# No history file, no start files: nothing of the shell stays behind.
typed=$(printf 'set -e\n%s\necho "recipe: done"\nexit\n' "${recipe//4444/$port}")
out=$(cd "$work/src" && TMPDIR=$work/tmp HISTFILE= timeout 90 \
      script -qefc 'bash --norc --noprofile -i' /dev/null <<<"$typed" 2>&1 |
      tr -d '\r' | sed 's/\x1b\[?2004[hl]//g')
status=$?
[ "$status" -eq 0 ] || fail "the shell ended with status $status: $out"
grep -qx "recipe: done" <<<"$out" || fail "the recipe stopped before its end: $out"
grep -q "Stopped" <<<"$out" && fail "a job of the recipe was stopped: $out"
grep -qx "OK" <<<"$out" || fail "the open was not acknowledged: $out"
[ "$(grep -x 'opened\|closed\|intermediate' <<<"$out" | tail -n 1)" = opened ] ||
    fail "the last status is not opened: $out"

mapfile -t left < <(pgrep -f -- "$work/tmp")
started_pids+=("${left[@]}")
[ "${#left[@]}" -eq 0 ] || fail "processes left: $(ps -o pid=,args= -p "${left[*]}")"
[ -z "$(find "$work/tmp" -mindepth 1)" ] || fail "left in the temporary folder: $(find "$work/tmp" -mindepth 1)"

finish
