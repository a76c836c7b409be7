/*
 * Tests of the zopfli block splitter: a helper runs ZopfliBlockSplit on a byte range, keeps only
 * the split points it adds and checks the statistics array it grows. The cases cover a range just
 * under the minimum split size, nearly uniform data, mixed random, text and image data whose
 * points must lie inside the range in increasing order, and a split that starts from an LZ77 parse
 * built beforehand with ZopfliLZ77Optimal.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "deflate/zopfli/blocksplitter.h"
#include "tests/deflate/zopfli/zopfli_test_util.h"

using namespace zopfli;
using zopfli_test::Bytes;

namespace {

// Points holds only the points this split added; nstats is the number of statistics records, one
// per block and so one more than all points, earlier ones included.
struct SplitResult {
    std::vector<size_t> points;
    size_t nstats;
};

// Splits [instart, inend) after `prevpoints` earlier points; checks the
// earlier statistics records stay as they were.
SplitResult Split(const Bytes& in, size_t instart, size_t inend, unsigned mode = 6, size_t prevpoints = 0) {
    Zopflioptions opts;
    ZopfliInitOptions(&opts, mode, 1, 1, 8, 0);
    size_t* points = nullptr;
    size_t npoints = 0;
    SymbolStats* stats = nullptr;
    // Earlier points 1, 2, ... stand for blocks already split before instart, so the new points
    // must be appended after them.
    for (size_t i = 0; i < prevpoints; ++i) {
        ZopfliAppendSplitPoint(i + 1, &points, &npoints);
    }
    // One zeroed record for each earlier block plus one for the block still open; ZopfliBlockSplit
    // grows this array through &stats.
    stats = static_cast<SymbolStats*>(std::calloc(prevpoints + 1, sizeof(SymbolStats)));
    // Marker that must survive the split, showing the records of earlier blocks are not rewritten.
    for (size_t i = 0; i < prevpoints; ++i) stats[i].litlens[0] = 1234;
    ZopfliBlockSplit(&opts, in.data(), instart, inend, &points, &npoints, &stats, 1, nullptr);
    SplitResult r;
    r.points.assign(points + prevpoints, points + npoints);
    r.nstats = npoints + 1;
    for (size_t i = 0; i < prevpoints; ++i) EXPECT_EQ(stats[i].litlens[0], 1234u);
    // Each record from prevpoints on belongs to a block of this split and must count the
    // end-of-block symbol 256 exactly once.
    for (size_t i = prevpoints; i <= npoints; ++i) EXPECT_EQ(stats[i].litlens[256], 1u);
    std::free(points);
    std::free(stats);
    return r;
}

TEST(BlockSplit, ShortChunkIsOneBlock) {
    const Bytes in = zopfli_test::RepetitiveBytes(5000, 1);
    const SplitResult r = Split(in, 4000, 4000 + 1299, 6, 3);  // split_min_bytes is 1300 at level 6
    EXPECT_TRUE(r.points.empty());
    // Three earlier records plus the one for the unsplit block.
    EXPECT_EQ(r.nstats, 4u);
}

TEST(BlockSplit, FewSymbolsAreNotSplit) {
    Bytes in(20000, 0);
    in[10000] = 1;
    // 20000 zero bytes with a single 1 in the middle give too few distinct symbols to be worth
    // splitting.
    const SplitResult r = Split(in, 0, in.size());
    EXPECT_TRUE(r.points.empty());
    EXPECT_EQ(r.nstats, 1u);
}

TEST(BlockSplit, DifferentPartsAreSplitInsideTheRange) {
    Bytes in = zopfli_test::RandomBytes(20000, 2, 4);
    const Bytes text = zopfli_test::RepetitiveBytes(20000, 3);
    in.insert(in.end(), text.begin(), text.end());
    const Bytes img = zopfli_test::SyntheticFilteredImage(100, 60, 4);
    in.insert(in.end(), img.begin(), img.end());
    for (unsigned mode : {2u, 6u, 9u, 60u}) {
        const SplitResult r = Split(in, 1000, in.size(), mode);
        ASSERT_FALSE(r.points.empty()) << mode;
        EXPECT_EQ(r.nstats, r.points.size() + 1);
        for (size_t i = 0; i < r.points.size(); ++i) {
            EXPECT_GT(r.points[i], 1000u);
            EXPECT_LT(r.points[i], in.size());
            if (i) {
                EXPECT_GT(r.points[i], r.points[i - 1]);
            }
        }
        // A boundary lands near the change from random to text data.
        bool near = false;
        // The random part ends at byte 20000, so a point within 1000 bytes of it counts as finding
        // the change.
        for (size_t p : r.points) near |= p > 19000 && p < 21000;
        EXPECT_TRUE(near) << mode;
    }
}

TEST(BlockSplit, TakesOverAGivenParse) {
    const Bytes in = zopfli_test::RepetitiveBytes(30000, 5);
    Zopflioptions opts;
    ZopfliInitOptions(&opts, 6, 1, 1, 2, 0);
    ZopfliLZ77Store store;
    ZopfliInitLZ77Store(&store);
    ZopfliLZ77Optimal(&opts, in.data(), 0, in.size(), &store, 1,
                      [] {
                          // The lambda runs once and hands ZopfliLZ77Optimal a zeroed static
                          // record; memset clears it each time the lambda is run.
                          static SymbolStats s;
                          std::memset(&s, 0, sizeof(s));
                          return &s;
                      }(),
                      0);
    size_t* points = nullptr;
    size_t npoints = 0;
    SymbolStats* stats = nullptr;
    ZopfliBlockSplit(&opts, in.data(), 0, in.size(), &points, &npoints, &stats, 2, &store);  // frees the parse
    EXPECT_NE(stats, nullptr);
    std::free(points);
    std::free(stats);
}

}  // namespace
