#!/bin/bash
# Boots Debian's kernel under QEMU (TCG) with a busybox initramfs, shares the
# host's root with the guest, and runs the guest scenarios there once. The
# logs land in RESULTS_DIR; the e2e checks read them afterwards. With
# E2E_GUESTS=N the parts are shared out between N guests side by side.
#
#   run-vm.sh RESULTS_DIR SOURCE_DIR CARD_SIM HIDRAW_PROBE PANEL BUILD_DIR
#
# E2E_PARTS: only the guest parts it names; E2E_HANG_SECONDS: how long the
# card of the part usbhang takes no reports (40 s).
#
# Exit status 77 (skipped) only where the test cannot run at all.
set -u
results=$1
source_dir=$2
sim=$3
probe=$4
panel=$5
build_dir=${6:-$(dirname "$results")}
ctl=${E2E_CTL:-$build_dir/src/ctl/pelgrid-ctl}
mqtt=${E2E_MQTT:-$build_dir/src/mqtt/pelgrid-mqtt}
dmx=${E2E_DMX:-$build_dir/src/dmx/pelgrid-dmx}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/vm-lib.sh"

vm_results_start "$results"

why=$(vm_unavailable)
[ -z "$why" ] || skip "$why"
kver=$(vm_newest_kernel)
kernel=/boot/vmlinuz-$kver
for f in "$sim" "$probe"; do
    [ -x "$f" ] || fail "$f is not built"
done

# boot_guest OUT PARTS: one guest that runs PARTS (every part: empty), its
# logs in OUT; judged as vm_report judges it.
boot_guest() {
    local out=$1 parts=$2 start qemu_status
    cat > "$out/guest.env" <<ENV
E2E_RESULTS=$out
E2E_SIM=$sim
E2E_PROBE=$probe
E2E_PANEL=$panel
E2E_CTL=$ctl
E2E_MQTT=$mqtt
E2E_DMX=$dmx
E2E_SOURCE=$source_dir
E2E_GUEST_DIR=$here/guest
E2E_PARTS="$parts"
E2E_HANG_SECONDS=${E2E_HANG_SECONDS:-40}
ENV
    echo "booting $kernel under TCG${parts:+ for the parts: $parts}"
    start=$(date +%s)
    vm_boot "$kver" "$out" "$here/guest/run-guest.sh" "$source_dir" "$build_dir" tcg \
        "${E2E_VM_TIMEOUT:-3600}"
    qemu_status=$?
    vm_report "$out" "$qemu_status" "$start"
}

# E2E_GUESTS=N (the test command sets it where the cores allow): the parts
# are shared out between N guests booted side by side, the longest time
# limit first, each to the guest with the least so far; each guest keeps its
# logs in RESULTS_DIR/guest-I, and each part's results are then moved to
# RESULTS_DIR, where the checks look. E2E_PARTS, when set, runs in one guest.
guests=${E2E_GUESTS:-1}
if [ "$guests" -lt 2 ] || [ -n "${E2E_PARTS:-}" ]; then
    boot_guest "$results" "${E2E_PARTS:-}"
    exit
fi
mapfile -t plan < <(sed -n 's/^[[:space:]]*run_part \([^ ]*\) \([0-9]*\).*/\2 \1/p' \
    "$here/guest/run-guest.sh" | sort -rn)
[ "${#plan[@]}" -gt 0 ] || fail "no parts found in $here/guest/run-guest.sh"
loads=() sets=()
for ((g = 0; g < guests; g++)); do
    loads[g]=0
    sets[g]=
done
for entry in "${plan[@]}"; do
    read -r secs name <<<"$entry"
    least=0
    for ((g = 1; g < guests; g++)); do
        [ "${loads[g]}" -lt "${loads[least]}" ] && least=$g
    done
    loads[least]=$((loads[least] + secs))
    sets[least]="${sets[least]:+${sets[least]} }$name"
done
pids=()
for ((g = 0; g < guests; g++)); do
    mkdir -p "$results/guest-$g"
    boot_guest "$results/guest-$g" "${sets[g]}" > "$results/guest-$g/host.log" 2>&1 &
    pids[g]=$!
done
status=0
for ((g = 0; g < guests; g++)); do
    wait "${pids[g]}" || status=1
    echo "==== guest $g: ${sets[g]}"
    cat "$results/guest-$g/host.log"
    {
        echo "==== guest $g: ${sets[g]}"
        cat "$results/guest-$g/guest.log" 2>/dev/null
    } >> "$results/guest.log"
    for name in ${sets[g]}; do
        [ -d "$results/guest-$g/$name" ] && mv "$results/guest-$g/$name" "$results/$name"
    done
done
# Every part the guests know of ran in one of them: one that ran nowhere
# would have its checks skipped.
for part in "$results"/guest-0/*/; do
    name=$(basename "$part")
    if [ ! -d "$results/$name" ]; then
        echo "FAILED: the part $name ran in no guest (not among: ${sets[*]})" >&2
        status=1
    fi
done
exit "$status"
