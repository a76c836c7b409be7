"""Builds the writer fixtures with cjpeg and Pillow (not with the program's
own code): small JPEGs of every layout the baseline decoder reads, a few it
refuses, and SVG texts of the SVGZ format. They seed the decoder and SVGZ
reader fuzzers. Run from this folder: python3 make_fixtures.py"""

import base64
import io
import subprocess

from PIL import Image


def picture(w, h, mode="RGB"):
    im = Image.new("RGB", (w, h))
    im.putdata([((x * 37) % 256, (y * 53) % 256, (x * y) % 256) for y in range(h) for x in range(w)])
    return im.convert(mode)


def cjpeg(image, *args):
    buf = io.BytesIO()
    image.save(buf, "PPM")
    return subprocess.run(["cjpeg"] + list(args), input=buf.getvalue(), stdout=subprocess.PIPE, check=True).stdout


JPEGS = {
    "444.jpg": (picture(16, 16), ["-sample", "1x1", "-quality", "90"]),
    "420.jpg": (picture(33, 17), ["-sample", "2x2", "-optimize"]),
    "422.jpg": (picture(20, 9), ["-sample", "2x1"]),
    "grey-odd-width.jpg": (picture(13, 7, "L"), ["-grayscale"]),
    "restart.jpg": (picture(40, 24), ["-sample", "2x2", "-restart", "1B"]),
    "progressive.jpg": (picture(16, 16), ["-progressive"]),
    "arithmetic.jpg": (picture(8, 8), ["-arithmetic"]),
}


def svg(mask, colour, w, h):
    return ("<svg width='%d' height='%d' xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink'>"
            "<defs><mask id='alpha'><image xlink:href='data:image/jpeg;base64,%s' width='%d' height='%d'></image>"
            "</mask></defs><image mask='url(#alpha)' xlink:href='data:image/jpeg;base64,%s' width='%d' height='%d'>"
            "</image></svg>") % (w, h, base64.b64encode(mask).decode(), w, h, base64.b64encode(colour).decode(), w, h)


def main():
    for name, (image, args) in JPEGS.items():
        with open(name, "wb") as f:
            f.write(cjpeg(image, *args))
    mask = cjpeg(picture(12, 10, "L"), "-grayscale", "-quality", "92")
    with open("colour.svg", "w") as f:
        f.write(svg(mask, cjpeg(picture(12, 10), "-sample", "2x2"), 12, 10))
    with open("grey.svg", "w") as f:
        f.write(svg(mask, cjpeg(picture(12, 10, "L"), "-grayscale"), 12, 10))


if __name__ == "__main__":
    main()
