// The one colour for fully transparent pixels: the channel searches from
// the first visible pixel's colour, the random search after them, and an
// image that uses every candidate colour.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "tests/transforms/transform_helpers.h"
#include "transforms/alpha_edges.h"

namespace {

using namespace transform_test;

uint32_t key(int r, int g, int b) { return (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b); }

// An image of the given opaque colours followed by `transparent` pixels of
// alpha 0, run through alpha_edges as a colour image; returns the colour the
// transparent pixels took (they must all share it).
Pixel chosen(const std::vector<Pixel>& visible, unsigned transparent = 3, bool gray = false) {
    Image img;
    for (const Pixel& p : visible)
        for (int c : p) img.push_back(static_cast<unsigned char>(c));
    for (unsigned i = 0; i < transparent; ++i)
        for (int c : {5, 6, 7, 0}) img.push_back(static_cast<unsigned char>(c));
    file_flags f = default_flags();
    f.is_gray = gray ? 1 : 0;
    const unsigned w = static_cast<unsigned>(img.size() / 4);
    alpha_edges(img, w, 1, &f);
    const Pixel first = px(img, visible.size());
    for (size_t i = visible.size(); i < w; ++i) EXPECT_EQ(px(img, i), first);
    for (size_t i = 0; i < visible.size(); ++i) EXPECT_EQ(px(img, i), visible[i]);
    return first;
}

// Opaque pixels (r, g, b) for every value of one channel in [from, to].
void add_run(std::vector<Pixel>& out, int channel, int from, int to, Pixel base) {
    for (int v = from; v <= to; ++v) {
        Pixel p = base;
        p[channel] = v;
        out.push_back(p);
    }
}

void expect_random_choice(const std::vector<Pixel>& visible) {
    const Pixel c = chosen(visible);
    std::set<uint32_t> used;
    for (const Pixel& p : visible)
        if (p[3] == 255) used.insert(key(p[0], p[1], p[2]));
    EXPECT_EQ(used.count(key(c[0], c[1], c[2])), 0u);
    for (int k = 0; k < 3; ++k) EXPECT_LE(c[k], 254);
    EXPECT_EQ(c[3], 0);
    EXPECT_EQ(chosen(visible), c);  // the same on every run
}

TEST(AlphaEdges, GreyImageTakesBlackWithoutTest) {
    EXPECT_EQ(chosen({{0, 0, 0, 255}, {9, 9, 9, 255}}, 3, true), (Pixel{0, 0, 0, 0}));
}

TEST(AlphaEdges, StartsFromTheFirstVisiblePixel) {
    // No opaque pixel: the first pixel with alpha above 0, partial included.
    EXPECT_EQ(chosen({{30, 40, 50, 7}, {1, 2, 3, 200}}), (Pixel{30, 40, 50, 0}));
    // Every pixel transparent: black.
    EXPECT_EQ(chosen({}, 4), (Pixel{0, 0, 0, 0}));
    // A start colour that no opaque pixel has is taken as it is.
    EXPECT_EQ(chosen({{10, 20, 30, 100}, {11, 20, 30, 255}}), (Pixel{10, 20, 30, 0}));
}

TEST(AlphaEdges, ChannelSearchesRunRedGreenBlue) {
    // Red first.
    EXPECT_EQ(chosen({{10, 20, 30, 255}}), (Pixel{11, 20, 30, 0}));
    // Red exhausted (11..254 used): green from the start colour.
    std::vector<Pixel> reds = {{10, 20, 30, 255}};
    add_run(reds, 0, 11, 254, {0, 20, 30, 255});
    EXPECT_EQ(chosen(reds), (Pixel{10, 21, 30, 0}));
    // Green exhausted as well: blue, with green at 254 from then on.
    std::vector<Pixel> greens = reds;
    add_run(greens, 1, 21, 254, {10, 0, 30, 255});
    EXPECT_EQ(chosen(greens), (Pixel{10, 254, 31, 0}));
    // (10, 254, 31) used too: the next blue.
    std::vector<Pixel> more = greens;
    more.push_back({10, 254, 31, 255});
    EXPECT_EQ(chosen(more), (Pixel{10, 254, 32, 0}));
}

TEST(AlphaEdges, RandomSearchWhenNoChannelSearchApplies) {
    // 0 and 255 start no search; 254 has nothing above it to try.
    expect_random_choice({{0, 0, 0, 255}});
    expect_random_choice({{255, 255, 255, 255}});
    expect_random_choice({{254, 254, 254, 255}});
    // Red 255 skips the red search, green 101..254 is all used, blue 0 has
    // no search.
    std::vector<Pixel> used = {{255, 100, 0, 255}};
    add_run(used, 1, 101, 254, {255, 0, 0, 255});
    expect_random_choice(used);
}

TEST(AlphaEdges, ImageWithoutTransparentPixelsIsUnchanged) {
    const Image start = pixels({{1, 2, 3, 255}, {4, 5, 6, 100}});
    Image img = start;
    file_flags f = default_flags();
    f.is_gray = 0;
    alpha_edges(img, 2, 1, &f);
    EXPECT_EQ(img, start);
}

TEST(AlphaEdges, EveryCandidateUsedLeavesTheImageAndReturns) {
    // Opaque pixels of all 255^3 colours with channels 0..254, then one
    // transparent pixel: no channel search applies (the start colour is
    // black) and every random candidate is taken, so the image stays as it
    // is. Each candidate is tested against a set built once; testing by
    // scanning the 16.6 million pixels per candidate would not finish.
    const unsigned w = 255 * 255, h = 256;
    Image img(static_cast<size_t>(w) * h * 4, 255);
    size_t i = 0;
    for (int r = 0; r < 255; ++r)
        for (int g = 0; g < 255; ++g)
            for (int b = 0; b < 255; ++b, i += 4) {
                img[i] = static_cast<unsigned char>(r);
                img[i + 1] = static_cast<unsigned char>(g);
                img[i + 2] = static_cast<unsigned char>(b);
            }
    // The last row: white pixels, and one transparent pixel at the end.
    img[img.size() - 4] = 5;
    img[img.size() - 3] = 6;
    img[img.size() - 2] = 7;
    img[img.size() - 1] = 0;
    file_flags f = default_flags();
    f.is_gray = 0;
    alpha_edges(img, w, h, &f);
    EXPECT_EQ(px(img, static_cast<size_t>(w) * h - 1), (Pixel{5, 6, 7, 0}));
}

}  // namespace
