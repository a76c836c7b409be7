// png_rgba FILE: prints "width height" and a line end, then the pixels as
// 8-bit RGBA, read by libpng (the independent reference of the end-to-end
// tests). Exit status 1 when libpng refuses the file.
#include <cstdio>

#include "../codec/test_support.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: png_rgba FILE\n");
        return 2;
    }
    codec_test::Reference ref = codec_test::libpng_read(codec_test::read_file(argv[1]));
    if (!ref.ok) {
        std::fprintf(stderr, "%s\n", ref.error.c_str());
        return 1;
    }
    std::printf("%u %u\n", ref.w, ref.h);
    std::fwrite(ref.rgba.data(), 1, ref.rgba.size(), stdout);
    return 0;
}
