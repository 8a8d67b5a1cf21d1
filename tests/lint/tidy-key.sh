#!/usr/bin/env bash
# The key under which tidy-one.sh remembers that clang-tidy found a file
# clean: a hash of clang-tidy's version, .clang-tidy, the file's compile
# command and the extra arguments, and the name and content of the file and
# of every header it was compiled with (as the build's dependency record
# lists them). Paths in the source and the build tree count relative to
# those trees (CMake leaves a compiler cache in front of the compiler out of
# the compile command), so that a clone in another folder, with or without
# ccache, finds what an earlier clone found clean; any change to the file or
# to a header it includes gives another key.
#
#   tidy-key.sh CLANG_TIDY BUILD_DIR [EXTRA_ARG...] FILE
#
# Runs from the source tree's root; FILE is relative to it. Prints the key,
# or nothing with exit status 1 where the build has no up-to-date dependency
# record for the file (not built yet, changed since, not built by Ninja): the
# file must be analysed then.
set -uo pipefail
tidy=$1
build=$2
shift 2
file=${!#}
set -- "${@:1:$#-1}" # the extra arguments

source_dir=$PWD
build_dir=$(cd "$build" && pwd) || exit 1

# The build tree by name first: it usually lies inside the source tree.
relative() {
    local text=$1
    text=${text//"$build_dir"/<build>}
    printf '%s\n' "${text//"$source_dir"/<source>}"
}

command=$(grep -F -B1 "\"file\": \"$source_dir/$file\"" "$build/compile_commands.json" |
    sed -n 's/^ *"command": "\(.*\)",$/\1/p' | head -n 1)
object=$(sed -n 's/.* -o \([^ ]*\) .*/\1/p' <<<"$command")
[ -n "$object" ] || exit 1

# The record lists what the object was built from: it counts only while the
# object is up to date (a header included since would be missing).
ninja -C "$build" -n "$object" 2>/dev/null | grep -q '^ninja: no work to do' || exit 1
deps=$(ninja -C "$build" -t deps "$object" 2>/dev/null) || exit 1
grep -q '(VALID)$' <<<"$(head -n 1 <<<"$deps")" || exit 1
hashes=$(tail -n +2 <<<"$deps" | sed -e 's/^ *//' -e '/^$/d' |
    (cd "$build" && xargs -d '\n' sha256sum)) || exit 1

{
    "$tidy" --version
    cat .clang-tidy
    relative "$file"
    relative "$command"
    relative "$(printf '%s\n' "$@")"
    relative "$hashes"
} | sha256sum | cut -d' ' -f1
