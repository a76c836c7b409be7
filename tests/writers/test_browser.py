"""A real client: headless Chromium shows the SVGZ file as a web server would
serve it (image/svg+xml, Content-Encoding gzip) over a coloured page, next to
the source PNG on the same page; the two screenshots must agree within the
JPEG error."""

import functools
import http.server
import os
import threading
import unittest

from jpeg_tools import photo, pillow, png_bytes
from e2e import CHROMIUM, TempDirTest, chromium_screenshot, run

BACKGROUND = (40, 90, 160)
W, H = 96, 64


def alpha(x, y):
    # Opaque, transparent and graded parts.
    if x < 16:
        return 255
    if x >= 80:
        return 0
    return min(255, (x - 16) * 4 + y)


class SvgzHandler(http.server.SimpleHTTPRequestHandler):
    def guess_type(self, path):
        return "image/svg+xml" if path.endswith(".svgz") else super().guess_type(path)

    def end_headers(self):
        if self.path.endswith(".svgz"):
            self.send_header("Content-Encoding", "gzip")
        super().end_headers()

    def log_message(self, *args):
        pass


@unittest.skipUnless(CHROMIUM, "chromium is not installed")
class Browser(TempDirTest):
    def screenshot(self, url, name):
        chromium_screenshot(url, self.path(name), 160, 120)
        return pillow(self.read(name)).convert("RGB")

    def test_svgz_renders_like_the_png(self):
        source = photo(W, H, alpha)
        self.write("a.png", png_bytes(source))
        self.write("b.png", png_bytes(source))
        status, out = run(["-svgz=100", "-force", self.path("a.png")])
        self.assertEqual(status, 0, out)
        self.assertTrue(os.path.exists(self.path("a.svgz")))
        page = "<html><body style='margin:0;background:rgb%s'><img src='%s' style='display:block'></body></html>"
        self.write("svgz.html", (page % (BACKGROUND, "a.svgz")).encode())
        self.write("png.html", (page % (BACKGROUND, "b.png")).encode())

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(SvgzHandler, directory=self.dir))
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        try:
            base = "http://127.0.0.1:%d/" % server.server_address[1]
            from_svgz = self.screenshot(base + "svgz.html", "svgz-shot.png")
            from_png = self.screenshot(base + "png.html", "png-shot.png")
        finally:
            server.shutdown()
            server.server_close()

        self.assertEqual(from_svgz.size, from_png.size)
        # The picture is there: its opaque part is not the page colour.
        self.assertNotEqual(from_svgz.getpixel((4, 4)), BACKGROUND)
        self.assertEqual(from_svgz.getpixel((W + 10, 10)), BACKGROUND)
        worst, total = 0, 0
        for y in range(H):
            for x in range(W):
                for a, b in zip(from_svgz.getpixel((x, y)), from_png.getpixel((x, y))):
                    worst = max(worst, abs(a - b))
                    total += abs(a - b)
        self.assertLess(total / (W * H * 3), 1.0)
        self.assertLess(worst, 12)
        # Where the PNG is transparent the page shows through the SVGZ too.
        self.assertEqual(from_svgz.getpixel((90, 30)), BACKGROUND)


if __name__ == "__main__":
    unittest.main()
