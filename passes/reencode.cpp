#include "passes/reencode.h"

#include <cstdint>

#include "platform/failure_reason.h"

void reflate_setup(std::vector<unsigned char>&, const std::vector<unsigned char>& input,
                   std::vector<unsigned char>&, std::vector<unsigned char>& filter_types, unsigned,
                   unsigned h, lodepng::State* state, SortParams*, file_flags* flags) {
    // The colour mode the decode left in info_png is written as it is, and
    // fully transparent pixels keep their colour.
    state->encoder.auto_convert = 0;
    state->encoder.clean_alpha = 0;

    filter_types.clear();
    if (lodepng::getFilterTypes(filter_types, input, h) != 0 || filter_types.size() < h) {
        // The input decoded, so its filter types can be missing only for
        // lack of memory: without them the re-encode would not keep each
        // line's filter, so the file fails. An empty list must never be
        // read as one.
        filter_types.clear();
        platform::note_failure("out of memory for its line filters");
        flags->status = 1;
        return;
    }
    state->encoder.filter_strategy = LFS_PREDEFINED;
    state->encoder.predefined_filters = filter_types.data();
}

bool palette_indices_fit(const std::vector<unsigned char>& image, unsigned w, unsigned h,
                         const LodePNGColorMode& mode) {
    if (mode.colortype != LCT_PALETTE) return true;
    // Indices are packed without padding between lines, high bits first.
    const uint64_t bits = uint64_t{w} * h * mode.bitdepth;
    if (mode.bitdepth > 8 || (bits + 7) / 8 > image.size()) return false;
    return lodepng_palette_indices_fit(image.data(), w, h, &mode) != 0;
}

void reset_optimization(std::vector<unsigned char>&, unsigned, unsigned, lodepng::State* state, SortParams*,
                        file_flags* flags) {
    state->encoder.filter_strategy = LFS_FIXED_NONE;
    state->info_png.color.colortype = LCT_RGBA;
    // RGBA has 8 or 16 bits per sample; a 1, 2 or 4-bit input gets 8.
    if (state->info_png.color.bitdepth < 8) state->info_png.color.bitdepth = 8;
    state->encoder.auto_convert = 0;
    state->encoder.clean_alpha = 0;
    flags->force = 1;
    state->encoder.zlibsettings.btype = 0;
}
