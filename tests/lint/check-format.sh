#!/usr/bin/env bash
# Every C++ file git knows is formatted as .clang-format says.
set -euo pipefail
clang_format=$1
mapfile -t files < <(git ls-files '*.cpp' '*.h')
"$clang_format" --dry-run --Werror "${files[@]}"
echo "${#files[@]} files formatted"
