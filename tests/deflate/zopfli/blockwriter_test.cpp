#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "deflate/zopfli/blockwriter.h"
#include "deflate/zopfli/lz77.h"
#include "tests/deflate/zopfli/zopfli_test_util.h"

using namespace zopfli;
using zopfli_test::Bytes;

namespace {

// A simple LZ77 parse with many short matches (nearest candidate within 64
// bytes, longest up to max_len), so that the writer's rounds have work.
void SimpleParse(const Bytes& in, unsigned max_len, std::vector<uint16_t>* litlens, std::vector<uint16_t>* dists) {
    for (size_t p = 0; p < in.size();) {
        unsigned best = 0, best_d = 0;
        for (unsigned d = 1; d <= 64 && d <= p; ++d) {
            unsigned l = 0;
            while (l < max_len && p + l < in.size() && in[p - d + l] == in[p + l]) ++l;
            if (l > best) {
                best = l;
                best_d = d;
            }
        }
        if (best >= 3) {
            litlens->push_back(uint16_t(best));
            dists->push_back(uint16_t(best_d));
            p += best;
        } else {
            litlens->push_back(in[p]);
            dists->push_back(0);
            ++p;
        }
    }
}

struct Written {
    Bytes stream;
    size_t outsize;
    unsigned char bp;
    bool tail_zero;
};

// Writes one final block after `prefix_bits` zero bits of an earlier stored
// part and returns the bytes from the block's first byte.
Written WriteOne(const Bytes& in, const std::vector<uint16_t>& l, const std::vector<uint16_t>& d, int btype,
                 unsigned rounds, unsigned char thorough, unsigned tree_search) {
    uint16_t* litlens = static_cast<uint16_t*>(std::malloc(l.size() * 2 + 2));
    uint16_t* dists = static_cast<uint16_t*>(std::malloc(d.size() * 2 + 2));
    std::copy(l.begin(), l.end(), litlens);
    std::copy(d.begin(), d.end(), dists);
    unsigned char* out = nullptr;
    size_t outsize = 0;
    unsigned char bp = 0;
    AddLZ77Block(btype, 1, litlens, dists, l.size(), in.size(), &bp, &out, &outsize, tree_search, in.data(), 0,
                 rounds, thorough);
    if (rounds == 0) {
        std::free(litlens);
        std::free(dists);
    }
    Written w;
    w.stream.assign(out, out + outsize);
    w.outsize = outsize;
    w.bp = bp;
    w.tail_zero = true;
    for (size_t i = 0; i < 8; ++i) w.tail_zero &= out[outsize + i] == 0;
    std::free(out);
    return w;
}

TEST(BlockWriter, FixedBlockOfOneLiteral) {
    const Bytes in = {0x41};
    const Written w = WriteOne(in, {0x41}, {0}, 1, 1001, 1, 1);
    EXPECT_EQ(w.outsize, 3u);
    EXPECT_EQ(w.bp, 2);  // 18 bits
    EXPECT_TRUE(w.tail_zero);
    bool ok;
    EXPECT_EQ(zopfli_test::Inflate(w.stream, &ok), in);
    EXPECT_TRUE(ok);
}

TEST(BlockWriter, BlockWithoutMatchesStillHasTwoDistanceCodes) {
    const Bytes in = zopfli_test::RandomBytes(500, 1, 16);
    std::vector<uint16_t> l(in.begin(), in.end()), d(in.size(), 0);
    const Written w = WriteOne(in, l, d, 2, 0, 0, 1);
    // HDIST sits at bits 8..12 of the block: one more than 0 distance codes.
    const unsigned hdist = ((w.stream[1] | (w.stream[2] << 8)) >> 0) & 0x1F;
    EXPECT_EQ(hdist, 1u);
    bool ok;
    EXPECT_EQ(zopfli_test::Inflate(w.stream, &ok), in);
    EXPECT_TRUE(ok);
}

// Whatever the rounds and trials decide, the block decodes, is written to
// exactly the size computed for it (checked inside the writer) and leaves
// the bytes after it zero; under AddressSanitizer any write past the grown
// buffer fails the test.
TEST(BlockWriter, RoundsAndTrialsStayInsideTheBuffer) {
    std::mt19937 rng(5);
    for (int trial = 0; trial < 24; ++trial) {
        const Bytes in = trial % 3 == 0   ? zopfli_test::RandomBytes(3000 + trial * 100, trial, 3 + trial % 5)
                         : trial % 3 == 1 ? zopfli_test::RepetitiveBytes(4000, trial)
                                          : zopfli_test::SyntheticFilteredImage(50, 20 + trial, trial);
        std::vector<uint16_t> l, d;
        SimpleParse(in, 3 + rng() % 10, &l, &d);
        for (unsigned rounds : {0u, 1u, 2u, 3u, 4u, 1001u}) {
            for (unsigned char thorough : {0, 1}) {
                const unsigned tree_search = rng() % 3;
                for (int btype : {1, 2}) {
                    const Written w = WriteOne(in, l, d, btype, rounds, thorough, tree_search);
                    EXPECT_TRUE(w.tail_zero);
                    bool ok;
                    ASSERT_EQ(zopfli_test::Inflate(w.stream, &ok), in) << trial << " " << rounds;
                    ASSERT_TRUE(ok);
                }
            }
        }
    }
}

TEST(BlockWriter, AppendsAtAnyBitPosition) {
    // Blocks after a caller's own bytes and at every bit offset: a first
    // non-final fixed block of k literals moves the bit position.
    const Bytes in = zopfli_test::RepetitiveBytes(2000, 9);
    std::vector<uint16_t> l, d;
    SimpleParse(in, 20, &l, &d);
    for (unsigned k = 1; k <= 8; ++k) {
        unsigned char* out = static_cast<unsigned char*>(std::malloc(3));
        out[0] = 0xAB;
        out[1] = 0xCD;
        out[2] = 0xEF;
        size_t outsize = 3;
        unsigned char bp = 0;
        std::vector<uint16_t> first(in.begin(), in.begin() + k), zeros(k, 0);
        AddLZ77Block(1, 0, first.data(), zeros.data(), k, k, &bp, &out, &outsize, 1, in.data(), 0, 0, 1);
        std::vector<uint16_t> l2, d2;
        const Bytes rest(in.begin() + k, in.end());
        SimpleParse(rest, 20, &l2, &d2);
        AddLZ77Block(2, 1, l2.data(), d2.data(), l2.size(), rest.size(), &bp, &out, &outsize, 1, rest.data(), 0, 0,
                     1);
        EXPECT_EQ(out[0], 0xAB);
        EXPECT_EQ(out[2], 0xEF);
        bool ok;
        const Bytes got = zopfli_test::Inflate(Bytes(out + 3, out + outsize), &ok);
        EXPECT_TRUE(ok);
        EXPECT_EQ(got, in);
        std::free(out);
    }
}

}  // namespace
