#!/usr/bin/env bash
# Fetches and unpacks what the real-stack guest boots and runs, into a cache
# folder outside the checkout: Debian's own kernel (the version
# linux-image-amd64 names today), QEMU with the libraries this machine lacks,
# busybox-static, kmod and udev. Nothing is installed: every package is
# fetched with apt-get download and unpacked with dpkg -x. A second run finds
# the cache complete and does nothing.
#
#   fetch-guest.sh            prints the cache folder when it is ready
#
# LARKSPUR_REALSTACK_CACHE names the cache (default ~/.cache/larkspur-realstack).
set -euo pipefail

cache=${LARKSPUR_REALSTACK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/larkspur-realstack}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$cache"
exec 9> "$cache/.lock"
flock 9

# The packages beside the kernel. udev gives systemd-udevd, which libusb needs
# to hear of a device that appears after it started.
tools=(qemu-system-x86 busybox-static kmod udev)

kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}

# The stamp names the kernel and the recipe: a new kernel in the archive or a
# change of this script's initramfs makes a new cache.
recipe=$(cat "$0" "$here/initramfs/init" | sha256sum | cut -c1-16)

if [ -f "$cache/ready" ]; then
  read -r kv stamp < "$cache/ready"
  if [ "$stamp" = "$recipe" ] && [ -f "$cache/kernel/boot/vmlinuz-$kv" ]; then
    echo "$cache"
    exit 0
  fi
fi

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

download() { # PACKAGE... into debs/
  (cd "$cache/debs" && apt-get download -q "$@" > /dev/null)
}

mkdir -p "$cache/debs"
kpkg=$(kernel_package)
if [ -z "$kpkg" ] || ! download "$kpkg"; then
  # Old kernels leave the archive: refresh the lists and ask again.
  "${sudo_cmd[@]}" apt-get update -q > /dev/null
  kpkg=$(kernel_package)
  [ -n "$kpkg" ] || { echo "fetch-guest: linux-image-amd64 names no kernel" >&2; exit 1; }
  download "$kpkg"
fi
kv=${kpkg#linux-image-}

# What apt would install for the tools on this machine: the tools and the
# libraries it lacks. The guest runs on this machine's own root, so that is
# exactly what is missing there.
deps=$(apt-get install -s --no-install-recommends "${tools[@]}" 2>/dev/null | awk '/^Inst/ { print $2 }')
# shellcheck disable=SC2086
download ${deps} "${tools[@]}" 2> /dev/null || download ${deps}

rm -rf "$cache/kernel" "$cache/sysroot" "$cache/initramfs-tree"
mkdir -p "$cache/kernel" "$cache/sysroot"
dpkg -x "$cache/debs/${kpkg}"_*.deb "$cache/kernel"
for deb in "$cache"/debs/*.deb; do
  case $(basename "$deb") in linux-image-*) continue ;; esac
  dpkg -x "$deb" "$cache/sysroot"
done
rm -f "$cache"/debs/linux-image-*.deb

export LD_LIBRARY_PATH=$cache/sysroot/usr/lib/x86_64-linux-gnu:$cache/sysroot/lib/x86_64-linux-gnu
# kmod and udevadm pick their role by the name they are called by.
mkdir -p "$cache/bin"
kmod=$cache/sysroot/bin/kmod
[ -x "$kmod" ] || kmod=$cache/sysroot/usr/bin/kmod
for tool in modprobe depmod insmod lsmod modinfo; do ln -sfn "$kmod" "$cache/bin/$tool"; done
udevadm=$cache/sysroot/bin/udevadm
[ -x "$udevadm" ] || udevadm=$cache/sysroot/usr/bin/udevadm
for tool in udevadm systemd-udevd; do ln -sfn "$udevadm" "$cache/bin/$tool"; done
"$cache/bin/depmod" -b "$cache/kernel" "$kv"

# Stage 1: busybox and the modules that mount the host's root over virtio-9p.
tree=$cache/initramfs-tree
mkdir -p "$tree/bin" "$tree/modules"
cp "$cache/sysroot/bin/busybox" "$tree/bin/busybox"
cp "$here/initramfs/init" "$tree/init"
chmod 755 "$tree/init"
moddir=$cache/kernel/lib/modules/$kv
for m in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci virtio_mmio \
         9pnet 9pnet_virtio netfs fscache 9p; do
  f=$(find "$moddir/kernel" -name "$m.ko" -o -name "$m.ko.xz" | head -1)
  if [ -n "$f" ]; then cp "$f" "$tree/modules/"; fi
done
(cd "$tree" && find . | "$cache/sysroot/bin/busybox" cpio -o -H newc 2> /dev/null | gzip -1 > "$cache/initramfs.cpio.gz")
rm -rf "$tree"

echo "$kv $recipe" > "$cache/ready"
echo "$cache"
