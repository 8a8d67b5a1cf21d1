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
for mode in $BENCH_VM_MODES; do
    log "lumistat-bench-vm $mode"
    "$BENCH_PROG" "$mode" --samples "$BENCH_SAMPLES" >> "$out" 2>> "$BENCH_RESULTS/bench.err" || {
        log "$mode failed: $(tail -3 "$BENCH_RESULTS/bench.err")"
        status=1
    }
done
# Fades on hidraw: pelgrid-ctl set --fade against the same card, which logs
# each report it takes with its time (t_ms, milliseconds). The intervals
# between the power reports of each fade, and its last one against TIME
# counted from the status request that set reads first.
if [ -x "${BENCH_CTL:-}" ]; then
    log "pelgrid-ctl set --fade, 5 runs of 2 s"
    : > /tmp/fade-gaps
    : > /tmp/fade-ends
    for run in 1 2 3 4 5; do
        from=$(wc -l < /tmp/cardsim.jsonl)
        target=$(( run % 2 == 1 ? 255 : 0 ))
        "$BENCH_CTL" set --power "A=$target,B=$target,C=$target" --fade 2s \
            > /dev/null 2>> "$BENCH_RESULTS/bench.err" || { log "fade $run failed"; status=1; }
        tail -n +"$((from + 1))" /tmp/cardsim.jsonl | awk -v gaps=/tmp/fade-gaps -v ends=/tmp/fade-ends '
            /"event":"report"/ {
                match($0, /"t_ms":[0-9]+/); t = substr($0, RSTART + 7, RLENGTH - 7) + 0
                if ($0 ~ /"command":"a"/) { if (asked == "") asked = t; next }
                if ($0 ~ /"command":"b"/) { if (last != "") print t - last >> gaps; last = t }
            }
            END { if (last != "" && asked != "") print last - asked - 2000 >> ends }'
    done
    q() { sort -n "$1" | awk -v p="$2" '{ v[NR] = $1 } END { i = int(p * NR); if (i < 1) i = 1; if (i > NR) i = NR; print v[i] }'; }
    {
        echo "fade on hidraw (pelgrid-ctl, 5 x 2 s, the card's ms time stamps):"
        echo "  steps: $(wc -l < /tmp/fade-gaps) intervals, p50 $(q /tmp/fade-gaps 0.5) ms, p99 $(q /tmp/fade-gaps 0.99) ms, max $(q /tmp/fade-gaps 1) ms (goal 20 ms)"
        echo "  last report after TIME, from the status request: median $(q /tmp/fade-ends 0.5) ms, max $(q /tmp/fade-ends 1) ms"
    } >> "$out"
fi
# pelgrid-dmx: sACN frames at 44 a second by unicast on the guest's
# loopback to the receiver on the same card.
if [ -x "${BENCH_DMX:-}" ]; then
    ip link set lo up 2> /dev/null || busybox ifconfig lo 127.0.0.1 up
    log "pelgrid-dmx-bench-vm"
    "$BENCH_DMX" --samples 500 >> "$out" 2>> "$BENCH_RESULTS/bench.err" || {
        log "pelgrid-dmx-bench-vm failed: $(tail -3 "$BENCH_RESULTS/bench.err")"
        status=1
    }
fi
kill "$sim"
wait "$sim" 2>/dev/null
exit $status
