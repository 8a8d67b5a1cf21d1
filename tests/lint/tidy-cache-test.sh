#!/usr/bin/env bash
# What clang-tidy's record (tidy-one.sh, tidy-key.sh) remembers, on a small
# project cloned into folders of different depth and built by Ninja: a clone
# in another folder, through ccache or not, finds a file an earlier clone
# found clean and does not analyse it again; a change to the file, to a
# header it includes, to its compile command or to the checks means it is
# analysed again; a file with warnings is never remembered.
#
# clang-tidy here is a stand-in that logs each analysis and warns where the
# source holds the word WARN; the record lives in a temporary folder.
#
#   tidy-cache-test.sh
set -uo pipefail
lint=$(cd "$(dirname "$0")" && pwd)
. "$lint/../outcome.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_CACHE_HOME=$work/cache
analysed=$work/analysed.log

mkdir -p "$work/bin"
cat >"$work/bin/clang-tidy" <<'EOF'
#!/bin/bash
# Stand-in clang-tidy: a version, and per analysis a line in $ANALYSED and a
# warning in the file's own path where the file holds WARN.
if [ "$1" = --version ]; then
    echo "stand-in clang-tidy 1"
    exit 0
fi
file=${!#}
echo "$PWD/$file" >>"$ANALYSED"
if grep -q WARN "$file"; then
    echo "$PWD/$file:1:1: warning: stand-in warning [stand-in-check]"
fi
EOF
# A compiler cache in front of the compiler: the key must not see it.
cat >"$work/bin/ccache" <<'EOF'
#!/bin/bash
exec "$@"
EOF
chmod +x "$work/bin/clang-tidy" "$work/bin/ccache"
export ANALYSED=$analysed

# The project every clone starts from.
pristine=$work/pristine
mkdir -p "$pristine/src" "$pristine/include"
cat >"$pristine/CMakeLists.txt" <<'EOF'
cmake_minimum_required(VERSION 3.25)
project(tidyfixture CXX)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
add_library(fixture STATIC src/unit.cpp)
target_include_directories(fixture PRIVATE include)
EOF
printf '#include "part.h"\nint twice(int x) { return part(x) * 2; }\n' >"$pristine/src/unit.cpp"
printf 'inline int part(int x) { return x + 1; }\n' >"$pristine/include/part.h"
printf 'Checks: "-*,bugprone-*"\n' >"$pristine/.clang-tidy"

# clone DIR [CMAKE_ARG...]: copies the project to DIR, configures and builds it.
clone() {
    local dir=$1
    shift
    mkdir -p "$(dirname "$dir")"
    cp -r "$pristine" "$dir"
    cmake -S "$dir" -B "$dir/build" -G Ninja "$@" >"$dir/configure.log" 2>&1 &&
        cmake --build "$dir/build" >"$dir/build.log" 2>&1 ||
        fail "cannot build the fixture in $dir: $(cat "$dir"/*.log)"
}
rebuild() { cmake --build "$1/build" >"$1/build.log" 2>&1 || fail "$(cat "$1/build.log")"; }

key() { (cd "$1" && "$lint/tidy-key.sh" "$work/bin/clang-tidy" build src/unit.cpp); }

# tidy DIR: tidy-one.sh on the clone's source; prints how many analyses ran.
tidy() {
    local before after
    before=$(wc -l <"$analysed")
    (cd "$1" && "$lint/tidy-one.sh" "$work/bin/clang-tidy" build src/unit.cpp) >"$1/tidy.out"
    after=$(wc -l <"$analysed")
    echo $((after - before))
}

is() { # NAME EXPECTED ACTUAL
    check "$1 (expected $2, got $3)" [ "$2" = "$3" ]
}
: >"$analysed"

clone "$work/first"
reference=$(key "$work/first")
[ -n "$reference" ] || fail "no key for a built file"

# ---- The key: a clone in another folder, then one change each.
# NAME | CMAKE ARGS | CHANGE (run in the clone after its first build) | same/differs/none
cases=(
    "unchanged clone, deeper folder||:|same"
    "unchanged clone through ccache|-DCMAKE_CXX_COMPILER_LAUNCHER=$work/bin/ccache|:|same"
    "included header changed and rebuilt||echo '// changed' >>include/part.h; rebuild .|differs"
    "included header changed, not rebuilt||sleep 1; echo '// changed' >>include/part.h|none"
    "source changed and rebuilt||echo '// changed' >>src/unit.cpp; rebuild .|differs"
    "compile command changed|-DCMAKE_CXX_FLAGS=-DEXTRA=1|:|differs"
    "checks changed||echo 'WarningsAsErrors: \"*\"' >>.clang-tidy|differs"
)
n=0
for c in "${cases[@]}"; do
    IFS='|' read -r name args change expected <<<"$c"
    n=$((n + 1))
    dir=$work/clones/$n/deeper/than/the/first
    if [ -n "$args" ]; then clone "$dir" "$args"; else clone "$dir"; fi
    (cd "$dir" && eval "$change")
    k=$(key "$dir")
    if [ -z "$k" ]; then
        got=none
    elif [ "$k" = "$reference" ]; then
        got=same
    else
        got=differs
    fi
    is "key: $name" "$expected" "$got"
done

# ---- The record: what tidy-one.sh analyses.
: >"$analysed"
is "record: the first clone is analysed" 1 "$(tidy "$work/first")"
is "record: the first clone again is not" 0 "$(tidy "$work/first")"
clone "$work/second/elsewhere"
is "record: an unchanged clone elsewhere is not" 0 "$(tidy "$work/second/elsewhere")"
echo '// changed' >>"$work/second/elsewhere/include/part.h"
rebuild "$work/second/elsewhere"
is "record: after its header changed, it is" 1 "$(tidy "$work/second/elsewhere")"
is "record: ... once" 0 "$(tidy "$work/second/elsewhere")"

# A file with warnings: reported, and analysed every time.
clone "$work/warns"
echo '// WARN' >>"$work/warns/src/unit.cpp"
rebuild "$work/warns"
is "record: a file with warnings is analysed" 1 "$(tidy "$work/warns")"
is "record: its warning is printed" 1 "$(grep -c 'stand-in warning' "$work/warns/tidy.out")"
is "record: and analysed again next time" 1 "$(tidy "$work/warns")"

finish
