#!/usr/bin/env bash
# Cross-builds Qt's base module (the Qt Debian ships, from Debian's own source
# package) for 64-bit Windows with MinGW, once, and prints the prefix it is
# installed in. The prefix is kept outside any build tree, keyed by the Qt
# version and the configure options below, so a later run with the same key
# only prints it.
#
#   scripts/build-qt-windows.sh            build if needed, print the prefix
#   LUMISTAT_QT_WINDOWS_CACHE=DIR          where prefixes are kept
#                                          (default ~/.cache/pelgrid-lumistat)
#   LUMISTAT_QT_WINDOWS_JOBS=N             parallel jobs (default: nproc)
#
# Needs qt6-base-dev and qt6-base-dev-tools (the host's moc, rcc, uic),
# g++-mingw-w64-x86-64-posix, cmake, ninja and dpkg-dev (dpkg-source): the
# test command's setup installs them.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
toolchain=$here/cmake/mingw-w64-x86_64.cmake

# This machine's own Qt (a foreign architecture's, installed for a cross-build,
# is listed as well without the architecture).
qt_version=$(dpkg-query -W -f='${Version}' "qt6-base-dev:$(dpkg --print-architecture)")  # e.g. 6.4.2+dfsg-10
options=(
  -DBUILD_SHARED_LIBS=ON
  -DCMAKE_BUILD_TYPE=Release
  -DQT_BUILD_EXAMPLES=OFF
  -DQT_BUILD_TESTS=OFF
  -DFEATURE_sql=OFF
  -DFEATURE_network=OFF
  -DFEATURE_dbus=OFF
  -DFEATURE_printsupport=OFF
  -DFEATURE_concurrent=OFF
  -DFEATURE_xml=OFF
  -DFEATURE_testlib=OFF
  -DFEATURE_opengl=ON
  # Debian's +dfsg source leaves out the tablet (wintab) headers.
  -DFEATURE_tabletevent=OFF
  # Qt's own copies of these: MinGW has none of them.
  -DFEATURE_system_pcre2=OFF
  -DFEATURE_system_zlib=OFF
  -DFEATURE_system_png=OFF
  -DFEATURE_system_jpeg=OFF
  -DFEATURE_system_freetype=OFF
  -DFEATURE_system_harfbuzz=OFF
  -DFEATURE_system_doubleconversion=OFF
)
key=$( (echo "$qt_version"; printf '%s\n' "${options[@]}"; cat "$toolchain") | sha256sum | cut -c1-16)
cache=${LUMISTAT_QT_WINDOWS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/pelgrid-lumistat}
prefix=$cache/qt-${qt_version%%+*}-mingw64-$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$cache/qt-work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work/apt/lists/partial" "$work/src"
log=$work/build.log
echo "Building Qt $qt_version for Windows into $prefix (log: $log)" >&2

# Debian's source package of the Qt installed here, fetched with a private
# apt configuration so the machine's own sources list stays as it is.
sources=$work/apt/sources.list
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] && grep -E '^deb ' "$f" | sed 's/^deb /deb-src /' >>"$sources" || true
done
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] && sed -E 's/^Types:.*/Types: deb-src/' "$f" >"$work/apt/$(basename "$f")"
done
[ -s "$sources" ] || : >"$sources"
apt_opts=(
  -o "Dir::Etc::SourceList=$sources"
  -o "Dir::Etc::SourceParts=$work/apt"
  -o "Dir::State::Lists=$work/apt/lists"
  -o "Dir::Cache=$work/apt/cache"
  -o "APT::Sandbox::User=$(id -un)"
  -o "Debug::NoLocking=1"
)
mkdir -p "$work/apt/cache/archives/partial"
apt-get "${apt_opts[@]}" update >>"$log" 2>&1
(cd "$work/src" && apt-get "${apt_opts[@]}" source "qt6-base=$qt_version" >>"$log" 2>&1)
srcdir=$(find "$work/src" -mindepth 1 -maxdepth 1 -type d -name 'qt6-base-*' | head -1)
[ -n "$srcdir" ] || { echo "Qt's source package did not unpack (see $log)" >&2; exit 1; }

jobs=${LUMISTAT_QT_WINDOWS_JOBS:-$(nproc)}
cmake -S "$srcdir" -B "$work/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DQT_HOST_PATH=/usr \
  -DQT_HOST_PATH_CMAKE_DIR=/usr/lib/x86_64-linux-gnu/cmake \
  "${options[@]}" >>"$log" 2>&1
cmake --build "$work/build" --parallel "$jobs" >>"$log" 2>&1
cmake --install "$work/build" >>"$log" 2>&1
touch "$prefix/.complete"
rm -rf "$work"
echo "$prefix"
