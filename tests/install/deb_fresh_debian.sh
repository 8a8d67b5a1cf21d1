#!/bin/bash
# The story of a user on a fresh Debian system, for each package alone, for
# all of them together and for an upgrade from the single package of
# 1.0.0-1: debootstrap a minimal root of this machine's release, serve the
# built packages from a local apt repository there, and let apt install them
# as it would from a published one (pulling in pelgrid-common, the
# libraries dpkg-shlibdeps named, and the recommended packages). Then check
# what a user of that package sees: the bridge and the tool alone bring no
# graphical library (no Qt GUI or Widgets, no X11 or Wayland library); the
# panel shows its window for a normal user under Xvfb; pelgrid-ctl runs for a
# normal user; the services' users are in the group pelgrid. The upgrade
# keeps the administrator's changes to /etc/pelgrid-mqtt.conf (as an
# unattended upgrade does, the new packaged file beside it) and leaves no
# file of the old package behind.
#
# Two roots are built once and kept in CACHE_DIR with the downloaded
# packages: the minimal one, and one with the test's own X tools (xvfb,
# xauth, xdotool) for the panel, which would bring X libraries of their own.
# Each scenario works on a fresh copy. Everything runs inside private mount
# and PID namespaces, so no mount and no process outlives the test.
# Needs root, debootstrap and this machine's Debian mirror (read from its apt
# sources).
# usage: deb_fresh_debian.sh PACKAGE_DIR CACHE_DIR WORK_DIR ARCH SINGLE_PACKAGE_DIR PACKAGE...
set -u
. "$(dirname "$0")/lib.sh"
dir=$1 cache=$2 work=$3 arch=$4 single_dir=$5
shift 5
packages=("$@")
here=$(cd "$(dirname "$0")" && pwd)
need_root "debootstrap and chroot"
need_tool debootstrap debootstrap
need_tool unshare util-linux
need_tool dpkg-scanpackages dpkg-dev
[ "$arch" = "$(dpkg --print-architecture)" ] ||
    skip "the packages are for $arch; the fresh root is of this machine's architecture"
unshare --mount --pid --fork --kill-child true 2>/dev/null ||
    skip "no mount namespace can be made here (inside a chroot whose root is no mount point?)"
for p in "${packages[@]}"; do
    deb_of "$dir" "$p" >/dev/null || fail "no package $p in $dir"
done

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || skip "this machine's release has no codename in /etc/os-release"

host_sources=$(debian_host_sources)
mirror=$(debian_mirror "$codename")
[ -n "$mirror" ] || skip "no apt source for $codename found on this machine"
echo "release $codename from $mirror"

in_root() { # ROOT COMMAND...: runs COMMAND chrooted, with /dev, /proc and /sys
    local r=$1
    shift
    cp /etc/resolv.conf "$r/etc/resolv.conf"
    unshare --mount --pid --fork --kill-child bash -c '
        set -e
        r=$1; shift
        mount --rbind /dev "$r/dev"
        mount -t proc proc "$r/proc"
        mount --rbind /sys "$r/sys"
        mkdir -p "$r/var/cache/apt/archives" "$CACHE_ARCHIVES"
        mount --bind "$CACHE_ARCHIVES" "$r/var/cache/apt/archives"
        exec chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin \
            DEBIAN_FRONTEND=noninteractive LANG=C.UTF-8 HOME=/root "$@"' _ "$r" "$@"
}
export CACHE_ARCHIVES=$cache/archives

# build_root NAME [PACKAGE...]: $cache/$codename-$arch-NAME, built once: the
# minimal root, or a copy of it with PACKAGE... installed.
build_root() {
    local name=$1 r=$cache/$codename-$arch-$1
    shift
    [ -f "$r/.complete" ] && return 0
    echo "building the $name $codename root (once; kept in $r)"
    rm -rf "$r"
    if [ "$#" -eq 0 ]; then
        debootstrap --variant=minbase "$codename" "$r" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
            { tail -n 30 "$cache/debootstrap.log" >&2; fail "debootstrap failed"; }
        # Same Debian sources as this machine (updates and security included).
        for f in $host_sources; do
            if grep -qF "$mirror" "$f" || grep -q 'debian-security' "$f"; then
                mkdir -p "$r$(dirname "$f")"
                cp "$f" "$r$f"
                case "$f" in *.sources) rm -f "$r/etc/apt/sources.list" ;; esac
            fi
        done
    else
        cp -a "$cache/$codename-$arch-minimal" "$r"
        rm -f "$r/.complete"
        in_root "$r" sh -c "apt-get update -q && apt-get install -y -q --no-install-recommends $*" \
            >"$cache/$name.log" 2>&1 || { tail -n 30 "$cache/$name.log" >&2; fail "installing $* failed"; }
    fi
    touch "$r/.complete"
}
# The lock is held to the end: every scenario's apt shares the downloaded
# packages in the cache (and its lock), also with a run of another build.
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
build_root minimal
build_root desktop xvfb xauth xdotool

# The built packages as a local apt repository, as a published one would
# serve them.
rm -rf "$work"
mkdir -p "$work/repo"
for p in "${packages[@]}"; do cp "$(deb_of "$dir" "$p")" "$work/repo/"; done
(cd "$work/repo" && dpkg-scanpackages -m . >Packages 2>"$work/scan.log") ||
    { cat "$work/scan.log" >&2; fail "dpkg-scanpackages failed"; }
chmod -R a+rX "$work/repo"

# What no headless package may bring: Qt's GUI and widgets, X11, Wayland, GL.
gui_pattern='^(libqt6gui6|libqt6widgets6|libx11-6|libxcb1|libxcb-.*|libwayland-.*|libxkbcommon0|libxkbcommon-x11-0|libgl1|libegl1|libgles2|libgbm1|libdrm2|libvulkan1|x11-common)$'

# Scenario checks, each run on the root $root after the installation.
installed() { # PACKAGE...
    local p
    for p in "$@"; do
        check "$scenario: $p is installed" bash -c \
            '[ "$(chroot "$1" dpkg-query -W -f="\${Status}" "$2" 2>/dev/null)" = "install ok installed" ]' _ "$root" "$p"
    done
}
gui_found() {
    chroot "$root" dpkg-query -W -f='${Package} ${Status}\n' | awk '$4 == "installed" { print $1 }' | grep -E "$gui_pattern"
}
no_gui() {
    local found
    found=$(gui_found)
    check "$scenario: no graphical library came along${found:+: $(echo $found)}" test -z "$found"
}
group_and_rules() {
    check "$scenario: the group pelgrid exists" chroot "$root" getent group pelgrid
    for rule in 60-pelgrid-lumistat.rules 61-pelgrid.rules; do
        check "$scenario: $rule is in place" bash -c \
            'chroot "$1" dpkg-query -L pelgrid-common | grep -q "/udev/rules.d/$2\$"' _ "$root" "$rule"
    done
}
service_user() { # SERVICE: its user is in the group pelgrid, and it runs
    check "$scenario: the user $1 is in the group pelgrid ($(chroot "$root" id -nG "$1" 2>&1))" \
        bash -c '[[ " $(chroot "$1" id -nG "$2") " == *" pelgrid "* ]]' _ "$root" "$1"
    check "$scenario: $1 runs" bash -c \
        '[[ "$(chroot "$1" "$2" --version)" == "$2 "* ]]' _ "$root" "$1"
}
mqtt_user() { service_user pelgrid-mqtt; }
as_user() { # COMMAND...: as the normal user lumi (made on first use)
    in_root "$root" sh -c 'id lumi >/dev/null 2>&1 || useradd --create-home --shell /bin/sh lumi
        exec runuser -u lumi -- "$@"' _ "$@"
}
ctl_runs() {
    # It lists no card (there is none here) and says so, with its exit
    # status, when asked for a status.
    as_user pelgrid-ctl list >"$work/$scenario-list.out" 2>&1
    local rc=$?
    check "$scenario: pelgrid-ctl list runs for a normal user (exit $rc)" test "$rc" -eq 0
    as_user pelgrid-ctl status >"$work/$scenario-status.out" 2>&1
    rc=$?
    check "$scenario: pelgrid-ctl status without a card exits 69 (is $rc)" test "$rc" -eq 69
    [ "$rc" -eq 69 ] || cat "$work/$scenario-list.out" "$work/$scenario-status.out"
}
window() {
    cp "$here/window_appears.sh" "$root/tmp/"
    as_user /tmp/window_appears.sh pelgrid-lumistat '^Pelgrid Lumistat ver 1\.0$' 60
    check "$scenario: pelgrid-lumistat shows its window for a normal user" test "$?" -eq 0
}

# apt_in_root COMMAND: an apt-get command in $root, logged; its status. The
# downloaded packages are shared by every run on the machine (and apt locks
# them): this run holds the cache's lock (fd 9) from the start to the end.
apt_in_root() {
    echo "+ $*" >>"$work/$scenario-apt.log"
    in_root "$root" sh -c "$*" >>"$work/$scenario-apt.log" 2>&1 </dev/null
}
use_repo() {
    mkdir -p "$root/tmp/repo"
    cp -a "$work/repo/." "$root/tmp/repo/"
    echo "deb [trusted=yes] file:/tmp/repo ./" >"$root/etc/apt/sources.list.d/pelgrid.list"
}

run_scenario() { # NAME ROOT PACKAGE...
    scenario=$1
    local base=$cache/$codename-$arch-$2
    shift 2
    echo "--- $scenario: apt-get install $*"
    root=$work/$scenario
    cp -a "$base" "$root"
    use_repo
    apt_in_root "apt-get update -q && apt-get install -y -q $*"
    local rc=$?
    tail -n 5 "$work/$scenario-apt.log"
    check "$scenario: apt-get install $* (exit $rc)" test "$rc" -eq 0
}
finish_scenario() {
    # The copy is large; keep it only when something failed, for a look inside.
    [ "$failures" -eq 0 ] && rm -rf "$root"
}

have() { [[ " ${packages[*]} " == *" $1 "* ]]; }

run_scenario common minimal pelgrid-common
installed pelgrid-common udev
no_gui
group_and_rules
finish_scenario

if have pelgrid-ctl; then
    run_scenario ctl minimal pelgrid-ctl
    installed pelgrid-ctl pelgrid-common
    no_gui
    ctl_runs
    finish_scenario
fi

if have pelgrid-mqtt; then
    run_scenario mqtt minimal pelgrid-mqtt
    installed pelgrid-mqtt pelgrid-common
    no_gui
    group_and_rules
    mqtt_user
    finish_scenario
fi

if have pelgrid-dmx; then
    run_scenario dmx minimal pelgrid-dmx
    installed pelgrid-dmx pelgrid-common
    no_gui
    group_and_rules
    service_user pelgrid-dmx
    finish_scenario
fi

if have pelgrid-lumistat; then
    # udev, Qt's Wayland platform and pelgrid-ctl come along as recommended.
    run_scenario lumistat desktop pelgrid-lumistat
    installed pelgrid-lumistat pelgrid-common libqt6gui6 libqt6widgets6 udev qt6-wayland pelgrid-ctl
    check "lumistat: the check for graphical libraries finds the panel's" test -n "$(gui_found)"
    window
    finish_scenario
fi

run_scenario all desktop "${packages[@]}"
installed "${packages[@]}"
group_and_rules
have pelgrid-lumistat && window
have pelgrid-ctl && ctl_runs
have pelgrid-mqtt && mqtt_user
have pelgrid-dmx && service_user pelgrid-dmx
finish_scenario

# --- the upgrade: the single package of 1.0.0-1, its configuration changed
# by the administrator, then the split packages from the repository.
old=$(deb_of "$single_dir" pelgrid-lumistat) || fail "no single package in $single_dir"
scenario=upgrade
root=$work/upgrade
echo "--- upgrade from $(basename "$old")"
cp -a "$cache/$codename-$arch-minimal" "$root"
cp "$old" "$root/tmp/"
apt_in_root "apt-get update -q && apt-get install -y -q /tmp/$(basename "$old")"
check "upgrade: the single package installs" test "$?" -eq 0
sed -i 's|^broker = .*|broker = mqtt://broker.example:1883|' "$root/etc/pelgrid-mqtt.conf"
echo "# changed by the administrator" >>"$root/etc/pelgrid-mqtt.conf"
cp "$root/etc/pelgrid-mqtt.conf" "$work/upgrade-conf.want"
use_repo
upgrade_to=(pelgrid-lumistat)
have pelgrid-ctl && upgrade_to+=(pelgrid-ctl)
have pelgrid-mqtt && upgrade_to+=(pelgrid-mqtt)
# As an unattended upgrade does: a conffile the administrator changed is
# kept, the packaged one put beside it, without a question.
apt_in_root "apt-get update -q && apt-get install -y -q -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold ${upgrade_to[*]}"
rc=$?
tail -n 15 "$work/upgrade-apt.log"
check "upgrade: apt-get install ${upgrade_to[*]} (exit $rc)" test "$rc" -eq 0
new_version=$(dpkg-deb -f "$(deb_of "$dir" pelgrid-lumistat)" Version)
for p in "${upgrade_to[@]}" pelgrid-common; do
    check "upgrade: $p is at $new_version" bash -c \
        '[ "$(chroot "$1" dpkg-query -W -f="\${Status} \${Version}" "$2")" = "install ok installed $3" ]' _ "$root" "$p" "$new_version"
done
audit=$(chroot "$root" dpkg --audit 2>&1)
check "upgrade: dpkg --audit finds nothing${audit:+: $audit}" test -z "$audit"
check "upgrade: the old group rule is gone" test ! -e "$root/lib/udev/rules.d/61-pelgrid-mqtt.rules"
group_and_rules
if have pelgrid-mqtt; then
    check "upgrade: the administrator's configuration is kept" cmp -s "$work/upgrade-conf.want" "$root/etc/pelgrid-mqtt.conf"
    # dpkg knew the file as the old package's conffile, changed since: when
    # the new one differs from the old one it is put beside it, else nothing.
    conf_of() { dpkg-deb --fsys-tarfile "$1" | tar -xO ./etc/pelgrid-mqtt.conf; }
    conf_of "$(deb_of "$dir" pelgrid-mqtt)" >"$work/upgrade-conf.new"
    if conf_of "$old" | cmp -s - "$work/upgrade-conf.new"; then
        check "upgrade: the packaged configuration is unchanged, so nothing is put beside it" \
            test ! -e "$root/etc/pelgrid-mqtt.conf.dpkg-dist"
    else
        check "upgrade: the new packaged configuration is beside it (.dpkg-dist)" \
            cmp -s "$work/upgrade-conf.new" "$root/etc/pelgrid-mqtt.conf.dpkg-dist"
    fi
    check "upgrade: pelgrid-mqtt owns the configuration" bash -c \
        '[ "$(chroot "$1" dpkg-query -S /etc/pelgrid-mqtt.conf)" = "pelgrid-mqtt: /etc/pelgrid-mqtt.conf" ]' _ "$root"
    mqtt_user
fi
have pelgrid-ctl && ctl_runs
finish_scenario
finish
