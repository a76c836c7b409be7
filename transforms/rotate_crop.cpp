#include "transforms/rotate_crop.h"

#include <cstddef>
#include <cstring>
#include <utility>

namespace {

inline void copy_pixel(unsigned char* to, const unsigned char* from) { std::memcpy(to, from, 4); }

inline bool same_pixel(const unsigned char* a, const unsigned char* b) { return std::memcmp(a, b, 4) == 0; }

// A row is uniform when each of its pixels equals the first in all four bytes.
bool uniform_row(const std::vector<unsigned char>& rgba, unsigned w, unsigned y) {
    const unsigned char* row = &rgba[static_cast<size_t>(y) * w * 4];
    for (unsigned x = 1; x < w; ++x) {
        if (!same_pixel(row + static_cast<size_t>(x) * 4, row)) return false;
    }
    return true;
}

// The same for a column, over the full height.
bool uniform_column(const std::vector<unsigned char>& rgba, unsigned w, unsigned h, unsigned x) {
    const size_t stride = static_cast<size_t>(w) * 4;
    const unsigned char* top = &rgba[static_cast<size_t>(x) * 4];
    for (unsigned y = 1; y < h; ++y) {
        if (!same_pixel(top + y * stride, top)) return false;
    }
    return true;
}

}  // namespace

void rotate_image(std::vector<unsigned char>& rgba, unsigned& w, unsigned& h, lodepng::State* state,
                  file_flags* opts) {
    const size_t n = static_cast<size_t>(w) * h;
    state->encoder.clean_alpha = 0;
    if (rgba.size() / 4 < n) return;

    if (opts->rotate == 2) {
        // A half turn reverses the pixel order.
        unsigned char tmp[4];
        for (size_t i = 0, j = n - 1; n > 1 && i < n / 2; ++i, --j) {
            copy_pixel(tmp, &rgba[i * 4]);
            copy_pixel(&rgba[i * 4], &rgba[j * 4]);
            copy_pixel(&rgba[j * 4], tmp);
        }
        return;
    }
    if (opts->rotate != 1 && opts->rotate != 3) return;

    // A quarter turn into a new image h wide: clockwise, source (x, y) goes
    // to (h - 1 - y, x); counter-clockwise, to (y, w - 1 - x).
    std::vector<unsigned char> turned(n * 4);
    const bool clockwise = opts->rotate == 1;
    for (size_t y = 0; y < h; ++y) {
        const unsigned char* src = &rgba[y * w * 4];
        for (size_t x = 0; x < w; ++x) {
            const size_t to = clockwise ? x * h + (h - 1 - y) : (w - 1 - x) * h + y;
            copy_pixel(&turned[to * 4], src + x * 4);
        }
    }
    rgba.swap(turned);
    std::swap(w, h);
}

void auto_crop(std::vector<unsigned char>& rgba, unsigned& w, unsigned& h, lodepng::State*, file_flags*) {
    if (w == 0 || h == 0 || rgba.size() / 4 / w < h) return;

    // Every row counts as uniform in an image one pixel wide, every column
    // in an image one pixel high.
    unsigned top = 0;
    while (top < h && uniform_row(rgba, w, top)) ++top;
    unsigned bottom = h;
    while (bottom > top && uniform_row(rgba, w, bottom - 1)) --bottom;
    unsigned left = 0;
    while (left < w && uniform_column(rgba, w, h, left)) ++left;
    unsigned right = w;
    while (right > left && uniform_column(rgba, w, h, right - 1)) --right;

    // Nothing left (one colour, stripes, a single row or column): a PNG
    // cannot hold an empty image, so the image stays whole.
    if (bottom == top || right == left) return;
    if (top == 0 && bottom == h && left == 0 && right == w) return;

    const unsigned new_w = right - left, new_h = bottom - top;
    std::vector<unsigned char> cropped(static_cast<size_t>(new_w) * new_h * 4);
    for (unsigned y = 0; y < new_h; ++y) {
        const unsigned char* from = &rgba[(static_cast<size_t>(top + y) * w + left) * 4];
        std::memcpy(&cropped[static_cast<size_t>(y) * new_w * 4], from, static_cast<size_t>(new_w) * 4);
    }
    rgba.swap(cropped);
    w = new_w;
    h = new_h;
}
