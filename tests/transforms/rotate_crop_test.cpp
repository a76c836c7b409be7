// Quarter turns and the cut of one-colour borders on small images laid out
// by hand; the turns are also checked against Pillow end to end
// (test_transforms.py).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transforms/rotate_crop.h"

namespace {

using Pixels = std::vector<unsigned char>;

// An image from rows of letters, one pixel per letter: the letter is the
// red byte, green and blue are 0 and alpha 255.
Pixels from_rows(const std::vector<std::string>& rows) {
    Pixels img;
    for (const auto& row : rows) {
        for (char c : row) img.insert(img.end(), {static_cast<unsigned char>(c), 0, 0, 255});
    }
    return img;
}

std::vector<std::string> to_rows(const Pixels& img, unsigned w, unsigned h) {
    EXPECT_EQ(img.size(), static_cast<size_t>(w) * h * 4);
    std::vector<std::string> rows(h);
    for (unsigned y = 0; y < h; ++y)
        for (unsigned x = 0; x < w; ++x) rows[y] += static_cast<char>(img[(y * w + x) * 4]);
    return rows;
}

using Rows = std::vector<std::string>;

TEST(RotateImage, QuarterHalfAndThreeQuarterTurns) {
    const struct {
        unsigned char rotate;
        Rows expected;
    } cases[] = {
        {1, {"da", "eb", "fc"}},  // clockwise: the top-left pixel goes to the top right
        {2, {"fed", "cba"}},      // the pixel order reversed
        {3, {"cf", "be", "ad"}},
    };
    for (const auto& c : cases) {
        Pixels img = from_rows({"abc", "def"});
        unsigned w = 3, h = 2;
        lodepng::State state;
        state.encoder.clean_alpha = 1;
        file_flags f{};
        f.rotate = c.rotate;
        rotate_image(img, w, h, &state, &f);
        EXPECT_EQ(to_rows(img, w, h), c.expected) << int(c.rotate);
        EXPECT_EQ(state.encoder.clean_alpha, 0u);
    }
}

TEST(RotateImage, OnePixelAndOneRow) {
    for (unsigned char r : {1, 2, 3}) {
        Pixels img = from_rows({"x"});
        unsigned w = 1, h = 1;
        lodepng::State state;
        file_flags f{};
        f.rotate = r;
        rotate_image(img, w, h, &state, &f);
        EXPECT_EQ(to_rows(img, w, h), Rows{"x"});
    }
    Pixels img = from_rows({"abcd"});
    unsigned w = 4, h = 1;
    lodepng::State state;
    file_flags f{};
    f.rotate = 1;
    rotate_image(img, w, h, &state, &f);
    EXPECT_EQ(to_rows(img, w, h), (Rows{"a", "b", "c", "d"}));
}

struct CropCase {
    const char* name;
    Rows in;
    Rows out;
};

TEST(AutoCrop, CutsUniformRowsAndColumns) {
    const CropCase cases[] = {
        {"frame two wide", {"wwwwww", "wwwwww", "wwabww", "wwcdww", "wwwwww", "wwwwww"}, {"ab", "cd"}},
        // The red rows go; the white columns stay, each has red at its top.
        {"red rows over white columns", {"rrrrr", "rrrrr", "wwabc", "wwdef"}, {"wwabc", "wwdef"}},
        {"bottom and right only", {"abcx", "dbfx", "xxxx"}, {"abc", "dbf"}},
        {"no border", {"abc", "dbf", "ghc"}, {"abc", "dbf", "ghc"}},
        // Rows of different single colours go as a band.
        {"band of rows", {"rrr", "ggg", "abc", "dab"}, {"abc", "dab"}},
        // A column is judged over the full height, also across cut rows.
        {"column uniform only below the top rows", {"rrrr", "xabx", "xcdx"}, {"xabx", "xcdx"}},
    };
    for (const auto& c : cases) {
        Pixels img = from_rows(c.in);
        unsigned w = static_cast<unsigned>(c.in[0].size()), h = static_cast<unsigned>(c.in.size());
        auto_crop(img, w, h, nullptr, nullptr);
        EXPECT_EQ(to_rows(img, w, h), c.out) << c.name;
    }
}

TEST(AutoCrop, AllFourBytesDecide) {
    // The same colour with another alpha is another pixel.
    Pixels img = from_rows({"aaa", "abc", "aaa"});
    img[3] = 0;  // top-left pixel: transparent "a"
    unsigned w = 3, h = 3;
    auto_crop(img, w, h, nullptr, nullptr);
    EXPECT_EQ(w, 3u);
    EXPECT_EQ(h, 2u);  // only the bottom row goes
}

TEST(AutoCrop, NothingLeftKeepsTheWholeImage) {
    // Every row or every column uniform would leave no pixel at all, which
    // no PNG can hold: the image stays as it is.
    const Rows cases[] = {
        {"aaa", "aaa"},         // one colour
        {"aaaa", "bbbb", "cccc"},  // horizontal stripes
        {"abc", "abc"},         // vertical stripes
        {"a", "b", "c"},        // one pixel wide
        {"abcb"},               // one pixel high
        {"z"},
    };
    for (const auto& rows : cases) {
        Pixels img = from_rows(rows);
        const Pixels before = img;
        unsigned w = static_cast<unsigned>(rows[0].size()), h = static_cast<unsigned>(rows.size());
        auto_crop(img, w, h, nullptr, nullptr);
        EXPECT_EQ(w, rows[0].size()) << rows[0];
        EXPECT_EQ(h, rows.size()) << rows[0];
        EXPECT_EQ(img, before) << rows[0];
    }
}

}  // namespace
