#!/bin/sh
# Starts PROGRAM on a fresh Xvfb server and waits until a visible window whose
# title matches TITLE_REGEX is mapped. Fails when the program exits first or
# no such window shows up within WAIT seconds (default 60). Used on the host
# and inside the fresh Debian root, so POSIX sh and nothing but xvfb-run
# (xvfb, xauth) and xdotool.
# usage: window_appears.sh PROGRAM TITLE_REGEX [WAIT]
set -u
program=$1 title=$2 wait=${3:-60}
for tool in xvfb-run xauth xdotool; do
    command -v "$tool" >/dev/null 2>&1 || { echo "SKIP: $tool is not installed"; exit 77; }
done
log=$(mktemp)
trap 'rm -f "$log"' EXIT

env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1280x1024x24 -nolisten tcp" sh -c '
    program=$1 title=$2 wait=$3 log=$4
    "$program" >"$log" 2>&1 &
    pid=$!
    tries=$((wait * 5))
    while [ "$tries" -gt 0 ]; do
        if ! kill -0 "$pid" 2>/dev/null; then
            wait "$pid"
            echo "FAIL: $program exited with status $? before its window appeared"
            exit 1
        fi
        if xdotool search --onlyvisible --name "$title" >/dev/null 2>&1; then
            echo "ok: window \"$(xdotool search --onlyvisible --name "$title" getwindowname | head -n 1)\" is shown"
            kill "$pid"
            wait "$pid" 2>/dev/null
            exit 0
        fi
        sleep 0.2
        tries=$((tries - 1))
    done
    echo "FAIL: no visible window titled /$title/ within ${wait}s; windows:"
    xdotool search --name . getwindowname %@ 2>/dev/null | sed "s/^/  /"
    kill "$pid"
    exit 1' _ "$program" "$title" "$wait" "$log"
rc=$?
if [ "$rc" -ne 0 ]; then
    echo "--- output of $program:"
    cat "$log"
fi
exit "$rc"
