// The grey conversion: the weight choice (also with a channel sum of 0), the
// worked values of the three modes, the pixels it leaves alone, the four
// sections and their threads, and the colour mode it asks of the encoder.
// The pixels of whole images are checked end to end against a
// single-precision Python model (test_transforms.py).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "tests/support/failing_thread_start.h"
#include "transforms/grayscale.h"

namespace {

using Pixels = std::vector<unsigned char>;

// The per-file record as the command line leaves it: "-graycolor=" not
// given and the record's grey weights.
file_flags gray_flags(unsigned char mode, unsigned char graycolor = 255) {
    file_flags f{};
    f.grayscale = mode;
    f.graycolor = graycolor;
    f.gray_weights[0] = 0.114f;
    f.gray_weights[1] = 0.587f;
    f.gray_weights[2] = 0.299f;
    return f;
}

TEST(GrayChoice, FirstRuleThatHolds) {
    struct {
        uint64_t r, g, b;
        unsigned choice;
    } cases[] = {
        {100, 200, 150, 2},  // red at 50 % of green: the largest sum wins
        {97, 100, 98, 1},    // red within 5 % of both others
        {95, 100, 98, 2},    // 95 is not above 95: green is largest
        {300, 100, 100, 1},  // red largest
        {10, 20, 300, 3},    // blue largest
        {50, 200, 200, 0},   // a tie for the largest: nothing chosen
        {200, 200, 10, 0},
        {0, 0, 0, 0},        // no coloured pixel
        // A sum of 0 cannot take part in the ratio test: that rule is not
        // met and the largest sum decides.
        {10, 0, 200, 3},     // no green at all
        {100, 102, 0, 2},    // red within 5 % of green, no blue
        {0, 0, 7, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(choose_gray_color(c.r, c.g, c.b), c.choice) << c.r << " " << c.g << " " << c.b;
    }
}

TEST(GrayValues, LinearLightWorkedValues) {
    EXPECT_EQ(linear_luma(0, 0, 255), 77.0f);
    EXPECT_EQ(linear_luma(255, 0, 0), 126.0f);
    EXPECT_EQ(linear_luma(0, 255, 0), 219.0f);
    EXPECT_EQ(linear_luma(200, 100, 50), 128.0f);
    EXPECT_EQ(linear_luma(255, 255, 255), 255.0f);  // 255.0002 before the clamp
    EXPECT_EQ(linear_luma(0, 0, 0), 0.0f);
}

Pixels one_pixel_image(int count, std::array<unsigned char, 4> p) {
    Pixels img;
    for (int i = 0; i < count; ++i) img.insert(img.end(), p.begin(), p.end());
    return img;
}

TEST(ToGrayscale, PureBlueInEachMode) {
    const struct {
        unsigned char mode, graycolor, grey;
    } cases[] = {{1, 2, 29}, {2, 255, 77}, {3, 255, 85}};
    for (const auto& c : cases) {
        // Five pixels: the fourth section takes the last two.
        Pixels img = one_pixel_image(5, {0, 0, 255, 255});
        lodepng::State state;
        file_flags f = gray_flags(c.mode, c.graycolor);
        to_grayscale(img, 5, 1, &state, &f);
        EXPECT_EQ(img, one_pixel_image(5, {c.grey, c.grey, c.grey, 255})) << int(c.mode);
    }
}

TEST(ToGrayscale, GreyAndTransparentPixelsKeepTheirBytes) {
    Pixels img = {
        40, 40, 40, 255,   // grey
        200, 10, 10, 0,    // transparent, coloured
        200, 100, 50, 77,  // partly transparent: converted, alpha kept
        9, 9, 9, 0,
    };
    lodepng::State state;
    file_flags f = gray_flags(3);
    f.has_alpha = 1;
    to_grayscale(img, 2, 2, &state, &f);
    const Pixels expected = {40, 40, 40, 255, 200, 10, 10, 0, 116, 116, 116, 77, 9, 9, 9, 0};
    EXPECT_EQ(img, expected);
}

TEST(ToGrayscale, AutomaticChoiceIsWrittenBack) {
    // One pixel in mode 1.
    const struct {
        const char* what;
        Pixels pixel;
        unsigned char graycolor;                      // as given, 255 when not
        unsigned char choice;                         // written back
        std::vector<std::pair<int, float>> weights;  // then in the record
        unsigned char grey;
    } cases[] = {
        // Green is largest, choice 2: 100 x 0.299 + 200 x 0.587 + 150 x 0.114 = 164.4.
        {"green largest", {100, 200, 150, 255}, 255, 2, {{0, 0.299f}, {1, 0.587f}, {2, 0.114f}}, 164},
        // A tie keeps the record's weights and leaves the choice unset:
        // 50 x 0.114 + 200 x 0.587 + 200 x 0.299 = 182.9.
        {"tie", {50, 200, 200, 255}, 255, 255, {{2, 0.299f}}, 182},
        // No green at all: blue is largest, choice 3: 10 x 0.114 + 200 x 0.587 = 118.54.
        {"no green", {10, 0, 200, 255}, 255, 3, {}, 118},
        // "-graycolor=" given: its weights, whatever the sums: 58.7 + 59.8 + 17.1.
        {"graycolor given", {100, 200, 150, 255}, 1, 1, {{0, 0.587f}}, 135},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pixels img = c.pixel;
        lodepng::State state;
        file_flags f = gray_flags(1, c.graycolor);
        to_grayscale(img, 1, 1, &state, &f);
        EXPECT_EQ(f.graycolor, c.choice);
        for (const auto& [index, weight] : c.weights) EXPECT_EQ(f.gray_weights[index], weight) << index;
        EXPECT_EQ(img, (Pixels{c.grey, c.grey, c.grey, 255}));
    }
}

TEST(ToGrayscale, EncoderWritesEightBitGreyWithoutKey) {
    for (uint8_t has_alpha : {0, 1}) {
        lodepng::State state;
        // A decoded mode that cannot hold the new pixels: 2 bits, a colour key.
        state.info_png.color.colortype = LCT_PALETTE;
        state.info_png.color.bitdepth = 2;
        state.info_png.color.key_defined = 1;
        state.info_png.color.key_r = 3;
        state.encoder.auto_convert = 1;
        state.encoder.clean_alpha = 1;
        Pixels img = {1, 2, 3, 255};
        file_flags f = gray_flags(3);
        f.has_alpha = has_alpha;
        to_grayscale(img, 1, 1, &state, &f);
        EXPECT_EQ(state.info_png.color.colortype, has_alpha ? unsigned{LCT_GREY_ALPHA} : unsigned{LCT_GREY});
        EXPECT_EQ(state.info_png.color.bitdepth, 8u);
        EXPECT_EQ(state.info_png.color.key_defined, 0u);
        EXPECT_EQ(state.encoder.auto_convert, 0u);
        EXPECT_EQ(state.encoder.clean_alpha, 0u);
        EXPECT_EQ(state.encoder.filter_strategy, unsigned{LFS_HISTOGRAM});
    }
}

TEST(ToGrayscale, ThreadedSectionsAgreeWithOneSweep) {
    // Large enough for the sections to run on their own threads; an odd
    // pixel count leaves a remainder for the last section.
    const unsigned w = 517, h = 301;
    Pixels img(static_cast<size_t>(w) * h * 4);
    uint32_t seed = 12345;
    for (auto& byte : img) {
        seed = seed * 1103515245u + 12345u;
        byte = static_cast<unsigned char>(seed >> 24);
    }
    for (unsigned char mode : {1, 2, 3}) {
        Pixels threaded = img, swept = img;
        lodepng::State state;
        file_flags f = gray_flags(mode, 2);
        to_grayscale(threaded, w, h, &state, &f);
        gray_range(&swept, 0, static_cast<uint64_t>(w) * h, mode, 0.299f, 0.587f, 0.114f);
        EXPECT_EQ(threaded, swept) << int(mode);
        EXPECT_NE(threaded, img);
    }
}

TEST(ToGrayscale, ThreadsThatCannotStartLeaveTheirSectionsToTheOthers) {
    const unsigned w = 400, h = 300;
    Pixels img(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<unsigned char>(i * 7 + i / 5);
    Pixels swept = img;
    gray_range(&swept, 0, static_cast<uint64_t>(w) * h, 1, 0.299f, 0.587f, 0.114f);
    for (bool bad_alloc : {false, true}) {
        for (unsigned from : {0u, 1u, 2u}) {
            test_support::failing_thread_start_from = from;
            test_support::failing_thread_start_without_memory = bad_alloc;
            test_gray_thread_start = test_support::failing_thread_start;
            Pixels converted = img;
            lodepng::State state;
            file_flags f = gray_flags(1, 2);
            to_grayscale(converted, w, h, &state, &f);
            test_gray_thread_start = nullptr;
            EXPECT_EQ(converted, swept) << "threads from " << from << (bad_alloc ? " without memory" : "");
        }
    }
}

}  // namespace
