#!/bin/bash
# Installs every package with dpkg into an empty throwaway root that has its
# own dpkg database (their libraries are not there, hence --force-depends;
# pelgrid-common is, and is configured first), checks that dpkg records every
# file and that they are in place, runs the installed programs (with this
# machine's libraries; a cross-built program through qemu-user's binfmt) and
# shows the panel's window under Xvfb (this machine's architecture only),
# then removes and purges the packages and checks that nothing of them stays
# behind.
# The maintainer scripts run chrootless, with DPKG_ROOT set, as dpkg does for
# foreign roots; they must not touch this machine's udev then.
# usage: deb_dpkg_root.sh PACKAGE_DIR WORK_DIR RULES_DIR ARCH PACKAGE...
set -u
. "$(dirname "$0")/lib.sh"
dir=$1 work=$2 rules_dir=$3 arch=$4
shift 4
packages=("$@")
here=$(cd "$(dirname "$0")" && pwd)
need_root "installing with dpkg into another root"
need_tool dpkg dpkg
debs=()
for p in "${packages[@]}"; do
    deb=$(deb_of "$dir" "$p") || fail "no package $p in $dir"
    debs+=("$deb")
done

root=$work/root
rm -rf "$work"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
dpkg_r() { dpkg --root="$root" --force-script-chrootless --log="$work/dpkg.log" "$@"; }
# A foreign architecture must be known to the root's dpkg first.
[ "$arch" = "$(dpkg --print-architecture)" ] || dpkg_r --add-architecture "$arch"

check "dpkg -i" dpkg_r --force-depends -i "${debs[@]}"
for p in "${packages[@]}"; do
    check "dpkg records $p as installed" \
        bash -c '[ "$(dpkg-query --admindir="$1/var/lib/dpkg" -W -f="\${Status}" "$2")" = "install ok installed" ]' _ "$root" "$p"
    dpkg-query --admindir="$root/var/lib/dpkg" -L "$p" >>"$work/listed" || count_failure "dpkg -L $p"
done
check "dpkg lists the udev rules" bash -c 'grep -qxF "$2/60-pelgrid-lumistat.rules" "$1" && grep -qxF "$2/61-pelgrid.rules" "$1"' _ "$work/listed" "$rules_dir"
while IFS= read -r f; do
    [ -e "$root$f" ] || count_failure "listed but missing: $f"
done <"$work/listed"
echo "ok: $(wc -l <"$work/listed") listed paths present"

for p in pelgrid-ctl pelgrid-mqtt; do
    [ -x "$root/usr/bin/$p" ] || continue
    check "the installed $p runs" bash -c '[[ "$("$1" --version)" == "$2 "* ]]' _ "$root/usr/bin/$p" "$p"
done
if [ -x "$root/usr/bin/pelgrid-lumistat" ]; then
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        "$here/window_appears.sh" "$root/usr/bin/pelgrid-lumistat" '^Pelgrid Lumistat ver 1\.0$' 60
        case $? in
            0) echo "ok: window shown" ;;
            77) echo "(window check skipped: Xvfb or xdotool missing)" ;;
            *) count_failure "the installed program did not show its window" ;;
        esac
    else
        echo "(window check skipped: the panel is for $arch)"
    fi
fi

check "dpkg -r" dpkg_r -r "${packages[@]}"
check "dpkg -P" dpkg_r -P "${packages[@]}"
left=$(find "$root" -type f ! -path "$root/var/lib/dpkg/*" ! -path "$root/var/log/*")
[ -n "$left" ] && echo "$left"
check "no file of the packages is left" test -z "$left"
finish
