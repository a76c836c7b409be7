// A colour mode of the codec's records, for the codec tests.
#pragma once

#include "libs/data/lodepng/lodepng.h"

namespace codec_test {

inline LodePNGColorMode mode_of(unsigned colortype, unsigned bitdepth) {
    LodePNGColorMode m;
    lodepng_color_mode_init(&m);
    m.colortype = colortype;
    m.bitdepth = bitdepth;
    return m;
}

}  // namespace codec_test
