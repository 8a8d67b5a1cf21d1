# Entry point inside the arm64 guest (bash, as root, chrooted into the arm64
# root with a writable overlay). $1 is the guest.env file the host wrote:
# E2E_RESULTS, E2E_SIM, E2E_CTL, E2E_MQTT, E2E_SOURCE, E2E_GUEST_DIR (this
# directory, whose part scripts run_part runs).
GUEST_ENV=$1
. "$GUEST_ENV"
. "$E2E_SOURCE/tests/vm/guest/lib.sh"

export E2E_GUEST_DIR
log "arm64 guest: $(uname -m), kernel $(uname -r)"
# The time limit only ends a part that hangs: it allows for a host with two
# busy cores.
run_part ctl-mqtt 900
