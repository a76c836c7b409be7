#!/usr/bin/python3
"""Writes the codec's small test fixtures into this folder.

Each file shows one behaviour of the codec (see README.md beside this
script). They are made here from zlib and struct alone, so they do not
depend on the codec they test. Run again to rebuild them; the output is
deterministic.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SIGNATURE = b"\x89PNG\r\n\x1a\n"


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def ihdr(w, h, depth, colortype, interlace=0):
    return chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, depth, colortype, 0, 0, interlace))


def png(*chunks):
    return SIGNATURE + b"".join(chunks)


def lines(rows):
    """Filter type 0 in front of every row."""
    return b"".join(b"\x00" + row for row in rows)


def write(name, data):
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def apng():
    # Two frames of a 4 x 4 RGB animation: acTL, fcTL, IDAT, fcTL, fdAT.
    red = lines([b"\xff\x00\x00" * 4] * 4)
    blue = lines([b"\x00\x00\xff" * 4] * 4)
    fctl0 = struct.pack(">IIIIIHHBB", 0, 4, 4, 0, 0, 1, 2, 0, 0)
    fctl1 = struct.pack(">IIIIIHHBB", 1, 4, 4, 0, 0, 1, 2, 0, 0)
    return png(ihdr(4, 4, 8, 2),
               chunk(b"acTL", struct.pack(">II", 2, 0)),
               chunk(b"fcTL", fctl0),
               chunk(b"IDAT", zlib.compress(red, 9)),
               chunk(b"fcTL", fctl1),
               chunk(b"fdAT", struct.pack(">I", 2) + zlib.compress(blue, 9)),
               chunk(b"IEND", b""))


def overlong_idat():
    # A 16 x 16 grey image (272 bytes of filtered data) whose stream
    # inflates to 16 MiB of zeros.
    return png(ihdr(16, 16, 8, 0),
               chunk(b"IDAT", zlib.compress(bytes(16 << 20), 9)),
               chunk(b"IEND", b""))


def huge_header():
    # A header announcing 16383 x 16384 RGBA pixels of 16 bits (about 2 GiB
    # of filtered data) with a stream that holds 1 MiB.
    return png(ihdr(16383, 16384, 16, 6),
               chunk(b"IDAT", zlib.compress(bytes(1 << 20), 9)),
               chunk(b"IEND", b""))


def key_before_transparent():
    # 10 x 5 RGBA: opaque black first, then transparent black, then 48
    # distinct opaque colours. Black is both visible and the only fully
    # transparent colour: a tRNS key of black would hide pixel 0.
    pixels = [(0, 0, 0, 255), (0, 0, 0, 0)]
    for i in range(48):
        pixels.append((10 + 4 * i, 200 - 3 * i, 7 * i % 256, 255))
    rows = []
    for y in range(5):
        rows.append(b"".join(bytes(p) for p in pixels[y * 10:(y + 1) * 10]))
    return png(ihdr(10, 5, 8, 6), chunk(b"IDAT", zlib.compress(lines(rows), 9)), chunk(b"IEND", b""))


def after_iend():
    # A valid 4 x 3 grey image with bytes after IEND that are no chunk.
    rows = [bytes([16 * x + 64 * y for x in range(4)]) for y in range(3)]
    data = b"".join(bytes([1]) + row for row in rows)  # every line filtered Sub
    return png(ihdr(4, 3, 8, 0), chunk(b"IDAT", zlib.compress(data, 9)), chunk(b"IEND", b"")) + \
        b"\x00\x00\x01\x00#!\x00\x01 trailing bytes"


def interlaced_one_wide():
    # 1 x 5 grey, Adam7: passes 1 (row 0), 3 (row 4), 5 (row 2) and 7 (rows
    # 1 and 3) hold one pixel per line; the sixth pass is empty.
    passes = [[b"\x00\x10"], [b"\x00\x50"], [b"\x00\x30"], [b"\x02\x10", b"\x02\x20"]]
    data = b"".join(b"".join(p) for p in passes)
    return png(ihdr(1, 5, 8, 0, 1), chunk(b"IDAT", zlib.compress(data, 9)), chunk(b"IEND", b""))


def palette_without_plte():
    # A 1 x 1 palette image with no PLTE chunk (libpng refuses it; the codec
    # reads index 0 past the end of an empty palette), then bytes after IEND.
    # The stream re-encode of "-qflate=2" may rewrite it, keeping the index.
    return png(ihdr(1, 1, 1, 3), chunk(b"IDAT", zlib.compress(b"\x00\x00", 9)), chunk(b"IEND", b"")) + \
        b"\xff" * 40 + b"\xba" * 100


if __name__ == "__main__":
    write("apng-two-frames.png", apng())
    write("overlong-idat.png", overlong_idat())
    write("huge-header.png", huge_header())
    write("key-before-transparent.png", key_before_transparent())
    write("after-iend.png", after_iend())
    write("interlaced-one-wide.png", interlaced_one_wide())
    write("palette-without-plte.png", palette_without_plte())
