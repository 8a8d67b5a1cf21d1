#!/bin/bash
# Runs the real-hidraw benchmarks in the test VM of tests/vm: boots Debian's
# kernel under QEMU with that harness's initramfs and /init, starts one
# virtual card (pelgrid-card-sim on /dev/uhid) in the guest and runs
# lumistat-bench-vm there (slider latency on hidraw and in memory, status
# round trip against hidapi), then pelgrid-ctl fades and pelgrid-dmx's frame
# to card against that card when they are built. Prints the guest's
# figures. BENCH_VM_MODES (default "latency-memory latency roundtrip") names
# the modes of lumistat-bench-vm to run.
#
#   bench/vm/run.sh BUILD_DIR [SAMPLES]
#
# BUILD_DIR must hold tools/card-sim/pelgrid-card-sim and
# bench/lumistat-bench-vm. Exit status 77: the VM cannot run here.
set -u
build_dir=$(cd "$1" && pwd)
samples=${2:-2000}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
vm_dir=$source_dir/tests/vm
. "$vm_dir/vm-lib.sh"
sim=$build_dir/tools/card-sim/pelgrid-card-sim
prog=$build_dir/bench/lumistat-bench-vm

vm_results_start "$build_dir/bench/vm-results"
results=$vm_results

why=$(vm_unavailable)
[ -z "$why" ] || skip "$why"
[ -x "$vm_dir/make-initramfs.sh" ] && [ -f "$vm_dir/init" ] || skip "the VM harness ($vm_dir) is missing"
kver=$(vm_newest_kernel)
for f in "$sim" "$prog"; do
    [ -x "$f" ] || fail "$f is not built"
done

cat > "$results/guest.env" <<ENV
BENCH_RESULTS=$results
BENCH_SIM=$sim
BENCH_PROG=$prog
BENCH_SAMPLES=$samples
BENCH_CTL=$build_dir/src/ctl/pelgrid-ctl
BENCH_DMX=$build_dir/bench/pelgrid-dmx-bench-vm
BENCH_VM_MODES="${BENCH_VM_MODES-latency-memory latency roundtrip}"
ENV
# TCG, as the end-to-end tests: the figures are ratios within the guest.
accel=${BENCH_VM_ACCEL:-tcg}
echo "booting $kver under $accel ($(nproc) host CPUs)"
start=$(date +%s)
vm_boot "$kver" "$results" "$here/guest.sh" "$source_dir" "$build_dir" "$accel" \
    "${BENCH_VM_TIMEOUT:-600}"
vm_report "$results" $? "$start" || exit 1
echo "==== Real hidraw in the VM (guest: $(cat "$results/guest-machine" 2>/dev/null))"
cat "$results/bench.log"
