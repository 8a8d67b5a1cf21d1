# The real panel holding a card on the USB path that takes no output reports
# for a long time (E2E_HANG_SECONDS, 40 by default), while another program
# opens and closes another HID device's node every 200 ms and the user
# presses a key on the slider every 5 s. A write waiting on the card holds
# the kernel's hidraw lock, so every open of any node waits behind it: the
# panel must leave the card alone most of that time. A card plugged in at
# the first stalled write must be taken once that write ends, and cards
# plugged in and pulled out meanwhile must not hold up the window.
# UsbHangE2eTest.cpp on the host checks the logs:
#   opens.jsonl          the other program's opens (probe "opens")
#   hang-start-ms, hang-end-ms   when the card stopped and started taking
#                        reports again (the guest's clock, ms)
#   late-held-ms         when the panel held card C's node, or why not
#   presses              Right presses on power A during the stall
#   threads-before.txt, threads-hang.txt   the panel's threads (see
#                        sample_threads) before the stall, and during it
#                        while card C is plugged in and card D pulled out
#                        and put back in every second
#
# Sourced by run-guest.sh with OUT set.
#
# Cards: card 0 is A (limits 200 150 100, powers 50 50 50), card 1 is B
# (limits 90 80 70, powers 9 8 7), the other program's device; C and D come
# during the stall. The gadget takes about four reports before a write
# waits.

need_built "$E2E_PANEL" "the panel" || return 0
usb_stack || return 0

stall=${E2E_HANG_SECONDS:-40}

start_desktop 13

start_proc cards "$E2E_SIM" --usb \
    --card "name=E2E usb hang card A,uniq=E2E-UHA,limits=200/150/100,powers=50/50/50" \
    --card "name=E2E usb hang card B,uniq=E2E-UHB,limits=90/80/70,powers=9/8/7"
wait_count "$OUT/cards.jsonl" '"event":"started"' 2 30 || die "the host did not take both cards: $(cat "$OUT/cards.err")"
find_nodes E2E-UHA E2E-UHB
nodeB=$(sed -n 's/.*"found":"\([^"]*\)".*/\1/p' "$OUT/nodes.jsonl" | sed -n 2p)

start_panel
wait_window 90
echo "$PANEL_PID" > "$OUT/panel-pid"
wait_count "$OUT/cards.jsonl" "$(report_of 0)" 7 60 || log "card A was not taken in"
wait_quiet 2 cards
sample_threads 2 threads-before.txt

# --- card A stops taking reports; the other program starts opening B's
# node; the user moves power A six steps (the gadget takes four: the fifth
# write waits)
mark hang cards
send cards "@0 take off"
wait_count "$OUT/cards.jsonl" '"event":"take","card":0' 1 10
start=$(( ${EPOCHREALTIME/./} / 1000 ))
echo "$start" > "$OUT/hang-start-ms"
"$E2E_PROBE" opens "$nodeB" 200 $(( stall + 2 )) > "$OUT/opens.jsonl" &
opener=$!
power_a_right
xdotool key --delay 100 Right Right Right Right Right
presses=6
sample_threads $(( stall - 2 )) threads-hang.txt &
sampler=$!

# --- card C is plugged in while that first write waits (the kernel makes
# even its node wait for the write to end)
for _ in $(seq 100); do
    grep -qs usb_start_wait_urb /proc/"$PANEL_PID"/task/*/wchan && break
    pause_for 0.1
done
start_proc late "$E2E_SIM" --usb \
    --card "name=E2E usb hang card C,uniq=E2E-UHC,limits=10/10/10,powers=1/1/1"
(
    nodeC=$("$E2E_PROBE" find HID_UNIQ=E2E-UHC 30000 | sed -n 's/.*"found":"\([^"]*\)".*/\1/p')
    held="card C has no node"
    if [ -n "$nodeC" ]; then
        held="never within 30 s"
        end=$(( ${EPOCHREALTIME/./} / 1000 + 30000 ))
        while [ $(( ${EPOCHREALTIME/./} / 1000 )) -lt "$end" ]; do
            for f in /proc/"$PANEL_PID"/fd/*; do
                if [ "$f" -ef "$nodeC" ]; then
                    held=$(( ${EPOCHREALTIME/./} / 1000 ))
                    break 2
                fi
            done
            pause_for 0.05
        done
    fi
    echo "$held" > "$OUT/late-held-ms"
) &
watcher=$!

# --- a key every 5 s until the stall ends; from its 20th second card D is
# pulled out and put back in every second
start_proc storm "$E2E_SIM" --usb \
    --card "name=E2E usb hang card D,uniq=E2E-UHD,limits=20/20/20,powers=2/2/2"
wait_count "$OUT/storm.jsonl" '"event":"started"' 1 30 || log "card D was not taken"
for second in $(seq 1 $(( stall - 1 ))); do
    until [ $(( ${EPOCHREALTIME/./} / 1000 )) -ge $(( start + second * 1000 )) ]; do
        pause_for 0.05
    done
    if [ $(( second % 5 )) = 0 ]; then
        xdotool key Right
        presses=$(( presses + 1 ))
    fi
    if [ "$second" -ge 21 ] && [ "$second" -le 36 ]; then
        if [ $(( second % 2 )) = 1 ]; then send storm "@0 unplug"; else send storm "@0 plug"; fi
    fi
done
echo "$presses" > "$OUT/presses"
until [ $(( ${EPOCHREALTIME/./} / 1000 )) -ge $(( start + stall * 1000 )) ]; do
    pause_for 0.05
done

# --- card A takes reports again: the last value must follow
mark take-on cards
send cards "@0 take on"
echo $(( ${EPOCHREALTIME/./} / 1000 )) > "$OUT/hang-end-ms"
wait_count "$OUT/cards.jsonl" '"event":"take","card":0' 2 10
wait "$sampler"
wait "$watcher"
wait "$opener"
log "card C held: $(cat "$OUT/late-held-ms"); $(grep -c '"open"' "$OUT/opens.jsonl") opens of B's node"
# The card's next write waits out the back-off (up to 30 s) first.
wait_after cards '"text":"take-on"' "$(report_of 0)" 60 || log "card A got nothing after it took reports again"
wait_quiet 3 cards

mark end cards
stop_panel
stop_proc storm
stop_proc late
stop_proc cards
kill "$OPENBOX_PID" "$XVFB_PID" 2>/dev/null
echo ok > "$OUT/DONE"
