#!/bin/bash
# The Windows handle's unit tests (win-hid-unit.exe, WinHidHandleTest.cpp)
# under Wine on this machine: no virtual machine and no card, the devices
# are named pipes.
#
#   unit.sh WIN_BUILD_DIR PREFIX_TEMPLATE WORK_DIR
#
# PREFIX_TEMPLATE is the Wine prefix make-wineprefix.sh makes (made here when
# missing); the tests run in a copy of it in WORK_DIR, their output in
# WORK_DIR/unit.log. Exit status 77 (skipped) where Wine or the Windows
# build is missing.
set -u
win_build=$1
template=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)

. "$here/../outcome.sh"
command -v wine >/dev/null || skip "Wine is not installed (apt-get install wine wine64)"
exe=$win_build/tests/windows/win-hid-unit.exe
[ -f "$exe" ] || skip "the Windows build has no $exe (cmake --build --preset windows)"
[ -d "$win_build/stage" ] || skip "the Windows build has no stage/ with the program's DLLs (test.sh installs it)"
"$here/make-wineprefix.sh" "$template" || fail "cannot make the Wine prefix"

rm -rf "$work"
mkdir -p "$work"
cp -a "$template" "$work/prefix"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
# Console tests: no display (the system's hidden window is a message-only one).
unset DISPLAY WAYLAND_DISPLAY
trap 'timeout 30 wineserver -k >/dev/null 2>&1' EXIT
stage=$(cd "$win_build/stage" && pwd)
export WINEPATH="Z:${stage//\//\\}"
# Wine's console output goes to a file: it writes escape codes to a terminal.
timeout -k 5 300 wine "$exe" --gtest_color=no >"$work/unit.log" 2>&1
status=$?
tr -d '\r' <"$work/unit.log"
grep -q '^\[  PASSED  \]' "$work/unit.log" || fail "win-hid-unit.exe (exit $status)"
exit "$status"
