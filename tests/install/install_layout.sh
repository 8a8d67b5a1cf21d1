#!/bin/bash
# Installs the build into a fresh DESTDIR with prefix /usr, as the package
# does, and checks that every file a desktop and udev look for is where they
# look, and that nothing else is installed.
# usage: install_layout.sh BUILD_DIR DESTDIR RULES_DIR APP_ID HAVE_PROGRAM UNIT_DIR SYSUSERS_DIR
set -u
. "$(dirname "$0")/lib.sh"
build=$1 dest=$2 rules_dir=$3 id=$4 have_program=$5 unit_dir=$6 sysusers_dir=$7
here=$(cd "$(dirname "$0")" && pwd)

rm -rf "$dest"
DESTDIR="$dest" cmake --install "$build" --prefix /usr >"$dest.log" 2>&1 ||
    { cat "$dest.log" >&2; fail "cmake --install failed"; }

# udev reads rules from these directories only.
case "$rules_dir" in
    /etc/udev/rules.d | /run/udev/rules.d | /lib/udev/rules.d | /usr/lib/udev/rules.d) ;;
    *) count_failure "udev rule directory $rules_dir is not one udev reads" ;;
esac

sizes="16 22 24 32 48 64 128 256"
# What every Debian package carries in its documentation directory.
docs() {
    echo "usr/share/doc/$1/copyright"
    echo "usr/share/doc/$1/changelog.Debian.gz"
}
expected="${rules_dir#/}/60-pelgrid-lumistat.rules
${rules_dir#/}/61-pelgrid.rules
${sysusers_dir#/}/pelgrid.conf
usr/share/metainfo/io.github.pelgrid.Common.metainfo.xml
usr/share/doc/pelgrid-common/README.md
$(docs pelgrid-common)
usr/share/applications/$id.desktop
usr/share/metainfo/$id.metainfo.xml
usr/share/icons/hicolor/scalable/apps/$id.svg
$(docs pelgrid-lumistat)"
for s in $sizes; do
    expected="$expected
usr/share/icons/hicolor/${s}x${s}/apps/$id.png"
done
if [ "$have_program" = 1 ]; then
    expected="$expected
usr/bin/pelgrid-lumistat
usr/share/man/man1/pelgrid-lumistat.1.gz
usr/bin/pelgrid-ctl
usr/share/man/man1/pelgrid-ctl.1.gz
usr/share/bash-completion/completions/pelgrid-ctl
$(docs pelgrid-ctl)
usr/bin/pelgrid-mqtt
usr/share/man/man1/pelgrid-mqtt.1.gz
${unit_dir#/}/pelgrid-mqtt.service
${sysusers_dir#/}/pelgrid-mqtt.conf
etc/pelgrid-mqtt.conf
$(docs pelgrid-mqtt)
usr/bin/pelgrid-dmx
usr/share/man/man1/pelgrid-dmx.1.gz
${unit_dir#/}/pelgrid-dmx.service
${sysusers_dir#/}/pelgrid-dmx.conf
etc/pelgrid-dmx.conf
$(docs pelgrid-dmx)"
fi

while IFS= read -r f; do
    check "installed: $f" test -f "$dest/$f"
done <<<"$expected"

# Anything else (headers, static libraries, stray files) does not belong in
# a user's system; further programs in usr/bin are fine.
while IFS= read -r f; do
    f=${f#"$dest"/}
    grep -qxF "$f" <<<"$expected" && continue
    case "$f" in usr/bin/*) continue ;; esac
    count_failure "unexpected installed file: $f"
done < <(find "$dest" \( -type f -o -type l \) | sort)

if [ "$have_program" = 1 ]; then
    check "program is executable" test -x "$dest/usr/bin/pelgrid-lumistat"
    check "pelgrid-ctl runs from where it is installed" \
        bash -c '[[ "$("$1" --version)" == "pelgrid-ctl "* ]]' _ "$dest/usr/bin/pelgrid-ctl"
    for page in pelgrid-lumistat pelgrid-ctl pelgrid-mqtt pelgrid-dmx; do
        check "$page's manual page is gzip-compressed" gzip -t "$dest/usr/share/man/man1/$page.1.gz"
    done
    check "the bash completion is bash" bash -n "$dest/usr/share/bash-completion/completions/pelgrid-ctl"
    check "pelgrid-mqtt runs from where it is installed" \
        bash -c '[[ "$("$1" --version)" == "pelgrid-mqtt "* ]]' _ "$dest/usr/bin/pelgrid-mqtt"
    check "the default configuration is one pelgrid-mqtt reads" \
        bash -c '"$1" --config "$2" --help >/dev/null' _ "$dest/usr/bin/pelgrid-mqtt" "$dest/etc/pelgrid-mqtt.conf"
    # Read whole, then stopped before a port is bound: 71 for an address
    # (documentation's 192.0.2.1) no machine has; a bad file would give 78.
    check "the sample configuration is one pelgrid-dmx reads" \
        bash -c '"$1" --config "$2" --bind 192.0.2.1 2>/dev/null; [ $? = 71 ]' _ "$dest/usr/bin/pelgrid-dmx" "$dest/etc/pelgrid-dmx.conf"
fi

# The documentation Debian wants: the changelog compressed, the copyright
# file machine-readable, with the project's licence text in it.
for f in "$dest"/usr/share/doc/*/changelog.Debian.gz; do
    check "${f#"$dest"/} is gzip-compressed" gzip -t "$f"
done
copyright=$dest/usr/share/doc/pelgrid-common/copyright
check "the copyright file is in the machine-readable format" \
    grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright"
# The stand-alone "License:" paragraph (the last) holds the text, each line
# indented by one space, an empty line as " .". LICENSE has a title and a
# copyright line first, which the copyright file says in its own fields.
check "the copyright file has the licence's text" python3 -c '
import sys
paragraph = open(sys.argv[1]).read().rstrip("\n").split("\n\n")[-1].split("\n")
text = [l[1:] if l != " ." else "" for l in paragraph[1:]]
licence = open(sys.argv[2]).read().rstrip("\n").split("\n")[4:]
sys.exit(paragraph[0] != "License: Expat" or text != licence)' "$copyright" "$here/../../LICENSE"

# Each PNG is as large as the directory it is in says.
for s in $sizes; do
    png="$dest/usr/share/icons/hicolor/${s}x${s}/apps/$id.png"
    [ -f "$png" ] || continue
    read -r w h _ <<<"$(python3 "$here/pnginfo.py" "$png")"
    check "${s}x${s} icon is ${s}x${s} (is ${w}x${h})" test "$w x $h" = "$s x $s"
done
svg="$dest/usr/share/icons/hicolor/scalable/apps/$id.svg"
check "scalable icon is an SVG document" python3 -c '
import sys, xml.etree.ElementTree as ET
sys.exit(ET.parse(sys.argv[1]).getroot().tag != "{http://www.w3.org/2000/svg}svg")' "$svg"

# One id ties the desktop entry, the metainfo and the icon together.
desktop="$dest/usr/share/applications/$id.desktop"
metainfo="$dest/usr/share/metainfo/$id.metainfo.xml"
exec_cmd=$(desktop_value "$desktop" Exec)
check "desktop Icon is the id" test "$(desktop_value "$desktop" Icon)" = "$id"
check "desktop Exec runs pelgrid-lumistat (is '$exec_cmd')" test "${exec_cmd%% *}" = pelgrid-lumistat
check "metainfo id is the id" test "$(xml_text "$metainfo" id)" = "$id"
check "metainfo launchable is the desktop file" test "$(xml_text "$metainfo" launchable)" = "$id.desktop"
check "metainfo icon is the id" test "$(xml_text "$metainfo" icon)" = "$id"
check "metainfo provides the program" test "$(xml_text "$metainfo" binary)" = pelgrid-lumistat
check "metainfo provides the card's modalias" grep -q '<modalias>usb:v0000p0016d\*</modalias>' "$metainfo"

finish
