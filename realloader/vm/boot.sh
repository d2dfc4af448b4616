#!/usr/bin/env bash
# Boots the image in IMAGE_DIR (vmlinuz, initrd.img, root.img) in an emulated i386 PC,
# hands it the job in JOB_DIR (its run.sh runs as the machine's only work) and unpacks
# what the job wrote into OUT_DIR. The root file system is used as a snapshot unless
# --keep is given (the image build uses --keep to save the initialised Wine prefix).
# Exit status: 0 done, 1 the machine or the job failed, 3 the guest kernel failed (worth
# another boot).
# Lines the job prints starting with "[vm]" are shown as they come.
set -euo pipefail
image="$1" job="$2" out="$3" keep="${4:-}"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tar -C "$job" -cf "$work/job.tar" .
truncate -s 64M "$work/out.img"
snapshot=",snapshot=on"; [[ "$keep" == --keep ]] && snapshot=""
: > "$work/console.log"
# TCG runs the guest's code (no KVM here): -cpu max with SMAP off, the configuration this was measured with.
timeout 600 qemu-system-i386 -M pc -accel tcg -cpu max,smap=off -smp 1 -m 1536 \
  -kernel "$image/vmlinuz" -initrd "$image/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 init=/usr/local/sbin/gauges-vm-init quiet loglevel=3 panic=-1" \
  -drive "file=$image/root.img,format=raw,if=virtio$snapshot" \
  -drive "file=$work/job.tar,format=raw,if=virtio,readonly=on" \
  -drive "file=$work/out.img,format=raw,if=virtio" \
  -display none -monitor none -serial "file:$work/console.log" -no-reboot &
qemu=$!
# The job's progress lines as they come. Under emulation the guest kernel now and then
# fails (an oops in the middle of Wine's start); the machine is stopped at once then,
# and the exit status 3 tells the caller that another boot may well succeed.
: > "$work/kernel-failed"
tail -n +1 --pid=$qemu -f "$work/console.log" | while IFS= read -r line; do
  line="${line%$'\r'}"
  case "$line" in
    "[vm]"*) echo "$line" ;;
    *"Oops:"* | *"Kernel panic"* | *"BUG: "*)
      [[ -s "$work/kernel-failed" ]] || { echo "$line" > "$work/kernel-failed"; kill $qemu 2>/dev/null || true; } ;;
  esac
done
if [[ -s "$work/kernel-failed" ]]; then
  wait $qemu || true
  echo "the virtual machine's kernel failed: $(sed 's/^\[ *[0-9.]*\] //' "$work/kernel-failed")" >&2
  exit 3
fi
wait $qemu || { echo "the virtual machine failed or ran too long; its console:" >&2; tail -30 "$work/console.log" >&2; exit 1; }
mkdir -p "$out"
cp "$work/console.log" "$out/console.log"
tar -xf "$work/out.img" -C "$out" 2>/dev/null || { echo "the job wrote no results; its console:" >&2; tail -30 "$work/console.log" >&2; exit 1; }
