#!/bin/bash
# Stage 2, PID 1 on the host's own userland (read-only 9p): the USB and sound
# modules, configfs, udevd and loopback networking, then the host's command;
# its status goes to the results share and the guest powers off.
#
# What the host lacks comes from the cache: kmod's tools, with the unpacked
# kernel's modules, and udevd.
. /run/realstack/guest.env
export PATH=$LSR_CACHE/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/tmp
export LSR_CACHE LSR_HERE LSR_KERNEL
results=/run/realstack

mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t configfs none /sys/kernel/config 2> /dev/null

# modprobe with the unpacked kernel's modules, also for the kernel's own
# module requests (which come with no environment).
cat > /run/modprobe <<EOT
#!/bin/sh
export LD_LIBRARY_PATH=$LSR_CACHE/sysroot/usr/lib/x86_64-linux-gnu:$LSR_CACHE/sysroot/lib/x86_64-linux-gnu
exec $LSR_CACHE/bin/modprobe -d $LSR_CACHE/kernel "\$@"
EOT
chmod 755 /run/modprobe
echo /run/modprobe > /proc/sys/kernel/modprobe

# udevd before the modules, so that it hears of every device they make. Its
# package's own rules are missing from this machine, where udev is not
# installed: the guest gets them, so that device nodes get the groups and
# modes a Debian system gives them (the sequencer to group audio, USB
# devices 0664), beside the rules this machine has. libusb hears of a device
# that appears after it started only through udevd.
udev_libs=$LSR_CACHE/sysroot/usr/lib/x86_64-linux-gnu:$LSR_CACHE/sysroot/lib/x86_64-linux-gnu
mkdir -p /run/udev/rules.d
for rule in "$LSR_CACHE"/sysroot/lib/udev/rules.d/*.rules; do
  name=$(basename "$rule")
  [ -e "/lib/udev/rules.d/$name" ] || [ -e "/etc/udev/rules.d/$name" ] || cp "$rule" /run/udev/rules.d/
done
LD_LIBRARY_PATH=$udev_libs systemd-udevd --daemon

# One modprobe for all: each start of kmod costs about a second here.
/run/modprobe -a configfs dummy_hcd libcomposite usb_f_midi usb_f_fs \
  snd-usb-audio snd-seq snd-seq-midi
mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config
LD_LIBRARY_PATH=$udev_libs udevadm settle --timeout=60
ip link set lo up

cd "$LSR_CWD" || exit 1
echo "STAGE2 ready at $(cut -d' ' -f1 /proc/uptime) s: ${LSR_COMMAND[*]}"
"${LSR_COMMAND[@]}" < /dev/null
status=$?
echo "STAGE2 command ended with $status at $(cut -d' ' -f1 /proc/uptime) s"

dmesg > "$results/dmesg.txt"
echo "$status" > "$results/exit-status"
sync
echo o > /proc/sysrq-trigger
sleep 60
