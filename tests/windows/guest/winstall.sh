# The Windows HID system under Wine with a card on the USB path that stops
# taking output reports (its gadget side stops reading, so a write to it
# waits in the Linux kernel up to 5 s, under Wine's HID stack). The probe
# (win-hid-probe.exe) runs the panel's device controller on it, sends a drag
# of power reports through the device's output queue, and logs a heartbeat
# of its event loop: the loop must go on while writes wait, the newest value
# must arrive once the card takes reports again, and closing must not wait
# for a write in flight. WinStallE2eTest.cpp on the host checks the logs.
#
# Sourced by run-guest.sh's run_part with OUT set. The card: limits 200 150
# 100, powers 50 50 50, answering status requests.

. "$E2E_GUEST_DIR/winlib.sh"
trap stop_part_processes EXIT
need_built "$E2E_WIN_PROBE" "the Windows probe" || return 0
if ! "$E2E_SIM" --help 2>&1 | grep -q -- '--usb'; then
    skip "the card simulator has no USB mode (pelgrid-card-sim --usb)"
    return 0
fi
type usb_stack > /dev/null 2>&1 || { skip "the guest library has no USB stack set-up (usb_stack)"; return 0; }
usb_stack || return 0

# control LINE: one command to the probe.
control() {
    log "probe <- $1"
    echo "$1" >> "$OUT/control.txt"
}
: > "$OUT/control.txt"
: > "$OUT/probe.jsonl"
: > "$OUT/probe-marks.jsonl"

start_proc cards "$E2E_SIM" --usb \
    --card "name=E2E Windows usb stall card,uniq=E2E-WUS,limits=200/150/100,powers=50/50/50"
wait_count "$OUT/cards.jsonl" '"event":"started"' 1 30 || die "the host did not take the card: $(cat "$OUT/cards.err")"
find_nodes E2E-WUS
wine_lists_cards 1 90 || die "Wine does not list the card"

# --- start: the card is asked for its status and answers
mark start cards
probe_mark start
WINEPATH=$E2E_WIN_PATH timeout -k 5 200 wine "$E2E_WIN_PROBE" "$(winpath "$OUT/probe.jsonl")" \
    --seconds 180 --request-status --control "$(winpath "$OUT/control.txt")" --beat 100 \
    > "$OUT/probe.wine.log" 2>&1 &
PROBE_PID=$!
log "probe started (pid $PROBE_PID)"
wait_count "$OUT/probe.jsonl" '"event":"data"' 1 90 || log "the probe read no status"
wait_quiet 2 cards

# --- the card takes no reports while power A is dragged from 51 to 62, one
# step per 100 ms: the first few go in at once, then a write waits (and is
# given up after 5 s) and the newest value replaces the one queued before it
mark stall cards
probe_mark stall
send cards "@0 take off"
wait_count "$OUT/cards.jsonl" '"event":"take","card":0' 1 10
control "powers 51 62 100"
sleep 12

# --- the card takes reports again: the newest value arrives
mark take-on cards
probe_mark take-on
send cards "@0 take on"
wait_count "$OUT/cards.jsonl" '"event":"take","card":0' 2 10
wait_quiet 3 cards
sleep 2

# --- it stops again, a drag waits, and the probe is closed meanwhile
mark close cards
probe_mark close
send cards "@0 take off"
wait_count "$OUT/cards.jsonl" '"event":"take","card":0' 3 10
control "powers 63 70"
sleep 1
asked=$(( ${EPOCHREALTIME/./} / 1000 ))
control "quit"
ended=
for _ in $(seq 600); do
    if ! kill -0 "$PROBE_PID" 2> /dev/null; then
        ended=$(( ${EPOCHREALTIME/./} / 1000 - asked ))
        break
    fi
    pause_for 0.05
done
echo "${ended:-none within 30 s}" > "$OUT/probe-ended-ms"
log "probe ended ${ended:-?} ms after quit"
wait "$PROBE_PID" 2> /dev/null
send cards "@0 take on"
wait_quiet 2 cards

mark end cards
probe_mark end
stop_proc cards
echo ok > "$OUT/DONE"
