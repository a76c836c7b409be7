// libFuzzer target for the SVGZ reader: the decompressed SVG text, its two
// base64 payloads and the two JPEG decodes, joined into the reader's PNG,
// which the codec must read back, and which for small images must be the
// very file the codec's encoder makes of those pixels with the reader's
// settings (8-bit RGBA, filter type 0, stored blocks).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/data/lodepng/lodepng.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/writers/codec_stored_png.h"
#include "writers/svgz_reader.h"

namespace {

using fuzz_support::bounded_alloc;
using fuzz_support::check;

uint32_t read32(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string svg(reinterpret_cast<const char*>(data), size);
    std::vector<unsigned char> png;
    if (!svgz_to_png(std::move(svg), &png, bounded_alloc)) {
        check(png.empty());
        return 0;
    }
    check(png.size() > 33);
    const uint32_t w = read32(png.data() + 16), h = read32(png.data() + 20);
    check(w > 0 && h > 0);
    check(png.size() == 8 + 25 + 12 + 2 + (1 + size_t{w} * 4) * h + 5 * (((1 + size_t{w} * 4) * h - 1) / 65535 + 1) +
                            4 + 12);
    if (size_t{w} * h <= 4096) {
        std::vector<unsigned char> rgba;
        unsigned w2 = 0, h2 = 0;
        check(lodepng::decode(rgba, w2, h2, png) == 0);
        check(w2 == w && h2 == h && rgba.size() == size_t{w} * h * 4);
        std::vector<unsigned char> codec;
        check(svgz_test::codec_stored_rgba_png(rgba, w, h, &codec) == 0);
        check(codec == png);
    }
    return 0;
}
