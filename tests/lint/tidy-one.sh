#!/usr/bin/env bash
# clang-tidy on one source file, remembering the files it found clean: a
# file whose source, every header it includes (as the build's dependency
# record lists them), compile command, extra arguments, checks and clang-tidy
# are the same as when it was last found clean is not analysed again. The
# analysis is most of the lint's time, and most files do not change between
# two runs.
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

key() {
    local command object deps
    command=$(grep -F -B1 "\"file\": \"$PWD/$file\"" "$build/compile_commands.json" |
        sed -n 's/^ *"command": "\(.*\)",$/\1/p' | head -n 1)
    object=$(sed -n 's/.* -o \([^ ]*\) .*/\1/p' <<<"$command")
    [ -n "$object" ] || return 1
    # The record lists what the object was built from: it counts only while
    # the object is up to date (a header included since would be missing).
    ninja -C "$build" -n "$object" 2>/dev/null | grep -q '^ninja: no work to do' || return 1
    deps=$(ninja -C "$build" -t deps "$object" 2>/dev/null) || return 1
    grep -q '(VALID)$' <<<"$(head -n 1 <<<"$deps")" || return 1
    {
        "$tidy" --version
        cat .clang-tidy
        printf '%s\n' "$command" "$@"
        tail -n +2 <<<"$deps" | sed 's/^ *//' | (cd "$build" && xargs -d '\n' cat)
    } | sha256sum | cut -d' ' -f1
}

cache=${XDG_CACHE_HOME:-$HOME/.cache}/pelgrid-lumistat/tidy
if ! k=$(key "$@") || [ -z "$k" ]; then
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
