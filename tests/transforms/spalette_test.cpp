// "-spalette=": the program's own palette maker.
#include "transforms/spalette.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "transform_helpers.h"

namespace {

using transform_test::Image;
using Pixel = std::array<unsigned char, 4>;

// Packs a pixel into one word with red in the top byte and alpha in the low byte, so colours can
// be compared and kept in a set as single values; `(v & 0xFF)` further down reads the alpha back
// out.
uint32_t packed(const unsigned char* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Counts distinct RGBA values. Two pixels that differ only in the RGB of a fully transparent pixel
// still count as two colours here.
std::set<uint32_t> colours_of(const Image& img) {
    std::set<uint32_t> seen;
    for (size_t i = 0; i < img.size(); i += 4) seen.insert(packed(&img[i]));
    return seen;
}

// `i` is a pixel index, not a byte offset; the caller must keep `i * 4 + 4` within the image.
void put(Image& img, size_t i, Pixel p) {
    std::memcpy(&img[i * 4], p.data(), 4);
}

// Noise of many colours; alphas vary when `varied_alpha` is set, and every
// `transparent_every`-th pixel (when nonzero) is fully transparent with a
// colour of its own.
Image noisy_image(unsigned w, unsigned h, bool varied_alpha, unsigned transparent_every = 0,
                  unsigned seed = 3) {
    // A fixed seed makes each image reproducible. The sixty-fourth test passes `special[0]` as the
    // seed, so each of its cases gets different noise.
    std::mt19937 rng(seed);
    Image img(size_t{w} * h * 4);
    for (size_t i = 0; i < size_t{w} * h; ++i) {
        // Alpha is one of 0, 85, 170 or 255. Red has 16 levels in steps of 17, green 12 in steps
        // of 23 and blue 8 in steps of 36, so an opaque image can hold up to 1536 colours. The
        // alpha is drawn from the generator before the three channels.
        const unsigned char a = varied_alpha ? static_cast<unsigned char>(rng() % 4 * 85) : 255;
        put(img, i,
            {static_cast<unsigned char>(rng() % 16 * 17), static_cast<unsigned char>(rng() % 12 * 23),
             static_cast<unsigned char>(rng() % 8 * 36), a});
        // The check also hits pixel 0, since 0 % n == 0. These pixels keep their random RGB, so
        // transparent pixels come in many byte patterns.
        if (transparent_every && i % transparent_every == 0) img[i * 4 + 3] = 0;
    }
    return img;
}

// Room for the largest palette (256 entries of 4 bytes), zero-filled, plus one index per pixel.
struct palette_result {
    int entries = 0;
    Image palette = Image(256 * 4, 0);
    std::vector<unsigned char> indices;
};

palette_result make_palette(const Image& img, unsigned w, unsigned h, float strength = 0.75f) {
    palette_result r;
    r.indices.assign(size_t{w} * h, 0);
    // The return value is divided by 4 to give the entry count. 256 is the entry limit and
    // `strength` the dithering strength.
    r.entries = build_palette(img.data(), &r.indices, r.palette.data(), static_cast<int>(w),
                              static_cast<int>(h), 256, strength) /
                4;
    return r;
}

// Value-initialised, so every other option is zero.
file_flags options(unsigned value, bool palpha) {
    file_flags f{};
    f.spalette = static_cast<uint8_t>(value);
    f.palpha = palpha ? 1 : 0;
    return f;
}

// Up to 50 the strength is 0.25, and from 96 it is 0.75. Between them it rises 0.05 for each run
// of five values: 51..55 gives 0.3, 71..75 gives 0.5. The floats are compared exactly.
TEST(Spalette, DitherStrengthByValue) {
    const struct {
        unsigned value;
        float strength;
    } cases[] = {{1, 0.25f}, {50, 0.25f}, {51, 0.3f}, {55, 0.3f}, {56, 0.35f}, {70, 0.45f},
                 {71, 0.5f}, {90, 0.65f}, {91, 0.7f}, {95, 0.7f}, {96, 0.75f}, {100, 0.75f}};
    for (const auto& c : cases) EXPECT_EQ(spalette_strength(c.value), c.strength) << c.value;
}

TEST(Spalette, SingleColourGivesOneEntry) {
    const struct {
        const char* what;
        std::vector<Pixel> pixels;  // repeated over the image
        Pixel entry;
    } cases[] = {
        {"opaque", {{10, 20, 30, 255}}, {10, 20, 30, 255}},
        {"half transparent", {{200, 100, 50, 128}}, {200, 100, 50, 128}},
        // Fully transparent pixels are one colour whatever their R, G, B; the
        // entry has those of the first.
        {"transparent", {{9, 8, 7, 0}, {1, 2, 3, 0}, {0, 0, 0, 0}}, {9, 8, 7, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 30 x 20 = 600 pixels, matching the loop bound; the transparent case cycles its three
        // pixels over them.
        Image img(30 * 20 * 4);
        for (size_t i = 0; i < 600; ++i) put(img, i, c.pixels[i % c.pixels.size()]);
        const palette_result r = make_palette(img, 30, 20);
        ASSERT_EQ(r.entries, 1);
        EXPECT_EQ((Pixel{r.palette[0], r.palette[1], r.palette[2], r.palette[3]}), c.entry);
        for (unsigned char index : r.indices) ASSERT_EQ(index, 0);
    }
}

TEST(Spalette, EntriesAreImageColours) {
    for (bool varied_alpha : {false, true}) {
        const Image img = noisy_image(96, 64, varied_alpha);
        const std::set<uint32_t> colours = colours_of(img);
        // More than 256 colours, so the palette cannot simply copy the image's colours.
        ASSERT_GT(colours.size(), 256u);
        const palette_result r = make_palette(img, 96, 64);
        ASSERT_GT(r.entries, 1);
        ASSERT_LE(r.entries, 256);
        std::set<uint32_t> entries;
        for (int e = 0; e < r.entries; ++e) {
            const uint32_t v = packed(&r.palette[e * 4]);
            EXPECT_TRUE(colours.count(v)) << std::hex << v;
            entries.insert(v);
        }
        EXPECT_EQ(entries.size(), static_cast<size_t>(r.entries));  // no entry twice
        for (unsigned char index : r.indices) ASSERT_LT(index, r.entries);
    }
}

TEST(Spalette, ColourOfMoreThanOneSixtyFourthIsAlwaysAnEntry) {
    // 128 x 128 pixels: a colour of 16384 / 64 + 1 = 257 pixels, next to
    // colours that differ from it by one step only.
    for (const Pixel special :
         {Pixel{17, 23, 36, 255}, Pixel{136, 115, 144, 170}, Pixel{255, 253, 252, 255}}) {
        // Each special colour lies on the noise grid (17 = 1 x 17, 115 = 5 x 23, 252 = 7 x 36), so
        // the noise holds colours one step away and possibly the colour itself. Alpha varies only
        // when the special is not opaque, so its alpha 170 also occurs in the noise.
        Image img = noisy_image(128, 128, special[3] != 255, 0, special[0]);
        std::mt19937 rng(5);
        size_t placed = 0;
        std::vector<bool> taken(128 * 128, false);
        // `taken` keeps a position from being counted twice, so exactly 257 distinct pixels get
        // the colour, one more than 16384 / 64 = 256.
        while (placed < 257) {
            const size_t i = rng() % (128 * 128);
            if (taken[i]) continue;
            taken[i] = true;
            put(img, i, special);
            ++placed;
        }
        for (size_t i = 0; i < 128 * 128; ++i) {
            if (taken[i]) continue;
            // Noise that happens to equal the special colour has bit 0 of red flipped, which moves
            // it off the grid and leaves the count at exactly 257.
            if (packed(&img[i * 4]) == packed(special.data())) img[i * 4] ^= 1;  // keep the count exact
        }
        const palette_result r = make_palette(img, 128, 128);
        bool found = false;
        for (int e = 0; e < r.entries; ++e)
            found = found || packed(&r.palette[e * 4]) == packed(special.data());
        EXPECT_TRUE(found) << int(special[0]);
    }
}

TEST(Spalette, ColoursThatFitStopTheSearchEarly) {
    // 256 x 256: 50 colours of over 1/64 each, and 150 colours of 10 pixels
    // one step away from them. Once the error left is small, the search
    // stops well short of using an entry for every colour.
    Image img(256 * 256 * 4);
    // The 1500 rare pixels come first. The remaining 64036 pixels cycle over the 50 popular
    // colours, about 1280 each, above 65536 / 64 = 1024.
    size_t i = 0;
    std::vector<Pixel> popular, rare;
    for (int c = 0; c < 50; ++c) {
        // Red runs 10..46 in steps of 4, so `r + 2` never equals another popular red. Blue runs
        // 20..180.
        const auto r = static_cast<unsigned char>(10 + 4 * (c % 10));
        const auto b = static_cast<unsigned char>(20 + 40 * (c / 10));
        popular.push_back({r, 100, b, 255});
        rare.push_back({r, 99, b, 255});
        rare.push_back({r, 101, b, 255});
        rare.push_back({static_cast<unsigned char>(r + 2), 100, b, 255});
    }
    for (const Pixel& p : rare)
        for (int n = 0; n < 10; ++n) put(img, i++, p);
    for (size_t c = 0; i < 256 * 256; ++i, ++c) put(img, i, popular[c % 50]);
    ASSERT_EQ(colours_of(img).size(), 200u);

    const palette_result r = make_palette(img, 256, 256);
    EXPECT_LT(r.entries, 200);
    std::set<uint32_t> entries;
    for (int e = 0; e < r.entries; ++e) entries.insert(packed(&r.palette[e * 4]));
    for (const Pixel& p : popular) EXPECT_TRUE(entries.count(packed(p.data())));
}

TEST(Spalette, LargeErrorSumsKeepEveryFarColour) {
    // 1024 x 1024: fully transparent pixels, and 30 bright opaque colours of
    // 16000 pixels each, each below 1/64 of the image and far from the
    // transparent colour. Their error products pass 2^31; summed in 64 bits
    // the error stays large until every colour is an entry.
    const unsigned w = 1024, h = 1024;
    // Zero-filled: the 568576 pixels left unpainted are transparent black, the largest colour.
    Image img(size_t{w} * h * 4, 0);
    size_t i = 0;
    for (int c = 0; c < 30; ++c) {
        // Green runs 196..254 in steps of 2, giving 30 distinct colours. Each has 16000 pixels,
        // below 1048576 / 64 = 16384.
        const Pixel p = {200, static_cast<unsigned char>(196 + 2 * c), 220, 255};
        for (int n = 0; n < 16000; ++n) put(img, i++, p);
    }
    const palette_result r = make_palette(img, w, h);
    // The 30 bright colours plus transparent black.
    EXPECT_EQ(r.entries, 31);
    // With every colour an entry, the mapping is exact.
    for (size_t at = 0; at < size_t{w} * h; at += 997) {
        const unsigned char* e = &r.palette[r.indices[at] * 4];
        ASSERT_EQ(packed(e), packed(&img[at * 4])) << at;
    }
}

TEST(Spalette, PriorityStaysInsideTheBuckets) {
    const struct {
        uint64_t count;
        int64_t dist;
        std::array<uint64_t, 3> ring;
        std::array<int, 3> radius;
        int priority;
    } cases[] = {
        {16, 5, {0, 0, 0}, {0, 0, 0}, 1},          // s = 1: 16 >> 4
        {0, 500, {32, 16, 8}, {2, 10, 30}, 16},    // s = 10: only the first ring is nearer: 32 x 8 >> 4
        {0, 0, {1000, 1000, 1000}, {0, 0, 0}, 0},  // an entry already: nothing to gain
        {100000, 260100, {10000000, 10000000, 10000000}, {1, 3, 6}, 8191},  // products past 2^31
        {4294967295u, 260100, {4294967295u, 4294967295u, 4294967295u}, {0, 0, 0}, 8191},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(spalette_priority(c.count, c.dist, c.ring.data(), c.radius.data()), c.priority)
            << c.count << " " << c.dist;
    }
}

// The weighted planes the maker compares colours in.
std::array<int, 4> planes(const unsigned char* p) {
    const int a = p[3];
    return {(static_cast<int>(std::roundf(0.5f * a)) * p[0]) >> 8, (a * p[1]) >> 8,
            (static_cast<int>(std::roundf(0.45f * a)) * p[2]) >> 8, a};
}

TEST(Spalette, WithoutDitheringEveryPixelTakesItsNearestEntry) {
    for (bool varied_alpha : {false, true}) {
        const Image img = noisy_image(80, 60, varied_alpha, 11);
        // Strength 0 turns dithering off, so each index must be the entry nearest in the planes.
        // The strict `<` takes the lowest index on a tie.
        const palette_result r = make_palette(img, 80, 60, 0.0f);
        ASSERT_GT(r.entries, 16);
        std::vector<std::array<int, 4>> entry_planes;
        for (int e = 0; e < r.entries; ++e) entry_planes.push_back(planes(&r.palette[e * 4]));
        for (size_t i = 0; i < 80 * 60; ++i) {
            const std::array<int, 4> v = planes(&img[i * 4]);
            int best = 0, best_sum = INT32_MAX;
            for (int e = 0; e < r.entries; ++e) {
                int sum = 0;
                for (int p = 0; p < 4; ++p) sum += (v[p] - entry_planes[e][p]) * (v[p] - entry_planes[e][p]);
                if (sum < best_sum) {
                    best_sum = sum;
                    best = e;
                }
            }
            ASSERT_EQ(r.indices[i], best) << i;
        }
    }
}

TEST(Spalette, ConvertWritesImageColoursAndClearsTransparentPixels) {
    // Every 7th pixel, pixel 0 included, is transparent with its own RGB.
    Image img = noisy_image(64, 48, false, 7);
    std::set<uint32_t> visible;
    for (size_t i = 0; i < img.size(); i += 4)
        if (img[i + 3] != 0) visible.insert(packed(&img[i]));
    lodepng::State state;
    state.encoder.clean_alpha = 1;
    SortParams sort;
    // A nonzero sort method, to show that the conversion resets it to 0.
    sort.method = 12;
    file_flags f = options(100, false);
    spalette_convert(img, 64, 48, &state, &sort, &f);
    const std::set<uint32_t> after = colours_of(img);
    EXPECT_LE(after.size(), 256u);
    for (uint32_t v : after) {
        // The low byte is alpha.
        if ((v & 0xFF) == 0) {
            EXPECT_EQ(v, 0u);  // every transparent pixel is 0, 0, 0, 0
        } else {
            EXPECT_TRUE(visible.count(v)) << std::hex << v;
        }
    }
    // Transparent pixels exist, so the cleared colour 0 must be present.
    EXPECT_TRUE(after.count(0));
    EXPECT_EQ(state.encoder.clean_alpha, 0u);
    EXPECT_EQ(sort.method, 0u);
}

TEST(Spalette, PalphaKeepsEveryAlpha) {
    const Image start = noisy_image(64, 48, true, 5);
    std::set<uint32_t> rgb;
    // Shifting out the alpha keeps only RGB, because the palpha fill keeps each pixel's alpha and
    // only copies colours.
    for (size_t i = 0; i < start.size(); i += 4) rgb.insert(packed(&start[i]) >> 8);
    Image img = start;
    lodepng::State state;
    SortParams sort;
    file_flags f = options(60, true);
    spalette_convert(img, 64, 48, &state, &sort, &f);
    // The colours are those of the image (the fill only copies them).
    for (uint32_t v : transform_test::palpha_visible_colours(start, img)) EXPECT_TRUE(rgb.count(v)) << std::hex << v;
}

TEST(Spalette, EmptyImageIsLeftAlone) {
    // With width 0, `build_palette` returns 0 and leaves the empty indices vector alone.
    transform_test::expect_empty_image_left_alone(spalette_convert, options(100, true));
    const Image img = {1, 2, 3, 4};
    std::vector<unsigned char> indices;
    unsigned char palette[1024] = {};
    EXPECT_EQ(build_palette(img.data(), &indices, palette, 0, 5, 256, 0.5f), 0);
}

}  // namespace
