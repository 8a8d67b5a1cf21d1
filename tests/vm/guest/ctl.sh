# pelgrid-ctl against virtual cards on the guest's real kernel: list,
# status, set (the card's log shows the reports), the errors a user meets
# (two cards and no --card, no access, no answer), watch while cards come
# and go (a HID device that is not a card beside them, which it must not
# open), a watch whose reader goes away, and status and set while the panel
# runs. This script only runs
# and waits; CtlE2eTest.cpp on the host checks what each command printed
# and returned, and the bytes each card received between the mark lines.
#
# Sourced by run-guest.sh with OUT set.

need_built "$E2E_CTL" pelgrid-ctl || return 0

# ctl NAME ARGS...: runs pelgrid-ctl; its output goes to $OUT/NAME, its
# errors to NAME.err, its exit status to NAME.rc.
ctl() {
    local name=$1
    shift
    "$E2E_CTL" "$@" > "$OUT/$name" 2> "$OUT/$name.err"
    echo $? > "$OUT/$name.rc"
    log "pelgrid-ctl $* -> $(cat "$OUT/$name.rc"): $(head -c 300 "$OUT/$name") $(cat "$OUT/$name.err")"
}

# node NAME UNIQ: the hidraw node of the card with that serial, also kept as
# $OUT/NAME.node for the host.
node() {
    "$E2E_PROBE" find "HID_UNIQ=$2" 10000 > "$OUT/find-$1.json"
    sed -n 's/.*"found":"\([^"]*\)".*/\1/p' "$OUT/find-$1.json" | tee "$OUT/$1.node"
}

# --- two cards
start_proc sim "$E2E_SIM" \
    --card "name=E2E ctl card A,phys=e2e/ctl0,uniq=E2E-CA,limits=200/150/100,powers=50/50/50" \
    --card "name=E2E ctl card B,phys=e2e/ctl1,uniq=E2E-CB,limits=90/80/70,powers=9/8/7"
wait_count "$OUT/sim.jsonl" '"event":"started"' 2 10 || die "the cards did not start"
nodeA=$(node A E2E-CA)
nodeB=$(node B E2E-CB)
[ -n "$nodeA" ] && [ -n "$nodeB" ] || die "no hidraw node for a card"
log "card A on $nodeA, card B on $nodeB"
# A HID device that is not a card: pelgrid-ctl, root here, must not open it.
start_proc other "$E2E_SIM" --vendor 0x1234 --product 0x5678 --name "E2E ctl not a card" \
    --uniq E2E-CO
wait_count "$OUT/other.jsonl" '"event":"started"' 1 10 || die "the other device did not start"
nodeO=$(node O E2E-CO)
[ -n "$nodeO" ] || die "no hidraw node for the other device"

# --- list: nothing is sent
mark list sim
ctl list.txt list
ctl list.jsonl --json list

# --- status, by identity and by node; without --card it must choose
mark status sim
ctl status-A.txt status --card E2E-CA
ctl status-B.jsonl status --json --card "$nodeB"
ctl status-ambiguous.txt status

# --- watch while a card answers on its own, another program asks, a card
# arrives and leaves, and card B is pulled out and put back
ctl_watch() {
    "$E2E_CTL" watch --json > "$OUT/watch.jsonl" 2> "$OUT/watch.err" &
    WATCH_PID=$!
    log "watch started, pid $WATCH_PID"
}
mark watch sim
ctl_watch
wait_count "$OUT/watch.jsonl" '"event":"arrived"' 2 30 || log "watch did not see both cards"
# What watch holds open: both cards, not the other device. Then the other
# device goes, which is no news to watch.
ls -l "/proc/$WATCH_PID/fd" > "$OUT/watch.fds" 2>&1
stop_proc other
send sim "@0 status"
wait_count "$OUT/watch.jsonl" '"event":"status"' 1 10
ctl status-during-watch.txt status --card E2E-CB
wait_count "$OUT/watch.jsonl" '"event":"status"' 2 10
start_proc late "$E2E_SIM" --card "name=E2E ctl late card,phys=e2e/ctl2,uniq=E2E-CL"
wait_count "$OUT/late.jsonl" '"event":"started"' 1 10
wait_count "$OUT/watch.jsonl" '"event":"arrived"' 3 30
stop_proc late
wait_count "$OUT/watch.jsonl" '"event":"left"' 1 30
send sim "@1 unplug"
wait_count "$OUT/watch.jsonl" '"event":"left"' 2 30
send sim "@1 plug"
wait_count "$OUT/sim.jsonl" '"event":"started","card":1' 2 10
wait_count "$OUT/watch.jsonl" '"event":"arrived"' 4 30
nodeB=$(node B2 E2E-CB)
kill -INT "$WATCH_PID"
wait "$WATCH_PID"
echo $? > "$OUT/watch.rc"
log "watch ended with status $(cat "$OUT/watch.rc")"

# --- watch | head -1: once the reader has gone, the next line cannot be
# written, and watch ends with 74 (not killed by SIGPIPE, not running on)
# (the pipe in the guest's own /tmp: the shared results take no FIFO)
fifo=$(mktemp -u /tmp/watch-head.XXXXXX)
mkfifo "$fifo" || die "cannot make a FIFO for watch | head -1"
"$E2E_CTL" watch > "$fifo" 2> "$OUT/watch-head.err" &
head_pid=$!
head -n 1 < "$fifo" > "$OUT/watch-head"
send sim "@0 status"
for _ in $(seq 100); do
    kill -0 "$head_pid" 2> /dev/null || break
    sleep 0.1
done
kill -TERM "$head_pid" 2> /dev/null  # one that ran on ends with 0
wait "$head_pid"
echo $? > "$OUT/watch-head.rc"
rm -f "$fifo"
log "watch | head -1: $(cat "$OUT/watch-head.rc") $(cat "$OUT/watch-head.err")"

# --- set: powers, then a limit below a power, then a power above its limit
mark set-power sim
ctl set-power.txt set --card E2E-CA --power A=10,B=20
mark set-limit sim
ctl set-limit.jsonl set --json --card E2E-CA --limit C=30
mark set-refused sim
ctl set-refused.txt set --card E2E-CA --power A=250
mark set-bad sim
ctl set-bad.txt set --card E2E-CA --power A=256

# --- a user without access to the nodes (they are root's, mode 0600)
mark no-access sim
ctl_any=$(for_any_user "$E2E_CTL") || die "cannot copy pelgrid-ctl for nobody"
runuser -u nobody -- "$ctl_any" list > "$OUT/list-nobody.txt" 2> "$OUT/list-nobody.txt.err"
echo $? > "$OUT/list-nobody.txt.rc"
runuser -u nobody -- "$ctl_any" status --card E2E-CA > "$OUT/status-nobody.txt" \
    2> "$OUT/status-nobody.txt.err"
echo $? > "$OUT/status-nobody.txt.rc"
log "as nobody: list $(cat "$OUT/list-nobody.txt.rc"), status $(cat "$OUT/status-nobody.txt.rc")"

# --- a card that does not answer
mark timeout sim
send sim "@1 answer off"
ctl status-timeout.txt status --card E2E-CB --timeout 500
send sim "@1 answer on"
mark end sim
stop_proc sim

# --- the panel runs: its card is asked by pelgrid-ctl
start_desktop 9
start_proc pcard "$E2E_SIM" \
    --card "name=E2E ctl panel card,phys=e2e/ctl3,uniq=E2E-CP,limits=100/100/100,powers=20/30/40"
wait_count "$OUT/pcard.jsonl" '"event":"started"' 1 10 || die "the panel's card did not start"
node P E2E-CP > /dev/null
start_panel
wait_window 90
# The panel asks for the status and answers it: a status request and six
# power reports (all six sliders move from 0).
wait_count "$OUT/pcard.jsonl" "$(report_of 0)" 7 60 || log "the panel did not take in its card"
wait_quiet 2 pcard

mark panel-status pcard
ctl panel-status.txt status --card E2E-CP
# The panel takes in the status pelgrid-ctl asked for: three power reports.
wait_count "$OUT/pcard.jsonl" "$(report_of 0)" 11 20
wait_quiet 2 pcard

mark panel-set pcard
ctl panel-set.txt set --card E2E-CP --power B=60
# The panel answers the status read back, too.
wait_quiet 2 pcard
panel_alive panel-alive
mark end pcard
stop_panel
stop_proc pcard
echo ok > "$OUT/DONE"
