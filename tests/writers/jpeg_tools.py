"""Helpers of the writer tests: the reference tools (djpeg, cjpeg, jpegtran,
Pillow) and a reader of JPEG markers."""

import io
import os
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))

from PIL import Image  # noqa: E402

import e2e  # noqa: E402,F401  (shared helpers of the end-to-end tests)


def writer_quality(q):
    return 60 if q <= 61 else q - 2


def segments(data):
    """[(marker, segment content)] of a JPEG up to EOI; the entropy-coded
    data after each SOS is skipped."""
    assert data[:2] == b"\xff\xd8", data[:4]
    result = []
    pos = 2
    while pos + 2 <= len(data):
        assert data[pos] == 0xFF, (pos, data[pos:pos + 4])
        marker = data[pos + 1]
        if marker == 0xD9:
            result.append((marker, b""))
            break
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        result.append((marker, data[pos + 4:pos + 2 + length]))
        pos += 2 + length
        if marker == 0xDA:
            while pos + 1 < len(data) and not (data[pos] == 0xFF and data[pos + 1] not in (0,) and
                                               not 0xD0 <= data[pos + 1] <= 0xD7):
                pos += 1
    return result


def markers(data):
    return [m for m, _ in segments(data)]


def scans(data):
    """(component ids, Ss, Se, Ah, Al) of every scan."""
    result = []
    for marker, body in segments(data):
        if marker == 0xDA:
            n = body[0]
            ids = tuple(body[1 + 2 * i] for i in range(n))
            ss, se, a = body[1 + 2 * n:4 + 2 * n]
            result.append((ids, ss, se, a >> 4, a & 15))
    return result


def frame(data):
    """(SOF marker, precision, width, height, [(id, h, v, table)])."""
    for marker, body in segments(data):
        if 0xC0 <= marker <= 0xCF and marker not in (0xC4, 0xC8, 0xCC):
            p, h, w, n = struct.unpack(">BHHB", body[:6])
            comps = [(body[6 + 3 * i], body[7 + 3 * i] >> 4, body[7 + 3 * i] & 15, body[8 + 3 * i]) for i in range(n)]
            return marker, p, w, h, comps
    return None


def quant_tables(data):
    """{table id: 64 bytes} of the DQT segments."""
    tables = {}
    for marker, body in segments(data):
        if marker == 0xDB:
            pos = 0
            while pos < len(body):
                tables[body[pos] & 15] = body[pos + 1:pos + 65]
                pos += 65
    return tables


def strip_app0(data):
    """The JPEG without its JFIF APP0 segment."""
    assert data[2:4] == b"\xff\xe0"
    length = struct.unpack(">H", data[4:6])[0]
    return data[:2] + data[4 + length:]


def without_segments(data, marker):
    """The JPEG without its segments of this marker before the first scan."""
    out = data[:2]
    pos = 2
    while data[pos + 1] != 0xDA:
        length = struct.unpack(">H", data[pos + 2:pos + 4])[0]
        if data[pos + 1] != marker:
            out += data[pos:pos + 2 + length]
        pos += 2 + length
    return out + data[pos:]


def with_segment(data, marker, content):
    """The JPEG with one more segment right after SOI."""
    return data[:2] + bytes((0xFF, marker)) + struct.pack(">H", len(content) + 2) + content + data[2:]


def with_component_ids(data, ids):
    """The JPEG with other component ids in its frame header and scan."""
    out = bytearray(data)
    pos = 2
    while True:
        marker = out[pos + 1]
        length = struct.unpack(">H", bytes(out[pos + 2:pos + 4]))[0]
        if 0xC0 <= marker <= 0xC2:
            for i, c in enumerate(ids):
                out[pos + 10 + 3 * i] = c
        if marker == 0xDA:
            for i, c in enumerate(ids):
                out[pos + 5 + 2 * i] = c
            return bytes(out)
        pos += 2 + length


# The contents of the two segments that say what a JPEG's three components
# are: a JFIF APP0 segment (YCbCr) and an Adobe APP14 segment with a colour
# transform code (0: none, RGB; 1: YCbCr).
JFIF = b"JFIF\0\x01\x01\0\0\x01\0\x01\0\0"


def adobe(transform):
    return b"Adobe\0\x64\0\0\0\0" + bytes((transform,))


def djpeg(data):
    """Pixels by "djpeg -dct int" as a Pillow image (RGB or L)."""
    p = subprocess.run(["djpeg", "-dct", "int"], input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       check=True)
    return Image.open(io.BytesIO(p.stdout))


def cjpeg(image, *args):
    """cjpeg with the given arguments over a Pillow image (as PPM or PGM)."""
    buf = io.BytesIO()
    image.save(buf, "PPM")
    return subprocess.run(["cjpeg"] + list(args), input=buf.getvalue(), stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, check=True).stdout


def pillow(data):
    im = Image.open(io.BytesIO(data))
    im.load()
    return im


def png_bytes(image):
    buf = io.BytesIO()
    image.save(buf, "PNG")
    return buf.getvalue()


def max_difference(a, b):
    """Largest channel difference of two Pillow images of one mode and size."""
    assert a.size == b.size and a.mode == b.mode, (a.size, b.size, a.mode, b.mode)
    return max(abs(x - y) for x, y in zip(a.tobytes(), b.tobytes()))


def photo(w, h, alpha=None):
    """A smooth colour picture with some texture, RGB or (with alpha(x, y))
    RGBA."""
    import math
    im = Image.new("RGBA" if alpha else "RGB", (w, h))
    px = []
    for y in range(h):
        for x in range(w):
            r = int(128 + 100 * math.sin(x / 7.0) * math.cos(y / 11.0))
            g = int(100 + 80 * math.sin((x + y) / 9.0))
            b = int(60 + 60 * math.cos(x / 5.0 - y / 13.0) + (x * y) % 7)
            px.append((r, g, b, alpha(x, y)) if alpha else (r, g, b))
    im.putdata(px)
    return im
