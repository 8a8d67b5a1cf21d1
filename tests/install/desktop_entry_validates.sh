#!/bin/bash
# The installed desktop entry passes desktop-file-validate without errors or
# warnings (hints are allowed).
# usage: desktop_entry_validates.sh DESKTOP_FILE
set -u
. "$(dirname "$0")/lib.sh"
need_tool desktop-file-validate desktop-file-utils
out=$(desktop-file-validate "$1" 2>&1)
rc=$?
[ -n "$out" ] && echo "$out"
check "desktop-file-validate exits 0" test "$rc" -eq 0
check "no errors or warnings" bash -c '! grep -qE "(error|warning):" <<<"$1"' _ "$out"
finish
