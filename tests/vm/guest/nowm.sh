# The panel on an X server with no window manager: nothing ever activates
# its window. The card present at start must be asked for its status all
# the same, without any click or key. StartupE2eTest.cpp on the host checks
# the logs.
#
# Sourced by run-guest.sh with OUT set.

need_built "$E2E_PANEL" "the panel" || return 0

# --- an X server alone
start_xserver 10
# No window manager has announced itself, and none names an active window.
xprop -root _NET_SUPPORTING_WM_CHECK _NET_ACTIVE_WINDOW > "$OUT/root-properties.txt" 2>&1

start_proc cards "$E2E_SIM" \
    --card "name=E2E no-wm card,phys=e2e/nowm0,uniq=E2E-NOWM,limits=200/150/100,powers=50/60/70"
wait_count "$OUT/cards.jsonl" '"event":"started"' 1 10 || die "the card did not start"
find_nodes E2E-NOWM

# --- the panel: its window appears, and the card is asked for its status
start_panel
wait_window 60
wait_answer_taken_in cards 30
xprop -root _NET_ACTIVE_WINDOW >> "$OUT/root-properties.txt" 2>&1
panel_alive alive

mark end cards
stop_panel
stop_proc cards
kill "$XVFB_PID" 2>/dev/null
wait "$XVFB_PID" 2>/dev/null
echo ok > "$OUT/DONE"
