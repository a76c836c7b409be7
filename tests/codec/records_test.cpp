// Codec records and colour handling: state defaults, colour-mode
// operations, sample reading, conversion and the colour profile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "color_mode.h"
#include "libs/data/lodepng/lodepng.h"

namespace {

using Bytes = std::vector<unsigned char>;
using codec_test::mode_of;

TEST(CodecState, FreshStateDefaults) {
    // Both checks run at compile time, so a State that became copyable breaks the build instead of
    // failing a test.
    static_assert(!std::is_copy_constructible_v<lodepng::State>);
    static_assert(!std::is_copy_assignable_v<lodepng::State>);
    lodepng::State state;
    // error starts at 1, not 0, so a fresh state never reads as the result of a successful call.
    EXPECT_EQ(state.error, 1u);
    EXPECT_EQ(state.info_raw.colortype, LCT_RGBA);
    EXPECT_EQ(state.info_raw.bitdepth, 8u);
    EXPECT_EQ(state.encoder.auto_convert, 1u);
    EXPECT_EQ(state.encoder.clean_alpha, 1u);
    EXPECT_EQ(state.encoder.filter_strategy, 8u);
    EXPECT_EQ(state.encoder.zlibsettings.btype, 2u);
    EXPECT_EQ(state.encoder.zlibsettings.custom_deflate, nullptr);
    EXPECT_EQ(state.decoder.color_convert, 1u);
    EXPECT_EQ(state.decoder.ignore_crc, 0u);
    EXPECT_EQ(state.decoder.zlibsettings.ignore_adler32, 0u);
    // SortParams defaults are checked here too: method 0 and a unit alpha weight.
    SortParams sort;
    EXPECT_EQ(sort.method, 0u);
    EXPECT_EQ(sort.weight_a, 1.0f);
}

TEST(CodecState, ColorModeOperations) {
    LodePNGColorMode a = mode_of(LCT_PALETTE, 8), b = mode_of(LCT_PALETTE, 8);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(lodepng_palette_add(&a, 1, 2, 3, 255), 0u);
        ASSERT_EQ(lodepng_palette_add(&b, 1, 2, 3, 255), 0u);
    }
    // An entry beyond palettesize does not count.
    a.palette[3 * 4] = 99;
    b.palette[3 * 4] = 7;
    // Equal although the fourth slot differs, because the comparison covers only the three entries
    // inside palettesize.
    EXPECT_EQ(lodepng_color_mode_equal(&a, &b), 1u);
    // Changing entry 0, which is inside the counted range, makes the two modes differ.
    b.palette[0] = 9;
    EXPECT_EQ(lodepng_color_mode_equal(&a, &b), 0u);

    // A copy of palette storage with no entries has room for 256 entries.
    LodePNGColorMode empty = mode_of(LCT_PALETTE, 8), copy = mode_of(LCT_RGB, 8);
    // 1024 bytes is 256 entries of 4 bytes, while palettesize stays 0.
    empty.palette = static_cast<unsigned char*>(calloc(1024, 1));
    ASSERT_EQ(lodepng_color_mode_copy(&copy, &empty), 0u);
    ASSERT_NE(copy.palette, nullptr);
    EXPECT_EQ(copy.palettesize, 0u);
    // All 256 adds must succeed into the copied storage before the 257th is refused.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(lodepng_palette_add(&copy, i, i, i, 255), 0u);
    EXPECT_EQ(lodepng_palette_add(&copy, 0, 0, 0, 0), 68u);  // no 257th entry
    EXPECT_EQ(copy.palettesize, 256u);

    // Cleanup also runs on the calloc buffer given to empty, so it is not freed by hand.
    lodepng_color_mode_cleanup(&a);
    lodepng_color_mode_cleanup(&b);
    lodepng_color_mode_cleanup(&empty);
    lodepng_color_mode_cleanup(&copy);
}

TEST(CodecState, ValidityAndSizes) {
    struct Case {
        unsigned colortype, bitdepth, expected;
    };
    // Each colour type and depth pair must give the listed code; 0 means the pair is accepted.
    const Case cases[] = {{3, 16, 37}, {1, 8, 31}, {0, 2, 0}, {2, 4, 37}, {6, 16, 0}, {7, 8, 31}};
    for (const Case& c : cases) {
        EXPECT_EQ(checkColorValidity(c.colortype, c.bitdepth), c.expected)
            << "type " << c.colortype << " depth " << c.bitdepth;
    }
    LodePNGColorMode grey1 = mode_of(LCT_GREY, 1);
    // One bit per pixel over 3 x 2 pixels is 6 bits, rounded up to 1 byte.
    EXPECT_EQ(lodepng_get_raw_size(3, 2, &grey1), 1u);
    LodePNGColorMode rgba16 = mode_of(LCT_RGBA, 16);
    // 3 x 2 pixels x 4 channels x 2 bytes = 48.
    EXPECT_EQ(lodepng_get_raw_size(3, 2, &rgba16), 48u);
    // Sizes that do not fit saturate instead of wrapping around.
    EXPECT_EQ(lodepng_get_raw_size(0xFFFFFFFFu, 0xFFFFFFFFu, &rgba16), SIZE_MAX);
    // Type 9 is not a colour type, and the size for it is expected to be 0.
    LodePNGColorMode bad = mode_of(9, 8);
    EXPECT_EQ(lodepng_get_raw_size(5, 5, &bad), 0u);
}

TEST(CodecColor, SampleScaling) {
    // 2-bit sample 2 reads 170, 4-bit sample 1 reads 17, 1-bit sample 1 reads 255.
    struct Case {
        unsigned depth;
        unsigned char byte;
        unsigned char expected;
    };
    // Each byte sets only its top sample: 0x80 at depth 2 is 2, scaled 2 x 85 = 170; 0x10 at depth
    // 4 is 1, scaled 1 x 17 = 17; 0x80 at depth 1 is 1, which reads 255.
    const Case cases[] = {{2, 0x80, 170}, {4, 0x10, 17}, {1, 0x80, 255}};
    for (const Case& c : cases) {
        LodePNGColorMode m = mode_of(LCT_GREY, c.depth);
        unsigned char r, g, b, a;
        getPixelColorRGBA8(&r, &g, &b, &a, &c.byte, 0, &m);
        EXPECT_EQ(r, c.expected) << "depth " << c.depth;
        EXPECT_EQ(a, 255);
    }
    // A 16-bit grey sample equal to the key is transparent in both readings.
    LodePNGColorMode m = mode_of(LCT_GREY, 16);
    m.key_defined = 1;
    // 0x1234 matches the two sample bytes read high byte first.
    m.key_r = 0x1234;
    const unsigned char px[2] = {0x12, 0x34};
    unsigned char r, g, b, a;
    getPixelColorRGBA8(&r, &g, &b, &a, px, 0, &m);
    EXPECT_EQ(a, 0);
    unsigned short r16, g16, b16, a16;
    getPixelColorRGBA16(&r16, &g16, &b16, &a16, px, 0, &m);
    EXPECT_EQ(a16, 0);
}

TEST(CodecColor, PaletteIndexBeyondPalette) {
    LodePNGColorMode pal8 = mode_of(LCT_PALETTE, 8);
    for (int i = 0; i < 4; ++i) lodepng_palette_add(&pal8, 10, 20, 30, 40);
    const unsigned char index9 = 9;
    LodePNGColorMode rgba = mode_of(LCT_RGBA, 8), rgb = mode_of(LCT_RGB, 8);
    unsigned char out[4] = {1, 1, 1, 1};
    // Index 9 lies past the four entries; an 8-bit source turns it into all zeros, alpha included.
    ASSERT_EQ(lodepng_convert(out, &index9, &rgba, &pal8, 1, 1), 0u);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0, 0, 0, 0}));
    ASSERT_EQ(lodepng_convert(out, &index9, &rgb, &pal8, 1, 1), 0u);
    EXPECT_EQ(Bytes(out, out + 3), (Bytes{0, 0, 0}));
    LodePNGColorMode pal4 = mode_of(LCT_PALETTE, 4);
    lodepng_color_mode_copy(&pal4, &pal8);
    // The palette is copied from pal8 first and the depth set afterwards, so pal4 holds the same
    // four entries.
    pal4.bitdepth = 4;
    // At depth 4 the first pixel is the high nibble, so 0x90 is index 9.
    const unsigned char index9_4bit = 0x90;
    ASSERT_EQ(lodepng_convert(out, &index9_4bit, &rgba, &pal4, 1, 1), 0u);
    // Unlike the 8-bit case, the 4-bit source gives black with alpha 255.
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{0, 0, 0, 255}));
    lodepng_color_mode_cleanup(&pal8);
    lodepng_color_mode_cleanup(&pal4);
}

TEST(CodecColor, DuplicatePaletteColourTakesLaterIndex) {
    LodePNGColorMode pal = mode_of(LCT_PALETTE, 8);
    lodepng_palette_add(&pal, 5, 5, 5, 255);
    lodepng_palette_add(&pal, 9, 9, 9, 255);
    lodepng_palette_add(&pal, 5, 5, 5, 255);
    LodePNGColorMode rgba = mode_of(LCT_RGBA, 8);
    const unsigned char px[8] = {5, 5, 5, 255, 9, 9, 9, 255};
    unsigned char out[2];
    // Colour (5,5,5,255) sits at indices 0 and 2; the conversion picks 2, and (9,9,9,255) maps to
    // its only index, 1.
    ASSERT_EQ(lodepng_convert(out, px, &pal, &rgba, 2, 1), 0u);
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[1], 1);
    lodepng_color_mode_cleanup(&pal);
}

// Initialises a profile, fills it from the image in the given mode, expects success, and returns
// it by value.
LodePNGColorProfile profile_of(const Bytes& rgba, unsigned w, unsigned h,
                               const LodePNGColorMode& mode) {
    LodePNGColorProfile p;
    lodepng_color_profile_init(&p);
    EXPECT_EQ(lodepng_get_color_profile(&p, rgba.data(), w, h, &mode), 0u);
    return p;
}

TEST(CodecColor, ProfileKeyAndAlpha) {
    const LodePNGColorMode rgba = mode_of(LCT_RGBA, 8);
    // An opaque grey and a fully transparent black: the black becomes the key, no alpha channel is
    // needed, and two colours are counted.
    LodePNGColorProfile p = profile_of({10, 10, 10, 255, 0, 0, 0, 0}, 2, 1, rgba);
    EXPECT_EQ(p.colored, 0u);
    EXPECT_EQ(p.key, 1u);
    EXPECT_EQ(p.key_r, 0u);
    EXPECT_EQ(p.alpha, 0u);
    EXPECT_EQ(p.bits, 8u);
    EXPECT_EQ(p.numcolors, 2u);

    // An opaque pixel of the key colour after the key needs alpha.
    p = profile_of({10, 10, 10, 255, 0, 0, 0, 0, 0, 0, 0, 255}, 3, 1, rgba);
    EXPECT_EQ(p.alpha, 1u);
    EXPECT_EQ(p.key, 1u);

    // So does one before the first transparent pixel: with only the key,
    // the opaque black pixel would be written transparent.
    p = profile_of({0, 0, 0, 255, 10, 10, 10, 255, 0, 0, 0, 0}, 3, 1, rgba);
    EXPECT_EQ(p.alpha, 1u);
    EXPECT_EQ(p.bits, 8u);

    // The same in a true 16-bit image.
    const LodePNGColorMode rgba16 = mode_of(LCT_RGBA, 16);
    // 16-bit samples are stored high byte first, so 0, 1 is red 1.
    p = profile_of({0, 1, 0, 0, 0, 0, 255, 255,   // opaque (1, 0, 0)
                    0, 1, 0, 0, 0, 0, 0, 0},      // transparent (1, 0, 0)
                   2, 1, rgba16);
    EXPECT_EQ(p.bits, 16u);
    EXPECT_EQ(p.alpha, 1u);
}

TEST(CodecColor, ProfileCountsAndBits) {
    const LodePNGColorMode rgba = mode_of(LCT_RGBA, 8);
    Bytes img;
    // Red takes the low byte of i and green the high byte, so all 300 pixels have distinct
    // colours.
    for (int i = 0; i < 300; ++i) img.insert(img.end(), {static_cast<unsigned char>(i), static_cast<unsigned char>(i >> 8), 7, 255});
    LodePNGColorProfile p = profile_of(img, 300, 1, rgba);
    // Counting stops at 257, one past what a palette can hold, although the image has 300 colours.
    EXPECT_EQ(p.numcolors, 257u);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(p.palette[4 * i], static_cast<unsigned char>(i));

    // 16-bit samples whose two bytes agree profile as 8-bit data.
    const LodePNGColorMode rgba16 = mode_of(LCT_RGBA, 16);
    // Every sample repeats its byte, and the transparent first pixel makes the key 0x2A2A.
    p = profile_of({0x2A, 0x2A, 0x2A, 0x2A, 0x2A, 0x2A, 0, 0, 0x40, 0x40, 0x10, 0x10, 0x40, 0x40, 255, 255},
                   2, 1, rgba16);
    EXPECT_LE(p.bits, 8u);
    EXPECT_EQ(p.key, 1u);
    EXPECT_EQ(p.key_r, 0x2A2A);

    // Grey levels: 0 and 255 need 1 bit, 85 needs 2, 17 needs 4, 18 needs 8.
    struct Case {
        unsigned char v;
        unsigned bits;
    };
    // 255 fits 1 bit; 85 is 255 / 3 and fits 2 bits; 17 is 255 / 15 and fits 4 bits; 18 fits none
    // of these, so 8 bits are needed.
    for (const Case& c : {Case{255, 1}, Case{85, 2}, Case{17, 4}, Case{18, 8}}) {
        p = profile_of({0, 0, 0, 255, c.v, c.v, c.v, 255}, 2, 1, rgba);
        EXPECT_EQ(p.bits, c.bits) << int(c.v);
    }
}

}  // namespace
