# How a shell test ends, the same for every shell script of the tests (the
# install tests, the Windows installer test, the VM hosts and their guest
# parts, the VM benchmarks). Sourced, not run.
#
#   skip TEXT    it cannot run here: says why and ends with 77, which ctest
#                reports as skipped; with SKIP_FILE set, TEXT goes into that
#                file as well (where the checks that read a run look for it).
#   fail TEXT    it failed: says why and ends with 1.
#   check WHAT COMMAND...
#                runs COMMAND: "ok: WHAT", or the failure is counted and the
#                script goes on (count_failure).
#   count_failure TEXT
#                says what failed and counts it; finish ends with 1 then.
#   finish       ends with 1 when a failure was counted, else with 0.

failures=0

skip() {
    echo "SKIPPED: $*"
    if [ -n "${SKIP_FILE:-}" ]; then
        echo "$*" >"$SKIP_FILE"
    fi
    exit 77
}

fail() {
    echo "FAILED: $*" >&2
    exit 1
}

count_failure() {
    echo "FAILED: $*" >&2
    failures=$((failures + 1))
}

check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok: $what"
    else
        count_failure "$what"
    fi
}

finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    exit 0
}
