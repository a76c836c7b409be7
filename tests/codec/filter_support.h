// Shared pieces of the filter tests: encoder settings for one strategy, a
// run of the filter stage and the types it chose, an RGBA image with
// transparent holes, libpng's reconstruction of filtered RGBA data, and the
// check of what alpha cleaning did to it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "color_mode.h"
#include "libs/data/lodepng/filter.h"
#include "libs/data/lodepng/lodepng.h"
#include "test_support.h"

namespace codec_test {

inline LodePNGEncoderSettings settings_of(unsigned strategy, unsigned clean_alpha) {
    LodePNGEncoderSettings s;
    lodepng_encoder_settings_init(&s);
    s.filter_strategy = strategy;
    s.clean_alpha = clean_alpha;
    return s;
}

inline size_t linebytes_of(unsigned w, const LodePNGColorMode& mode) {
    return (size_t(w) * lodepng_get_bpp(&mode) + 7) / 8;
}

// The filter stage's output for `in`: every line with its type byte.
inline Bytes run_filter(const Bytes& in, unsigned w, unsigned h, const LodePNGColorMode& mode,
                        const LodePNGEncoderSettings& settings, unsigned char sub_paeth = 0) {
    const size_t linebytes = linebytes_of(w, mode);
    Bytes out(h * (linebytes + 1), 0xEE);
    EXPECT_EQ(filter(out.data(), in.data(), w, h, &mode, &settings, sub_paeth), 0u)
        << "strategy " << settings.filter_strategy;
    return out;
}

// Filter types chosen for each line of `out`.
inline std::vector<unsigned> types_of(const Bytes& out, unsigned h, size_t linebytes) {
    std::vector<unsigned> types;
    for (unsigned y = 0; y < h; ++y) types.push_back(out[y * (linebytes + 1)]);
    return types;
}

// An RGBA 8 image with transparent pixels of many colours.
inline Bytes holes_image(unsigned w, unsigned h) {
    Bytes img;
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            const bool hole = (x * 3 + y * 5) % 4 == 0;
            img.insert(img.end(), {static_cast<unsigned char>(x * 40 + y), static_cast<unsigned char>(y * 30),
                                   static_cast<unsigned char>(x * y * 9 + 17),
                                   static_cast<unsigned char>(hole ? 0 : 200 + x)});
        }
    }
    return img;
}

// libpng's reconstruction of filtered RGBA data.
inline Bytes reconstruct(const Bytes& filtered, unsigned w, unsigned h, unsigned depth = 8) {
    const Reference ref = libpng_read(make_png(w, h, depth, 6, filtered));
    EXPECT_TRUE(ref.ok) << ref.error;
    return ref.rgba;
}

// Checks `out`, the filtered RGBA 8 data of `img` (w x h) with cleaning on,
// against libpng's reconstruction `back`: opaque pixels are unchanged and
// transparent ones keep alpha 0. A transparent pixel on a cleaned line (any
// type but Sub and Paeth, or any type at all with `sub_paeth`) has colour
// residuals 0; on a Sub or Paeth line without it, its colour is unchanged.
// Sets `changed` when any colour changed.
inline void check_cleaning(const Bytes& img, const Bytes& out, const Bytes& back, unsigned w, unsigned h,
                           bool sub_paeth, const std::string& what, bool* changed) {
    const size_t linebytes = size_t{w} * 4;
    const std::vector<unsigned> types = types_of(out, h, linebytes);
    *changed = false;
    for (unsigned y = 0; y < h; ++y) {
        const unsigned t = types[y];
        const bool cleans = !((t == 1 || t == 4) && !sub_paeth);
        for (unsigned x = 0; x < w; ++x) {
            const size_t i = (size_t{y} * w + x) * 4;
            if (img[i + 3] != 0) {
                ASSERT_EQ(memcmp(&img[i], &back[i], 4), 0) << what << " at " << x << "," << y;
                continue;
            }
            ASSERT_EQ(back[i + 3], 0) << what;
            const unsigned char* residual = &out[y * (linebytes + 1) + 1 + x * 4];
            if (cleans) {
                EXPECT_EQ(residual[0] | residual[1] | residual[2], 0) << what << " at " << x << "," << y << " type " << t;
            } else {
                EXPECT_EQ(memcmp(&img[i], &back[i], 3), 0) << what << ": Sub/Paeth line changed a pixel";
            }
            *changed = *changed || memcmp(&img[i], &back[i], 3) != 0;
        }
    }
}

}  // namespace codec_test
