#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "deflate/zopfli/lz77.h"
#include "tests/deflate/zopfli/zopfli_test_util.h"

using namespace zopfli;
using zopfli_test::Bytes;

namespace {

TEST(Symbols, LengthCodesOfRfc1951) {
    struct Row {
        unsigned length, symbol, bits, value;
    };
    const Row rows[] = {{3, 257, 0, 0},   {10, 264, 0, 0},  {11, 265, 1, 0},  {12, 265, 1, 1},  {18, 268, 1, 1},
                        {19, 269, 2, 0},  {34, 272, 2, 3},  {35, 273, 3, 0},  {66, 276, 3, 7},  {67, 277, 4, 0},
                        {130, 280, 4, 15}, {131, 281, 5, 0}, {226, 283, 5, 31}, {227, 284, 5, 0}, {257, 284, 5, 30},
                        {258, 285, 0, 0}};
    for (const Row& r : rows) {
        EXPECT_EQ(ZopfliGetLengthSymbol(r.length), r.symbol) << r.length;
        EXPECT_EQ(ZopfliGetLengthExtraBits(r.length), r.bits) << r.length;
        EXPECT_EQ(ZopfliGetLengthExtraBitsValue(r.length), r.value) << r.length;
        EXPECT_EQ(LengthSymbolExtraBits(r.symbol), r.bits);
    }
}

TEST(Symbols, DistanceCodesOfRfc1951) {
    struct Row {
        unsigned dist, symbol, bits, value;
    };
    const Row rows[] = {{1, 0, 0, 0},       {4, 3, 0, 0},         {5, 4, 1, 0},          {6, 4, 1, 1},
                        {7, 5, 1, 0},       {9, 6, 2, 0},         {13, 7, 2, 0},         {500, 17, 7, 115},
                        {24576, 28, 13, 8191}, {24577, 29, 13, 0}, {32767, 29, 13, 8190}, {32768, 29, 13, 8191}};
    for (const Row& r : rows) {
        EXPECT_EQ(ZopfliGetDistSymbol(r.dist), r.symbol) << r.dist;
        EXPECT_EQ(ZopfliGetDistExtraBits(r.dist), r.bits) << r.dist;
        EXPECT_EQ(ZopfliGetDistExtraBitsValue(r.dist), r.value) << r.dist;
        EXPECT_EQ(DistSymbolExtraBits(r.symbol), r.bits);
    }
}

struct Entry {
    size_t pos;
    unsigned length;  // 1 for a literal
    unsigned dist_symbol;  // 0 for a literal, else symbol + 1
};

// True when some distance of RFC 1951's distance code `symbol` (first
// distances 1, 2, 3, 4, 5, 7, 9, 13, ..., each code covering 2^extra
// distances) copies `length` bytes that equal those at `pos`.
bool MatchHolds(const Bytes& in, size_t pos, unsigned length, unsigned symbol) {
    unsigned first = 1;
    for (unsigned s = 0; s < symbol; ++s) first += 1u << (s < 4 ? 0 : s / 2 - 1);
    const unsigned count = 1u << (symbol < 4 ? 0 : symbol / 2 - 1);
    if (pos + length > in.size()) return false;
    for (unsigned d = first; d < first + count && d <= pos; ++d) {
        if (std::equal(in.begin() + long(pos - d), in.begin() + long(pos - d + length), in.begin() + long(pos))) {
            return true;
        }
    }
    return false;
}

// The greedy parse of in[instart, end) in its packed form, checked against
// the input: it covers the range exactly, a literal holds its byte, and a
// match copies bytes equal to its own from a distance of its code.
std::vector<Entry> GreedyEntries(const Bytes& in, size_t instart, unsigned lazy_limit_mode = 6, int png = 1) {
    Zopflioptions opts;
    ZopfliInitOptions(&opts, lazy_limit_mode, 1, png, 1, 0);
    ZopfliLZ77Store store;
    ZopfliInitLZ77Store(&store);
    ZopfliLZ77Greedy(&opts, in.data(), instart, in.size(), &store);
    store.packed = 1;
    const uint8_t* dists = static_cast<const uint8_t*>(store.dists);
    std::vector<Entry> entries;
    size_t pos = instart;
    for (size_t i = 0; i < store.size; ++i) {
        const unsigned len = unsigned(StoreEntryLength(store.litlens, store.dists, i, 1));
        entries.push_back({pos, len, dists[i]});
        if (dists[i] == 0) {
            EXPECT_EQ(len, 1u);
            EXPECT_EQ(store.litlens[i], in[pos]) << "literal at " << pos;
        } else {
            EXPECT_GE(len, 3u);
            EXPECT_TRUE(MatchHolds(in, pos, len, dists[i] - 1u)) << "match at " << pos << " length " << len;
        }
        pos += len;
    }
    EXPECT_EQ(pos, in.size());
    ZopfliCleanLZ77Store(&store);
    return entries;
}

const Entry* EntryAt(const std::vector<Entry>& entries, size_t pos) {
    for (const Entry& e : entries)
        if (e.pos == pos) return &e;
    return nullptr;
}

TEST(Greedy, EqualBytes) {
    const std::vector<Entry> e = GreedyEntries(Bytes(10000, 7), 0);
    ASSERT_EQ(e.size(), 40u);
    EXPECT_EQ(e[0].length, 1u);
    for (int i = 1; i <= 38; ++i) {
        EXPECT_EQ(e[i].length, 258u);
        EXPECT_EQ(e[i].dist_symbol, 1u);
    }
    EXPECT_EQ(e[39].length, 195u);
    EXPECT_EQ(e[39].dist_symbol, 1u);
}

TEST(Greedy, PackedValueOfFullMatch) {
    ZopfliLZ77Store store;
    ZopfliInitLZ77Store(&store);
    Zopflioptions opts;
    ZopfliInitOptions(&opts, 6, 1, 1, 1, 0);
    const Bytes in(300, 1);
    ZopfliLZ77Greedy(&opts, in.data(), 0, in.size(), &store);
    ASSERT_GE(store.size, 2u);
    EXPECT_EQ(store.litlens[1], (58u << 9) + 285u);
    EXPECT_EQ(static_cast<const uint8_t*>(store.dists)[1], 1u);
    ZopfliCleanLZ77Store(&store);
}

// Random filler with the given bytes planted at positions.
Bytes Planted(size_t n, unsigned seed, std::vector<std::pair<size_t, std::vector<unsigned char>>> plants) {
    Bytes b = zopfli_test::RandomBytes(n, seed);
    for (auto& [pos, bytes] : plants)
        for (size_t i = 0; i < bytes.size(); ++i) b[pos + i] = bytes[i];
    return b;
}

TEST(Greedy, PendingMatchAgainstFarFourByteMatch) {
    // At p a 3-byte match at distance 500; at p + 1 a 4-byte match at
    // distance 3,000, which counts as 3 bytes: the pending match stays.
    const size_t p = 4000;
    const Bytes in = Planted(5000, 1, {{p, {'X', 'Y', 'Z', 'A', 'B'}}, {p - 500, {'X', 'Y', 'Z', 'q'}},
                                       {p + 1 - 3000 - 1, {'w', 'Y', 'Z', 'A', 'B', 'r'}}});
    const auto e = GreedyEntries(in, 0);
    const Entry* at = EntryAt(e, p);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->length, 3u);
    EXPECT_EQ(at->dist_symbol, ZopfliGetDistSymbol(500) + 1);
}

TEST(Greedy, PendingMatchReplacedByLongerMatch) {
    // At p + 1 a 5-byte match at distance 100 beats the pending 3-byte match
    // at p, which becomes a literal.
    const size_t p = 4000;
    const Bytes in = Planted(5000, 2, {{p, {'X', 'Y', 'Z', 'A', 'B', 'C', 's'}}, {p - 500, {'X', 'Y', 'Z', 'q'}},
                                       {p + 1 - 100 - 1, {'w', 'Y', 'Z', 'A', 'B', 'C', 'r'}}});
    const auto e = GreedyEntries(in, 0);
    const Entry* at = EntryAt(e, p);
    ASSERT_NE(at, nullptr);
    EXPECT_EQ(at->length, 1u);
    const Entry* next = EntryAt(e, p + 1);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->length, 5u);
    EXPECT_EQ(next->dist_symbol, ZopfliGetDistSymbol(100) + 1);
}

TEST(Greedy, LazyLimitForPngAtLevel3) {
    // A 60-byte match at p and a 100-byte match at p + 1: with the limit 50
    // (PNG data at level 3) the 60-byte match goes out at once; with 258 it
    // is held and loses to the longer one.
    const Bytes a = zopfli_test::RandomBytes(60, 10);
    const Bytes r = zopfli_test::RandomBytes(41, 11);
    Bytes in = zopfli_test::RandomBytes(6000, 12);
    const size_t p = 5000, a_pos = 1000, b_pos = 3000;
    std::copy(a.begin(), a.end(), in.begin() + a_pos);
    in[a_pos + 60] = static_cast<unsigned char>(r[0] ^ 0x55);
    std::copy(a.begin(), a.end(), in.begin() + p);
    std::copy(r.begin(), r.end(), in.begin() + p + 60);
    std::copy(in.begin() + p + 1, in.begin() + p + 101, in.begin() + b_pos);
    in[b_pos - 1] = static_cast<unsigned char>(a[0] ^ 0x55);
    in[p + 101] = static_cast<unsigned char>(in[b_pos + 100] ^ 0x55);

    const auto fast = GreedyEntries(in, 0, 3, 1);
    ASSERT_NE(EntryAt(fast, p), nullptr);
    EXPECT_EQ(EntryAt(fast, p)->length, 60u);
    const auto lazy = GreedyEntries(in, 0, 3, 0);
    ASSERT_NE(EntryAt(lazy, p), nullptr);
    EXPECT_EQ(EntryAt(lazy, p)->length, 1u);
    ASSERT_NE(EntryAt(lazy, p + 1), nullptr);
    EXPECT_EQ(EntryAt(lazy, p + 1)->length, 100u);
}

TEST(Greedy, CoversEveryInputWithHistory) {
    const std::vector<Bytes> inputs = {
        zopfli_test::RandomBytes(3000, 5),       zopfli_test::RandomBytes(70000, 6, 4),
        zopfli_test::RepetitiveBytes(90000, 7),  zopfli_test::SyntheticFilteredImage(120, 80, 8),
        Bytes(1, 9),                              Bytes(2, 9),
        Bytes(5, 9)};
    for (const Bytes& in : inputs) {
        for (size_t instart : {size_t(0), in.size() / 3, in.size() > 40000 ? size_t(40000) : size_t(0)}) {
            GreedyEntries(in, instart);  // checks coverage, literals and the bytes of every match
        }
    }
}

TEST(Store, CopyAndAppend) {
    ZopfliLZ77Store a, b;
    ZopfliInitLZ77Store(&a);
    ZopfliInitLZ77Store(&b);
    uint16_t l[3] = {65, 10, 66};
    uint16_t d[3] = {0, 3, 0};
    ZopfliLZ77Store src = {l, d, 3, 0};
    ZopfliCopyLZ77Store(&src, &a);
    ZopfliAppendLZ77Store(&src, &a);
    ZopfliAppendLZ77Store(&a, &b);
    ASSERT_EQ(b.size, 6u);
    EXPECT_EQ(b.litlens[4], 10);
    EXPECT_EQ(static_cast<uint16_t*>(b.dists)[4], 3);
    uint64_t ll[288], dc[32];
    ZopfliLZ77GetHistogram(b.litlens, b.dists, 0, b.size, ll, dc, 0);
    EXPECT_EQ(ll[65], 2u);
    EXPECT_EQ(ll[ZopfliGetLengthSymbol(10)], 2u);
    EXPECT_EQ(ll[256], 1u);
    EXPECT_EQ(dc[2], 2u);
    ZopfliCleanLZ77Store(&a);
    ZopfliCleanLZ77Store(&b);
}

}  // namespace
