#!/usr/bin/env bash
# How long the test command takes on N cores, and where the time goes: clones
# this repository's current commit into a new folder, runs ./test.sh there on
# N cores (taskset: cores FIRST .. FIRST+N-1, so nproc says N), then prints
# each stage's wall and CPU time, the slowest tests and the guest parts.
#
#   scripts/suite-time.sh N [--cold] [--first CORE] [--keep]
#
#   --cold        nothing cached: the compiler cache, clang-tidy's record,
#                 Qt for Windows and the minimal Debian root start empty (in
#                 a cache folder of the run's own, so the shared ones in
#                 ~/.cache stay as they are)
#   --first CORE  the first core to use (default 0)
#   --keep        keep the clone (default: removed, but for its logs)
#
# The clone and its logs land in ${LUMISTAT_SUITE_TIME_DIR:-/tmp}/suite-time-*;
# the figures also in its suite-time.txt. The load average before and after
# says how busy the rest of the machine was.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

cores=
cold=0
first=0
keep=0
while [ $# -gt 0 ]; do
  case $1 in
    --cold) cold=1 ;;
    --first) first=$2; shift ;;
    --keep) keep=1 ;;
    [0-9]*) cores=$1 ;;
    *) echo "usage: $0 N [--cold] [--first CORE] [--keep]" >&2; exit 2 ;;
  esac
  shift
done
[ -n "$cores" ] && [ "$cores" -ge 1 ] || { echo "usage: $0 N [--cold] [--first CORE] [--keep]" >&2; exit 2; }

commit=$(git -C "$here" rev-parse HEAD)
base=$(mktemp -d "${LUMISTAT_SUITE_TIME_DIR:-/tmp}/suite-time-XXXXXX")
clone=$base/clone
git clone -q "$here" "$clone"
git -C "$clone" checkout -q "$commit"

env_args=()
if [ "$cold" = 1 ]; then
  mkdir -p "$base/cache"
  env_args=(XDG_CACHE_HOME="$base/cache" CCACHE_DIR="$base/cache/ccache"
            LUMISTAT_QT_WINDOWS_CACHE="$base/cache/pelgrid-lumistat")
fi

report=$base/suite-time.txt
{
  echo "commit $commit"
  echo "$cores cores (taskset -c $first-$((first + cores - 1))), $([ "$cold" = 1 ] && echo "nothing cached" || echo "with the caches in ~/.cache")"
  echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$report"

start=$(date +%s)
set +e
env "${env_args[@]}" taskset -c "$first-$((first + cores - 1))" "$clone/test.sh" >"$base/test.log" 2>&1
rc=$?
set -e
wall=$(($(date +%s) - start))
logs=$clone/build/test-logs

{
  echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "exit status $rc, $((wall / 60)) min $((wall % 60)) s; $(tail -n 1 "$base/test.log")"
  echo
  echo "stage                  wall s    CPU s   (CPU = user + system of the stage's processes)"
  awk -F'\t' '{ printf "%-20s %8.0f %8.0f\n", $1, $2, $3 + $4 }' "$logs/times.tsv"
  echo
  echo "slowest tests (s, and the stage's log):"
  for log in "$logs"/*.log; do
    sed -n -E "s/^.*Test +#[0-9]+: ([^ ]+) .* ([0-9.]+) sec\$/\2 \1 $(basename "$log" .log)/p" "$log"
  done | sort -rn | awk 'NR <= 12 { printf "  %7.1f  %-60s %s\n", $1, $2, $3 }'
  for results in "$clone"/build/default/tests/vm/e2e-results "$clone"/build/default/tests/windows/windows-results; do
    [ -f "$results/guest.log" ] || continue
    echo
    echo "guest parts in $(basename "$results") (s):"
    awk '/ part [^ ]+$/ { gsub(/[][]/, "", $1); t[$3] = $1 }
         / part [^ ]+ ended/ { gsub(/[][]/, "", $1); printf "  %7.1f  %s\n", $1 - t[$3], $3 }' "$results/guest.log"
  done
} | tee -a "$report"

cp "$base/test.log" "$logs/" 2>/dev/null || true
if [ "$keep" = 0 ]; then
  mv "$logs" "$base/test-logs"
  rm -rf "$clone"
  echo "logs: $base/test-logs"
else
  echo "clone: $clone"
fi
exit "$rc"
