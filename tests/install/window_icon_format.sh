#!/bin/bash
# The window's own icon stays a 32 x 32 PNG with a palette of at most 16
# colours (4 bits per pixel or fewer), as the panel has always had.
# usage: window_icon_format.sh PNG
set -u
. "$(dirname "$0")/lib.sh"
need_tool python3 python3
read -r w h depth color_type entries _ <<<"$(python3 "$(dirname "$0")/pnginfo.py" "$1")" ||
    fail "cannot read $1"
check "32 x 32 (is ${w} x ${h})" test "$w x $h" = "32 x 32"
check "palette image (colour type is $color_type)" test "$color_type" = 3
check "at most 4 bits per pixel (is $depth)" test "$depth" -le 4
check "at most 16 palette entries (has $entries)" test "$entries" -ge 1 -a "$entries" -le 16
finish
