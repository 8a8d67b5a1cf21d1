#!/bin/bash
# Builds the Debian package with CPack into a fresh directory; the deb_*
# tests use it.
# usage: deb_build.sh BUILD_DIR PACKAGE_DIR
set -u
. "$(dirname "$0")/lib.sh"
build=$1 out=$2
need_tool dpkg-shlibdeps dpkg-dev
need_tool dpkg-deb dpkg
[ -f "$build/CPackConfig.cmake" ] || fail "$build/CPackConfig.cmake is missing: is packaging/CPack.cmake included?"
rm -rf "$out"
mkdir -p "$out"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$out/cpack.log" 2>&1 ||
    { cat "$out/cpack.log" >&2; fail "cpack -G DEB failed"; }
debs=("$out"/pelgrid-lumistat_*.deb)
check "cpack made one package (made: ${debs[*]##*/})" test "${#debs[@]}" -eq 1 -a -f "${debs[0]}"
finish
