# The panel on Qt's Wayland platform under Weston's headless backend, which
# has no keyboard and so activates no window. The card present at start
# must be asked for its status all the same, without any input.
# StartupE2eTest.cpp on the host checks the logs.
#
# Sourced by run-guest.sh with OUT set.

need_built "$E2E_PANEL" "the panel" || return 0
if ! command -v weston > /dev/null ||
    ! ls /usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so > /dev/null 2>&1; then
    skip "weston or Qt's Wayland platform is not installed (apt-get install weston qt6-wayland)"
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
find_nodes E2E-WL

# --- the panel, on the Wayland platform only (no fallback to X11)
start_panel env QT_QPA_PLATFORM=wayland
wait_answer_taken_in cards 60
panel_alive alive

mark end cards
stop_panel
stop_proc cards
kill "$WESTON_PID" 2>/dev/null
wait "$WESTON_PID" 2>/dev/null
echo ok > "$OUT/DONE"
