#!/usr/bin/env python3
"""Prints "WIDTH HEIGHT BIT_DEPTH COLOR_TYPE PALETTE_ENTRIES TRNS" for a PNG.

Reads the chunks directly, so the test sees what the file stores rather than
what an image library makes of it.
"""
import struct
import sys
import zlib

SIGNATURE = b"\x89PNG\r\n\x1a\n"


def main(path):
    data = open(path, "rb").read()
    if not data.startswith(SIGNATURE):
        sys.exit(f"{path}: not a PNG file")
    pos = len(SIGNATURE)
    ihdr = None
    palette_entries = 0
    trns = 0
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos : pos + 8])
        body = data[pos + 8 : pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length : pos + 12 + length])
        if zlib.crc32(kind + body) != crc:
            sys.exit(f"{path}: bad CRC in {kind!r} chunk")
        if kind == b"IHDR":
            ihdr = struct.unpack(">IIBB", body[:10])
        elif kind == b"PLTE":
            palette_entries = length // 3
        elif kind == b"tRNS":
            trns = 1
        elif kind == b"IEND":
            break
        pos += 12 + length
    if ihdr is None:
        sys.exit(f"{path}: no IHDR chunk")
    width, height, depth, color_type = ihdr
    print(width, height, depth, color_type, palette_entries, trns)


if __name__ == "__main__":
    main(sys.argv[1])
