// The alpha-channel operations: worked pixel examples, the transparent
// fills each "-filter=" value asks for, the filter mapping, and the
// "-rgb.png" / "-alpha.png" pair read back by libpng.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/pixel_fills.h"
#include "libs/data/lodepng/lodepng.h"
#include "tests/codec/test_support.h"
#include "tests/transforms/transform_helpers.h"
#include "transforms/alpha_ops.h"

namespace {

using namespace transform_test;

// Runs alpha_ops on `img` (w x h) with `f`; has_alpha is set from the
// pixels as the driver's scan would.
void run(Image& img, unsigned w, unsigned h, file_flags f, lodepng::State& state,
         const std::string& path = "unused.png") {
    // has_alpha is recomputed on every call. It starts at 0 and becomes 1 as soon as any alpha
    // byte (index 3, 7, 11, ...) is below 255. Whatever the caller put in the field is dropped,
    // and an empty image counts as opaque.
    f.has_alpha = 0;
    for (size_t i = 3; i < img.size(); i += 4)
        if (img[i] != 255) f.has_alpha = 1;
    // work and sort are fresh for each call, so no run sees scratch bytes or sort settings left by
    // an earlier run.
    std::vector<unsigned char> work;
    SortParams sort;
    // The file names are made from `path`. The pair tests pass a path inside their temporary
    // folder, and the "-rgb.png" and "-alpha.png" files appear next to it.
    alpha_ops(make_file_names(path), img, work, w, h, &state, &sort, &f);
}

// For tests that never look at the encoder settings: a default lodepng::State is made here and
// dropped afterwards.
void run(Image& img, unsigned w, unsigned h, const file_flags& f) {
    lodepng::State state;
    run(img, w, h, f, state);
}

struct PixelCase {
    Pixel in, want;
};

// Each case runs as its own 1 x 1 image. has_alpha is then worked out from that single pixel, so
// one case cannot change the path another takes through alpha_ops.
void expect_each(const std::vector<PixelCase>& cases, const file_flags& f) {
    for (const PixelCase& k : cases) {
        Image img = pixels({k.in});
        run(img, 1, 1, f);
        EXPECT_EQ(px(img, 0), k.want) << k.in[0] << "," << k.in[1] << "," << k.in[2] << "," << k.in[3];
    }
}

// In every case here the output alpha is 255 minus the smallest input channel. White (smallest
// 255) gives 0, grey 128 gives 127, 254 gives 1 and 1 gives 254, while any pixel with a zero
// channel stays at 255. All inputs are opaque, so has_alpha is 0 and the operation runs.
TEST(AlphaOps, ColourToAlphaOverWhite) {
    file_flags f = default_flags();
    f.aalpha = 1;
    expect_each({{{255, 255, 255, 255}, {0, 0, 0, 0}},
                 {{0, 0, 0, 255}, {2, 2, 2, 255}},
                 {{128, 128, 128, 255}, {2, 2, 2, 127}},
                 {{255, 0, 0, 255}, {255, 2, 2, 255}},
                 {{254, 254, 254, 255}, {2, 2, 2, 1}},
                 {{1, 1, 1, 255}, {2, 2, 2, 254}},
                 {{10, 0, 200, 255}, {12, 2, 202, 255}},
                 {{253, 254, 0, 255}, {253, 254, 2, 255}}},
                f);
}

TEST(AlphaOps, ColourToAlphaOverBlackKeepsOnlyPixelsWithABlackChannel) {
    // Only backdrops lighter than the pixels are modelled: over black any
    // pixel without a zero channel comes out fully transparent.
    file_flags f = default_flags();
    f.aalpha = 1;
    f.rgb[0] = f.rgb[1] = f.rgb[2] = 0;
    // The pixels with a zero channel come out exactly as they do over white. Only (1, 1, 1) and
    // mid grey, which have no zero channel, change, and both become transparent black.
    expect_each({{{0, 0, 0, 255}, {2, 2, 2, 255}},
                 {{10, 0, 200, 255}, {12, 2, 202, 255}},
                 {{255, 0, 0, 255}, {255, 2, 2, 255}},
                 {{1, 1, 1, 255}, {0, 0, 0, 0}},
                 {{128, 128, 128, 255}, {0, 0, 0, 0}}},
                f);
}

TEST(AlphaOps, ColourToAlphaLeavesAnImageWithTransparencyAlone) {
    file_flags f = default_flags();
    f.aalpha = 1;
    // The third pixel's alpha of 100 makes has_alpha 1. Then even the opaque white pixel, which
    // the first test turns transparent, keeps its bytes.
    Image img = pixels({{255, 255, 255, 255}, {128, 128, 128, 255}, {10, 20, 30, 100}});
    const Image before = img;
    run(img, 3, 1, f);
    EXPECT_EQ(img, before);
}

TEST(AlphaOps, PremultiplyBothWays) {
    file_flags f = default_flags();
    f.apremul = 1;
    // Multiplying by alpha / 255 truncates: 200 x 100 / 255 = 78.4 gives 78, and 50 x 100 / 255 =
    // 19.6 gives 19. Alpha 255 changes nothing, and alpha 0 clears the colour to 0.
    expect_each({{{200, 100, 50, 100}, {78, 39, 19, 100}},
                 {{200, 100, 50, 255}, {200, 100, 50, 255}},
                 {{9, 9, 9, 0}, {0, 0, 0, 0}}},
                f);
    // With apremul 0 the channels are divided by alpha / 255 instead, truncated and held to 255.
    // For example, 200 x 255 / 100 = 510 becomes 255, and 50 x 255 / 100 = 127.5 becomes 127.
    f.apremul = 0;
    expect_each({{{200, 100, 50, 100}, {255, 255, 127, 100}},
                 {{200, 100, 50, 255}, {200, 100, 50, 255}},
                 {{9, 9, 9, 0}, {0, 0, 0, 0}}},
                f);
    // The divide runs again with a State the test keeps, to check that it leaves clean_alpha at 0.
    lodepng::State state;
    Image img = pixels({{200, 100, 50, 100}});
    run(img, 1, 1, f, state);
    EXPECT_EQ(state.encoder.clean_alpha, 0u);
}

TEST(AlphaOps, NoTransparencyFlattensOntoTheTransformColour) {
    file_flags f = default_flags();
    f.anotrans = 1;
    // Four cases: half transparency; full transparency with a colour that must not survive; an
    // opaque pixel that must stay as it is; and alpha 254, where rounding shows.
    Image img = pixels({{0, 0, 0, 128}, {7, 7, 7, 0}, {1, 2, 3, 255}, {100, 50, 0, 254}});
    run(img, 4, 1, f);
    EXPECT_EQ(px(img, 0), (Pixel{128, 128, 128, 255}));  // half black over white
    EXPECT_EQ(px(img, 1), (Pixel{255, 255, 255, 255}));  // transparent: the colour itself
    EXPECT_EQ(px(img, 2), (Pixel{1, 2, 3, 255}));
    EXPECT_EQ(px(img, 3), (Pixel{102, 52, 3, 255}));  // p 99: 101.55, 52.05, 2.55
}

TEST(AlphaOps, EdgesDropPixelsThatBlendIntoTheBackdrop) {
    // Over white the threshold is 240: half-transparent (245, 235, 227)
    // blends to (250, 245, 241) and goes; (245, 235, 225) blends to
    // (250, 245, 240) and stays, opaque.
    file_flags f = default_flags();
    f.aedges = 1;
    // The opaque near-white pixel keeps its bytes although all its channels exceed 240, and the
    // fully transparent one stays transparent black. Only the two half-transparent pixels are
    // judged against the threshold.
    Image img = pixels({{245, 235, 227, 128}, {245, 235, 225, 128}, {250, 250, 250, 255}, {0, 0, 0, 0}});
    lodepng::State state;
    // The strategy is preset to a value the test can recognise. The default flags ask for no
    // filter, so the strategy must come back unchanged.
    state.encoder.filter_strategy = LFS_DISTINCT_PAIRS;
    run(img, 4, 1, f, state);
    EXPECT_EQ(px(img, 0), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(px(img, 1), (Pixel{250, 245, 240, 255}));
    EXPECT_EQ(px(img, 2), (Pixel{250, 250, 250, 255}));
    EXPECT_EQ(px(img, 3), (Pixel{0, 0, 0, 0}));
    EXPECT_EQ(state.encoder.clean_alpha, 0u);
    EXPECT_EQ(state.encoder.filter_strategy, unsigned{LFS_DISTINCT_PAIRS});
}

TEST(AlphaOps, EdgeThresholdOverDarkBackdrops) {
    // Channel sum 44 or less: a third of it plus 15; above: less 15.
    struct Case {
        // backdrop is the grey level given to all three transform colour channels, and c is the
        // pixel's grey level. gone says whether the pixel must end as transparent black.
        int backdrop, alpha, c;
        bool gone;
    };
    // With alpha 254 (p 99) a channel c blends to about c.
    const Case cases[] = {
        {14, 254, 30, true},   // S 42: t = 14 + 15 = 29; 30 > 29
        {14, 254, 29, false},  // 29 is not above 29
        {15, 254, 1, true},    // S 45: t = 15 - 15 = 0
        {100, 254, 86, true},  // t = 85
        {100, 254, 85, false},
    };
    for (const Case& k : cases) {
        file_flags f = default_flags();
        f.aedges = 1;
        f.rgb[0] = f.rgb[1] = f.rgb[2] = static_cast<uint8_t>(k.backdrop);
        Image img = pixels({{k.c, k.c, k.c, k.alpha}});
        // The expected survivor is the pixel blended over its backdrop at alpha 254 and made
        // opaque. It is computed by blend_channel from the case's own values.
        const int blended = blend_channel(static_cast<unsigned char>(k.c), 254, static_cast<unsigned char>(k.backdrop));
        run(img, 1, 1, f);
        if (k.gone) {
            EXPECT_EQ(px(img, 0), (Pixel{0, 0, 0, 0})) << k.backdrop << " " << k.c;
        } else {
            EXPECT_EQ(px(img, 0), (Pixel{blended, blended, blended, 255})) << k.backdrop << " " << k.c;
        }
    }
}

TEST(AlphaOps, NoTransparencyWinsOverEdges) {
    // The first pixel is one that aedges drops over white (see the edges test). With anotrans also
    // on, it is flattened instead, so both runs must match byte for byte.
    const Image start = pixels({{245, 235, 227, 128}, {10, 20, 30, 0}, {1, 1, 1, 255}, {0, 0, 0, 200}});
    file_flags only = default_flags();
    only.anotrans = 1;
    file_flags both = only;
    both.aedges = 1;
    Image a = start, b = start;
    run(a, 4, 1, only);
    run(b, 4, 1, both);
    EXPECT_EQ(a, b);
}

// A 4 x 3 image: row 0 T A T B, row 1 all transparent, row 2 T T C T.
Image fill_fixture() {
    // t is transparent black, so the fills have only the three visible colours to copy.
    const Pixel t = {0, 0, 0, 0};
    return pixels({t, {10, 20, 30, 255}, t, {40, 50, 60, 128}, t, t, t, t, t, t, {70, 80, 90, 255}, t});
}

TEST(AlphaOps, ExtendFillsRowsAndKeepsTheColours) {
    file_flags f = default_flags();
    f.atransform = 1;
    Image img = fill_fixture();
    lodepng::State state;
    run(img, 4, 3, f, state);
    const Pixel a = {10, 20, 30, 0}, b = {40, 50, 60, 0}, c = {70, 80, 90, 0};
    // Transparent pixels take a colour with alpha 0, and visible ones keep all four bytes. Row 0
    // takes A's colour left of A and B's colour between A and B. The empty row 1 takes A's colour
    // throughout, and row 2 takes C's colour on both sides. B's alpha of 128 is not carried into
    // the copies.
    const Pixel want[12] = {a, {10, 20, 30, 255}, b, {40, 50, 60, 128}, a, a, a, a, c, c, {70, 80, 90, 255}, c};
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(px(img, i), want[i]) << i;
    EXPECT_EQ(state.encoder.clean_alpha, 0u);
}

TEST(AlphaOps, FilterChoosesTheFillAndTheStrategy) {
    // -filter= value, encoder strategy, and the fill of transparent pixels
    // it asks for (applied by the shared fills to the same fixture).
    struct Case {
        unsigned filter;
        unsigned strategy;
        // nullptr means the fixture must come out untouched.
        void (*fill)(std::vector<unsigned char>&, unsigned, unsigned);
    };
    const Case cases[] = {
        {0, 0, nullptr},
        {1, 1, fill_transparent_rows},
        {2, 2, fill_transparent_columns},
        {3, 3, fill_transparent_average},
        {4, 4, fill_transparent_paeth},
        {5, 8, fill_transparent_rows},
        {6, 9, fill_transparent_rows},
        {7, 11, fill_transparent_rows},
        {8, 14, fill_transparent_rows},
        {9, 16, fill_transparent_rows},
        {10, 15, fill_transparent_rows},
        {11, 17, fill_transparent_rows},
    };
    // Filters 5 to 11 all give the rows fill, so the twelve cases produce only five distinct
    // images.
    std::set<std::vector<unsigned char>> distinct_fills;
    for (const Case& k : cases) {
        file_flags f = default_flags();
        f.filter = static_cast<uint8_t>(k.filter);
        f.aalpha = 1;  // an alpha option that does nothing on an image with transparency
        Image img = fill_fixture();
        lodepng::State state;
        // The preset shows that even filter 0 sets a strategy, strategy 0, rather than leaving
        // this one in place.
        state.encoder.filter_strategy = LFS_DISTINCT_PAIRS;
        run(img, 4, 3, f, state);
        Image want = fill_fixture();
        // The expected image is the fixture passed through the same shared fill. The test
        // therefore pins which fill each filter picks, not the pixels each fill produces.
        if (k.fill) k.fill(want, 4, 3);
        EXPECT_EQ(img, want) << k.filter;
        distinct_fills.insert(img);
        EXPECT_EQ(state.encoder.filter_strategy, k.strategy) << k.filter;
        // Filter 0 leaves clean_alpha at 0; every other filter value sets it to 1.
        EXPECT_EQ(state.encoder.clean_alpha, k.filter == 0 ? 0u : 1u) << k.filter;
    }
    EXPECT_EQ(distinct_fills.size(), 5u);  // none, rows, columns, average, Paeth
}

TEST(AlphaOps, OpaqueImageGetsOnlyTheFilterMapping) {
    const Image start = pixels({{1, 2, 3, 255}, {4, 5, 6, 255}, {7, 8, 9, 255}, {200, 100, 0, 255}});
    // Each variant is filter 3 plus exactly one alpha option. On an image whose alphas are all
    // 255, none of them touches the pixels, yet filter 3 still maps to LFS_FIXED_AVERAGE.
    auto with = [](void (*set)(file_flags&)) {
        file_flags f = default_flags();
        f.filter = 3;
        set(f);
        return f;
    };
    const file_flags variants[] = {
        with([](file_flags& f) { f.anotrans = 1; }),   with([](file_flags& f) { f.apremul = 1; }),
        with([](file_flags& f) { f.atransform = 2; }), with([](file_flags& f) { f.acombine = 1; }),
        with([](file_flags& f) { f.aedges = 1; }),
    };
    for (const file_flags& f : variants) {
        Image img = start;
        lodepng::State state;
        run(img, 2, 2, f, state);
        EXPECT_EQ(img, start);
        EXPECT_EQ(state.encoder.filter_strategy, unsigned{LFS_FIXED_AVERAGE});
    }
}

TEST(AlphaOps, WithoutFilterTheEncoderSettingsStay) {
    file_flags f = default_flags();
    // apremul 255 and aalpha are set on an opaque pixel with no filter. The preset strategy stays,
    // and clean_alpha comes out 1.
    f.apremul = 255;
    f.aalpha = 1;
    Image img = pixels({{1, 2, 3, 255}});
    lodepng::State state;
    state.encoder.filter_strategy = LFS_DISTINCT_PAIRS;
    run(img, 1, 1, f, state);
    EXPECT_EQ(state.encoder.filter_strategy, unsigned{LFS_DISTINCT_PAIRS});
    EXPECT_EQ(state.encoder.clean_alpha, 1u);
}

TEST(AlphaOps, NoiseColoursOnlyFullyTransparentPixels) {
    // Partial transparency alone: nothing to colour.
    for (uint8_t kind : {2, 3}) {
        file_flags f = default_flags();
        f.atransform = kind;
        // This image has only alphas 100 and 255. Neither pixel is fully transparent, so both
        // noise kinds leave the bytes as they were.
        Image partial = pixels({{1, 2, 3, 100}, {4, 5, 6, 255}});
        const Image before = partial;
        run(partial, 2, 1, f);
        EXPECT_EQ(partial, before);
    }
    // Many transparent pixels: values 0..254, alpha stays 0, grey noise has
    // equal channels, colour noise does not, and two runs agree.
    const unsigned w = 64, h = 64;
    // With every byte 0, each pixel is transparent black. Setting byte 3 to 255 makes pixel 0
    // opaque, so has_alpha comes out 1, and the loop below starts at pixel 1 to skip it.
    Image clear(w * h * 4, 0);
    clear[3] = 255;  // one opaque pixel
    for (uint8_t kind : {2, 3}) {
        file_flags f = default_flags();
        f.atransform = kind;
        Image a = clear, b = clear;
        run(a, w, h, f);
        run(b, w, h, f);
        // Equal input gives equal output across two runs, so the noise depends on nothing outside
        // the call.
        EXPECT_EQ(a, b);
        bool all_grey = true;
        std::set<int> values;
        for (size_t i = 1; i < static_cast<size_t>(w) * h; ++i) {
            const Pixel p = px(a, i);
            EXPECT_EQ(p[3], 0);
            for (int c = 0; c < 3; ++c) {
                EXPECT_LE(p[c], 254);
                values.insert(p[c]);
            }
            if (p[0] != p[1] || p[0] != p[2]) all_grey = false;
        }
        // Kind 3 gives equal channels in every pixel, and kind 2 does not.
        EXPECT_EQ(all_grey, kind == 3);
        // More than 200 of the 255 possible values 0..254 must appear across the 4095 transparent
        // pixels, so the noise spreads over the range rather than repeating a few levels.
        EXPECT_GT(values.size(), 200u);
    }
}

// The pair: files in a temporary folder, read back by libpng.
class AlphaPair : public ::testing::Test {
protected:
    // Each test gets its own folder, removed with its contents afterwards, so files written by one
    // test never reach another.
    void SetUp() override { dir_ = codec_test::make_temp_dir(); }
    void TearDown() override { codec_test::remove_tree(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};

TEST_F(AlphaPair, ExtractWritesEightBitPlanesWithoutKey) {
    // Whatever the input's own depth and key (16-bit RGB with a key, 1-bit
    // grey), the pair is RGB 8 and grey 8 without tRNS, in stored blocks.
    struct Input {
        unsigned colortype, bitdepth, key;
    };
    // Four decoded modes: 16-bit RGB with a key, 1-bit grey with a key, 4-bit palette and 8-bit
    // RGBA. The State is set to each mode in turn, while the pixels stay the same.
    const Input inputs[] = {{LCT_RGB, 16, 1}, {LCT_GREY, 1, 1}, {LCT_PALETTE, 4, 0}, {LCT_RGBA, 8, 0}};
    const Image img = pixels({{10, 20, 30, 255}, {0, 0, 0, 0}, {200, 100, 50, 77}, {255, 255, 255, 255}});
    for (const Input& in : inputs) {
        lodepng::State state;
        state.info_png.color.colortype = in.colortype;
        state.info_png.color.bitdepth = in.bitdepth;
        state.info_png.color.key_defined = in.key;
        if (in.colortype == LCT_PALETTE) lodepng_palette_add(&state.info_png.color, 1, 2, 3, 255);
        file_flags f = default_flags();
        f.aextract = 1;
        Image copy = img;
        // The extra dot shows that only the final ".png" is replaced: "in.put.png" gives
        // "in.put-rgb.png" and "in.put-alpha.png".
        const std::string input = path("in.put.png");
        run(copy, 2, 2, f, state, input);
        const codec_test::Reference colour = codec_test::libpng_read(codec_test::read_file(path("in.put-rgb.png")));
        const codec_test::Reference alpha = codec_test::libpng_read(codec_test::read_file(path("in.put-alpha.png")));
        ASSERT_TRUE(colour.ok) << in.colortype << " " << colour.error;
        ASSERT_TRUE(alpha.ok) << in.colortype << " " << alpha.error;
        // PNG colour type 2 is RGB, and 0 is grey.
        EXPECT_EQ(colour.colortype, 2u);
        EXPECT_EQ(alpha.colortype, 0u);
        EXPECT_EQ(colour.bitdepth, 8u);
        EXPECT_EQ(alpha.bitdepth, 8u);
        EXPECT_FALSE(colour.has_trns);
        EXPECT_FALSE(alpha.has_trns);
        for (size_t i = 0; i < 4; ++i) {
            // The colour plane holds each pixel's RGB made opaque, including the transparent
            // pixel's RGB. The alpha plane holds the alpha as a grey level, so 77 becomes (77, 77,
            // 77).
            EXPECT_EQ(px(colour.rgba, i), (Pixel{img[i * 4], img[i * 4 + 1], img[i * 4 + 2], 255})) << i;
            EXPECT_EQ(px(alpha.rgba, i), (Pixel{img[i * 4 + 3], img[i * 4 + 3], img[i * 4 + 3], 255})) << i;
        }
        std::string report;
        EXPECT_TRUE(codec_test::pngcheck_all({path("in.put-rgb.png"), path("in.put-alpha.png")}, &report)) << report;
    }
}

TEST_F(AlphaPair, ExtractOnOpaqueImageWritesNothing) {
    file_flags f = default_flags();
    f.aextract = 1;
    Image img = pixels({{1, 2, 3, 255}});
    lodepng::State state;
    run(img, 1, 1, f, state, path("a.png"));
    // With no transparent pixel, neither file is written, so reading either path gives no bytes.
    EXPECT_TRUE(codec_test::read_file(path("a-rgb.png")).empty());
    EXPECT_TRUE(codec_test::read_file(path("a-alpha.png")).empty());
}

TEST_F(AlphaPair, CombineReadsThePairWithItsOwnCodecState) {
    // The alpha file is an interlaced 1-bit grey PNG: the file's own state
    // must keep describing the input, not the last file read.
    using codec_test::Bytes;
    // A 2 x 1 8-bit RGB image: the leading 0 is the scanline's filter byte, followed by (10, 20,
    // 30) and (40, 50, 60).
    const Bytes colour = codec_test::make_png(2, 1, 8, 2, Bytes{0, 10, 20, 30, 40, 50, 60});
    // Adam7 on a 2 x 1 image: pass 1 holds pixel 0, pass 6 pixel 1.
    const Bytes alpha = codec_test::make_png(2, 1, 1, 0, Bytes{0, 0x80, 0, 0x00}, {}, 1);
    codec_test::write_file(path("p-rgb.png"), colour);
    codec_test::write_file(path("p-alpha.png"), alpha);
    // libpng must accept the alpha file, so a failure further down lies in alpha_ops and not in
    // the fixture.
    ASSERT_TRUE(codec_test::libpng_read(alpha).ok);

    file_flags f = default_flags();
    f.acombine = 1;
    f.filter = 2;
    lodepng::State state;
    state.info_png.color.colortype = LCT_RGBA;
    state.info_png.color.bitdepth = 8;
    Image img = pixels({{1, 1, 1, 0}, {2, 2, 2, 100}});
    run(img, 2, 1, f, state, path("p.png"));
    // In pass 1, byte 0x80 sets pixel 0's single bit (1-bit grey 1), which reads as alpha 255.
    // Pass 6's byte 0x00 gives pixel 1 alpha 0. The image's own colours and alphas are replaced
    // throughout.
    EXPECT_EQ(px(img, 0), (Pixel{10, 20, 30, 255}));
    EXPECT_EQ(px(img, 1), (Pixel{40, 50, 60, 0}));
    // After the pair is read, the State still describes the input: not interlaced, RGBA 8. It does
    // not take on the 1-bit interlaced grey of the alpha file.
    EXPECT_EQ(state.info_png.interlace_method, 0u);
    EXPECT_EQ(state.info_png.color.colortype, unsigned{LCT_RGBA});
    EXPECT_EQ(state.info_png.color.bitdepth, 8u);
    // Filter 2 maps to LFS_FIXED_UP.
    EXPECT_EQ(state.encoder.filter_strategy, unsigned{LFS_FIXED_UP});
}

TEST_F(AlphaPair, CombineWithAMissingOrMisfitPairLeavesTheImage) {
    using codec_test::Bytes;
    const Image start = pixels({{0, 0, 0, 0}, {2, 2, 2, 100}});
    file_flags f = default_flags();
    f.acombine = 1;
    f.filter = 2;

    // Only the colour file: nothing changes, not even the filter strategy.
    codec_test::write_file(path("p-rgb.png"), codec_test::make_png(2, 1, 8, 2, Bytes{0, 10, 20, 30, 40, 50, 60}));
    Image img = start;
    lodepng::State state;
    run(img, 2, 1, f, state, path("p.png"));
    EXPECT_EQ(img, start);
    // The filter is not applied either, so the fresh State's strategy (LFS_HISTOGRAM here) is left
    // as it was.
    EXPECT_EQ(state.encoder.filter_strategy, unsigned{LFS_HISTOGRAM});

    // A pair of another size: the image stays, the filter applies.
    codec_test::write_file(path("p-alpha.png"), codec_test::make_png(1, 1, 8, 0, Bytes{0, 9}));
    lodepng::State second;
    // Each step uses a new State, so the strategy check sees only this run.
    run(img, 2, 1, f, second, path("p.png"));
    EXPECT_EQ(img, start);
    EXPECT_EQ(second.encoder.filter_strategy, unsigned{LFS_FIXED_UP});

    // A pair that does not decode: likewise.
    codec_test::write_file(path("p-alpha.png"), Bytes{0x89, 'P', 'N', 'G'});
    lodepng::State third;
    run(img, 2, 1, f, third, path("p.png"));
    EXPECT_EQ(img, start);
    EXPECT_EQ(third.encoder.filter_strategy, unsigned{LFS_FIXED_UP});
}

TEST_F(AlphaPair, ExtractThenCombineGivesThePixelsBack) {
    Image img(7 * 5 * 4);
    // The bytes follow i x 37 + 11 modulo 256. Byte 3 is then set to 0, making pixel 0 transparent
    // so that extract writes the pair; an opaque image writes nothing.
    for (size_t i = 0; i < img.size(); ++i) img[i] = static_cast<unsigned char>(i * 37 + 11);
    img[3] = 0;
    clear_transparent_colours(img);
    const Image start = img;
    file_flags extract = default_flags();
    extract.aextract = 1;
    lodepng::State state;
    run(img, 7, 5, extract, state, path("x.png"));

    // A different image of the same size, all 9s. Its pixel 0 is made transparent because on an
    // opaque image acombine leaves the pixels alone, as the opaque-image test shows.
    Image other(img.size(), 9);
    file_flags combine = default_flags();
    combine.acombine = 1;
    other[3] = 0;
    // A new State, so nothing from the extract run carries into the combine.
    lodepng::State fresh;
    run(other, 7, 5, combine, fresh, path("x.png"));
    EXPECT_EQ(other, start);
}

}  // namespace
