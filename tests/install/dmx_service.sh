#!/bin/bash
# pelgrid-dmx's service as systemd will take it: systemd reads the unit
# without a complaint; it restarts on failure but not after a bad
# configuration; it runs as the package's system user, in the group pelgrid
# that may open the cards, hardened, yet may open the hidraw nodes and
# receive UDP. A broken copy of the unit must draw a complaint.
# usage: dmx_service.sh UNIT SYSUSERS EXIT_CODES_H
set -u
. "$(dirname "$0")/lib.sh"
unit=$1 sysusers=$2 codes=$3

value() { # KEY: every value the unit gives it, one per line
    sed -n "s/^$1=//p" "$unit"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if command -v systemd-analyze >/dev/null 2>&1; then
    # The program is not installed here: a stand-in with the same arguments.
    sed 's|^ExecStart=/usr/bin/pelgrid-dmx|ExecStart=/bin/true|' "$unit" >"$tmp/pelgrid-dmx.service"
    out=$(systemd-analyze verify --man=no "$tmp/pelgrid-dmx.service" 2>&1)
    [ -n "$out" ] && echo "$out"
    check "systemd reads the unit without a complaint" test -z "$out"
    mkdir "$tmp/broken"
    sed 's/^Restart=on-failure/Restart=on-failures/' "$tmp/pelgrid-dmx.service" >"$tmp/broken/pelgrid-dmx.service"
    check "a broken copy draws a complaint" \
        test -n "$(systemd-analyze verify --man=no "$tmp/broken/pelgrid-dmx.service" 2>&1)"
else
    echo "(systemd-analyze missing: the unit's syntax is not checked)"
fi

check "ExecStart reads the packaged configuration" \
    test "$(value ExecStart)" = "/usr/bin/pelgrid-dmx --config /etc/pelgrid-dmx.conf"
check "Restart=on-failure" test "$(value Restart)" = on-failure
config=$(exit_codes "$codes" kConfig)
check "no restart after a bad configuration ($config)" \
    bash -c '[ -n "$2" ] && [[ " $1 " == *" $2 "* ]]' _ "$(value RestartPreventExitStatus)" "$config"
system=$(exit_codes "$codes" kSystem)
check "restarts after a port or address not there yet ($system)" \
    bash -c '! [[ " $1 " == *" $2 "* ]]' _ "$(value RestartPreventExitStatus)" "$system"
check "starts once the network is up" test "$(value After)" = network-online.target
check "runs as the user pelgrid-dmx" test "$(value User)" = pelgrid-dmx
check "in the group pelgrid-dmx" test "$(value Group)" = pelgrid-dmx
check "and in the group pelgrid" test "$(value SupplementaryGroups)" = pelgrid
check "the sysusers file makes that user" grep -qE '^u pelgrid-dmx ' "$sysusers"
check "the sysusers file puts that user in the group pelgrid" grep -qxE 'm pelgrid-dmx pelgrid' "$sysusers"
check "no new privileges" test "$(value NoNewPrivileges)" = yes
check "no capabilities" bash -c '[ "$(sed -n "s/^CapabilityBoundingSet=//p" "$1")" = "" ] && grep -qx "CapabilityBoundingSet=" "$1"' _ "$unit"
check "the system read-only" test "$(value ProtectSystem)" = strict
check "no home directories" test "$(value ProtectHome)" = yes
check "devices: only those allowed" test "$(value DevicePolicy)" = closed
check "the hidraw nodes are allowed" test "$(value DeviceAllow)" = "char-hidraw rw"
check "PrivateDevices (which hides hidraw) is not set" bash -c '! grep -q "^PrivateDevices=" "$1"' _ "$unit"
families=" $(value RestrictAddressFamilies) "
check "IPv4 is allowed" bash -c '[[ "$1" == *" AF_INET "* ]]' _ "$families"
check "netlink (udev, the interfaces) is allowed" bash -c '[[ "$1" == *" AF_NETLINK "* ]]' _ "$families"
check "no raw packet sockets" bash -c '! [[ "$1" == *" AF_PACKET "* ]]' _ "$families"
check "the unit can be enabled" test "$(value WantedBy)" = multi-user.target
finish
