#!/usr/bin/env bash
# clang-tidy with the project's .clang-tidy over the Windows system and the
# Windows probe, as the Windows build compiles them: clang reads the MinGW
# build's compile commands with its Windows target and MinGW's C++ headers.
# Any warning fails; exit status 77 (skipped) without the Windows build.
#   check-tidy-windows.sh CLANG_TIDY WIN_BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/../outcome.sh"
clang_tidy=$1
build=$2
[ -f "$build/compile_commands.json" ] || skip "no Windows build in $build (test.sh makes it)"
gxx=x86_64-w64-mingw32-g++-posix
command -v "$gxx" >/dev/null || skip "$gxx is not installed"

args=(--extra-arg=--target=x86_64-w64-mingw32 --extra-arg=-nostdinc++)
while read -r dir; do
  args+=("--extra-arg=-isystem$dir")
done < <(echo | "$gxx" -E -x c++ - -v 2>&1 |
  sed -n '/#include <...> search starts here/,/End of search list/p' | grep '^ /.*c++')

# The files only the Windows build compiles (the host-side checks beside the
# probe are Linux programs).
mapfile -t files < <(git ls-files 'src/hid/windows/*.cpp' 'tests/windows/*.cpp' |
  while read -r f; do grep -qF "\"$PWD/$f\"" "$build/compile_commands.json" && echo "$f"; done)
out=$(printf '%s\n' "${files[@]}" |
  xargs -P "$(nproc)" -n 1 "$(dirname "$0")/../lint/tidy-one.sh" "$clang_tidy" "$build" "${args[@]}")
# Qt's and MinGW's headers are outside the project: only our files count.
warnings=$(grep -E '^/.*: (warning|error):' <<<"$out" | grep -v -E '^/usr/|/qt-[^/]*-mingw64-' || true)
[ -z "$warnings" ] || fail "clang-tidy warns on the Windows sources:
$warnings"
echo "${#files[@]} files clean"
