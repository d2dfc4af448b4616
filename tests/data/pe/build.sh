#!/bin/sh
# Rebuilds tiny.dll (committed) with Debian's mingw-w64 cross toolchain.
# The 5x3 8-bit bitmap has pixel (x, y) = 1 + 16*y + x (y from the top) and
# palette entry i = RGB(i/2, 255-i, i), matching pe_image_test.cpp.
set -e
cd "$(dirname "$0")"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/tiny_5.bmp" <<'PY'
import struct, sys
w, h = 5, 3
stride = (w + 3) & ~3
pal = b"".join(bytes([i, 255 - i, i // 2, 0]) for i in range(256))
rows = b""
for y in reversed(range(h)):  # bottom-up
    rows += bytes(1 + 16 * y + x for x in range(w)) + b"\0" * (stride - w)
info = struct.pack("<IiiHHIIiiII", 40, w, h, 1, 8, 0, len(rows), 2835, 2835, 0, 0)
off = 14 + len(info) + len(pal)
open(sys.argv[1], "wb").write(struct.pack("<2sIHHI", b"BM", off + len(rows), 0, 0, off) + info + pal + rows)
PY
cp tiny.rc "$work/"
i686-w64-mingw32-windres -I "$work" "$work/tiny.rc" -O coff -o "$work/tiny_rc.o"
i686-w64-mingw32-gcc -O2 -shared -nostdlib -s -Wl,-e,_DllMain@12 -Wl,--enable-reloc-section \
  -Wl,--no-insert-timestamp -o tiny.dll tiny.c tiny.def "$work/tiny_rc.o" -luser32
