// Small images and options records for the transform tests, and the checks
// that the two palette makers share.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <set>
#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

namespace transform_test {

using Image = std::vector<unsigned char>;
using Pixel = std::array<int, 4>;

// A pixel list to a packed RGBA buffer.
inline Image pixels(std::initializer_list<Pixel> list) {
    Image out;
    for (const Pixel& p : list)
        for (int c : p) out.push_back(static_cast<unsigned char>(c));
    return out;
}

inline Pixel px(const Image& img, size_t i) {
    return {img[i * 4], img[i * 4 + 1], img[i * 4 + 2], img[i * 4 + 3]};
}

// The options of a run without any option word, as a file's copy: every
// "not given" field 255, the transform colour white, the image facts of a
// fresh file (no alpha seen, single alpha and grey until a scan says not).
inline file_flags default_flags() {
    file_flags f;
    std::memset(&f, 0, sizeof f);
    f.rgb[0] = f.rgb[1] = f.rgb[2] = 255;
    f.scan_after_decode = 1;
    f.zero_transparent = 1;
    f.single_alpha = 1;
    f.is_gray = 1;
    f.colortype = f.filter = f.bitdepth = f.psorting = f.psub = 255;
    f.apremul = f.grayscale = f.graycolor = 255;
    return f;
}

// A palette maker: "-palette=" or "-spalette=".
using palette_maker = void (*)(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state,
                               SortParams* sort, file_flags* opts);

// An image with a side of 0 is left alone, and so are the encoder and sort
// records the maker would otherwise reset.
inline void expect_empty_image_left_alone(palette_maker convert, file_flags f) {
    for (const auto& [w, h] : {std::array<unsigned, 2>{0, 7}, std::array<unsigned, 2>{7, 0}}) {
        Image img = {1, 2, 3, 4};
        lodepng::State state;
        state.encoder.clean_alpha = 1;
        SortParams sort;
        sort.method = 5;
        convert(img, w, h, &state, &sort, &f);
        EXPECT_EQ(img, (Image{1, 2, 3, 4})) << w << " x " << h;
        EXPECT_EQ(state.encoder.clean_alpha, 1u) << w << " x " << h;
        EXPECT_EQ(sort.method, 5u) << w << " x " << h;
    }
}

// After a palette maker with "-palpha": every alpha is that of `start` and
// fully transparent pixels are black. Returns the colours of the other
// pixels (0xRRGGBB).
inline std::set<uint32_t> palpha_visible_colours(const Image& start, const Image& img) {
    std::set<uint32_t> colours;
    EXPECT_EQ(img.size(), start.size());
    for (size_t i = 0; i < img.size() && i < start.size(); i += 4) {
        if (img[i + 3] != start[i + 3]) {
            ADD_FAILURE() << "alpha of pixel " << i / 4 << " changed";
            break;
        }
        if (img[i + 3] != 0) {
            colours.insert((uint32_t{img[i]} << 16) | (img[i + 1] << 8) | img[i + 2]);
        } else if ((img[i] | img[i + 1] | img[i + 2]) != 0) {
            ADD_FAILURE() << "transparent pixel " << i / 4 << " not black";
            break;
        }
    }
    return colours;
}

}  // namespace transform_test
