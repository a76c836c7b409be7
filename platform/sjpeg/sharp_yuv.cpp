/*
 * Computes sharp 4:2:0 planes. It starts from per-pixel luma and block-averaged chroma, then runs
 * four rounds that rebuild every pixel as a decoder's triangle upsampling and clipping would. Each
 * round moves luma per pixel at once and chroma per block at the round's end, by the weighted mean
 * of the errors. Finally it rounds the floats to bytes and pads the planes to whole 16 x 16 MCUs.
 */
#include "platform/sjpeg/sharp_yuv.h"

#include <algorithm>
#include <cmath>

namespace {

// Full-range BT.601, as JPEG's YCbCr; chroma centred on 0 here.
inline float luma(float r, float g, float b) { return 0.299f * r + 0.587f * g + 0.114f * b; }
inline float blue_diff(float r, float g, float b) { return -0.168736f * r - 0.331264f * g + 0.5f * b; }
inline float red_diff(float r, float g, float b) { return 0.5f * r - 0.418688f * g - 0.081312f * b; }

inline float clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }

// Rounds to nearest, then clamps: 255.6 gives 255, and -0.4 gives 0.
inline unsigned char to_byte(float v) { return static_cast<unsigned char>(clampf(std::lround(v), 0.f, 255.f)); }

constexpr int kRounds = 4;

}  // namespace

void make_sharp_yuv(const uint8_t* rgb, unsigned W, unsigned H, size_t stride, sharp_yuv_planes* out) {
    const size_t w = W, h = H;
    // Rounded up, so an odd edge gets a half block: width 5 gives 3 chroma columns, the last
    // covering only column 4.
    const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;  // chroma samples that cover the image
    std::vector<float> Y(w * h), U(cw * ch, 0.f), V(cw * ch, 0.f);

    // Plain start: luma per pixel, chroma averaged over each block's pixels.
    std::vector<float> weight(cw * ch, 0.f);
    for (size_t y = 0; y < h; ++y) {
        const uint8_t* row = rgb + y * stride;
        for (size_t x = 0; x < w; ++x) {
            const float r = row[3 * x], g = row[3 * x + 1], b = row[3 * x + 2];
            Y[y * w + x] = luma(r, g, b);
            const size_t j = (y / 2) * cw + x / 2;
            U[j] += blue_diff(r, g, b);
            V[j] += red_diff(r, g, b);
            weight[j] += 1.f;
        }
    }
    // Dividing by the pixel count rather than 4 gives an edge block of one or two pixels their
    // true mean. Every block covers at least one pixel, so weight is never zero.
    for (size_t j = 0; j < cw * ch; ++j) {
        U[j] /= weight[j];
        V[j] /= weight[j];
    }

    // Refinement rounds against the decoder's reconstruction. Pixel (x, y)
    // of the upsampled chroma mixes its own sample (9/16), the horizontal and
    // vertical neighbours on its side (3/16 each) and the diagonal one
    // (1/16); the edge samples stand in for missing neighbours.
    std::vector<float> du(cw * ch), dv(cw * ch), dw(cw * ch);
    for (int round = 0; round < kRounds; ++round) {
        std::fill(du.begin(), du.end(), 0.f);
        std::fill(dv.begin(), dv.end(), 0.f);
        std::fill(dw.begin(), dw.end(), 0.f);
        for (size_t y = 0; y < h; ++y) {
            const size_t cy = y / 2;
            // The vertical neighbour lies on the pixel's side, clamped to the edge: odd rows use
            // the next chroma row, even rows the previous one. With ch = 3, row 0 uses rows 0 and
            // 0, row 1 uses 0 and 1, and row 5 uses 2 and 2.
            const size_t ny = (y & 1) ? std::min(cy + 1, ch - 1) : (cy > 0 ? cy - 1 : 0);
            const uint8_t* row = rgb + y * stride;
            for (size_t x = 0; x < w; ++x) {
                const size_t cx = x / 2;
                const size_t nx = (x & 1) ? std::min(cx + 1, cw - 1) : (cx > 0 ? cx - 1 : 0);
                // The order is own, horizontal, vertical, diagonal, matching tap_weight.
                const size_t taps[4] = {cy * cw + cx, cy * cw + nx, ny * cw + cx, ny * cw + nx};
                static const float tap_weight[4] = {9.f / 16, 3.f / 16, 3.f / 16, 1.f / 16};
                float u = 0.f, v = 0.f;
                for (int t = 0; t < 4; ++t) {
                    u += tap_weight[t] * U[taps[t]];
                    v += tap_weight[t] * V[taps[t]];
                }
                float& l = Y[y * w + x];
                // The inverse of the forward transform, clipped to 0..255 as a decoder's output
                // would be.
                const float r = clampf(l + 1.402f * v, 0.f, 255.f);
                const float g = clampf(l - 0.344136f * u - 0.714136f * v, 0.f, 255.f);
                const float b = clampf(l + 1.772f * u, 0.f, 255.f);
                const float er = row[3 * x] - r, eg = row[3 * x + 1] - g, eb = row[3 * x + 2] - b;
                // Luma takes its correction at once, so the next round starts from it. Chroma
                // corrections are only summed here and applied after the whole image, since each
                // sample serves several pixels.
                l = clampf(l + luma(er, eg, eb), 0.f, 255.f);
                const float eu = blue_diff(er, eg, eb), ev = red_diff(er, eg, eb);
                for (int t = 0; t < 4; ++t) {
                    du[taps[t]] += tap_weight[t] * eu;
                    dv[taps[t]] += tap_weight[t] * ev;
                    // dw sums the weight each sample received, so the division below yields the
                    // filter-weighted mean error. Each sample gets at least 9/16 from its own
                    // pixels, so dw is never zero.
                    dw[taps[t]] += tap_weight[t];
                }
            }
        }
        for (size_t j = 0; j < cw * ch; ++j) {
            // Kept within -128..127 so that adding 128 later still fits a byte.
            U[j] = clampf(U[j] + du[j] / dw[j], -128.f, 127.f);
            V[j] = clampf(V[j] + dv[j] / dw[j], -128.f, 127.f);
        }
    }

    // Bytes, padded to whole MCUs by repeating the last sample and row.
    const size_t pw = (w + 15) / 16 * 16, ph = (h + 15) / 16 * 16;
    const size_t sizes[3][2] = {{pw, ph}, {pw / 2, ph / 2}, {pw / 2, ph / 2}};
    for (int c = 0; c < 3; ++c) {
        out->stride[c] = sizes[c][0];
        out->rows[c] = sizes[c][1];
        out->plane[c].assign(sizes[c][0] * sizes[c][1], 0);
    }
    auto fill = [](std::vector<unsigned char>& plane, size_t pstride, size_t prows, const std::vector<float>& src,
                   size_t sw, size_t sh, float offset) {
        for (size_t y = 0; y < prows; ++y) {
            // Rows past the source repeat its last row, and the column index below repeats its
            // last sample.
            const float* srow = &src[std::min(y, sh - 1) * sw];
            unsigned char* drow = &plane[y * pstride];
            for (size_t x = 0; x < pstride; ++x) drow[x] = to_byte(srow[std::min(x, sw - 1)] + offset);
        }
    };
    fill(out->plane[0], out->stride[0], out->rows[0], Y, w, h, 0.f);
    // The offset of 128 moves chroma from being centred on 0 to JPEG's byte range.
    fill(out->plane[1], out->stride[1], out->rows[1], U, cw, ch, 128.f);
    fill(out->plane[2], out->stride[2], out->rows[2], V, cw, ch, 128.f);
}
