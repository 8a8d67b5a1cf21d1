#!/bin/bash
# udev itself reads the card's rule without complaint. With `udevadm verify`
# (systemd 253 and later) that is asked directly. Older udevadm (Debian 12 has
# 252) lacks it; then the rule is put into /run/udev/rules.d inside a private
# mount namespace, where /run, /dev and /etc/udev/rules.d are empty tmpfs
# mounts, and `udevadm test` loads all rules for a harmless device, printing
# "FILE:LINE message" for every rule it cannot parse. Nothing outside the
# namespace is touched.
# A deliberately broken copy must draw a complaint, which shows that the
# check can fail.
# A rule that names a group the package creates on installation gets that
# group in the namespace's /etc/group (GROUP...), so that udev can resolve it.
# usage: udev_rule_parses.sh RULE_FILE [GROUP...]
set -u
. "$(dirname "$0")/lib.sh"
rule=$1
shift
groups=("$@")
name=$(basename "$rule")
need_tool udevadm udev

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/good" "$tmp/broken"
cp "$rule" "$tmp/good/$name"
# A match key given with an assignment operator.
sed 's/ATTRS{idVendor}=="0000"/ATTRS{idVendor}="0000"/' "$rule" >"$tmp/broken/$name"
cmp -s "$rule" "$tmp/broken/$name" && fail "could not make the broken copy"

if udevadm verify --help >/dev/null 2>&1; then
    check "udevadm verify accepts the rule" udevadm verify --resolve-names=never "$tmp/good/$name"
    check "udevadm verify rejects a broken copy" bash -c '! udevadm verify --resolve-names=never "$1" >/dev/null 2>&1' _ "$tmp/broken/$name"
    finish
fi

if [ "$(id -u)" -eq 0 ]; then
    ns=(unshare --mount)
else
    ns=(unshare --user --map-root-user --mount)
fi
"${ns[@]}" true 2>/dev/null || skip "udevadm has no verify and no mount namespace can be made here"

# Prints udev's diagnostics for the rule file in directory $1.
diagnostics() {
    "${ns[@]}" bash -c '
        set -e
        mount -t tmpfs tmpfs /run
        mkdir -p /run/udev/rules.d
        cp "$1" /run/udev/rules.d/
        if [ -d /etc/udev/rules.d ]; then mount -t tmpfs tmpfs /etc/udev/rules.d; fi
        if [ "$#" -gt 1 ]; then
            cp /etc/group /run/group
            gid=60000
            for g in "${@:2}"; do echo "$g:x:$gid:" >>/run/group; gid=$((gid + 1)); done
            mount --bind /run/group /etc/group
        fi
        mount -t tmpfs tmpfs /dev
        udevadm test --action=add /sys/class/mem/null 2>&1' _ "$1/$name" "${groups[@]}" >"$1.log" || {
        cat "$1.log" >&2
        fail "udevadm test failed"
    }
    grep -q "^Reading rules file: /run/udev/rules.d/$name\$" "$1.log" ||
        fail "udevadm test did not read /run/udev/rules.d/$name"
    grep -F "/run/udev/rules.d/$name:" "$1.log" || true
}

out=$(diagnostics "$tmp/good")
[ -n "$out" ] && echo "$out"
check "udev parses the rule without complaint" test -z "$out"
check "udev complains about a broken copy" test -n "$(diagnostics "$tmp/broken")"
finish
