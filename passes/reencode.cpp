#include "passes/reencode.h"

#include <cstdint>

void reflate_setup(std::vector<unsigned char>&, const std::vector<unsigned char>& input,
                   std::vector<unsigned char>&, std::vector<unsigned char>& filter_types, unsigned,
                   unsigned h, lodepng::State* state, SortParams*, file_flags*) {
    // The colour mode the decode left in info_png is written as it is, and
    // fully transparent pixels keep their colour.
    state->encoder.auto_convert = 0;
    state->encoder.clean_alpha = 0;

    filter_types.clear();
    if (lodepng::getFilterTypes(filter_types, input, h) != 0 || filter_types.size() < h) {
        // Without the input's own filters the encoder's default choice is
        // the best guess; an empty list must never be read as one.
        filter_types.clear();
        return;
    }
    state->encoder.filter_strategy = LFS_PREDEFINED;
    state->encoder.predefined_filters = filter_types.data();
}

bool palette_indices_fit(const std::vector<unsigned char>& image, unsigned w, unsigned h,
                         const LodePNGColorMode& mode) {
    if (mode.colortype != LCT_PALETTE) return true;
    const unsigned bits = mode.bitdepth;
    if (bits == 0 || bits > 8) return false;
    // Indices are packed without padding between lines, high bits first.
    const uint64_t pixels = uint64_t{w} * h;
    if ((pixels * bits + 7) / 8 > image.size()) return false;
    const unsigned mask = (1u << bits) - 1u;
    for (uint64_t i = 0; i < pixels; ++i) {
        const uint64_t bit = i * bits;
        const unsigned index = (image[bit / 8] >> (8 - bits - bit % 8)) & mask;
        if (index >= mode.palettesize) return false;
    }
    return true;
}

void reset_optimization(std::vector<unsigned char>&, unsigned, unsigned, lodepng::State* state, SortParams*,
                        file_flags* flags) {
    state->encoder.filter_strategy = LFS_FIXED_NONE;
    state->info_png.color.colortype = LCT_RGBA;
    state->encoder.auto_convert = 0;
    state->encoder.clean_alpha = 0;
    flags->force = 1;
    state->encoder.zlibsettings.btype = 0;
}
