#!/bin/bash
# Runs the packages' postinst and postrm under each condition they must
# handle and checks which commands they issue. pelgrid-common: the group
# pelgrid is made first (not in a foreign root), then the rules are reloaded
# and hidraw nodes re-triggered only on a system where udevd runs, never in
# a chroot, a foreign root or without udevadm. pelgrid-mqtt and pelgrid-dmx:
# the service's user is made, in the group pelgrid (also a user an older
# package made), systemd reads the unit where systemd runs, and an upgrade
# restarts the service if it runs (try-restart). No failure of those
# commands fails the installation.
#
# Each case runs in a private mount namespace with an empty tmpfs on /run, so
# "udevd runs" is simply whether /run/udev/control is a socket and "systemd
# runs" whether /run/systemd/system is a directory. The commands are fakes
# that log their arguments; PATH holds nothing else, which also shows that
# the scripts need only the shell.
# usage: deb_maintainer_scripts.sh PACKAGE_DIR
set -u
. "$(dirname "$0")/lib.sh"
dir=$1
need_tool dpkg-deb dpkg
need_tool python3 python3
if [ "$(id -u)" -eq 0 ]; then
    ns=(unshare --mount)
else
    ns=(unshare --user --map-root-user --mount)
fi
"${ns[@]}" true 2>/dev/null || skip "no mount namespace can be made here"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The services' packages in this build (pelgrid-dmx may not be built).
services=()
for p in pelgrid-common pelgrid-mqtt pelgrid-dmx; do
    deb=$(deb_of "$dir" "$p") || { [ "$p" = pelgrid-dmx ] && continue; fail "no package $p in $dir"; }
    dpkg-deb -e "$deb" "$tmp/$p" || fail "dpkg-deb -e $deb failed"
    [ "$p" = pelgrid-common ] || services+=("$p")
done

# A fake command: logs its name and arguments, exits with the status that
# FAIL_<name> gives (0 by default).
fake() { # DIR NAME...
    local d=$1 name
    shift
    mkdir -p "$tmp/$d"
    for name in "$@"; do
        cat >"$tmp/$d/$name" <<'FAKE'
#!/bin/sh
echo "${0##*/} $*" >>"$CALLS"
exit "${FAKE_STATUS:-0}"
FAKE
        chmod +x "$tmp/$d/$name"
    done
}
detect_virt() { # DIR: "--quiet --chroot" succeeds inside a chroot
    printf '#!/bin/sh\n[ "${IN_CHROOT:-no}" = yes ]\n' >"$tmp/$1/systemd-detect-virt"
    chmod +x "$tmp/$1/systemd-detect-virt"
}
fake bin udevadm systemctl deb-systemd-invoke
fake bin-no-udevadm systemctl
# The users and groups: made by systemd-sysusers where it exists
# (bin-users), else by groupadd, useradd and usermod (bin-shadow, where
# getent knows no one yet).
fake bin-users udevadm systemctl deb-systemd-invoke systemd-sysusers
fake bin-shadow udevadm systemctl deb-systemd-invoke groupadd useradd usermod
printf '#!/bin/sh\nexit 2\n' >"$tmp/bin-shadow/getent"
chmod +x "$tmp/bin-shadow/getent"
for d in bin bin-no-udevadm bin-users bin-shadow; do detect_virt "$d"; done

reload="udevadm control --reload-rules"
trigger="udevadm trigger --subsystem-match=hidraw --action=change"
daemon_reload="systemctl --system daemon-reload"
group="systemd-sysusers pelgrid.conf"
group_shadow="groupadd --system pelgrid"

# The cases of a service's package, for SERVICE (its user's name) and
# COMMENT (the user's description).
service_cases() { # SERVICE COMMENT
    local restart="deb-systemd-invoke try-restart $1.service" user="systemd-sysusers $1.conf"
    local user_shadow="groupadd --system $1;useradd --system --gid $1 --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --comment $2 $1;usermod --append --groups pelgrid $1"
    cat <<CASES
$1|postinst configure|running|running|bin-users||$user;$daemon_reload
$1|postinst configure 1.0.0-1|running|running|bin-users||$user;$daemon_reload;$restart
$1|postinst configure 1.0.0-1|running|running|bin-users|FAKE_STATUS=1|$user;$daemon_reload;$restart
$1|postinst configure|running|stopped|bin-users||$user
$1|postinst configure 1.0.0-1|running|stopped|bin-users||$user
$1|postinst configure|running|running|bin-shadow||$user_shadow;$daemon_reload
$1|postinst configure|running|running|bin-users|DPKG_ROOT=/srv/target|
$1|postinst abort-upgrade|running|running|bin-users||
$1|postrm remove|running|running|bin||$daemon_reload
$1|postrm purge|running|running|bin||$daemon_reload
$1|postrm remove|running|stopped|bin||
$1|postrm remove|running|running|bin|DPKG_ROOT=/srv/target|
$1|postrm upgrade|running|running|bin||
CASES
}
comment_of() { # the user's description in the package's postinst
    sed -n 's/.*--comment "\([^"]*\)".*/\1/p' "$tmp/$1/postinst"
}

# package | script and arguments | udevd runs | systemd runs | PATH dir | extra environment | expected calls (; separated)
while IFS='|' read -r pkg args udevd systemd bindir envs expected; do
    [ -n "$pkg" ] || continue
    desc="$pkg $args (udevd $udevd, systemd $systemd, ${bindir}${envs:+, $envs})"
    read -r script script_args <<<"$args"
    : >"$tmp/calls"
    "${ns[@]}" /bin/sh -c '
        mount -t tmpfs tmpfs /run || exit 100
        mkdir -p /run/udev
        if [ "$1" = running ]; then
            python3 -c "import socket; socket.socket(socket.AF_UNIX).bind(\"/run/udev/control\")" || exit 100
        fi
        if [ "$2" = running ]; then mkdir -p /run/systemd/system || exit 100; fi
        shift 2
        exec env -i "$@"' _ "$udevd" "$systemd" PATH="$tmp/$bindir" CALLS="$tmp/calls" $envs \
        /bin/sh "$tmp/$pkg/$script" $script_args >"$tmp/out" 2>&1
    rc=$?
    [ "$rc" -ne 100 ] || { cat "$tmp/out"; fail "could not set up the case $desc"; }
    check "$desc exits 0 (status $rc)" test "$rc" -eq 0
    want=$(tr ';' '\n' <<<"$expected" | sed '/^$/d')
    got=$(cat "$tmp/calls")
    check "$desc calls: ${want//$'\n'/; }" test "$got" = "$want"
    [ "$rc" -eq 0 ] && [ "$got" = "$want" ] || { echo "  got: ${got//$'\n'/; }"; cat "$tmp/out"; }
done <<EOF2
pelgrid-common|postinst configure|running|running|bin||$reload;$trigger
pelgrid-common|postinst configure|stopped|running|bin||
pelgrid-common|postinst configure|running|running|bin-no-udevadm||
pelgrid-common|postinst configure|running|running|bin|DPKG_ROOT=/srv/target|
pelgrid-common|postinst configure|running|running|bin|IN_CHROOT=yes|
pelgrid-common|postinst configure|running|running|bin|FAKE_STATUS=1|$reload;$trigger
pelgrid-common|postinst abort-upgrade|running|running|bin||
pelgrid-common|postinst configure|running|running|bin-users||$group;$reload;$trigger
pelgrid-common|postinst configure|stopped|stopped|bin-users||$group
pelgrid-common|postinst configure 1.0.0-1|running|running|bin-users||$group;$reload;$trigger
pelgrid-common|postinst configure|running|running|bin-shadow||$group_shadow;$reload;$trigger
pelgrid-common|postinst configure|running|running|bin-users|DPKG_ROOT=/srv/target|
pelgrid-common|postinst abort-upgrade|running|running|bin-users||
pelgrid-common|postrm remove|running|running|bin||$reload;$trigger
pelgrid-common|postrm purge|running|running|bin||$reload;$trigger
pelgrid-common|postrm remove|stopped|running|bin||
pelgrid-common|postrm remove|running|running|bin|DPKG_ROOT=/srv/target|
pelgrid-common|postrm remove|running|running|bin|FAKE_STATUS=1|$reload;$trigger
pelgrid-common|postrm upgrade|running|running|bin||
$(for s in "${services[@]}"; do service_cases "$s" "$(comment_of "$s")"; done)
EOF2
finish
