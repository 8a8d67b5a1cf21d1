#!/usr/bin/env bash
# Builds the benchmarks in Release and runs every one of them; prints the
# figures that docs/performance.md quotes. Takes a few minutes. Not a test:
# nothing here passes or fails on a time.
#
#   scripts/bench.sh [--no-vm] [--build-dir DIR]
#
#   --no-vm         leave out the real-hidraw benchmarks in the test VM
#                   (they need root, QEMU and a kernel image in /boot)
#   --build-dir DIR where to build (default build/bench)
#
# The full Google Benchmark output and its JSON land in DIR/bench/results/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/bench
vm=1
while [ $# -gt 0 ]; do
  case $1 in
    --no-vm) vm=0 ;;
    --build-dir) build=$2; shift ;;
    *) echo "usage: $0 [--no-vm] [--build-dir DIR]" >&2; exit 2 ;;
  esac
  shift
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLUMISTAT_BUILD_TESTS=OFF -DLUMISTAT_BUILD_BENCH=ON > /dev/null
cmake --build "$build" --target lumistat-bench lumistat-bench-idle lumistat-bench-startup \
  lumistat-bench-stall lumistat-bench-writer lumistat-bench-fade pelgrid-mqtt-bench pelgrid-dmx-bench-core pelgrid-dmx-bench \
  pelgrid-card-sim $( [ $vm = 1 ] && echo lumistat-bench-vm pelgrid-ctl pelgrid-dmx-bench-vm ) > /dev/null

export QT_QPA_PLATFORM=offscreen
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
  trap 'rm -rf "$XDG_RUNTIME_DIR"' EXIT
fi
results=$build/bench/results
mkdir -p "$results"

echo "==== Machine"
echo "CPUs (nproc): $(nproc)"
echo "CPU model:    $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
echo "kernel:       $(uname -r)"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) (at start)"
echo "commit:       $(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)"
echo

"$build/bench/lumistat-bench" --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/lumistat-bench.json" --benchmark_out_format=json \
  | tee "$results/lumistat-bench.txt" | sed -n '/^==== Figures/,$p'
echo
"$build/bench/lumistat-bench-idle"
echo
"$build/bench/lumistat-bench-startup"
echo
"$build/bench/lumistat-bench-stall"
echo
"$build/bench/lumistat-bench-writer"
echo
"$build/bench/lumistat-bench-fade"
echo
echo "==== pelgrid-mqtt (a local mosquitto)"
"$build/bench/pelgrid-mqtt-bench"
echo
echo "==== pelgrid-dmx's protocol core (per frame, medians of 5)"
"$build/bench/pelgrid-dmx-bench-core" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true \
  --benchmark_out="$results/pelgrid-dmx-bench-core.json" --benchmark_out_format=json |
  grep -E '^BM_.*_median'
echo
echo "==== pelgrid-dmx (16 in-memory cards; the load part beside olad needs root and OLA)"
"$build/bench/pelgrid-dmx-bench"
echo
if [ $vm = 1 ]; then
  status=0
  "$root/bench/vm/run.sh" "$build" > "$results/vm.txt" 2>&1 || status=$?
  case $status in
    0) sed -n '/^==== Real hidraw/,$p' "$results/vm.txt" ;;
    77) grep SKIPPED "$results/vm.txt" ;;
    *) tail -n 20 "$results/vm.txt"; echo "the VM benchmarks failed (status $status)" ;;
  esac
  echo
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) (at the end)"
