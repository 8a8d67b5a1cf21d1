# pelgrid-ctl and pelgrid-mqtt from the arm64 packages against a virtual
# card on the emulated arm64 machine's kernel: list, status and set, then the
# bridge with a real mosquitto on the guest's 127.0.0.1 announcing the card
# and obeying one command. This script only runs and waits; Arm64E2eTest.cpp
# on the host checks what each command printed and returned, what reached
# the broker (broker.txt: "RETAIN TOPIC PAYLOAD" per message) and the bytes
# the card received between the mark lines.
#
# Sourced by guest.sh's run_part with OUT set.

need_built "$E2E_CTL" pelgrid-ctl || return 0
need_built "$E2E_MQTT" pelgrid-mqtt || return 0
log "$("$E2E_CTL" --version) on $(uname -m)"

# ctl NAME ARGS...: runs pelgrid-ctl; its output goes to $OUT/NAME, its
# errors to NAME.err, its exit status to NAME.rc.
ctl() {
    local name=$1
    shift
    "$E2E_CTL" "$@" > "$OUT/$name" 2> "$OUT/$name.err"
    echo $? > "$OUT/$name.rc"
    log "pelgrid-ctl $* -> $(cat "$OUT/$name.rc"): $(head -c 300 "$OUT/$name") $(cat "$OUT/$name.err")"
}

start_proc sim "$E2E_SIM" \
    --card "name=E2E arm64 card,phys=e2e/arm0,uniq=E2E-ARM,limits=200/150/100,powers=50/40/30"
wait_count "$OUT/sim.jsonl" '"event":"started"' 1 30 || die "the card did not start"
# The node: the hidraw device whose parent has the card's serial.
node=
for _ in $(seq 100); do
    for d in /sys/class/hidraw/hidraw*; do
        [ -e "$d" ] || continue
        grep -qx 'HID_UNIQ=E2E-ARM' "$d/device/uevent" 2> /dev/null && node=/dev/${d##*/}
    done
    [ -n "$node" ] && [ -e "$node" ] && break
    pause_for 0.1
done
[ -n "$node" ] || die "no hidraw node for the card"
echo "$node" > "$OUT/node"
log "the card is on $node"

mark list sim
ctl list.txt list
mark status sim
ctl status.txt status --card E2E-ARM
mark set sim
ctl set.txt set --card E2E-ARM --power A=10,B=20
wait_quiet 2 sim

# --- the bridge, with the broker on the loopback
port=18831
BASE=pelgrid/e2e
ip link set lo up 2> /dev/null || busybox ifconfig lo 127.0.0.1 up ||
    die "cannot bring up the loopback interface"
broker_dir=$(mktemp -d /tmp/e2e-mosquitto-XXXXXX)
chmod 755 "$broker_dir"
cat > "$broker_dir/mosquitto.conf" <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
log_dest stderr
CONF
chmod 644 "$broker_dir/mosquitto.conf"
/usr/sbin/mosquitto -c "$broker_dir/mosquitto.conf" > "$OUT/mosquitto.log" 2>&1 &
MOSQ_PID=$!
end=$(( $(now_ms) + 60000 ))
until mosquitto_pub -h 127.0.0.1 -p "$port" -t e2e/ping -m up 2> /dev/null; do
    [ "$(now_ms)" -le "$end" ] || die "mosquitto did not start"
    pause_for 0.2
done
mosquitto_sub -h 127.0.0.1 -p "$port" -t 'pelgrid/#' -t 'homeassistant/#' -F '%r %t %p' > "$OUT/broker.txt" 2>&1 &
SUB_PID=$!
wait_count "$OUT/mosquitto.log" 'New client connected' 2 30

mark bridge sim
"$E2E_MQTT" --broker "mqtt://127.0.0.1:$port" --client-id e2e \
    > "$OUT/bridge.out" 2> "$OUT/bridge.log" &
BRIDGE_PID=$!
log "bridge started, pid $BRIDGE_PID"
wait_count "$OUT/broker.txt" "$BASE/E2E-ARM/c/limit 100" 1 120 || die "the bridge did not publish the card's state"
wait_quiet 2 sim

mark command sim
mosquitto_pub -h 127.0.0.1 -p "$port" -t "$BASE/E2E-ARM/a/set" -m '{"state":"ON","brightness":90}'
wait_count "$OUT/broker.txt" "$BASE/E2E-ARM/a/state {\"brightness\":90,\"state\":\"ON\"}" 1 60 ||
    log "the bridge did not publish the commanded state"
wait_quiet 2 sim
mark end sim

kill -TERM "$BRIDGE_PID"
wait "$BRIDGE_PID"
echo $? > "$OUT/bridge.rc"
log "bridge ended with status $(cat "$OUT/bridge.rc")"
stop_proc sim
kill "$SUB_PID" "$MOSQ_PID" 2> /dev/null
wait "$SUB_PID" "$MOSQ_PID" 2> /dev/null
rm -rf "$broker_dir"
echo ok > "$OUT/DONE"
