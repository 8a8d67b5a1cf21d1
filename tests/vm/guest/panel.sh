# The real panel against virtual cards, driven with real X input. This
# script only drives and waits; PanelE2eTest.cpp on the host checks the bytes
# each card received, divided into steps by the mark lines written here.
#
# Each step waits for what it sets off to show in the cards' logs (the
# reports the panel writes, the card going or coming), then for the logs to
# go quiet, before the next mark: a report the panel sends late, on a slow
# machine, still falls into its own step. Screenshots are taken once the
# window stopped changing.
#
# Sourced by run-guest.sh with OUT set.
#
# Cards: "cards" holds card 0 (A: limits 200 150 100, powers 50 50 50; it
# does not answer by itself until told) and card 1 (B); "other" is a HID
# device that is not a card; "late" is a card plugged in at the end.

need_built "$E2E_PANEL" "the panel" || return 0
. "$E2E_GUEST_DIR/panel-counts.env"

ALL="cards other"
A=$(report_of 0)

# --- X server and window manager
start_desktop 7

# --- cards present at start: the non-card device first, then A and B
start_proc other "$E2E_SIM" --vendor 0x1234 --product 0x5678 --name "E2E not a card" \
    --uniq E2E-OTHER --limits 1,2,3 --powers 4,5,6
wait_count "$OUT/other.jsonl" '"event":"started"' 1 30 || die "the other device did not start"
start_proc cards "$E2E_SIM" \
    --card "name=E2E panel card A,phys=e2e/panel0,uniq=E2E-PA,limits=200/150/100,powers=50/50/50,answer=off" \
    --card "name=E2E panel card B,phys=e2e/panel1,uniq=E2E-PB,limits=90/80/70,powers=9/8/7"
wait_count "$OUT/cards.jsonl" '"event":"started"' 2 30 || die "the cards did not start"
find_nodes E2E-OTHER E2E-PA E2E-PB

# --- start: only the first card is asked for its status
start_panel
wait_window 90
xdotool getwindowgeometry "$WID" > "$OUT/geometry.txt" 2>&1
wait_count "$OUT/cards.jsonl" "$A" 1 60 || log "card A got no status request"
wait_quiet 2 $ALL
settled_shot start

# --- card A answers: six power reports (STATUS_ANSWER_REPORTS)
mark status $ALL
baseline cards "$A"
send cards "@0 status"
wait_more cards "$A" "$STATUS_ANSWER_REPORTS" 60
settled_shot status start
send cards "@0 answer on"
wait_count "$OUT/cards.jsonl" '"event":"answer","card":0' 1 30
wait_quiet 2 $ALL

# --- arrow Right on the power A slider (click in, then Tab from power A box)
mark arrow $ALL
baseline cards "$A"
power_a_right
wait_more cards "$A" "$ARROW_REPORTS" 30
wait_quiet 2 $ALL

# --- UPDATE LIMITS: limits report, status request, and the answer's reports
mark update-limits $ALL
baseline cards "$A"
xdotool mousemove --window "$WID" 484 346 click 1
wait_more cards "$A" 5 60
wait_quiet 2 $ALL
settled_shot before-unplug

# --- unplug the current card: nothing is written, the panel empties
mark unplug $ALL
send cards "@0 unplug"
wait_count "$OUT/cards.jsonl" '"event":"destroyed","card":0' 1 30
settled_shot after-unplug before-unplug
panel_alive alive-after-unplug
wait_quiet 2 $ALL

# --- plug it back: it becomes current and is asked for its status
mark plug $ALL
baseline cards "$A"
send cards "@0 plug"
wait_more cards "$A" 4 60
wait_quiet 2 $ALL

# --- the device that is not a card reports and comes and goes
mark other-device $ALL
send other "status"
wait_count "$OUT/other.jsonl" '"event":"status-sent"' 1 30
send other "unplug"
wait_count "$OUT/other.jsonl" '"event":"destroyed"' 1 30
send other "plug"
wait_count "$OUT/other.jsonl" '"event":"started"' 2 30
wait_quiet 3 $ALL

# --- card A floods the panel with status reports and is pulled out midway
mark flood $ALL
send cards "@0 flood 3000 1000"
wait_count "$OUT/cards.jsonl" '"event":"flood-finished"' 1 120
wait_count "$OUT/cards.jsonl" '"event":"destroyed","card":0' 2 30
wait_quiet 2 $ALL
panel_alive alive-after-flood

# --- a card plugged in later is still served
mark late $ALL
start_proc late "$E2E_SIM" \
    --card "name=E2E late card,phys=e2e/late0,uniq=E2E-LATE,limits=100/100/100,powers=20/30/40"
wait_count "$OUT/late.jsonl" "$A" 7 60
wait_quiet 2 late $ALL
panel_alive alive-at-end

mark end $ALL late
stop_panel
for p in late cards other; do
    stop_proc "$p"
done
echo ok > "$OUT/DONE"
