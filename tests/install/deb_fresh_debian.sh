#!/bin/bash
# The whole story of a user on a fresh Debian system: debootstrap a minimal
# root of this machine's release, install the package there with apt (which
# pulls in the dependencies dpkg-shlibdeps wrote and the recommended udev),
# then, as a normal user, start pelgrid-lumistat under Xvfb and wait for its
# window.
#
# The minimal root with the test's own tools (xvfb, xauth, xdotool) is built
# once and kept in CACHE_DIR, together with the downloaded packages; each run
# works on a fresh copy. Everything runs inside private mount and PID
# namespaces, so no mount and no process outlives the test.
# Needs root, debootstrap and this machine's Debian mirror (read from its apt
# sources).
# usage: deb_fresh_debian.sh PACKAGE_DIR CACHE_DIR WORK_DIR HAVE_PROGRAM
set -u
. "$(dirname "$0")/lib.sh"
dir=$1 cache=$2 work=$3 have_program=$4
here=$(cd "$(dirname "$0")" && pwd)
need_root "debootstrap and chroot"
need_tool debootstrap debootstrap
need_tool unshare util-linux
unshare --mount --pid --fork --kill-child true 2>/dev/null ||
    skip "no mount namespace can be made here (inside a chroot whose root is no mount point?)"
deb=$(ls "$dir"/pelgrid-lumistat_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no package in $dir"
[ "$have_program" = 1 ] || skip "this build has no pelgrid-lumistat program to start"

codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || skip "this machine's release has no codename in /etc/os-release"

# The first Debian mirror in this machine's apt sources that serves the
# release (deb822 .sources files or one-line .list files).
host_sources=$(ls /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null)
mirror=$(for f in $host_sources; do
    case "$f" in
        *.sources) awk -v suite="$codename" '
            /^[[:space:]]*$/ { if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ " " suite " ") print uris; types = suites = uris = ""; next }
            /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0 }
            /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
            /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $1 }
            END { if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ " " suite " ") print uris }' "$f" ;;
        *) sed 's/\[[^]]*\]//' "$f" | awk -v suite="$codename" '$1 == "deb" && $3 == suite { print $2 }' ;;
    esac
done | head -n 1)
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

base=$cache/$codename-base
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ ! -f "$base/.complete" ]; then
    echo "building the minimal $codename root (once; kept in $base)"
    rm -rf "$base"
    debootstrap --variant=minbase "$codename" "$base" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
        { tail -n 30 "$cache/debootstrap.log" >&2; fail "debootstrap failed"; }
    # Same Debian sources as this machine (updates and security included).
    for f in $host_sources; do
        if grep -qF "$mirror" "$f" || grep -q 'debian-security' "$f"; then
            mkdir -p "$base$(dirname "$f")"
            cp "$f" "$base$f"
            case "$f" in *.sources) rm -f "$base/etc/apt/sources.list" ;; esac
        fi
    done
    in_root "$base" sh -c 'apt-get update -q && apt-get install -y -q --no-install-recommends xvfb xauth xdotool' \
        >"$cache/tools.log" 2>&1 || { tail -n 30 "$cache/tools.log" >&2; fail "installing the test tools failed"; }
    touch "$base/.complete"
fi

root=$work/root
rm -rf "$work"
mkdir -p "$work"
cp -a "$base" "$root"
exec 9>&-
cp "$deb" "$root/tmp/"
cp "$here/window_appears.sh" "$root/tmp/"
pkg=/tmp/$(basename "$deb")

# As a user would: apt resolves the package's dependencies from the mirror.
in_root "$root" sh -c "apt-get update -q && apt-get install -y -q $pkg" >"$work/apt.log" 2>&1
rc=$?
tail -n 15 "$work/apt.log"
check "apt-get install of the package" test "$rc" -eq 0
check "the package is installed" bash -c \
    '[ "$(chroot "$1" dpkg-query -W -f="\${Status}" pelgrid-lumistat)" = "install ok installed" ]' _ "$root"
check "udev came along as recommended" bash -c \
    '[ "$(chroot "$1" dpkg-query -W -f="\${Status}" udev 2>/dev/null)" = "install ok installed" ]' _ "$root"
check "Qt's Wayland platform came along as recommended" bash -c \
    '[ "$(chroot "$1" dpkg-query -W -f="\${Status}" qt6-wayland 2>/dev/null)" = "install ok installed" ]' _ "$root"
check "the udev rule is in place" bash -c \
    'chroot "$1" dpkg-query -L pelgrid-lumistat | grep -q "/udev/rules.d/60-pelgrid-lumistat.rules$"' _ "$root"

in_root "$root" sh -c 'useradd --create-home --shell /bin/sh lumi &&
    runuser -u lumi -- /tmp/window_appears.sh pelgrid-lumistat "^Pelgrid Lumistat ver 1\.0\$" 60'
check "pelgrid-lumistat shows its window for a normal user" test "$?" -eq 0
# pelgrid-ctl runs with what the package pulled in: it lists no card (there
# is none here) and says so, with its exit status, when asked for a status.
in_root "$root" runuser -u lumi -- pelgrid-ctl list >"$work/ctl-list.out" 2>&1
rc=$?
cat "$work/ctl-list.out"
check "pelgrid-ctl list runs for a normal user (exit $rc)" test "$rc" -eq 0
in_root "$root" runuser -u lumi -- pelgrid-ctl status >"$work/ctl-status.out" 2>&1
rc=$?
cat "$work/ctl-status.out"
check "pelgrid-ctl status without a card exits 69 (is $rc)" test "$rc" -eq 69
# The copy is large; keep it only when something failed, for a look inside.
[ "$failures" -eq 0 ] && rm -rf "$root"
finish
