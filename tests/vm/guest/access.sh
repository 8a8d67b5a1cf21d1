# A card whose node the panel's user may open only after the panel listed
# it: udevd runs, the panel runs as a normal user, and a rule of this guest
# alone gives that user the card's node a moment after udevd wrote the
# node's database entry, before udevd announces the node (as the uaccess
# step of a desktop's rules does). Meanwhile another device goes away, so
# the panel lists the card while it cannot open it yet. When the access
# comes, the card must be asked for its status without REFRESH.
# AccessE2eTest.cpp on the host checks the logs.
#
# Sourced by run-guest.sh with OUT set.

need_built "$E2E_PANEL" "the panel" || return 0
UDEVD=/lib/systemd/systemd-udevd
# udevadm does nothing in a chroot unless told to.
export SYSTEMD_IGNORE_CHROOT=1
if [ ! -x "$UDEVD" ]; then
    skip "systemd-udevd is not installed (apt-get install udev)"
    return 0
fi

USER_NAME=e2e-panel
DELAY=2  # seconds from the database entry to the access
RULE=/etc/udev/rules.d/99-e2e-late-access.rules
GRANT=/etc/udev/e2e-late-access.sh

# --- the panel's user, and the rule (written into the guest's overlay root)
id -u "$USER_NAME" > /dev/null 2>&1 ||
    useradd --no-create-home --home-dir "/tmp/$USER_NAME" --shell /bin/sh "$USER_NAME" ||
    die "cannot add the user $USER_NAME"
USER_ID=$(id -u "$USER_NAME")
mkdir -p "/tmp/$USER_NAME" "/run/user/$USER_ID"
chown "$USER_NAME:" "/tmp/$USER_NAME" "/run/user/$USER_ID"
chmod 700 "/run/user/$USER_ID"

: > "$OUT/access.log"
cat > "$GRANT" <<EOF
#!/bin/sh
# Run by udevd for the card's node (\$1) after it wrote the node's database
# entry; udevd announces the node once this has ended.
echo "\$(/usr/bin/cut -d' ' -f1 /proc/uptime) waiting \$1" >> "$OUT/access.log"
/usr/bin/sleep $DELAY
/usr/bin/chown $USER_NAME "\$1"
echo "\$(/usr/bin/cut -d' ' -f1 /proc/uptime) granted \$1" >> "$OUT/access.log"
EOF
cat > "$RULE" <<EOF
# The card: its node is the user's only $DELAY s after udevd came to it.
ACTION=="add", SUBSYSTEM=="hidraw", SUBSYSTEMS=="hid", KERNELS=="*:0000:0016.*", RUN+="/bin/sh $GRANT \$devnode"
# The device that is not a card: the user's at once.
ACTION=="add", SUBSYSTEM=="hidraw", SUBSYSTEMS=="hid", KERNELS=="*:1234:5678.*", OWNER="$USER_NAME"
EOF
cp "$RULE" "$OUT/rule.txt"

# --- udevd, and a log of what it announces
log "user and rule in place"
"$UDEVD" > "$OUT/udevd.log" 2>&1 &
UDEVD_PID=$!
# However this part ends, later parts run without udevd, as before it.
stop_udevd() {
    kill "$UDEVD_PID" 2>/dev/null
    wait "$UDEVD_PID" 2>/dev/null
    rm -f /run/udev/control "$RULE" "$GRANT"
}
trap stop_udevd EXIT
for i in $(seq 100); do
    [ -S /run/udev/control ] && break
    sleep 0.1
done
[ -S /run/udev/control ] || die "systemd-udevd has no control socket"
log "udevd running"
stdbuf -oL udevadm monitor --udev --subsystem-match=hidraw > "$OUT/udev-events.txt" 2>&1 &
MONITOR_PID=$!
wait_count "$OUT/udev-events.txt" "UDEV - " 1 10 || log "udevadm monitor printed no header"

# --- the device that is not a card, then the panel as the user
start_proc other "$E2E_SIM" --vendor 0x1234 --product 0x5678 --name "E2E access other" \
    --uniq E2E-ACCESS-OTHER
wait_count "$OUT/other.jsonl" '"event":"started"' 1 10 || die "the other device did not start"
"$E2E_PROBE" find HID_UNIQ=E2E-ACCESS-OTHER 10000 > "$OUT/find-other.json" ||
    die "no hidraw node for the other device"
nodeO=$(sed -n 's/.*"found":"\([^"]*\)".*/\1/p' "$OUT/find-other.json")
wait_count "$OUT/udev-events.txt" "/$(basename "$nodeO") (hidraw)" 1 20 ||
    die "udevd did not announce $nodeO"
ls -l "$nodeO" > "$OUT/other-node.txt"

# The panel runs as that user, from a copy the user may run.
E2E_PANEL=$(for_any_user "$E2E_PANEL") || die "cannot copy the panel for $USER_NAME"
start_panel setpriv --reuid="$USER_NAME" --regid="$USER_NAME" --init-groups \
    env HOME="/tmp/$USER_NAME" XDG_RUNTIME_DIR="/run/user/$USER_ID" QT_QPA_PLATFORM=offscreen
# It has listed the devices once it holds the other device's node open.
for i in $(seq 600); do
    ls -l "/proc/$PANEL_PID/fd" 2> /dev/null | grep -q " $nodeO\$" && break
    sleep 0.1
done
ls -l "/proc/$PANEL_PID/fd" 2> /dev/null | grep -q " $nodeO\$" || die "the panel never opened $nodeO"
log "the panel has $nodeO open"
sleep 1

# --- the card: while udevd holds its node back, the other device goes
start_proc cards "$E2E_SIM" \
    --card "name=E2E late access card,phys=e2e/access0,uniq=E2E-ACCESS,limits=200/150/100,powers=50/60/70"
wait_count "$OUT/access.log" "waiting" 1 20 || die "udevd did not run the rule for the card"
send other "unplug"
wait_count "$OUT/other.jsonl" '"event":"destroyed"' 1 10
wait_count "$OUT/access.log" "granted" 1 20 || die "the card's node was never granted"
ls -l /dev/hidraw* > "$OUT/nodes-after-grant.txt" 2>&1
wait_answer_taken_in cards 15
panel_alive alive

mark end cards
stop_panel
stop_proc cards
stop_proc other
kill "$MONITOR_PID" 2>/dev/null
wait "$MONITOR_PID" 2>/dev/null
stop_udevd
log "udevd stopped"
echo ok > "$OUT/DONE"
