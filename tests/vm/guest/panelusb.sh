# The real panel against virtual cards on the USB path (USB gadgets on
# dummy_hcd, seen through usbcore, usbhid, the interrupt endpoints and
# hidraw), driven with real X input: the panel's main exchange. This script
# only drives and waits; PanelUsbE2eTest.cpp on the host checks the bytes
# each card received, step by step.
#
# On this path a card receives the host's output reports without the
# report ID 0 the panel writes in front: 8 bytes, command first.
#
# Sourced by run-guest.sh with OUT set.
#
# Cards: card 0 is A (limits 200 150 100, powers 50 50 50; it does not
# answer by itself until told), card 1 is B.

need_built "$E2E_PANEL" "the panel" || return 0
usb_stack || return 0
. "$E2E_GUEST_DIR/panel-counts.env"

A=$(report_of 0)

start_desktop 11

start_proc cards "$E2E_SIM" --usb \
    --card "name=E2E usb panel card A,uniq=E2E-UPA,limits=200/150/100,powers=50/50/50,answer=off" \
    --card "name=E2E usb panel card B,uniq=E2E-UPB,limits=90/80/70,powers=9/8/7"
wait_count "$OUT/cards.jsonl" '"event":"started"' 2 30 || die "the host did not take both cards: $(cat "$OUT/cards.err")"
find_nodes E2E-UPA E2E-UPB

# --- start: the first card is asked for its status
start_panel
wait_window 90
wait_count "$OUT/cards.jsonl" "$A" 1 60 || log "card A got no status request"
wait_quiet 2 cards

# --- card A answers: six power reports
mark status cards
baseline cards "$A"
send cards "@0 status"
wait_more cards "$A" "$STATUS_ANSWER_REPORTS" 60
send cards "@0 answer on"
wait_count "$OUT/cards.jsonl" '"event":"answer","card":0' 1 30
wait_quiet 2 cards

# --- arrow Right on the power A slider
mark arrow cards
baseline cards "$A"
power_a_right
wait_more cards "$A" "$ARROW_REPORTS" 30
wait_quiet 2 cards

# --- unplug the current card: nothing is written, the panel goes on
mark unplug cards
send cards "@0 unplug"
wait_count "$OUT/cards.jsonl" '"event":"destroyed","card":0' 1 30
wait_gone "$(sed -n '1s/.*"found":"\([^"]*\)".*/\1/p' "$OUT/nodes.jsonl")" 30
wait_quiet 3 cards
panel_alive alive-after-unplug

# --- plug it back: it becomes current and is asked for its status
mark plug cards
baseline cards "$A"
send cards "@0 plug"
wait_more cards "$A" 4 60
wait_quiet 2 cards
panel_alive alive-at-end

mark end cards
stop_panel
stop_proc cards
kill "$OPENBOX_PID" "$XVFB_PID" 2>/dev/null
echo ok > "$OUT/DONE"
