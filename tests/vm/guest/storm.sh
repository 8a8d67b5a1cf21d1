# A hot-plug storm on the real kernel: virtual card 0 is pulled out and
# plugged back a hundred times (sometimes straight back, sometimes after the
# panel had time to see it go) while card 1 floods the panel with status
# reports. Then the selector is read back through the panel itself: its
# entries are picked one after the other with the keyboard and REFRESH is
# pressed after each pick; the status request shows which card the entry
# stands for. StormE2eTest.cpp on the host checks the logs.
#
# Between the steps the script waits for the cards' logs (the card going and
# coming back, the panel opening it and asking it, then quiet), not for a
# fixed time, so that a slow machine only makes the run longer; the short
# random pauses inside the storm are part of it.
#
# Sourced by run-guest.sh with OUT set.

need_built "$E2E_PANEL" "the panel" || return 0

CYCLES=${E2E_STORM_CYCLES:-100}
echo "$CYCLES" > "$OUT/cycles"

# --- an X server of its own, and a window manager
start_desktop 8

# --- two cards, then the panel: card 0 is current and asked for its status
start_proc cards "$E2E_SIM" \
    --card "name=E2E storm card 0,phys=e2e/storm0,uniq=E2E-S0,limits=200/150/100,powers=50/60/70" \
    --card "name=E2E storm card 1,phys=e2e/storm1,uniq=E2E-S1,limits=90/80/70,powers=9/8/7"
wait_count "$OUT/cards.jsonl" '"event":"started"' 2 30 || die "the cards did not start"
find_nodes E2E-S0 E2E-S1
start_panel
wait_window 90
wait_count "$OUT/cards.jsonl" "$(report_of 0)" 1 60 || log "card 0 got no status request"
wait_quiet 2 cards

# --- the storm
mark storm cards
for i in $(seq "$CYCLES"); do
    send cards "@1 flood 20"
    send cards "@0 unplug"
    wait_count "$OUT/cards.jsonl" '"event":"destroyed","card":0' "$i" 30 || die "cycle $i: card 0 did not go"
    case $((RANDOM % 3)) in
        1) sleep 0.05 ;;
        2) sleep 0.25 ;;
    esac
    send cards "@0 plug"
    wait_count "$OUT/cards.jsonl" '"event":"started","card":0' $((i + 1)) 30 || die "cycle $i: card 0 did not come back"
    case $((RANDOM % 3)) in
        1) sleep 0.05 ;;
        2) sleep 0.25 ;;
    esac
done
# A new flood replaces one that still runs: a last, short one ends it.
finished=$(count "$OUT/cards.jsonl" '"event":"flood-finished","card":1')
send cards "@1 flood 1"
wait_count "$OUT/cards.jsonl" '"event":"flood-finished","card":1' $((finished + 1)) 30
# Let the panel catch up with the last plug (it opens the card that came
# back) and with the last reports.
wait_after cards '"event":"started","card":0' '"event":"opened","card":0' 60
wait_quiet 3 cards
panel_alive alive-after-storm

# --- read the selector back: first entry, next, and next again (there is
# no third entry, so the pick stays on the second)
xdotool mousemove --window "$WID" 416 66 click 1   # the power A box
wait_focus "$WID"
xdotool key --delay 150 Tab Tab Tab Tab Tab Tab    # to the selector
n=0
for key in Home Down Down; do
    n=$((n + 1))
    mark "pick-$n" cards
    baseline cards '"command":"a"'
    xdotool key "$key"
    xdotool mousemove --window "$WID" 488 74 click 1   # REFRESH
    wait_more cards '"command":"a"' 1 30 || log "pick $n: no status request"
    wait_quiet 2 cards
    # Back to the selector: REFRESH has the focus, the selector is four
    # places before it.
    xdotool key --delay 150 shift+Tab shift+Tab shift+Tab shift+Tab
done
panel_alive alive-at-end

mark end cards
stop_panel
stop_proc cards
kill "$OPENBOX_PID" "$XVFB_PID" 2>/dev/null
echo ok > "$OUT/DONE"
