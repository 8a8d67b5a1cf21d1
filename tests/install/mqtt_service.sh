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
    sed -n "s/^$1=//p" "$unit"
}
code() { # NAME in ExitCodes.h
    exit_codes "$codes" "$1"
}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
if command -v systemd-analyze >/dev/null 2>&1; then
    # The program is not installed here: a stand-in with the same arguments.
    sed 's|^ExecStart=/usr/bin/pelgrid-mqtt|ExecStart=/bin/true|' "$unit" >"$tmp/pelgrid-mqtt.service"
    out=$(systemd-analyze verify --man=no "$tmp/pelgrid-mqtt.service" 2>&1)
    [ -n "$out" ] && echo "$out"
    check "systemd reads the unit without a complaint" test -z "$out"
    mkdir "$tmp/broken"
    sed 's/^Restart=on-failure/Restart=on-failures/' "$tmp/pelgrid-mqtt.service" >"$tmp/broken/pelgrid-mqtt.service"
    check "a broken copy draws a complaint" \
        test -n "$(systemd-analyze verify --man=no "$tmp/broken/pelgrid-mqtt.service" 2>&1)"
else
    echo "(systemd-analyze missing: the unit's syntax is not checked)"
fi

check "ExecStart reads the packaged configuration" \
    test "$(value ExecStart)" = "/usr/bin/pelgrid-mqtt --config /etc/pelgrid-mqtt.conf"
check "Restart=on-failure" test "$(value Restart)" = on-failure
prevent=" $(value RestartPreventExitStatus) "
for name in kNoPermission kConfig; do
    c=$(code $name)
    check "no restart after $name ($c)" bash -c '[ -n "$2" ] && [[ "$1" == *" $2 "* ]]' _ "$prevent" "$c"
done
check "runs as the user pelgrid-mqtt" test "$(value User)" = pelgrid-mqtt
check "in the group pelgrid-mqtt" test "$(value Group)" = pelgrid-mqtt
check "and in the group pelgrid" test "$(value SupplementaryGroups)" = pelgrid
check "the sysusers file makes that user" grep -qE '^u pelgrid-mqtt ' "$sysusers"
check "the sysusers file puts that user in the group pelgrid" grep -qxE 'm pelgrid-mqtt pelgrid' "$sysusers"
check "pelgrid-common's sysusers file makes the group pelgrid" grep -qxE 'g pelgrid -' "$group_sysusers"
check "no new privileges" test "$(value NoNewPrivileges)" = yes
check "no capabilities" bash -c '[ "$(sed -n "s/^CapabilityBoundingSet=//p" "$1")" = "" ] && grep -qx "CapabilityBoundingSet=" "$1"' _ "$unit"
check "the system read-only" test "$(value ProtectSystem)" = strict
check "no home directories" test "$(value ProtectHome)" = yes
check "devices: only those allowed" test "$(value DevicePolicy)" = closed
check "the hidraw nodes are allowed" test "$(value DeviceAllow)" = "char-hidraw rw"
check "PrivateDevices (which hides hidraw) is not set" bash -c '! grep -q "^PrivateDevices=" "$1"' _ "$unit"
check "udev's netlink socket is allowed" bash -c '[[ " $1 " == *" AF_NETLINK "* ]]' _ "$(value RestrictAddressFamilies)"
check "the unit can be enabled" test "$(value WantedBy)" = multi-user.target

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
