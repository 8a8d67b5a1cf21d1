#!/usr/bin/env bash
# clang-tidy with the project's .clang-tidy over the program, the HID
# library and the virtual card, as the Linux build compiles them; any warning
# fails. The Windows system has a check of its own (check-tidy-windows.sh).
# A file found clean before is not analysed again unless it or what it
# includes changed (tidy-one.sh).
set -uo pipefail
clang_tidy=$1
build=$2
mapfile -t files < <(git ls-files 'src/*.cpp' 'tools/*.cpp' ':!:src/hid/windows/*')
# At a lower priority: the tests run beside the real-kernel tests' virtual
# machine, which must not wait for the analysis.
out=$(printf '%s\n' "${files[@]}" |
  nice -n 10 xargs -P "$(nproc)" -n 1 "$(dirname "$0")/tidy-one.sh" "$clang_tidy" "$build")
# Qt's own headers are outside the project: only our files count.
warnings=$(grep -E '^/.*: (warning|error):' <<<"$out" | grep -v -E '^/usr/' || true)
if [ -n "$warnings" ]; then
  echo "$out"
  exit 1
fi
echo "${#files[@]} files clean"
