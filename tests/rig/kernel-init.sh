#!/bin/sh
# The kernel guest's init (busybox sh; kernel-guest.sh installs it as /init
# under #!/bin/busybox sh, the one program there before busybox --install):
# set up the simulated board, run /test/test.sh, report, power off. Its
# settings come from /etc/rig.conf, which kernel-guest.sh writes.
/bin/busybox mount -t devtmpfs devtmpfs /dev
exec </dev/console >/dev/console 2>&1
/bin/busybox mkdir -p /proc /sys /tmp /run /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir -p /dev/pts /dev/shm && mount -t devpts devpts /dev/pts && mount -t tmpfs tmpfs /dev/shm
. /etc/rig.conf
echo "init started at $(cut -d' ' -f1 /proc/uptime)s"
out_ready() {
  i=0
  while [ ! -c $OUT ] && [ $i -lt 50 ]; do
    sleep 0.1
    i=$((i + 1))
  done
  [ -c $OUT ] && stty -F $OUT raw -echo 2>/dev/null
  [ -c $OUT ]
}
fail() {
  echo "guest setup failed: $*"
  [ -c $OUT ] && {
    echo "guest setup failed: $*" >$OUT
    echo "@@RIG-SETUP-FAILED@@" >$OUT
  }
  sync
  poweroff -f
  sleep 10
}
[ -n "$OUT_MODULE" ] || out_ready || fail "no $OUT"

# Kernel modules, in dependency order.
while read -r m; do
  case $m in
    i2c-stub.ko) insmod /rig/modules/$m chip_addr=$I2C_ADDRS || fail "insmod $m" ;;
    gpio-sim.ko) if [ "$GPIO_BASE" -ge 0 ]; then insmod /rig/modules/$m base=$GPIO_BASE; else insmod /rig/modules/$m; fi || fail "insmod $m" ;;
    i2c-piix4.ko) insmod /rig/modules/$m || echo "note: insmod $m failed" ;;
    *) insmod /rig/modules/$m || fail "insmod $m" ;;
  esac
  if [ "$m" = "$OUT_MODULE" ]; then out_ready || fail "no $OUT"; fi
done </rig/modules/order
grep -q configfs /proc/mounts || mount -t configfs configfs /sys/kernel/config || fail "mount configfs"

# I2C: the stub's adapter must be /dev/i2c-$I2C_BUS.
STUB=
for a in /sys/bus/i2c/devices/i2c-*; do
  [ "$(cat $a/name)" = "SMBus stub driver" ] && STUB=${a##*/i2c-}
done
[ -n "$STUB" ] || fail "i2c-stub adapter not found"
i=0
while [ ! -c /dev/i2c-$STUB ] && [ $i -lt 50 ]; do
  sleep 0.1
  i=$((i + 1))
done
if [ "$STUB" != "$I2C_BUS" ]; then
  rm -f /dev/i2c-$I2C_BUS
  mknod -m 600 /dev/i2c-$I2C_BUS c 89 $STUB || fail "mknod /dev/i2c-$I2C_BUS"
  echo "note: i2c-stub is adapter $STUB; /dev/i2c-$I2C_BUS is an alias node (89:$STUB)"
fi

# GPIO: one simulated chip.
G=/sys/kernel/config/gpio-sim/rig
mkdir $G $G/bank0 || fail "gpio-sim configfs"
echo $GPIO_LINES >$G/bank0/num_lines && echo "$GPIO_LABEL" >$G/bank0/label || fail "gpio-sim bank setup"
dirs=
i=0
while [ $i -lt $GPIO_LINES ]; do
  dirs="$dirs $G/bank0/line$i"
  i=$((i + 1))
done
mkdir $dirs || fail "gpio-sim line directories"
i=0
while [ $i -lt $GPIO_LINES ]; do
  echo GPIO$i >$G/bank0/line$i/name || fail "gpio-sim line $i"
  i=$((i + 1))
done
echo 1 >$G/live || fail "gpio-sim live"
CHIP=$(cat $G/bank0/chip_name)
SIMDIR=/sys/devices/platform/$(cat $G/dev_name)/$CHIP
i=0
while [ ! -c /dev/$CHIP ] && [ $i -lt 50 ]; do
  sleep 0.1
  i=$((i + 1))
done
[ -c /dev/$CHIP ] || fail "/dev/$CHIP missing"
echo "GPIO chips: $(gpiodetect 2>/dev/null | tr '\n' ' ')"
BASE=-1
for b in /sys/class/gpio/gpiochip*; do [ "$(cat $b/label)" = "$GPIO_LABEL" ] && BASE=$(cat $b/base); done

# Thermal zone and /etc/issue (the initramfs root is writable tmpfs).
mount -t tmpfs -o mode=0755 tmpfs /sys/class/thermal || fail "tmpfs on /sys/class/thermal"
mkdir -p /sys/class/thermal/thermal_zone0
echo $THERMAL_TEMP >/sys/class/thermal/thermal_zone0/temp
echo cpu-thermal >/sys/class/thermal/thermal_zone0/type

export PATH=/usr/local/bin:/usr/local/sbin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb
export RIG_I2C_BUS=$I2C_BUS RIG_I2C_ADAPTER=$STUB RIG_GPIO_CHIP=/dev/$CHIP RIG_GPIO_BASE=$BASE \
  RIG_GPIO_SIM_DIR=$SIMDIR RIG_THERMAL_FILE=/sys/class/thermal/thermal_zone0/temp
echo 3 >/proc/sys/kernel/printk
echo "guest ready after $(cut -d' ' -f1 /proc/uptime)s: i2c-stub adapter $STUB (/dev/i2c-$I2C_BUS), /dev/$CHIP base $BASE"
cd /test || fail "no /test"
timeout -s KILL $TEST_TIMEOUT sh ./test.sh </dev/null >$OUT 2>&1
rc=$?
echo "test.sh exited with $rc at $(cut -d' ' -f1 /proc/uptime)s"
echo "@@RIG-EXIT=$rc@@" >$OUT
sync
poweroff -f
sleep 10
