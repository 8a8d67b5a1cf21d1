#!/bin/bash
# Runs the real-hidraw benchmarks in the test VM of tests/vm: boots Debian's
# kernel under QEMU with that harness's initramfs and /init, starts one
# virtual card (pelgrid-card-sim on /dev/uhid) in the guest and runs
# lumistat-bench-vm there (slider latency on hidraw and in memory, status
# round trip against hidapi), then pelgrid-ctl fades against that card when
# it is built. Prints the guest's figures.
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
results=$build_dir/bench/vm-results
sim=$build_dir/tools/card-sim/pelgrid-card-sim
prog=$build_dir/bench/lumistat-bench-vm

skip() {
    echo "VM benchmarks SKIPPED: $*"
    exit 77
}
fail() {
    echo "VM benchmarks FAILED: $*" >&2
    exit 1
}

[ "$(id -u)" = 0 ] || skip "must run as root (the guest shares / and runs the virtual card as root)"
qemu=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 is not installed"
[ -x "$vm_dir/make-initramfs.sh" ] && [ -f "$vm_dir/init" ] || skip "the VM harness ($vm_dir) is missing"
kver=$(vm_newest_kernel)
[ -n "$kver" ] || skip "no kernel image with modules in /boot"
for f in "$sim" "$prog"; do
    [ -x "$f" ] || fail "$f is not built"
done

rm -rf "$results"
mkdir -p "$results"
cat > "$results/guest.env" <<ENV
BENCH_RESULTS=$results
BENCH_SIM=$sim
BENCH_PROG=$prog
BENCH_SAMPLES=$samples
BENCH_CTL=$build_dir/src/ctl/pelgrid-ctl
ENV
cat > "$results/e2e.conf" <<CONF
RESULTS=$results
GUEST_SCRIPT=$here/guest.sh
GUEST_ARGS=$results/guest.env
SOURCE=$source_dir
BUILD=$build_dir
CONF
# TCG, as the end-to-end tests: the figures are ratios within the guest.
accel=${BENCH_VM_ACCEL:-tcg}
echo "booting $kver under $accel ($(nproc) host CPUs)"
start=$(date +%s)
vm_boot "$kver" "$results" "$source_dir" "$build_dir" "$accel" "${BENCH_VM_TIMEOUT:-600}"
status=$?
echo "VM ran $(( $(date +%s) - start )) s"
[ "$status" = 125 ] && fail "cannot build the initramfs"
[ "$status" = 0 ] || { cat "$results/console.log"; fail "qemu ended with status $status (124: timed out)"; }
cat "$results/guest.log" 2>/dev/null
[ "$(cat "$results/guest-status" 2>/dev/null)" = 0 ] || fail "the guest script failed"
echo "==== Real hidraw in the VM (guest: $(cat "$results/guest-machine" 2>/dev/null))"
cat "$results/bench.log"
