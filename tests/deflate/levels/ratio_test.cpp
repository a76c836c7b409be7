// The levels the program uses for its final encodes must beat zlib's best on
// real filtered image data. The figures are printed for the record.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "deflate/levels/levels.h"
#include "test_data.h"
#include "tests/support/zlib_reference.h"

namespace levels_test {
namespace {

// Returns the size of the zlib stream for the whole input at this level, written into a buffer of
// exactly the zlib bound; the compressor is freed before returning.
size_t level_size(int level, const std::vector<uint8_t>& in) {
    levels::libdeflate_compressor* c = levels::libdeflate_alloc_compressor(level);
    std::vector<uint8_t> out(levels::libdeflate_zlib_compress_bound(c, in.size()));
    const size_t n = levels::libdeflate_zlib_compress(c, in.data(), in.size(), out.data(), out.size());
    levels::libdeflate_free_compressor(c);
    return n;
}

TEST(Ratio, NearOptimalLevelsBeatZlibNineOnImages) {
    const char* const images[] = {"snake.png", "vimperator3.png", "snake-grayscale.png", "snake-palette.png"};
    for (const char* name : images) {
        const test_support::inflated png = test_support::png_scanlines(std::string(kSixelImages) + "/" + name);
        ASSERT_TRUE(png.ended) << "cannot read " << kSixelImages << "/" << name;
        const std::vector<uint8_t>& scanlines = png.data;
        const size_t zlib9 = zlib_compressed_size(scanlines, 9);
        // Level 7 is only printed; no expectation below checks it.
        const size_t l7 = level_size(7, scanlines), l9 = level_size(9, scanlines), l12 = level_size(12, scanlines);
        // Each percentage is a level's size over zlib-9's, so 9,000 bytes against 10,000 prints
        // 90.00%.
        std::printf("  %-20s %8zu bytes: zlib-9 %7zu  level-7 %7zu  level-9 %7zu (%.2f%%)  level-12 %7zu (%.2f%%)\n",
                    name, scanlines.size(), zlib9, l7, l9, 100.0 * l9 / zlib9, l12, 100.0 * l12 / zlib9);
        EXPECT_LT(l9, zlib9) << name;
        EXPECT_LT(l12, zlib9) << name;
        // The higher level must never come out larger than level 9 on the same scanlines.
        EXPECT_LE(l12, l9) << name;
    }
}

}  // namespace
}  // namespace levels_test
