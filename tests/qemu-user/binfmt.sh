#!/bin/bash
# Lets the kernel run arm64 programs through Debian's qemu-user-static
# (binfmt_misc), as the cross build's tests need wherever a program starts
# another (the bridge's tests start pelgrid-mqtt) or a script runs one: mounts
# binfmt_misc when it is not, and registers qemu-aarch64 from the
# binfmt.d entry the package ships when it is not registered. Then runs
# PROGRAM --version directly to show that it works.
# usage: binfmt.sh PROGRAM
set -u
. "$(dirname "$0")/../outcome.sh"
program=$1
entry=/proc/sys/fs/binfmt_misc/qemu-aarch64
conf=/usr/lib/binfmt.d/qemu-aarch64.conf
if [ ! -e "$entry" ]; then
    [ "$(id -u)" -eq 0 ] || skip "qemu-aarch64 is not registered with binfmt_misc, and registering it needs root"
    [ -f "$conf" ] || skip "$conf is missing (apt-get install qemu-user-static)"
    if ! mountpoint -q /proc/sys/fs/binfmt_misc; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc ||
            skip "binfmt_misc cannot be mounted here"
    fi
    grep -v '^#' "$conf" >/proc/sys/fs/binfmt_misc/register 2>/dev/null ||
        [ -e "$entry" ] || fail "registering qemu-aarch64 failed"
fi
if [ "$(head -n 1 "$entry")" != enabled ]; then
    [ "$(id -u)" -eq 0 ] || skip "qemu-aarch64 is registered but disabled"
    echo 1 >"$entry" || fail "cannot enable $entry"
fi
check "an arm64 program runs by itself: $("$program" --version 2>&1 | head -n 1)" "$program" --version
finish
