# shellcheck shell=bash
# Shared by the packaging checks (sourced, bash).
#
# Each check collects failures with fail() and ends with finish(): exit 0
# when all held, 1 otherwise. skip() ends at once with 77, which CTest
# reports as skipped; it is for a tool this machine does not have. Every
# check works in its own temporary folder, removed at exit, together with
# every process it started through start_bg().

set -u
failures=0
started_pids=()
daemon_unique=
work=$(mktemp -d "${TMPDIR:-/tmp}/shutterd-pkg.XXXXXX")

cleanup() {
    local pid
    # The worker ends with its supervisor; any left over is ended by pid.
    [ -z "$daemon_unique" ] || mapfile -t -O "${#started_pids[@]}" started_pids < <(daemon_pids "$daemon_unique")
    for pid in "${started_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
    done
    for pid in "${started_pids[@]}"; do
        wait_gone "$pid" 50 || kill -KILL "$pid" 2>/dev/null
    done
    rm -rf "$work"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

skip() {
    echo "SKIP: $*"
    exit 77
}

finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "all checks passed"
    exit 0
}

# need TOOL...: skip unless every tool is on PATH.
need() {
    local tool
    for tool in "$@"; do
        command -v "$tool" >/dev/null || skip "$tool is not installed"
    done
}

# wait_gone PID TENTHS: true once PID no longer exists, false after TENTHS
# tenths of a second.
wait_gone() {
    local i
    for ((i = 0; i < $2; i++)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    ! kill -0 "$1" 2>/dev/null
}

# wait_for TENTHS COMMAND...: true once COMMAND succeeds, false after
# TENTHS tenths of a second.
wait_for() {
    local tenths=$1 i
    shift
    for ((i = 0; i < tenths; i++)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}

# start_bg COMMAND...: runs COMMAND in the background, to be ended at exit;
# its pid is in $! as usual.
start_bg() {
    "$@" &
    started_pids+=("$!")
}

# start_sim SIM LINK: a simulated controller behind the symlink LINK, its
# record in LINK.rec; true once the link is there.
start_sim() {
    start_bg "$1" --link="$2" --log="$2.rec" </dev/null >/dev/null 2>&1
    wait_for 50 test -L "$2"
}

# start_daemon LOG BIN ARG...: starts the daemon, which detaches, and adopts
# its supervisor and worker for the clean-up. LOG is a path in its arguments
# unique to this check (its log file), by which its processes are found.
# True once the started process exited 0 and the supervisor is known
# ($daemon_pid).
start_daemon() {
    local unique=$1
    shift
    "$@" </dev/null >/dev/null 2>&1 || return 1
    wait_for 50 find_supervisor "$unique" || return 1
    started_pids+=("$daemon_pid")
    daemon_unique=$unique
}

# daemon_pids TEXT: the pids of shutterd processes whose command line holds
# TEXT.
daemon_pids() {
    local pid
    for pid in $(pgrep -f -- "$1"); do
        [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = shutterd ] && echo "$pid"
    done
}

# find_supervisor TEXT: sets daemon_pid to the daemon process whose command
# line holds TEXT and whose parent is not one of them (the worker's parent
# is the supervisor).
find_supervisor() {
    local pids pid parent
    pids=" $(daemon_pids "$1" | tr '\n' ' ') "
    for pid in $pids; do
        parent=$(awk '{ print $4 }' "/proc/$pid/stat" 2>/dev/null)
        case $pids in *" $parent "*) continue ;; esac
        daemon_pid=$pid
        return 0
    done
    return 1
}

# ask PORT TEXT: sends TEXT as one plain request to 127.0.0.1:PORT and
# prints the answer (5 s at most).
ask() {
    # shellcheck disable=SC2016
    timeout 5 bash -c 'exec 3<>/dev/tcp/127.0.0.1/$1; printf %s "$2" >&3; cat <&3' _ "$1" "$2"
}

# has_state PORT: true once the daemon on PORT answers status with a
# state, which is then in $state.
has_state() {
    state=$(ask "$1" status)
    [ -n "$state" ]
}

# unique_port BASE: a port claimed for this script's life, as the C++ tests
# claim theirs, by the build's tests/support/claim-port (when $build is a
# build with it); else one from BASE upwards, spread by pid, free at the
# time of the call.
unique_port() {
    if [ -x "${build:-}/tests/support/claim-port" ]; then
        "$build/tests/support/claim-port" $$
        return
    fi
    local port=$(($1 + $$ % 1000)) i
    for ((i = 0; i < 100; i++)); do
        if ! (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            echo "$port"
            return 0
        fi
        port=$((port + 1))
    done
    return 1
}

# install_tree BUILD PREFIX [DESTDIR]: cmake --install, quiet.
install_tree() {
    DESTDIR=${3:-} cmake --install "$1" --prefix "$2" >"$work/install.log" 2>&1 ||
        { cat "$work/install.log" >&2; return 1; }
}

# build_debs BUILD: cpack -G DEB into $work/cpack; true when it made
# packages, which are then in the array debs.
build_debs() {
    cpack -G DEB --config "$1/CPackConfig.cmake" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
        { echo "cpack: $(tail -n 5 "$work/cpack.log")" >&2; return 1; }
    shopt -s nullglob
    debs=("$work"/cpack/*.deb)
    shopt -u nullglob
    [ "${#debs[@]}" -gt 0 ]
}

# component_deb BUILD NAME: build_debs, then the package NAME's file in
# $deb; a check without it fails and ends there.
component_deb() {
    build_debs "$1" || { fail "cpack made no packages"; finish; }
    local found=("$work"/cpack/"$2"_*.deb)
    [ -f "${found[0]}" ] || { fail "cpack made no package $2"; finish; }
    deb=${found[0]}
}

# package_version BUILD: the version cpack gives the packages,
# upstream-revision.
package_version() {
    local config=$1/CPackConfig.cmake upstream revision
    upstream=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$config")
    revision=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_RELEASE "\(.*\)")$/\1/p' "$config")
    echo "$upstream-$revision"
}

# deb_files DEB "MODE PATH"...: the package holds exactly these files
# (folders aside), with these modes, all owned by root.
deb_files() {
    local deb=$1 actual owners
    shift
    actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort)
    diff <(printf '%s\n' "$@" | sort) <(echo "$actual") >"$work/files.diff" ||
        fail "$(basename "$deb"): files differ from the expected (-expected +package): $(grep '^[<>]' "$work/files.diff" | tr '\n' ' ')"
    owners=$(dpkg-deb -c "$deb" | awk '{ print $2 }' | sort -u)
    [ "$owners" = root/root ] || fail "$(basename "$deb"): files owned by $owners"
}

# deb_fields DEB "FIELD PATTERN"...: each control field matches its
# pattern (a shell pattern).
deb_fields() {
    local deb=$1 entry name pattern value
    shift
    for entry in "$@"; do
        read -r name pattern <<<"$entry"
        value=$(dpkg-deb -f "$deb" "$name")
        # shellcheck disable=SC2053
        [[ $value == $pattern ]] || fail "$(basename "$deb"): control field $name is '$value', not '$pattern'"
    done
}

# deb_changelog_version DEB PACKAGE: the version of the last entry of the
# changelog the package ships.
deb_changelog_version() {
    dpkg-deb --fsys-tarfile "$1" | tar -xOf - "./usr/share/doc/$2/changelog.Debian.gz" | zcat |
        sed -n '1s/^[a-z0-9.+-]* (\([^)]*\)).*/\1/p'
}
