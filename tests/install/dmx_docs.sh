#!/bin/bash
# pelgrid-dmx's manual page as installed: it renders without a warning and
# documents every exit status the program has, every option its --help
# names, and every key of the packaged configuration file; and that file's
# keys are options the program takes.
# usage: dmx_docs.sh DESTDIR EXIT_CODES_HEADER
set -u
. "$(dirname "$0")/lib.sh"
dest=$1 codes_header=$2
man_page=$dest/usr/share/man/man1/pelgrid-dmx.1.gz
dmx=$dest/usr/bin/pelgrid-dmx
conf=$dest/etc/pelgrid-dmx.conf
[ -f "$man_page" ] && [ -x "$dmx" ] || skip "this build installs no pelgrid-dmx"
need_tool man man-db
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

check_man_page "$man_page" "$dmx" "$codes_header" '--[a-z-]*[a-z]' "$tmp"
options=$("$dmx" --help | grep -o -- '--[a-z-]*[a-z]' | sort -u)
# Every key of the packaged file, commented out or not, is an option.
keys=$(sed -n 's/^#\{0,1\}\([a-z-]*\) = .*/\1/p' "$conf" | sort -u)
check "the configuration file has keys" test -n "$keys"
for key in $keys; do
    check "configuration key $key is an option" grep -qxF -- "--$key" <<<"$options"
done
finish
