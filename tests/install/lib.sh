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

# check_daemon_docs DESTDIR EXIT_CODES_HEADER PROGRAM: PROGRAM's manual page
# as installed in DESTDIR passes check_man_page, and every key of its
# packaged configuration file, commented out or not, is an option its --help
# names (and the page documents). Skips when DESTDIR holds no PROGRAM.
check_daemon_docs() {
    local dest=$1 codes_header=$2 program=$3 man_page binary conf dir options keys key
    man_page=$dest/usr/share/man/man1/$program.1.gz
    binary=$dest/usr/bin/$program
    conf=$dest/etc/$program.conf
    [ -f "$man_page" ] && [ -x "$binary" ] || skip "this build installs no $program"
    need_tool man man-db
    dir=$(mktemp -d)
    check_man_page "$man_page" "$binary" "$codes_header" '--[a-z-]*[a-z]' "$dir"
    options=$("$binary" --help | grep -o -- '--[a-z-]*[a-z]' | sort -u)
    keys=$(sed -n 's/^#\{0,1\}\([a-z-]*\) = .*/\1/p' "$conf" | sort -u)
    check "the configuration file has keys" test -n "$keys"
    for key in $keys; do
        check "configuration key $key is an option" grep -qxF -- "--$key" <<<"$options"
    done
    rm -rf "$dir"
}

# unit_value UNIT KEY: every value the systemd unit gives KEY, one per line.
unit_value() {
    sed -n "s/^$2=//p" "$1"
}

# check_daemon_unit UNIT PROGRAM SYSUSERS: what the units of pelgrid-dmx and
# pelgrid-mqtt share. systemd reads the unit (with /bin/true for the program,
# which is not installed here) without a complaint and complains of a broken
# copy (when systemd-analyze is there); it starts PROGRAM with the packaged
# configuration, restarts on failure, runs as the system user PROGRAM (that
# SYSUSERS makes) in the group PROGRAM and in the group pelgrid, hardened, yet
# may open the hidraw nodes; and it can be enabled.
check_daemon_unit() {
    local unit=$1 program=$2 sysusers=$3 dir out
    if command -v systemd-analyze >/dev/null 2>&1; then
        dir=$(mktemp -d)
        sed "s|^ExecStart=/usr/bin/$program|ExecStart=/bin/true|" "$unit" >"$dir/$program.service"
        out=$(systemd-analyze verify --man=no "$dir/$program.service" 2>&1)
        [ -n "$out" ] && echo "$out"
        check "systemd reads the unit without a complaint" test -z "$out"
        mkdir "$dir/broken"
        sed 's/^Restart=on-failure/Restart=on-failures/' "$dir/$program.service" >"$dir/broken/$program.service"
        check "a broken copy draws a complaint" \
            test -n "$(systemd-analyze verify --man=no "$dir/broken/$program.service" 2>&1)"
        rm -rf "$dir"
    else
        echo "(systemd-analyze missing: the unit's syntax is not checked)"
    fi

    check "ExecStart reads the packaged configuration" \
        test "$(unit_value "$unit" ExecStart)" = "/usr/bin/$program --config /etc/$program.conf"
    check "Restart=on-failure" test "$(unit_value "$unit" Restart)" = on-failure
    check "runs as the user $program" test "$(unit_value "$unit" User)" = "$program"
    check "in the group $program" test "$(unit_value "$unit" Group)" = "$program"
    check "and in the group pelgrid" test "$(unit_value "$unit" SupplementaryGroups)" = pelgrid
    check "the sysusers file makes that user" grep -qE "^u $program " "$sysusers"
    check "the sysusers file puts that user in the group pelgrid" grep -qxE "m $program pelgrid" "$sysusers"
    check "no new privileges" test "$(unit_value "$unit" NoNewPrivileges)" = yes
    check "no capabilities" bash -c '[ "$(sed -n "s/^CapabilityBoundingSet=//p" "$1")" = "" ] && grep -qx "CapabilityBoundingSet=" "$1"' _ "$unit"
    check "the system read-only" test "$(unit_value "$unit" ProtectSystem)" = strict
    check "no home directories" test "$(unit_value "$unit" ProtectHome)" = yes
    check "devices: only those allowed" test "$(unit_value "$unit" DevicePolicy)" = closed
    check "the hidraw nodes are allowed" test "$(unit_value "$unit" DeviceAllow)" = "char-hidraw rw"
    check "PrivateDevices (which hides hidraw) is not set" bash -c '! grep -q "^PrivateDevices=" "$1"' _ "$unit"
    check "the unit can be enabled" test "$(unit_value "$unit" WantedBy)" = multi-user.target
}
