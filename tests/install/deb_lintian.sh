#!/bin/bash
# lintian, Debian's package checker, on every built package: no error and
# no warning (informational and pedantic notes are printed, not counted).
# To show that a finding is caught, a copy of pelgrid-common rebuilt without
# its changelog must draw one.
# usage: deb_lintian.sh PACKAGE_DIR PACKAGE...
set -u
. "$(dirname "$0")/lib.sh"
dir=$1
shift
need_tool lintian lintian
need_tool dpkg-deb dpkg
debs=()
for p in "$@"; do
    deb=$(deb_of "$dir" "$p") || fail "no package $p in $dir"
    debs+=("$deb")
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# lintian DEB...: prints its E: and W: lines; returns 2 when lintian itself failed.
findings() {
    # --fail-on none: a non-zero status is lintian's own failure.
    lintian --display-info --pedantic --fail-on none "$@" >"$tmp/out" 2>"$tmp/err" ||
        { cat "$tmp/err" >&2; return 2; }
    grep -E '^(I|P|X|O):' "$tmp/out" | sed 's/^/  (note) /'
    grep -E '^(E|W):' "$tmp/out" >"$tmp/found" || true
    cat "$tmp/found"
}
findings "${debs[@]}"
[ $? -ne 2 ] || fail "lintian did not run"
check "lintian: no errors or warnings on ${#debs[@]} packages" test ! -s "$tmp/found"

common=$(deb_of "$dir" pelgrid-common) || fail "no pelgrid-common in $dir"
mkdir "$tmp/broken"
dpkg-deb -R "$common" "$tmp/broken/root"
rm "$tmp/broken/root/usr/share/doc/pelgrid-common/changelog.Debian.gz"
sed -i '/changelog.Debian.gz/d' "$tmp/broken/root/DEBIAN/md5sums"
dpkg-deb --root-owner-group -b "$tmp/broken/root" "$tmp/broken/pelgrid-common.deb" >/dev/null ||
    fail "could not rebuild the broken copy"
findings "$tmp/broken/pelgrid-common.deb" >/dev/null
[ $? -ne 2 ] || fail "lintian did not run on the broken copy"
check "lintian finds the missing changelog in a broken copy" grep -q 'no-changelog' "$tmp/found"
finish
