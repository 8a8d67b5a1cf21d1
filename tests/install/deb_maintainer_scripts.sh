#!/bin/bash
# Runs the package's postinst and postrm under each condition they must
# handle and checks which commands they issue: the service's user is made
# first (not in a foreign root), then the rules are reloaded
# and hidraw nodes re-triggered only on a system where udevd runs, never in a
# chroot, a foreign root or without udevadm, and no failure of udevadm fails
# the installation.
#
# Each case runs in a private mount namespace with an empty tmpfs on /run, so
# "udevd runs" is simply whether /run/udev/control is a socket. udevadm and
# systemd-detect-virt are fakes (udevadm logs its arguments); PATH holds nothing
# else, which also shows that the scripts need only the shell.
# usage: deb_maintainer_scripts.sh PACKAGE_DIR
set -u
. "$(dirname "$0")/lib.sh"
dir=$1
need_tool dpkg-deb dpkg
need_tool python3 python3
deb=$(ls "$dir"/pelgrid-lumistat_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no package in $dir"
if [ "$(id -u)" -eq 0 ]; then
    ns=(unshare --mount)
else
    ns=(unshare --user --map-root-user --mount)
fi
"${ns[@]}" true 2>/dev/null || skip "no mount namespace can be made here"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb -e "$deb" "$tmp/control" || fail "dpkg-deb -e failed"

mkdir "$tmp/bin" "$tmp/bin-no-udevadm"
cat >"$tmp/bin/udevadm" <<'FAKE'
#!/bin/sh
echo "udevadm $*" >>"$CALLS"
exit "${UDEVADM_STATUS:-0}"
FAKE
cat >"$tmp/bin/systemd-detect-virt" <<'FAKE'
#!/bin/sh
# "--quiet --chroot" succeeds inside a chroot
[ "${IN_CHROOT:-no}" = yes ]
FAKE
chmod +x "$tmp/bin/udevadm" "$tmp/bin/systemd-detect-virt"
cp "$tmp/bin/systemd-detect-virt" "$tmp/bin-no-udevadm/"

# The service's user: made by systemd-sysusers where it exists (bin-users),
# else by groupadd and useradd (bin-shadow, where getent knows no one yet).
mkdir "$tmp/bin-users" "$tmp/bin-shadow"
cp "$tmp/bin/udevadm" "$tmp/bin/systemd-detect-virt" "$tmp/bin-users/"
cp "$tmp/bin/udevadm" "$tmp/bin/systemd-detect-virt" "$tmp/bin-shadow/"
for fake in bin-users/systemd-sysusers bin-shadow/groupadd bin-shadow/useradd; do
    cat >"$tmp/$fake" <<'FAKE'
#!/bin/sh
echo "${0##*/} $*" >>"$CALLS"
FAKE
done
printf '#!/bin/sh\nexit 2\n' >"$tmp/bin-shadow/getent"
chmod +x "$tmp"/bin-users/* "$tmp"/bin-shadow/*
users="systemd-sysusers pelgrid-mqtt.conf"
shadow="groupadd --system pelgrid-mqtt;useradd --system --gid pelgrid-mqtt --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --comment Pelgrid MQTT bridge pelgrid-mqtt"

reload="udevadm control --reload-rules"
trigger="udevadm trigger --subsystem-match=hidraw --action=change"

# script | argument | udevd runs | PATH dir | extra environment | expected calls (; separated)
while IFS='|' read -r script arg udevd bindir envs expected; do
    [ -n "$script" ] || continue
    desc="$script $arg (udevd ${udevd}, ${bindir}${envs:+, $envs})"
    : >"$tmp/calls"
    "${ns[@]}" /bin/sh -c '
        mount -t tmpfs tmpfs /run || exit 100
        mkdir -p /run/udev
        if [ "$1" = running ]; then
            python3 -c "import socket; socket.socket(socket.AF_UNIX).bind(\"/run/udev/control\")" || exit 100
        fi
        shift
        exec env -i "$@"' _ "$udevd" PATH="$tmp/$bindir" CALLS="$tmp/calls" $envs \
        /bin/sh "$tmp/control/$script" "$arg" >"$tmp/out" 2>&1
    rc=$?
    [ "$rc" -ne 100 ] || { cat "$tmp/out"; fail "could not set up the case $desc"; }
    check "$desc exits 0 (status $rc)" test "$rc" -eq 0
    want=$(tr ';' '\n' <<<"$expected" | sed '/^$/d')
    got=$(cat "$tmp/calls")
    check "$desc calls: ${want//$'\n'/; }" test "$got" = "$want"
    [ "$rc" -eq 0 ] && [ "$got" = "$want" ] || { echo "  got: ${got//$'\n'/; }"; cat "$tmp/out"; }
done <<EOF2
postinst|configure|running|bin||$reload;$trigger
postinst|configure|stopped|bin||
postinst|configure|running|bin-no-udevadm||
postinst|configure|running|bin|DPKG_ROOT=/srv/target|
postinst|configure|running|bin|IN_CHROOT=yes|
postinst|configure|running|bin|UDEVADM_STATUS=1|$reload;$trigger
postinst|abort-upgrade|running|bin||
postinst|configure|running|bin-users||$users;$reload;$trigger
postinst|configure|stopped|bin-users||$users
postinst|configure|running|bin-shadow||$shadow;$reload;$trigger
postinst|configure|running|bin-users|DPKG_ROOT=/srv/target|
postinst|abort-upgrade|running|bin-users||
postrm|remove|running|bin||$reload;$trigger
postrm|purge|running|bin||$reload;$trigger
postrm|remove|stopped|bin||
postrm|remove|running|bin|DPKG_ROOT=/srv/target|
postrm|remove|running|bin|UDEVADM_STATUS=1|$reload;$trigger
postrm|upgrade|running|bin||
EOF2
finish
