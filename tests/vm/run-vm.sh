#!/bin/bash
# Boots Debian's kernel under QEMU (TCG) with a busybox initramfs, shares the
# host's root with the guest, and runs the guest scenarios there once. The
# logs land in RESULTS_DIR; the e2e checks read them afterwards.
#
#   run-vm.sh RESULTS_DIR SOURCE_DIR CARD_SIM HIDRAW_PROBE PANEL BUILD_DIR
#
# E2E_PARTS: only the guest parts it names; E2E_HANG_SECONDS: how long the
# card of the part usbhang takes no reports (40 s).
#
# Exit status 77 (skipped) only where the test cannot run at all.
set -u
results=$1
source_dir=$2
sim=$3
probe=$4
panel=$5
build_dir=${6:-$(dirname "$results")}
ctl=${E2E_CTL:-$build_dir/src/ctl/pelgrid-ctl}
mqtt=${E2E_MQTT:-$build_dir/src/mqtt/pelgrid-mqtt}
dmx=${E2E_DMX:-$build_dir/src/dmx/pelgrid-dmx}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/vm-lib.sh"

vm_results_start "$results"

why=$(vm_unavailable)
[ -z "$why" ] || skip "$why"
kver=$(vm_newest_kernel)
kernel=/boot/vmlinuz-$kver
for f in "$sim" "$probe"; do
    [ -x "$f" ] || fail "$f is not built"
done

cat > "$results/guest.env" <<ENV
E2E_RESULTS=$results
E2E_SIM=$sim
E2E_PROBE=$probe
E2E_PANEL=$panel
E2E_CTL=$ctl
E2E_MQTT=$mqtt
E2E_DMX=$dmx
E2E_SOURCE=$source_dir
E2E_GUEST_DIR=$here/guest
E2E_PARTS="${E2E_PARTS:-}"
E2E_HANG_SECONDS=${E2E_HANG_SECONDS:-40}
ENV

echo "booting $kernel under TCG"
start=$(date +%s)
vm_boot "$kver" "$results" "$here/guest/run-guest.sh" "$source_dir" "$build_dir" tcg \
    "${E2E_VM_TIMEOUT:-3600}"
qemu_status=$?
vm_report "$results" "$qemu_status" "$start"
