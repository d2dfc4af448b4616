#!/usr/bin/env bash
# Builds the i386 Debian 12 system that runs the modules under Wine, into the folder given:
#   vmlinuz, initrd.img  booted directly by qemu-system-i386
#   root.img             ext4 root file system with Wine and an initialised Wine prefix
# Slow (several minutes under emulation); scripts/real-loader.sh caches the result.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$1"
mirror="${GAUGES_DEBIAN_MIRROR:-http://deb.debian.org/debian}"
security="${GAUGES_DEBIAN_SECURITY:-http://deb.debian.org/debian-security}"
work="$out/build"
rm -rf "$work" && mkdir -p "$work"

"$here/binfmt-i386.sh"

packages="$(grep -v '^\s*#' "$here/packages.txt" | xargs | tr ' ' ',')"
echo "[image] root file system: Debian 12 i386 with $packages (about 5 minutes)"
# The initramfs holds only what finds the root disk: building one with every module
# under user-mode emulation takes many minutes.
mmdebstrap --quiet --arch=i386 --variant=minbase --include="$packages" \
  --setup-hook='mkdir -p "$1/etc/initramfs-tools/conf.d" "$1/usr/share/initramfs-tools/modules.d"' \
  --setup-hook='echo MODULES=list > "$1/etc/initramfs-tools/conf.d/gauges-vm"' \
  --setup-hook='printf "virtio_pci\nvirtio_blk\next4\n" > "$1/usr/share/initramfs-tools/modules.d/gauges-vm"' \
  --customize-hook="install -m 755 '$here/init.sh' \"\$1/usr/local/sbin/gauges-vm-init\"" \
  --customize-hook='echo gauges-vm > "$1/etc/hostname"' \
  --customize-hook='rm -rf "$1"/var/cache/apt/archives/*.deb "$1"/var/lib/apt/lists/*' \
  bookworm "$work/root" \
  "deb $mirror bookworm main" "deb $mirror bookworm-updates main" "deb $security bookworm-security main"

cp "$work"/root/boot/vmlinuz-* "$out/vmlinuz"
cp "$work"/root/boot/initrd.img-* "$out/initrd.img"

# Room for the system plus the Wine prefix and the runs' files.
size_mb=$(( $(du -sm "$work/root" | cut -f1) * 3 / 2 + 512 ))
echo "[image] ext4 file system of ${size_mb} MB"
mke2fs -q -t ext4 -L gauges-vm -d "$work/root" "$out/root.img" "${size_mb}M"
rm -rf "$work"
