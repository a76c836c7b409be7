// The resampler's structure (filter widths, padding, the new height and the
// cases it refuses, filters that sum to 1) and what the resize keeps:
// transparent stays transparent, opaque stays opaque, and the buffer holds
// exactly the new image. Its pixels are checked end to end against an
// independent model (test_transforms.py).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "transforms/resampler.h"
#include "transforms/resize.h"

namespace {

using Pixels = std::vector<unsigned char>;

file_flags flags_with_resize(unsigned n) {
    file_flags f{};
    f.resize = static_cast<uint16_t>(n);
    return f;
}

TEST(ResizeHeight, RoundsInProportionAndRefuses) {
    struct {
        unsigned w, h, n, expected;  // expected 0: left as it is
    } cases[] = {
        {400, 300, 200, 150},
        {300, 400, 200, 267},   // 266.67: the width becomes 200 also for a portrait
        {50, 51, 49, 50},       // 49.98
        {30, 30, 24, 24},
        {5000, 5000, 4096, 4096},
        {100, 2, 99, 0},        // 1.98 rounds to 2: not below the height
        {200, 100, 200, 0},     // not narrower
        {200, 100, 300, 0},
        {100, 100, 23, 0},      // below the smallest width
        {5000, 5000, 4097, 0},  // above the largest
        {100, 1, 24, 0},        // 0.24: one row high, narrowed to no row at all
        {10000, 1, 24, 0},
        {1000, 20, 24, 0},      // 0.48
        {1000, 21, 24, 1},      // 0.504
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resize_height(c.w, c.h, c.n), c.expected) << c.w << "x" << c.h << " to " << c.n;
    }
}

TEST(Resampler, WidthGrowsWithTheScale) {
    struct {
        double r;
        int half;
    } cases[] = {{2.0, 6}, {1.5, 5}, {3.0, 9}, {10.0 / 3.0, 10}, {1.0, 3}, {0.5, 3}, {1.0001, 4}};
    for (const auto& c : cases) {
        Resampler bank(c.r);
        EXPECT_EQ(bank.half, c.half) << c.r;
        EXPECT_EQ(bank.taps, 2 * c.half) << c.r;
    }
}

TEST(Resampler, RunsOfHalvingPadFiveOnEachSide) {
    // 400 x 300 to 200 x 150: r = 2 on both axes, 12 taps, output i at
    // source position 2i + 0.5.
    Resampler bank(2.0);
    ResampleRun run;
    bank.setupRun(&run, 400, 200, 0.5);
    EXPECT_EQ(run.pad_before, 5u);
    // The last output sits at 398.5: its taps reach 404, five past 399.
    EXPECT_EQ(run.pad_after, 5u);
    ASSERT_EQ(run.entries.size(), 200u);
    for (unsigned i = 0; i < 200; ++i) {
        // The first tap's sample is floor(pos) - 5, shifted by the padding.
        EXPECT_EQ(run.entries[i].first, 2u * i) << i;
        EXPECT_EQ(run.entries[i].filter, run.entries[0].filter) << i;  // one fraction, one filter
    }
    ResampleRun vertical;
    bank.setupRun(&vertical, 300, 150, 0.5);
    EXPECT_EQ(vertical.pad_before, 5u);
    EXPECT_EQ(vertical.pad_after, 5u);
}

TEST(Resampler, EveryTapReadsInsideTheExtendedLine) {
    const struct {
        unsigned n_src;
        int n_out;
    } cases[] = {{600, 200}, {450, 150}, {33, 24}, {1000, 24}, {25, 24}, {7001, 4096}};
    for (const auto& c : cases) {
        const double r = static_cast<double>(c.n_src) / c.n_out;
        Resampler bank(r);
        ResampleRun run;
        bank.setupRun(&run, c.n_src, c.n_out, (r - 1) * 0.5);
        const uint64_t line = uint64_t{run.pad_before} + c.n_src + run.pad_after;
        for (const auto& e : run.entries) EXPECT_LE(e.first + bank.taps, line) << c.n_src << " to " << c.n_out;
        // Not more padding than the filters need.
        EXPECT_EQ(run.entries.front().first == 0 || run.pad_before == 0, true);
        EXPECT_TRUE(run.entries.back().first + bank.taps == line || run.pad_after == 0);
    }
}

TEST(Resampler, FiltersSumToOneAndPeakAtTheNearestSample) {
    for (double r : {2.0, 1.25, 3.7, 25.0}) {
        Resampler bank(r);
        for (int k = 0; k <= 1000; k += 37) {
            const float* f = bank.getFilter(k / 1000.0);
            double sum = 0;
            int peak = 0;
            for (int t = 0; t < bank.taps; ++t) {
                sum += f[t];
                if (f[t] > f[peak]) peak = t;
            }
            EXPECT_NEAR(sum, 1.0, 1e-6) << r << " " << k;
            // Tap half - 1 is the sample at floor(pos), tap half the next one.
            EXPECT_EQ(peak, k < 500 ? bank.half - 1 : bank.half) << r << " " << k;
            // The kernel is symmetric: fraction k mirrors fraction 1000 - k.
            const float* mirror = bank.getFilter((1000 - k) / 1000.0);
            for (int t = 0; t < bank.taps; ++t) {
                EXPECT_NEAR(f[t], mirror[bank.taps - 1 - t], 1e-6) << r << " " << k << " " << t;
            }
        }
    }
}

TEST(Resampler, ExactSamplePositionGivesTheKernelsOwnWeights) {
    // At fraction 0 with r = 2, the taps sit at distances -5 .. 6 from the
    // output position; the kernel's value at 0 is its limit (pi/2)(pi/6).
    Resampler bank(2.0);
    const float* f = bank.getFilter(0.0);
    const double pi = 3.14159265358979323846;
    double raw[12], sum = 0;
    for (int t = 0; t < 12; ++t) {
        const double x = t - 5;
        raw[t] = x == 0 ? (pi / 2) * (pi / 6) : std::sin(pi * x / 2) * std::sin(pi * x / 6) / (x * x);
        sum += raw[t];
    }
    for (int t = 0; t < 12; ++t) EXPECT_NEAR(f[t], raw[t] / sum, 1e-6) << t;
    EXPECT_NEAR(f[11], 0.0f, 1e-9);  // at distance 6, the edge of the kernel
}

TEST(ResizeImage, RefusalLeavesEverythingAndClearsTheOption) {
    lodepng::State state;
    const struct {
        unsigned w, h, n;
    } cases[] = {{30, 30, 30}, {100, 2, 99}, {100, 1, 24}, {3000, 10, 24}};
    for (const auto& c : cases) {
        Pixels img(static_cast<size_t>(c.w) * c.h * 4);
        for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<unsigned char>(i * 7 % 251);
        for (size_t i = 3; i < img.size(); i += 40) img[i] = 0;  // transparent pixels keep their colour
        const Pixels before = img;
        unsigned w = c.w, h = c.h;
        file_flags f = flags_with_resize(c.n);
        resize_image(img, w, h, &state, &f);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(img, before) << c.w << "x" << c.h;
        EXPECT_EQ(f.resize, 0);
    }
}

TEST(ResizeImage, BufferHoldsExactlyTheNewImage) {
    lodepng::State state;
    state.encoder.clean_alpha = 1;
    state.encoder.filter_strategy = LFS_HISTOGRAM;
    unsigned w = 300, h = 400;
    Pixels img(static_cast<size_t>(w) * h * 4, 255);
    file_flags f = flags_with_resize(200);
    resize_image(img, w, h, &state, &f);
    EXPECT_EQ(w, 200u);
    EXPECT_EQ(h, 267u);
    EXPECT_EQ(img.size(), 200u * 267u * 4u);
    EXPECT_EQ(f.resize, 200);
    EXPECT_EQ(state.encoder.clean_alpha, 0u);
    EXPECT_EQ(state.encoder.filter_strategy, static_cast<unsigned>(LFS_FIXED_NONE));
}

// A w x h image whose pixel (x, y) is paint(x, y).
template <typename Paint>
Pixels painted(unsigned w, unsigned h, Paint paint) {
    Pixels img;
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x)
            for (unsigned char c : paint(x, y)) img.push_back(c);
    return img;
}

TEST(ResizeImage, TransparentStaysTransparentOpaqueStaysOpaque) {
    lodepng::State state;
    // Fully transparent, with colours left in it: fully transparent black.
    {
        unsigned w = 60, h = 40;
        Pixels img = painted(w, h, [](unsigned x, unsigned y) {
            return std::vector<unsigned char>{static_cast<unsigned char>(x * 4), static_cast<unsigned char>(y * 6), 90, 0};
        });
        file_flags f = flags_with_resize(25);
        resize_image(img, w, h, &state, &f);
        ASSERT_EQ(w, 25u);
        EXPECT_EQ(img, Pixels(static_cast<size_t>(w) * h * 4, 0));
    }
    // Opaque, with hard edges that ring: alpha stays 255.
    {
        unsigned w = 64, h = 64;
        Pixels img = painted(w, h, [](unsigned x, unsigned y) {
            const unsigned char v = ((x / 3) ^ (y / 5)) & 1 ? 255 : 0;
            return std::vector<unsigned char>{v, static_cast<unsigned char>(255 - v), v, 255};
        });
        file_flags f = flags_with_resize(37);
        resize_image(img, w, h, &state, &f);
        ASSERT_EQ(w, 37u);
        for (size_t i = 3; i < img.size(); i += 4) ASSERT_EQ(img[i], 255) << i / 4;
    }
    // Left half transparent, right half opaque: far from the edge each half
    // keeps its alpha.
    {
        unsigned w = 100, h = 50;
        Pixels img = painted(w, h, [](unsigned x, unsigned) {
            return std::vector<unsigned char>{200, 30, 60, static_cast<unsigned char>(x < 50 ? 0 : 255)};
        });
        file_flags f = flags_with_resize(50);
        resize_image(img, w, h, &state, &f);
        ASSERT_EQ(w, 50u);
        ASSERT_EQ(h, 25u);
        for (unsigned y = 0; y < h; ++y) {
            for (unsigned x = 0; x < 20; ++x) EXPECT_EQ(img[(y * w + x) * 4 + 3], 0) << x << "," << y;
            for (unsigned x = 30; x < 50; ++x) EXPECT_EQ(img[(y * w + x) * 4 + 3], 255) << x << "," << y;
        }
    }
}

}  // namespace
