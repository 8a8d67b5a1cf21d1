# Entry point of the Windows tests inside the test guest (bash, as root,
# chrooted into the host's root with a writable overlay). $1 is the
# guest.env file run-windows-vm.sh wrote: E2E_RESULTS, E2E_SIM, E2E_PROBE
# (the Linux hidraw probe), E2E_WIN_PROBE, E2E_PANEL (the panel's .exe),
# E2E_WIN_PATH (where the probe finds its DLLs, as a Windows path),
# E2E_WINEPREFIX (the prefix made on the host, read-only here),
# E2E_GUEST_DIR and E2E_VM_GUEST_DIR.
#
# Sets up once what every part uses: udevd (winebus learns of cards that
# come and go from it), the prefix made writable through an overlay, an X
# server, and one persistent wineserver, warmed up, so that each Windows
# program starts in seconds instead of a minute. Then runs the parts; each
# writes its logs into $E2E_RESULTS/<part>/ and a DONE file at its end.
# Logs of the set-up go to $E2E_RESULTS/wine/.
GUEST_ENV=$1
. "$GUEST_ENV"
. "$E2E_VM_GUEST_DIR/lib.sh"
export E2E_GUEST_DIR E2E_VM_GUEST_DIR

OUT=$E2E_RESULTS/wine
mkdir -p "$OUT"
PARTS="winsystem winpanel winstall"

# skip_parts TEXT: no part can run; each says why.
skip_parts() {
    local p
    for p in $PARTS; do
        mkdir -p "$E2E_RESULTS/$p"
        echo "$*" > "$E2E_RESULTS/$p/SKIPPED"
    done
    log "$*"
}

# abort_parts TEXT: the set-up failed; each part fails with TEXT.
abort_parts() {
    local p
    for p in $PARTS; do
        mkdir -p "$E2E_RESULTS/$p"
        echo "$*" > "$E2E_RESULTS/$p/ABORTED"
    done
    log "giving up: $*"
}

cleanup() {
    if [ -n "${WINEPREFIX:-}" ]; then
        timeout 30 wineserver -k > /dev/null 2>&1
        timeout 30 wineserver -w > /dev/null 2>&1
        log "wineserver stopped"
    fi
    [ -n "${XVFB_PID:-}" ] && kill "$XVFB_PID" 2> /dev/null && wait "$XVFB_PID" 2> /dev/null
    [ -n "${UDEVD_PID:-}" ] && kill "$UDEVD_PID" 2> /dev/null && wait "$UDEVD_PID" 2> /dev/null
    mountpoint -q /tmp/wine/prefix && umount /tmp/wine/prefix
}
trap cleanup EXIT

setup() {
    # --- udevd: winebus hears of cards plugged in and pulled out through it
    local udevd=/lib/systemd/systemd-udevd
    [ -x "$udevd" ] || { skip_parts "systemd-udevd is not installed (apt-get install udev)"; return 1; }
    export SYSTEMD_IGNORE_CHROOT=1
    "$udevd" > "$OUT/udevd.log" 2>&1 &
    UDEVD_PID=$!
    local i
    for i in $(seq 100); do
        [ -S /run/udev/control ] && break
        pause_for 0.1
    done
    [ -S /run/udev/control ] || { abort_parts "systemd-udevd did not start"; return 1; }
    # Nodes that are there already (udevadm trigger refuses to run in a chroot).
    for i in /sys/class/hidraw/*/uevent; do
        [ -e "$i" ] && echo add > "$i"
    done
    log "udevd running (pid $UDEVD_PID)"

    # --- the prefix, writable: an overlay on the one shared from the host
    mkdir -p /tmp/wine/upper /tmp/wine/work /tmp/wine/prefix
    if ! mount -t overlay overlay \
        -o "lowerdir=$E2E_WINEPREFIX,upperdir=/tmp/wine/upper,workdir=/tmp/wine/work" \
        /tmp/wine/prefix 2> "$OUT/overlay.err"; then
        abort_parts "cannot overlay the Wine prefix $E2E_WINEPREFIX: $(cat "$OUT/overlay.err")"
        return 1
    fi

    # --- the X display every Windows program of this session shows on: the
    # desktop Wine starts with its first program keeps the display it found
    start_xserver 7
    # For the Linux panel; the Windows Qt would look for a plugin of that name.
    unset QT_QPA_PLATFORM

    # --- one wineserver for all programs, warmed up
    export WINEPREFIX=/tmp/wine/prefix WINEARCH=win64 WINEDEBUG=-all
    export WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d"
    timeout 60 wineserver -p > "$OUT/wineserver.log" 2>&1 ||
        { abort_parts "wineserver did not start: $(cat "$OUT/wineserver.log")"; return 1; }
    log "wineserver started"
    wine_run warmup 300 cmd /c ver ||
        { abort_parts "Wine did not run a program: $(cat "$OUT/warmup.wine.log")"; return 1; }
    # The first HID listing starts winebus, which takes the longest.
    WINEPATH=$E2E_WIN_PATH wine_run warmup-hid 300 "$E2E_WIN_PROBE" \
        "$(winpath "$OUT/warmup-hid.jsonl")" --seconds 2
    log "Wine warmed up"
}

. "$E2E_GUEST_DIR/winlib.sh"
if setup; then
    run_part winsystem 600
    run_part winpanel 960
    run_part winstall 600
fi
