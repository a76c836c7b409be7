#include "transforms/resize.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "core/pixel_fills.h"
#include "transforms/resampler.h"

namespace {

// One output row of the vertical pass: for every source column, the taps of
// `e` over the column's samples (edge rows repeated), in single precision,
// the even taps and the odd taps summed apart and added at the end. Written
// as whole-row sweeps per tap, which keeps each output's order of additions
// and lets the compiler use SIMD across the row.
void vertical_row(const unsigned char* __restrict src, unsigned w, unsigned h, const ResampleRun& run,
                  const ResampleRun::Entry& e, int taps, float* __restrict even, float* __restrict odd,
                  float* __restrict out) {
    const size_t line = static_cast<size_t>(w) * 4;
    std::fill(even, even + line, 0.0f);
    std::fill(odd, odd + line, 0.0f);
    for (int t = 0; t < taps; ++t) {
        const float weight = e.filter[t];
        if (weight == 0.0f) continue;  // adds exactly nothing
        const uint64_t ext = e.first + static_cast<uint64_t>(t);
        const uint64_t y = ext < run.pad_before ? 0 : std::min<uint64_t>(ext - run.pad_before, h - 1);
        const unsigned char* __restrict row = src + y * line;
        float* __restrict acc = (t & 1) ? odd : even;
        for (size_t i = 0; i < line; ++i) acc[i] += static_cast<float>(row[i]) * weight;
    }
    for (size_t i = 0; i < line; ++i) out[i] = odd[i] + even[i];
}

// One output row of the horizontal pass over an extended float line (the
// pads already hold copies of the edge pixels): the same sums per channel,
// then clamped to 0..255 and rounded to nearest, ties to even.
void horizontal_row(const float* __restrict line, const ResampleRun& run, int taps, unsigned char* __restrict out) {
    for (size_t i = 0; i < run.entries.size(); ++i) {
        const ResampleRun::Entry& e = run.entries[i];
        const float* __restrict p = line + e.first * 4;
        float even[4] = {0, 0, 0, 0}, odd[4] = {0, 0, 0, 0};
        for (int t = 0; t < taps; t += 2) {
            for (int c = 0; c < 4; ++c) even[c] += p[t * 4 + c] * e.filter[t];
        }
        for (int t = 1; t < taps; t += 2) {
            for (int c = 0; c < 4; ++c) odd[c] += p[t * 4 + c] * e.filter[t];
        }
        for (int c = 0; c < 4; ++c) {
            const float v = std::clamp(odd[c] + even[c], 0.0f, 255.0f);
            out[i * 4 + c] = static_cast<unsigned char>(std::nearbyint(v));
        }
    }
}

}  // namespace

void resize_image(std::vector<unsigned char>& rgba, unsigned& w, unsigned& h, lodepng::State* state,
                  file_flags* opts) {
    const unsigned n = opts->resize;
    const unsigned new_h = resize_height(w, h, n);
    if (new_h == 0 || rgba.size() / 4 / w < h) {
        opts->resize = 0;  // nothing done
        return;
    }

    // The four channels are filtered apart, without premultiplication, so a
    // fully transparent pixel must not carry a colour of its own into the
    // visible edge beside it: it takes the colour of visible neighbours.
    clear_transparent_colours(rgba);
    fill_cleared_rows_and_columns(rgba, w, h);

    // Output sample i of an axis sits at source position i x r + (r - 1) / 2.
    const double rx = static_cast<double>(w) / n;
    const double ry = static_cast<double>(h) / new_h;
    Resampler vertical_bank(ry);
    std::optional<Resampler> own_horizontal_bank;
    if (rx != ry) own_horizontal_bank.emplace(rx);
    Resampler& horizontal_bank = own_horizontal_bank ? *own_horizontal_bank : vertical_bank;
    ResampleRun vertical, horizontal;
    vertical_bank.setupRun(&vertical, h, static_cast<int>(new_h), (ry - 1) * 0.5);
    horizontal_bank.setupRun(&horizontal, w, static_cast<int>(n), (rx - 1) * 0.5);

    // Vertical pass first, one output row at a time, straight into the
    // middle of an extended line for the horizontal pass.
    const size_t row_floats = static_cast<size_t>(w) * 4;
    const size_t line_pixels = static_cast<size_t>(horizontal.pad_before) + w + horizontal.pad_after;
    std::vector<float> even(row_floats), odd(row_floats), line(line_pixels * 4);
    std::vector<unsigned char> resized(static_cast<size_t>(n) * new_h * 4);
    float* const middle = line.data() + static_cast<size_t>(horizontal.pad_before) * 4;
    for (unsigned y = 0; y < new_h; ++y) {
        vertical_row(rgba.data(), w, h, vertical, vertical.entries[y], vertical_bank.taps, even.data(), odd.data(),
                     middle);
        for (size_t i = 0; i < horizontal.pad_before; ++i) std::copy(middle, middle + 4, line.data() + i * 4);
        const float* last = middle + row_floats - 4;
        for (size_t i = 0; i < horizontal.pad_after; ++i) std::copy(last, last + 4, middle + row_floats + i * 4);
        horizontal_row(line.data(), horizontal, horizontal_bank.taps, &resized[static_cast<size_t>(y) * n * 4]);
    }

    // The filter's negative lobes leave faint colour in nearly transparent
    // pixels at edges; a barely visible coloured pixel is cleared. Grey ones
    // (R equal to G) are kept.
    for (size_t i = 0; i < resized.size(); i += 4) {
        unsigned char* p = &resized[i];
        if (p[3] <= 5 && p[0] != p[1]) p[0] = p[1] = p[2] = p[3] = 0;
    }

    rgba.swap(resized);  // the buffer holds exactly the new image
    w = n;
    h = new_h;
    state->encoder.clean_alpha = 0;
    state->encoder.filter_strategy = LFS_FIXED_NONE;
}
