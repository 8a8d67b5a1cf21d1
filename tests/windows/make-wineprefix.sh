#!/bin/bash
# Makes the 64-bit Wine prefix the Windows tests run in, once: wineboot's
# first start (which takes minutes under the test VM's emulation) happens
# here on the host, and the guest only overlays the finished prefix.
#
#   make-wineprefix.sh DIR
#
# DIR is made again only when it is missing, unfinished, or was made by
# another Wine version or another version of the settings below; otherwise
# the script only checks it. Everything Wine prints goes to DIR.log.
#
# Settings of the prefix:
# - winebus takes the cards from Linux hidraw: its SDL bus is switched off
#   (Wine 8 counts a failed SDL start as success and would then not start
#   the hidraw bus at all);
# - no desktop integration: winemenubuilder is disabled, so nothing is
#   written into the host's menus or file associations;
# - no Mono or Gecko installer prompts.
set -euo pipefail

dir=${1:?usage: make-wineprefix.sh DIR}
# Bump when the settings below change: prefixes made before are redone.
settings_version=1

command -v wine > /dev/null || { echo "make-wineprefix: wine is not installed" >&2; exit 2; }
wine_version=$(wine --version 2> /dev/null)
stamp_text="$wine_version settings $settings_version"
stamp=$dir/.lumistat-prefix

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ]; then
    echo "make-wineprefix: $dir is up to date ($stamp_text)"
    exit 0
fi

mkdir -p "$(dirname "$dir")"
dir=$(cd "$(dirname "$dir")" && pwd)/$(basename "$dir")  # Wine wants it absolute
stamp=$dir/.lumistat-prefix
log=$dir.log
# One maker at a time (two test runs started together).
exec 9> "$dir.lock"
flock -w 600 9 || { echo "make-wineprefix: $dir.lock is held" >&2; exit 1; }
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$stamp_text" ]; then
    echo "make-wineprefix: $dir was made meanwhile"
    exit 0
fi

start=$(date +%s)
echo "make-wineprefix: making $dir ($stamp_text), Wine's output in $log"
new=$dir.new
rm -rf "$new"
mkdir -p "$new"

export WINEPREFIX=$new WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
# No X display: Wine draws nothing, and asks nothing, while it sets up.
unset DISPLAY WAYLAND_DISPLAY
# Its own wineserver, ended below whatever happens.
trap 'WINEPREFIX=$new timeout 30 wineserver -k > /dev/null 2>&1 || true' EXIT
{
    echo "== $(date -u) $stamp_text"
    timeout 600 wineboot -i
    timeout 120 wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' \
        /v "Enable SDL" /t REG_DWORD /d 0 /f
    timeout 120 wine reg add 'HKCU\Software\Wine\DllOverrides' \
        /v winemenubuilder.exe /t REG_SZ /d "" /f
    # Everything written to the registry files before the prefix is used.
    timeout 120 wineserver -w
} >> "$log" 2>&1 || { echo "make-wineprefix: Wine failed, see $log" >&2; exit 1; }
trap - EXIT

grep -q '"Enable SDL"=dword:00000000' "$new/system.reg" ||
    { echo "make-wineprefix: the SDL switch is not in $new/system.reg" >&2; exit 1; }
[ -d "$new/drive_c/windows/system32" ] ||
    { echo "make-wineprefix: $new has no system32" >&2; exit 1; }
echo "$stamp_text" > "$new/.lumistat-prefix"
rm -rf "$dir"
mv "$new" "$dir"
echo "make-wineprefix: made $dir in $(( $(date +%s) - start )) s ($(du -sm "$dir" | cut -f1) MB)"
