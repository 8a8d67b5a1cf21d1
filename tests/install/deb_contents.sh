#!/bin/bash
# Checks the built package's file list (dpkg-deb -c), control fields
# (dpkg-deb -f) and maintainer scripts, as dpkg and apt will see them.
# usage: deb_contents.sh PACKAGE_DIR RULES_DIR APP_ID VERSION HAVE_PROGRAM UNIT_DIR
set -u
. "$(dirname "$0")/lib.sh"
dir=$1 rules_dir=$2 id=$3 version=$4 have_program=$5 unit_dir=$6
need_tool dpkg-deb dpkg
deb=$(ls "$dir"/pelgrid-lumistat_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no package in $dir"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# --- files: path, mode, owner
dpkg-deb -c "$deb" >"$tmp/list" || fail "dpkg-deb -c failed"
# perms owner size date time path
awk '{ p = $6; sub(/^\.\//, "/", p); print $1, $2, p }' "$tmp/list" >"$tmp/files"

expect_file() { # MODE PATH
    check "$2 ($1)" grep -qxF -- "$1 root/root $2" "$tmp/files"
}
expect_file -rw-r--r-- "$rules_dir/60-pelgrid-lumistat.rules"
expect_file -rw-r--r-- "/usr/share/applications/$id.desktop"
expect_file -rw-r--r-- "/usr/share/metainfo/$id.metainfo.xml"
expect_file -rw-r--r-- "/usr/share/icons/hicolor/scalable/apps/$id.svg"
for s in 16 22 24 32 48 64 128 256; do
    expect_file -rw-r--r-- "/usr/share/icons/hicolor/${s}x${s}/apps/$id.png"
done
expect_file -rw-r--r-- /usr/share/doc/pelgrid-lumistat/copyright
expect_file -rw-r--r-- /usr/share/doc/pelgrid-lumistat/README.md
if [ "$have_program" = 1 ]; then
    expect_file -rwxr-xr-x /usr/bin/pelgrid-lumistat
    expect_file -rwxr-xr-x /usr/bin/pelgrid-ctl
    expect_file -rw-r--r-- /usr/share/man/man1/pelgrid-ctl.1.gz
    expect_file -rw-r--r-- /usr/share/bash-completion/completions/pelgrid-ctl
    expect_file -rwxr-xr-x /usr/bin/pelgrid-mqtt
    expect_file -rw-r--r-- /usr/share/man/man1/pelgrid-mqtt.1.gz
    expect_file -rw-r--r-- "$rules_dir/61-pelgrid-mqtt.rules"
    expect_file -rw-r--r-- "$unit_dir/pelgrid-mqtt.service"
    expect_file -rw-r--r-- /usr/lib/sysusers.d/pelgrid-mqtt.conf
    expect_file -rw-r--r-- /etc/pelgrid-mqtt.conf
fi
# Installing must not enable the service: no symlink into a .wants directory.
check "the service is not enabled by the package" bash -c '! grep -q "\.wants/" "$1"' _ "$tmp/files"
while read -r mode owner path; do
    [ "$owner" = root/root ] || count_failure "$path is owned by $owner"
    case "$path" in
        /usr/local/* | /usr/include/* | *.a | /tmp/* | /home/* | /root/* | /opt/*)
            count_failure "does not belong in the package: $path" ;;
        /usr/* | "$rules_dir"/* | /lib/ | /lib/udev/ | "$rules_dir"/ | /) ;;
        "$unit_dir"/* | "$unit_dir"/ | /lib/systemd/ | /etc/ | /etc/pelgrid-mqtt.conf) ;;
        *) count_failure "outside /usr and the udev rules: $path" ;;
    esac
    case "$mode" in ?????????w?) count_failure "$path is world-writable" ;; esac
done <"$tmp/files"

# --- control fields
field() { dpkg-deb -f "$deb" "$1"; }
check "Package" test "$(field Package)" = pelgrid-lumistat
check "Version $(field Version) is $version-N" bash -c '[[ "$1" =~ ^$2-[0-9]+$ ]]' _ "$(field Version)" "$version"
check "Architecture is $(dpkg --print-architecture)" test "$(field Architecture)" = "$(dpkg --print-architecture)"
check "Section utils" test "$(field Section)" = utils
check "Priority optional" test "$(field Priority)" = optional
check "Maintainer has a name and an address ($(field Maintainer))" \
    bash -c '[[ "$1" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]]' _ "$(field Maintainer)"
check "Description has a summary and a long text" \
    bash -c '[ "$(printf "%s\n" "$1" | wc -l)" -ge 2 ] && [ -n "$(printf "%s\n" "$1" | head -n 1)" ]' _ "$(field Description)"
check "Homepage" test -n "$(field Homepage)"
for p in udev qt6-wayland; do
    check "Recommends $p" bash -c '[[ ", $1," == *", $2,"* ]]' _ "$(field Recommends)" "$p"
done
depends=$(field Depends)
echo "Depends: $depends"
if [ "$have_program" = 1 ]; then
    # Found by dpkg-shlibdeps from the program's own libraries.
    for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 libudev1 libmosquitto1; do
        check "Depends on $lib with a version" bash -c '[[ ", $1" =~ ,\ "$2"\ \(\>=\ [^\)]+\) ]]' _ "$depends" "$lib"
    done
fi

# --- maintainer scripts
dpkg-deb -e "$deb" "$tmp/control" || fail "dpkg-deb -e failed"
for s in postinst postrm; do
    check "$s is present and executable" test -x "$tmp/control/$s"
    check "$s is valid sh" sh -n "$tmp/control/$s"
done
check "md5sums are listed" test -s "$tmp/control/md5sums"
if [ "$have_program" = 1 ]; then
    check "the configuration is a conffile" grep -qxF /etc/pelgrid-mqtt.conf "$tmp/control/conffiles"
fi
finish
