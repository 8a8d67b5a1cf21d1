#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: the normal build
# (unit, widget, install and real-kernel tests), the same unit and widget
# tests under AddressSanitizer+UBSan and under ThreadSanitizer, the fuzzers
# for a bounded time, the arm64 packages (cross-built, tested under
# qemu-user and on an emulated arm64 machine), and the Windows version
# (cross-built with Qt, its zip and installer, tested under Wine against the
# virtual cards).
set -uo pipefail
cd "$(dirname "$0")"
scripts/setup.sh test || exit 1

jobs=$(nproc)
logs=build/test-logs
rm -rf "$logs"
mkdir -p "$logs"
status=0
suite_start=$EPOCHREALTIME

# The compiler cache the build presets use (cmake/BuildSpeed.cmake): paths
# relative to this clone, so that a fresh clone reuses what others compiled.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1

# timed NAME COMMAND...: runs COMMAND and adds a line to $logs/times.tsv:
# the stage's name, its wall time, and the CPU time (user, system) of it and
# of every process it waited for, in seconds (scripts/suite-time.sh prints
# them).
timed() {
  local TIMEFORMAT="$1	%R	%U	%S"
  shift
  { time "$@" 2>&3 3>&-; } 3>&2 2>>"$logs/times.tsv"
}

# run NAME COMMAND...: runs a stage, keeps its output in $logs/NAME.log
run() {
  local name=$1
  shift
  echo "=== $name: $*"
  timed "$name" "$@" 2>&1 | tee "$logs/$name.log"
  local rc=${PIPESTATUS[0]}
  if [ "$rc" -ne 0 ]; then
    echo "=== $name FAILED (exit $rc)"
    status=1
  fi
  return "$rc"
}

# build PRESET [COMMAND...]: configures PRESET and builds it, through
# COMMAND when given (a lower priority: nice -n 10).
build() {
  local preset=$1
  shift
  run "configure-$preset" cmake --preset "$preset" &&
    run "build-$preset" "$@" cmake --build --preset "$preset"
}

# The Windows version: Qt for Windows (built once and cached outside the
# tree, about 45 CPU-minutes the first time), the program, its folder, zip
# and installer. Only the Windows tests wait for it, so it starts first, in
# the background and at a lower priority than the rest.
windows_build() {
  local prefix
  prefix=$(scripts/build-qt-windows.sh) || return 1
  LUMISTAT_QT_WINDOWS=$prefix cmake --preset windows &&
    cmake --build --preset windows &&
    rm -rf build/windows/stage &&
    cmake --install build/windows --prefix build/windows/stage &&
    (cd build/windows && cpack)
}
echo "=== build-windows: started in the background (log: $logs/build-windows.log)"
(
  renice -n 10 -p "$BASHPID" >/dev/null
  timed build-windows windows_build >"$logs/build-windows.log" 2>&1
  echo $? >"$logs/build-windows.status"
) &
windows_pid=$!

if ! build default; then
  echo "The normal build failed; nothing was tested."
  exit 1
fi

# Test cases are listed from the test programs when ctest first starts: do
# that once here, before two ctest runs share the build directory.
ctest --preset default -N >/dev/null

# The real-kernel tests boot a virtual machine: run them while the other
# configurations build and test. Each guest emulates 4 processors; on 12
# cores or more the parts are shared out between two guests side by side
# (tests/vm/run-vm.sh; E2E_GUESTS=N sets how many).
if [ "$jobs" -ge 12 ]; then
  export E2E_GUESTS=${E2E_GUESTS:-2}
fi
echo "=== e2e: started in the background (log: $logs/e2e.log)"
(
  timed e2e ctest --preset default -L e2e >"$logs/e2e.log" 2>&1
  echo $? >"$logs/e2e.status"
) &
e2e_pid=$!

# The Windows tests boot the same virtual machine, once the Windows build is
# there. Each guest emulates 4 processors: where the machine has cores for
# both, the two guests run side by side; on a smaller one the Windows guest
# waits until the other is done. The tests skip, with the reason, where the
# build failed.
if [ "$jobs" -ge "${LUMISTAT_GUESTS_TOGETHER_FROM:-8}" ]; then
  wait_for=("$logs/build-windows.status")
else
  wait_for=("$logs/build-windows.status" "$logs/e2e.status")
fi
(
  for f in "${wait_for[@]}"; do
    while [ ! -f "$f" ]; do
      sleep 5
    done
  done
  timed windows ctest --preset default -L windows >"$logs/windows.log" 2>&1
) &
windows_tests_pid=$!

# The package tests (label install) spend most of their time copying Debian
# roots and in apt and dpkg, not on the processor: in the background, beside
# the rest.
echo "=== install: started in the background (log: $logs/install.log)"
(
  timed install ctest --preset default -L install -j "$jobs" >"$logs/install.log" 2>&1
  echo $? >"$logs/install.status"
) &
install_pid=$!

run default ctest --preset default -LE 'e2e|windows|install' -j "$jobs"

# A sanitizer preset builds only the test programs of the labels it runs
# (targets tests-<label>): every test of those labels must be there, as in
# the normal build.
all_built() {
  local preset=$1 labels=$2 want have
  want=$(ctest --preset default -N -L "$labels" 2>/dev/null | sed -n 's/^Total Tests: //p')
  have=$(ctest --preset "$preset" -N 2>/dev/null | sed -n 's/^Total Tests: //p')
  [ "$want" = "$have" ] && return 0
  echo "=== $preset FAILED: it lists $have tests, the normal build $want of the labels $labels"
  status=1
  return 1
}
# The builds from here on run beside the virtual machine, which runs the
# real-kernel tests and is the longest path through this script on a small
# machine: they yield to it. The tests themselves keep their priority.
for preset in asan:'unit|widget|stress|threads' tsan:'stress|threads'; do
  labels=${preset#*:}
  preset=${preset%%:*}
  if build "$preset" nice -n 10 && all_built "$preset" "$labels"; then
    run "$preset" ctest --preset "$preset" -j "$jobs"
  fi
done

# The arm64 packages: cross-built at a lower priority (through ccache, as
# every build: cmake/BuildSpeed.cmake), their unit, library and package
# tests run under qemu-user, then their end-to-end part on an emulated arm64
# machine (a minute: it runs beside the other VM rather than after
# everything).
if build arm64 nice -n 10; then
  run arm64 ctest --preset arm64 -j "$jobs"
  run arm64-e2e nice -n 10 ctest --preset arm64-e2e
fi

if [ -d tests/fuzz ] && build fuzz nice -n 10; then
  run fuzz ctest --test-dir build/fuzz -L fuzz -j "$jobs" --output-on-failure
fi

wait "$install_pid"
install_rc=$(cat "$logs/install.status")
echo "=== install (the installed tree and the Debian packages)"
cat "$logs/install.log"
if [ "$install_rc" -ne 0 ]; then
  echo "=== install FAILED (exit $install_rc)"
  status=1
fi

wait "$e2e_pid"
e2e_rc=$(cat "$logs/e2e.status")
echo "=== e2e (real kernel in a virtual machine)"
cat "$logs/e2e.log"
if [ "$e2e_rc" -ne 0 ]; then
  echo "=== e2e FAILED (exit $e2e_rc)"
  status=1
fi

wait "$windows_pid"
windows_build_rc=$(cat "$logs/build-windows.status")
echo "=== build-windows"
tail -n 30 "$logs/build-windows.log"
if [ "$windows_build_rc" -ne 0 ]; then
  echo "=== build-windows FAILED (exit $windows_build_rc; whole log: $logs/build-windows.log)"
  status=1
fi
wait "$windows_tests_pid"
windows_rc=$?
echo "=== windows (the Windows version under Wine, in a virtual machine)"
cat "$logs/windows.log"
if [ "$windows_rc" -ne 0 ]; then
  echo "=== windows FAILED (exit $windows_rc)"
  status=1
fi

# Where the time went, then one closing line over every ctest run. The
# whole run's CPU time is what bash's times says of every process it waited
# for (its second line: user and system time as "1m2.5s 0m3.1s"; times runs
# in this shell, not in a pipeline's subshell, which would start from zero).
times >"$logs/times.out"
tail -n 1 "$logs/times.out" | awk -v start="$suite_start" -v end="$EPOCHREALTIME" '{
  split($1, u, "m"); split($2, s, "m")
  printf "all\t%.3f\t%.3f\t%.3f\n", end - start, u[1] * 60 + u[2], s[1] * 60 + s[2] }' >>"$logs/times.tsv"
echo
echo "=== time per stage (wall, CPU = user + system, seconds; $logs/times.tsv)"
awk -F'\t' '{ printf "  %-18s %8.1f %8.1f\n", $1, $2, $3 + $4 }' "$logs/times.tsv"

passed=0 failed=0 skipped=0
for log in "$logs"/*.log; do
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)
  [ -n "$line" ] || continue
  f=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  t=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$line")
  s=$(grep -c -E '^\s*[0-9]+ - .*\(Skipped\)$' "$log" || true)
  passed=$((passed + t - f - s))
  failed=$((failed + f))
  skipped=$((skipped + s))
done
echo
echo "Total: $passed passed, $failed failed, $skipped skipped"
exit "$status"
