# The virtual cards on the USB path, without the panel: each card a USB
# gadget on a dummy_hcd controller, seen by the guest's usbcore, usbhid and
# hidraw. The probe talks to the hidraw nodes as a program would; the card
# stops taking reports, takes them slowly, takes them again; a write waits
# on a stalled card while another card is written, and while the card is
# pulled out. UsbSimE2eTest.cpp on the host checks the logs.
#
# Sourced by run-guest.sh with OUT set.

usb_stack || return 0

wait_node() {  # NAME KEY=VALUE: finds the hidraw node, saves it as $OUT/NAME.node
    "$E2E_PROBE" find "$2" 20000 > "$OUT/find-$1.json"
    sed -n 's/.*"found":"\([^"]*\)".*/\1/p' "$OUT/find-$1.json" > "$OUT/$1.node"
    cat "$OUT/$1.node"
}

# probe_do NAME LINE EXPECTED_LINES: one command to a probe session, then
# waits until it printed EXPECTED_LINES lines in all.
probe_do() {
    send "$1" "$2"
    wait_count "$OUT/$1.jsonl" '{' "$3" 20
}

start_proc sim "$E2E_SIM" --usb \
    --card "name=E2E usb card A,uniq=E2E-UA,limits=200/150/100,powers=50/50/50" \
    --card "name=E2E usb card B,uniq=E2E-UB,limits=10/20/30,powers=1/2/3"
wait_count "$OUT/sim.jsonl" '"event":"ready"' 1 30 || die "the simulator did not start: $(cat "$OUT/sim.err")"
wait_count "$OUT/sim.jsonl" '"event":"started"' 2 30 || die "the host did not configure both cards"

nodeA=$(wait_node A HID_UNIQ=E2E-UA)
nodeB=$(wait_node B HID_UNIQ=E2E-UB)
log "card A on $nodeA, card B on $nodeB"
[ -n "$nodeA" ] && [ -n "$nodeB" ] || die "no hidraw node for a card"
"$E2E_PROBE" info "$nodeA" > "$OUT/info-A.json"
cat "/sys/class/hidraw/$(basename "$nodeA")/device/uevent" > "$OUT/uevent-A.txt" 2>&1
udevadm info --attribute-walk --name="$nodeA" > "$OUT/udevadm-info-A.txt" 2>&1

# --- the card's protocol through the interrupt endpoints
start_proc probeA "$E2E_PROBE" session "$nodeA"
wait_count "$OUT/probeA.jsonl" '"open"' 1 10 || die "the probe did not open $nodeA"
mark roundtrip sim
probe_do probeA "write 00 61 00 00 00 00 00 00 00" 2
probe_do probeA "read 5000" 3
probe_do probeA "write 00 62 00 00 00 0a 0b 0c 00" 4
probe_do probeA "write 00 63 01 02 03 04 05 06 00" 5
probe_do probeA "write 00 61 00 00 00 00 00 00 00" 6
probe_do probeA "read 5000" 7
stop_proc probeA
wait_quiet 1 sim

# --- the card takes no reports: the few the gadget keeps queued go in at
# once, the next write waits and times out; taking them again lets the
# queued ones in
mark take-off sim
send sim "@0 take off"
wait_count "$OUT/sim.jsonl" '"event":"take","card":0' 1 10
"$E2E_PROBE" writes "$nodeA" 6 > "$OUT/writes-stalled.jsonl"
mark take-on sim
send sim "@0 take on"
wait_quiet 2 sim

# --- a write that waits ends as soon as the card takes reports again
mark release sim
send sim "@0 take off"
wait_count "$OUT/sim.jsonl" '"event":"take","card":0' 3 10
"$E2E_PROBE" writes "$nodeA" 6 > "$OUT/writes-released.jsonl" &
released=$!
wait_count "$OUT/writes-released.jsonl" '"written"' 4 20
sleep 1
send sim "@0 take on"
wait "$released"
wait_quiet 2 sim

# --- one report per 200 ms
mark slow sim
send sim "@0 take 200"
wait_count "$OUT/sim.jsonl" '"event":"take","card":0' 5 10
"$E2E_PROBE" writes "$nodeA" 10 > "$OUT/writes-slow.jsonl"
send sim "@0 take on"
wait_quiet 2 sim

# --- a write waiting on card A, and writes to card B from another thread
mark race sim
send sim "@0 take off"
wait_count "$OUT/sim.jsonl" '"event":"take","card":0' 7 10
"$E2E_PROBE" race "$nodeA" "$nodeB" > "$OUT/race.jsonl"
send sim "@0 take on"
wait_quiet 2 sim

# --- card A pulled out while a write waits on it
mark unplug sim
send sim "@0 take off"
wait_count "$OUT/sim.jsonl" '"event":"take","card":0' 9 10
"$E2E_PROBE" writes "$nodeA" 6 > "$OUT/writes-unplugged.jsonl" &
unplugged=$!
wait_count "$OUT/writes-unplugged.jsonl" '"written"' 4 20
sleep 1
now_ms > "$OUT/unplug-ms"
send sim "@0 unplug"
wait "$unplugged"
wait_count "$OUT/sim.jsonl" '"event":"destroyed","card":0' 1 10
wait_gone "$nodeA" 20

# --- plugged back: a new node, answering as before
mark plug sim
send sim "@0 take on"
send sim "@0 plug"
wait_count "$OUT/sim.jsonl" '"event":"started","card":0' 2 30
nodeA2=$(wait_node A2 HID_UNIQ=E2E-UA)
start_proc probeA2 "$E2E_PROBE" session "$nodeA2"
wait_count "$OUT/probeA2.jsonl" '"open"' 1 10
probe_do probeA2 "write 00 61 00 00 00 00 00 00 00" 2
probe_do probeA2 "read 5000" 3
stop_proc probeA2

# --- a flood of status reports goes out as fast as the host fetches them
start_proc probeF "$E2E_PROBE" session "$nodeB"
wait_count "$OUT/probeF.jsonl" '"open"' 1 10
mark flood sim
send sim "@1 flood 300"
probe_do probeF "drain 2000" 2
wait_count "$OUT/sim.jsonl" '"event":"flood-finished"' 1 60
stop_proc probeF

# --- quitting takes the gadgets apart
mark end sim
stop_proc sim
ls /sys/kernel/config/usb_gadget > "$OUT/gadgets-after-quit.txt" 2>&1
echo ok > "$OUT/DONE"
