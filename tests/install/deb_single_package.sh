#!/bin/bash
# The single Debian package of 1.0.0-1 (the panel, pelgrid-ctl and
# pelgrid-mqtt in one), which the upgrade test installs first: built from
# COMMIT of this repository's history (git archive, a release build without
# tests) and kept in CACHE_DIR/<full commit>/<arch>, so that a machine
# builds it once. Copied into OUT_DIR.
# usage: deb_single_package.sh SOURCE_DIR COMMIT CACHE_DIR ARCH OUT_DIR
set -u
. "$(dirname "$0")/lib.sh"
src=$1 commit=$2 cache=$3 arch=$4 out=$5
need_tool git git
need_tool dpkg-shlibdeps dpkg-dev
[ "$arch" = "$(dpkg --print-architecture)" ] ||
    skip "the single package is built for this machine's architecture only, not $arch"
full=$(git -C "$src" rev-parse --verify --quiet "$commit^{commit}") ||
    skip "commit $commit is not in the history of $src (a shallow clone?)"
kept=$cache/$full/$arch
mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
if [ ! -f "$kept/.complete" ]; then
    echo "building the single package from $full (once; kept in $kept)"
    work=$(mktemp -d "$cache/build.XXXXXX")
    mkdir "$work/src"
    git -C "$src" archive "$full" | tar -x -C "$work/src" || fail "git archive $full failed"
    launcher=()
    command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
    {
        cmake -S "$work/src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
            -DLUMISTAT_BUILD_TESTS=OFF -DLUMISTAT_BUILD_BENCH=OFF "${launcher[@]}" &&
            cmake --build "$work/build" &&
            rm -rf "$kept" && mkdir -p "$kept" &&
            (cd "$work/build" && cpack -G DEB -B "$kept")
    } >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "building $full failed"; }
    rm -rf "$kept/_CPack_Packages"
    rm -rf "$work"
    touch "$kept/.complete"
fi
exec 9>&-
rm -rf "$out"
mkdir -p "$out"
cp "$kept"/*.deb "$out/"
deb=$(deb_of "$out" pelgrid-lumistat) || fail "no pelgrid-lumistat package built from $full"
check "the single package is pelgrid-lumistat 1.0.0-1 ($(dpkg-deb -f "$deb" Version))" \
    test "$(dpkg-deb -f "$deb" Version)" = 1.0.0-1
check "it holds pelgrid-mqtt" bash -c 'dpkg-deb -c "$1" | grep -q "/usr/bin/pelgrid-mqtt$"' _ "$deb"
finish
