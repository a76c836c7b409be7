// libFuzzer target for the PNG decoder.
//
// Besides "no crash, no leak, no undefined behaviour" it checks what must
// hold for every file the decoder accepts: the filter-type reader accepts
// it too and gives one valid type per row, and small images encode and
// decode back to the same pixels.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "libs/data/lodepng/lodepng.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using fuzz_support::check;

// Encodes the pixels and decodes them again; with cleaning only fully
// transparent pixels may change colour.
void round_trip(const std::vector<unsigned char>& pixels, unsigned w, unsigned h, unsigned interlace,
                unsigned strategy, unsigned clean_alpha, const std::vector<unsigned char>& types) {
    lodepng::State enc;
    enc.encoder.zlibsettings.btype = 0;
    enc.encoder.filter_strategy = strategy;
    enc.encoder.clean_alpha = clean_alpha;
    enc.encoder.predefined_filters = types.data();
    enc.info_png.interlace_method = interlace;
    std::vector<unsigned char> png;
    check(lodepng::encode(png, pixels, w, h, enc, SortParams()) == 0);
    lodepng::State dec;
    std::vector<unsigned char> back;
    unsigned w2 = 0, h2 = 0;
    check(lodepng::decode(back, w2, h2, dec, png) == 0);
    check(w2 == w && h2 == h && back.size() == pixels.size());
    for (size_t i = 0; i < pixels.size(); i += 4) {
        if (clean_alpha && pixels[i + 3] == 0) {
            check(back[i + 3] == 0);
        } else {
            for (int c = 0; c < 4; ++c) check(back[i + c] == pixels[i + c]);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<unsigned char> png(data, data + size);
    lodepng::State state;
    std::vector<unsigned char> pixels;
    unsigned w = 0, h = 0;
    const unsigned error = lodepng::decode(pixels, w, h, state, png);

    std::vector<unsigned char> types;
    const unsigned types_error = lodepng::getFilterTypes(types, png, h);
    if (error != 0) return 0;

    check(pixels.size() == static_cast<size_t>(w) * h * 4);
    check(types_error == 0);
    check(types.size() == h);
    for (unsigned char t : types) check(t <= 4);

    if (static_cast<uint64_t>(w) * h <= 4096) {
        static const unsigned strategies[] = {0, 1, 2, 3, 4, 6, 7, 8, 18, 19};
        const unsigned strategy = strategies[(size ? data[size - 1] : 0) % 10];
        round_trip(pixels, w, h, state.info_png.interlace_method, strategy, 0, types);
        round_trip(pixels, w, h, state.info_png.interlace_method, 8, 1, types);
    }
    return 0;
}
