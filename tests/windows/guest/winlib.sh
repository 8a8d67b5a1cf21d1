# Helpers for the Windows parts (bash), sourced after tests/vm/guest/lib.sh.
# run-guest.sh has set up Wine (WINEPREFIX, one persistent wineserver, the X
# display); everything a Windows program prints goes to a file, never to the
# serial console (Wine writes escape codes per character there).

# winpath PATH: the Windows name of a Linux path (drive Z: is /).
winpath() {
    local p=${1//\//\\}
    echo "Z:$p"
}

# wine_run NAME SECONDS PROGRAM ARGS...: runs a Windows program to its end
# (at most SECONDS), its output in $OUT/NAME.wine.log; returns its status.
wine_run() {
    local name=$1 secs=$2
    shift 2
    local t0 status
    t0=$(( ${EPOCHREALTIME/./} / 1000 ))
    timeout -k 5 "$secs" wine "$@" > "$OUT/$name.wine.log" 2>&1
    status=$?
    log "wine $name: status $status after $(( ${EPOCHREALTIME/./} / 1000 - t0 )) ms"
    return $status
}

# probe_mark NAME: the probe log's line count at the mark NAME, in
# probe-marks.jsonl (the probe's log has no marks of its own).
probe_mark() {
    local n
    n=$(wc -l < "$OUT/probe.jsonl" 2> /dev/null || echo 0)
    echo "{\"mark\":\"$1\",\"line\":$n}" >> "$OUT/probe-marks.jsonl"
}

# cards_in_last_list FILE: how many cards (product 0x0016) the last "list"
# line of a probe log holds.
cards_in_last_list() {
    local line
    line=$(grep -F '"event":"list"' "$1" 2>/dev/null | tail -n1)
    grep -oE '"product":22[,}]' <<< "$line" | wc -l
}

# wait_cards_listed FILE N SECONDS: waits until the last list in the probe
# log FILE holds N cards.
wait_cards_listed() {
    local file=$1 n=$2 end=$(( ${EPOCHREALTIME/./} / 1000 + $3 * 1000 ))
    until [ "$(cards_in_last_list "$file")" -eq "$n" ]; do
        if [ "$(( ${EPOCHREALTIME/./} / 1000 ))" -gt "$end" ]; then
            log "timeout: the last list in $(basename "$file") has $(cards_in_last_list "$file") cards, not $n"
            return 1
        fi
        pause_for 0.1
    done
}

# wine_lists_cards N SECONDS: runs the probe briefly, again and again, until
# its first listing holds N cards: winebus takes a new Linux device in a
# few seconds after it appeared, and a program started before that would
# not see it at its start.
wine_lists_cards() {
    local n=$1 end=$(( ${EPOCHREALTIME/./} / 1000 + $2 * 1000 )) i=0 file
    while :; do
        i=$(( i + 1 ))
        file=$OUT/lists-$i.jsonl
        WINEPATH=$E2E_WIN_PATH wine_run "lists-$i" 90 "$E2E_WIN_PROBE" "$(winpath "$file")" --seconds 1
        [ "$(cards_in_last_list "$file")" -eq "$n" ] && return 0
        if [ "$(( ${EPOCHREALTIME/./} / 1000 ))" -gt "$end" ]; then
            log "timeout: Wine does not list $n cards"
            return 1
        fi
        pause_for 1
    done
}

# stop_part_processes: a part's EXIT trap. However the part ends (die
# included), what it started goes with it: a card left plugged in, or a
# program left running, would be in the next part's way. Harmless at a
# normal end, where all of it was stopped already.
stop_part_processes() {
    local pid
    for pid in "${PROC_PID[@]}" ${PROBE_PID:-} ${PANEL_PID:-} ${OPENBOX_PID:-}; do
        kill "$pid" 2> /dev/null
    done
    wait 2> /dev/null
}
