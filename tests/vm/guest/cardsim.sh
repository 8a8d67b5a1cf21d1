# The virtual cards on the guest's real kernel, without the panel: hidraw
# nodes appear, bytes written to a node reach the simulator as the card sees
# them, the card's answers can be read back, and an unplugged card's node
# fails the way the panel expects. The host side checks the logs.
#
# Sourced by run-guest.sh with OUT set.

wait_node() {  # NAME KEY=VALUE: finds the hidraw node, saves it as $OUT/NAME.node
    "$E2E_PROBE" find "$2" 10000 > "$OUT/find-$1.json"
    sed -n 's/.*"found":"\([^"]*\)".*/\1/p' "$OUT/find-$1.json" > "$OUT/$1.node"
    cat "$OUT/$1.node"
}

# probe_do NAME LINE EXPECTED_LINES: sends one command to a probe session and
# waits until it printed EXPECTED_LINES lines in all.
probe_do() {
    send "$1" "$2"
    wait_count "$OUT/$1.jsonl" '{' "$3" 10
}

start_proc sim "$E2E_SIM" \
    --card "name=E2E card A,phys=e2e/card0,uniq=E2E-A,limits=200/150/100,powers=50/50/50" \
    --card "name=E2E card B,phys=e2e/card1,uniq=E2E-B,limits=10/20/30,powers=1/2/3"
wait_count "$OUT/sim.jsonl" '"event":"ready"' 1 10 || die "the simulator did not start"
wait_count "$OUT/sim.jsonl" '"event":"started"' 2 10 || die "the kernel did not start both cards"

nodeA=$(wait_node A HID_UNIQ=E2E-A)
nodeB=$(wait_node B HID_UNIQ=E2E-B)
log "card A on $nodeA, card B on $nodeB"
[ -n "$nodeA" ] && [ -n "$nodeB" ] || die "no hidraw node for a card"
ls -l /dev/hidraw* > "$OUT/dev-hidraw.txt" 2>&1
"$E2E_PROBE" info "$nodeA" > "$OUT/info-A.json"
"$E2E_PROBE" info "$nodeB" > "$OUT/info-B.json"

# What udev rules can match on: the sysfs parents of a virtual card's node.
cat "/sys/class/hidraw/$(basename "$nodeA")/device/uevent" > "$OUT/uevent-A.txt" 2>&1
udevadm info --attribute-walk --name="$nodeA" > "$OUT/udevadm-info-A.txt" 2>&1
udevadm info --query=property --name="$nodeA" > "$OUT/udevadm-props-A.txt" 2>&1
# The tags udev would give the node, without and with the project's rule.
udevadm test --action=add "/sys/class/hidraw/$(basename "$nodeA")" > "$OUT/udevadm-test-A-norule.txt" 2>&1
rules=$E2E_SOURCE/packaging/60-pelgrid-lumistat.rules
if [ -f "$rules" ]; then
    mkdir -p /etc/udev/rules.d && cp "$rules" /etc/udev/rules.d/
    udevadm test --action=add "/sys/class/hidraw/$(basename "$nodeA")" > "$OUT/udevadm-test-A.txt" 2>&1
fi

# Card A: status request, power report, limits report, status request.
start_proc probeA "$E2E_PROBE" session "$nodeA"
wait_count "$OUT/probeA.jsonl" '"open"' 1 10 || die "the probe did not open $nodeA"
mark roundtrip sim
probe_do probeA "write 00 61 00 00 00 00 00 00 00" 2
probe_do probeA "read 3000" 3
probe_do probeA "write 00 62 00 00 00 0a 0b 0c 00" 4
probe_do probeA "read 500" 5
probe_do probeA "write 00 63 01 02 03 04 05 06 00" 6
probe_do probeA "read 500" 7
probe_do probeA "write 00 61 00 00 00 00 00 00 00" 8
probe_do probeA "read 3000" 9

# Card B answers with its own values, on its own node.
start_proc probeB "$E2E_PROBE" session "$nodeB"
wait_count "$OUT/probeB.jsonl" '"open"' 1 10
mark cardB sim
probe_do probeB "write 00 61 00 00 00 00 00 00 00" 2
probe_do probeB "read 3000" 3
stop_proc probeB

# A status report sent by command reaches the reader.
mark command sim
send sim "@0 status"
wait_count "$OUT/sim.jsonl" '"reason":"command"' 1 10
probe_do probeA "read 3000" 10

# Unplug card A while its node is open: reads and writes fail.
mark unplug sim
send sim "@0 unplug"
wait_count "$OUT/sim.jsonl" '"event":"destroyed","card":0' 1 10
probe_do probeA "read 3000" 11
probe_do probeA "write 00 61 00 00 00 00 00 00 00" 12
stop_proc probeA
wait_gone "$nodeA" 10
ls /dev/hidraw* > "$OUT/dev-hidraw-after-unplug.txt" 2>&1

# Plug it back: a new node, and the card kept its values.
mark plug sim
send sim "@0 plug"
wait_count "$OUT/sim.jsonl" '"event":"started","card":0' 2 10
nodeA2=$(wait_node A2 HID_UNIQ=E2E-A)
start_proc probeA2 "$E2E_PROBE" session "$nodeA2"
wait_count "$OUT/probeA2.jsonl" '"open"' 1 10
probe_do probeA2 "write 00 61 00 00 00 00 00 00 00" 2
probe_do probeA2 "read 3000" 3
stop_proc probeA2

# A flood that ends with the card unplugged in the middle of it.
start_proc probeF "$E2E_PROBE" session "$nodeB"
wait_count "$OUT/probeF.jsonl" '"open"' 1 10
mark flood sim
send sim "@1 flood 400 150"
wait_count "$OUT/sim.jsonl" '"event":"flood-finished"' 1 30
probe_do probeF "drain 1000" 2
stop_proc probeF
stop_proc sim

# A HID device that is not a card, with a 4-byte output report.
start_proc other "$E2E_SIM" --vendor 0x1234 --product 0x5678 --output-length 4 \
    --name "E2E other device" --uniq E2E-OTHER
wait_count "$OUT/other.jsonl" '"event":"started"' 1 10
nodeO=$(wait_node O HID_UNIQ=E2E-OTHER)
"$E2E_PROBE" info "$nodeO" > "$OUT/info-O.json"
start_proc probeO "$E2E_PROBE" session "$nodeO"
wait_count "$OUT/probeO.jsonl" '"open"' 1 10
probe_do probeO "write 00 61 00 00 00" 2
wait_count "$OUT/other.jsonl" '"event":"report"' 1 10
stop_proc probeO
stop_proc other
echo ok > "$OUT/DONE"
