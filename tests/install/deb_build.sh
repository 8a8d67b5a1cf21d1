#!/bin/bash
# Builds the Debian packages with CPack into a fresh directory; the deb_*
# tests use them. Exactly one file per package is expected: PACKAGE_VERSION_all.deb
# for pelgrid-common, PACKAGE_VERSION_ARCH.deb for each program's.
# usage: deb_build.sh BUILD_DIR PACKAGE_DIR ARCH PACKAGE...
set -u
. "$(dirname "$0")/lib.sh"
build=$1 out=$2 arch=$3
shift 3
need_tool dpkg-shlibdeps dpkg-dev
need_tool dpkg-deb dpkg
[ -f "$build/CPackConfig.cmake" ] || fail "$build/CPackConfig.cmake is missing: is packaging/CPack.cmake included?"
rm -rf "$out"
mkdir -p "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log" >&2; fail "cpack -G DEB failed"; }
expected=()
for p in "$@"; do
    a=$arch
    [ "$p" = pelgrid-common ] && a=all
    expected+=("$(deb_file_of "$out" "$p" "$a")")
done
made=$(cd "$out" && ls -1 *.deb 2>/dev/null | sort)
want=$(printf '%s\n' "${expected[@]##*/}" | sort)
check "cpack made the packages: $(echo $want)" test "$made" = "$want"
[ "$made" = "$want" ] || echo "made: $(echo $made)"
finish
