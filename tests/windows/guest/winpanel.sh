# The panel's Windows program under Wine against a virtual card, driven with
# real X input (Wine's windows are X windows on the session's display). This
# script only drives and waits; WinPanelE2eTest.cpp on the host checks the
# bytes the card received in each step, as the Linux panel part does.
#
# Sourced by run-guest.sh's run_part with OUT set. The card (limits 200 150
# 100, powers 50 50 50) does not answer by itself until told.

. "$E2E_GUEST_DIR/winlib.sh"
trap stop_part_processes EXIT
need_built "$E2E_PANEL" "the panel's Windows program" || return 0
. "$E2E_VM_GUEST_DIR/panel-counts.env"

A=$(report_of 0)

# --- a window manager on the session's display (the window goes where it
# asks and gets the focus on a click)
start_window_manager

start_proc cards "$E2E_SIM" \
    --card "name=E2E Windows panel card,phys=e2e/winpanel0,uniq=E2E-WP,limits=200/150/100,powers=50/50/50,answer=off"
wait_count "$OUT/cards.jsonl" '"event":"started"' 1 30 || die "the card did not start"
find_nodes E2E-WP
wine_lists_cards 1 90 || die "Wine does not list the card"

# --- start: the card is found and asked for its status
start_panel wine
wait_window 240
xdotool getwindowgeometry "$WID" > "$OUT/geometry.txt" 2>&1
wait_count "$OUT/cards.jsonl" "$A" 1 90 || log "the card got no status request"
wait_quiet 3 cards
settled_shot start

# --- the card answers: the power reports follow
mark status cards
baseline cards "$A"
send cards "@0 status"
wait_more cards "$A" "$STATUS_ANSWER_REPORTS" 60
send cards "@0 answer on"
wait_count "$OUT/cards.jsonl" '"event":"answer","card":0' 1 30
wait_quiet 3 cards
settled_shot status start

# --- arrow Right on the power A slider (click in, then Tab from power A box)
mark arrow cards
baseline cards "$A"
power_a_right
wait_more cards "$A" "$ARROW_REPORTS" 30
wait_quiet 3 cards
settled_shot arrow

panel_alive alive-at-end
mark end cards
stop_panel
stop_proc cards
kill "$OPENBOX_PID" 2> /dev/null
wait "$OPENBOX_PID" 2> /dev/null
echo ok > "$OUT/DONE"
