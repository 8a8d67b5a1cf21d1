#!/bin/bash
# Checks the card's udev rule against what makes it safe and effective:
# every line tags hidraw nodes for uaccess (no MODE, GROUP or OWNER, so the
# node never becomes world- or group-writable), matches the card's ids as
# udev sees them (four lowercase hex digits), one line covers a real USB card
# and one a virtual (uhid) card, and the file name sorts before the rules
# that act on the uaccess tag.
# The same checks are then run on broken copies, each of which must fail.
# usage: udev_rule_policy.sh RULE_FILE
set -u
. "$(dirname "$0")/lib.sh"
rule=$1

# Prints one line per violation found in rule file $1 (named $2 when
# installed).
violations() {
    local file=$1 name=$2 line usb=0 virtual=0
    [[ "$name" < "70-uaccess.rules" ]] || echo "name $name does not sort before 70-uaccess.rules"
    [[ "$name" == *.rules ]] || echo "name $name does not end in .rules"
    while IFS= read -r line; do
        [[ "$line" =~ ^[[:space:]]*(#|$) ]] && continue
        [[ "$line" == *'SUBSYSTEM=="hidraw"'* ]] || echo "not limited to hidraw: $line"
        [[ "$line" =~ TAG\+=\"uaccess\" ]] || echo "no TAG+=\"uaccess\": $line"
        [[ "$line" =~ (^|[ ,])(MODE|GROUP|OWNER)[:+]?= ]] && echo "sets ${BASH_REMATCH[2]}: $line"
        if [[ "$line" =~ ATTRS\{id(Vendor|Product)\} ]]; then
            if [[ "$line" == *'ATTRS{idVendor}=="0000"'* && "$line" == *'ATTRS{idProduct}=="0016"'* ]]; then
                usb=1
            else
                echo "USB ids are not ATTRS{idVendor}==\"0000\" and ATTRS{idProduct}==\"0016\": $line"
            fi
        fi
        if [[ "$line" == *KERNELS* ]]; then
            if [[ "$line" == *'SUBSYSTEMS=="hid"'* && "$line" == *'KERNELS=="*:0000:0016.*"'* ]]; then
                virtual=1
            else
                echo "hid parent not matched by SUBSYSTEMS==\"hid\", KERNELS==\"*:0000:0016.*\": $line"
            fi
        fi
    done <"$file"
    [ "$usb" = 1 ] || echo "no line matches a USB card by its ids"
    [ "$virtual" = 1 ] || echo "no line matches a virtual card's hid parent"
}

out=$(violations "$rule" "$(basename "$rule")")
[ -n "$out" ] && echo "$out"
check "the rule has no violations" test -z "$out"

# Broken copies: name | sed expression applied to the rule.
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
while IFS='|' read -r name expr what; do
    [ -n "$name" ] || continue
    sed -e "$expr" "$rule" >"$tmp/$name"
    if cmp -s "$rule" "$tmp/$name" && [ "$name" = "$(basename "$rule")" ]; then
        count_failure "mutation '$what' changed nothing; fix the table"
        continue
    fi
    check "rejects $what" test -n "$(violations "$tmp/$name" "$name")"
done <<EOF2
60-pelgrid-lumistat.rules|s/TAG+="uaccess"/MODE="0666"/|world-writable node
60-pelgrid-lumistat.rules|/idVendor/s/TAG+="uaccess"/TAG+="uaccess", GROUP="plugdev", MODE="0660"/|group access
60-pelgrid-lumistat.rules|/KERNELS/s/TAG+="uaccess"/TAG="uaccess"/|tag assigned instead of added
60-pelgrid-lumistat.rules|/idVendor/s/, TAG+="uaccess"//|USB line without tag
60-pelgrid-lumistat.rules|s/idProduct}=="0016"/idProduct}=="0x0016"/|0x-prefixed product id
60-pelgrid-lumistat.rules|s/idVendor}=="0000"/idVendor}=="000"/|short vendor id
60-pelgrid-lumistat.rules|s/idProduct}=="0016"/idProduct}=="001A"/|uppercase hex
60-pelgrid-lumistat.rules|/idVendor/s/SUBSYSTEM=="hidraw"/SUBSYSTEM=="usb"/|USB device instead of hidraw node
60-pelgrid-lumistat.rules|s/:0000:0016\./:0016:0000./|swapped ids in hid parent name
60-pelgrid-lumistat.rules|/KERNELS/d|no line for a virtual card
60-pelgrid-lumistat.rules|/idVendor/d|no line for a USB card
80-pelgrid-lumistat.rules|s/^//|name sorting after 70-uaccess.rules
EOF2

finish
