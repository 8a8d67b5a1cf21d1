# Entry point inside the test guest (bash, as root, chrooted into the
# host's root with a writable overlay). $1 is the guest.env file the host
# wrote: E2E_RESULTS, E2E_SIM, E2E_PROBE, E2E_PANEL, E2E_CTL, E2E_MQTT, E2E_DMX, E2E_SOURCE,
# E2E_GUEST_DIR.
# Each part writes its logs into $E2E_RESULTS/<part>/ and, when it got to
# its end (the part script writes it last), a file DONE.
GUEST_ENV=$1
. "$GUEST_ENV"
. "$E2E_GUEST_DIR/lib.sh"

export E2E_GUEST_DIR
# Each part's time limit only ends a part that hangs: it allows for a host
# with two cores, where the emulated guest shares them with the other
# builds and runs a part up to four times as slowly as on a large machine.
run_part cardsim 240
run_part panel 600
run_part storm 1200
run_part nowm 240
run_part wayland 240
run_part access 300
run_part ctl 600
run_part fade 360
# The USB path: cards as USB gadgets on dummy_hcd.
run_part usbsim 480
run_part panelusb 480
run_part usbstall 600
run_part usbhang 480
run_part fadeusb 360
run_part mqtt 600
run_part dmx 360
