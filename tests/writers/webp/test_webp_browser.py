"""A real client: headless Chromium shows the source PNG, its lossless WebP
and its lossy WebP side by side on a coloured page. The lossless one must
look exactly like the PNG, the lossy one within the coding error, and both
must let the page show through where the PNG is transparent."""

import shutil
import unittest

import random

from webp_tools import Image, generate
from e2e import CHROMIUM, TempDirTest, chromium_screenshot, run

BACKGROUND = (40, 90, 160)
W, H = 80, 60


def alpha(x, y):
    if x >= 64:
        return 0
    if y >= 44:
        return (x * 4) & 255
    return 255


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class Browser(TempDirTest):
    def screenshot(self, page):
        shot = self.path("shot.png")
        chromium_screenshot("file://" + page, shot, 3 * W + 40, H + 200, ["--allow-file-access-from-files"])
        with Image.open(shot) as im:
            return im.convert("RGB")

    def test_webp_outputs_render_like_the_png(self):
        rnd = random.Random(12)
        source = generate(W, H, lambda x, y: (x * 3, y * 4, 128 + x - y + rnd.randrange(4), alpha(x, y))).pil()
        source.save(self.path("a.png"))
        source.save(self.path("b.png"))
        for args, name in ((["-webpl"], "a.png"), (["-webp=95"], "b.png")):
            status, out = run(args + ["-force", self.path(name)])
            self.assertEqual(status, 0, out)
        shutil.copyfile(self.path("a.png"), self.path("source.png"))
        images = "".join("<img src='%s' style='position:absolute;left:%dpx;top:0'>" % (n, i * (W + 10))
                         for i, n in enumerate(("source.png", "a.webp", "b.webp")))
        page = self.write("page.html", ("<html><body style='margin:0;background:rgb%s'>%s</body></html>"
                                        % (BACKGROUND, images)).encode())
        shot = self.screenshot(page)

        def region(i):
            return [shot.getpixel((i * (W + 10) + x, y)) for y in range(H) for x in range(W)]
        png, lossless, lossy = region(0), region(1), region(2)
        # The pictures are there, and the page shows where they are clear.
        self.assertNotEqual(png[0], BACKGROUND)
        self.assertEqual(png[70], BACKGROUND)
        # Opaque and clear pixels show exactly; partly transparent ones are
        # blended by the browser from premultiplied samples, whose rounding
        # differs between its PNG and WebP decoders by a step or two.
        for i, (a, b) in enumerate(zip(lossless, png)):
            x, y = i % W, i // W
            if alpha(x, y) in (0, 255):
                self.assertEqual(a, b, (x, y))
            else:
                self.assertLessEqual(max(abs(u - v) for u, v in zip(a, b)), 2, (x, y))
        worst, total = 0, 0
        for a, b in zip(lossy, png):
            for u, v in zip(a, b):
                worst = max(worst, abs(u - v))
                total += abs(u - v)
        self.assertLess(total / (W * H * 3), 2.0)
        self.assertLess(worst, 24)
        self.assertEqual(lossy[70], BACKGROUND)


if __name__ == "__main__":
    unittest.main()
