# Inside the test VM (bash, as root, chrooted into the host's root): the
# bridge's soak of bench/vm/mqtt-soak.sh. $1 is the guest.env it wrote.
. "$1"
out=$BENCH_RESULTS/bench.log
: > "$out"
log() { echo "[$(cut -d' ' -f1 /proc/uptime)] $*"; }
now() { echo $(( ${EPOCHREALTIME/./} / 1000 )); }
# count FILE TEXT: lines of FILE holding TEXT.
count() { grep -cF -- "$2" "$1" 2>/dev/null || true; }
# wait_for FILE TEXT N SECONDS
wait_for() {
    local end=$(( $(now) + $4 * 1000 ))
    while [ "$(count "$1" "$2")" -lt "$3" ]; do
        [ "$(now)" -le "$end" ] || { log "timeout: $3 x '$2' in $1 (have $(count "$1" "$2"))"; return 1; }
        sleep 0.05
    done
}
echo "kernel $(uname -r), $(nproc) CPUs" > "$BENCH_RESULTS/guest-machine"

# The guest's loopback is down until someone brings it up.
ip link set lo up 2> /dev/null || busybox ifconfig lo 127.0.0.1 up
log "loopback up"
port=18830
mkdir -p /tmp/soak
cat > /tmp/soak/mosquitto.conf <<CONF
listener $port 127.0.0.1
allow_anonymous true
persistence false
CONF
chmod 755 /tmp/soak
chmod 644 /tmp/soak/mosquitto.conf
start_broker() {
    /usr/sbin/mosquitto -c /tmp/soak/mosquitto.conf >> /tmp/soak/mosquitto.log 2>&1 &
    MOSQ=$!
    local end=$(( $(now) + 30000 ))
    until mosquitto_pub -p "$port" -t soak/ping -m up 2> /dev/null; do
        [ "$(now)" -le "$end" ] || { log "mosquitto did not start: $(tail -3 /tmp/soak/mosquitto.log)"; exit 1; }
        sleep 0.05
    done
}
footprint() {
    echo "$(awk '/^VmRSS/ {print $2}' /proc/"$BRIDGE"/status) kB resident," \
        "$(ls /proc/"$BRIDGE"/fd | wc -l) descriptors," \
        "$(awk '/^Threads/ {print $2}' /proc/"$BRIDGE"/status) threads"
}

mkfifo /tmp/soak/sim.in
"$BENCH_SIM" --card "name=Soak card,phys=soak/0,uniq=SOAK-A,limits=255/255/255,powers=10/20/30" \
    < /tmp/soak/sim.in > /tmp/soak/sim.jsonl 2> /tmp/soak/sim.err &
SIM=$!
exec 3> /tmp/soak/sim.in
wait_for /tmp/soak/sim.jsonl '"event":"started"' 1 30 || exit 1
log "card started"
start_broker
log "broker started"
# What reaches the broker, across its restarts (mosquitto_sub connects again).
mosquitto_sub -p "$port" -t 'pelgrid/soak/#' -v > /tmp/soak/broker.txt 2> /dev/null &
SUB=$!
"$BENCH_MQTT" --broker "mqtt://localhost:$port" --client-id soak --refresh 0 \
    2> /tmp/soak/bridge.log &
BRIDGE=$!
wait_for /tmp/soak/broker.txt "pelgrid/soak/SOAK-A/availability online" 1 60 || {
    log "the bridge did not announce the card: $(tail -5 /tmp/soak/bridge.log)"
    exit 1
}
log "bridge up"
sleep 2
echo "before: $(footprint)" >> "$out"

t0=$(now)
done_restarts=0
for i in $(seq "$SOAK_RESTARTS"); do
    kill "$MOSQ"
    wait "$MOSQ" 2> /dev/null
    start_broker
    # The bridge back: its retained online (the restarted broker kept nothing).
    if ! mosquitto_sub -p "$port" -t pelgrid/soak/availability -C 1 -W 120 2> /dev/null | grep -q online; then
        log "no reconnect after restart $i"
        break
    fi
    done_restarts=$i
    log "restart $i done"
done
t1=$(now)
echo "$done_restarts broker restarts in $(( (t1 - t0) / 1000 )) s" >> "$out"
echo "after the restarts: $(footprint)" >> "$out"

online=$(count /tmp/soak/broker.txt "pelgrid/soak/SOAK-A/availability online")
offline=$(count /tmp/soak/broker.txt "pelgrid/soak/SOAK-A/availability offline")
done_replugs=0
for j in $(seq "$SOAK_REPLUGS"); do
    echo "@0 unplug" >&3
    offline=$(( offline + 1 ))
    wait_for /tmp/soak/broker.txt "pelgrid/soak/SOAK-A/availability offline" "$offline" 30 || break
    echo "@0 set powers $(( j % 256 )) 20 $(( (j * 7) % 256 ))" >&3
    echo "@0 plug" >&3
    online=$(( online + 1 ))
    wait_for /tmp/soak/broker.txt "pelgrid/soak/SOAK-A/availability online" "$online" 30 || break
    done_replugs=$j
    [ $(( j % 50 )) -ne 0 ] || echo "after $j replugs: $(footprint)" >> "$out"
done
t2=$(now)
echo "$done_replugs card replugs in $(( (t2 - t1) / 1000 )) s" >> "$out"
sleep 2
echo "after: $(footprint)" >> "$out"
last=$done_replugs
echo "the card holds powers $(( last % 256 )) 20 $(( (last * 7) % 256 )); the broker keeps:" >> "$out"
mosquitto_sub -p "$port" -t 'pelgrid/soak/#' -v --retained-only -W 3 2> /dev/null |
    grep -v homeassistant | sort >> "$out"
echo "bridge log lines: $(wc -l < /tmp/soak/bridge.log)" >> "$out"
kill "$BRIDGE" "$SUB" "$MOSQ" "$SIM" 2> /dev/null
wait 2> /dev/null
exit 0
