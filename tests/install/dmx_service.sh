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
    unit_value "$unit" "$1"
}

check_daemon_unit "$unit" pelgrid-dmx "$sysusers"
config=$(exit_codes "$codes" kConfig)
check "no restart after a bad configuration ($config)" \
    bash -c '[ -n "$2" ] && [[ " $1 " == *" $2 "* ]]' _ "$(value RestartPreventExitStatus)" "$config"
system=$(exit_codes "$codes" kSystem)
check "restarts after a port or address not there yet ($system)" \
    bash -c '! [[ " $1 " == *" $2 "* ]]' _ "$(value RestartPreventExitStatus)" "$system"
check "starts once the network is up" test "$(value After)" = network-online.target
families=" $(value RestrictAddressFamilies) "
check "IPv4 is allowed" bash -c '[[ "$1" == *" AF_INET "* ]]' _ "$families"
check "netlink (udev, the interfaces) is allowed" bash -c '[[ "$1" == *" AF_NETLINK "* ]]' _ "$families"
check "no raw packet sockets" bash -c '! [[ "$1" == *" AF_PACKET "* ]]' _ "$families"
finish
