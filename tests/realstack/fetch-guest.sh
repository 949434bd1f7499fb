#!/usr/bin/env bash
# Fetches and unpacks what the real-stack guest boots and runs, into a cache
# folder outside the checkout: Debian's own kernel (the version
# linux-image-amd64 names today, or LARKSPUR_REALSTACK_KERNEL), QEMU with the
# libraries this machine lacks, busybox-static, kmod and udev. Nothing is
# installed: every package is fetched with apt-get download and unpacked with
# dpkg -x. A second run finds the cache complete and does nothing.
#
#   fetch-guest.sh            prints the cache folder when it is ready
#
# LARKSPUR_REALSTACK_CACHE names the cache (default ~/.cache/larkspur-realstack).
# LARKSPUR_REALSTACK_KERNEL pins the kernel by its release, e.g. 6.1.0-28-amd64
# (the package linux-image-6.1.0-28-amd64), instead of the archive's newest.
set -euo pipefail

cache=${LARKSPUR_REALSTACK_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/larkspur-realstack}
here=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$cache"
exec 9> "$cache/.lock"
flock 9

# The packages beside the kernel. udev gives systemd-udevd, which libusb needs
# to hear of a device that appears after it started.
tools=(qemu-system-x86 busybox-static kmod udev)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

kernel_package() {
  if [ -n "${LARKSPUR_REALSTACK_KERNEL:-}" ]; then
    echo "linux-image-${LARKSPUR_REALSTACK_KERNEL}"
    return
  fi
  apt-cache depends linux-image-amd64 2> /dev/null |
    awk '/Depends: linux-image-[0-9]/ { print $2; exit }'
}

# What apt would install for the tools on this machine: the tools and the
# libraries it lacks, with their versions. The guest runs on this machine's
# own root, so that is exactly what is missing there.
tool_packages() {
  apt-get install -s --no-install-recommends "${tools[@]}" 2> /dev/null |
    awk '/^Inst/ { v = $3; if (v ~ /^\[/) v = $4; gsub(/[()]/, "", v); print $2 "=" v }'
}

# What the cache is made from: the kernel package and its version, every
# other package with its version, and this script with the initramfs's init.
# Another kernel in the archive, a package that changed on this machine or in
# the archive, or a change of the recipe makes a new cache.
stamp_for() { # KERNEL_PACKAGE PACKAGES
  {
    echo "$1=$(apt-cache policy "$1" 2> /dev/null | awk '/Candidate:/ { print $2 }')"
    echo "$2"
    cat "$0" "$here/initramfs/init"
  } | sha256sum | cut -c1-16
}

kpkg=$(kernel_package)
packages=$(tool_packages)
if [ -f "$cache/ready" ] && [ -n "$kpkg" ]; then
  read -r kv stamp < "$cache/ready"
  if [ "$kv" = "${kpkg#linux-image-}" ] && [ "$stamp" = "$(stamp_for "$kpkg" "$packages")" ] &&
    [ -f "$cache/kernel/boot/vmlinuz-$kv" ]; then
    echo "$cache"
    exit 0
  fi
fi

# A rebuild: the old stamp goes first, so that a rebuild cut short is never
# taken for a complete cache, and the packages come into a fresh folder, so
# that no older download of the same package is unpacked over the new one.
rm -f "$cache/ready"
debs=$cache/debs
rm -rf "$debs"
mkdir -p "$debs"

refreshed=false
refresh_lists() {
  $refreshed && return 1
  refreshed=true
  echo "fetch-guest: refreshing apt's package lists" >&2
  "${sudo_cmd[@]}" apt-get update -q > /dev/null
}

download() { # PACKAGE... into debs/
  (cd "$debs" && apt-get download -q "$@" > /dev/null)
}

# Every download is tried again once after apt's lists were refreshed: old
# kernels and old library versions leave the archive.
if [ -z "$kpkg" ] || ! download "$kpkg"; then
  refresh_lists || true
  kpkg=$(kernel_package)
  packages=$(tool_packages)
  [ -n "$kpkg" ] || { echo "fetch-guest: linux-image-amd64 names no kernel" >&2; exit 1; }
  download "$kpkg"
fi
kv=${kpkg#linux-image-}

names() { printf '%s\n' "$1" | cut -d= -f1; }
# shellcheck disable=SC2046
if ! download $(names "$packages") "${tools[@]}"; then
  refresh_lists || true
  packages=$(tool_packages)
  rm -f "$debs"/*.deb
  download "$kpkg"
  download $(names "$packages") "${tools[@]}"
fi

rm -rf "$cache/kernel" "$cache/sysroot" "$cache/initramfs-tree"
mkdir -p "$cache/kernel" "$cache/sysroot"
dpkg -x "$debs/${kpkg}"_*.deb "$cache/kernel"
for deb in "$debs"/*.deb; do
  case $(basename "$deb") in linux-image-*) continue ;; esac
  dpkg -x "$deb" "$cache/sysroot"
done
rm -rf "$debs"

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

echo "$kv $(stamp_for "$kpkg" "$packages")" > "$cache/ready"
echo "fetch-guest: the guest's kernel is $kv" >&2
echo "$cache"
