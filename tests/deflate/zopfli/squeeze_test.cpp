#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "deflate/zopfli/deflate.h"
#include "deflate/zopfli/squeeze.h"
#include "deflate/zopfli/tree.h"
#include "tests/deflate/zopfli/zopfli_test_util.h"

using namespace zopfli;
using zopfli_test::Bytes;

namespace {

TEST(Entropy, CostsFromCounts) {
    const uint64_t counts[4] = {1, 1, 2, 0};
    float bits[4];
    ZopfliCalculateEntropy(counts, 4, bits);
    EXPECT_EQ(bits[0], 2.0f);
    EXPECT_EQ(bits[1], 2.0f);
    EXPECT_EQ(bits[2], 1.0f);
    EXPECT_EQ(bits[3], 2.0f);
    // No distances at all: every distance symbol costs ln 32, not log2 32.
    const uint64_t none[32] = {0};
    float d[32];
    ZopfliCalculateEntropy(none, 32, d);
    for (float v : d) EXPECT_EQ(v, static_cast<float>(std::log(32.0)));
    // Unused symbols of a small alphabet cost at most 10 bits.
    uint64_t big[32] = {0};
    big[0] = 5000;
    ZopfliCalculateEntropy(big, 32, d);
    EXPECT_EQ(d[0], 0.0f);
    EXPECT_EQ(d[1], 10.0f);
}

TEST(PngOffsets, ShortBlocksLoseMoreOnLiteralsAndEverythingIsClamped) {
    SymbolStats a, b;
    std::memset(&a, 0, sizeof(a));
    for (auto& v : a.ll_symbols) v = 5.0f;
    for (auto& v : a.d_symbols) v = 5.0f;
    b = a;
    ApplyPngCostOffsets(&a, 999, 0.4);
    ApplyPngCostOffsets(&b, 1000, 0.4);
    EXPECT_EQ(a.ll_symbols[2], static_cast<float>(static_cast<float>(5.0 - 0.2) - 0.2));
    EXPECT_EQ(b.ll_symbols[2], static_cast<float>(5.0 - 0.2));
    EXPECT_EQ(b.d_symbols[0], 3.5f);

    SymbolStats c;
    std::memset(&c, 0, sizeof(c));
    for (int i = 0; i < 288; ++i) c.ll_symbols[i] = (i % 2) ? 0.25f : 40.0f;
    for (int i = 0; i < 32; ++i) c.d_symbols[i] = (i % 2) ? 0.25f : 40.0f;
    ApplyPngCostOffsets(&c, 5000, 0.35);
    for (int i = 0; i <= 285; ++i) {
        EXPECT_GE(c.ll_symbols[i], 1.0f);
        EXPECT_LE(c.ll_symbols[i], 15.0f);
    }
    for (int i = 0; i <= 29; ++i) {
        EXPECT_GE(c.d_symbols[i], 1.0f);
        EXPECT_LE(c.d_symbols[i], 15.0f);
    }
    EXPECT_EQ(c.ll_symbols[286], 40.0f);
    EXPECT_EQ(c.ll_symbols[287], 0.25f);
    EXPECT_EQ(c.d_symbols[30], 40.0f);
    EXPECT_EQ(c.d_symbols[31], 0.25f);
}

TEST(ForwardPass, RunSkipInsideLongRun) {
    // 1,000 zero bytes after a zero byte: position 0 finds only (258, 1);
    // position 1 skips 742 positions; the search resumes at 743.
    const Bytes in(1001, 0);
    std::vector<uint32_t> length_array(1001);
    ZopfliMatchCache cache;
    cache.capacity = 1000 + ZOPFLI_MATCH_LIST_WORDS;
    cache.data = static_cast<uint16_t*>(std::malloc(cache.capacity * 2));
    cache.index = 0;
    GetBestLengths(in.data(), 1, 1001, nullptr, length_array.data(), 1, &cache, 0);
    size_t index = 0, entries = 0;
    std::vector<std::vector<uint16_t>> lists;
    while (entries < 258) {
        const unsigned n = cache.data[index];
        lists.emplace_back(cache.data + index + 1, cache.data + index + 1 + n);
        index += n + 1;
        ++entries;
    }
    EXPECT_EQ(lists[0], (std::vector<uint16_t>{258, 1}));
    EXPECT_EQ(lists[1], (std::vector<uint16_t>{257, 1}));  // position 743
    EXPECT_EQ(lists[257].size(), 0u);                      // position 999: too close to the end
    EXPECT_EQ(length_array[300], (1u << 9) | 258u);
    std::free(cache.data);
}

ZopfliLZ77Store ParseWith(const Zopflioptions& opts, const Bytes& in, size_t s, size_t e, unsigned flags,
                          unsigned* btype, const SymbolStats* stats) {
    ZopfliLZ77Store store;
    ZopfliInitLZ77Store(&store);
    *btype = ZopfliBlockParse(&opts, in.data(), s, e, &store, 1, stats, flags);
    return store;
}

bool SameStore(const ZopfliLZ77Store& a, const ZopfliLZ77Store& b) {
    return a.size == b.size && std::memcmp(a.litlens, b.litlens, a.size * 2) == 0 &&
           std::memcmp(a.dists, b.dists, a.size * 2) == 0;
}

TEST(FinderHandOver, CarriedFinderGivesTheSameParse) {
    // Three blocks parsed in order with the finder handed on (save, resume
    // and save, resume) parse exactly as with fresh finders. The middle block
    // is compressible enough to have fewer symbols than fixed_try_symbols,
    // so its fixed-code trial runs right after its optimal parse saved the
    // finder for the third block: the trial must start a finder of its own.
    Bytes in = zopfli_test::RepetitiveBytes(30000, 3);
    const Bytes noise = zopfli_test::RandomBytes(6000, 4);
    std::copy(noise.begin(), noise.end(), in.begin());
    Zopflioptions opts;
    ZopfliInitOptions(&opts, 6, 1, 1, 3, 0);
    SymbolStats stats;
    std::memset(&stats, 0, sizeof(stats));
    ZopfliLZ77Store whole;
    ZopfliInitLZ77Store(&whole);
    ZopfliLZ77Greedy(&opts, in.data(), 0, in.size(), &whole);
    whole.packed = 1;
    GetStatistics(&whole, &stats);
    ZopfliCleanLZ77Store(&whole);

    const size_t cuts[4] = {0, 6000, 9000, 30000};
    const unsigned carry[3] = {ZOPFLI_FINDER_SAVE, ZOPFLI_FINDER_RESUME | ZOPFLI_FINDER_SAVE, ZOPFLI_FINDER_RESUME};
    ZopfliClearSavedFinder();
    for (int i = 0; i < 3; ++i) {
        unsigned bt_carried, bt_fresh;
        ZopfliLZ77Store carried = ParseWith(opts, in, cuts[i], cuts[i + 1], carry[i], &bt_carried, &stats);
        EXPECT_EQ(ZopfliHasSavedFinder(), i < 2) << i;
        if (i == 1) {
            EXPECT_LT(carried.size, opts.fixed_try_symbols);
        }
        const bool saved = ZopfliHasSavedFinder();
        // The fresh parse must not disturb the saved finder.
        ZopfliLZ77Store fresh = ParseWith(opts, in, cuts[i], cuts[i + 1], 0, &bt_fresh, &stats);
        EXPECT_EQ(ZopfliHasSavedFinder(), saved);
        EXPECT_EQ(bt_carried, bt_fresh);
        EXPECT_TRUE(SameStore(carried, fresh)) << "block " << i;
        ZopfliCleanLZ77Store(&carried);
        ZopfliCleanLZ77Store(&fresh);
    }
}

TEST(FinderHandOver, EngineCallClearsSavedFinder) {
    // A finder saved over one buffer must not survive into a later call.
    Zopflioptions opts;
    ZopfliInitOptions(&opts, 6, 1, 1, 2, 0);
    SymbolStats stats;
    std::memset(&stats, 0, sizeof(stats));
    {
        Bytes first = zopfli_test::RepetitiveBytes(5000, 5);
        unsigned bt;
        ZopfliLZ77Store s = ParseWith(opts, first, 0, first.size(), ZOPFLI_FINDER_SAVE, &bt, &stats);
        ZopfliCleanLZ77Store(&s);
        EXPECT_TRUE(ZopfliHasSavedFinder());
    }  // the buffer the saved finder points into is gone
    const Bytes other = zopfli_test::RepetitiveBytes(4000, 6);
    const Bytes c = zopfli_test::Compress(other, 6, 1, 1, 2);
    EXPECT_FALSE(ZopfliHasSavedFinder());
    const Bytes second = zopfli_test::RepetitiveBytes(5000, 7);
    unsigned bt1, bt2;
    ZopfliLZ77Store a = ParseWith(opts, second, 300, second.size(), ZOPFLI_FINDER_RESUME, &bt1, &stats);
    ZopfliLZ77Store b = ParseWith(opts, second, 300, second.size(), 0, &bt2, &stats);
    EXPECT_TRUE(SameStore(a, b));
    ZopfliCleanLZ77Store(&a);
    ZopfliCleanLZ77Store(&b);
}

TEST(ThreadStats, FreshThreadStartsAtZeroAndSharedModelIsKept) {
    std::thread t([] {
        const SymbolStats* s = ZopfliThreadStats();
        uint64_t sum = 0;
        for (uint64_t v : s->litlens) sum += v;
        for (float v : s->ll_symbols) sum += v != 0.0f;
        EXPECT_EQ(sum, 0u);
        // Mode 7 with one thread uses and keeps the thread's model.
        const Bytes in = zopfli_test::RepetitiveBytes(20000, 8);
        zopfli_test::Compress(in, 7, 1, 1, 5);
        sum = 0;
        for (uint64_t v : s->litlens) sum += v;
        EXPECT_GT(sum, 0u);
    });
    t.join();
}

}  // namespace
