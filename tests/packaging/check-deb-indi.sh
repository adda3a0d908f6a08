#!/bin/bash
# The package shutterd-indi as dpkg-buildpackage made it: its files and modes, its control data (the libindi runtime among
# its dependencies, indiserver recommended), its changelog's version, and
# the driver description that INDI clients read: a dome named after the
# device, for the driver binary, of the package's version.
# Usage: check-deb-indi.sh BUILD_DIR SOURCE_DIR
source "$(dirname "$0")/lib.sh"
build=$1
need dpkg-deb dpkg-parsechangelog

component_deb "$build" shutterd-indi
version=$(package_version "$2")

deb_files "$deb" \
    "-rwxr-xr-x ./usr/bin/indi_shutterd_dome" \
    "-rw-r--r-- ./usr/share/indi/indi_shutterd_dome.xml" \
    "-rw-r--r-- ./usr/share/man/man1/indi_shutterd_dome.1.gz" \
    "-rw-r--r-- ./usr/share/doc/shutterd-indi/copyright" \
    "-rw-r--r-- ./usr/share/doc/shutterd-indi/changelog.Debian.gz" \
    "-rw-r--r-- ./usr/share/lintian/overrides/shutterd-indi"
# It has no maintainer scripts: it installs no unit and no user.
for script in preinst postinst prerm postrm; do
    ! dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 || fail "shutterd-indi has a $script"
done

deb_fields "$deb" \
    "Package shutterd-indi" \
    "Version $version" \
    "Architecture $(dpkg --print-architecture)" \
    "Depends *libindidriver1*" \
    "Recommends indi-bin" \
    "Section science" \
    "Description INDI dome driver for the shutters of a shutterd service*"
logged=$(deb_changelog_version "$deb" shutterd-indi)
[ "$logged" = "$version" ] || fail "the changelog's last entry is for '$logged', the package is $version"

xml=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/indi/indi_shutterd_dome.xml)
major_minor=$(cut -d. -f1,2 <<<"$version")
# pattern | what it says
expected=(
    '<devGroup group="Domes">|among the domes'
    '<driver name="shutterd">indi_shutterd_dome</driver>|the device shutterd of the driver binary'
    "<version>$major_minor</version>|version $major_minor, as the driver reports it"
)
for entry in "${expected[@]}"; do
    IFS='|' read -r pattern meaning <<<"$entry"
    grep -qF "$pattern" <<<"$xml" || fail "the driver description does not say: $meaning ($pattern)"
done
if command -v xmllint >/dev/null; then
    xmllint --noout - <<<"$xml" 2>"$work/xmllint" || fail "driver description: $(cat "$work/xmllint")"
fi

finish
