// The shared transparent-pixel fills and the backdrop blend.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "core/pixel_fills.h"
#include "tests/transforms/transform_helpers.h"

namespace {

using namespace transform_test;

TEST(PixelFills, RowFillTakesRightNeighbourThenLeftThenRowAbove) {
    // Row 0: T A T B T   Row 1: all transparent   (3 rows x 5)
    // Row 2: T T T T T as well: carries the first pixel of row 1.
    const Pixel t = {0, 0, 0, 0};
    Image img = pixels({t, {10, 20, 30, 255}, t, {40, 50, 60, 128}, t, t, t, t, t, t, t, t, t, t, t});
    fill_transparent_rows(img, 5, 3);
    EXPECT_EQ(px(img, 0), (Pixel{10, 20, 30, 0}));  // right neighbour
    EXPECT_EQ(px(img, 2), (Pixel{40, 50, 60, 0}));  // right neighbour
    EXPECT_EQ(px(img, 4), (Pixel{40, 50, 60, 0}));  // none to the right: left
    for (unsigned i = 5; i < 15; ++i) EXPECT_EQ(px(img, i), (Pixel{10, 20, 30, 0})) << i;
}

TEST(PixelFills, RowFillOfClearedPixelsSkipsTransparentColours) {
    // A transparent pixel that already has a colour is not "cleared": it sets
    // the carry instead of taking it, and so does a pixel filled by the
    // forward pass. The alpha-0 row fill instead refills both from the right.
    const Image start = pixels({{0, 0, 0, 0}, {7, 7, 7, 0}, {0, 0, 0, 0}, {9, 9, 9, 255}});
    Image img = start;
    fill_cleared_rows_and_columns(img, 4, 1);
    EXPECT_EQ(px(img, 0), (Pixel{7, 7, 7, 0}));
    EXPECT_EQ(px(img, 1), (Pixel{7, 7, 7, 0}));
    EXPECT_EQ(px(img, 2), (Pixel{7, 7, 7, 0}));

    Image by_alpha = start;
    fill_transparent_rows(by_alpha, 4, 1);
    for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(px(by_alpha, i), (Pixel{9, 9, 9, 0})) << i;
}

TEST(PixelFills, ColumnStepSpreadsOnlyBrighterColours) {
    // Column of three: opaque (200,200,200) above a transparent (10,10,10)
    // above an opaque (5,5,5). The bright pixel above wins going down; going
    // up the darker pixel below does not replace it.
    Image img = pixels({{200, 200, 200, 255}, {10, 10, 10, 0}, {5, 5, 5, 255}});
    fill_cleared_rows_and_columns(img, 1, 3);
    EXPECT_EQ(px(img, 1), (Pixel{200, 200, 200, 0}));

    Image dark = pixels({{5, 5, 5, 255}, {10, 10, 10, 0}, {5, 5, 5, 255}});
    fill_cleared_rows_and_columns(dark, 1, 3);
    EXPECT_EQ(px(dark, 1), (Pixel{10, 10, 10, 0}));
}

TEST(PixelFills, ColumnFillZeroesFirstRowThenCopiesDownAndUp) {
    // 1 x 4: T(9,9,9) / opaque A / T / T: the first row is zeroed, then the
    // down pass copies A into rows 2 and 3, the up pass copies A into row 0.
    Image img = pixels({{9, 9, 9, 0}, {1, 2, 3, 255}, {0, 0, 0, 0}, {0, 0, 0, 0}});
    fill_transparent_columns(img, 1, 4);
    for (unsigned i : {0u, 2u, 3u}) EXPECT_EQ(px(img, i), (Pixel{1, 2, 3, 0})) << i;

    Image one_row = pixels({{9, 9, 9, 0}, {1, 2, 3, 255}});
    fill_transparent_columns(one_row, 2, 1);
    EXPECT_EQ(px(one_row, 0), (Pixel{0, 0, 0, 0}));
}

// The PNG filter residual of one colour byte under type 3 (Average) or 4
// (Paeth), with bpp 4.
int residual(const Image& img, unsigned w, unsigned x, unsigned y, int c, int type) {
    auto at = [&](int xx, int yy) -> int {
        if (xx < 0 || yy < 0) return 0;
        return img[(static_cast<size_t>(yy) * w + xx) * 4 + c];
    };
    const int a = at(int(x) - 1, y), b = at(x, int(y) - 1), cc = at(int(x) - 1, int(y) - 1);
    int pred;
    if (type == 3) {
        pred = (a + b) >> 1;
    } else {
        const int p = a + b - cc, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - cc);
        pred = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : cc);
    }
    return (at(x, y) - pred) & 255;
}

TEST(PixelFills, PredictorFillsMakeFilteredColourBytesZero) {
    const unsigned w = 6, h = 5;
    for (int type : {3, 4}) {
        Image img(w * h * 4);
        unsigned seed = 7;
        for (size_t i = 0; i < img.size(); ++i) {
            seed = seed * 1103515245u + 12345u;
            img[i] = static_cast<unsigned char>(seed >> 16);
        }
        for (size_t i = 3; i < img.size(); i += 8) img[i] = 0;  // every other pixel transparent
        if (type == 3) {
            fill_transparent_average(img, w, h);
        } else {
            fill_transparent_paeth(img, w, h);
        }
        for (unsigned y = 0; y < h; ++y) {
            for (unsigned x = 0; x < w; ++x) {
                if (img[(y * w + x) * 4 + 3] != 0) continue;
                for (int c = 0; c < 3; ++c) {
                    EXPECT_EQ(residual(img, w, x, y, c, type), 0) << type << " " << x << "," << y;
                }
            }
        }
    }
}

TEST(PixelFills, BlendRoundsInSinglePrecision) {
    struct Case {
        int c, alpha, backdrop, want;
    };
    // p = floor(alpha * 100 / 255); (c*p + b*(100-p)) / 100, halves away from zero.
    const Case cases[] = {
        {0, 128, 255, 128},   // p 50: 12750 / 100 = 127.5 -> 128
        {255, 128, 0, 128},   // p 50: 127.5 -> 128
        {100, 1, 200, 200},   // p 0: the backdrop
        {100, 254, 200, 101}, // p 99: (9900 + 200) / 100 = 101
        {3, 127, 0, 1},       // p 49: 147 / 100 = 1.47 -> 1
    };
    for (const Case& k : cases)
        EXPECT_EQ(blend_channel(k.c, k.alpha, k.backdrop), k.want) << k.c << " " << k.alpha << " " << k.backdrop;
}

}  // namespace
