# pelgrid-ctl set --fade against a virtual card on the USB path (a USB
# gadget on dummy_hcd, through usbcore, usbhid and hidraw), where a card
# that is slow or stops taking reports makes the program's writes wait: a
# card that takes one report per 100 ms, and one that stops taking reports
# in the middle of a fade and takes them again 2 s later. FadeE2eTest.cpp on
# the host checks what the card took (sim.jsonl) and what pelgrid-ctl said.
#
# Sourced by run-guest.sh with OUT set.

need_built "$E2E_CTL" pelgrid-ctl || return 0
usb_stack || return 0

start_proc sim "$E2E_SIM" --usb \
    --card "name=E2E fade usb card,uniq=E2E-FU,limits=255/255/255,powers=0/0/0"
wait_count "$OUT/sim.jsonl" '"event":"ready"' 1 30 || die "the simulator did not start: $(cat "$OUT/sim.err")"
wait_count "$OUT/sim.jsonl" '"event":"started"' 1 30 || die "the host did not configure the card"
"$E2E_PROBE" find "HID_UNIQ=E2E-FU" 20000 > "$OUT/find.json"
grep -q '"found":"/dev/hidraw' "$OUT/find.json" || die "no hidraw node for the card"

# --- one report per 100 ms, a 2 s fade: one step per write the card
# completes, nothing piled up behind
mark slow sim
send sim "@0 take 100"
wait_count "$OUT/sim.jsonl" '"event":"take","card":0' 1 10
"$E2E_CTL" set --card E2E-FU --power A=255 --fade 2s > "$OUT/fade-slow.txt" \
    2> "$OUT/fade-slow.txt.err"
echo $? > "$OUT/fade-slow.txt.rc"
log "slow card: $(cat "$OUT/fade-slow.txt.rc"): $(cat "$OUT/fade-slow.txt") $(cat "$OUT/fade-slow.txt.err")"
send sim "@0 take on"
wait_count "$OUT/sim.jsonl" '"event":"take","card":0' 2 10

# --- the card stops taking reports for 2 s in the middle of a 6 s fade (a
# write waits in usbhid meanwhile, within its 5 s), then takes them again;
# the fade is long enough to be still running when a slow machine gets to
# the stall
mark stalled sim
steps=$(count "$OUT/sim.jsonl" '"command":"b"')
"$E2E_CTL" set --card E2E-FU --power A=0 --fade 6s --timeout 20000 > "$OUT/fade-stalled.txt" \
    2> "$OUT/fade-stalled.txt.err" &
pid=$!
wait_count "$OUT/sim.jsonl" '"command":"b"' $((steps + 10)) 60 || log "the fade took no steps"
send sim "@0 take off"
sleep 2
# Still there, and not busy: its state while the write waits.
cat "/proc/$pid/stat" > "$OUT/ctl-stat-stalled.txt" 2>&1
send sim "@0 take on"
wait "$pid"
echo $? > "$OUT/fade-stalled.txt.rc"
log "stalled card: $(cat "$OUT/fade-stalled.txt.rc"): $(cat "$OUT/fade-stalled.txt") $(cat "$OUT/fade-stalled.txt.err")"

mark end sim
stop_proc sim
echo ok > "$OUT/DONE"
