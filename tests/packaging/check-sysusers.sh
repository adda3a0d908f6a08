#!/bin/bash
# The service user file, applied by systemd-sysusers to an empty root that
# has the usual dialout group: it makes a system user and group shutterd,
# with no login shell, a member of dialout. It is applied twice, as package
# upgrades do, and changes nothing the second time.
# Usage: check-sysusers.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
conf=$2/packaging/shutterd.sysusers
need systemd-sysusers

root=$work/root
mkdir -p "$root/etc"
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$root/etc/passwd"
printf 'root:x:0:\ndialout:x:20:\n' >"$root/etc/group"
printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\ndialout:*::\n' >"$root/etc/gshadow"

systemd-sysusers --root="$root" "$conf" >"$work/out" 2>&1 || fail "systemd-sysusers: $(cat "$work/out")"
cp "$root/etc/passwd" "$work/passwd.first"
cp "$root/etc/group" "$work/group.first"
systemd-sysusers --root="$root" "$conf" >"$work/out" 2>&1 || fail "systemd-sysusers again: $(cat "$work/out")"
cmp -s "$root/etc/passwd" "$work/passwd.first" || fail "second run changed passwd"
cmp -s "$root/etc/group" "$work/group.first" || fail "second run changed group"

IFS=: read -r name _ uid gid _ home shell < <(grep '^shutterd:' "$root/etc/passwd")
[ "${name:-}" = shutterd ] || { fail "no user shutterd"; finish; }
[ "$uid" -lt 1000 ] || fail "uid $uid is not a system uid"
[[ $shell == */nologin ]] || fail "login shell $shell"
[ "$home" = /nonexistent ] || fail "home $home"
group=$(awk -F: -v gid="$gid" '$3 == gid { print $1 }' "$root/etc/group")
[ "$group" = shutterd ] || fail "primary group is '$group', not shutterd"
dialout_members=$(awk -F: '$1 == "dialout" { print $4 }' "$root/etc/group")
[[ ,$dialout_members, == *,shutterd,* ]] || fail "shutterd is not in dialout ($dialout_members)"

finish
