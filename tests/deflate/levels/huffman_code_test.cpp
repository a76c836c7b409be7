// The length-limited Huffman code builder of the block writer.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "deflate/levels/compressor.h"

namespace levels_test {
namespace {

using namespace levels;

struct built_code {
    std::vector<u8> lens;
    std::vector<u32> codewords;
};

built_code build(const std::vector<u32>& freqs, unsigned max_len) {
    // Lengths start as 0xEE, so any entry the builder leaves unwritten fails the checks.
    built_code code{std::vector<u8>(freqs.size(), 0xEE), std::vector<u32>(freqs.size(), 0)};
    deflate_make_huffman_code(static_cast<unsigned>(freqs.size()), max_len, freqs.data(), code.lens.data(),
                              code.codewords.data());
    return code;
}

// Reverses the low len bits: reversed(0b011, 3) is 0b110. The tests compare codewords in this
// reversed form with the most-significant-first values on which canonical order is defined.
u32 reversed(u32 v, unsigned len) {
    u32 r = 0;
    for (unsigned i = 0; i < len; i++)
        r = (r << 1) | ((v >> i) & 1);
    return r;
}

// Complete, within the limit, only used symbols coded, canonical (codewords
// of RFC 1951 order) and never a longer codeword for a more frequent symbol.
void expect_sound(const std::vector<u32>& freqs, const built_code& code, unsigned max_len) {
    // Fewer than two used symbols (none or one) are not checked here.
    const size_t used = freqs.size() - static_cast<size_t>(std::count(freqs.begin(), freqs.end(), 0u));
    if (used < 2)
        return;  // the one-symbol case has a test of its own
    uint64_t kraft = 0;
    for (size_t s = 0; s < freqs.size(); s++) {
        if (freqs[s] == 0) {
            EXPECT_EQ(code.lens[s], 0) << s;
            continue;
        }
        ASSERT_GE(code.lens[s], 1) << s;
        ASSERT_LE(code.lens[s], max_len) << s;
        // Each length l adds 2^(32-l), and a complete code sums to exactly 2^32.
        kraft += uint64_t{1} << (32 - code.lens[s]);
    }
    EXPECT_EQ(kraft, uint64_t{1} << 32);
    for (size_t s = 0; s < freqs.size(); s++) {
        for (size_t t = 0; t < freqs.size(); t++) {
            // Equal counts may take either length; only a strictly larger count forbids a longer
            // codeword.
            if (freqs[s] != 0 && freqs[t] != 0 && freqs[s] > freqs[t]) {
                EXPECT_LE(code.lens[s], code.lens[t]) << s << " " << t;
            }
        }
    }

    // Canonical: in (length, symbol) order the codewords count up, and a
    // longer length continues from the shorter ones shifted left.
    std::vector<unsigned> order;
    for (unsigned s = 0; s < freqs.size(); s++)
        if (code.lens[s] != 0)
            order.push_back(s);
    // stable_sort keeps ascending symbol order within each length, which is the canonical tie
    // order.
    std::stable_sort(order.begin(), order.end(), [&](unsigned a, unsigned b) { return code.lens[a] < code.lens[b]; });
    u32 next = 0;
    unsigned prev_len = 0;
    for (unsigned s : order) {
        // Example, lengths A=1, B=2, C=2: A gets 0; B gets (0+1)<<1, which is 10; C gets 11.
        next <<= (code.lens[s] - prev_len);
        prev_len = code.lens[s];
        EXPECT_EQ(reversed(code.codewords[s], code.lens[s]), next) << s;
        next++;
    }
}

TEST(HuffmanCode, NoSymbolUsedGivesNoLengths) {
    const std::vector<u32> freqs(32, 0);
    const built_code code = build(freqs, 15);
    for (u8 l : code.lens)
        EXPECT_EQ(l, 0);
}

TEST(HuffmanCode, OneUsedSymbolGetsAPartner) {
    for (unsigned used : {0u, 1u, 5u, 29u}) {
        std::vector<u32> freqs(32, 0);
        freqs[used] = 17;
        const built_code code = build(freqs, 15);
        // The partner is symbol 1 when symbol 0 is the used one; otherwise symbol 0 pairs with the
        // used symbol. Both get length 1, and symbol 0 gets codeword 0.
        const unsigned partner = used == 0 ? 1 : used;
        for (unsigned s = 0; s < 32; s++)
            EXPECT_EQ(code.lens[s], (s == 0 || s == partner) ? 1 : 0) << used << " " << s;
        EXPECT_EQ(code.codewords[0], 0u);
        EXPECT_EQ(code.codewords[partner], 1u);
    }
}

TEST(HuffmanCode, FixedCodeFromTheBuilder) {
    // The fixed code is read from the static_codes of a level-0 compressor.
    libdeflate_compressor* c = libdeflate_alloc_compressor(0);
    ASSERT_NE(c, nullptr);
    for (unsigned s = 0; s < 288; s++) {
        const unsigned expected = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        EXPECT_EQ(c->static_codes.lens.litlen[s], expected) << s;
    }
    for (unsigned s = 0; s < 32; s++)
        EXPECT_EQ(c->static_codes.lens.offset[s], 5);
    // The first fixed codewords of RFC 1951: 256 is 0000000, 0 is 00110000.
    EXPECT_EQ(reversed(c->static_codes.codewords.litlen[256], 7), 0u);
    EXPECT_EQ(reversed(c->static_codes.codewords.litlen[0], 8), 0x30u);
    // 144 opens the 9-bit range at 110010000, and 280 opens the second 8-bit range at 11000000.
    EXPECT_EQ(reversed(c->static_codes.codewords.litlen[144], 9), 0x190u);
    EXPECT_EQ(reversed(c->static_codes.codewords.litlen[280], 8), 0xC0u);
    libdeflate_free_compressor(c);
}

// Counts like the Fibonacci numbers make the deepest Huffman trees.
TEST(HuffmanCode, DeepTreesAreLimited) {
    struct alphabet {
        unsigned num_syms, max_len;
    };
    // Each alphabet comes with the length limit used for it: 14 for litlen, 15 for offsets and 7
    // for the precode.
    for (alphabet a : {alphabet{288, 14}, alphabet{32, 15}, alphabet{19, 7}}) {
        std::vector<u32> freqs(a.num_syms, 0);
        u32 x = 1, y = 1;
        // Counts stop once they reach 2^21, so the 288-symbol alphabet gets only that many nonzero
        // counts and the rest stay 0.
        for (unsigned s = 0; s < a.num_syms && x < (1u << 21); s++) {
            freqs[a.num_syms - 1 - s] = x;  // largest counts on the lowest symbols
            const u32 next = x + y;
            x = y;
            y = next;
        }
        const built_code code = build(freqs, a.max_len);
        expect_sound(freqs, code, a.max_len);
        // The deepest codeword must reach the limit exactly, so lengths are cut down to the limit
        // and no further.
        EXPECT_EQ(*std::max_element(code.lens.begin(), code.lens.end()), a.max_len) << a.num_syms;
    }
}

TEST(HuffmanCode, RandomCountsGiveSoundCodes) {
    std::mt19937 rng(3);
    for (int round = 0; round < 300; round++) {
        // Rounds cycle through the 288-, 32- and 19-symbol alphabets, each with its limit.
        const unsigned num_syms = round % 3 == 0 ? 288 : round % 3 == 1 ? 32 : 19;
        const unsigned max_len = num_syms == 288 ? 14 : num_syms == 32 ? 15 : 7;
        std::vector<u32> freqs(num_syms);
        // Each round draws all its counts from one of four shapes; rounds left with fewer than two
        // used symbols pass expect_sound without checks.
        const unsigned shape = rng() % 4;
        for (auto& f : freqs) {
            switch (shape) {
            case 0: f = rng() % 3; break;                            // tiny counts, many ties
            case 1: f = rng() % 1000; break;                         // spread
            case 2: f = (rng() % 5 == 0) ? rng() % 100000 : 0; break;  // sparse, large
            default: f = 1u << (rng() % 20); break;                  // wildly skewed
            }
        }
        expect_sound(freqs, build(freqs, max_len), max_len);
    }
}

}  // namespace
}  // namespace levels_test
