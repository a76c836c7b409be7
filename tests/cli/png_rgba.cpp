// png_rgba FILE: prints "width height" and a line end, then the pixels as
// 8-bit RGBA, read by libpng (the independent reference of the end-to-end
// tests). Exit status 1 when libpng refuses the file.
//
// png_rgba --raw FILE: prints "width height depth colortype" and a line end,
// then the samples in the file's own layout (16-bit samples as two bytes,
// palette indices as they are), as libpng reads them without conversion.
#include <cstdio>
#include <cstring>

#include "../codec/test_support.h"

int main(int argc, char** argv) {
    const bool raw = argc == 3 && std::strcmp(argv[1], "--raw") == 0;
    if (argc != 2 && !raw) {
        std::fprintf(stderr, "usage: png_rgba [--raw] FILE\n");
        return 2;
    }
    const codec_test::Bytes file = codec_test::read_file(argv[argc - 1]);
    if (raw) {
        codec_test::RawImage img = codec_test::libpng_read_raw(file);
        if (!img.ok) return 1;
        std::printf("%u %u %u %u\n", img.w, img.h, img.bitdepth, img.colortype);
        std::fwrite(img.pixels.data(), 1, img.pixels.size(), stdout);
        return 0;
    }
    codec_test::Reference ref = codec_test::libpng_read(file);
    if (!ref.ok) {
        std::fprintf(stderr, "%s\n", ref.error.c_str());
        return 1;
    }
    std::printf("%u %u\n", ref.w, ref.h);
    std::fwrite(ref.rgba.data(), 1, ref.rgba.size(), stdout);
    return 0;
}
