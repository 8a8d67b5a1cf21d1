#!/bin/bash
# pelgrid-mqtt's service as systemd and udev will take it: systemd reads
# the unit without a complaint; it restarts on failure but not after the
# exit codes that mean "wrong password or certificate" and "bad
# configuration"; it runs as the package's system user, hardened, yet may
# open the hidraw nodes; the udev rule gives the group pelgrid, which that
# user joins, and nobody else, the card's nodes. A broken copy of the unit must draw a complaint.
# usage: mqtt_service.sh UNIT RULE SYSUSERS EXIT_CODES_H GROUP_SYSUSERS
set -u
. "$(dirname "$0")/lib.sh"
unit=$1 rule=$2 sysusers=$3 codes=$4 group_sysusers=$5

value() { # KEY: every value the unit gives it, one per line
    unit_value "$unit" "$1"
}
code() { # NAME in ExitCodes.h
    exit_codes "$codes" "$1"
}

check_daemon_unit "$unit" pelgrid-mqtt "$sysusers"
prevent=" $(value RestartPreventExitStatus) "
for name in kNoPermission kConfig; do
    c=$(code $name)
    check "no restart after $name ($c)" bash -c '[ -n "$2" ] && [[ "$1" == *" $2 "* ]]' _ "$prevent" "$c"
done
check "pelgrid-common's sysusers file makes the group pelgrid" grep -qxE 'g pelgrid -' "$group_sysusers"
check "udev's netlink socket is allowed" bash -c '[[ " $1 " == *" AF_NETLINK "* ]]' _ "$(value RestrictAddressFamilies)"

# The rule: the group, 0660, hidraw only, for a real and a virtual card.
lines=0
while IFS= read -r line; do
    [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
    lines=$((lines + 1))
    check "hidraw only: $line" bash -c '[[ "$1" == *"SUBSYSTEM==\"hidraw\""* ]]' _ "$line"
    check "the group pelgrid: $line" bash -c '[[ "$1" == *"GROUP=\"pelgrid\""* ]]' _ "$line"
    check "mode 0660, nothing for others: $line" bash -c '[[ "$1" == *"MODE=\"0660\""* ]]' _ "$line"
    check "no owner: $line" bash -c '! [[ "$1" =~ OWNER ]]' _ "$line"
done <"$rule"
check "a line for a USB card and one for a virtual card" test "$lines" -eq 2
check "matches the USB ids" grep -q 'ATTRS{idVendor}=="0000", ATTRS{idProduct}=="0016"' "$rule"
check "matches a virtual card's hid parent" grep -q 'SUBSYSTEMS=="hid", KERNELS=="\*:0000:0016\.\*"' "$rule"
check "sorts after the uaccess rule" bash -c '[[ "$(basename "$1")" > 60-pelgrid-lumistat.rules ]]' _ "$rule"
finish
