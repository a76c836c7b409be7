/*
 * Gives fully transparent pixels of a packed RGBA buffer colours taken from their neighbours or
 * from PNG predictors, and flattens partly transparent pixels onto a backdrop. Two templates do
 * the shared work: carry_rows runs a forward and a backward pass per row with one colour carried
 * from row to row, and predict_transparent visits pixels in raster order. Every entry point with w
 * and h first checks that the buffer holds w x h pixels and otherwise leaves it untouched;
 * clear_transparent_colours goes by the vector's length and flatten_onto by n.
 */
#include "core/pixel_fills.h"

#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace {

// Byte offset of pixel (x, y); the image is at most 2^32 - 1 pixels wide and
// high, so the product is taken in 64 bits.
inline size_t at(unsigned x, unsigned y, unsigned w) { return (static_cast<size_t>(y) * w + x) * 4; }

inline bool image_fits(const std::vector<unsigned char>& rgba, unsigned w, unsigned h) {
    // Dividing instead of multiplying keeps w x h x 4 from overflowing: a 48-byte buffer with w =
    // 4 gives 48 / 4 / 4 = 3, so any h up to 3 passes. Rejecting 0 also keeps w - 1 in carry_rows
    // from wrapping.
    return w != 0 && h != 0 && rgba.size() / 4 / w >= h;
}

// The carried row fill shared by the two row fills: `takes_carry` decides
// which pixels receive the carry.
template <typename TakesCarry>
void carry_rows(std::vector<unsigned char>& rgba, unsigned w, unsigned h, TakesCarry takes_carry) {
    if (!image_fits(rgba, w, h)) return;
    unsigned char carry[3] = {0, 0, 0};
    auto visit = [&](unsigned char* p) {
        if (takes_carry(p)) {
            p[0] = carry[0];
            p[1] = carry[1];
            p[2] = carry[2];
        } else {
            carry[0] = p[0];
            carry[1] = p[1];
            carry[2] = p[2];
        }
    };
    for (unsigned y = 0; y < h; ++y) {
        unsigned char* row = &rgba[at(0, y, w)];
        for (unsigned x = 0; x < w; ++x) visit(row + static_cast<size_t>(x) * 4);
        // The backward pass starts at w - 2 because the last pixel was just visited; with w = 1
        // its body never runs.
        for (unsigned x = w - 1; x-- > 0;) visit(row + static_cast<size_t>(x) * 4);
    }
}

inline void copy_rgb(unsigned char* to, const unsigned char* from) {
    to[0] = from[0];
    to[1] = from[1];
    to[2] = from[2];
}

inline unsigned rgb_sum(const unsigned char* p) { return unsigned{p[0]} + p[1] + p[2]; }

inline unsigned char paeth(int left, int above, int upper_left) {
    const int base = left + above - upper_left;
    const int pa = std::abs(base - left);
    const int pb = std::abs(base - above);
    const int pc = std::abs(base - upper_left);
    // Worked tie: left 10, above 20, upper_left 15 gives base 15, pa 5, pb 5, pc 0, so the result
    // is upper_left, 15.
    if (pa <= pb && pa <= pc) return static_cast<unsigned char>(left);
    if (pb <= pc) return static_cast<unsigned char>(above);
    return static_cast<unsigned char>(upper_left);
}

// Raster-order predictor fill: `predict`(left, above, upper_left) per channel.
template <typename Predict>
void predict_transparent(std::vector<unsigned char>& rgba, unsigned w, unsigned h, Predict predict) {
    if (!image_fits(rgba, w, h)) return;
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            unsigned char* p = &rgba[at(x, y, w)];
            if (p[3] != 0) continue;
            for (int c = 0; c < 3; ++c) {
                // p[c - 4] is the same channel of the left pixel, which raster order has already
                // filled.
                const int left = x > 0 ? p[c - 4] : 0;
                const int above = y > 0 ? rgba[at(x, y - 1, w) + c] : 0;
                const int upper_left = x > 0 && y > 0 ? rgba[at(x - 1, y - 1, w) + c] : 0;
                p[c] = predict(left, above, upper_left);
            }
        }
    }
}

}  // namespace

void clear_transparent_colours(std::vector<unsigned char>& rgba) {
    for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
        // i + 3 < size stops before a trailing partial pixel, so a buffer whose length is not a
        // multiple of 4 is read only in whole pixels.
        if (rgba[i + 3] == 0) rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
    }
}

void fill_transparent_rows(std::vector<unsigned char>& rgba, unsigned w, unsigned h) {
    carry_rows(rgba, w, h, [](const unsigned char* p) { return p[3] == 0; });
}

void fill_cleared_rows_and_columns(std::vector<unsigned char>& rgba, unsigned w, unsigned h) {
    carry_rows(rgba, w, h, [](const unsigned char* p) { return (p[0] | p[1] | p[2] | p[3]) == 0; });
    // carry_rows returns silently on a bad size, so the check is repeated before the column step.
    if (!image_fits(rgba, w, h) || h < 2) return;
    for (unsigned x = 0; x < w; ++x) {
        for (unsigned y = 1; y < h; ++y) {
            unsigned char* p = &rgba[at(x, y, w)];
            const unsigned char* above = &rgba[at(x, y - 1, w)];
            if (p[3] == 0 && rgb_sum(p) <= rgb_sum(above)) copy_rgb(p, above);
        }
        // The upward pass starts at row h - 2, since the last row has no pixel below.
        for (unsigned y = h - 1; y-- > 0;) {
            unsigned char* p = &rgba[at(x, y, w)];
            const unsigned char* below = &rgba[at(x, y + 1, w)];
            if (p[3] == 0 && rgb_sum(p) <= rgb_sum(below)) copy_rgb(p, below);
        }
    }
}

void fill_transparent_columns(std::vector<unsigned char>& rgba, unsigned w, unsigned h) {
    if (!image_fits(rgba, w, h)) return;
    for (unsigned x = 0; x < w; ++x) {
        unsigned char* p = &rgba[at(x, 0, w)];
        // The first row has no pixel above, so its transparent pixels are zeroed before the
        // downward pass copies from it.
        if (p[3] == 0) p[0] = p[1] = p[2] = 0;
    }
    if (h < 2) return;
    for (unsigned x = 0; x < w; ++x) {
        for (unsigned y = 1; y < h; ++y) {
            unsigned char* p = &rgba[at(x, y, w)];
            if (p[3] == 0) copy_rgb(p, &rgba[at(x, y - 1, w)]);
        }
        for (unsigned y = h - 1; y-- > 0;) {
            unsigned char* p = &rgba[at(x, y, w)];
            if (p[3] == 0) copy_rgb(p, &rgba[at(x, y + 1, w)]);
        }
    }
}

void fill_transparent_average(std::vector<unsigned char>& rgba, unsigned w, unsigned h) {
    predict_transparent(rgba, w, h,
                        [](int left, int above, int) { return static_cast<unsigned char>((left + above) >> 1); });
}

void fill_transparent_paeth(std::vector<unsigned char>& rgba, unsigned w, unsigned h) {
    predict_transparent(rgba, w, h, paeth);
}

unsigned char blend_channel(unsigned char c, unsigned char alpha, unsigned char backdrop) {
    // Integer division floors the percentage: alpha 64 gives p = 6400 / 255 = 25, so c = 200 over
    // backdrop 0 gives 5000 and then 50.
    const int p = alpha * 100 / 255;
    const float mixed = std::roundf(static_cast<float>(c * p + backdrop * (100 - p)));
    return static_cast<unsigned char>(std::roundf(mixed / 100.0f));
}

void flatten_onto(std::vector<unsigned char>& rgba, size_t n, const uint8_t backdrop[3]) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char* p = &rgba[i * 4];
        const unsigned char alpha = p[3];
        if (alpha == 255) continue;
        // Alpha 0 takes the backdrop directly instead of going through blend_channel, which would
        // also give the backdrop since p is 0.
        for (int c = 0; c < 3; ++c) p[c] = alpha == 0 ? backdrop[c] : blend_channel(p[c], alpha, backdrop[c]);
        p[3] = 255;
    }
}
