# pelgrid-dmx against virtual cards on the guest's real kernel, driven by a
# real OLA: olad with its E1.31 and Art-Net plugins, in a network namespace
# of its own (the console's side) joined to the guest's by a veth pair, the
# receiver on the guest's side. Card A (serial E2E-DA, limit C 100) is
# patched to universe 1, sent by E1.31 multicast; card B (E2E-DB) to
# universe 2, sent by Art-Net to the node OLA found by its ArtPoll. Steps: a
# frame on each, both at once, a fade on universe 1, card A pulled out and
# plugged back while the universe changes, SIGTERM. This script only runs
# and waits; DmxE2eTest.cpp on the host checks the bytes each card received
# between the mark lines, and the receiver's log and exit status.
#
# Sourced by run-guest.sh with OUT set.

need_built "$E2E_DMX" pelgrid-dmx || return 0
for tool in olad ola_dev_info ola_patch ola_set_dmx ola_streaming_client; do
    command -v "$tool" > /dev/null ||
        { skip "$tool is missing: OLA is not installed (scripts/setup.sh test)"; return 0; }
done
id olad > /dev/null 2>&1 || { skip "OLA's user olad is missing"; return 0; }

# --- the lighting network: the console's namespace and the node's side.
modprobe veth 2> /dev/null
ip link set lo up 2> /dev/null
ip netns add e2e-console || die "cannot make a network namespace"
ip link add e2e-node type veth peer name e2e-desk netns e2e-console ||
    die "cannot make a veth pair"
ip addr add 10.77.0.2/24 brd + dev e2e-node && ip link set e2e-node up ||
    die "cannot set up the node's interface"
ip -n e2e-console addr add 10.77.0.1/24 brd + dev e2e-desk &&
    ip -n e2e-console link set e2e-desk up && ip -n e2e-console link set lo up ||
    die "cannot set up the console's interface"
console() { ip netns exec e2e-console "$@"; }

# --- two cards
start_proc sim "$E2E_SIM" \
    --card "name=E2E dmx card A,phys=e2e/dmx0,uniq=E2E-DA,limits=255/255/100,powers=0/0/0" \
    --card "name=E2E dmx card B,phys=e2e/dmx1,uniq=E2E-DB,limits=255/255/255,powers=5/5/5"
wait_count "$OUT/sim.jsonl" '"event":"started"' 2 10 || die "the cards did not start"

# --- the receiver, on the node's side, bound to its address there (the
# groups joined on that interface only)
"$E2E_DMX" --patch E2E-DA=1/1 --patch E2E-DB=2/1 --name "E2E node" --bind 10.77.0.2 \
    > "$OUT/dmx.out" 2> "$OUT/dmx.log" &
DMX_PID=$!
log "pelgrid-dmx started, pid $DMX_PID"
wait_count "$OUT/dmx.log" "arrived on" 2 30 || die "the receiver did not take both cards"
wait_count "$OUT/sim.jsonl" '"command":"a"' 2 30 || die "the cards were not asked for their status"

# --- OLA: only its E1.31 and Art-Net plugins, one output port each, on the
# console's address.
ola_dir=$(mktemp -d /tmp/e2e-ola-XXXXXX)
for plugin in artnet dummy e131 espnet ftdidmx gpio karate kinet milinst opendmx \
    openpixelcontrol osc pathport renard sandnet shownet spi stageprofi uartdmx usbdmx usbserial; do
    echo "enabled = false" > "$ola_dir/ola-$plugin.conf"
done
printf 'enabled = true\nip = 10.77.0.1\ninput_ports = 0\noutput_ports = 1\nignore_preview = true\n' \
    > "$ola_dir/ola-e131.conf"
printf 'enabled = true\nip = 10.77.0.1\noutput_ports = 1\nnet = 0\nsubnet = 0\n' \
    > "$ola_dir/ola-artnet.conf"
chown -R olad "$ola_dir"
console runuser -u olad -- olad -c "$ola_dir" --no-http --no-register-with-dns-sd -l 2 \
    > "$OUT/olad.log" 2>&1 &
OLAD_PID=$!
end=$(( ${EPOCHREALTIME/./} / 1000 + 60000 ))
until console ola_dev_info > "$OUT/devices.txt" 2> /dev/null &&
    grep -q 'E1.31' "$OUT/devices.txt" && grep -q 'ArtNet' "$OUT/devices.txt"; do
    [ $(( ${EPOCHREALTIME/./} / 1000 )) -le "$end" ] || die "olad did not start"
    pause_for 0.2
done
e131=$(sed -n 's/^Device \([0-9]*\): E1.31.*/\1/p' "$OUT/devices.txt")
artnet=$(sed -n 's/^Device \([0-9]*\): ArtNet.*/\1/p' "$OUT/devices.txt")
console ola_patch -d "$e131" -p 0 -u 1 || die "cannot patch E1.31 to universe 1"
console ola_patch -d "$artnet" -p 0 -u 2 || die "cannot patch Art-Net to universe 2"
log "olad (pid $OLAD_PID): E1.31 device $e131 on universe 1, Art-Net device $artnet on universe 2"
# OLA sends Art-Net to the nodes its poll found; it polls at its start.
wait_quiet 2 sim

# frame STEP UNIVERSE VALUES POWERS: sends VALUES and waits until a card
# holds POWERS.
frame() {
    mark "$1" sim
    console ola_set_dmx -u "$2" -d "$3"
    wait_count "$OUT/sim.jsonl" "\"powers\":[$4]" 1 30 || log "no card took $4"
    wait_quiet 2 sim
}
frame sacn 1 10,20,250 10,20,100
frame artnet 2 30,40,50 30,40,50

mark both sim
console ola_set_dmx -u 1 -d 1,2,3 &
first=$!
console ola_set_dmx -u 2 -d 4,5,6
wait "$first"
wait_count "$OUT/sim.jsonl" '"powers":[1,2,3]' 1 30 || log "card A did not take 1,2,3"
wait_count "$OUT/sim.jsonl" '"powers":[4,5,6]' 1 30 || log "card B did not take 4,5,6"
wait_quiet 2 sim

# --- a fade on universe 1: channel A from 0 to 255 in steps of 5, one
# frame each 25 ms, as a console's fader sends it.
mark fade sim
start_proc stream ip netns exec e2e-console ola_streaming_client -u 1
for level in $(seq 0 5 255); do
    echo "$level,0,0" >&"${PIPE_FD[stream]}"
    pause_for 0.025
done
wait_count "$OUT/sim.jsonl" '"powers":[255,0,0]' 1 30 || log "the fade did not reach 255"
# Its input closed, not a "quit" line, which it would take for a frame.
exec {PIPE_FD[stream]}>&-
unset "PIPE_FD[stream]"
wait "${PROC_PID[stream]}"
wait_quiet 2 sim

# --- card A pulled out; the universe changes meanwhile; plugged back, it
# asks for its status and takes the universe's values at once.
mark unplug sim
send sim "@0 unplug"
wait_count "$OUT/dmx.log" "card E2E-DA left" 1 30 || log "the receiver did not see card A go"
console ola_set_dmx -u 1 -d 77,88,99
pause_for 1
send sim "@0 plug"
wait_count "$OUT/sim.jsonl" '"powers":[77,88,99]' 1 30 || log "card A did not get the universe back"
wait_quiet 2 sim
mark end sim

# --- SIGTERM: status 0
kill -TERM "$DMX_PID"
wait "$DMX_PID"
echo $? > "$OUT/dmx.rc"
log "pelgrid-dmx ended with status $(cat "$OUT/dmx.rc")"

kill "$OLAD_PID" 2> /dev/null
wait "$OLAD_PID" 2> /dev/null
stop_proc sim
ip netns del e2e-console 2> /dev/null
rm -rf "$ola_dir"
echo ok > "$OUT/DONE"
