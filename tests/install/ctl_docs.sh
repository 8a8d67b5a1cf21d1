#!/bin/bash
# pelgrid-ctl's manual page and bash completion as installed: the page
# renders without a warning and documents every exit status the program has
# and every option its --help names; the completion completes commands,
# options, channel values and the cards that `list` prints.
# usage: ctl_docs.sh DESTDIR EXIT_CODES_HEADER
set -u
. "$(dirname "$0")/lib.sh"
dest=$1 codes_header=$2
man_page=$dest/usr/share/man/man1/pelgrid-ctl.1.gz
completion=$dest/usr/share/bash-completion/completions/pelgrid-ctl
ctl=$dest/usr/bin/pelgrid-ctl
[ -f "$man_page" ] && [ -f "$completion" ] || skip "this build installs no pelgrid-ctl"
need_tool man man-db
[ -f /usr/share/bash-completion/bash_completion ] || skip "bash-completion is not installed"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# --- the manual page
check_man_page "$man_page" "$ctl" "$codes_header" '--[a-z]*' "$tmp"

# --- the completion, with a pelgrid-ctl on PATH that lists two cards
mkdir "$tmp/bin"
cat >"$tmp/bin/pelgrid-ctl" <<'STUB'
#!/bin/sh
[ "$1" = list ] || exit 64
echo 'NUMBER  IDENTITY                   NODE          ACCESS      NAME'
echo '1       A1B2C3                     /dev/hidraw3  read/write  Pelgrid USB Lumistat'
echo '2       usb-0000:00:14.0-2/input0  /dev/hidraw4  no access   Pelgrid USB Lumistat'
STUB
chmod +x "$tmp/bin/pelgrid-ctl"
cat >"$tmp/complete.sh" <<'DRIVER'
. /usr/share/bash-completion/bash_completion
. "$1"
# Completes LINE as readline does: hands over the words split at blanks,
# with "=" and ":" (in COMP_WORDBREAKS) words of their own, and puts each
# candidate in place of what follows the last break. Prints, for each, the
# last blank-separated word of the line it makes.
complete_line() {
    COMP_LINE=$1
    COMP_POINT=${#COMP_LINE}
    read -ra COMP_WORDS <<<"$(sed 's/\([=:]\)/ \1 /g' <<<"$COMP_LINE")"
    [[ $COMP_LINE == *[\ =:] ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _pelgrid_ctl pelgrid-ctl "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}" 2>/dev/null
    local replaced=${COMP_LINE##*[ =:]} candidate line words=()
    for candidate in "${COMPREPLY[@]}"; do
        line=${COMP_LINE%"$replaced"}$candidate
        words+=("${line##* }")
    done
    printf '%s\n' "${words[*]}"
}
complete_line "$2"
DRIVER
expect_completion() { # LINE EXPECTED
    local got
    got=$(PATH=$tmp/bin:$PATH bash "$tmp/complete.sh" "$completion" "$1")
    check "'$1' completes to '$2' (got '$got')" test "$got" = "$2"
}
expect_completion "pelgrid-ctl " "list status set watch --json --help --version"
expect_completion "pelgrid-ctl st" "status"
expect_completion "pelgrid-ctl --json w" "watch"
expect_completion "pelgrid-ctl set --" "--json --help --version --card --power --limit --fade --timeout"
expect_completion "pelgrid-ctl set --fade " "500ms 1s 2s 5s 1m"
expect_completion "pelgrid-ctl set --fade 1.5" "1.5ms 1.5s 1.5m"
expect_completion "pelgrid-ctl status --c" "--card"
expect_completion "pelgrid-ctl list --" "--json --help --version"
expect_completion "pelgrid-ctl set --power " "A= B= C="
expect_completion "pelgrid-ctl set --limit B=10," "B=10,A= B=10,C="
expect_completion "pelgrid-ctl status --card " "A1B2C3 /dev/hidraw3 usb-0000:00:14.0-2/input0 /dev/hidraw4"
expect_completion "pelgrid-ctl status --card /dev/" "/dev/hidraw3 /dev/hidraw4"
# "=" and ":" are word breaks: only what follows the last one is replaced.
expect_completion "pelgrid-ctl set --power A=1" ""
expect_completion "pelgrid-ctl set --power A=1,B" "A=1,B="
expect_completion "pelgrid-ctl set --power A=1,B=2,C=3," ""
expect_completion "pelgrid-ctl set --card usb-0000:00:1" "usb-0000:00:14.0-2/input0"
finish
