// Block split and output: every stream the re-encoder writes is checked with
// zlib's inflate, and its block types with zlib's block walker.
#include <gtest/gtest.h>

#include <vector>

#include "deflate/recode/recode.h"
#include "deflate/recode/recode_internal.h"
#include "tests/deflate/recode/recode_test_util.h"

namespace {

using namespace recode_test;

void literals_of(const bytes& data, token_list* tokens) {
    for (uint8_t b : data) tokens->push({0, 0, b});
}

TEST(RecodeDeflate, EmptyListIsOneEmptyFixedBlock) {
    token_list tokens;
    EXPECT_EQ(recode_to_bytes(tokens.t), (bytes{0x03, 0x00}));
}

// Literal-only blocks: stored exactly when neither the fixed nor the dynamic
// code beats 8 bits a byte plus 42 bits of framing; otherwise the cheaper of
// the two codes.
TEST(RecodeDeflate, LiteralBlockTypes) {
    struct {
        const char* name;
        bytes data;
        int type;
    } cases[] = {
        {"one_literal", {'x'}, 1},
        {"short_text", {'h', 'e', 'l', 'l', 'o'}, 1},
        {"random_100", random_bytes(100, 21), 0},
        {"random_1000", random_bytes(1000, 22), 0},
        {"random_4096", random_bytes(4096, 23), 0},
        {"sixteen_symbols", random_bytes(3000, 24, 16), 2},
        {"low_half", random_bytes(4000, 25, 128), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        token_list tokens;
        literals_of(c.data, &tokens);
        bytes out = recode_to_bytes(tokens.t);
        bytes inflated;
        ASSERT_TRUE(zlib_inflate_raw(out, &inflated));
        EXPECT_EQ(inflated, c.data);
        std::vector<int> types = zlib_block_types(out);
        ASSERT_EQ(types.size(), 1u);
        EXPECT_EQ(types[0], c.type);

        uint32_t hist[RECODE_HIST_SIZE] = {0};
        for (size_t i = 0; i < tokens.t.count; ++i) recode_count_token(hist, &tokens.t.data[i]);
        hist[RECODE_END_OF_BLOCK] = 1;
        recode_dynamic_code code;
        uint64_t dynamic = recode_dynamic_cost(hist, &code);
        uint64_t fixed = recode_fixed_cost(hist);
        int expected = std::min(dynamic, fixed) >= 8 * c.data.size() + 42 ? 0 : dynamic < fixed ? 2 : 1;
        EXPECT_EQ(types[0], expected);
        if (expected != 0) {
            // The cost is the block's size in bits, header included.
            size_t bits = dynamic < fixed ? dynamic : fixed;
            EXPECT_EQ(out.size(), (bits + 7) / 8);
        }
    }
}

// One match, or 65,536 tokens, and a block is never stored.
TEST(RecodeDeflate, NeverStored) {
    token_list one_match;
    literals_of(random_bytes(1000, 31), &one_match);
    one_match.push({3, 1, 0});
    token_list long_block;
    literals_of(random_bytes(65536, 32), &long_block);
    token_list longest_stored;
    literals_of(random_bytes(65535, 32), &longest_stored);
    struct {
        const char* name;
        const recode_tokens* tokens;
        bool stored;
    } cases[] = {{"one_match", &one_match.t, false},
                 {"65536_literals", &long_block.t, false},
                 {"65535_literals", &longest_stored.t, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bytes out = recode_to_bytes(*c.tokens);
        std::vector<int> types = zlib_block_types(out);
        ASSERT_EQ(types.size(), 1u);
        EXPECT_EQ(types[0] == 0, c.stored);
        bytes expanded, inflated;
        ASSERT_TRUE(expand_tokens(*c.tokens, &expanded));
        ASSERT_TRUE(zlib_inflate_raw(out, &inflated));
        EXPECT_EQ(inflated, expanded);
    }
}

// A dynamic block without matches sends one distance length (HDIST 0), and
// a list under 4,097 tokens is one block.
TEST(RecodeDeflate, DynamicBlockWithoutMatches) {
    token_list tokens;
    literals_of(random_bytes(4096, 41, 20), &tokens);
    bytes out = recode_to_bytes(tokens.t);
    std::vector<size_t> blocks = zlib_block_positions(out);
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(stream_bits(out, 0, 3), 5u);  // BFINAL, dynamic
    EXPECT_EQ(stream_bits(out, 8, 5), 0u);  // HDIST
    bytes inflated;
    ASSERT_TRUE(zlib_inflate_raw(out, &inflated));
}

// Random valid tokens: every length and distance code with every number of
// extra bits, distances past 512 (the searched part of the table), and a
// stream of many blocks and far above the writer's first 64 KiB.
TEST(RecodeDeflate, RandomTokensRoundTrip) {
    std::mt19937 rng(51);
    token_list tokens;
    size_t produced = 0;
    for (int i = 0; i < 150000; ++i) {
        bool phase = (i / 20000) % 2 == 0;  // statistics change now and then
        if (produced < 3 || rng() % (phase ? 3 : 8) == 0) {
            tokens.push({0, 0, static_cast<uint8_t>(phase ? rng() % 256 : 'a' + rng() % 8)});
            produced += 1;
        } else {
            uint16_t length = static_cast<uint16_t>(3 + rng() % 256);
            uint32_t far = std::min<size_t>(produced, 32768);
            uint16_t distance =
                static_cast<uint16_t>(rng() % 2 ? 1 + rng() % std::min<uint32_t>(far, 600) : 1 + rng() % far);
            tokens.push({length, distance, 0});
            produced += length;
        }
    }
    tokens.push({258, 32768, 0});
    tokens.push({3, 1, 0});
    bytes expanded;
    ASSERT_TRUE(expand_tokens(tokens.t, &expanded));

    bytes out = recode_to_bytes(tokens.t);
    ASSERT_GT(out.size(), 65536u);
    EXPECT_GT(zlib_block_types(out).size(), 1u);
    bytes inflated;
    ASSERT_TRUE(zlib_inflate_raw(out, &inflated));
    EXPECT_EQ(inflated, expanded);
    token_list again;
    ASSERT_EQ(recode_inflate(out.data(), out.size(), &again.t, expanded.size()), 0);
    EXPECT_TRUE(same_tokens(tokens.t, again.t));
}

TEST(RecodeDeflate, BadTokensAndFailedWriterAreErrors) {
    const recode_token bad[] = {{1, 1, 0}, {2, 1, 0}, {259, 1, 0}, {3, 0, 0}, {3, 32769, 0}};
    for (const recode_token& t : bad) {
        SCOPED_TRACE(testing::Message() << t.length << "/" << t.distance);
        token_list tokens;
        tokens.push({0, 0, 'a'});
        tokens.push(t);
        int result = 0;
        EXPECT_TRUE(recode_to_bytes(tokens.t, &result).empty());
        EXPECT_EQ(result, -1);
    }
    // A writer whose buffer could not be allocated.
    token_list tokens;
    tokens.push({0, 0, 'a'});
    recode_bitwriter w = {nullptr, 0, 0, 0, 0, 1};
    EXPECT_EQ(recode_deflate(&tokens.t, &w), -1);
    EXPECT_EQ(w.size, 0u);
}

// Chunks of one repeated literal, alternating between two: each chunk opens
// a segment until the limit, after which the last segment takes the rest;
// merging them would cost more, so the merge keeps them.
TEST(RecodeDeflate, SplitLimitAndMerge) {
    token_list tokens;
    for (int chunk = 0; chunk < 8; ++chunk)
        for (size_t i = 0; i < RECODE_CHUNK; ++i)
            tokens.push({0, 0, static_cast<uint8_t>(chunk % 2 ? 'b' : 'a')});
    std::vector<size_t> starts(RECODE_MAX_SEGMENTS + 1);
    ASSERT_EQ(recode_split(&tokens.t, starts.data(), RECODE_MAX_SEGMENTS), 8u);
    for (size_t k = 0; k <= 8; ++k) EXPECT_EQ(starts[k], k * RECODE_CHUNK);
    EXPECT_EQ(recode_merge(&tokens.t, starts.data(), 8), 8u);

    ASSERT_EQ(recode_split(&tokens.t, starts.data(), 5), 5u);
    for (size_t k = 0; k < 5; ++k) EXPECT_EQ(starts[k], k * RECODE_CHUNK);
    EXPECT_EQ(starts[5], 8 * RECODE_CHUNK);

    bytes out = recode_to_bytes(tokens.t);
    EXPECT_EQ(zlib_block_types(out).size(), 8u);
}

// Segments that the entropy estimate splits but whose real costs favour one
// block are merged back: random bytes, then a shorter tail in which some
// bytes are 0, 1 or 2. The estimate charges the change more than 400 bits;
// a second block header costs more than that.
TEST(RecodeDeflate, MergeJoinsCheapNeighbours) {
    token_list tokens;
    literals_of(random_bytes(RECODE_CHUNK, 62), &tokens);
    std::mt19937 rng(1);
    for (uint8_t b : random_bytes(1024, 63))
        tokens.push({0, 0, static_cast<uint8_t>(rng() % 100 < 15 ? rng() % 3 : b)});
    std::vector<size_t> starts(RECODE_MAX_SEGMENTS + 1);
    ASSERT_EQ(recode_split(&tokens.t, starts.data(), RECODE_MAX_SEGMENTS), 2u);
    EXPECT_EQ(recode_merge(&tokens.t, starts.data(), 2), 1u);
    EXPECT_EQ(starts[0], 0u);
    EXPECT_EQ(starts[1], tokens.t.count);
    bytes out = recode_to_bytes(tokens.t);
    EXPECT_EQ(zlib_block_types(out).size(), 1u);
}

// Fibonacci counts make the unlimited tree as deep as it gets; the limited
// code must stay within the limit and stay complete (Kraft sum exactly 1).
TEST(RecodeDeflate, LimitedLengthsAreCompleteAndBounded) {
    auto fibonacci = [](int n) {
        std::vector<uint32_t> c(n);
        uint32_t a = 1, b = 1;
        for (int i = 0; i < n; ++i) {
            c[i] = a;
            uint32_t t = a + b;
            a = b;
            b = t;
        }
        return c;
    };
    std::vector<uint32_t> uniform(288, 5);
    std::vector<uint32_t> sparse(288, 0);
    sparse[3] = 9;
    sparse[200] = 1;
    sparse[287] = 4;
    std::vector<uint32_t> single(30, 0);
    single[7] = 100;
    struct {
        const char* name;
        std::vector<uint32_t> counts;
        int maxbits;
    } cases[] = {{"fibonacci_45_15", fibonacci(45), 15}, {"fibonacci_30_15", fibonacci(30), 15},
                 {"fibonacci_19_7", fibonacci(19), 7},   {"uniform_288_15", uniform, 15},
                 {"sparse_288_15", sparse, 15},          {"single_30_15", single, 15}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int n = static_cast<int>(c.counts.size());
        std::vector<uint8_t> lengths(n, 0xff);
        recode_limited_lengths(c.counts.data(), n, c.maxbits, lengths.data());
        int used = 0;
        uint64_t kraft = 0;
        for (int s = 0; s < n; ++s) {
            EXPECT_EQ(lengths[s] == 0, c.counts[s] == 0);
            EXPECT_LE(lengths[s], c.maxbits);
            if (lengths[s]) {
                ++used;
                kraft += 1ull << (c.maxbits - lengths[s]);
            }
        }
        EXPECT_EQ(kraft, used == 1 ? 1ull << (c.maxbits - 1) : 1ull << c.maxbits);
        // A more frequent symbol never gets a longer code.
        for (int s = 0; s < n; ++s)
            for (int t = 0; t < n; ++t)
                if (c.counts[s] > c.counts[t] && c.counts[t] > 0) {
                    EXPECT_LE(lengths[s], lengths[t]);
                }
    }
}

// The example of RFC 1951, section 3.2.2: lengths (3, 3, 3, 3, 3, 2, 4, 4)
// give the codes 010, 011, 100, 101, 110, 00, 1110, 1111 (stored reversed).
TEST(RecodeDeflate, CanonicalCodes) {
    const uint8_t lengths[8] = {3, 3, 3, 3, 3, 2, 4, 4};
    const uint16_t reversed[8] = {0b010, 0b110, 0b001, 0b101, 0b011, 0b00, 0b0111, 0b1111};
    uint16_t codes[8];
    recode_make_codes(lengths, 8, 15, codes);
    for (int s = 0; s < 8; ++s) EXPECT_EQ(codes[s], reversed[s]) << s;
}

}  // namespace
