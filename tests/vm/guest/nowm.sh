# The panel on an X server with no window manager: nothing ever activates
# its window. The card present at start must be asked for its status all
# the same, without any click or key. StartupE2eTest.cpp on the host checks
# the logs.
#
# Sourced by run-guest.sh with OUT set.

if [ ! -x "$E2E_PANEL" ]; then
    echo "the panel is not built: $E2E_PANEL is missing" > "$OUT/SKIPPED"
    log "$(cat "$OUT/SKIPPED")"
    return 0
fi

# --- an X server alone
export DISPLAY=:10 XDG_RUNTIME_DIR=/run/user/0 NO_AT_BRIDGE=1 QT_QPA_PLATFORM=xcb
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
Xvfb :10 -screen 0 1024x768x24 -nolisten tcp -noreset > "$OUT/xvfb.log" 2>&1 &
XVFB_PID=$!
for i in $(seq 100); do
    [ -S /tmp/.X11-unix/X10 ] && break
    sleep 0.1
done
[ -S /tmp/.X11-unix/X10 ] || die "Xvfb did not start"
# No window manager has announced itself, and none names an active window.
xprop -root _NET_SUPPORTING_WM_CHECK _NET_ACTIVE_WINDOW > "$OUT/root-properties.txt" 2>&1

start_proc cards "$E2E_SIM" \
    --card "name=E2E no-wm card,phys=e2e/nowm0,uniq=E2E-NOWM,limits=200/150/100,powers=50/60/70"
wait_count "$OUT/cards.jsonl" '"event":"started"' 1 10 || die "the card did not start"
"$E2E_PROBE" find HID_UNIQ=E2E-NOWM 10000 >> "$OUT/nodes.jsonl" || die "no hidraw node for the card"

# --- the panel: its window appears, and the card is asked for its status
"$E2E_PANEL" > "$OUT/panel.log" 2>&1 &
PANEL_PID=$!
log "panel started, pid $PANEL_PID"
WID=$(timeout 60 xdotool search --sync --onlyvisible --name '^Pelgrid Lumistat' 2> /dev/null | head -n1)
[ -n "$WID" ] || die "no panel window appeared"
log "panel window $WID"
if wait_count "$OUT/cards.jsonl" "$(report_of 0)" 1 30; then
    # its answer is taken in: the power reports that follow it
    wait_count "$OUT/cards.jsonl" '"command":"b"' 1 10 || log "no power report after the answer"
else
    log "the card got no status request"
fi
xprop -root _NET_ACTIVE_WINDOW >> "$OUT/root-properties.txt" 2>&1
panel_alive alive

mark end cards
kill "$PANEL_PID" 2>/dev/null
wait "$PANEL_PID" 2>/dev/null
stop_proc cards
kill "$XVFB_PID" 2>/dev/null
wait "$XVFB_PID" 2>/dev/null
echo ok > "$OUT/DONE"
