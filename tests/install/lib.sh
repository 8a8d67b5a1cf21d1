# Shared helpers for the install tests (sourced, not run).
# A test exits 0 when it passed, 77 when it cannot run here (ctest reports it
# as skipped, with the reason printed), anything else when it failed.

. "$(dirname "${BASH_SOURCE[0]}")/../outcome.sh"

need_root() {
    [ "$(id -u)" -eq 0 ] || skip "$1 needs root (run ctest as root)"
}

need_tool() {
    command -v "$1" >/dev/null 2>&1 || skip "$1 is not installed (Debian package $2)"
}

# Value of KEY in the [Desktop Entry] group of a desktop file.
desktop_value() {
    sed -n '/^\[Desktop Entry\]/,/^\[/{s/^'"$2"'=//p}' "$1" | head -n 1
}

# Text of the first <TAG ...>text</TAG> in an XML file (flat elements only).
xml_text() {
    sed -n 's:.*<'"$2"'\( [^>]*\)\{0,1\}>\([^<]*\)</'"$2"'>.*:\2:p' "$1" | head -n 1
}
