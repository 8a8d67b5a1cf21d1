# Shared by the end-to-end tests (run-vm.sh) and the VM benchmarks
# (bench/vm/run.sh): finding the kernel and booting the test guest.
# Source it from bash.

vm_lib_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# Prints the newest kernel version in /boot that has its modules, or nothing.
vm_newest_kernel() {
    local k v kver=
    for k in $(ls -v /boot/vmlinuz-* 2>/dev/null); do
        v=${k#/boot/vmlinuz-}
        [ -f "/lib/modules/$v/modules.dep" ] && kver=$v
    done
    echo "$kver"
}

. "$vm_lib_dir/../outcome.sh"

# vm_results_start RESULTS: empties RESULTS for a new run; from then on a
# skip (tests/outcome.sh) records why in RESULTS/SKIPPED as well, where the
# checks that read the run look for it.
vm_results_start() {
    vm_results=$1
    rm -rf "$vm_results"
    mkdir -p "$vm_results"
    SKIP_FILE=$vm_results/SKIPPED
}

# vm_unavailable: why this host cannot boot the test VM (not root, no QEMU,
# no kernel with its modules), or nothing when it can.
vm_unavailable() {
    if [ "$(id -u)" != 0 ]; then
        echo "the test VM needs root (it shares / with a guest that runs the virtual cards as root)"
    elif ! command -v qemu-system-x86_64 >/dev/null; then
        echo "qemu-system-x86_64 is not installed (apt-get install qemu-system-x86)"
    elif [ -z "$(vm_newest_kernel)" ]; then
        echo "no kernel image with modules in /boot (apt-get install linux-image-amd64)"
    elif [ ! -r "/boot/vmlinuz-$(vm_newest_kernel)" ]; then
        echo "cannot read /boot/vmlinuz-$(vm_newest_kernel)"
    fi
}

# vm_boot KVER RESULTS GUEST_SCRIPT SOURCE_DIR BUILD_DIR ACCEL TIMEOUT [EXTRA_DIR]
# Writes the guest's settings (RESULTS/e2e.conf, read by /init: the script
# the guest runs, with RESULTS/guest.env as its argument, and the folders it
# finds at their own paths), builds the initramfs, then runs the guest until
# it powers off: the host's root shared read-only, the sources and the build
# again at their own paths (the guest has a fresh /tmp and /run), RESULTS
# shared writable. EXTRA_DIR, a further directory the guest reads (another
# build), is shared read-only at its own path as well. Returns qemu's exit
# status (124: timed out), or 125 when the initramfs cannot be built.
vm_boot() {
    local kver=$1 results=$2 guest_script=$3 source_dir=$4 build_dir=$5 accel=$6 seconds=$7
    local extra_dir=${8:-}
    local extra=()
    {
        echo "RESULTS=$results"
        echo "GUEST_SCRIPT=$guest_script"
        echo "GUEST_ARGS=$results/guest.env"
        echo "SOURCE=$source_dir"
        echo "BUILD=$build_dir"
        if [ -n "$extra_dir" ]; then
            echo "EXTRA=$extra_dir"
            extra=(-virtfs "local,path=$extra_dir,mount_tag=extra,security_model=none,readonly=on,multidevs=remap")
        fi
    } >"$results/e2e.conf"
    sh "$vm_lib_dir/make-initramfs.sh" "$results/initramfs.cpio" "$kver" "$vm_lib_dir/init" \
        "$results/e2e.conf" || return 125
    timeout -k 10 "$seconds" qemu-system-x86_64 -accel "$accel" -m 2048 -smp 4 -nodefaults \
        -no-reboot -display none -monitor none \
        -kernel "/boot/vmlinuz-$kver" -initrd "$results/initramfs.cpio" \
        -append "console=ttyS0 panic=-1 quiet loglevel=4" \
        -serial "file:$results/console.log" \
        -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
        -virtfs "local,path=$source_dir,mount_tag=source,security_model=none,readonly=on,multidevs=remap" \
        -virtfs "local,path=$build_dir,mount_tag=build,security_model=none,readonly=on,multidevs=remap" \
        "${extra[@]}" \
        -virtfs "local,path=$results,mount_tag=results,security_model=none"
}

# vm_report RESULTS QEMU_STATUS START: prints how long the guest ran, its
# console, its log and every part's script log, then judges the run: returns
# 0 when the guest finished its script with status 0, else prints why and
# returns 1.
vm_report() {
    local results=$1 qemu_status=$2 start=$3 part
    echo "VM ran $(( $(date +%s) - start )) s, qemu exit status $qemu_status"
    echo "---- guest console"
    cat "$results/console.log"
    echo "---- guest log"
    cat "$results/guest.log" 2>/dev/null
    for part in "$results"/*/; do
        [ -f "$part/script.log" ] || continue
        echo "---- $(basename "$part") script log"
        cat "$part/script.log"
    done
    local why=
    if [ "$qemu_status" = 125 ]; then
        why="cannot build the initramfs"
    elif [ "$qemu_status" != 0 ]; then
        why="qemu ended with status $qemu_status (124: timed out)"
    elif [ ! -f "$results/guest-status" ]; then
        why="the guest did not finish its script"
    elif [ "$(cat "$results/guest-status")" != 0 ]; then
        why="the guest script failed"
    fi
    [ -z "$why" ] && return 0
    echo "FAILED: $why" >&2
    return 1
}
