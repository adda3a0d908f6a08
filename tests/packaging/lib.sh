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

# tenths N: N tenths of a second stretched by SHUTTERD_TEST_TIME_FACTOR (a
# number, at least 1), as the C++ tests' waits are (support/process.h).
tenths() { awk -v n="$1" -v f="${SHUTTERD_TEST_TIME_FACTOR:-1}" 'BEGIN { if (f + 0 < 1) f = 1; printf "%d", n * f + 0.5 }'; }

# wait_gone PID TENTHS: true once PID no longer exists, false after TENTHS
# tenths of a second (stretched).
wait_gone() {
    local i n
    n=$(tenths "$2")
    for ((i = 0; i < n; i++)); do
        kill -0 "$1" 2>/dev/null || return 0
        sleep 0.1
    done
    ! kill -0 "$1" 2>/dev/null
}

# wait_for TENTHS COMMAND...: true once COMMAND succeeds, false after
# TENTHS tenths of a second (stretched).
wait_for() {
    local n i
    n=$(tenths "$1")
    shift
    for ((i = 0; i < n; i++)); do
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
# record in LINK.rec (a cross build's run through $build_emulator); true
# once the link is there.
start_sim() {
    start_bg ${build_emulator:+"$build_emulator"} "$1" --link="$2" --log="$2.rec" </dev/null >/dev/null 2>&1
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
# build with it; a cross build's run through its qemu-user, which the
# script sets as $build_emulator); else one from BASE upwards, spread by
# pid, free at the time of the call.
unique_port() {
    if [ -x "${build:-}/tests/support/claim-port" ]; then
        ${build_emulator:+"$build_emulator"} "$build/tests/support/claim-port" $$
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

# build_packages SOURCE OUT DPKG_BUILDPACKAGE_ARG...: dpkg-buildpackage in
# a copy of the source tree in the work folder (it writes the packages to
# the folder above the tree), its build folders and git data left out; the
# .deb, .changes and .buildinfo files it made are moved to OUT. Its log is
# $work/dpkg-buildpackage.log.
build_packages() {
    local source=$1 out=$2 jobs
    shift 2
    mkdir -p "$work/pkg/src" "$out" || return 1
    tar -C "$source" --exclude=./.git --exclude='./build*' --exclude='./obj-*' \
        --exclude=node_modules -cf - . | tar -C "$work/pkg/src" -xf - || return 1
    jobs=$(nproc)
    [ "$jobs" -le 8 ] || jobs=8
    (cd "$work/pkg/src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b "$@") \
        >"$work/dpkg-buildpackage.log" 2>&1 ||
        { echo "dpkg-buildpackage $*: $(tail -n 15 "$work/dpkg-buildpackage.log")" >&2; return 1; }
    mv "$work"/pkg/*.deb "$work"/pkg/*.changes "$work"/pkg/*.buildinfo "$out"/
}

# The packages of this build, made once a run by check-debs.sh (the test
# packaging.debs, which the package checks require).
packages_dir() { echo "$1/debian-packages"; }

# component_deb BUILD NAME: the package NAME's file in $deb; a check
# without it fails and ends there.
component_deb() {
    local found=("$(packages_dir "$1")/$2_"*"_$(dpkg --print-architecture).deb")
    [ -f "${found[0]}" ] || { fail "no package $2 in $(packages_dir "$1") (made by packaging.debs)"; finish; }
    deb=${found[0]}
}

# package_version SOURCE: the version debian/changelog names last,
# upstream-revision.
package_version() {
    dpkg-parsechangelog -l "$1/debian/changelog" -S Version
}

# project_version SOURCE: the version project() gives in CMakeLists.txt.
project_version() {
    sed -n 's/^project(shutterd VERSION \([0-9.]*\) .*/\1/p' "$1/CMakeLists.txt"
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

# unit_scripts DEB UNIT [SYSUSERS]: what the package's maintainer scripts do
# for its systemd unit UNIT (and its sysusers file SYSUSERS), run with
# stand-ins for the system tools that record their calls: enabled on
# install, started on install and restarted on upgrade where systemd runs
# (and not started where it does not), stopped on removal but not on
# upgrade, forgotten on purge.
unit_scripts() {
    local deb=$1 unit=$2 sysusers=${3:-} control=$work/control-$2 stubs=$work/stubs tool entry
    local run must mustnot words needed call
    dpkg-deb -e "$deb" "$control"
    mkdir -p "$stubs"
    for tool in systemd-sysusers systemctl deb-systemd-helper deb-systemd-invoke; do
        printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$work/calls" >"$stubs/$tool"
        chmod +x "$stubs/$tool"
    done
    # The scripts start and stop units only where systemd runs
    # (/run/systemd/system): copies that ask a folder of the check's own
    # instead show both cases (and purge logs of the work folder).
    for tool in postinst prerm postrm; do
        [ "$(stat -c %a "$control/$tool" 2>/dev/null)" = 755 ] || fail "$(basename "$deb"): $tool missing or not 0755"
        sed -i "s|/run/systemd/system|$work/run/systemd/system|g; s|/var/log/|$work/var/log/|g" "$control/$tool"
    done
    mkdir -p "$work/run/systemd/system"
    # script and arguments | calls that must be made ("|" between) | calls that must not
    local cases=(
        "postinst configure;${sysusers:+systemd-sysusers $sysusers|}deb-systemd-helper enable $unit|deb-systemd-invoke start $unit;restart|stop"
        "postinst configure 0.9;${sysusers:+systemd-sysusers $sysusers|}deb-systemd-invoke restart $unit;invoke start|stop"
        "prerm remove;deb-systemd-invoke stop $unit;start"
        "prerm upgrade 1.1;;stop|start"
        "postrm remove;;purge|start"
        "postrm purge;deb-systemd-helper purge $unit;start"
        "unbooted postinst configure;${sysusers:+systemd-sysusers $sysusers|}deb-systemd-helper enable $unit;invoke"
        "unbooted prerm remove;;invoke"
    )
    for entry in "${cases[@]}"; do
        IFS=';' read -r run must mustnot <<<"$entry"
        read -r -a words <<<"$run"
        if [ "${words[0]}" = unbooted ]; then
            rmdir "$work/run/systemd/system"
            words=("${words[@]:1}")
        fi
        : >"$work/calls"
        PATH=$stubs:$PATH DPKG_ROOT= "$control/${words[0]}" "${words[@]:1}" >"$work/script.out" 2>&1 ||
            fail "$(basename "$deb"): $run failed: $(cat "$work/script.out")"
        IFS='|' read -r -a needed <<<"$must"
        for call in "${needed[@]}"; do
            [ -z "$call" ] || grep -qF -- "$call" "$work/calls" || fail "$(basename "$deb"): $run does not call '$call'"
        done
        ! grep -qE -- "$mustnot" "$work/calls" || fail "$(basename "$deb"): $run calls: $(grep -E -- "$mustnot" "$work/calls" | tr '\n' ' ')"
        mkdir -p "$work/run/systemd/system"
    done
}

# lintian_clean CHANGES: lintian on the .changes and the packages it lists
# reports no error and no warning (overridden tags are left out of the
# report, and so do not fail it), no informational tag of hardening or
# unneeded sections, and every override a package ships says why.
lintian_clean() {
    local changes=$1 dir deb name bare tags
    dir=$(dirname "$changes")
    # lintian leaves temporary files behind in TMPDIR: the work folder goes.
    TMPDIR=$work lintian -I --fail-on error,warning "$changes" >"$work/lintian.out" 2>&1 ||
        fail "lintian on $(basename "$changes"): $(grep -v 'running with root privileges' "$work/lintian.out" | tr '\n' ' ')"
    tags=$(grep -E '^I: [^ ]+: (hardening-|binary-has-unneeded-section)' "$work/lintian.out" || true)
    [ -z "$tags" ] || fail "lintian on $(basename "$changes"): $(tr '\n' ' ' <<<"$tags")"
    for deb in $(sed -n '/^Files:/,$s/^ .* \([^ ]*\.deb\)$/\1/p' "$changes"); do
        name=$(dpkg-deb -f "$dir/$deb" Package)
        dpkg-deb --fsys-tarfile "$dir/$deb" | tar -xOf - "./usr/share/lintian/overrides/$name" >"$work/overrides" 2>/dev/null ||
            continue
        bare=$(awk '/^#/ { said = 1; next } /^[[:space:]]*$/ { said = 0; next } { if (!said) print; }' "$work/overrides")
        [ -z "$bare" ] || fail "$name: overrides without a comment saying why: $bare"
    done
}
