#!/usr/bin/env bash
# Lets this 64-bit machine run the i386 system's programs while the image is put together:
# mmdebstrap runs their maintainer scripts, and this kernel cannot execute 32-bit code itself.
# Debian registers no i386 handler on amd64, so it is registered here for qemu-i386-static.
set -euo pipefail
dir=/proc/sys/fs/binfmt_misc
[[ -e $dir/register ]] || mount -t binfmt_misc binfmt_misc "$dir"
[[ -e $dir/gauges-i386 ]] && exit 0
# Match 32-bit little-endian ELF executables and shared objects for machine 3 (i386);
# F: the interpreter is opened now, so it works inside the chroot as well.
magic='\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00'
mask='\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
echo ":gauges-i386:M::$magic:$mask:/usr/bin/qemu-i386-static:F" > "$dir/register"
