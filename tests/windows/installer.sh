#!/bin/bash
# The Windows downloads under Wine, on this machine (no virtual machine, no
# card): the zip holds the program folder; every library the program and its
# libraries import is in the folder or is one of Windows' own; the installer
# installs silently into Program Files with a Start-menu entry and an
# uninstall entry; the installed program opens its window; the uninstaller
# takes everything away again.
#
#   installer.sh WIN_BUILD_DIR PREFIX_TEMPLATE WORK_DIR
#
# PREFIX_TEMPLATE is the Wine prefix make-wineprefix.sh makes (made here when
# missing); the test works on a copy of it in WORK_DIR. Exit status 77
# (skipped) where Wine or the Windows build is missing.
set -u
win_build=$1
template=$2
work=$3
here=$(cd "$(dirname "$0")" && pwd)

. "$here/../install/lib.sh"

command -v wine >/dev/null || skip "Wine is not installed (apt-get install wine wine64)"
command -v Xvfb >/dev/null || skip "Xvfb is not installed"
zip=$(ls "$win_build"/pelgrid-lumistat-*-win64.zip 2>/dev/null | head -1)
installer=$(ls "$win_build"/pelgrid-lumistat-*-win64.exe 2>/dev/null | head -1)
[ -n "$zip" ] && [ -n "$installer" ] ||
    skip "the Windows build has no zip and installer in $win_build (test.sh makes them; see build/test-logs/build-windows.log)"
"$here/make-wineprefix.sh" "$template" || fail "cannot make the Wine prefix"

rm -rf "$work"
mkdir -p "$work"
cp -a "$template" "$work/prefix"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
unset WAYLAND_DISPLAY
xvfb_pid=
cleanup() {
    timeout 30 wineserver -k >/dev/null 2>&1
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
}
trap cleanup EXIT

# --- the zip: the program folder under one top directory, nothing else
top=$(basename "$zip" .zip)
expected="$top/LICENSE.txt
$top/Qt6Core.dll
$top/Qt6Gui.dll
$top/Qt6Widgets.dll
$top/README.md
$top/libgcc_s_seh-1.dll
$top/libstdc++-6.dll
$top/libwinpthread-1.dll
$top/pelgrid-lumistat.exe
$top/platforms/qwindows.dll"
listed=$(python3 -c 'import sys, zipfile
for n in sorted(zipfile.ZipFile(sys.argv[1]).namelist()):
    if not n.endswith("/"): print(n)' "$zip")
check "the zip holds the program folder" [ "$listed" = "$expected" ]
[ "$listed" = "$expected" ] || diff <(echo "$expected") <(echo "$listed")
(cd "$work" && python3 -m zipfile -e "$zip" unpacked)
folder=$work/unpacked/$top

# --- every import is in the folder or is a Windows library
system32=$WINEPREFIX/drive_c/windows/system32
imports_found() {
    local ok=0 file dll
    for file in "$folder"/*.exe "$folder"/*.dll "$folder"/platforms/*.dll; do
        while read -r dll; do
            [ -e "$folder/$dll" ] && continue
            # API set names, which Windows maps to its own libraries itself.
            case $dll in api-ms-win-* | ext-ms-win-*) continue ;; esac
            [ -n "$(find "$system32" -maxdepth 1 -iname "$dll" -print -quit)" ] && continue
            echo "  $(basename "$file") imports $dll, which is neither in the folder nor in Windows"
            ok=1
        done < <(x86_64-w64-mingw32-objdump -p "$file" | sed -n 's/^\s*DLL Name: //p')
    done
    return $ok
}
check "every library imported is in the folder or in Windows" imports_found

# --- silent install
program_files="$WINEPREFIX/drive_c/Program Files/Pelgrid Lumistat"
timeout 300 wine "$installer" /S >"$work/install.log" 2>&1
timeout 120 wineserver -w
for f in pelgrid-lumistat.exe Qt6Core.dll Qt6Gui.dll Qt6Widgets.dll platforms/qwindows.dll Uninstall.exe; do
    check "the installer put $f into Program Files\\Pelgrid Lumistat" [ -f "$program_files/$f" ]
done
if [ ! -f "$program_files/Uninstall.exe" ]; then
    fail "nothing to run or uninstall (installer output: $work/install.log)"
fi
shortcut=$(find "$WINEPREFIX/drive_c" -path '*Start Menu/Programs/Pelgrid Lumistat/Pelgrid Lumistat.lnk' 2>/dev/null | head -1)
check "the Start menu has the entry Pelgrid Lumistat" [ -n "$shortcut" ]
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Pelgrid Lumistat'
timeout 60 wine reg query "$uninstall_key" /v DisplayName >"$work/reg.txt" 2>&1
check "Windows lists it among the installed programs" grep -q 'Pelgrid Lumistat' "$work/reg.txt"

# --- the installed program opens its window
# Xvfb picks a free display itself and says which.
Xvfb -displayfd 1 -screen 0 1024x768x24 -nolisten tcp >"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 100); do
    [ -s "$work/display" ] && break
    sleep 0.1
done
display=:$(head -1 "$work/display")
window_appears() {
    local i
    for i in $(seq 120); do
        DISPLAY=$display xdotool search --name '^Pelgrid Lumistat ver ' >/dev/null 2>&1 && return 0
        sleep 0.5
    done
    return 1
}
DISPLAY=$display timeout 120 wine "$program_files/pelgrid-lumistat.exe" >"$work/program.log" 2>&1 &
check "the installed program opens its window" window_appears
timeout 30 wineserver -k >/dev/null 2>&1

# --- uninstall takes it all away
timeout 300 wine "$program_files/Uninstall.exe" /S >"$work/uninstall.log" 2>&1
timeout 120 wineserver -w
check "the uninstaller removed the program folder" [ ! -e "$program_files" ]
check "the uninstaller removed the Start menu entry" [ ! -e "$shortcut" ]
timeout 60 wine reg query "$uninstall_key" >"$work/reg-after.txt" 2>&1
check "the uninstall entry is gone" bash -c "! grep -q 'Pelgrid Lumistat' '$work/reg-after.txt'"

if [ "$failures" = 0 ]; then
    echo "all checks passed"
else
    echo "logs in $work"
fi
finish
