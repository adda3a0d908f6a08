#!/bin/bash
# cmake --install into a DESTDIR, for the prefixes /usr and /usr/local: every
# file lands where GNUInstallDirs puts it, with its mode, nothing else is
# installed (a rule that ignores DESTDIR misses its file), and the unit names the installed
# binary and settings file.
# (The packages' compressed pages, copyright and changelog are debhelper's.)
# Usage: check-install.sh BUILD_DIR
source "$(dirname "$0")/lib.sh"
build=$1
need cmake

# prefix | folder of the configuration
cases=(
    "/usr        /etc"
    "/usr/local  /usr/local/etc"
)

for case in "${cases[@]}"; do
    read -r prefix sysconf <<<"$case"
    root=$work/root${prefix//\//_}
    install_tree "$build" "$prefix" "$root" || { fail "install for $prefix"; continue; }

    # path | mode | file it is a copy of ("-": none)
    expected=(
        "$prefix/sbin/shutterd 755 $build/shutterd"
        "$prefix/share/man/man8/shutterd.8 644 $build/packaging/man/shutterd.8"
        "$prefix/bin/shutterctl 755 $build/shutterctl"
        "$prefix/share/man/man1/shutterctl.1 644 $build/packaging/man/shutterctl.1"
        "$prefix/lib/systemd/system/shutterd.service 644 -"
        "$prefix/lib/sysusers.d/shutterd.conf 644 -"
        "$sysconf/default/shutterd 644 -"
        "$prefix/share/shutterd/web/index.html 644 -"
    )
    if [ -x "$build/shutterd-sim" ]; then
        expected+=(
            "$prefix/bin/shutterd-sim 755 $build/shutterd-sim"
            "$prefix/share/man/man1/shutterd-sim.1 644 $build/packaging/man/shutterd-sim.1"
        )
    fi
    if [ -x "$build/indi_shutterd_dome" ]; then
        expected+=(
            "$prefix/bin/indi_shutterd_dome 755 $build/indi_shutterd_dome"
            "$prefix/share/man/man1/indi_shutterd_dome.1 644 $build/packaging/man/indi_shutterd_dome.1"
            "$prefix/share/indi/indi_shutterd_dome.xml 644 -"
        )
    fi
    if [ -x "$build/shutterd-alpaca" ]; then
        expected+=(
            "$prefix/bin/shutterd-alpaca 755 $build/shutterd-alpaca"
            "$prefix/share/man/man1/shutterd-alpaca.1 644 $build/packaging/man/shutterd-alpaca.1"
            "$prefix/lib/systemd/system/shutterd-alpaca.service 644 -"
        )
    fi

    for entry in "${expected[@]}"; do
        read -r path mode original <<<"$entry"
        file=$root$path
        if [ ! -f "$file" ]; then
            fail "$prefix: $path not installed"
            continue
        fi
        actual=$(stat -c %a "$file")
        [ "$actual" = "$mode" ] || fail "$prefix: $path has mode $actual, not $mode"
        [ "$original" = - ] || cmp -s "$file" "$original" || fail "$prefix: $path differs from $original"
    done

    unexpected=$(cd "$root" && find . -type f -printf '/%P\n' | sort |
        comm -23 - <(printf '%s\n' "${expected[@]}" | cut -d' ' -f1 | sort))
    [ -z "$unexpected" ] || fail "$prefix: unexpected files installed: $unexpected"

    unit=$root$prefix/lib/systemd/system/shutterd.service
    grep -qx "ExecStart=$prefix/sbin/shutterd .*" "$unit" ||
        fail "$prefix: ExecStart does not run $prefix/sbin/shutterd"
    grep -qx "EnvironmentFile=-$sysconf/default/shutterd" "$unit" ||
        fail "$prefix: EnvironmentFile is not $sysconf/default/shutterd"
    if [ -x "$build/shutterd-alpaca" ]; then
        unit=$root$prefix/lib/systemd/system/shutterd-alpaca.service
        grep -qx "ExecStart=$prefix/bin/shutterd-alpaca .*" "$unit" ||
            fail "$prefix: the Alpaca unit's ExecStart does not run $prefix/bin/shutterd-alpaca"
        grep -qx "EnvironmentFile=-$sysconf/default/shutterd-alpaca" "$unit" ||
            fail "$prefix: the Alpaca unit's EnvironmentFile is not $sysconf/default/shutterd-alpaca"
    fi
done

finish
