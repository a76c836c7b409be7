// libFuzzer target for the SVGZ reader: the decompressed SVG text, its two
// base64 payloads and the two JPEG decodes, joined into an RGBA image that
// the reader's own PNG encode must write and the codec read back unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "libs/data/lodepng/lodepng.h"
#include "tests/fuzz/fuzz_support.h"
#include "writers/svgz_reader.h"

namespace {

using fuzz_support::bounded_alloc;
using fuzz_support::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string svg(reinterpret_cast<const char*>(data), size);
    std::vector<unsigned char> rgba;
    unsigned w = 0, h = 0;
    if (!svgz_to_rgba(svg, &rgba, &w, &h, bounded_alloc)) {
        check(rgba.empty());
        return 0;
    }
    check(w > 0 && h > 0);
    check(rgba.size() == size_t{w} * h * 4);
    if (size_t{w} * h <= 4096) {
        std::vector<unsigned char> png;
        check(svgz_png(rgba, w, h, &png) == 0);
        std::vector<unsigned char> back;
        unsigned w2 = 0, h2 = 0;
        check(lodepng::decode(back, w2, h2, png) == 0);
        check(w2 == w && h2 == h && back == rgba);
    }
    return 0;
}
