/*
 * Tests the Huffman side of the deflate encoder. Length-limited code lengths are checked against
 * an exhaustive optimum, against worked examples and against the Kraft sum. RLE count smoothing,
 * canonical codes and distance-code patching are checked on small fixed arrays. Headers written by
 * EncodeTree are read back by DecodeHeader, a separate bit reader, so each run-coding variant is
 * checked by round trip. Tree-size variant selection and fixed-block cost come last.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "deflate/zopfli/bitwriter.h"
#include "deflate/zopfli/katajainen.h"
#include "deflate/zopfli/tree.h"

using namespace zopfli;

namespace {

// Smallest total cost sum(count * length) over all prefix codes with
// lengths <= maxbits, by exhaustive search (Kraft sum <= 1).
uint64_t BruteForceCost(const std::vector<uint64_t>& counts, int maxbits) {
    // Symbols with zero count get no code, so only the used counts enter the search.
    std::vector<uint64_t> used;
    for (uint64_t c : counts)
        if (c) used.push_back(c);
    // With no used symbol the cost is 0; with one, that symbol gets length 1, so the cost is its
    // count.
    if (used.size() <= 1) return used.empty() ? 0 : used[0];
    uint64_t best = UINT64_MAX;
    // len works as an odometer whose digits run from 1 to maxbits, so the loop visits all
    // maxbits^n assignments. For example, 3 symbols with maxbits 4 give 64 assignments.
    std::vector<int> len(used.size(), 1);
    for (;;) {
        double kraft = 0;
        uint64_t cost = 0;
        for (size_t i = 0; i < used.size(); ++i) {
            kraft += 1.0 / double(1u << len[i]);
            cost += used[i] * len[i];
        }
        // A Kraft sum of at most 1 is exactly the condition for a prefix code with these lengths
        // to exist.
        if (kraft <= 1.0 && cost < best) best = cost;
        size_t i = 0;
        while (i < len.size() && ++len[i] > maxbits) len[i++] = 1;
        if (i == len.size()) break;
    }
    return best;
}

TEST(LengthLimitedCodeLengths, MatchesBruteForceOptimum) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        // n runs from 2 to 7 and maxbits from 2 to 5, so the brute force sees at most 5^7 = 78,125
        // assignments.
        const int n = 2 + rng() % 6;
        const int maxbits = 2 + rng() % 4;
        std::vector<uint64_t> counts(n);
        int nonzero = 0;
        for (auto& c : counts) {
            // Odd trials draw counts 1..1000 and even trials 1..8, so even trials are full of
            // ties.
            c = (rng() % 4 == 0) ? 0 : 1 + rng() % (trial % 2 ? 1000 : 8);
            nonzero += c != 0;
        }
        // More used symbols than 2^maxbits cannot fit in any code, so the trial is skipped.
        if ((1 << maxbits) < nonzero) continue;
        std::vector<uint32_t> lengths(n);
        ZopfliLengthLimitedCodeLengths(counts.data(), n, maxbits, lengths.data());
        uint64_t cost = 0;
        double kraft = 0;
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(lengths[i] == 0, counts[i] == 0);
            EXPECT_LE(lengths[i], uint32_t(maxbits));
            cost += counts[i] * lengths[i];
            if (lengths[i]) kraft += 1.0 / double(1u << lengths[i]);
        }
        EXPECT_LE(kraft, 1.0);
        // Cost is compared rather than lengths because several codes can share the optimal cost.
        EXPECT_EQ(cost, BruteForceCost(counts, maxbits)) << "trial " << trial;
    }
}

struct LengthsCase {
    std::vector<uint64_t> counts;
    std::vector<uint32_t> expected;
};

TEST(LengthLimitedCodeLengths, WorkedExamples) {
    // With limit 15 no limit binds here. In {1, 1, 2}, the two count-1 symbols merge first and
    // land at depth 2 under the count-2 symbol at depth 1.
    const std::vector<LengthsCase> cases = {
        {{0, 5, 0}, {0, 1, 0}},      // one symbol: length 1
        {{3, 0, 9}, {1, 0, 1}},      // two symbols: 1 and 1
        {{1, 1, 1, 1}, {2, 2, 2, 2}},
        {{1, 1, 2}, {2, 2, 1}},      // equal counts keep symbol order
        {{0, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> lengths(c.counts.size());
        ZopfliLengthLimitedCodeLengths(c.counts.data(), int(c.counts.size()), 15, lengths.data());
        EXPECT_EQ(lengths, c.expected);
    }
}

TEST(LengthLimitedCodeLengths, LimitHoldsOnSkewedAlphabet) {
    // Fibonacci-like counts want a code far deeper than 15 bits.
    std::vector<uint64_t> counts(288);
    // a and b step through Fibonacci numbers, so the first 40 symbols get counts 1, 1, 2, 3, 5,
    // and so on. The other 248 symbols get counts of 1 to 3.
    uint64_t a = 1, b = 1;
    for (int i = 0; i < 288; ++i) {
        counts[i] = i < 40 ? a : 1 + i % 3;
        const uint64_t next = a + b;
        a = b;
        b = next;
    }
    std::vector<uint32_t> lengths(288);
    ZopfliLengthLimitedCodeLengths(counts.data(), 288, 15, lengths.data());
    double kraft = 0;
    for (uint32_t l : lengths) {
        // Every count is at least 1, so every symbol must receive a length.
        EXPECT_GE(l, 1u);
        EXPECT_LE(l, 15u);
        kraft += 1.0 / double(1u << l);
    }
    // A sum of exactly 1 means the limited code leaves no code space unused. Each term is a power
    // of two, so the double sum is exact.
    EXPECT_DOUBLE_EQ(kraft, 1.0);
}

TEST(OptimizeHuffmanForRle, AveragesAStrideAndKeepsGoodRuns) {
    // The stride 7, 8, 7, 8, 7 averages 7.4 and is expected as five 7s. The zero run and the lone
    // 20 are expected unchanged.
    std::vector<uint64_t> c = {0, 0, 0, 0, 0, 7, 8, 7, 8, 7, 20};
    OptimizeHuffmanForRle(int(c.size()), c.data());
    EXPECT_EQ(c, (std::vector<uint64_t>{0, 0, 0, 0, 0, 7, 7, 7, 7, 7, 20}));
    std::vector<uint64_t> zeros(32, 0);
    OptimizeHuffmanForRle(32, zeros.data());
    EXPECT_EQ(zeros, std::vector<uint64_t>(32, 0));
}

TEST(CanonicalCodes, Rfc1951Example) {
    // Canonical assignment: the single length-2 symbol gets code 0. Length-3 codes start at (0 +
    // 1) << 1 = 2 and run 2..6. Length-4 codes start at (2 + 5) << 1 = 14.
    const uint32_t lengths[8] = {3, 3, 3, 3, 3, 2, 4, 4};
    uint32_t codes[8];
    ZopfliLengthsToSymbols(lengths, 8, 15, codes);
    const uint32_t expected[8] = {2, 3, 4, 5, 6, 0, 14, 15};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(codes[i], expected[i]);
}

TEST(PatchDistanceCodes, Cases) {
    // With no distance lengths, symbols 0 and 1 are both expected at length 1. With only symbol 5
    // used, symbol 0 is added and symbol 1 stays 0. With only symbol 0 used, symbol 1 is added.
    uint32_t none[32] = {0};
    PatchDistanceCodesForBuggyDecoders(none);
    EXPECT_EQ(none[0], 1u);
    EXPECT_EQ(none[1], 1u);
    uint32_t only5[32] = {0};
    only5[5] = 3;
    PatchDistanceCodesForBuggyDecoders(only5);
    EXPECT_EQ(only5[0], 1u);
    EXPECT_EQ(only5[1], 0u);
    uint32_t only0[32] = {0};
    only0[0] = 2;
    PatchDistanceCodesForBuggyDecoders(only0);
    EXPECT_EQ(only0[1], 1u);
}

// Decodes a dynamic header written by EncodeTree (an independent reader of
// RFC 1951 section 3.2.7) into its code-length symbols and the lengths.
struct DecodedHeader {
    // The extra value is the repeat field of symbols 16, 17 and 18, and 0 for plain lengths 0 to
    // 15.
    std::vector<std::pair<unsigned, unsigned>> symbols;  // (symbol, extra value)
    std::vector<uint32_t> lengths;                       // literal/length then distance lengths
    // These are the raw HLIT and HDIST fields, so there are 257 + hlit literal/length lengths and
    // hdist + 1 distance lengths.
    unsigned hlit, hdist;
};

// Reading starts at bit 0 with HLIT, so the data must begin with the header fields and carry no
// block-type bits.
DecodedHeader DecodeHeader(const unsigned char* data) {
    size_t pos = 0;
    auto bits = [&](unsigned n) {
        unsigned v = 0;
        // Fields are read least significant bit first: the byte is pos >> 3 and the bit within it
        // is pos & 7.
        for (unsigned i = 0; i < n; ++i, ++pos) v |= ((data[pos >> 3] >> (pos & 7)) & 1u) << i;
        return v;
    };
    static const unsigned order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    DecodedHeader h;
    h.hlit = bits(5);
    h.hdist = bits(5);
    const unsigned hclen = bits(4);
    uint32_t cl[19] = {0};
    // Only HCLEN + 4 code-length lengths are sent, in the permuted order above. The rest stay 0.
    for (unsigned i = 0; i < hclen + 4; ++i) cl[order[i]] = bits(3);
    uint32_t codes[19];
    ZopfliLengthsToSymbols(cl, 19, 7, codes);
    const size_t total = h.hlit + 257 + h.hdist + 1;
    while (h.lengths.size() < total) {
        unsigned code = 0, len = 0;
        int sym = -1;
        // Huffman codes arrive most significant bit first, so the code grows by shifting left
        // until a symbol of that length and code matches. Lengths never exceed 7, so 8 bits
        // without a match ends decoding.
        while (sym < 0 && len < 8) {
            code = (code << 1) | bits(1);
            ++len;
            for (int s = 0; s < 19; ++s)
                if (cl[s] == len && codes[s] == code) sym = s;
        }
        if (sym < 0) break;
        unsigned extra = 0;
        if (sym == 16) {
            extra = bits(2);
            // Symbol 16 repeats the previous length 3 to 6 times, from 2 extra bits.
            h.lengths.insert(h.lengths.end(), 3 + extra, h.lengths.back());
        } else if (sym == 17) {
            extra = bits(3);
            // Symbol 17 writes 3 to 10 zeros and symbol 18 writes 11 to 138 zeros. A run may
            // overshoot total, which the exact size check in the tests catches.
            h.lengths.insert(h.lengths.end(), 3 + extra, 0);
        } else if (sym == 18) {
            extra = bits(7);
            h.lengths.insert(h.lengths.end(), 11 + extra, 0);
        } else {
            h.lengths.push_back(sym);
        }
        h.symbols.push_back({unsigned(sym), extra});
    }
    return h;
}

struct TreeCase {
    std::vector<uint32_t> ll_prefix;  // literal/length lengths from symbol 0
    unsigned variant_bits;            // use_16 | use_17 << 1 | use_18 << 2 | fix_8 << 3 | fix_7 << 4
    // The first (symbol, extra) pairs the decoded header must begin with.
    std::vector<std::pair<unsigned, unsigned>> expected_start;
};

TEST(EncodeTree, RunCodingCases) {
    const std::vector<TreeCase> cases = {
        // 13 equal lengths: the value, 16 (repeat 6), 16 (repeat 6)
        {std::vector<uint32_t>(13, 8), 1, {{8, 0}, {16, 3}, {16, 3}}},
        // 9 equal lengths with fix_8: the value, 16 (4), 16 (4)
        {std::vector<uint32_t>(9, 8), 1 | 8, {{8, 0}, {16, 1}, {16, 1}}},
        // without fix_8: the value, 16 (6), the value twice
        {std::vector<uint32_t>(9, 8), 1, {{8, 0}, {16, 3}, {8, 0}, {8, 0}}},
        // 8 equal lengths with fix_7: the value, 16 (4), 16 (3)
        {std::vector<uint32_t>(8, 8), 1 | 16, {{8, 0}, {16, 1}, {16, 0}}},
        // 140 zeros with 17 and 18: 18 (138) and two literal zeros
        {[] {
             std::vector<uint32_t> v(142, 0);
             v[0] = 5;
             v[141] = 5;
             return v;
         }(),
         2 | 4, {{5, 0}, {18, 127}, {0, 0}, {0, 0}, {5, 0}}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const TreeCase& c = cases[i];
        uint32_t ll[288] = {0};
        uint32_t d[32] = {0};
        for (size_t k = 0; k < c.ll_prefix.size(); ++k) ll[k] = c.ll_prefix[k];
        // The end-of-block symbol and two distance codes are given lengths, so every case has a
        // fixed tail after its prefix.
        ll[256] = 6;
        d[0] = d[1] = 1;
        std::vector<unsigned char> out(512, 0);
        unsigned char bp = 0;
        size_t outsize = 0;
        const unsigned v = c.variant_bits;
        // EncodeTree returns a size in bits, and the bit position reached through outsize and bp
        // must agree with it.
        const size_t size = EncodeTree(ll, d, v & 1, (v >> 1) & 1, (v >> 2) & 1, (v >> 3) & 1, (v >> 4) & 1, &bp,
                                       out.data(), &outsize);
        EXPECT_EQ(BitPosition(outsize, bp), size) << "case " << i;
        // Called with null outputs, it must count the same number of bits it writes.
        EXPECT_EQ(size, EncodeTree(ll, d, v & 1, (v >> 1) & 1, (v >> 2) & 1, (v >> 3) & 1, (v >> 4) & 1, nullptr,
                                   nullptr, nullptr));
        const DecodedHeader h = DecodeHeader(out.data());
        ASSERT_GE(h.symbols.size(), c.expected_start.size());
        for (size_t k = 0; k < c.expected_start.size(); ++k) EXPECT_EQ(h.symbols[k], c.expected_start[k]) << i;
        // The count must match the announced fields exactly, so no repeat symbol may run past the
        // last length.
        ASSERT_EQ(h.lengths.size(), 257u + h.hlit + h.hdist + 1);
        for (unsigned k = 0; k < 257 + h.hlit; ++k) EXPECT_EQ(h.lengths[k], ll[k]);
        for (unsigned k = 0; k <= h.hdist; ++k) EXPECT_EQ(h.lengths[257 + h.hlit + k], d[k]);
    }
}

TEST(EncodeTree, EveryVariantRoundTripsRandomLengths) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 40; ++trial) {
        uint64_t ll_counts[288] = {0}, d_counts[32] = {0};
        // With trial 0 every count is rng() % 1, so all literal/length counts apart from
        // end-of-block are zero.
        for (int i = 0; i < 286; ++i) ll_counts[i] = (rng() % 3 == 0) ? 0 : rng() % (1 + trial * 10);
        for (int i = 0; i < 30; ++i) d_counts[i] = (rng() % 2) ? 0 : rng() % 50;
        // End-of-block always gets a count, so symbol 256 always has a length.
        ll_counts[256] = 1;
        uint32_t ll[288], d[32];
        GetDynamicLengths(ll, d, ll_counts, d_counts);
        PatchDistanceCodesForBuggyDecoders(d);
        // The 32 values of v cover all combinations of the five run-coding flags through
        // TreeVariantFlags.
        for (unsigned v = 0; v < 32; ++v) {
            std::vector<unsigned char> out(512, 0);
            unsigned char bp = 0;
            size_t outsize = 0;
            const TreeFlags f = TreeVariantFlags(v, false);
            const size_t size = EncodeTree(ll, d, f.use_16, f.use_17, f.use_18, f.fix_8, f.fix_7, &bp, out.data(),
                                           &outsize);
            EXPECT_EQ(BitPosition(outsize, bp), size);
            const DecodedHeader h = DecodeHeader(out.data());
            for (unsigned k = 0; k < 257 + h.hlit; ++k) ASSERT_EQ(h.lengths[k], ll[k]) << trial << " " << v;
        }
    }
}

TEST(CalculateTreeSize, VariantSets) {
    // The second argument decides fix_7 for v = 9, while v = 25 sets fix_7 regardless.
    EXPECT_EQ(TreeVariantFlags(9, true).fix_7, 1);
    EXPECT_EQ(TreeVariantFlags(9, false).fix_7, 0);
    EXPECT_EQ(TreeVariantFlags(25, false).fix_7, 1);
    std::mt19937 rng(11);
    for (int trial = 0; trial < 50; ++trial) {
        uint64_t ll_counts[288] = {0}, d_counts[32] = {0};
        for (int i = 0; i < 286; ++i) ll_counts[i] = rng() % 4 ? rng() % 100 : 0;
        for (int i = 0; i < 30; ++i) d_counts[i] = rng() % 20;
        ll_counts[256] = 1;
        uint32_t ll[288], d[32], v0, v1, v2;
        GetDynamicLengths(ll, d, ll_counts, d_counts);
        const size_t s0 = CalculateTreeSize(ll, d, 0, &v0);
        const size_t s1 = CalculateTreeSize(ll, d, 1, &v1);
        const size_t s2 = CalculateTreeSize(ll, d, 2, &v2);
        // Mode 0 always reports variant 7, and mode 1 reports 7 or less, or 9. Modes 1 and 2 must
        // never need more bits than mode 0.
        EXPECT_EQ(v0, 7u);
        EXPECT_TRUE(v1 <= 7 || v1 == 9);
        EXPECT_LE(s1, s0);
        EXPECT_LE(s2, s0);
    }
}

TEST(BlockSize, FixedBlockOfOneLiteral) {
    const uint16_t litlens[1] = {0x41};
    const uint16_t dists[1] = {0};
    // 3 header bits, plus 8 bits for the literal 0x41 (fixed codes 0 to 143 are 8 bits), plus the
    // 7-bit end-of-block code, gives 18.
    EXPECT_EQ(ZopfliCalculateBlockSize(litlens, dists, 0, 1, 1, 1, 0), 18.0);
    // 0x90 takes 9 bits; a 258-byte match at distance 1 takes 8 + 5; length 3
    // at distance 5 takes 7 + 5 + 1 extra bit.
    const uint16_t l2[3] = {0x90, 258, 3};
    const uint16_t d2[3] = {0, 1, 5};
    // The 10 is the 3 header bits plus the 7-bit end-of-block code.
    EXPECT_EQ(ZopfliCalculateBlockSize(l2, d2, 0, 3, 1, 1, 0), 10.0 + 9 + 13 + 13);
}

}  // namespace
