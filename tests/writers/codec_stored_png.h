// The codec's own PNG of 8-bit RGBA pixels with filter type 0 and stored
// blocks: the file the SVGZ reader builds for the same pixels without the
// encoder. The reader's tests and its fuzz target compare the two.
#pragma once

#include <vector>

#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

namespace svgz_test {

// The encoder's result code; `png` holds the file when it is 0.
inline unsigned codec_stored_rgba_png(const std::vector<unsigned char>& rgba, unsigned w, unsigned h,
                                      std::vector<unsigned char>* png) {
    lodepng::State state;
    state.info_png.color.colortype = LCT_RGBA;
    state.info_png.color.bitdepth = 8;
    state.encoder.auto_convert = 0;
    state.encoder.filter_strategy = LFS_FIXED_NONE;
    state.encoder.zlibsettings.btype = 0;
    state.encoder.zlibsettings.custom_deflate = nullptr;
    png->clear();
    return lodepng::encode(*png, rgba, w, h, state, SortParams());
}

}  // namespace svgz_test
