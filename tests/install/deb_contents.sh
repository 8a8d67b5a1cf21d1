#!/bin/bash
# Checks each built package as dpkg and apt will see it: its file list
# (dpkg-deb -c) against the table below, no file in two packages, its control
# fields (dpkg-deb -f), that its Depends name exactly the packages of the
# libraries its programs load (objdump's NEEDED, resolved to the package
# that holds each library) besides pelgrid-common, the Breaks/Replaces that
# let it take its files over from the single package of 1.0.0-1, and its
# maintainer scripts.
# usage: deb_contents.sh PACKAGE_DIR RULES_DIR APP_ID VERSION ARCH UNIT_DIR SYSUSERS_DIR PACKAGE...
set -u
. "$(dirname "$0")/lib.sh"
dir=$1 rules_dir=$2 id=$3 version=$4 arch=$5 unit_dir=$6 sysusers_dir=$7
shift 7
packages=("$@")
need_tool dpkg-deb dpkg
need_tool dpkg-architecture dpkg-dev
multiarch=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
objdump=objdump
[ "$arch" = "$(dpkg --print-architecture)" ] || objdump=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)-objdump
need_tool "$objdump" "binutils for $arch"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# package | mode | path: every file of every package (directories aside).
doc() { printf '%s|-rw-r--r--|/usr/share/doc/%s/copyright\n%s|-rw-r--r--|/usr/share/doc/%s/changelog.Debian.gz\n' "$1" "$1" "$1" "$1"; }
{
    cat <<TABLE
pelgrid-common|-rw-r--r--|$rules_dir/60-pelgrid-lumistat.rules
pelgrid-common|-rw-r--r--|$rules_dir/61-pelgrid.rules
pelgrid-common|-rw-r--r--|$sysusers_dir/pelgrid.conf
pelgrid-common|-rw-r--r--|/usr/share/metainfo/io.github.pelgrid.Common.metainfo.xml
pelgrid-common|-rw-r--r--|/usr/share/doc/pelgrid-common/README.md
pelgrid-lumistat|-rwxr-xr-x|/usr/bin/pelgrid-lumistat
pelgrid-lumistat|-rw-r--r--|/usr/share/man/man1/pelgrid-lumistat.1.gz
pelgrid-lumistat|-rw-r--r--|/usr/share/applications/$id.desktop
pelgrid-lumistat|-rw-r--r--|/usr/share/metainfo/$id.metainfo.xml
pelgrid-lumistat|-rw-r--r--|/usr/share/icons/hicolor/scalable/apps/$id.svg
pelgrid-ctl|-rwxr-xr-x|/usr/bin/pelgrid-ctl
pelgrid-ctl|-rw-r--r--|/usr/share/man/man1/pelgrid-ctl.1.gz
pelgrid-ctl|-rw-r--r--|/usr/share/bash-completion/completions/pelgrid-ctl
pelgrid-mqtt|-rwxr-xr-x|/usr/bin/pelgrid-mqtt
pelgrid-mqtt|-rw-r--r--|/usr/share/man/man1/pelgrid-mqtt.1.gz
pelgrid-mqtt|-rw-r--r--|$unit_dir/pelgrid-mqtt.service
pelgrid-mqtt|-rw-r--r--|$sysusers_dir/pelgrid-mqtt.conf
pelgrid-mqtt|-rw-r--r--|/etc/pelgrid-mqtt.conf
pelgrid-dmx|-rwxr-xr-x|/usr/bin/pelgrid-dmx
pelgrid-dmx|-rw-r--r--|/usr/share/man/man1/pelgrid-dmx.1.gz
pelgrid-dmx|-rw-r--r--|$unit_dir/pelgrid-dmx.service
pelgrid-dmx|-rw-r--r--|$sysusers_dir/pelgrid-dmx.conf
pelgrid-dmx|-rw-r--r--|/etc/pelgrid-dmx.conf
TABLE
    for s in 16 22 24 32 48 64 128 256; do
        echo "pelgrid-lumistat|-rw-r--r--|/usr/share/icons/hicolor/${s}x${s}/apps/$id.png"
    done
    for p in pelgrid-common pelgrid-lumistat pelgrid-ctl pelgrid-mqtt pelgrid-dmx; do doc "$p"; done
} >"$tmp/table"

# package | Recommends (each) | maintainer scripts | takes files over from the single package of 1.0.0-1
cat >"$tmp/fields" <<'TABLE'
pelgrid-common|udev|postinst postrm|yes
pelgrid-lumistat|qt6-wayland||no
pelgrid-ctl|||yes
pelgrid-mqtt||postinst postrm conffiles|yes
pelgrid-dmx||postinst postrm conffiles|no
TABLE

: >"$tmp/all-files"
summaries=()
for pkg in "${packages[@]}"; do
    echo "--- $pkg"
    deb=$(deb_of "$dir" "$pkg") || { count_failure "no package $pkg in $dir"; continue; }
    grep -q "^$pkg|" "$tmp/table" || { count_failure "no file table for $pkg in this test"; continue; }
    want_arch=$arch
    [ "$pkg" = pelgrid-common ] && want_arch=all

    # --- files: exactly those of the table, root's, not world-writable
    dpkg-deb -c "$deb" >"$tmp/list" || { count_failure "dpkg-deb -c $deb failed"; continue; }
    # perms owner size date time path
    awk '{ p = $6; sub(/^\.\//, "/", p); print $1, $2, p }' "$tmp/list" >"$tmp/entries"
    grep -v '^d' "$tmp/entries" | awk '{ print $1 "|" $3 }' | sort >"$tmp/files"
    grep "^$pkg|" "$tmp/table" | cut -d'|' -f2- | sort >"$tmp/want"
    check "$pkg holds the files of the table" cmp -s "$tmp/files" "$tmp/want"
    cmp -s "$tmp/files" "$tmp/want" || diff "$tmp/want" "$tmp/files" | sed -n 's/^</  missing:/p; s/^>/  not in the table:/p'
    while read -r mode owner path; do
        [ "$owner" = root/root ] || count_failure "$path is owned by $owner"
        case "$mode" in ?????????w?) count_failure "$path is world-writable" ;; esac
    done <"$tmp/entries"
    cut -d'|' -f2 "$tmp/files" | sed "s|^|$pkg |" >>"$tmp/all-files"
    check "$pkg: installing does not enable a service" bash -c '! grep -q "\.wants/" "$1"' _ "$tmp/entries"

    # --- control fields
    field() { dpkg-deb -f "$deb" "$1"; }
    own_version=$(field Version)
    check "$pkg: Package" test "$(field Package)" = "$pkg"
    check "$pkg: Version $own_version is $version-N" bash -c '[[ "$1" =~ ^$2-[0-9]+$ ]]' _ "$own_version" "$version"
    check "$pkg: Architecture $(field Architecture) is $want_arch" test "$(field Architecture)" = "$want_arch"
    check "$pkg: Source pelgrid-lumistat" test "$(field Source)" = pelgrid-lumistat
    check "$pkg: Section utils" test "$(field Section)" = utils
    check "$pkg: Priority optional" test "$(field Priority)" = optional
    check "$pkg: Maintainer has a name and an address ($(field Maintainer))" \
        bash -c '[[ "$1" =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]]' _ "$(field Maintainer)"
    check "$pkg: Description has a summary and a long text" \
        bash -c '[ "$(printf "%s\n" "$1" | wc -l)" -ge 2 ] && [ -n "$(printf "%s\n" "$1" | head -n 1)" ]' _ "$(field Description)"
    summaries+=("$(field Description | head -n 1)")
    check "$pkg: Homepage" test -n "$(field Homepage)"
    IFS='|' read -r _ recommends scripts takes_over < <(grep "^$pkg|" "$tmp/fields")
    for p in $recommends; do
        check "$pkg: Recommends $p" bash -c '[[ ", $1," == *", $2,"* ]]' _ "$(field Recommends)" "$p"
    done

    # --- Depends: pelgrid-common of the same version, and the packages of
    # the libraries the programs load, nothing else
    depends=$(field Depends)
    echo "Depends: $depends"
    tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//; /^$/d' | sort -u >"$tmp/depends"
    if [ "$pkg" != pelgrid-common ]; then
        check "$pkg: Depends on pelgrid-common (= $own_version)" \
            bash -c '[[ ", $1," == *", pelgrid-common (= $2),"* ]]' _ "$depends" "$own_version"
    fi
    rm -rf "$tmp/x"
    dpkg-deb -x "$deb" "$tmp/x"
    : >"$tmp/needed"
    while IFS= read -r elf; do
        "$objdump" -p "$elf" | awk '$1 == "NEEDED" { print $2 }' >>"$tmp/needed"
    done < <(find "$tmp/x" -type f -perm -u+x -exec sh -c 'head -c 4 "$1" | grep -q "ELF"' _ {} \; -print)
    : >"$tmp/lib-packages"
    for soname in $(sort -u "$tmp/needed"); do
        lib=
        for d in /lib/$multiarch /usr/lib/$multiarch /lib /usr/lib; do
            [ -e "$d/$soname" ] && { lib=$d/$soname; break; }
        done
        [ -n "$lib" ] || { count_failure "$pkg: $soname not found on this machine"; continue; }
        owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(readlink -f "$lib")" 2>/dev/null)
        [ -n "$owner" ] || { count_failure "$pkg: no package holds $lib"; continue; }
        echo "${owner%%:*}" >>"$tmp/lib-packages"
    done
    sort -u "$tmp/lib-packages" -o "$tmp/lib-packages"
    echo "pelgrid-common" >>"$tmp/lib-packages"
    [ "$pkg" = pelgrid-common ] && : >"$tmp/lib-packages"
    sort -u "$tmp/lib-packages" -o "$tmp/lib-packages"
    check "$pkg: Depends are pelgrid-common and the libraries' packages ($(echo $(cat "$tmp/lib-packages")))" \
        cmp -s "$tmp/depends" "$tmp/lib-packages"
    if [ "$pkg" != pelgrid-lumistat ]; then
        for gui in libqt6gui6 libqt6widgets6; do
            check "$pkg: does not depend on $gui" bash -c '! grep -qx "$1" "$2"' _ "$gui" "$tmp/depends"
        done
    fi

    # --- taking the files over from the single package of 1.0.0-1: the
    # packages that hold its files (but the panel's own, which is its next
    # version) break and replace the panel's package older than the split
    for f in Breaks Replaces; do
        value=$(field "$f")
        if [ "$takes_over" != yes ]; then
            check "$pkg: no $f" test -z "$value"
            continue
        fi
        check "$pkg: $f pelgrid-lumistat (<< V) ($value)" bash -c '[[ "$1" =~ ^pelgrid-lumistat\ \(\<\<\ [^\)]+\)$ ]]' _ "$value"
        v=$(sed -n 's/^pelgrid-lumistat (<< \(.*\))$/\1/p' <<<"$value")
        check "$pkg: $f covers 1.0.0-1 and not $own_version" \
            bash -c 'dpkg --compare-versions 1.0.0-1 lt "$1" && dpkg --compare-versions "$1" le "$2"' _ "$v" "$own_version"
    done

    # --- maintainer scripts
    rm -rf "$tmp/control"
    dpkg-deb -e "$deb" "$tmp/control" || { count_failure "dpkg-deb -e $deb failed"; continue; }
    have=$(cd "$tmp/control" && ls | grep -vx -e control -e md5sums | sort | tr '\n' ' ')
    check "$pkg: maintainer scripts and conffiles: '${scripts}' (has '${have% }')" \
        test "$(tr ' ' '\n' <<<"$scripts" | sed '/^$/d' | sort | tr '\n' ' ')" = "$have"
    for s in postinst postrm; do
        [ -f "$tmp/control/$s" ] || continue
        check "$pkg: $s is executable" test -x "$tmp/control/$s"
        check "$pkg: $s is valid sh" sh -n "$tmp/control/$s"
    done
    check "$pkg: md5sums are listed" test -s "$tmp/control/md5sums"
    if [ "$pkg" = pelgrid-mqtt ] || [ "$pkg" = pelgrid-dmx ]; then
        check "$pkg: the configuration is a conffile" grep -qxF "/etc/$pkg.conf" "$tmp/control/conffiles"
    fi
done

# No path in two packages: dpkg would refuse to install the second.
dups=$(awk '{ print $2 }' "$tmp/all-files" | sort | uniq -d)
check "no file is in two packages${dups:+: $dups}" test -z "$dups"
dup_summaries=$(printf '%s\n' "${summaries[@]}" | sort | uniq -d)
check "every package has a summary of its own${dup_summaries:+: $dup_summaries}" test -z "$dup_summaries"
finish
