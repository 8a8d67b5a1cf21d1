#!/bin/bash
# pelgrid-mqtt's soak on a real kernel: boots the test VM of tests/vm (as
# bench/vm/run.sh does), starts a virtual card (pelgrid-card-sim on
# /dev/uhid), mosquitto on the guest's 127.0.0.1 and the bridge, then
# restarts the broker RESTARTS times and pulls the card out and plugs it back
# REPLUGS times (each time with new powers), and prints the bridge's memory,
# descriptors and threads before and after and what the broker keeps of the
# card at the end. The bridge runs as installed: its own backoff (1 s
# doubling to 30 s) sets how long the restarts take.
#
#   bench/vm/mqtt-soak.sh BUILD_DIR [RESTARTS] [REPLUGS]
#
# BUILD_DIR must hold tools/card-sim/pelgrid-card-sim and
# src/mqtt/pelgrid-mqtt. Exit status 77: the VM cannot run here.
set -u
build_dir=$(cd "$1" && pwd)
restarts=${2:-8}
replugs=${3:-100}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
vm_dir=$source_dir/tests/vm
. "$vm_dir/vm-lib.sh"
sim=$build_dir/tools/card-sim/pelgrid-card-sim
mqtt=$build_dir/src/mqtt/pelgrid-mqtt

vm_results_start "$build_dir/bench/vm-mqtt-soak"
results=$vm_results

why=$(vm_unavailable)
[ -z "$why" ] || skip "$why"
[ -x "$vm_dir/make-initramfs.sh" ] && [ -f "$vm_dir/init" ] || skip "the VM harness ($vm_dir) is missing"
kver=$(vm_newest_kernel)
for f in "$sim" "$mqtt"; do
    [ -x "$f" ] || fail "$f is not built"
done

cat > "$results/guest.env" <<ENV
BENCH_RESULTS=$results
BENCH_SIM=$sim
BENCH_MQTT=$mqtt
SOAK_RESTARTS=$restarts
SOAK_REPLUGS=$replugs
ENV
accel=${BENCH_VM_ACCEL:-tcg}
echo "booting $kver under $accel ($(nproc) host CPUs)"
start=$(date +%s)
vm_boot "$kver" "$results" "$here/mqtt-soak-guest.sh" "$source_dir" "$build_dir" "$accel" \
    "${BENCH_VM_TIMEOUT:-1200}"
vm_report "$results" $? "$start" || exit 1
echo "==== pelgrid-mqtt soak in the VM (guest: $(cat "$results/guest-machine" 2>/dev/null))"
cat "$results/bench.log"
