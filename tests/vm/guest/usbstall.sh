# The real panel while a card on the USB path stops taking output reports
# (its gadget side stops reading, so its interrupt OUT endpoint answers NAK
# and a hidraw write to it waits in the kernel, up to 5 s). The panel must
# not wait with it: its GUI thread is sampled while the user moves a slider,
# the last value must arrive once the card takes reports again, another card
# must be served while one takes none, and the window must close at once.
# UsbStallE2eTest.cpp on the host checks the logs.
#
# Sourced by run-guest.sh with OUT set.
#
# Cards: card 0 is A (limits 200 150 100, powers 50 50 50), card 1 is B
# (limits 90 80 70, powers 9 8 7); both answer status requests. Each card
# keeps a few reports queued before it stops taking them (the gadget
# function's OUT requests): eight or more steps on a slider make writes
# wait.

need_built "$E2E_PANEL" "the panel" || return 0
usb_stack || return 0

A=$(report_of 0)
B=$(report_of 1)

# wait_take N: the cards' log has N "take" lines of card A.
wait_take() {
    wait_count "$OUT/cards.jsonl" '"event":"take","card":0' "$1" 10
}

start_desktop 12

start_proc cards "$E2E_SIM" --usb \
    --card "name=E2E usb stall card A,uniq=E2E-USA,limits=200/150/100,powers=50/50/50" \
    --card "name=E2E usb stall card B,uniq=E2E-USB,limits=90/80/70,powers=9/8/7"
wait_count "$OUT/cards.jsonl" '"event":"started"' 2 30 || die "the host did not take both cards: $(cat "$OUT/cards.err")"
find_nodes E2E-USA E2E-USB

# --- start: card A is asked for its status and answers; six power reports
start_panel
wait_window 90
echo "$PANEL_PID" > "$OUT/panel-pid"
wait_count "$OUT/cards.jsonl" "$A" 7 60 || log "card A was not taken in"
wait_quiet 2 cards

# --- card A takes no reports while power A is moved 12 steps up (to 62);
# the panel's threads are sampled meanwhile
mark stall cards
send cards "@0 take off"
wait_take 1
sample_threads 10 threads-stall.txt &
sampler=$!
power_a_right
xdotool key --delay 100 Right Right Right Right Right Right Right Right Right Right Right
wait "$sampler"

# --- card A takes reports again: what the panel held back arrives, the
# last value last
mark take-on cards
send cards "@0 take on"
wait_take 2
wait_quiet 3 cards

# --- another program's write waits on card A, the panel has none of its
# own in progress, and a fourth card is plugged in: the kernel makes opening
# the new card's node wait for that write (up to 5 s each), so the panel must
# not open it on its GUI thread; it takes the card once the writes have ended
mark foreign-write cards
send cards "@0 take off"
wait_take 3
nodeA=$(sed -n 's/.*"found":"\([^"]*\)".*/\1/p' "$OUT/nodes.jsonl" | head -n 1)
# The gadget takes four at once; each of the next four waits.
"$E2E_PROBE" writes "$nodeA" 8 > "$OUT/writes-foreign.jsonl" &
foreign=$!
wait_count "$OUT/writes-foreign.jsonl" '"written"' 4 20 || log "the other program's writes did not go in"
start_proc fourth "$E2E_SIM" --usb \
    --card "name=E2E usb stall card D,uniq=E2E-USD,limits=20/20/20,powers=2/2/2"
sample_threads 14 threads-foreign.txt
send cards "@0 take on"
wait_take 4
wait "$foreign"
nodeD=$("$E2E_PROBE" find HID_UNIQ=E2E-USD 20000 | sed -n 's/.*"found":"\([^"]*\)".*/\1/p')
held="never within 20 s"
for _ in $(seq 200); do
    if [ -n "$nodeD" ] && ls -l "/proc/$PANEL_PID/fd" 2> /dev/null | grep -q " $nodeD\$"; then
        held=yes
        break
    fi
    sleep 0.1
done
echo "$held" > "$OUT/fourth-held"
log "card D on ${nodeD:-no node}: held by the panel: $held"
stop_proc fourth
wait_quiet 3 cards

# --- card A stops again with eight more steps waiting (to 70); meanwhile
# card B is picked in the selector and REFRESH pressed: B must get its
# status request at once
mark stall-again cards
send cards "@0 take off"
wait_take 5
xdotool key --delay 100 Right Right Right Right Right Right Right Right
sleep 1

# --- a third card is plugged in while card A's writes wait: the panel
# finds it (and opens it) with its threads sampled
mark plug-during-stall cards
start_proc late "$E2E_SIM" --usb \
    --card "name=E2E usb stall card C,uniq=E2E-USC,limits=10/10/10,powers=1/1/1"
sample_threads 8 threads-plug.txt
wait_count "$OUT/late.jsonl" '"event":"started"' 1 30 || log "card C was not taken"

# --- and pulled out again while card A's writes still wait: the panel lets
# it go (and closes it)
mark unplug-during-stall cards late
send late "@0 unplug"
sample_threads 6 threads-unplug.txt

mark other-card cards
baseline cards "$B"
xdotool mousemove --window "$WID" 416 66 click 1   # the power A box
xdotool key --delay 150 Tab Tab Tab Tab Tab Tab    # to the selector
xdotool key Down
clicked=$(( ${EPOCHREALTIME/./} / 1000 ))
xdotool mousemove --window "$WID" 488 74 click 1   # REFRESH
if wait_more cards "$B" 1 60; then
    echo $(( ${EPOCHREALTIME/./} / 1000 - clicked )) > "$OUT/other-card-ms"
else
    echo "none within 60 s" > "$OUT/other-card-ms"
fi
log "card B asked $(cat "$OUT/other-card-ms") ms after REFRESH"
wait_quiet 3 cards

# --- card B, now the current card, stops too, and its power A slider is
# moved eight steps; right after that the window is closed (alt+F4). It
# must go at once, and the panel end within the kernel's 5 s for the write
# in progress.
mark close cards
send cards "@1 take off"
wait_count "$OUT/cards.jsonl" '"event":"take","card":1' 1 10
xdotool mousemove --window "$WID" 416 66 click 1   # the power A box
wait_focus "$WID"
xdotool key --delay 150 Tab Tab Tab Tab Tab Tab Tab Tab   # to the power A slider
xdotool key --delay 100 Right Right Right Right Right Right Right Right
timeout 5 xdotool windowactivate "$WID" 2>/dev/null
pressed=$(( ${EPOCHREALTIME/./} / 1000 ))
xdotool key alt+F4
gone=
ended=
for _ in $(seq 1200); do
    now=$(( ${EPOCHREALTIME/./} / 1000 ))
    if [ -z "$gone" ] && ! xwininfo -id "$WID" 2>/dev/null | grep -q 'IsViewable'; then
        gone=$(( now - pressed ))
    fi
    if [ -z "$ended" ] && ! kill -0 "$PANEL_PID" 2>/dev/null; then
        ended=$(( now - pressed ))
    fi
    [ -n "$gone" ] && [ -n "$ended" ] && break
    sleep 0.05
done
echo "${gone:-none within a minute}" > "$OUT/window-gone-ms"
echo "${ended:-none within a minute}" > "$OUT/panel-ended-ms"
log "window gone after ${gone:-?} ms, panel ended after ${ended:-?} ms"
stop_panel
send cards "@0 take on"
send cards "@1 take on"
wait_quiet 2 cards

mark end cards
stop_proc late
stop_proc cards
kill "$OPENBOX_PID" "$XVFB_PID" 2>/dev/null
echo ok > "$OUT/DONE"
