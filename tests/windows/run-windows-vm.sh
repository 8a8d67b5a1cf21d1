#!/bin/bash
# The Windows version under Wine in the test VM: boots the same guest as the
# Linux end-to-end tests (tests/vm/vm-lib.sh), with the Windows guest script,
# against the same virtual cards. The Wine prefix is made once on the host
# (make-wineprefix.sh) and overlaid in the guest. The logs land in RESULTS;
# the checks (WinSystemE2eTest, WinPanelE2eTest) read them afterwards.
#
#   run-windows-vm.sh RESULTS SOURCE_DIR BUILD_DIR WIN_BUILD_DIR CARD_SIM
#
# BUILD_DIR is the Linux build (the card simulator, the hidraw probe, the
# prefix under tests/windows/wineprefix); WIN_BUILD_DIR the Windows build
# with its program folder stage/ and tests/windows/win-hid-probe.exe.
# E2E_PROBE overrides the hidraw probe, E2E_WINEPREFIX the prefix's place,
# E2E_VM_TIMEOUT the VM's time limit in seconds.
#
# Exit status 77 (skipped) only where the test cannot run at all.
set -u
results=$1
source_dir=$2
build_dir=$3
win_build_dir=$4
sim=$5
probe=${E2E_PROBE:-$build_dir/tests/vm/hidraw-probe}
prefix=${E2E_WINEPREFIX:-$build_dir/tests/windows/wineprefix}
here=$(cd "$(dirname "$0")" && pwd)
vm_dir=$(cd "$here/../vm" && pwd)
. "$vm_dir/vm-lib.sh"

vm_results_start "$results"

why=$(vm_unavailable)
[ -z "$why" ] || skip "$why"
kver=$(vm_newest_kernel)
command -v wine > /dev/null && command -v wineserver > /dev/null ||
    skip "Wine is not installed (apt-get install wine wine64)"
win_exe=$win_build_dir/stage/pelgrid-lumistat.exe
win_probe=$win_build_dir/tests/windows/win-hid-probe.exe
[ -f "$win_exe" ] || skip "the Windows build is missing: no $win_exe (cmake --preset windows, build, install into stage)"
[ -f "$win_probe" ] || skip "the Windows build is missing: no $win_probe"
win_build_dir=$(cd "$win_build_dir" && pwd)
for f in "$sim" "$probe"; do
    [ -x "$f" ] || fail "$f is not built"
done

"$here/make-wineprefix.sh" "$prefix" || fail "cannot make the Wine prefix $prefix"
prefix=$(cd "$prefix" && pwd)
case "$prefix/" in
    "$build_dir"/*) ;;
    *) fail "the Wine prefix $prefix must lie in the build directory $build_dir, which the guest sees" ;;
esac

# Where the probe finds the Qt and runtime DLLs, as Wine names the folder.
win_path="Z:${win_build_dir//\//\\}\\stage"
cat > "$results/guest.env" <<ENV
E2E_RESULTS=$results
E2E_SIM=$sim
E2E_PROBE=$probe
E2E_WIN_PROBE=$win_build_dir/tests/windows/win-hid-probe.exe
E2E_PANEL=$win_build_dir/stage/pelgrid-lumistat.exe
E2E_WIN_PATH='$win_path'
E2E_WINEPREFIX=$prefix
E2E_SOURCE=$source_dir
E2E_GUEST_DIR=$here/guest
E2E_VM_GUEST_DIR=$vm_dir/guest
ENV

# The Windows build is shared as a further directory: it may lie outside
# the sources and the Linux build, even under /tmp, which the guest has fresh.
echo "booting /boot/vmlinuz-$kver under TCG"
start=$(date +%s)
vm_boot "$kver" "$results" "$here/guest/run-guest.sh" "$source_dir" "$build_dir" tcg \
    "${E2E_VM_TIMEOUT:-2400}" "$win_build_dir"
qemu_status=$?
vm_report "$results" "$qemu_status" "$start"
