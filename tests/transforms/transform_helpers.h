// Small images and options records for the transform tests.
#pragma once

#include <array>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/flags.h"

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

}  // namespace transform_test
