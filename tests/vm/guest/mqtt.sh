# pelgrid-mqtt against virtual cards on the guest's real kernel, with a real
# mosquitto on the guest's 127.0.0.1 and the panel beside it: discovery,
# commands, a bad command, a transition on card B, card A pulled out and plugged back (its
# availability), SIGTERM (offline, status 0). This script only runs and
# waits; MqttE2eTest.cpp on the host checks what reached the broker
# (broker.txt: "RETAIN TOPIC PAYLOAD" per message), what the bridge logged
# and the bytes each card received between the mark lines.
#
# Sourced by run-guest.sh with OUT set.

need_built "$E2E_MQTT" pelgrid-mqtt || return 0
[ -x /usr/sbin/mosquitto ] && command -v mosquitto_sub > /dev/null ||
    { skip "mosquitto or mosquitto-clients is not installed (scripts/setup.sh test)"; return 0; }

port=18830
BASE=pelgrid/e2e

# The guest's init brings up no network; the broker needs the loopback.
ip link set lo up 2> /dev/null || busybox ifconfig lo 127.0.0.1 up ||
    die "cannot bring up the loopback interface"

# --- the broker, its own configuration in a directory its user can read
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
end=$(( $(now_ms) + 20000 ))
until mosquitto_pub -p "$port" -t e2e/ping -m up 2> /dev/null; do
    [ "$(now_ms)" -le "$end" ] || die "mosquitto did not start"
    sleep 0.1
done
log "mosquitto on port $port, pid $MOSQ_PID"
mosquitto_sub -p "$port" -t 'pelgrid/#' -t 'homeassistant/#' -F '%r %t %p' > "$OUT/broker.txt" 2>&1 &
SUB_PID=$!
sleep 1

# pub TOPIC PAYLOAD: a command, as Home Assistant sends it.
pub() {
    mosquitto_pub -p "$port" -t "$BASE/$1" -m "$2"
    log "published $1 $2"
}
# wait_broker LINE N SECONDS: until broker.txt has N lines LINE ("0 TOPIC PAYLOAD").
wait_broker() {
    wait_count "$OUT/broker.txt" "$1" "$2" "$3"
}

# --- two cards: A with a serial, B known by its port only
start_proc sim "$E2E_SIM" \
    --card "name=E2E mqtt card A,phys=e2e/mqtt0,uniq=E2E-MA,limits=200/150/100,powers=50/50/50" \
    --card "name=E2E mqtt card B,phys=e2e/mqtt1,limits=90/80/70,powers=9/8/7"
wait_count "$OUT/sim.jsonl" '"event":"started"' 2 10 || die "the cards did not start"

# --- the bridge
"$E2E_MQTT" --broker "mqtt://127.0.0.1:$port" --client-id e2e \
    > "$OUT/bridge.out" 2> "$OUT/bridge.log" &
BRIDGE_PID=$!
log "bridge started, pid $BRIDGE_PID"
wait_broker "$BASE/E2E-MA/c/limit 100" 1 60 || die "the bridge did not publish card A's state"
wait_broker '/c/limit 70' 1 30 || die "the bridge did not publish card B's state"

# --- the panel beside it: it answers every status report of its card (A,
# the first) with power reports of what it shows
start_desktop 9
start_panel
wait_window 90
wait_quiet 2 sim

mark command sim
pub E2E-MA/a/set '{"state":"ON","brightness":20}'
wait_broker "$BASE/E2E-MA/a/state {\"brightness\":20,\"state\":\"ON\"}" 1 30
wait_quiet 2 sim

mark clamp sim
pub E2E-MA/b/set '{"state":"ON","brightness":250}'
wait_broker "$BASE/E2E-MA/b/state {\"brightness\":150,\"state\":\"ON\"}" 1 30
wait_quiet 2 sim

mark limit sim
pub E2E-MA/c/limit/set 10
wait_broker "$BASE/E2E-MA/c/limit 10" 1 30
wait_quiet 2 sim

mark bad sim
pub E2E-MA/a/set 'not json'
pub E2E-MA/a/set '{"state":"OFF"}'
# (off, a light's state keeps its last power, 20)
wait_broker "$BASE/E2E-MA/a/state {\"brightness\":20,\"state\":\"OFF\"}" 1 30
wait_quiet 2 sim
panel_alive panel-alive

# --- a transition on card B (not the panel's card, whose answers to the
# status requests would mix in): channel A from 9 to 90 over half a second
b_level=$(grep -m1 '/c/limit 70$' "$OUT/broker.txt" | cut -d' ' -f2 | cut -d/ -f3)
[ -n "$b_level" ] || die "card B's topic level not found on the broker"
mark transition sim
pub "$b_level/a/set" '{"state":"ON","brightness":90,"transition":0.5}'
wait_broker "$BASE/$b_level/a/state {\"brightness\":90,\"state\":\"ON\"}" 1 30 ||
    log "card B's transition did not end at 90"
wait_quiet 2 sim

# --- card A pulled out and plugged back
mark unplug sim
send sim "@0 unplug"
wait_broker "0 $BASE/E2E-MA/availability offline" 1 30 || log "no offline for card A"
send sim "@0 plug"
wait_count "$OUT/sim.jsonl" '"event":"started","card":0' 2 10
wait_broker "0 $BASE/E2E-MA/availability online" 2 30 || log "card A did not come back online"
wait_quiet 2 sim
mark end sim

# --- SIGTERM: offline first, then status 0
kill -TERM "$BRIDGE_PID"
wait "$BRIDGE_PID"
echo $? > "$OUT/bridge.rc"
log "bridge ended with status $(cat "$OUT/bridge.rc")"
wait_broker "0 $BASE/availability offline" 1 10

stop_panel
stop_proc sim
kill "$SUB_PID" "$MOSQ_PID" 2> /dev/null
wait "$SUB_PID" "$MOSQ_PID" 2> /dev/null
rm -rf "$broker_dir"
echo ok > "$OUT/DONE"
