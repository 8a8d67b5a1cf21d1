# pelgrid-ctl set --fade against a virtual card on the guest's real kernel:
# the card logs each report it takes with its time (t_ms), so the host sees
# the steps as the card received them. A fade of three channels, one whose
# limit changes in the same command, and one stopped by SIGINT. This script
# only runs and waits; FadeE2eTest.cpp on the host checks the values, their
# order, the steps and the end.
#
# Sourced by run-guest.sh with OUT set.

need_built "$E2E_CTL" pelgrid-ctl || return 0

# fade_ctl NAME ARGS...: runs pelgrid-ctl; output in $OUT/NAME, errors in
# NAME.err, exit status in NAME.rc.
fade_ctl() {
    local name=$1
    shift
    "$E2E_CTL" "$@" > "$OUT/$name" 2> "$OUT/$name.err"
    echo $? > "$OUT/$name.rc"
    log "pelgrid-ctl $* -> $(cat "$OUT/$name.rc"): $(head -c 300 "$OUT/$name") $(cat "$OUT/$name.err")"
}

start_proc sim "$E2E_SIM" \
    --card "name=E2E fade card,phys=e2e/fade0,uniq=E2E-FA,limits=255/255/100,powers=0/128/100"
wait_count "$OUT/sim.jsonl" '"event":"started"' 1 10 || die "the card did not start"
"$E2E_PROBE" find "HID_UNIQ=E2E-FA" 10000 > "$OUT/find.json"
grep -q '"found":"/dev/hidraw' "$OUT/find.json" || die "no hidraw node for the card"

# --- three channels at once, over 2 s: up, down, and down to a value
mark fade sim
fade_ctl fade.txt set --card E2E-FA --power A=255,B=0,C=50 --fade 2s

# --- a limit in the same command pulls power A down at once (255 to 100),
# then A fades to 50
mark fade-limit sim
fade_ctl fade-limit.txt set --card E2E-FA --limit A=100 --power A=50 --fade 500ms

# --- stopped by SIGINT once the card has taken a few steps
mark fade-stopped sim
steps=$(count "$OUT/sim.jsonl" '"command":"b"')
"$E2E_CTL" set --card E2E-FA --power B=255 --fade 20s > "$OUT/fade-stopped.txt" \
    2> "$OUT/fade-stopped.txt.err" &
pid=$!
wait_count "$OUT/sim.jsonl" '"command":"b"' $((steps + 5)) 60 || log "the stopped fade took no steps"
kill -INT "$pid"
wait "$pid"
echo $? > "$OUT/fade-stopped.txt.rc"
log "the fade stopped by SIGINT ended with $(cat "$OUT/fade-stopped.txt.rc"): $(cat "$OUT/fade-stopped.txt") $(cat "$OUT/fade-stopped.txt.err")"

mark end sim
stop_proc sim
echo ok > "$OUT/DONE"
