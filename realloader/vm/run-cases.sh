#!/bin/sh
# Runs inside the virtual machine (as the job's run.sh): the Win32 host over the
# case table under each control word listed in control-words, and over the
# faulting cases under the one in fault-control-word, under Wine.
# Results go as a tar onto the third disk.
cd /run/job
export HOME=/root WINEPREFIX=/root/.wine WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p /tmp/out
start=$(cut -d' ' -f1 /proc/uptime)
echo "[vm] booted in ${start%.*} s; starting Wine"
wineboot -i >/tmp/out/wineboot.log 2>&1
# No display here: GDI and USER work on Wine's null graphics driver.
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >>/tmp/out/wineboot.log 2>&1
echo "[vm] Wine ready after $(cut -d' ' -f1 /proc/uptime | cut -d. -f1) s"
for cw in $(cat control-words); do
  wine real-host.exe cases.txt modules "$cw" "/tmp/out/real-$cw.txt" >"/tmp/out/real-$cw.log" 2>&1
  echo "$?" > "/tmp/out/real-$cw.status"
  echo "[vm] cases under control word $cw: $(wc -l < "/tmp/out/real-$cw.txt") observations, at $(cut -d' ' -f1 /proc/uptime | cut -d. -f1) s"
done
cw=$(cat fault-control-word)
wine real-host.exe fault-cases.txt modules "$cw" /tmp/out/real-faults.txt >/tmp/out/real-faults.log 2>&1
echo "$?" > /tmp/out/real-faults.status
echo "[vm] faulting cases under control word $cw: $(wc -l < /tmp/out/real-faults.txt) observations, at $(cut -d' ' -f1 /proc/uptime | cut -d. -f1) s"
wineserver -w
tar -cf /dev/vdc -C /tmp/out .
sync
