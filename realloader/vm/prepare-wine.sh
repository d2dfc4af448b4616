#!/bin/sh
# Runs once inside the virtual machine while the image is built: creates the
# Wine prefix (the slowest part of a first Wine start) and keeps it in the image.
export HOME=/root WINEPREFIX=/root/.wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
echo "[vm] creating the Wine prefix"
wineboot -i >/tmp/wineboot.log 2>&1
wineserver -w
echo "[vm] Wine prefix ready after $(cut -d' ' -f1 /proc/uptime | cut -d. -f1) s"
mkdir -p /tmp/out && echo ok > /tmp/out/prepared
tar -cf /dev/vdc -C /tmp/out .
sync
