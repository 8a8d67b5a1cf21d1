# The Windows HID system alone, under Wine against virtual cards: the probe
# (win-hid-probe.exe) runs the panel's device controller on it and logs what
# it lists, writes and reads. This script only drives and waits;
# WinSystemE2eTest.cpp on the host checks the logs.
#
# The probe's log has no marks of its own: at each step's mark the number of
# lines it had then goes into probe-marks.jsonl. Each step waits for the
# logs to go quiet before the next mark, so that a late line still falls
# into its own step.
#
# Sourced by run-guest.sh's run_part with OUT set. Cards: "cards" holds card
# A, present when the probe starts; "late" holds card B, plugged in while the
# probe runs and pulled out again.

. "$E2E_GUEST_DIR/winlib.sh"
trap stop_part_processes EXIT
need_built "$E2E_WIN_PROBE" "the Windows probe" || return 0

: > "$OUT/probe-marks.jsonl"
: > "$OUT/probe.jsonl"

# --- card A, and Wine listing it
start_proc cards "$E2E_SIM" \
    --card "name=E2E Windows card A,phys=e2e/win0,uniq=E2E-WA,limits=200/150/100,powers=50/50/50"
wait_count "$OUT/cards.jsonl" '"event":"started"' 1 30 || die "card A did not start"
find_nodes E2E-WA
wine_lists_cards 1 90 || die "Wine does not list card A"

# --- the probe starts with card A present: lists it, asks it, reads the answer
mark start cards
probe_mark start
WINEPATH=$E2E_WIN_PATH timeout -k 5 240 wine "$E2E_WIN_PROBE" "$(winpath "$OUT/probe.jsonl")" \
    --seconds 200 --request-status > "$OUT/probe.wine.log" 2>&1 &
PROBE_PID=$!
log "probe started (pid $PROBE_PID)"
wait_count "$OUT/probe.jsonl" '"event":"list"' 1 90 || die "the probe listed nothing"
wait_count "$OUT/cards.jsonl" '"event":"status-sent"' 1 60 || log "card A was not asked for its status"
wait_count "$OUT/probe.jsonl" '"event":"data"' 1 30 || log "the probe read no status"
wait_quiet 3 cards probe

# --- card B plugged in: a change, and a list with both
mark plug cards
probe_mark plug
start_proc late "$E2E_SIM" \
    --card "name=E2E Windows card B,phys=e2e/win1,uniq=E2E-WB,limits=10/20/30,powers=1/2/3"
wait_count "$OUT/late.jsonl" '"event":"started"' 1 30 || die "card B did not start"
find_nodes E2E-WB
wait_cards_listed "$OUT/probe.jsonl" 2 60 || log "the probe did not list card B"
wait_count "$OUT/late.jsonl" '"event":"status-sent"' 1 30 || log "card B was not asked for its status"
wait_quiet 3 cards late probe

# --- card B pulled out: its unplug, a change, and a list without it
mark unplug cards late
probe_mark unplug
send late "unplug"
wait_count "$OUT/late.jsonl" '"event":"destroyed"' 1 30 || die "card B did not go"
wait_count "$OUT/probe.jsonl" '"event":"unplug"' 1 60 || log "the probe saw no unplug"
wait_cards_listed "$OUT/probe.jsonl" 1 30 || log "the probe still lists card B"
wait_quiet 3 cards late probe

mark end cards late
probe_mark end
kill "$PROBE_PID" 2> /dev/null
wait "$PROBE_PID" 2> /dev/null
log "probe stopped"
stop_proc late
stop_proc cards
echo ok > "$OUT/DONE"
