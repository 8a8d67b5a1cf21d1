# Helpers for the guest scripts (bash). A part script sets OUT (its results
# directory) before using them.
#
# A simulator or probe runs in the background with its stdin on a FIFO that
# this shell holds open, so that commands can be sent to it one by one; its
# stdout (JSON lines) goes to $OUT/NAME.jsonl.

# A command sent to a process that died must not end the script.
trap '' PIPE

FIFO_DIR=/tmp/e2e-fifos
mkdir -p "$FIFO_DIR"
declare -A PIPE_FD PROC_PID

log() {
    echo "[$(cut -d' ' -f1 /proc/uptime)] $*"
}

# start_proc NAME COMMAND ARGS...: runs COMMAND in the background, fed by a FIFO.
start_proc() {
    local name=$1
    shift
    local fifo=$FIFO_DIR/$name
    rm -f "$fifo"
    mkfifo "$fifo"
    "$@" < "$fifo" > "$OUT/$name.jsonl" 2> "$OUT/$name.err" &
    PROC_PID[$name]=$!
    local fd
    exec {fd}> "$fifo"
    PIPE_FD[$name]=$fd
    log "started $name (pid ${PROC_PID[$name]}): $*"
}

# send NAME LINE: one command line to a background process.
send() {
    log "$1 <- $2"
    echo "$2" >&"${PIPE_FD[$1]}"
}

# stop_proc NAME [LINE]: sends LINE (default "quit"), closes its input and
# waits up to 10 s for it to end.
stop_proc() {
    local name=$1
    [ -n "${PIPE_FD[$name]:-}" ] || return 0
    echo "${2:-quit}" >&"${PIPE_FD[$name]}" 2>/dev/null
    exec {PIPE_FD[$name]}>&-
    unset "PIPE_FD[$name]"
    local i
    for i in $(seq 100); do
        kill -0 "${PROC_PID[$name]}" 2>/dev/null || break
        sleep 0.1
    done
    kill "${PROC_PID[$name]}" 2>/dev/null
    wait "${PROC_PID[$name]}" 2>/dev/null
    log "stopped $name"
}

# count FILE TEXT: lines of FILE that contain TEXT (fixed string).
count() {
    grep -cF -- "$2" "$1" 2>/dev/null || true
}

# wait_count FILE TEXT N SECONDS: waits until FILE has at least N lines with
# TEXT; returns 1 when the time runs out.
wait_count() {
    local file=$1 text=$2 n=$3 secs=$4
    local end=$(( $(date +%s%N) / 1000000 + secs * 1000 ))
    while [ "$(count "$file" "$text")" -lt "$n" ]; do
        if [ $(( $(date +%s%N) / 1000000 )) -gt "$end" ]; then
            log "timeout: waited ${secs}s for $n x '$text' in $(basename "$file") (have $(count "$file" "$text"))"
            return 1
        fi
        sleep 0.05
    done
    return 0
}

# mark TEXT NAME...: writes a mark line into the logs of the named simulators.
mark() {
    local text=$1
    shift
    local name
    for name in "$@"; do
        send "$name" "mark $text"
    done
    # Whatever happens next must come after the mark in every log.
    for name in "$@"; do
        wait_count "$OUT/$name.jsonl" "\"event\":\"mark\",\"text\":\"$text\"" 1 10
    done
}

# sim_report_text CARD: the start of a sim's report line for that card.
report_of() {
    echo "\"event\":\"report\",\"card\":$1,"
}

# die TEXT: ends the part early (its DONE file is then missing).
die() {
    log "giving up: $*"
    echo "$*" > "$OUT/ABORTED"
    exit 1
}

# start_desktop N: an X server on display :N with a window manager (the
# panel's window then goes where it asks), the pointer kept off the window.
# Sets DISPLAY, XVFB_PID and OPENBOX_PID.
start_desktop() {
    export DISPLAY=:$1 XDG_RUNTIME_DIR=/run/user/0 NO_AT_BRIDGE=1 QT_QPA_PLATFORM=xcb
    mkdir -p -m 700 "$XDG_RUNTIME_DIR"
    Xvfb ":$1" -screen 0 1024x768x24 -nolisten tcp -noreset > "$OUT/xvfb.log" 2>&1 &
    XVFB_PID=$!
    local i
    for i in $(seq 100); do
        [ -S "/tmp/.X11-unix/X$1" ] && break
        sleep 0.1
    done
    [ -S "/tmp/.X11-unix/X$1" ] || die "Xvfb did not start"
    openbox --sm-disable > "$OUT/openbox.log" 2>&1 &
    OPENBOX_PID=$!
    sleep 1
    xdotool mousemove 5 5
}

# panel_alive FILE: writes "alive" or "gone" (is $PANEL_PID running?) into it.
panel_alive() {
    if kill -0 "$PANEL_PID" 2>/dev/null; then echo alive; else echo gone; fi > "$OUT/$1"
    log "panel: $(cat "$OUT/$1")"
}
