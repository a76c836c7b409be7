// Palette orderings: every method keeps the picture (checked by libpng on
// the encoder's output) and permutes the palette; worked examples with
// orders derived by hand from the rules of each method.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"
#include "test_support.h"
#include "tests/support/test_subset.h"

namespace {

using namespace codec_test;

using Color = std::array<unsigned char, 4>;
using Palette = std::vector<Color>;

Bytes image_of(unsigned w, unsigned h, const std::function<Color(unsigned, unsigned)>& at) {
    Bytes img;
    img.reserve(static_cast<size_t>(w) * h * 4);
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            const Color c = at(x, y);
            img.insert(img.end(), c.begin(), c.end());
        }
    }
    return img;
}

// One row of pixels, the colours of `palette` picked by `indices`.
Bytes row_of(const Palette& palette, const std::vector<unsigned>& indices) {
    return image_of(static_cast<unsigned>(indices.size()), 1, [&](unsigned x, unsigned) { return palette[indices[x]]; });
}

// The distinct colours of an RGBA image, in the order they first appear.
Palette colours_in_order(const Bytes& img) {
    Palette palette;
    for (size_t i = 0; i + 3 < img.size(); i += 4) {
        const Color c = {img[i], img[i + 1], img[i + 2], img[i + 3]};
        if (std::find(palette.begin(), palette.end(), c) == palette.end()) palette.push_back(c);
    }
    return palette;
}

struct SortRequest {
    unsigned method = 0;
    unsigned index_key = 0, descending = 0, alpha_mode = 0;
    float wr = 1, wg = 1, wb = 1, wa = 1;
};

// Runs sort_palette on `palette` for the image and returns the new order as
// indices into the incoming palette.
std::vector<unsigned> sorted_order(const Palette& palette, const Bytes& image, unsigned w, unsigned h,
                                   const SortRequest& r) {
    LodePNGColorMode mode;
    lodepng_color_mode_init(&mode);
    mode.colortype = LCT_PALETTE;
    mode.bitdepth = 8;
    for (const Color& c : palette) EXPECT_EQ(lodepng_palette_add(&mode, c[0], c[1], c[2], c[3]), 0u);
    sort_palette(&mode, image.data(), w, h, r.index_key, r.descending, r.alpha_mode, r.method, r.wr, r.wg, r.wb,
                 r.wa);
    std::vector<unsigned> order;
    for (size_t i = 0; i < mode.palettesize; ++i) {
        const Color c = {mode.palette[4 * i], mode.palette[4 * i + 1], mode.palette[4 * i + 2], mode.palette[4 * i + 3]};
        auto it = std::find(palette.begin(), palette.end(), c);
        order.push_back(it == palette.end() ? 999u : static_cast<unsigned>(it - palette.begin()));
    }
    lodepng_color_mode_cleanup(&mode);
    return order;
}

std::vector<unsigned> sorted_order(const Palette& palette, const Bytes& image, unsigned w, unsigned h,
                                   unsigned method) {
    SortRequest r;
    r.method = method;
    return sorted_order(palette, image, w, h, r);
}

bool is_permutation_of_all(const std::vector<unsigned>& order, size_t n) {
    std::vector<unsigned> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    if (sorted.size() != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (sorted[i] != i) return false;
    }
    return true;
}

std::vector<unsigned> identity(size_t n) {
    std::vector<unsigned> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<unsigned>(i);
    return v;
}

// Every request the passes make, plus the direction and alpha switches of
// the key methods and the refinement switch of the chains.
std::vector<SortRequest> every_request() {
    std::vector<SortRequest> all;
    for (unsigned method = 0; method <= 45; ++method) {
        SortRequest r;
        r.method = method;
        all.push_back(r);
        if (method == 1 || method == 3) {
            for (unsigned descending = 0; descending <= 1; ++descending) {
                for (unsigned alpha_mode = 0; alpha_mode <= 2; ++alpha_mode) {
                    r.descending = descending;
                    r.alpha_mode = alpha_mode;
                    all.push_back(r);
                }
            }
            r.index_key = 1;
            all.push_back(r);
        }
        if ((method >= 5 && method <= 35)) {
            SortRequest s;
            s.method = method;
            s.wa = 24.0f;
            all.push_back(s);
        }
    }
    return all;
}

// A picture of up to `colors` colours with smooth areas, edges and (when
// asked) transparency, so that the co-occurrence methods have work to do.
Bytes pattern_image(unsigned w, unsigned h, unsigned colors, bool alpha) {
    return image_of(w, h, [&](unsigned x, unsigned y) {
        const unsigned c = ((x / 3) * 7 + (y / 5) * 13 + ((x * y) % 3)) % colors;
        const auto a = static_cast<unsigned char>(alpha && c % 5 == 0 ? (c * 9) % 256 : 255);
        return Color{static_cast<unsigned char>(c * 3), static_cast<unsigned char>(255 - c), static_cast<unsigned char>((c * 47) % 256), a};
    });
}

struct Picture {
    std::string name;
    Bytes rgba;
    unsigned w = 0, h = 0;
    unsigned interlace = 0;
};

// The PNG test suite's images (as libpng reads them) and generated ones.
std::vector<Picture> test_pictures() {
    std::vector<Picture> pictures;
    for (const std::string& file : pngsuite_files(false)) {
        Reference ref = libpng_read(read_file(file));
        if (!ref.ok) continue;
        pictures.push_back({base_name(file), ref.rgba, ref.w, ref.h, ref.interlace});
    }
    pictures.push_back({"pattern-256-alpha", pattern_image(64, 48, 256, true), 64, 48, 0});
    pictures.push_back({"pattern-200", pattern_image(40, 40, 200, false), 40, 40, 1});
    pictures.push_back({"pattern-12", pattern_image(30, 20, 12, true), 30, 20, 0});
    pictures.push_back({"grey-ramp", image_of(64, 16, [](unsigned x, unsigned y) {
                            const auto v = static_cast<unsigned char>(((x + y) % 64) * 4);
                            return Color{v, v, v, 255};
                        }),
                        64, 16, 0});
    return pictures;
}

// The encoder with the ordering request, stored blocks and fixed filters;
// empty on failure.
Bytes encode_with(const Picture& p, const SortRequest& r, LodePNGColorMode* chosen) {
    lodepng::State state;
    state.encoder.zlibsettings.btype = 0;
    state.encoder.filter_strategy = LFS_FIXED_NONE;
    state.info_png.interlace_method = p.interlace;
    SortParams sort;
    sort.index_key = r.index_key;
    sort.descending = r.descending;
    sort.alpha_mode = r.alpha_mode;
    sort.method = r.method;
    sort.weight_r = r.wr;
    sort.weight_g = r.wg;
    sort.weight_b = r.wb;
    sort.weight_a = r.wa;
    Bytes png;
    if (lodepng::encode(png, p.rgba, p.w, p.h, state, sort) != 0) return {};
    if (chosen) lodepng_color_mode_copy(chosen, &state.encoded_color);
    return png;
}

std::multiset<std::array<unsigned char, 4>> palette_set(const LodePNGColorMode& m) {
    std::multiset<std::array<unsigned char, 4>> s;
    for (size_t i = 0; i < m.palettesize; ++i) {
        s.insert({m.palette[4 * i], m.palette[4 * i + 1], m.palette[4 * i + 2], m.palette[4 * i + 3]});
    }
    return s;
}

// ---------------------------------------------------------------------------

// The subset run (test_subset.h) takes every palette picture with a quarter
// of the requests, each request with a quarter of the pictures.
TEST(SortPalette, EveryMethodKeepsThePictureAndPermutesThePalette) {
    const std::vector<Picture> pictures = test_pictures();
    const std::vector<SortRequest> requests = every_request();
    unsigned palette_pictures = 0;
    for (const Picture& p : pictures) {
        LodePNGColorMode plain;
        lodepng_color_mode_init(&plain);
        const Bytes first = encode_with(p, SortRequest{}, &plain);
        ASSERT_FALSE(first.empty()) << p.name;
        if (plain.colortype != LCT_PALETTE) {
            lodepng_color_mode_cleanup(&plain);
            continue;
        }
        ++palette_pictures;
        const auto colours = palette_set(plain);
        for (size_t i = 0; i < requests.size(); ++i) {
            if (!test_support::runs_case(palette_pictures + i, 4)) continue;
            const SortRequest& r = requests[i];
            SCOPED_TRACE(p.name + " method " + std::to_string(r.method) + " weight_a " + std::to_string(r.wa) +
                         " descending " + std::to_string(r.descending) + " alpha_mode " +
                         std::to_string(r.alpha_mode) + " index_key " + std::to_string(r.index_key));
            LodePNGColorMode chosen;
            lodepng_color_mode_init(&chosen);
            const Bytes png = encode_with(p, r, &chosen);
            ASSERT_FALSE(png.empty());
            EXPECT_EQ(palette_set(chosen), colours);
            RawImage raw = libpng_read_raw(png);
            ASSERT_TRUE(raw.ok);
            EXPECT_EQ(raw.colortype, 3u);
            Reference back = libpng_read(png);
            ASSERT_TRUE(back.ok) << back.error;
            EXPECT_TRUE(back.rgba == p.rgba);
            if (r.method == 0 || r.method == 45) {
                EXPECT_TRUE(png == first);
            }
            lodepng_color_mode_cleanup(&chosen);
        }
        lodepng_color_mode_cleanup(&plain);
    }
    // The suite alone has dozens of palette pictures; the generated ones
    // are palettes of 12 to 256 colours.
    EXPECT_GE(palette_pictures, 20u);
}

TEST(SortPalette, FewerThanFourColoursAndMethodsZeroAnd45KeepTheOrder) {
    const Palette three = {{{9, 9, 9, 255}}, {{0, 0, 0, 0}}, {{200, 1, 1, 255}}};
    const Bytes img3 = row_of(three, {0, 1, 2, 1, 0, 2, 2, 1});
    for (unsigned method = 0; method <= 45; ++method) {
        EXPECT_EQ(sorted_order(three, img3, 8, 1, method), identity(3)) << method;
    }
    const Palette four = {{{9, 9, 9, 255}}, {{0, 0, 0, 0}}, {{200, 1, 1, 255}}, {{5, 5, 5, 7}}};
    const Bytes img4 = row_of(four, {0, 1, 2, 3, 1, 0, 2, 3});
    EXPECT_EQ(sorted_order(four, img4, 8, 1, 0), identity(4));
    EXPECT_EQ(sorted_order(four, img4, 8, 1, 45), identity(4));
    EXPECT_NE(sorted_order(four, img4, 8, 1, 4), identity(4));
}

TEST(SortPalette, Method4PutsTheEntriesThatAreNotOpaqueFirst) {
    const Palette p = {{{10, 10, 10, 255}}, {{20, 20, 20, 0}}, {{30, 30, 30, 255}}, {{40, 40, 40, 128}}};
    const Bytes img = row_of(p, {0, 1, 2, 3});
    EXPECT_EQ(sorted_order(p, img, 4, 1, 4), (std::vector<unsigned>{1, 3, 0, 2}));
}

TEST(SortPalette, Method1OnEntriesThatDifferOnlyInAlpha) {
    const Palette q = {{{10, 20, 30, 255}}, {{10, 20, 30, 0}}, {{10, 20, 30, 128}}, {{10, 20, 30, 200}},
                       {{10, 20, 30, 64}}};
    const Bytes img = row_of(q, {0, 1, 2, 3, 4});
    struct Case {
        unsigned descending, alpha_mode;
        std::vector<unsigned> order;
    };
    const Case cases[] = {
        // Descending: the alpha field becomes all ones, the index decides;
        // with alpha_mode 0 the opaque entry still goes last.
        {1, 1, {0, 1, 2, 3, 4}},
        {1, 2, {0, 1, 2, 3, 4}},
        {1, 0, {1, 2, 3, 4, 0}},
        // Ascending: by alpha, opaque last.
        {0, 1, {1, 4, 2, 3, 0}},
        {0, 2, {1, 4, 2, 3, 0}},
        {0, 0, {1, 4, 2, 3, 0}},
    };
    for (const Case& c : cases) {
        SortRequest r;
        r.method = 1;
        r.descending = c.descending;
        r.alpha_mode = c.alpha_mode;
        EXPECT_EQ(sorted_order(q, img, 5, 1, r), c.order) << c.descending << " " << c.alpha_mode;
    }
}

TEST(SortPalette, Method1OrsTheAlphaIntoTheKey) {
    // (0,0,0) and (1,0,0) share Y and U and differ by one in V. With the
    // alpha OR-ed into bits 8..15 twice (alpha_mode 2, ascending) the V
    // field decides; adding it twice would carry 2 x 200 into V and put the
    // second entry first.
    const Palette p = {{{0, 0, 0, 200}}, {{1, 0, 0, 10}}, {{255, 255, 255, 255}}, {{128, 128, 128, 255}}};
    const Bytes img = row_of(p, {0, 1, 2, 3});
    SortRequest r;
    r.method = 1;
    r.alpha_mode = 2;
    EXPECT_EQ(sorted_order(p, img, 4, 1, r), (std::vector<unsigned>{0, 1, 3, 2}));
}

TEST(SortPalette, Method2IsTheNearestColourChainFromEntryZero) {
    const Palette p = {{{0, 0, 0, 255}}, {{200, 0, 0, 255}}, {{10, 0, 0, 255}}, {{100, 0, 0, 255}}, {{90, 0, 0, 255}}};
    const Bytes img = row_of(p, {0, 1, 2, 3, 4});
    EXPECT_EQ(sorted_order(p, img, 5, 1, 2), (std::vector<unsigned>{0, 2, 4, 3, 1}));
    // Entries that are not opaque go first, each group in chain order.
    Palette q = p;
    q[3][3] = 100;
    EXPECT_EQ(sorted_order(q, row_of(q, {0, 1, 2, 3, 4}), 5, 1, 2), (std::vector<unsigned>{3, 0, 2, 4, 1}));
}

TEST(SortPalette, Method3StartsAtTheSmallestOrLargestKey) {
    // Opaque greys: the key is the luma. Ascending starts at black and
    // chains to the nearest; descending starts at white.
    const Palette p = {{{100, 100, 100, 255}}, {{0, 0, 0, 255}}, {{255, 255, 255, 255}}, {{50, 50, 50, 255}},
                       {{180, 180, 180, 255}}};
    const Bytes img = row_of(p, {0, 1, 2, 3, 4});
    SortRequest r;
    r.method = 3;
    r.alpha_mode = 1;
    EXPECT_EQ(sorted_order(p, img, 5, 1, r), (std::vector<unsigned>{1, 3, 0, 4, 2}));
    r.descending = 1;
    EXPECT_EQ(sorted_order(p, img, 5, 1, r), (std::vector<unsigned>{2, 4, 0, 3, 1}));
}

TEST(SortPalette, StartColourOfMethods5To9DependsOnTheImageSize) {
    const Palette p = {{{255, 255, 255, 255}}, {{255, 255, 255, 0}}, {{0, 0, 0, 255}}, {{40, 40, 40, 255}}};
    for (const unsigned pixels : {1638400u, 1638401u}) {
        const Bytes img = image_of(pixels, 1, [&](unsigned x, unsigned) { return p[x % 4]; });
        const std::vector<unsigned> order = sorted_order(p, img, pixels, 1, 6);
        ASSERT_EQ(order.size(), 4u);
        EXPECT_EQ(order[0], pixels == 1638400u ? 1u : 0u) << pixels;
        EXPECT_TRUE(is_permutation_of_all(order, 4));
    }
}

TEST(SortPalette, Method7WeighsBlueAsLumaWeighsRed) {
    // From transparent white, blue differences count 0.299 and red ones
    // 0.114: the entry that lacks red is nearer than the one that lacks
    // blue, although the two distances are equal in plain RGB.
    const Palette p = {{{255, 255, 0, 255}}, {{0, 255, 255, 255}}, {{0, 0, 0, 255}}, {{10, 10, 10, 255}}};
    const Bytes img = row_of(p, {0, 1, 2, 3});
    const std::vector<unsigned> order = sorted_order(p, img, 4, 1, 7);
    EXPECT_EQ(order[0], 1u);
    EXPECT_EQ(sorted_order(p, img, 4, 1, 6)[0], 0u);
}

// ---------------------------------------------------------------------------
// Co-occurrence chains (10 to 35)

// Four reds whose nearest-colour chain is the identity, so positions in the
// base order are the palette indices.
const Palette reds = {{{0, 0, 0, 255}}, {{10, 0, 0, 255}}, {{20, 0, 0, 255}}, {{30, 0, 0, 255}}};

TEST(SortPalette, ChainsWorkedExamples) {
    // Image A, kind 0 (one row: left neighbours only; M[p][L] += 1 and
    // M[L][p] += 2): start pair 3, 2; then 1 and 0 go in front (both
    // methods place them the same way).
    const Bytes a = row_of(reds, {2, 3, 2, 3, 2, 3, 1, 3, 1, 0});
    // Image B, kind 2 (symmetric left pairs): pairs 0-1 x5, 1-2 x4, 0-3
    // x2, 2-3 x2. Start pair 1, 0; candidate 2 goes in front in both; then
    // 3 pulls equally at both ends: the chain of method 12 puts it behind,
    // the insertion of method 25 in front (the first of two equal costs).
    const Bytes b = row_of(reds, {0, 1, 0, 1, 0, 1, 2, 1, 2, 3, 0, 3, 2, 1});
    struct Case {
        const Bytes* image;
        unsigned method;
        std::vector<unsigned> order;
    };
    const Case cases[] = {
        {&a, 10, {0, 1, 3, 2}},
        {&a, 23, {0, 1, 3, 2}},
        {&b, 12, {2, 1, 0, 3}},
        {&b, 25, {3, 2, 1, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sorted_order(reds, *c.image, static_cast<unsigned>(c.image->size() / 4), 1, c.method), c.order)
            << c.method;
    }
}

TEST(SortPalette, RunsOfOneColourAddNothing) {
    // Doubling every pixel of a row keeps the pairs of different colours,
    // so the horizontal kinds give the same orders.
    const std::vector<unsigned> seq = {0, 1, 0, 1, 0, 1, 2, 1, 2, 3, 0, 3, 2, 1};
    std::vector<unsigned> doubled;
    for (unsigned s : seq) doubled.insert(doubled.end(), {s, s, s});
    for (unsigned method : {10u, 12u, 14u, 19u, 23u, 25u, 27u, 32u}) {
        EXPECT_EQ(sorted_order(reds, row_of(reds, seq), static_cast<unsigned>(seq.size()), 1, method),
                  sorted_order(reds, row_of(reds, doubled), static_cast<unsigned>(doubled.size()), 1, method))
            << method;
    }
}

TEST(SortPalette, KindsThatCountAlikeGiveTheSameOrders) {
    const unsigned w = 30, h = 20;
    const Bytes img = pattern_image(w, h, 40, true);
    const Palette palette = colours_in_order(img);
    const std::vector<std::vector<unsigned>> groups = {{13, 15, 16}, {26, 28, 29}, {14, 17, 18}, {27, 30, 31}};
    for (const auto& group : groups) {
        const std::vector<unsigned> first = sorted_order(palette, img, w, h, group[0]);
        EXPECT_TRUE(is_permutation_of_all(first, palette.size()));
        for (unsigned method : group) EXPECT_EQ(sorted_order(palette, img, w, h, method), first) << method;
    }
}

// Linear arrangement cost of an order under the symmetric counting kinds
// 1 to 8: the sum over the counted neighbour pairs of the distance of
// their two colours in the order.
uint64_t arrangement_cost(const Palette& palette, const std::vector<unsigned>& order, const Bytes& img, unsigned w,
                          unsigned h, unsigned kind) {
    std::map<Color, unsigned> place;
    for (unsigned i = 0; i < order.size(); ++i) place[palette[order[i]]] = i;
    auto at = [&](unsigned x, unsigned y) {
        const unsigned char* p = &img[(static_cast<size_t>(y) * w + x) * 4];
        return place.at(Color{p[0], p[1], p[2], p[3]});
    };
    auto distance = [](unsigned a, unsigned b) { return a > b ? a - b : b - a; };
    uint64_t cost = 0;
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            const unsigned p = at(x, y);
            const bool left = x > 0 && at(x - 1, y) != p;
            const bool up = y > 0 && at(x, y - 1) != p;
            const bool count_left = kind == 2 || (left && kind >= 4) || (left && up && kind >= 3);
            const bool count_up = kind == 1 || (up && (kind == 3 || kind == 5 || kind == 6)) ||
                                  (up && left && kind >= 3);
            if (left && count_left) cost += distance(p, at(x - 1, y));
            if (up && count_up) cost += distance(p, at(x, y - 1));
        }
    }
    return cost;
}

TEST(SortPalette, RefinementNeverRaisesTheCostOfSymmetricKinds) {
    const unsigned w = 48, h = 40;
    const Bytes img = pattern_image(w, h, 60, false);
    const Palette palette = colours_in_order(img);
    for (unsigned kind = 1; kind <= 8; ++kind) {
        for (unsigned base : {10u, 23u}) {
            SortRequest plain, refined;
            plain.method = refined.method = base + kind;
            refined.wa = 24.0f;
            const auto a = sorted_order(palette, img, w, h, plain);
            const auto b = sorted_order(palette, img, w, h, refined);
            ASSERT_TRUE(is_permutation_of_all(b, palette.size()));
            EXPECT_LE(arrangement_cost(palette, b, img, w, h, kind), arrangement_cost(palette, a, img, w, h, kind))
                << base + kind;
        }
    }
}

TEST(SortPalette, AnImageWithoutCountedPairsStillGivesAPermutation) {
    // One row: the kinds that count only upper neighbours find no pair.
    const Bytes img = row_of(reds, {3, 2, 1, 0, 1, 2});
    for (unsigned method : {11u, 24u}) {
        for (float wa : {1.0f, 24.0f}) {
            SortRequest r;
            r.method = method;
            r.wa = wa;
            EXPECT_TRUE(is_permutation_of_all(sorted_order(reds, img, 6, 1, r), 4)) << method;
        }
    }
}

// ---------------------------------------------------------------------------
// Co-occurrence orders (36 to 44)

TEST(SortPalette, Methods43And44AreEqual) {
    std::vector<Picture> pictures = {{"a", pattern_image(64, 48, 256, true), 64, 48, 0},
                                     {"b", pattern_image(33, 17, 30, false), 33, 17, 0}};
    for (const Picture& p : pictures) {
        const Palette palette = colours_in_order(p.rgba);
        const auto a = sorted_order(palette, p.rgba, p.w, p.h, 43);
        EXPECT_TRUE(is_permutation_of_all(a, palette.size()));
        EXPECT_EQ(a, sorted_order(palette, p.rgba, p.w, p.h, 44));
    }
}

TEST(SortPalette, Method38StartsWithTheStrongestPairLowerIndexFirst) {
    // Row 0 sets the palette order (entries 0..6 by first appearance), then
    // bands in the order 2, 5, 0, 1, 3, 4, 6, with a row alternating 2 and 5
    // so that 5-2 is the strongest pair. Every other entry touches the
    // chain only at its 5 side, so it is inserted behind.
    Palette p;
    for (unsigned i = 0; i < 7; ++i) {
        p.push_back({static_cast<unsigned char>(30 * i), static_cast<unsigned char>(200 - 20 * i), 77, 255});
    }
    const unsigned w = 50;
    std::vector<unsigned> rows;  // the colour of each band row; -1 for the alternating row
    const int bands[] = {2, -1, 5, 0, 1, 3, 4, 6};
    for (int band : bands) {
        for (int k = 0; k < (band < 0 ? 1 : 6); ++k) rows.push_back(static_cast<unsigned>(band));
    }
    const unsigned h = 1 + static_cast<unsigned>(rows.size());
    const Bytes img = image_of(w, h, [&](unsigned x, unsigned y) {
        if (y == 0) return x < 7 ? p[x] : p[2];
        const unsigned band = rows[y - 1];
        if (band == static_cast<unsigned>(-1)) return p[x % 2 == 0 ? 2 : 5];
        return p[band];
    });
    const std::vector<unsigned> order = sorted_order(p, img, w, h, 38);
    ASSERT_TRUE(is_permutation_of_all(order, 7));
    EXPECT_EQ(order[0], 2u);
    EXPECT_EQ(order[1], 5u);
}

TEST(SortPalette, RotationBringsAColourOfFifteenPercentToIndexZero) {
    // A 20 x 20 image: seven stripe colours and one colour M (entry 7) on
    // isolated interior pixels, so that M's row sum is 4 per pixel and the
    // largest. The threshold is floor(3 * 400 / 20) = 60 pixels of M.
    const unsigned w = 20, h = 20;
    Palette p;
    for (unsigned i = 0; i < 7; ++i) {
        p.push_back({static_cast<unsigned char>(20 + 25 * i), static_cast<unsigned char>(40 * (i % 3)), 9, 255});
    }
    p.push_back({250, 250, 0, 255});
    auto make = [&](unsigned m_pixels) {
        unsigned placed = 0;
        std::vector<bool> is_m(w * h, false);
        for (unsigned y = 1; y + 1 < h; ++y) {
            for (unsigned x = 1; x + 1 < w; ++x) {
                if ((x + y) % 2 == 0 && placed < m_pixels) {
                    is_m[y * w + x] = true;
                    ++placed;
                }
            }
        }
        return image_of(w, h, [&](unsigned x, unsigned y) { return is_m[y * w + x] ? p[7] : p[x / 3]; });
    };
    const Bytes at = make(60), below = make(59);
    for (unsigned method = 36; method <= 39; ++method) {
        const auto rotated = sorted_order(p, at, w, h, method);
        ASSERT_TRUE(is_permutation_of_all(rotated, 8));
        EXPECT_EQ(rotated[0], 7u) << method;
        const auto kept = sorted_order(p, below, w, h, method);
        ASSERT_TRUE(is_permutation_of_all(kept, 8));
        EXPECT_NE(kept[0], 7u) << method;
    }
}

TEST(SortPalette, AColourMissingFromThePaletteKeepsTheOrder) {
    // The image holds a fifth colour the palette lacks: every method that
    // looks pixels up leaves the palette as it was.
    Palette p = reds;
    const Palette with_extra = {reds[0], reds[1], reds[2], reds[3], {{1, 2, 3, 4}}};
    const Bytes img = row_of(with_extra, {0, 1, 2, 3, 4, 3, 2, 1, 0, 4});
    for (unsigned method = 10; method <= 44; ++method) {
        EXPECT_EQ(sorted_order(p, img, 10, 1, method), identity(4)) << method;
    }
}

TEST(SortPalette, AShortImageSortsOnlyItsOwnColours) {
    // Six entries, the image uses the first four: the key and colour-chain
    // methods order four entries and leave entries 4 and 5 in place.
    const Palette p = {{{200, 0, 0, 255}}, {{0, 0, 0, 0}}, {{100, 0, 0, 255}}, {{0, 0, 0, 255}},
                       {{1, 1, 1, 1}},     {{2, 2, 2, 2}}};
    const Bytes img = row_of(p, {0, 1, 2, 3, 3, 2, 1, 0});
    for (unsigned method = 1; method <= 9; ++method) {
        const auto order = sorted_order(p, img, 8, 1, method);
        ASSERT_EQ(order.size(), 6u);
        EXPECT_EQ(order[4], 4u) << method;
        EXPECT_EQ(order[5], 5u) << method;
        EXPECT_TRUE(is_permutation_of_all(order, 6)) << method;
    }
}

}  // namespace
