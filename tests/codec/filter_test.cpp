// The scanline filter selection: the worked cases of each strategy and the
// rules of alpha cleaning. Filtered output is checked by wrapping it in a
// PNG that libpng reconstructs.
#include <gtest/gtest.h>

#include <cstring>

#include "filter_support.h"

namespace {

using namespace codec_test;

TEST(CodecFilter, WorkedCases) {
    const LodePNGColorMode grey8 = mode_of(LCT_GREY, 8);
    // h = 0: nothing written.
    Bytes out(4, 0xEE);
    auto s8 = settings_of(8, 1);
    EXPECT_EQ(filter(out.data(), nullptr, 3, 0, &grey8, &s8, 0), 0u);
    EXPECT_EQ(out, Bytes(4, 0xEE));

    // A colour type without channels.
    const LodePNGColorMode bad = mode_of(5, 8);
    EXPECT_EQ(filter(out.data(), out.data(), 1, 1, &bad, &s8, 0), 31u);

    // One line: Up equals None and Paeth equals Sub.
    const Bytes line = {5, 9, 2, 200};
    Bytes cand[5];
    for (unsigned char t = 0; t < 5; ++t) {
        cand[t].resize(4);
        filterScanline(cand[t].data(), line.data(), nullptr, 4, 1, t);
    }
    EXPECT_EQ(cand[2], cand[0]);
    EXPECT_EQ(cand[4], cand[1]);
    EXPECT_EQ(cand[3], (Bytes{5, static_cast<unsigned char>(9 - 2), static_cast<unsigned char>(2 - 4), static_cast<unsigned char>(200 - 1)}));

    // Strategy 6, entry 2 on line 0: type 2 and a copy of the line.
    auto s6 = settings_of(6, 1);
    const unsigned char table[1] = {2};
    s6.predefined_filters = table;
    EXPECT_EQ(run_filter(line, 4, 1, grey8, s6), (Bytes{2, 5, 9, 2, 200}));

    struct Case {
        const char* name;
        unsigned strategy;
        Bytes line;
        unsigned expected;
    };
    const Case cases[] = {
        // 0x80 counts 127 as a residual (Sub wins over None's raw 128).
        {"strategy 7, 0x80", 7, {0x80}, 1},
        // 0xFF counts 0 as a residual; None adds its raw bytes.
        {"strategy 7, 0xFF", 7, {0xFF, 0xFF}, 1},
        // Five equal scores keep type 0.
        {"strategy 8, ties", 8, {0x10}, 0},
        // A gradient is one value under Sub.
        {"strategy 8, gradient", 8, {1, 2, 3, 4, 5, 6, 7, 8}, 1},
        {"strategy 18, gradient", 18, {1, 2, 3, 4, 5, 6}, 1},
        // One byte: only the pair (0, type); every score is 1.
        {"strategy 19, one byte", 19, {0x42}, 0},
        {"strategy 19, gradient", 19, {10, 20, 30, 40, 50, 60}, 1},
    };
    for (const Case& c : cases) {
        const Bytes result = run_filter(c.line, static_cast<unsigned>(c.line.size()), 1, grey8,
                                        settings_of(c.strategy, 1));
        EXPECT_EQ(result[0], c.expected) << c.name;
    }
}

TEST(CodecFilter, AlphaCleaning) {
    const unsigned w = 9, h = 7;
    const Bytes img = holes_image(w, h);
    const LodePNGColorMode rgba = mode_of(LCT_RGBA, 8);

    // Strategy 8 with cleaning: opaque pixels stay, transparent ones keep
    // alpha 0 and take the colour their line's filter predicts, so their
    // colour residuals are 0.
    for (unsigned char sub_paeth : {0, 1}) {
        const Bytes out = run_filter(img, w, h, rgba, settings_of(8, 1), sub_paeth);
        bool changed = false;
        check_cleaning(img, out, reconstruct(out, w, h), w, h, sub_paeth, "sub_paeth " + std::to_string(sub_paeth),
                       &changed);
        if (sub_paeth) {
            EXPECT_TRUE(changed);
        }
    }

    // Without transparent pixels cleaning changes nothing.
    Bytes opaque = img;
    for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
    EXPECT_EQ(run_filter(opaque, w, h, rgba, settings_of(8, 1)), run_filter(opaque, w, h, rgba, settings_of(8, 0)));

    // Cleaning stays off for a key, for the other strategies and for 16 bits.
    LodePNGColorMode keyed = rgba;
    keyed.key_defined = 1;
    EXPECT_EQ(reconstruct(run_filter(img, w, h, keyed, settings_of(8, 1), 1), w, h), img);
    for (unsigned strategy : {0u, 1u, 2u, 3u, 4u, 7u, 18u, 19u}) {
        EXPECT_EQ(reconstruct(run_filter(img, w, h, rgba, settings_of(strategy, 1), 1), w, h), img) << strategy;
    }
    Bytes img16;
    for (unsigned char b : img) img16.insert(img16.end(), {b, b});
    const LodePNGColorMode rgba16 = mode_of(LCT_RGBA, 16);
    EXPECT_EQ(reconstruct(run_filter(img16, w, h, rgba16, settings_of(8, 1), 1), w, h, 16), img);
}

TEST(CodecFilter, CleanAlphaScanlinePredictions) {
    // Two pixels: the first opaque, the second transparent; a line above.
    const Bytes prev = {100, 50, 10, 255, 60, 70, 80, 255};
    const Bytes base = {20, 30, 40, 255, 1, 2, 3, 0};
    struct Case {
        unsigned char type, sub_paeth;
        bool with_prev;
        Bytes second;  // expected R, G, B of the transparent pixel
    };
    const Case cases[] = {
        {2, 0, true, {60, 70, 80}},   {2, 0, false, {0, 0, 0}},
        {3, 0, true, {40, 50, 60}},   {3, 0, false, {10, 15, 20}},
        {1, 1, true, {20, 30, 40}},   {1, 0, true, {1, 2, 3}},
        {4, 1, true, {20, 50, 80}},   {4, 1, false, {20, 30, 40}},
        {4, 0, true, {1, 2, 3}},      {0, 1, true, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        Bytes line = base;
        cleanAlphaScanline(line.data(), c.with_prev ? prev.data() : nullptr, line.size(), c.type, c.sub_paeth);
        EXPECT_EQ(Bytes(line.begin() + 4, line.begin() + 7), c.second)
            << "type " << int(c.type) << " sub_paeth " << int(c.sub_paeth) << " prev " << c.with_prev;
        EXPECT_EQ(line[7], 0);
        EXPECT_EQ(Bytes(line.begin(), line.begin() + 4), Bytes(base.begin(), base.begin() + 4));
    }
}

}  // namespace
