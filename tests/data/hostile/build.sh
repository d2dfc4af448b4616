#!/bin/sh
# Rebuilds the hostile gauge modules (committed) from hostile.cpp with
# Debian's mingw-w64 cross toolchain, one module per variant, as the gauges
# are built (no runtime, Pentium code, relocations kept, two exports).
set -e
cd "$(dirname "$0")"
top=../../..
for variant in write-loop event-loop ebx-check-slot var-init-on-rig-code var-init-in-service-table \
               wsprintf-into-stubs wsprintf-past-text-memory slow-update; do
  macro=HOSTILE_$(echo "$variant" | tr a-z- A-Z_)
  i686-w64-mingw32-g++ -std=c++20 -O2 -march=i586 -mno-sse -fno-exceptions -fno-rtti \
    -fno-asynchronous-unwind-tables -fno-threadsafe-statics -fno-ident -Wall -Wextra -Werror \
    -D"$macro" -I"$top/interface" -shared -nostdlib -s -Wl,-e,_DllMain@12 \
    -Wl,--subsystem,windows:4.0,--major-os-version,4,--minor-os-version,0 \
    -Wl,--disable-dynamicbase,--disable-nxcompat,--enable-reloc-section,--exclude-all-symbols \
    -Wl,--no-insert-timestamp,--image-base,0x11000000 \
    -o "$variant.gau" hostile.cpp "$top/interface/module_entry.cpp" "$top/gauges/module.def" -luser32
done
