#include "transforms/error_diffusion.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace {

// The four channel errors of one pixel, scaled by 256, as one 32-bit
// vector so that the ten-tap sum runs on all four channels at once.
typedef int32_t channel_errors __attribute__((vector_size(16)));

// Two zero entries on either side of a row of errors, so the taps at
// x - 2 .. x + 2 never leave the buffer.
constexpr size_t margin = 2;

// Integer division rounding halves away from zero.
inline int32_t divide_rounded(int32_t e, int32_t by) { return e >= 0 ? (e + by / 2) / by : (e - by / 2) / by; }

}  // namespace

unsigned diffusion_step(unsigned n, unsigned largest) {
    const unsigned step = n >= 100 ? 2 : 2 + (100 - n) / 5;
    return std::min(step, largest);
}

void diffuse_errors(std::vector<unsigned char>& rgba, unsigned w, unsigned h, unsigned step, bool predict_average) {
    if (w == 0 || h == 0 || step == 0 || rgba.size() / 4 / w < h) return;
    const size_t row_entries = static_cast<size_t>(w) + 2 * margin;
    // Three rows serve the whole image: this row, the one above and the one
    // above that, rotated after each row. The margins are never written.
    std::vector<channel_errors> rows(3 * row_entries, channel_errors{0, 0, 0, 0});
    channel_errors* e0 = &rows[margin];
    channel_errors* e1 = &rows[row_entries + margin];
    channel_errors* e2 = &rows[2 * row_entries + margin];
    const int32_t half_step = static_cast<int32_t>(step / 2);
    const int32_t istep = static_cast<int32_t>(step);

    for (unsigned y = 0; y < h; ++y) {
        unsigned char* row = &rgba[static_cast<size_t>(y) * w * 4];
        const unsigned char* above = y > 0 ? row - static_cast<size_t>(w) * 4 : nullptr;
        for (unsigned x = 0; x < w; ++x) {
            // Sierra weights, 32 in all: 2 3 2 on the row two above, 2 4 5 4 2
            // on the row above, 3 5 for the two pixels to the left.
            const ptrdiff_t i = x;
            const channel_errors e = 2 * e2[i - 1] + 3 * e2[i] + 2 * e2[i + 1] + 2 * e1[i - 2] + 4 * e1[i - 1] +
                                     5 * e1[i] + 4 * e1[i + 1] + 2 * e1[i + 2] + 3 * e0[i - 2] + 5 * e0[i - 1];
            unsigned char* p = row + static_cast<size_t>(x) * 4;
            channel_errors out = {0, 0, 0, 0};
            for (int c = 0; c < 4; ++c) {
                const int32_t v = p[c];
                if (v == 0 || v == 255) continue;
                const int32_t carried = divide_rounded(e[c], 8) / 256;
                int32_t prediction = 0;
                if (predict_average) {
                    const int32_t left = x > 0 ? p[c - 4] : 0;
                    const int32_t up = above ? above[static_cast<size_t>(x) * 4 + c] : 0;
                    prediction = (up + left) >> 1;
                }
                const int32_t target = carried + v - prediction;
                int32_t rounded;
                if (c < 3) {
                    const int32_t t = target + half_step;
                    rounded = t - t % istep;
                } else {
                    const int32_t t = target + 1;
                    rounded = t - t % 2;
                }
                const int32_t value = rounded + prediction;
                if (value < 0 || value > 255) continue;
                p[c] = static_cast<unsigned char>(value);
                out[c] = (v - value) * 256;
            }
            e0[i] = out;
        }
        channel_errors* reused = e2;
        e2 = e1;
        e1 = e0;
        e0 = reused;
    }
}
