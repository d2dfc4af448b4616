#!/bin/sh
# First process of the virtual machine. The job arrives as a tar on the second disk:
# its run.sh does the work and writes its results as a tar onto the third disk.
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mkdir -p /dev/shm /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir /run/job
if tar -xf /dev/vdb -C /run/job; then
  sh /run/job/run.sh
else
  echo "gauges-vm: no job on /dev/vdb"
fi
sync
echo o > /proc/sysrq-trigger
sleep 60
