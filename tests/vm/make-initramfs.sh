#!/bin/sh
# Builds the guest's initramfs: a static busybox, the /init script, the
# kernel modules the guest needs (with their dependencies, in load order) and
# a configuration file that /init sources.
#
#   make-initramfs.sh OUT.cpio KERNEL_VERSION INIT_SCRIPT CONFIG_FILE
#
# BUSYBOX (a static busybox) and MODULES_DIR (the kernel's modules, default
# /lib/modules/KERNEL_VERSION) take them from elsewhere than this machine:
# another architecture's, for the arm64 guest.
set -eu

out=$1
kver=$2
init=$3
config=$4

busybox=
for b in ${BUSYBOX:-} /bin/busybox /usr/bin/busybox "$(command -v busybox || true)"; do
    if [ -n "$b" ] && [ -x "$b" ]; then busybox=$b; break; fi
done
if [ -z "$busybox" ]; then
    echo "make-initramfs: busybox not found (install busybox-static)" >&2
    exit 1
fi
# The dynamic loader lists the libraries of a dynamically linked program
# instead of running it; a static busybox just prints its help.
if env -i LD_TRACE_LOADED_OBJECTS=1 "$busybox" 2>&1 | grep -q 'libc\.so'; then
    echo "make-initramfs: $busybox is not statically linked (install busybox-static)" >&2
    exit 1
fi

moddir=${MODULES_DIR:-/lib/modules/$kver}
if [ ! -f "$moddir/modules.dep" ]; then
    echo "make-initramfs: $moddir/modules.dep missing" >&2
    exit 1
fi

stage=$(mktemp -d "${out}.stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
mkdir -p "$stage/bin" "$stage/modules" "$stage/proc" "$stage/sys" "$stage/dev" \
         "$stage/lower" "$stage/upper" "$stage/newroot" "$stage/tmp"
cp "$busybox" "$stage/bin/busybox"
cp "$init" "$stage/init"
chmod 755 "$stage/init"
cp "$config" "$stage/e2e.conf"

# The modules, in the order they are loaded. A module's dependencies come
# before it (modules.dep lists them); one built into the kernel, or missing,
# is skipped with a note.
wanted="virtio_ring virtio virtio_pci netfs fscache 9pnet 9pnet_virtio 9p hid hid-generic uhid overlay"
: > "$stage/modules/order"
seen=" "
add_module() {  # $1: path relative to $moddir as modules.dep names it
    case "$seen" in *" $1 "*) return ;; esac
    seen="$seen$1 "
    for dep in $(grep "^$1:" "$moddir/modules.dep" | cut -d: -f2); do
        add_module "$dep"
    done
    base=$(basename "$1")
    case "$base" in
        *.ko) cp "$moddir/$1" "$stage/modules/$base" ;;
        *.ko.xz) xz -dc "$moddir/$1" > "$stage/modules/${base%.xz}"; base=${base%.xz} ;;
        *.ko.zst) zstd -qdc "$moddir/$1" > "$stage/modules/${base%.zst}"; base=${base%.zst} ;;
        *.ko.gz) gzip -dc "$moddir/$1" > "$stage/modules/${base%.gz}"; base=${base%.gz} ;;
    esac
    echo "$base" >> "$stage/modules/order"
}
for name in $wanted; do
    alt=$(echo "$name" | tr _ -)
    alt2=$(echo "$name" | tr - _)
    path=$(grep -E "(^|/)($name|$alt|$alt2)\.ko(\.[a-z]+)?:" "$moddir/modules.dep" | head -n1 | cut -d: -f1)
    if [ -n "$path" ]; then
        add_module "$path"
    elif grep -qE "(^|/)($name|$alt|$alt2)\.ko" "$moddir/modules.builtin" 2>/dev/null; then
        echo "make-initramfs: $name is built into $kver" >&2
    else
        echo "make-initramfs: no module $name in $kver, skipped" >&2
    fi
done

(cd "$stage" && find . | "$busybox" cpio -o -H newc 2>/dev/null) > "$out.tmp"
mv "$out.tmp" "$out"
