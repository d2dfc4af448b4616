#!/usr/bin/env python3
"""Marks the resource section of a linked module read-only, as the platform's
own linkers do (GNU ld leaves .rsrc writable), and brings the header checksum
up to date. Nothing else in the file changes; a module already marked is left
as it is.

    readonly_resources.py MODULE.gau
"""
import os
import struct
import sys

WRITE = 0x80000000  # IMAGE_SCN_MEM_WRITE


def checksum(data, at):
    """The PE header checksum, the 4 bytes at `at` counted as zero."""
    total = 0
    padded = bytes(data) + b"\0" * (len(data) % 2)
    for i, (word,) in enumerate(struct.iter_unpack("<H", padded)):
        if i * 2 in (at, at + 2):
            continue
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return ((total & 0xFFFF) + (total >> 16) + len(data)) & 0xFFFFFFFF


def main(path):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        sys.exit(f"{path}: not a PE image")
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional = pe + 24
    table = optional + struct.unpack_from("<H", data, pe + 20)[0]
    checksum_at = optional + 64
    changed = False
    for i in range(sections):
        header = table + 40 * i
        if data[header:header + 8].rstrip(b"\0") != b".rsrc":
            continue
        flags = struct.unpack_from("<I", data, header + 36)[0]
        if flags & WRITE:
            struct.pack_into("<I", data, header + 36, flags & ~WRITE)
            changed = True
    if not changed:
        return
    if struct.unpack_from("<I", data, checksum_at)[0]:
        struct.pack_into("<I", data, checksum_at, checksum(data, checksum_at))
    part = f"{path}.part-{os.getpid()}"
    with open(part, "wb") as f:
        f.write(data)
    os.chmod(part, os.stat(path).st_mode)
    os.replace(part, path)


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit("usage: readonly_resources.py MODULE")
    main(sys.argv[1])
