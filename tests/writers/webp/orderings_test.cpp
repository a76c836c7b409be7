// The palette orderings of the WebP lossless encoder, and the configuration
// record with its six added settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "writers/webp/encode_ext.h"
#include "writers/webp/palette_orderings.h"

namespace {

using Colours = std::vector<uint32_t>;

constexpr uint32_t black = 0xff000000u;
constexpr uint32_t grey = 0xff808080u;
constexpr uint32_t white = 0xffffffffu;

Colours greedy(Colours c, int ordering) {
    std::sort(c.begin(), c.end());
    greedy_palette_order(c.data(), static_cast<int>(c.size()), ordering);
    return c;
}

Colours cooccurrence(const Colours& image, int w, int h, int mode) {
    Colours sorted = image;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    Colours out(sorted.size(), 0xdeadbeefu);
    EXPECT_EQ(cooccurrence_palette_order(image.data(), w, h, w, sorted.data(), static_cast<int>(sorted.size()),
                                         out.data(), mode),
              1);
    return out;
}

bool same_set(Colours a, Colours b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

TEST(GreedyOrdering, WorkedExamples) {
    struct Case {
        int ordering;
        Colours colours;
        Colours expected;
    };
    const Case cases[] = {
        // Ordering 2 starts from the colour nearest to opaque white, then
        // walks to the nearest remaining one.
        {2, {black, white, grey}, {white, grey, black}},
        // 6 to 9 keep the ascending order.
        {6, {white, black, grey}, {black, grey, white}},
        {9, {white, black, grey}, {black, grey, white}},
        // Ordering 1: luma of the candidate plus 12 dA^2 from the previous
        // colour: the darkest opaque colour first, the transparent one last.
        {1, {0x00000000u, grey, black}, {black, grey, 0x00000000u}},
        // Ordering 3: only alpha decides; ties keep the current order.
        {3, {0x40102030u, 0xff00ff00u, 0xffff0000u}, {0xff00ff00u, 0xffff0000u, 0x40102030u}},
    };
    for (const Case& c : cases) EXPECT_EQ(greedy(c.colours, c.ordering), c.expected) << "ordering " << c.ordering;
}

TEST(GreedyOrdering, EveryOrderingIsAPermutation) {
    std::mt19937 rng(7);
    for (int n : {1, 2, 3, 17, 255, 256}) {
        Colours colours(n);
        for (uint32_t& c : colours) c = rng();
        for (int ordering = 1; ordering <= 9; ++ordering) {
            EXPECT_TRUE(same_set(greedy(colours, ordering), colours)) << n << " colours, ordering " << ordering;
        }
    }
}

TEST(CooccurrenceOrdering, CheckerboardPutsTheMoreConnectedColourFirst) {
    // A at the top left, A < B: c[A][B] = 6, c[B][A] = 8, so B leads.
    const uint32_t a = 0xff102030u, b = 0xff405060u;
    EXPECT_EQ(cooccurrence({a, b, b, a}, 2, 2, cooccurrence_both), (Colours{b, a}));
}

TEST(CooccurrenceOrdering, SingleColourStaysItself) {
    EXPECT_EQ(cooccurrence(Colours(12, grey), 4, 3, cooccurrence_both), (Colours{grey}));
}

// Images on which a neighbourhood mode counts no pair at all. The seed
// would then be colour 0 twice and one colour would be lost; the ordering
// must give every colour once, in ascending order.
TEST(CooccurrenceOrdering, NothingCountedGivesTheAscendingOrder) {
    const uint32_t r = 0xffff0000u, g = 0xff00ff00u, b = 0xff0000ffu;
    struct Case {
        const char* what;
        Colours image;
        int w, h, mode;
    };
    const Case cases[] = {
        {"uniform columns, upper neighbours", {r, g, b, r, g, b}, 3, 2, cooccurrence_upper},
        {"uniform rows, left neighbours", {r, r, r, b, b, b, g, g, g}, 3, 3, cooccurrence_left},
        {"one pixel high, upper neighbours", {b, g, r, g}, 4, 1, cooccurrence_upper},
        {"one pixel wide, left neighbours", {b, g, r, g}, 1, 4, cooccurrence_left},
        {"a mode that counts nothing", {r, g, b, r}, 2, 2, 12},
    };
    for (const Case& c : cases) {
        Colours ascending = c.image;
        std::sort(ascending.begin(), ascending.end());
        ascending.erase(std::unique(ascending.begin(), ascending.end()), ascending.end());
        EXPECT_EQ(cooccurrence(c.image, c.w, c.h, c.mode), ascending) << c.what;
    }
}

TEST(CooccurrenceOrdering, EveryModeGivesAPermutation) {
    std::mt19937 rng(11);
    for (int colours : {2, 3, 40, 256}) {
        for (int w : {1, 7, 64}) {
            const int h = 4096 / w / (w == 1 ? 8 : 1);
            // Every colour once, then runs of random colours, so that pairs
            // repeat.
            Colours image(static_cast<size_t>(w) * h);
            auto colour = [](uint32_t i) { return 0xff000000u | (i * 0x010101u); };
            uint32_t c = 0;
            for (size_t i = 0; i < image.size(); ++i) {
                if (i < static_cast<size_t>(colours)) {
                    c = colour(static_cast<uint32_t>(i));
                } else if (rng() % 4 == 0) {
                    c = colour(rng() % colours);
                }
                image[i] = c;
            }
            Colours sorted = image;
            std::sort(sorted.begin(), sorted.end());
            sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
            for (int mode : {cooccurrence_both, cooccurrence_upper, cooccurrence_left}) {
                EXPECT_TRUE(same_set(cooccurrence(image, w, h, mode), sorted))
                    << colours << " colours, width " << w << ", mode " << mode;
            }
        }
    }
}

TEST(WebPConfigExt, InitKeepsTheLibraryDefaultsAndClearsTheAddedSettings) {
    WebPConfigExt config;
    std::memset(&config, 0x5a, sizeof(config));
    ASSERT_EQ(WebPConfigExtInit(&config, WEBP_PRESET_DEFAULT, 75.f, webp_abi_version), 1);
    EXPECT_EQ(config.force_palette, 0);
    EXPECT_EQ(config.force_predictor, 0);
    EXPECT_EQ(config.palette_sorting, 0);
    EXPECT_EQ(config.try_no_cache, 0);
    EXPECT_EQ(config.transform_mode, 0);
    EXPECT_EQ(config.reserved, 0);
    WebPConfig stock;
    ASSERT_TRUE(WebPConfigInit(&stock));
    EXPECT_EQ(std::memcmp(&stock, &config.base, sizeof(stock)), 0);

    EXPECT_EQ(WebPConfigExtInit(&config, WEBP_PRESET_DEFAULT, 75.f, 0x0310), 0);
    EXPECT_EQ(WebPConfigExtInit(nullptr, WEBP_PRESET_DEFAULT, 75.f, webp_abi_version), 0);
}

}  // namespace
