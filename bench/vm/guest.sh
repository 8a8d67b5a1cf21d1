# Inside the test VM (bash, as root, chrooted into the host's root): one
# virtual card, then lumistat-bench-vm in each of its modes. $1 is the
# guest.env that bench/vm/run.sh wrote.
. "$1"
out=$BENCH_RESULTS/bench.log
: > "$out"
log() { echo "[$(cut -d' ' -f1 /proc/uptime)] $*"; }

echo "kernel $(uname -r), $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)" \
    > "$BENCH_RESULTS/guest-machine"
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=/run/user/0
mkdir -p -m 700 "$XDG_RUNTIME_DIR"

# Limits at 255: every power is allowed, so each key press sends a report.
# The card's log goes to the guest's tmpfs, which costs it next to nothing.
"$BENCH_SIM" --limits 255,255,255 --powers 100,100,100 --ignore-stdin \
    > /tmp/cardsim.jsonl 2> "$BENCH_RESULTS/cardsim.err" &
sim=$!
for i in $(seq 300); do
    grep -q '"event":"started"' /tmp/cardsim.jsonl 2>/dev/null && ls /dev/hidraw* > /dev/null 2>&1 && break
    sleep 0.1
done
grep -q '"event":"started"' /tmp/cardsim.jsonl || { log "the virtual card did not start"; exit 1; }
log "card on $(ls /dev/hidraw*)"

status=0
for mode in latency-memory latency roundtrip; do
    log "lumistat-bench-vm $mode"
    "$BENCH_PROG" "$mode" --samples "$BENCH_SAMPLES" >> "$out" 2>> "$BENCH_RESULTS/bench.err" || {
        log "$mode failed: $(tail -3 "$BENCH_RESULTS/bench.err")"
        status=1
    }
done
kill "$sim"
wait "$sim" 2>/dev/null
exit $status
