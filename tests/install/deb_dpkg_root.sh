#!/bin/bash
# Installs the package with dpkg into an empty throwaway root that has its own
# dpkg database (dependencies are not there, hence --force-depends), checks
# that dpkg records every file and that they are in place, starts the
# installed program under Xvfb (with this machine's libraries), then removes
# and purges the package and checks that nothing of it stays behind.
# The maintainer scripts run chrootless, with DPKG_ROOT set, as dpkg does for
# foreign roots; they must not touch this machine's udev then.
# usage: deb_dpkg_root.sh PACKAGE_DIR WORK_DIR RULES_DIR HAVE_PROGRAM
set -u
. "$(dirname "$0")/lib.sh"
dir=$1 work=$2 rules_dir=$3 have_program=$4
here=$(cd "$(dirname "$0")" && pwd)
need_root "installing with dpkg into another root"
need_tool dpkg dpkg
deb=$(ls "$dir"/pelgrid-lumistat_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no package in $dir"

root=$work/root
rm -rf "$work"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
dpkg_r() { dpkg --root="$root" --force-script-chrootless --log="$work/dpkg.log" "$@"; }

check "dpkg -i" dpkg_r --force-depends -i "$deb"
check "dpkg records it as installed" \
    bash -c '[ "$(dpkg-query --admindir="$1/var/lib/dpkg" -W -f="\${Status}" pelgrid-lumistat)" = "install ok installed" ]' _ "$root"
dpkg-query --admindir="$root/var/lib/dpkg" -L pelgrid-lumistat >"$work/listed" || count_failure "dpkg -L"
check "dpkg lists the udev rule" grep -qxF "$rules_dir/60-pelgrid-lumistat.rules" "$work/listed"
while IFS= read -r f; do
    [ -e "$root$f" ] || count_failure "listed but missing: $f"
done <"$work/listed"
echo "ok: $(wc -l <"$work/listed") listed paths present"

if [ "$have_program" = 1 ]; then
    check "the installed program is executable" test -x "$root/usr/bin/pelgrid-lumistat"
    check "the installed pelgrid-ctl runs" \
        bash -c '[[ "$("$1" --version)" == "pelgrid-ctl "* ]]' _ "$root/usr/bin/pelgrid-ctl"
    "$here/window_appears.sh" "$root/usr/bin/pelgrid-lumistat" '^Pelgrid Lumistat ver 1\.0$' 60
    case $? in
        0) echo "ok: window shown" ;;
        77) echo "(window check skipped: Xvfb or xdotool missing)" ;;
        *) count_failure "the installed program did not show its window" ;;
    esac
fi

check "dpkg -r" dpkg_r -r pelgrid-lumistat
check "dpkg -P" dpkg_r -P pelgrid-lumistat
left=$(find "$root" -type f ! -path "$root/var/lib/dpkg/*" ! -path "$root/var/log/*")
[ -n "$left" ] && echo "$left"
check "no file of the package is left" test -z "$left"
finish
