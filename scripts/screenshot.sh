#!/usr/bin/env bash
# Makes docs/screenshot.png: the panel showing a card's values, as an X
# server shows it. Runs the panel test that puts a card's status on the
# window (Window.ShowsACardsValues, on the in-memory HID system) on a private
# Xvfb display under a window manager; the test saves the window's client
# area, grabbed from the screen, to the file named by LUMISTAT_SCREENSHOT.
# usage: scripts/screenshot.sh [BUILD_DIR [OUTPUT]]
#   BUILD_DIR defaults to build/default (configured with the default preset
#   when it is not yet), OUTPUT to docs/screenshot.png.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/default}
out=$(realpath -m "${2:-docs/screenshot.png}")

for tool in xvfb-run xauth openbox xprop; do
    command -v "$tool" >/dev/null 2>&1 || {
        echo "$tool is not installed (scripts/setup.sh test installs it)" >&2
        exit 1
    }
done

if [ ! -f "$build/CMakeCache.txt" ]; then
    if [ "$build" != build/default ]; then
        echo "$build is not a configured build directory" >&2
        exit 1
    fi
    cmake --preset default >/dev/null
fi
cmake --build "$build" --target lumistat_panel_test
test_program=$(realpath "$build/tests/lumistat/lumistat_panel_test")

mkdir -p "$(dirname "$out")"
rm -f "$out"
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" bash -c '
    set -u
    openbox --sm-disable >/dev/null 2>&1 &
    wm=$!
    # Wait until the window manager has taken the screen.
    for _ in $(seq 50); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q "window id" && break
        sleep 0.1
    done
    QT_QPA_PLATFORM=xcb LUMISTAT_SCREENSHOT=$2 "$1" --gtest_filter=Window.ShowsACardsValues
    rc=$?
    kill "$wm"
    exit "$rc"' _ "$test_program" "$out"

[ -s "$out" ] || {
    echo "no screenshot was written" >&2
    exit 1
}
echo "wrote $out"
