# Helpers for the guest scripts (bash). A part script sets OUT (its results
# directory) before using them.
#
# A simulator or probe runs in the background with its stdin on a FIFO that
# this shell holds open, so that commands can be sent to it one by one; its
# stdout (JSON lines) goes to $OUT/NAME.jsonl.

# A command sent to a process that died must not end the script.
trap '' PIPE

E2E_LIB=${BASH_SOURCE[0]}

# run_part NAME SECONDS: the part script $E2E_GUEST_DIR/NAME.sh in a shell of
# its own, with OUT=$E2E_RESULTS/NAME and this file sourced, its output in
# $OUT/script.log; ended (with everything it started) after SECONDS. The
# guest environment file is $GUEST_ENV.
run_part() {
    local name=$1 secs=$2
    mkdir -p "$E2E_RESULTS/$name"
    # E2E_PARTS (from the host's environment): only the parts it names run.
    if [ -n "${E2E_PARTS:-}" ] && [[ " $E2E_PARTS " != *" $name "* ]]; then
        echo "not among E2E_PARTS ($E2E_PARTS)" > "$E2E_RESULTS/$name/SKIPPED"
        return
    fi
    log "part $name"
    OUT=$E2E_RESULTS/$name E2E_LIB=$E2E_LIB timeout -k 5 "$secs" \
        bash -c '. "$1"; . "$E2E_LIB"; . "$E2E_GUEST_DIR/$2.sh"' \
        part "$GUEST_ENV" "$name" > "$E2E_RESULTS/$name/script.log" 2>&1
    log "part $name ended with status $?"
}

FIFO_DIR=/tmp/e2e-fifos
mkdir -p "$FIFO_DIR"
declare -A PIPE_FD PROC_PID

log() {
    local up
    read -r up _ < /proc/uptime
    echo "[$up] $*"
}

# pause_for SECONDS: sleeps without starting a program (on the emulated
# machine, starting one costs more than the polls that wait with it). The
# read waits on a FIFO that nothing writes to, opened for reading and
# writing so that the open does not wait; without it, a plain sleep.
E2E_PAUSE_FIFO=/tmp/e2e-pause.$$
if mkfifo "$E2E_PAUSE_FIFO" 2>/dev/null && exec {E2E_PAUSE_FD}<>"$E2E_PAUSE_FIFO"; then
    rm -f "$E2E_PAUSE_FIFO"
    pause_for() {
        read -r -t "$1" -u "$E2E_PAUSE_FD" _
        return 0
    }
else
    pause_for() { sleep "$1"; }
fi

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
        pause_for 0.1
    done
    kill "${PROC_PID[$name]}" 2>/dev/null
    wait "${PROC_PID[$name]}" 2>/dev/null
    log "stopped $name"
}

# count FILE TEXT: lines of FILE that contain TEXT (fixed string).
count() {
    local n
    n=$(grep -cF -- "$2" "$1" 2>/dev/null)
    # 0 for a file not written yet: a wait on it must go on waiting.
    echo "${n:-0}"
}

# now_ms: the time in ms. The waits below compute it inline,
# $(( ${EPOCHREALTIME/./} / 1000 )): $(now_ms) costs a subshell per poll.
now_ms() {
    echo $(( ${EPOCHREALTIME/./} / 1000 ))
}

# wait_count FILE TEXT N SECONDS: waits until FILE has at least N lines with
# TEXT; returns 1 when the time runs out.
wait_count() {
    local file=$1 text=$2 n=$3 secs=$4
    local end=$(( ${EPOCHREALTIME/./} / 1000 + secs * 1000 ))
    while [ "$(count "$file" "$text")" -lt "$n" ]; do
        if [ $(( ${EPOCHREALTIME/./} / 1000 )) -gt "$end" ]; then
            log "timeout: waited ${secs}s for $n x '$text' in $(basename "$file") (have $(count "$file" "$text"))"
            return 1
        fi
        pause_for 0.05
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
        wait_count "$OUT/$name.jsonl" "\"event\":\"mark\",\"text\":\"$text\"" 1 30
    done
}

# baseline NAME TEXT, then wait_more NAME TEXT N SECONDS: waits for N more
# lines with TEXT in NAME's log than there were at the baseline.
declare -A BASE
baseline() {
    BASE["$1|$2"]=$(count "$OUT/$1.jsonl" "$2")
}
wait_more() {
    wait_count "$OUT/$1.jsonl" "$2" $(( ${BASE["$1|$2"]:-0} + $3 )) "$4"
}

# wait_after NAME FIRST THEN SECONDS: waits until NAME's log has a line with
# THEN after its last line with FIRST.
wait_after() {
    local file=$OUT/$1.jsonl first=$2 then=$3 secs=$4
    local end=$(( ${EPOCHREALTIME/./} / 1000 + secs * 1000 ))
    until awk -v a="$first" -v b="$then" \
        'index($0, a) { seen = 0; armed = 1; next } armed && index($0, b) { seen = 1 } END { exit !seen }' \
        "$file" 2>/dev/null; do
        if [ "$(( ${EPOCHREALTIME/./} / 1000 ))" -gt "$end" ]; then
            log "timeout: waited ${secs}s for '$then' after the last '$first' in $1"
            return 1
        fi
        pause_for 0.05
    done
}

# wait_quiet SECONDS NAME...: waits until none of the named logs has grown for
# SECONDS (at most a minute). A step ends with it where its checks say that
# something did NOT happen: what the step set off has then all come in before
# the next mark, however slow the machine, and a late line would still be
# counted in its step.
wait_quiet() {
    local quiet=$(( $1 * 1000 )) names=("${@:2}")
    local end=$(( ${EPOCHREALTIME/./} / 1000 + 60000 )) since sizes last=""
    since=$(( ${EPOCHREALTIME/./} / 1000 ))
    while :; do
        sizes=$(cd "$OUT" && stat -c %s "${names[@]/%/.jsonl}" 2>/dev/null | tr '\n' ' ')
        if [ "$sizes" != "$last" ]; then
            last=$sizes
            since=$(( ${EPOCHREALTIME/./} / 1000 ))
        elif [ $(( ${EPOCHREALTIME/./} / 1000 - since )) -ge "$quiet" ]; then
            return 0
        fi
        if [ "$(( ${EPOCHREALTIME/./} / 1000 ))" -gt "$end" ]; then
            log "timeout: ${names[*]} did not go quiet for $1 s within a minute"
            return 1
        fi
        pause_for 0.1
    done
}

# wait_gone PATH SECONDS: waits until PATH no longer exists.
wait_gone() {
    local end=$(( ${EPOCHREALTIME/./} / 1000 + $2 * 1000 ))
    while [ -e "$1" ]; do
        if [ "$(( ${EPOCHREALTIME/./} / 1000 ))" -gt "$end" ]; then
            log "timeout: $1 is still there after $2 s"
            return 1
        fi
        pause_for 0.05
    done
}

# report_of CARD: the start of a simulator's report line for that card.
report_of() {
    echo "\"event\":\"report\",\"card\":$1,"
}

# die TEXT: ends the part early (its DONE file is then missing).
die() {
    log "giving up: $*"
    echo "$*" > "$OUT/ABORTED"
    exit 1
}

# skip TEXT (tests/outcome.sh): the part cannot run on this guest; says
# why, into the part's SKIPPED file too, and ends the part.
. "$E2E_SOURCE/tests/outcome.sh"
if [ -n "${OUT:-}" ]; then
    SKIP_FILE=$OUT/SKIPPED
fi

# need_built FILE WHAT: skips the part unless FILE, the program WHAT, is
# built: `need_built "$E2E_PANEL" "the panel" || return 0`.
need_built() {
    [ -x "$1" ] && return 0
    skip "$2 is not built: $1 is missing"
    return 1
}

# for_any_user FILE: a copy of the program FILE that every user may run,
# printed. The build may lie where only root can enter (a clone in /root):
# the copy goes to the guest's own /tmp.
for_any_user() {
    local dir=/tmp/e2e-any-user
    mkdir -p "$dir" && chmod 755 "$dir" &&
        install -m 755 "$1" "$dir/$(basename "$1")" && echo "$dir/$(basename "$1")"
}

# find_nodes UNIQ...: the probe finds the hidraw node of each device with
# that HID_UNIQ (appended to $OUT/nodes.jsonl); ends the part when one has
# none.
find_nodes() {
    local u
    for u in "$@"; do
        "$E2E_PROBE" find "HID_UNIQ=$u" 10000 >> "$OUT/nodes.jsonl" || die "no hidraw node for $u"
    done
}

# start_xserver N: an X server alone on display :N. Sets DISPLAY and
# XVFB_PID.
start_xserver() {
    export DISPLAY=:$1 XDG_RUNTIME_DIR=/run/user/0 NO_AT_BRIDGE=1 QT_QPA_PLATFORM=xcb
    mkdir -p -m 700 "$XDG_RUNTIME_DIR"
    Xvfb ":$1" -screen 0 1024x768x24 -nolisten tcp -noreset > "$OUT/xvfb.log" 2>&1 &
    XVFB_PID=$!
    local i
    for i in $(seq 100); do
        [ -S "/tmp/.X11-unix/X$1" ] && break
        pause_for 0.1
    done
    [ -S "/tmp/.X11-unix/X$1" ] || die "Xvfb did not start"
}

# start_desktop N: an X server on display :N with a window manager (the
# panel's window then goes where it asks), the pointer kept off the window.
# Sets DISPLAY, XVFB_PID and OPENBOX_PID.
start_desktop() {
    start_xserver "$1"
    start_window_manager
}

# start_window_manager: openbox on the X server $DISPLAY, the pointer kept
# off the panel's window. Sets OPENBOX_PID.
start_window_manager() {
    openbox --sm-disable > "$OUT/openbox.log" 2>&1 &
    OPENBOX_PID=$!
    # The window manager is up once it has announced itself on the root window.
    local i
    for i in $(seq 300); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        pause_for 0.1
    done
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' ||
        die "the window manager did not start"
    xdotool mousemove 5 5
}

# wait_focus WINDOW: waits until WINDOW has the keyboard focus (the window
# manager gives it on a click), so that the keys sent next go to it.
wait_focus() {
    local i
    for i in $(seq 100); do
        [ "$(xdotool getwindowfocus 2>/dev/null)" = "$1" ] && return 0
        pause_for 0.1
    done
    log "timeout: window $1 did not get the focus (it is on $(xdotool getwindowfocus 2>&1))"
    return 1
}

# settled_shot NAME [BEFORE]: a screenshot of window $WID as $OUT/NAME.ppm,
# taken once two shots in a row are alike (the window has drawn what it was
# about to draw) and, with BEFORE, differ from $OUT/BEFORE.ppm (the change the
# step waits for has been drawn). Returns 1 when that does not happen in
# about 20 s, keeping the last shot.
settled_shot() {
    local name=$1 file=$OUT/$1.ppm before=${2:+$OUT/$2.ppm} prev=/tmp/e2e-shot-prev.ppm i
    rm -f "$prev"
    for i in $(seq 60); do
        grab_window "$file"
        if [ -s "$file" ] && cmp -s "$prev" "$file" &&
            { [ -z "$before" ] || ! cmp -s "$before" "$file"; }; then
            log "screenshot $name (shot $i)"
            return 0
        fi
        cp "$file" "$prev" 2>/dev/null
        pause_for 0.2
    done
    log "screenshot $name: the window did not settle${2:+ on something other than $2}"
    return 1
}

grab_window() {  # FILE: window $WID as a binary PPM
    if ! import -window "$WID" -depth 8 "ppm:$1" 2>> "$OUT/screenshot.err"; then
        xwd -id "$WID" -silent | convert xwd:- -depth 8 "ppm:$1" 2>> "$OUT/screenshot.err"
    fi
}

# start_panel [COMMAND ARGS...]: the panel in the background, its output in
# $OUT/panel.log; run by COMMAND when one is given (as another user, on
# another platform), which must exec it so that PANEL_PID is the panel's.
# Sets PANEL_PID.
start_panel() {
    "$@" "$E2E_PANEL" > "$OUT/panel.log" 2>&1 &
    PANEL_PID=$!
    log "panel started, pid $PANEL_PID${1:+ ($*)}"
}

# wait_window SECONDS: waits for the panel's window to show; sets WID. Ends
# the part when none shows in time. Searches again and again rather than
# with --sync: a search ends with an X error when a window it looks at goes
# away meanwhile, as windows do while a program under Wine starts.
wait_window() {
    local end=$(( ${EPOCHREALTIME/./} / 1000 + $1 * 1000 ))
    WID=
    while [ -z "$WID" ] && [ "$(( ${EPOCHREALTIME/./} / 1000 ))" -le "$end" ]; do
        WID=$(timeout 10 xdotool search --onlyvisible --name '^Pelgrid Lumistat' 2> /dev/null |
            head -n1)
        [ -n "$WID" ] || pause_for 0.2
    done
    [ -n "$WID" ] || die "no panel window appeared"
    log "panel window $WID"
}

# wait_answer_taken_in NAME SECONDS: waits until card 0 of simulator NAME has
# been asked for its status (up to SECONDS) and then got the first power
# report after its answer (the panel took the answer in). Only logs what did
# not come: the checks on the host judge the log.
wait_answer_taken_in() {
    if wait_count "$OUT/$1.jsonl" "$(report_of 0)" 1 "$2"; then
        wait_count "$OUT/$1.jsonl" '"command":"b"' 1 10 || log "no power report after the answer"
    else
        log "the card got no status request"
    fi
}

# panel_alive FILE: writes "alive" or "gone" (is $PANEL_PID running?) into it.
panel_alive() {
    if kill -0 "$PANEL_PID" 2>/dev/null; then echo alive; else echo gone; fi > "$OUT/$1"
    log "panel: $(cat "$OUT/$1")"
}

# stop_panel: ends the panel and waits for it.
stop_panel() {
    kill "$PANEL_PID" 2>/dev/null
    wait "$PANEL_PID" 2>/dev/null
}

# sample_threads SECONDS FILE: every 0.1 s for SECONDS, one line per thread
# of the panel ($PANEL_PID) into $OUT/FILE: the time in ms, the thread's id,
# its state (R running, S sleeping, D waiting in the kernel uninterruptibly,
# ...) and where in the kernel it waits (/proc/PID/task/TID/wchan;
# usb_start_wait_urb is a USB transfer the thread waits for). Reads without
# starting a program, so as not to slow the sampling on an emulated machine.
# On a host whose every core is busy the emulated machine may manage only a
# few rounds in SECONDS: it goes on until it has made 25 rounds too (the
# checks want at least 20 samples of a thread), for at most 4 x SECONDS.
sample_threads() {
    local start=$(( ${EPOCHREALTIME/./} / 1000 )) rounds=0 t task w st
    local end=$(( start + $1 * 1000 )) cap=$(( start + $1 * 4000 ))
    while :; do
        t=$(( ${EPOCHREALTIME/./} / 1000 ))
        [ "$t" -lt "$end" ] || [ "$rounds" -lt 25 ] || break
        [ "$t" -lt "$cap" ] || break
        for task in /proc/"$PANEL_PID"/task/*; do
            w=
            st=
            read -r w < "$task/wchan" 2>/dev/null
            read -r st < "$task/stat" 2>/dev/null
            st=${st##*) }
            echo "$t ${task##*/} ${st%% *} ${w:-?}"
        done
        rounds=$(( rounds + 1 ))
        pause_for 0.1
    done > "$OUT/$2"
}

# power_a_right: clicks into the panel's window $WID, walks the Tab order from
# the power A box (where the focus starts) to the power A slider and presses
# Right once.
power_a_right() {
    xdotool mousemove --window "$WID" 20 20 click 1
    wait_focus "$WID"
    xdotool key --delay 150 Tab Tab Tab Tab Tab Tab Tab Tab
    xdotool key Right
}

# usb_stack: the USB path for virtual cards as USB gadgets: configfs
# mounted, libcomposite, usb_f_hid and usbhid loaded, and dummy_hcd with
# four device controllers (the number is fixed when the module loads: the
# first part that asks sets it). Skips the part when the kernel
# lacks a piece.
usb_stack() {
    local m
    for m in libcomposite usb_f_hid usbhid; do
        modprobe "$m" 2>> "$OUT/modprobe.err" || { skip "cannot load $m: $(cat "$OUT/modprobe.err")"; return 1; }
    done
    if [ ! -d /sys/kernel/config/usb_gadget ]; then
        mount -t configfs none /sys/kernel/config 2>> "$OUT/modprobe.err" ||
            { skip "cannot mount configfs"; return 1; }
    fi
    if [ ! -d /sys/module/dummy_hcd ]; then
        modprobe dummy_hcd num=4 2>> "$OUT/modprobe.err" ||
            { skip "cannot load dummy_hcd: $(cat "$OUT/modprobe.err")"; return 1; }
    fi
    ls /sys/class/udc > "$OUT/udcs.txt" 2>&1
    log "USB device controllers: $(tr '\n' ' ' < "$OUT/udcs.txt")"
}
