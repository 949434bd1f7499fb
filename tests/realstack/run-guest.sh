#!/usr/bin/env bash
# Boots Debian's own kernel under QEMU (TCG: no KVM needed) on this machine's
# root, shared read-only, runs one command in the guest as root and powers
# off. The guest has the real USB and sound stacks this machine lacks:
# dummy_hcd, configfs gadgets, snd-usb-audio, usbfs and udevd.
#
#   run-guest.sh RESULTS_DIR COMMAND [ARG...]      (in the current folder)
#
# RESULTS_DIR is shared read-write and is /run/realstack in the guest; the
# guest's console goes to RESULTS_DIR/console.txt and its kernel log to
# RESULTS_DIR/dmesg.txt. dummy_hcd gives two ports (dummy_udc.0 and .1), so
# two devices can be plugged in at once. Exits with the command's status, or 124 when the
# guest did not finish within LARKSPUR_REALSTACK_TIMEOUT seconds (default
# 2400, a bound above the groups' own limits): a hung guest fails the run
# instead of hanging it. A failure prints the tails of QEMU's output, the
# console and the cases' log; a TERM, INT or HUP stops QEMU too.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

[ $# -ge 2 ] || { echo "usage: run-guest.sh RESULTS_DIR COMMAND [ARG...]" >&2; exit 2; }
results=$1
shift
case "$here$results" in
  *[[:space:]]*) echo "run-guest: the guest takes paths without spaces" >&2; exit 2 ;;
esac

cache=$("$here/fetch-guest.sh")
read -r kv _ < "$cache/ready"

mkdir -p "$results"
results=$(cd "$results" && pwd)
rm -f "$results/exit-status" "$results/console.txt" "$results/dmesg.txt" "$results/guest-kernel.txt"

# What stage 2 needs, as shell assignments it sources.
{
  printf 'LSR_CACHE=%q\n' "$cache"
  printf 'LSR_HERE=%q\n' "$here"
  printf 'LSR_KERNEL=%q\n' "$kv"
  printf 'LSR_CWD=%q\n' "$PWD"
  # The groups' time limit reaches the cases through stage 2's environment.
  [ -z "${LARKSPUR_REALSTACK_GROUP_TIMEOUT:-}" ] ||
    printf 'export LARKSPUR_REALSTACK_GROUP_TIMEOUT=%q\n' "$LARKSPUR_REALSTACK_GROUP_TIMEOUT"
  printf 'LSR_COMMAND=('
  printf '%q ' "$@"
  printf ')\n'
} > "$results/guest.env"

# The guest has a /tmp of its own: the folders of the host's /tmp that the
# run uses (the checkout, the current folder, the cache, the command's
# files) are kept visible there.
keep=()
for path in "$here" "$PWD" "$cache" "$@"; do
  case "$path" in
    /tmp/?*)
      name=${path#/tmp/}
      name=${name%%/*}
      [ -e "/tmp/$name" ] && keep+=("$name")
      ;;
  esac
done
keep_list=$(printf '%s\n' "${keep[@]}" | sort -u | paste -sd, -)

export LD_LIBRARY_PATH=$cache/sysroot/usr/lib/x86_64-linux-gnu:$cache/sysroot/lib/x86_64-linux-gnu
limit=${LARKSPUR_REALSTACK_TIMEOUT:-2400}

# What a failure shows at once: the ends of QEMU's own output, the guest's
# console and the cases' log, each where it is kept.
show_tails() {
  for name in qemu.log console.txt cases.log; do
    [ -s "$results/$name" ] || continue
    echo "---- the last lines of $results/$name" >&2
    tail -n "${1:-30}" "$results/$name" >&2
  done
}

# QEMU stays in this script's process group (timeout --foreground), so a
# stop of the whole test command reaches it, and it is stopped by its process
# id when this script is told to stop.
status=0
timeout --foreground --kill-after=10 "$limit" \
  "$cache/sysroot/usr/bin/qemu-system-x86_64" \
  -L "$cache/sysroot/usr/share/qemu" -L "$cache/sysroot/usr/share/seabios" -L "$cache/sysroot/usr/lib/ipxe/qemu" \
  -machine pc,accel=tcg -cpu max -smp "${LARKSPUR_REALSTACK_CPUS:-2}" -m "${LARKSPUR_REALSTACK_MEMORY:-1024}" \
  -nodefaults -no-user-config -display none -monitor none -no-reboot \
  -serial "file:$results/console.txt" \
  -kernel "$cache/kernel/boot/vmlinuz-$kv" -initrd "$cache/initramfs.cpio.gz" \
  -append "console=ttyS0 panic=-1 loglevel=4 dummy_hcd.num=2 lsr.stage2=$here/guest/stage2.sh${keep_list:+ lsr.keep=$keep_list}" \
  -fsdev local,id=root,path=/,security_model=none,readonly=on,multidevs=remap \
  -device virtio-9p-pci,fsdev=root,mount_tag=hostroot \
  -fsdev "local,id=results,path=$results,security_model=none,multidevs=remap" \
  -device virtio-9p-pci,fsdev=results,mount_tag=results \
  < /dev/null > "$results/qemu.log" 2>&1 &
guest=$!
stop_guest() {
  kill -TERM "$guest" 2> /dev/null || true
  wait "$guest" 2> /dev/null || true
  echo "run-guest: stopped by a signal; the guest (process $guest) was stopped with it" >&2
  exit 143
}
trap stop_guest TERM INT HUP
wait "$guest" || status=$?
trap - TERM INT HUP

[ -s "$results/guest-kernel.txt" ] && echo "run-guest: the guest ran Linux $(cat "$results/guest-kernel.txt")"

if [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
  echo "run-guest: the guest did not finish in $limit s (LARKSPUR_REALSTACK_TIMEOUT)" >&2
  show_tails
  exit 124
fi
if [ ! -f "$results/exit-status" ]; then
  echo "run-guest: the guest stopped before its command ended (QEMU status $status)" >&2
  show_tails
  exit 125
fi
guest_status=$(cat "$results/exit-status")
if [ "$guest_status" -ne 0 ]; then
  echo "run-guest: the command in the guest ended with $guest_status" >&2
  show_tails
fi
exit "$guest_status"
