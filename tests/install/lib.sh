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

# exit_codes CODES_HEADER [NAME]: the value of every "kName = V," line of a
# program's ExitCodes.h (or of NAME's alone), one per line; V is a number or
# common::kShared, a name of SysExits.h in src/common beside the program's
# directory.
exit_codes() {
    local header=$1 name=${2:-k[A-Za-z]*} shared value
    shared=$(dirname "$header")/../common/SysExits.h
    sed -n "s/^ *$name = \([A-Za-z0-9:]*\),.*/\1/p" "$header" | while read -r value; do
        case $value in
        common::*) sed -n "s/^ *${value#common::} = \([0-9]*\),.*/\1/p" "$shared" ;;
        *) echo "$value" ;;
        esac
    done
}

# check_man_page MAN_PAGE PROGRAM CODES_HEADER OPTION_PATTERN DIR: the manual
# page renders without warnings, documents every exit status of
# CODES_HEADER (exit_codes) and every option PROGRAM --help names
# (what grep -o OPTION_PATTERN finds there). Leaves the rendered page in
# DIR/page and its source in DIR/source.
check_man_page() {
    local man_page=$1 program=$2 codes_header=$3 pattern=$4 dir=$5 codes options code option
    LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$man_page" >"$dir/page" 2>"$dir/warnings"
    check "man renders the page" test -s "$dir/page"
    check "without warnings: $(head -c 300 "$dir/warnings")" test ! -s "$dir/warnings"
    zcat "$man_page" >"$dir/source"
    codes=$(exit_codes "$codes_header" | sort -u)
    check "exit codes found in $codes_header" test -n "$codes"
    for code in $codes; do
        check "exit status $code is documented" grep -qx "\.B $code" "$dir/source"
    done
    options=$("$program" --help | grep -o -- "$pattern" | sort -u)
    check "--help names options" test -n "$options"
    for option in $options; do
        check "option $option is documented" grep -qF -- "$option" "$dir/page"
    done
}

# deb_file_of DIR PACKAGE ARCH: the path CPack gives that package in DIR,
# PACKAGE_VERSION_ARCH.deb, with the version as the package says it (the
# first one found of that name and architecture).
deb_file_of() {
    local f
    for f in "$1/$2"_*_"$3".deb; do
        [ -f "$f" ] && [ "$(dpkg-deb -f "$f" Package)" = "$2" ] && { echo "$f"; return; }
    done
    echo "$1/$2_VERSION_$3.deb"
}

# deb_of DIR PACKAGE: that package's file in DIR, whatever its architecture
# (fails when there is none).
deb_of() {
    local f
    for f in "$1/$2"_*.deb; do
        [ -f "$f" ] && [ "$(dpkg-deb -f "$f" Package)" = "$2" ] && { echo "$f"; return 0; }
    done
    return 1
}

# debian_host_sources: this machine's apt source files, one per line.
debian_host_sources() {
    ls /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null
}

# debian_mirror CODENAME: the first Debian mirror in this machine's apt
# sources that serves the release (deb822 .sources files or one-line .list
# files), or nothing.
debian_mirror() {
    local f
    for f in $(debian_host_sources); do
        case "$f" in
            *.sources) awk -v suite="$1" '
                /^[[:space:]]*$/ { if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ " " suite " ") print uris; types = suites = uris = ""; next }
                /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0 }
                /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
                /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $1 }
                END { if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ " " suite " ") print uris }' "$f" ;;
            *) sed 's/\[[^]]*\]//' "$f" | awk -v suite="$1" '$1 == "deb" && $3 == suite { print $2 }' ;;
        esac
    done | head -n 1
}
