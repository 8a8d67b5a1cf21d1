#!/bin/bash
# The end-to-end part of the arm64 build: an emulated arm64 machine
# (qemu-system-aarch64 -M virt, TCG) boots Debian's arm64 kernel with the
# test guest's initramfs (../init, an arm64 busybox) and runs, in a minimal
# Debian arm64 root where this build's packages were installed with dpkg,
# virtual cards (this build's pelgrid-card-sim on /dev/uhid), pelgrid-ctl and
# pelgrid-mqtt against a real mosquitto (guest part ctl-mqtt.sh). The logs
# land in RESULTS_DIR; Arm64E2eTest.cpp checks them afterwards.
#
# The kernel (apt-get download of the package linux-image-arm64 points to)
# and the root (debootstrap --arch=arm64, second stage through qemu-user's
# binfmt) are made once and kept in CACHE_DIR; each run installs the
# packages into a fresh copy of the root.
#
#   run-vm.sh RESULTS_DIR SOURCE_DIR BUILD_DIR PACKAGE_DIR CACHE_DIR CARD_SIM WORK_DIR
#
# Exit status 77 (skipped) only where the test cannot run at all.
set -u
results=$1 source_dir=$2 build_dir=$3 pkgdir=$4 cache=$5 sim=$6 work=$7
here=$(cd "$(dirname "$0")" && pwd)
. "$here/../vm-lib.sh"
. "$here/../../install/lib.sh"

vm_results_start "$results"
[ "$(id -u)" -eq 0 ] || skip "the arm64 VM needs root (debootstrap, chroot and dpkg into its root)"
for tool in qemu-system-aarch64:qemu-system-arm debootstrap:debootstrap apt-get:apt depmod:kmod; do
    command -v "${tool%%:*}" >/dev/null || skip "${tool%%:*} is not installed (apt-get install ${tool#*:})"
done
[ -e /proc/sys/fs/binfmt_misc/qemu-aarch64 ] ||
    skip "arm64 programs do not run here: qemu-aarch64 is not registered with binfmt_misc (test qemu_user.binfmt)"
[ -x "$sim" ] || fail "$sim is not built"
debs=()
for p in pelgrid-common pelgrid-ctl pelgrid-mqtt; do
    deb=$(deb_of "$pkgdir" "$p") || fail "no package $p in $pkgdir (install.deb_build)"
    debs+=("$deb")
done
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || skip "this machine's release has no codename in /etc/os-release"
mirror=$(debian_mirror "$codename")
[ -n "$mirror" ] || skip "no apt source for $codename found on this machine"

mkdir -p "$cache"
exec 9>"$cache/lock"
flock 9
# --- the kernel: the version linux-image-arm64 depends on
kpkg=$(apt-cache depends linux-image-arm64:arm64 2>/dev/null |
    sed -n 's/^ *Depends: \(linux-image-[^ :]*\).*/\1/p' | head -n 1)
[ -n "$kpkg" ] || skip "apt knows no linux-image-arm64:arm64 (dpkg --add-architecture arm64; apt-get update)"
kver=${kpkg#linux-image-}
kdir=$cache/kernel-$kver
if [ ! -f "$kdir/.complete" ]; then
    echo "fetching $kpkg (once; kept in $kdir)"
    rm -rf "$kdir"
    mkdir -p "$kdir/deb"
    (cd "$kdir/deb" && apt-get download "$kpkg:arm64") >"$cache/kernel.log" 2>&1 &&
        dpkg-deb -x "$kdir"/deb/*.deb "$kdir" ||
        { tail -n 20 "$cache/kernel.log" >&2; fail "cannot fetch $kpkg:arm64"; }
    # The package's postinst would make modules.dep; the initramfs reads it.
    depmod -b "$kdir" "$kver" || fail "depmod for $kver failed"
    rm -rf "$kdir/deb"
    touch "$kdir/.complete"
fi
kernel=$kdir/boot/vmlinuz-$kver
[ -f "$kernel" ] || fail "$kernel is missing"
# --- the root: what the packages need, the broker and its clients, and a
# static busybox for the initramfs
base=$cache/$codename-arm64-root
if [ ! -f "$base/.complete" ]; then
    echo "building the arm64 $codename root (once; kept in $base)"
    rm -rf "$base"
    debootstrap --arch=arm64 --variant=minbase \
        --include=busybox-static,mosquitto,mosquitto-clients,libqt6core6,libudev1,libmosquitto1 \
        "$codename" "$base" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
        { tail -n 30 "$cache/debootstrap.log" >&2; fail "debootstrap --arch=arm64 failed"; }
    touch "$base/.complete"
fi
exec 9>&-

# --- this run's root, with the packages installed as on a Raspberry Pi
root=$work/root
rm -rf "$work"
mkdir -p "$work"
cp -a "$base" "$root"
mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 \
    sh -c 'dpkg -i /tmp/debs/*.deb' >"$results/dpkg.log" 2>&1
rc=$?
cat "$results/dpkg.log"
[ "$rc" -eq 0 ] || fail "dpkg -i of the arm64 packages failed in the arm64 root"
rm -rf "$root/tmp/debs"

cat >"$results/guest.env" <<ENV
E2E_RESULTS=$results
E2E_SIM=$sim
E2E_CTL=/usr/bin/pelgrid-ctl
E2E_MQTT=/usr/bin/pelgrid-mqtt
E2E_SOURCE=$source_dir
E2E_GUEST_DIR=$here
E2E_PARTS="${E2E_PARTS:-}"
ENV
{
    echo "RESULTS=$results"
    echo "GUEST_SCRIPT=$here/guest.sh"
    echo "GUEST_ARGS=$results/guest.env"
    echo "SOURCE=$source_dir"
    echo "BUILD=$build_dir"
} >"$results/e2e.conf"
BUSYBOX=$root/bin/busybox MODULES_DIR=$kdir/lib/modules/$kver \
    sh "$here/../make-initramfs.sh" "$results/initramfs.cpio" "$kver" "$here/../init" \
    "$results/e2e.conf" || fail "cannot build the initramfs"

echo "booting $kernel on an emulated arm64 machine (TCG)"
start=$(date +%s)
share() { echo "local,path=$1,mount_tag=$2,security_model=none${3:+,$3}"; }
timeout -k 10 "${E2E_VM_TIMEOUT:-1800}" qemu-system-aarch64 -machine virt -cpu cortex-a72 \
    -m 1024 -smp 2 -nodefaults -no-reboot -display none -monitor none \
    -kernel "$kernel" -initrd "$results/initramfs.cpio" \
    -append "console=ttyAMA0 panic=-1 quiet loglevel=4" \
    -serial "file:$results/console.log" \
    -virtfs "$(share "$root" hostroot readonly=on,multidevs=remap)" \
    -virtfs "$(share "$source_dir" source readonly=on,multidevs=remap)" \
    -virtfs "$(share "$build_dir" build readonly=on,multidevs=remap)" \
    -virtfs "$(share "$results" results)"
qemu_status=$?
vm_report "$results" "$qemu_status" "$start"
rc=$?
# The root copy is large; keep it only when something failed, for a look inside.
[ "$rc" -eq 0 ] && rm -rf "$work"
exit "$rc"
