# The panel on Qt's Wayland platform under Weston's headless backend, which
# has no keyboard and so activates no window. The card present at start
# must be asked for its status all the same, without any input.
# StartupE2eTest.cpp on the host checks the logs.
#
# Sourced by run-guest.sh with OUT set.

if [ ! -x "$E2E_PANEL" ]; then
    echo "the panel is not built: $E2E_PANEL is missing" > "$OUT/SKIPPED"
    log "$(cat "$OUT/SKIPPED")"
    return 0
fi
if ! command -v weston > /dev/null ||
    ! ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so > /dev/null 2>&1; then
    echo "weston or Qt's Wayland platform is not installed (apt-get install weston qt6-wayland)" \
        > "$OUT/SKIPPED"
    log "$(cat "$OUT/SKIPPED")"
    return 0
fi

# --- the compositor
unset DISPLAY
export XDG_RUNTIME_DIR=/run/user/0 WAYLAND_DISPLAY=wayland-e2e NO_AT_BRIDGE=1
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
weston --backend=headless-backend.so --socket="$WAYLAND_DISPLAY" --width=1024 --height=768 \
    --idle-time=0 > "$OUT/weston.log" 2>&1 &
WESTON_PID=$!
for i in $(seq 200); do
    [ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] && break
    sleep 0.1
done
[ -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" ] || die "weston did not start"
log "weston running, pid $WESTON_PID"

start_proc cards "$E2E_SIM" \
    --card "name=E2E wayland card,phys=e2e/wayland0,uniq=E2E-WL,limits=200/150/100,powers=50/60/70"
wait_count "$OUT/cards.jsonl" '"event":"started"' 1 10 || die "the card did not start"
"$E2E_PROBE" find HID_UNIQ=E2E-WL 10000 >> "$OUT/nodes.jsonl" || die "no hidraw node for the card"

# --- the panel, on the Wayland platform only (no fallback to X11)
QT_QPA_PLATFORM=wayland "$E2E_PANEL" > "$OUT/panel.log" 2>&1 &
PANEL_PID=$!
log "panel started, pid $PANEL_PID"
if wait_count "$OUT/cards.jsonl" "$(report_of 0)" 1 60; then
    # its answer is taken in: the power reports that follow it
    wait_count "$OUT/cards.jsonl" '"command":"b"' 1 10 || log "no power report after the answer"
else
    log "the card got no status request"
fi
panel_alive alive

mark end cards
kill "$PANEL_PID" 2>/dev/null
wait "$PANEL_PID" 2>/dev/null
stop_proc cards
kill "$WESTON_PID" 2>/dev/null
wait "$WESTON_PID" 2>/dev/null
echo ok > "$OUT/DONE"
