// The level table, the framing of raw and zlib streams, and how blocks are
// built, read back with zlib and with the test's own stream walker.

#include <gtest/gtest.h>
#include <zlib.h>

#include <memory>
#include <random>
#include <thread>

#include "deflate/levels/compressor.h"
#include "deflate/levels/levels.h"
#include "deflate_walker.h"
#include "test_data.h"
#include "tests/support/zlib_reference.h"

namespace levels_test {
namespace {

using levels::libdeflate_compressor;

compressor_ptr make(int level) {
    return compressor_ptr(levels::libdeflate_alloc_compressor(level));
}

// Raw DEFLATE into a buffer of `avail` bytes (exactly that many, so that the
// address sanitizer sees any write past it); the result resized to the size.
std::vector<uint8_t> deflate_into(libdeflate_compressor* c, const std::vector<uint8_t>& in, size_t avail,
                                  size_t* result) {
    const exact_buffer input(in);
    std::vector<uint8_t> out(avail);
    *result = levels::libdeflate_deflate_compress(c, input.data(), input.size(), out.data(), avail);
    out.resize(*result);
    return out;
}

std::vector<uint8_t> deflate_all(libdeflate_compressor* c, const std::vector<uint8_t>& in) {
    size_t n;
    std::vector<uint8_t> out = deflate_into(c, in, levels::libdeflate_deflate_compress_bound(c, in.size()), &n);
    EXPECT_GT(n, 0u);
    return out;
}

std::vector<uint8_t> zlib_all(libdeflate_compressor* c, const std::vector<uint8_t>& in) {
    const exact_buffer input(in);
    std::vector<uint8_t> out(levels::libdeflate_zlib_compress_bound(c, in.size()));
    const size_t n = levels::libdeflate_zlib_compress(c, input.data(), input.size(), out.data(), out.size());
    EXPECT_GT(n, 0u);
    out.resize(n);
    return out;
}

// Bytes drawn independently from one skewed distribution: compressible, and
// the same all along, so the block split heuristic has no reason to cut.
std::vector<uint8_t> stationary_bytes(size_t size, uint32_t seed = 7) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> d(size);
    for (auto& b : d) {
        unsigned v = 0;
        while (v < 40 && (rng() & 3) != 0)
            v++;
        b = static_cast<uint8_t>('A' + v);
    }
    return d;
}

// ---------------------------------------------------------------------------
// Level table

TEST(LevelTable, LevelsOutsideTheTableGiveNull) {
    for (int level : {-1, -100, 14, 15, 50, 76, 78, 79, 81, 82, 85, 87, 90, 100, 1000})
        EXPECT_EQ(levels::libdeflate_alloc_compressor(level), nullptr) << level;
}

TEST(LevelTable, EveryLevelOfTheTableWorks) {
    const std::vector<uint8_t> in = make_data(data_kind::text, 5000);
    for (int level : kAllLevels) {
        compressor_ptr c = make(level);
        ASSERT_NE(c, nullptr) << level;
        EXPECT_EQ(levels::libdeflate_get_compression_level(c.get()), level);
        const std::vector<uint8_t> out = deflate_all(c.get(), in);
        const test_support::inflated back =
            test_support::zlib_inflate(out, test_support::stream_format::raw, in.size());
        EXPECT_TRUE(back.clean()) << level;
        EXPECT_EQ(back.data, in) << level;
    }
}

// A record carries nothing from one call to the next, and compressors on
// different threads share nothing.
TEST(LevelTable, ResultsDoNotDependOnEarlierCallsOrOtherThreads) {
    const std::vector<uint8_t> a = make_data(data_kind::image, 150000);
    const std::vector<uint8_t> b = make_data(data_kind::text, 90000, 3);
    for (int level : {0, 7, 9, 12, 77}) {
        compressor_ptr fresh = make(level), reused = make(level);
        const std::vector<uint8_t> expected = deflate_all(fresh.get(), a);
        deflate_all(reused.get(), b);
        EXPECT_EQ(deflate_all(reused.get(), a), expected) << level;
    }

    std::vector<uint8_t> at9, at12;
    std::thread t9([&] { at9 = deflate_all(make(9).get(), a); });
    std::thread t12([&] { at12 = deflate_all(make(12).get(), a); });
    t9.join();
    t12.join();
    EXPECT_EQ(at9, deflate_all(make(9).get(), a));
    EXPECT_EQ(at12, deflate_all(make(12).get(), a));
}

// The engine's run-time checks stop the process with a message.
TEST(LevelTable, FailedCheckAbortsWithAMessage) {
    EXPECT_DEATH(LEVELS_CHECK(1 + 1 == 3, "arithmetic"), "internal check failed: arithmetic");
}

// ---------------------------------------------------------------------------
// Raw framing

TEST(Framing, BufferBelowEightBytesGivesZero) {
    compressor_ptr c = make(9);
    uint8_t out[7];
    const uint8_t in[1] = {'x'};
    for (size_t avail = 0; avail < 8; avail++)
        EXPECT_EQ(levels::libdeflate_deflate_compress(c.get(), in, 1, out, avail), 0u);
}

TEST(Framing, EmptyInputIsOneEmptyStoredBlock) {
    for (int level : kAllLevels) {
        compressor_ptr c = make(level);
        EXPECT_EQ(levels::libdeflate_deflate_compress_bound(c.get(), 0), 14u);
        size_t n;
        deflate_into(c.get(), {}, 8, &n);
        EXPECT_EQ(n, 0u) << "no room before the slack";
        const std::vector<uint8_t> out = deflate_into(c.get(), {}, 14, &n);
        EXPECT_EQ(out, (std::vector<uint8_t>{0x01, 0x00, 0x00, 0xFF, 0xFF})) << level;
    }
}

TEST(Framing, InputsBelowSixteenBytesAreStored) {
    std::vector<uint8_t> in(15, 'a');
    for (int level : kAllLevels) {
        compressor_ptr c = make(level);
        size_t n;
        const std::vector<uint8_t> out = deflate_into(c.get(), in, 29, &n);
        ASSERT_EQ(n, 20u);
        EXPECT_EQ(out[0], 0x01);
        EXPECT_EQ(out[1], 15);
        EXPECT_EQ(out[2], 0);
        EXPECT_EQ(out[3], 0xF0);
        EXPECT_EQ(out[4], 0xFF);
        EXPECT_TRUE(std::equal(in.begin(), in.end(), out.begin() + 5));
        deflate_into(c.get(), in, 28, &n);
        EXPECT_EQ(n, 0u);
    }
}

TEST(Framing, SixteenBytesGoToTheParser) {
    const std::vector<uint8_t> in(16, 'a');
    for (int level : kAllLevels) {
        compressor_ptr c = make(level);
        const std::vector<uint8_t> out = deflate_all(c.get(), in);
        const walk_result w = walk_deflate(out.data(), out.size());
        ASSERT_TRUE(w.ok);
        ASSERT_EQ(w.blocks.size(), 1u);
        EXPECT_TRUE(w.blocks[0].final);
        EXPECT_EQ(w.data, in);
        if (level == 77) {
            // 16 literals of one value: a 1-bit code pays for its header.
            EXPECT_EQ(w.blocks[0].type, 2u);
            EXPECT_EQ(w.blocks[0].num_literals, 16u);
        } else {
            EXPECT_EQ(w.blocks[0].type, 1u) << "a fixed block is the cheapest, level " << level;
            EXPECT_EQ(w.blocks[0].num_matches, 1u) << level;
        }
    }
}

// Too small a buffer gives 0 and never a write past it; otherwise the same
// stream as with a large buffer. The stream must end before the 8 bytes of
// slack, so 9 bytes more than its size always suffice.
TEST(Framing, SmallBuffersFailCleanly) {
    for (int level : {0, 5, 9, 77}) {
        compressor_ptr c = make(level);
        for (data_kind kind : {data_kind::random, data_kind::text}) {
            const std::vector<uint8_t> in = make_data(kind, 70000);
            const std::vector<uint8_t> full = deflate_all(c.get(), in);
            for (size_t avail : {size_t{8}, size_t{9}, size_t{100}, full.size() / 2, full.size(), full.size() + 7,
                                 full.size() + 8, full.size() + 9, full.size() + 10}) {
                size_t n;
                const std::vector<uint8_t> out = deflate_into(c.get(), in, avail, &n);
                if (avail >= full.size() + 9) {
                    EXPECT_EQ(n, full.size());
                }
                if (n != 0) {
                    EXPECT_EQ(out, full) << level << " " << avail;
                }
            }
        }
    }
}

// Matches running into the end of the input, at every level and many short
// sizes; the input ends at the end of its allocation.
TEST(Framing, MatchesUpToTheEndOfTheInput) {
    for (int level : kAllLevels) {
        compressor_ptr c = make(level);
        for (size_t size = 16; size <= 600; size += size < 80 ? 1 : 7) {
            std::vector<uint8_t> run(size, 'a'), period(size), tail(size, 'b');
            for (size_t i = 0; i < size; i++)
                period[i] = static_cast<uint8_t>("abc"[i % 3]);
            tail.back() = 'c';
            for (const std::vector<uint8_t>* in : {&run, &period, &tail}) {
                const std::vector<uint8_t> out = deflate_all(c.get(), *in);
                const test_support::inflated back =
                    test_support::zlib_inflate(out, test_support::stream_format::raw, in->size());
                ASSERT_TRUE(back.clean()) << level << " " << size;
                ASSERT_EQ(back.data, *in) << level << " " << size;
            }
        }
    }
}

TEST(Framing, BoundFormula) {
    compressor_ptr c = make(9);
    EXPECT_EQ(levels::libdeflate_deflate_compress_bound(nullptr, 0), 14u);
    EXPECT_EQ(levels::libdeflate_deflate_compress_bound(c.get(), 1), 15u);
    EXPECT_EQ(levels::libdeflate_deflate_compress_bound(c.get(), 10000), 10014u);
    EXPECT_EQ(levels::libdeflate_deflate_compress_bound(c.get(), 10001), 10020u);
    EXPECT_EQ(levels::libdeflate_zlib_compress_bound(c.get(), 10001), 10026u);
}

// ---------------------------------------------------------------------------
// zlib wrapper

TEST(ZlibWrapper, HeaderByLevel) {
    const std::vector<uint8_t> in = make_data(data_kind::text, 1000);
    for (int level : kAllLevels) {
        compressor_ptr c = make(level);
        const std::vector<uint8_t> out = zlib_all(c.get(), in);
        const uint8_t expected = level <= 1 ? 0x01 : level <= 5 ? 0x5E : level <= 7 ? 0x9C : 0xDA;
        ASSERT_GE(out.size(), 6u);
        EXPECT_EQ(out[0], 0x78);
        EXPECT_EQ(out[1], expected) << level;
        const uint32_t adler = static_cast<uint32_t>(adler32(1, in.data(), static_cast<uInt>(in.size())));
        EXPECT_EQ(out[out.size() - 4], adler >> 24);
        EXPECT_EQ(out[out.size() - 3], (adler >> 16) & 0xFF);
        EXPECT_EQ(out[out.size() - 2], (adler >> 8) & 0xFF);
        EXPECT_EQ(out[out.size() - 1], adler & 0xFF);
    }
}

TEST(ZlibWrapper, EmptyInput) {
    compressor_ptr c = make(0);
    EXPECT_EQ(zlib_all(c.get(), {}),
              (std::vector<uint8_t>{0x78, 0x01, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}));
    c = make(77);
    EXPECT_EQ(zlib_all(c.get(), {}),
              (std::vector<uint8_t>{0x78, 0xDA, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x01}));
}

TEST(ZlibWrapper, BufferOfSixOrLessGivesZero) {
    compressor_ptr c = make(3);
    uint8_t out[6];
    for (size_t avail = 0; avail <= 6; avail++)
        EXPECT_EQ(levels::libdeflate_zlib_compress(c.get(), nullptr, 0, out, avail), 0u);
}

// ---------------------------------------------------------------------------
// Blocks

TEST(Blocks, HuffmanOnlyLevelEmitsNoMatches) {
    compressor_ptr c = make(77);
    for (data_kind kind : {data_kind::text, data_kind::runs, data_kind::image}) {
        const std::vector<uint8_t> in = make_data(kind, 400000);
        const std::vector<uint8_t> out = deflate_all(c.get(), in);
        const walk_result w = walk_deflate(out.data(), out.size());
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.data, in);
        for (const walked_block& b : w.blocks) {
            EXPECT_EQ(b.num_matches, 0u);
            if (b.type == 2) {
                EXPECT_EQ(b.num_offset_lens, 1u) << "HDIST 0";
                EXPECT_EQ(b.offset_lens[0], 0);
            }
        }
    }
}

// Without a reason to split, the first block stops at 300,000 bytes and the
// 1-byte rest is cheapest as a fixed block.
TEST(Blocks, HuffmanOnlyBlockEndsAtItsMaximumSize) {
    compressor_ptr c = make(77);
    const std::vector<uint8_t> in = stationary_bytes(300001);
    const std::vector<uint8_t> out = deflate_all(c.get(), in);
    const walk_result w = walk_deflate(out.data(), out.size());
    ASSERT_TRUE(w.ok);
    ASSERT_EQ(w.blocks.size(), 2u);
    EXPECT_EQ(w.blocks[0].type, 2u);
    EXPECT_EQ(w.blocks[0].length, 300000u);
    EXPECT_FALSE(w.blocks[0].final);
    EXPECT_EQ(w.blocks[1].type, 1u);
    EXPECT_EQ(w.blocks[1].length, 1u);
    EXPECT_TRUE(w.blocks[1].final);
}

// A block stored whole is cut into pieces of at most 65,535 bytes; only the
// last piece of the final block is final.
TEST(Blocks, LongStoredBlockIsCutIntoPieces) {
    const std::vector<uint8_t> in = make_data(data_kind::random, 200000);
    for (int level : {0, 77}) {
        compressor_ptr c = make(level);
        const std::vector<uint8_t> out = deflate_all(c.get(), in);
        const walk_result w = walk_deflate(out.data(), out.size());
        ASSERT_TRUE(w.ok);
        ASSERT_EQ(w.blocks.size(), 4u);
        const size_t lengths[] = {65535, 65535, 65535, 3395};
        for (size_t i = 0; i < 4; i++) {
            EXPECT_EQ(w.blocks[i].type, 0u);
            EXPECT_EQ(w.blocks[i].length, lengths[i]);
            EXPECT_EQ(w.blocks[i].final, i == 3);
        }
        EXPECT_EQ(out.size(), 200000u + 4 * 5);
    }
}

// A de Bruijn sequence of order 3 over 16 symbols: every 3-byte string occurs
// once, so there is no match at all, yet 4 bits per byte suffice.
void de_bruijn(unsigned t, unsigned p, std::vector<unsigned>& a, std::vector<uint8_t>& seq) {
    const unsigned k = 16, n = 3;
    if (t > n) {
        if (n % p == 0)
            for (unsigned j = 1; j <= p; j++)
                seq.push_back(static_cast<uint8_t>('a' + a[j]));
        return;
    }
    a[t] = a[t - p];
    de_bruijn(t + 1, p, a, seq);
    for (unsigned j = a[t - p] + 1; j < k; j++) {
        a[t] = j;
        de_bruijn(t + 1, t, a, seq);
    }
}

// A block without matches sends one offset code length, 0 (HDIST 0).
TEST(Blocks, NoMatchesGiveOneOffsetLengthOfZero) {
    std::vector<unsigned> a(4, 0);
    std::vector<uint8_t> in;
    de_bruijn(1, 1, a, in);
    in.push_back(in[0]);
    in.push_back(in[1]);
    ASSERT_EQ(in.size(), 4098u);
    for (int level : {0, 7, 9, 77}) {
        compressor_ptr c = make(level);
        const std::vector<uint8_t> out = deflate_all(c.get(), in);
        const walk_result w = walk_deflate(out.data(), out.size());
        ASSERT_TRUE(w.ok);
        ASSERT_EQ(w.blocks.size(), 1u);
        ASSERT_EQ(w.blocks[0].type, 2u);
        EXPECT_EQ(w.blocks[0].num_matches, 0u);
        EXPECT_EQ(w.blocks[0].num_offset_lens, 1u);
        EXPECT_EQ(w.blocks[0].offset_lens[0], 0);
    }
}

// Literals whose counts grow like the Fibonacci numbers would want codewords
// far longer than 14 bits; the lengths are limited and the codes complete.
TEST(Blocks, CodeLengthsStayWithinTheirLimits) {
    std::vector<uint8_t> in;
    uint64_t a = 1, b = 1;
    for (int sym = 0; sym < 26; sym++) {
        in.insert(in.end(), static_cast<size_t>(a), static_cast<uint8_t>('A' + sym));
        const uint64_t next = a + b;
        a = b;
        b = next;
    }
    // Interleave so that no long matches form.
    std::mt19937 rng(11);
    std::shuffle(in.begin(), in.end(), rng);
    for (int level : {0, 7, 9, 77}) {
        compressor_ptr c = make(level);
        const std::vector<uint8_t> out = deflate_all(c.get(), in);
        const walk_result w = walk_deflate(out.data(), out.size());
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.data, in);
        bool saw_dynamic = false;
        for (const walked_block& blk : w.blocks) {
            if (blk.type != 2)
                continue;
            saw_dynamic = true;
            EXPECT_LE(*std::max_element(blk.litlen_lens.begin(), blk.litlen_lens.end()), 14);
            EXPECT_LE(*std::max_element(blk.offset_lens.begin(), blk.offset_lens.end()), 15);
            EXPECT_LE(*std::max_element(blk.precode_lens.begin(), blk.precode_lens.end()), 7);
            EXPECT_EQ(kraft_sum(blk.litlen_lens), 32768u);
            EXPECT_EQ(kraft_sum(blk.precode_lens), 32768u);
        }
        EXPECT_TRUE(saw_dynamic);
    }
}

// A run of one byte: literals, then matches of 258 at offset 1. The first
// position of a call is filed under hash 0, not under its own hash, so the
// second byte finds no match yet and is a literal too.
TEST(Blocks, LongRunGivesMaximumMatchesAtOffsetOne) {
    const std::vector<uint8_t> in(1000, 'z');
    for (int level : {0, 1, 2, 3, 4, 5, 6, 7}) {
        compressor_ptr c = make(level);
        const std::vector<uint8_t> out = deflate_all(c.get(), in);
        const walk_result w = walk_deflate(out.data(), out.size());
        ASSERT_TRUE(w.ok);
        ASSERT_EQ(w.blocks.size(), 1u);
        EXPECT_EQ(w.blocks[0].num_literals, 2u) << level;
        EXPECT_EQ(w.blocks[0].num_258_at_offset_1, 3u) << level;
        EXPECT_EQ(w.blocks[0].num_matches, 4u) << level;
    }
}

// The largest offset used is 32,767: data repeating with a period of exactly
// 32,768 bytes finds nothing at that distance, one byte less finds it all.
TEST(Blocks, OffsetsStopBelow32768) {
    const std::vector<uint8_t> unit = make_data(data_kind::random, 32768, 9);
    std::vector<uint8_t> period_32768, period_32767;
    for (int i = 0; i < 3; i++) {
        period_32768.insert(period_32768.end(), unit.begin(), unit.end());
        period_32767.insert(period_32767.end(), unit.begin(), unit.end() - 1);
    }
    for (int level : kAllLevels) {
        if (level == 77)
            continue;
        compressor_ptr c = make(level);
        std::vector<uint8_t> out = deflate_all(c.get(), period_32768);
        walk_result w = walk_deflate(out.data(), out.size());
        ASSERT_TRUE(w.ok);
        EXPECT_GT(out.size(), period_32768.size() * 9 / 10) << level;
        for (const walked_block& b : w.blocks)
            EXPECT_LT(b.max_offset, 32768u);

        out = deflate_all(c.get(), period_32767);
        w = walk_deflate(out.data(), out.size());
        ASSERT_TRUE(w.ok);
        EXPECT_LT(out.size(), period_32767.size() / 2) << level;
        unsigned max_offset = 0;
        for (const walked_block& b : w.blocks)
            max_offset = std::max(max_offset, b.max_offset);
        EXPECT_EQ(max_offset, 32767u) << level;
    }
}

// A match that starts before the 300,000-byte mark carries the block past it,
// by at most 257 bytes. Random bytes with short copies spread evenly give the
// block split heuristic nothing to cut at; a long copy sits at the mark.
TEST(Blocks, MatchCarriesTheBlockPastItsMark) {
    std::vector<uint8_t> in = make_data(data_kind::random, 400000, 21);
    for (size_t pos = 1000; pos + 100 < in.size(); pos += 1000)
        std::copy(in.begin() + pos - 500, in.begin() + pos - 400, in.begin() + pos);
    std::copy(in.begin() + 280000, in.begin() + 281000, in.begin() + 299900);
    for (int level : {0, 2, 4, 8, 9, 13}) {
        compressor_ptr c = make(level);
        const std::vector<uint8_t> out = deflate_all(c.get(), in);
        const walk_result w = walk_deflate(out.data(), out.size());
        ASSERT_TRUE(w.ok);
        EXPECT_EQ(w.data, in);
        ASSERT_GE(w.blocks.size(), 2u);
        EXPECT_EQ(w.blocks[0].type, 2u) << level;
        EXPECT_GT(w.blocks[0].length, 300000u) << level;
        EXPECT_LE(w.blocks[0].length, 300257u) << level;
    }
}

}  // namespace
}  // namespace levels_test
