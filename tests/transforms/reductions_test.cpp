// Posterize, the predictive filter and the quantizer: level and step
// tables, first-pixel roundings, the error carried to the next pixel, and
// the encoder settings each leaves.
#include <gtest/gtest.h>

#include <vector>

#include "libs/data/lodepng/lodepng.h"
#include "tests/transforms/transform_helpers.h"
#include "transforms/error_diffusion.h"
#include "transforms/posterize.h"
#include "transforms/predicter.h"
#include "transforms/quantizer.h"

namespace {

using namespace transform_test;

enum class tool { posterize, predicter, quantizer };

// Runs one tool with option value n on a w x h image; returns the flags
// afterwards.
file_flags apply(tool t, unsigned n, Image& img, unsigned w, unsigned h, lodepng::State& state,
                 uint8_t single_alpha = 0) {
    file_flags f = default_flags();
    f.single_alpha = single_alpha;
    switch (t) {
    case tool::posterize:
        f.posterize = static_cast<uint8_t>(n);
        posterize(img, w, h, &state, &f);
        break;
    case tool::predicter:
        f.predicter = static_cast<uint8_t>(n);
        predictor_filter(img, w, h, &state, &f);
        break;
    case tool::quantizer:
        f.quantizer = static_cast<uint8_t>(n);
        quantize_colors(img, w, h, &state, &f);
        break;
    }
    return f;
}

// The grey values of a one-row opaque grey image after the tool.
std::vector<int> greys(tool t, unsigned n, const std::vector<int>& values) {
    Image img;
    for (int v : values)
        for (int c : {v, v, v, 255}) img.push_back(static_cast<unsigned char>(c));
    lodepng::State state;
    apply(t, n, img, static_cast<unsigned>(values.size()), 1, state);
    std::vector<int> out;
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(img[i * 4], img[i * 4 + 1]);
        EXPECT_EQ(img[i * 4], img[i * 4 + 2]);
        EXPECT_EQ(img[i * 4 + 3], 255);
        out.push_back(img[i * 4]);
    }
    return out;
}

TEST(Posterize, LevelsAtTen) {
    Image img = pixels({{100, 128, 200, 77}, {254, 255, 0, 0}});
    lodepng::State state;
    const file_flags f = apply(tool::posterize, 10, img, 2, 1, state);
    EXPECT_EQ(f.posterize, 40);  // clamped and written back
    EXPECT_EQ(px(img, 0), (Pixel{98, 130, 202, 77}));
    EXPECT_EQ(px(img, 1), (Pixel{255, 255, 0, 0}));
    EXPECT_EQ(state.encoder.clean_alpha, 0u);
    EXPECT_EQ(state.encoder.filter_strategy, unsigned{LFS_HISTOGRAM});
}

TEST(Posterize, TopLevelTruncatesTo254AtSomeLevelCounts) {
    for (unsigned levels : {42u, 57u, 64u, 83u, 92u}) EXPECT_EQ(greys(tool::posterize, levels, {255})[0], 254) << levels;
    for (unsigned levels : {40u, 41u, 50u, 63u, 65u, 99u}) EXPECT_EQ(greys(tool::posterize, levels, {255})[0], 255) << levels;
}

TEST(Posterize, ClampWrittenBackOnlyWhenItChanges) {
    struct Case {
        unsigned given, kept;
    };
    for (const Case& k : {Case{1, 40}, Case{39, 40}, Case{40, 40}, Case{64, 64}, Case{99, 99}, Case{100, 99}}) {
        Image img = pixels({{1, 2, 3, 255}});
        lodepng::State state;
        EXPECT_EQ(apply(tool::posterize, k.given, img, 1, 1, state).posterize, k.kept) << k.given;
    }
}

TEST(ErrorDiffusion, StepTables) {
    // Option value ranges and their steps for the predictive filter and the
    // quantizer.
    struct Row {
        unsigned from, to, predicter, quantizer;
    };
    const Row rows[] = {{96, 100, 2, 2}, {91, 95, 3, 3},   {86, 90, 4, 4},   {81, 85, 5, 5},
                        {76, 80, 6, 6},  {71, 75, 7, 7},   {66, 70, 8, 8},   {61, 65, 9, 9},
                        {56, 60, 10, 10}, {51, 55, 11, 10}, {46, 50, 12, 10}, {1, 45, 13, 10}};
    for (const Row& r : rows)
        for (unsigned n = r.from; n <= r.to; ++n) {
            EXPECT_EQ(diffusion_step(n, 13), r.predicter) << n;
            EXPECT_EQ(diffusion_step(n, 10), r.quantizer) << n;
        }
}

TEST(PredictiveFilter, FirstPixelRoundsToTheStep) {
    // Step 4 (88): no lowering at this strength; 0 and 255 never change.
    EXPECT_EQ(greys(tool::predicter, 88, {101}), (std::vector<int>{100}));
    EXPECT_EQ(greys(tool::predicter, 88, {102}), (std::vector<int>{104}));
    EXPECT_EQ(greys(tool::predicter, 88, {255}), (std::vector<int>{255}));
    EXPECT_EQ(greys(tool::predicter, 88, {0}), (std::vector<int>{0}));
    // Step 5 (85): bytes of 1..254 are lowered by one first: 103 -> 102 ->
    // 100; 1 -> 0 stays 0; 255 is not lowered.
    EXPECT_EQ(greys(tool::predicter, 85, {103, 255}), (std::vector<int>{100, 255}));
    EXPECT_EQ(greys(tool::predicter, 85, {1}), (std::vector<int>{0}));
}

TEST(PredictiveFilter, ErrorCarriesToTheNextPixel) {
    // 102 rounds up to 104 (error -2 x 256); the next pixel, 58 against the
    // prediction 52, gets -1 carried: 5 rounds to 4, so 56. Without the
    // carried error (104 needs no rounding) the same 58 rounds to 60.
    EXPECT_EQ(greys(tool::predicter, 88, {102, 58}), (std::vector<int>{104, 56}));
    EXPECT_EQ(greys(tool::predicter, 88, {104, 58}), (std::vector<int>{104, 60}));
}

TEST(PredictiveFilter, AverageFillOnlyWithoutSingleAlpha) {
    // An opaque grey 100 and a transparent (9, 9, 9) to its right.
    for (uint8_t single : {0, 1}) {
        Image img = pixels({{100, 100, 100, 255}, {9, 9, 9, 0}});
        lodepng::State state;
        apply(tool::predicter, 88, img, 2, 1, state, single);
        EXPECT_EQ(px(img, 0), (Pixel{100, 100, 100, 255}));
        // Filled: the Average prediction (100 + 0) >> 1. Not filled: 9 is
        // rounded against that prediction: -41 -> -36, so 14.
        EXPECT_EQ(px(img, 1), single ? (Pixel{14, 14, 14, 0}) : (Pixel{50, 50, 50, 0})) << int(single);
        EXPECT_EQ(state.encoder.clean_alpha, 0u);
        EXPECT_EQ(state.encoder.filter_strategy, unsigned{LFS_FIXED_AVERAGE});
    }
}

TEST(Quantizer, FirstPixelRoundsToTheStep) {
    // Step 10 (50): halves round up.
    EXPECT_EQ(greys(tool::quantizer, 50, {101}), (std::vector<int>{100}));
    EXPECT_EQ(greys(tool::quantizer, 50, {105}), (std::vector<int>{110}));
    EXPECT_EQ(greys(tool::quantizer, 50, {255, 0}), (std::vector<int>{255, 0}));
    // Step 4 (88): 254 would round to 256, so it stays.
    EXPECT_EQ(greys(tool::quantizer, 88, {254}), (std::vector<int>{254}));
    // Step 3 (93): 254 rounds to 255.
    EXPECT_EQ(greys(tool::quantizer, 93, {254}), (std::vector<int>{255}));
}

TEST(Quantizer, ErrorCarriesToTheNextPixel) {
    // 106 -> 110 carries -4 x 256; five of those (the tap left) over eight
    // is -2.5 x 256, so -2: the next 106 becomes 104 and rounds to 100.
    EXPECT_EQ(greys(tool::quantizer, 50, {106, 106}), (std::vector<int>{110, 100}));
    EXPECT_EQ(greys(tool::quantizer, 50, {110, 106}), (std::vector<int>{110, 110}));
}

TEST(Quantizer, AlphaRoundsToEvenValues) {
    // Alpha 0 and 255 stay; 1..254 become even (101 -> 102, 100 -> 100,
    // 1 -> 2, 254 -> 254).
    Image img = pixels({{0, 0, 0, 101}, {0, 0, 0, 100}, {0, 0, 0, 1}, {0, 0, 0, 254}, {0, 0, 0, 255}, {9, 9, 9, 0}});
    lodepng::State state;
    apply(tool::quantizer, 50, img, 6, 1, state);
    const int want[6] = {102, 100, 2, 254, 255, 0};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(img[i * 4 + 3], want[i]) << i;
}

TEST(Quantizer, TransparentPixelsEndBlack) {
    Image img = pixels({{0, 0, 0, 0}, {101, 57, 203, 255}, {3, 4, 5, 0}, {0, 0, 0, 0}});
    lodepng::State state;
    apply(tool::quantizer, 50, img, 2, 2, state);
    for (size_t i : {0u, 2u, 3u}) EXPECT_EQ(px(img, i), (Pixel{0, 0, 0, 0})) << i;
    EXPECT_EQ(px(img, 1), (Pixel{100, 60, 200, 255}));
    EXPECT_EQ(state.encoder.clean_alpha, 0u);
    EXPECT_EQ(state.encoder.filter_strategy, unsigned{LFS_HISTOGRAM});
}

}  // namespace
