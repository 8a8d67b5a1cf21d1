#!/usr/bin/env bash
# clang-tidy on one source file, remembering the files it found clean: a
# file whose source, every header it includes (as the build's dependency
# record lists them), compile command, extra arguments, checks and clang-tidy
# are the same as when it was last found clean is not analysed again, in
# this clone or any other (tidy-key.sh). The analysis is most of the lint's
# time, and most files do not change between two runs.
#
#   tidy-one.sh CLANG_TIDY BUILD_DIR [EXTRA_ARG...] FILE
#
# (FILE last, for xargs.)
#
# Prints what clang-tidy prints (nothing for a file remembered clean). Runs
# from the source tree's root. The record is kept in
# ${XDG_CACHE_HOME:-~/.cache}/pelgrid-lumistat/tidy; where the build has no
# dependency record for the file (not built yet, not built by Ninja), it is
# analysed every time.
set -uo pipefail
tidy=$1
build=$2
shift 2
file=${!#}
set -- "${@:1:$#-1}"  # the extra arguments

run_tidy() { "$tidy" -p "$build" --quiet "$@" "$file" 2>/dev/null; }

# Warnings in the project's own files (Qt's, MinGW's and the system's headers
# are not ours).
ours() { grep -E '^/.*: (warning|error):' | grep -v -E '^/usr/|/qt-[^/]*-mingw64-'; }

cache=${XDG_CACHE_HOME:-$HOME/.cache}/pelgrid-lumistat/tidy
if ! k=$("$(dirname "$0")/tidy-key.sh" "$tidy" "$build" "$@" "$file") || [ -z "$k" ]; then
    run_tidy "$@"
    exit 0
fi
[ -f "$cache/$k" ] && exit 0
out=$(run_tidy "$@")
printf '%s\n' "$out"
if [ -z "$(ours <<<"$out")" ] && mkdir -p "$cache"; then
    : >"$cache/$k"
fi
exit 0
