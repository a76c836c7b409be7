// The zlib-style deflate judged by Debian's zlib: the same bytes where the
// two are meant to agree, zlib's inflate for every level and strategy, and
// size mode counting exactly what emit mode writes.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <iterator>
#include <random>
#include <string>

#include "stream_runner.h"
#include "tests/deflate/levels/test_data.h"
#include "tests/support/test_subset.h"
#include "tests/support/zlib_reference.h"

namespace zlibdeflate_test {
namespace {

using levels_test::data_kind;
using levels_test::data_kind_name;
using levels_test::make_data;
using test_support::stream_format;
using test_support::zlib_inflate;

constexpr data_kind kKinds[] = {data_kind::random, data_kind::text, data_kind::runs, data_kind::two_symbols,
                                data_kind::image};

void expect_inflates_to(const bytes& stream, const bytes& in, bool raw, const std::string& what) {
    const auto back = zlib_inflate(stream, raw ? stream_format::raw : stream_format::zlib);
    EXPECT_TRUE(back.clean()) << what;
    EXPECT_TRUE(back.data == in) << what;
}

// Where the level rows and the strategy handling are zlib's own, the bytes
// are zlib's: the greedy parser at levels 2 and 3, the lazy parser with
// Z_FILTERED (zlib's rule against far 3-byte matches then changes nothing),
// and the rows 0, 1 and 8 reproduced by tuning zlib's level 9.
TEST(ZlibDeflate, SameBytesAsZlibWhereTheyAgree) {
    struct Row {
        settings ours;
        int zlib_level;
    };
    auto at = [](int level, int strategy) {
        settings s;
        s.level = level;
        s.strategy = strategy;
        return s;
    };
    const Row rows[] = {
        {at(2, Z_DEFAULT_STRATEGY), 2},
        {at(3, Z_DEFAULT_STRATEGY), 3},
        {at(3, Z_FILTERED), 3},
        {at(4, Z_FILTERED), 4},
        {at(6, Z_FILTERED), 6},
        {at(7, Z_FILTERED), 7},
        {at(9, Z_FILTERED), 9},
        {tuned(at(8, Z_FILTERED), 32, 258, 258, 2048), 8},
        {tuned(at(1, Z_FILTERED), 16, 258, 258, 4096), 9},
        {tuned(at(9, Z_FILTERED), 4, 32, 32, 25), 9},  // filter strategy 5
        {tuned(at(5, Z_FILTERED), 1, 8, 8, 24), 5},
    };
    struct Shape {
        int window_bits, mem_level;
        size_t chunk;
    };
    const Shape shapes[] = {
        {-15, 8, SIZE_MAX}, {-15, 9, 1000}, {-9, 1, SIZE_MAX}, {-12, 9, 777}, {15, 8, 4096}};
    // The subset run (test_subset.h): one diagonal in three of kinds, shapes
    // and rows.
    for (size_t k = 0; k < std::size(kKinds); ++k) {
        const data_kind kind = kKinds[k];
        const bytes in = make_data(kind, 32 * 1024, 3);
        for (size_t sh = 0; sh < std::size(shapes); ++sh) {
            const Shape& shape = shapes[sh];
            for (size_t ro = 0; ro < std::size(rows); ++ro) {
                if (!test_support::runs_case(k + sh + ro, 3)) continue;
                const Row& row = rows[ro];
                settings ours = row.ours;
                ours.window_bits = shape.window_bits;
                ours.mem_level = shape.mem_level;
                settings theirs = ours;
                theirs.level = row.zlib_level;
                const std::string what =
                    std::string(data_kind_name(kind)) + " level " + std::to_string(ours.level) +
                    " strategy " + std::to_string(ours.strategy) + " window " +
                    std::to_string(shape.window_bits) + " mem " + std::to_string(shape.mem_level);
                bytes a = our_emit(in, ours, shape.chunk);
                bytes b = zlib_emit(in, theirs, shape.chunk);
                if (shape.window_bits > 0) {
                    // The header's level bits follow each one's own level.
                    ASSERT_GE(a.size(), 2u);
                    ASSERT_GE(b.size(), 2u);
                    a.erase(a.begin(), a.begin() + 2);
                    b.erase(b.begin(), b.begin() + 2);
                }
                ASSERT_TRUE(a == b) << what << ": " << a.size() << " vs zlib " << b.size();
            }
        }
    }
}

// Copies of random length from random places up to 32 KB back: a block of
// such matches costs nearly three bytes of output per symbol, more than the
// symbol takes to store, so block output must never share room with the
// symbols not yet coded. Small memory levels have small blocks and the
// largest share of tree header; the bytes must still be zlib's.
TEST(ZlibDeflate, BlocksOfDistantMatches) {
    std::mt19937 rng(1);
    bytes in(32000);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    while (in.size() < 120000) {
        const size_t len = 3 + rng() % 256;
        const size_t from = in.size() - 32000 + rng() % (32000 - len);
        for (size_t i = 0; i < len; ++i) in.push_back(in[from + i]);
    }
    for (int mem_level : {1, 2, 3}) {
        for (const settings& base : {tuned(settings{}, 16, 258, 258, 4096), settings{}}) {
            settings ours = base;
            ours.mem_level = mem_level;
            ours.strategy = Z_FILTERED;
            if (base.tuned) ours.level = 1;
            settings theirs = ours;
            theirs.level = 9;
            const bytes stream = our_emit(in, ours);
            EXPECT_TRUE(stream == zlib_emit(in, theirs)) << "mem " << mem_level << " level " << ours.level;
            expect_inflates_to(stream, in, true, "mem " + std::to_string(mem_level));
        }
    }
}

// Every level and strategy: zlib inflates the stream to its input, and the
// count of size mode equals the bytes written, for whole and piecewise input.
// The subset run (test_subset.h): one diagonal in three of the table.
TEST(ZlibDeflate, EveryLevelAndStrategyInflatesAndCountsExactly) {
    const int windows[] = {-15, -9, 15};
    const size_t chunks[] = {SIZE_MAX, 777};
    for (size_t k = 0; k < std::size(kKinds); ++k) {
        const data_kind kind = kKinds[k];
        const bytes in = make_data(kind, 12 * 1024, 5);
        for (int level = 0; level <= 9; ++level) {
            for (int strategy = 0; strategy <= Z_FIXED; ++strategy) {
                for (size_t w = 0; w < std::size(windows); ++w) {
                    const int window_bits = windows[w];
                    for (size_t c = 0; c < std::size(chunks); ++c) {
                        const size_t chunk = chunks[c];
                        if (!test_support::runs_case(k + level + strategy + w + c, 3)) continue;
                        settings s;
                        s.level = level;
                        s.strategy = strategy;
                        s.window_bits = window_bits;
                        s.mem_level = window_bits == -9 ? 1 : 9;
                        const std::string what =
                            std::string(data_kind_name(kind)) + " level " + std::to_string(level) +
                            " strategy " + std::to_string(strategy) + " window " +
                            std::to_string(window_bits) + " chunk " + std::to_string(chunk);
                        const bytes stream = our_emit(in, s, chunk);
                        expect_inflates_to(stream, in, window_bits < 0, what);
                        if (window_bits < 0) {
                            EXPECT_EQ(our_count(in, s, chunk), stream.size()) << what;
                        }
                    }
                }
            }
        }
    }
}

// Z_RLE, Z_HUFFMAN_ONLY and Z_FIXED compress as the default strategy; only
// a zlib header's level bits say 0 for them.
TEST(ZlibDeflate, StrategiesAboveFilteredCompressAsDefault) {
    const bytes in = make_data(data_kind::text, 30000, 9);
    for (int level = 0; level <= 9; ++level) {
        settings s;
        s.level = level;
        s.window_bits = 15;
        const bytes plain = our_emit(in, s);
        for (int strategy : {Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED}) {
            s.strategy = strategy;
            const bytes other = our_emit(in, s);
            ASSERT_EQ(other.size(), plain.size()) << level << " " << strategy;
            EXPECT_EQ(other[0], 0x78);
            EXPECT_EQ(other[1], 0x01) << "level bits 0";
            EXPECT_TRUE(std::equal(other.begin() + 2, other.end(), plain.begin() + 2))
                << level << " " << strategy;
        }
    }
}

// The level bits of the zlib header, and the empty stream.
TEST(ZlibDeflate, HeadersAndEmptyStreams) {
    struct Case {
        int level, strategy;
        uint8_t second;
    };
    const Case cases[] = {{1, 0, 0x01}, {2, 0, 0x5E}, {5, 0, 0x5E},          {6, 0, 0x9C},
                          {7, 0, 0xDA}, {9, 0, 0xDA}, {9, Z_FILTERED, 0xDA}, {9, Z_RLE, 0x01}};
    for (const Case& c : cases) {
        settings s;
        s.level = c.level;
        s.strategy = c.strategy;
        s.window_bits = 15;
        const bytes empty = our_emit({}, s);
        // Header, one final fixed block with only the end-of-block code,
        // Adler-32 of nothing.
        EXPECT_EQ(empty, (bytes{0x78, c.second, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01})) << c.level;
    }
    settings raw;
    EXPECT_EQ(our_emit({}, raw), (bytes{0x03, 0x00}));
    EXPECT_EQ(our_count({}, raw), 2u);
    // Level 0 stores even the empty block.
    raw.level = 0;
    EXPECT_EQ(our_emit({}, raw), (bytes{0x01, 0x00, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(our_count({}, raw), 5u);
}

// Incompressible bytes go into one stored block: 3 header bits rounded up to
// a byte, LEN and NLEN, the bytes; counted the same.
TEST(ZlibDeflate, IncompressibleDataIsStored) {
    const bytes in = make_data(data_kind::random, 1000, 2);
    settings s;
    const bytes stream = our_emit(in, s);
    ASSERT_EQ(stream.size(), 1005u);
    EXPECT_EQ(bytes(stream.begin(), stream.begin() + 5), (bytes{0x01, 0xE8, 0x03, 0x17, 0xFC}));
    EXPECT_EQ(our_count(in, s), 1005u);
}

// Level 0 parses with the lazy matcher (a block of 127 symbols covers far
// more than 127 bytes of repetitive data) and stores every block whose data
// is still in the window; the stored block never overflows the pending
// buffer, at any memory level and window size.
TEST(ZlibDeflate, LevelZeroStoresLazyParsedBlocks) {
    const bytes in = make_data(data_kind::runs, 200 * 1024, 4);
    for (int mem_level = 1; mem_level <= 9; ++mem_level) {
        for (int window_bits : {-9, -12, -15}) {
            settings s;
            s.level = 0;
            s.mem_level = mem_level;
            s.window_bits = window_bits;
            const std::string what =
                "mem " + std::to_string(mem_level) + " window " + std::to_string(window_bits);
            const bytes stream = our_emit(in, s);
            expect_inflates_to(stream, in, true, what);
            EXPECT_EQ(our_count(in, s), stream.size()) << what;
            // With the widest window the first block's data is still in the
            // window when it ends: it is stored, and longer than its count
            // of symbols.
            if (window_bits != -15 || mem_level > 2) continue;
            ASSERT_GE(stream.size(), 5u);
            EXPECT_EQ((stream[0] >> 1) & 3, 0) << what;
            const unsigned len = stream[1] | (stream[2] << 8);
            EXPECT_EQ(len ^ 0xFFFF, static_cast<unsigned>(stream[3] | (stream[4] << 8))) << what;
            EXPECT_GT(len, (1u << (mem_level + 6)) - 1) << what;
        }
    }
}

TEST(ZlibDeflate, ArgumentChecks) {
    z_stream strm{};
    auto init = [&](int level, int window_bits, int mem_level, int strategy, const char* version, int size) {
        const int r = zlibdeflate::deflateInit2_(&strm, level, Z_DEFLATED, window_bits, mem_level, strategy,
                                                 version, size);
        if (r == Z_OK) zlibdeflate::deflateEnd(&strm);
        return r;
    };
    EXPECT_EQ(init(9, -15, 9, 0, "2.0", zlibdeflate::kStreamSize), Z_VERSION_ERROR);
    EXPECT_EQ(init(9, -15, 9, 0, nullptr, zlibdeflate::kStreamSize), Z_VERSION_ERROR);
    EXPECT_EQ(init(9, -15, 9, 0, zlibdeflate::kVersion, zlibdeflate::kStreamSize - 1), Z_VERSION_ERROR);
    EXPECT_EQ(init(9, 31, 9, 0, zlibdeflate::kVersion, zlibdeflate::kStreamSize), Z_STREAM_ERROR);
    EXPECT_EQ(init(9, 16, 9, 0, zlibdeflate::kVersion, zlibdeflate::kStreamSize), Z_STREAM_ERROR);
    EXPECT_EQ(init(9, -7, 9, 0, zlibdeflate::kVersion, zlibdeflate::kStreamSize), Z_STREAM_ERROR);
    EXPECT_EQ(init(9, -15, 0, 0, zlibdeflate::kVersion, zlibdeflate::kStreamSize), Z_STREAM_ERROR);
    EXPECT_EQ(init(9, -15, 10, 0, zlibdeflate::kVersion, zlibdeflate::kStreamSize), Z_STREAM_ERROR);
    EXPECT_EQ(init(10, -15, 9, 0, zlibdeflate::kVersion, zlibdeflate::kStreamSize), Z_STREAM_ERROR);
    EXPECT_EQ(init(9, -15, 9, 5, zlibdeflate::kVersion, zlibdeflate::kStreamSize), Z_STREAM_ERROR);
    EXPECT_EQ(init(-1, -15, 9, 0, zlibdeflate::kVersion, zlibdeflate::kStreamSize), Z_OK);
    EXPECT_EQ(zlibdeflate::deflateInit2_(nullptr, 9, Z_DEFLATED, -15, 9, 0, zlibdeflate::kVersion,
                                         zlibdeflate::kStreamSize),
              Z_STREAM_ERROR);
    EXPECT_EQ(zlibdeflate::deflate(nullptr, Z_FINISH), Z_STREAM_ERROR);
    EXPECT_EQ(zlibdeflate::deflateEnd(nullptr), Z_STREAM_ERROR);

    // Level -1 is 6.
    const bytes in = make_data(data_kind::text, 5000, 1);
    settings six, minus_one;
    six.level = 6;
    minus_one.level = -1;
    EXPECT_EQ(our_emit(in, minus_one), our_emit(in, six));

    // No output space, no output pointer, more than one finish.
    our_stream st(settings{});
    uint8_t out[64];
    set_buffers(&st.strm, in.data(), 10, out, 0);
    EXPECT_EQ(zlibdeflate::deflate(&st.strm, Z_NO_FLUSH), Z_BUF_ERROR);
    st.strm.next_out = nullptr;
    st.strm.avail_out = sizeof(out);
    EXPECT_EQ(zlibdeflate::deflate(&st.strm, Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_STREQ(st.strm.msg, "stream error");
    st.strm.next_out = out;
    EXPECT_EQ(zlibdeflate::deflate(&st.strm, 6), Z_STREAM_ERROR);
    EXPECT_EQ(zlibdeflate::deflate(&st.strm, Z_FINISH), Z_STREAM_END);
    EXPECT_EQ(zlibdeflate::deflate(&st.strm, Z_NO_FLUSH), Z_STREAM_ERROR);
    EXPECT_EQ(zlibdeflate::deflate(&st.strm, Z_FINISH), Z_STREAM_END);
}

// An exponent of 8 is raised to 9: a 512-byte window, whose matches reach
// back 250 bytes.
TEST(ZlibDeflate, WindowOfEightIsNine) {
    const bytes block = make_data(data_kind::random, 300, 8);
    bytes in;
    for (int i = 0; i < 20; ++i) in.insert(in.end(), block.begin(), block.end());
    settings s;
    s.window_bits = -8;
    const bytes eight = our_emit(in, s);
    s.window_bits = -9;
    EXPECT_EQ(our_emit(in, s), eight);
    s.window_bits = -10;
    const bytes ten = our_emit(in, s);
    EXPECT_GT(eight.size(), 5 * ten.size()) << "only the wider window reaches 300 bytes back";
    expect_inflates_to(eight, in, true, "window 8");
}

// deflateTune holds until the next reset, which brings back the level's row.
TEST(ZlibDeflate, ResetRestoresTheLevelRow) {
    const bytes in = make_data(data_kind::text, 40000, 6);
    settings s;
    s.level = 6;
    const bytes plain = our_emit(in, s);
    our_stream st(s);
    zlibdeflate::deflateTune(&st.strm, 1, 1, 1, 1);
    const bytes tuned_out = emit(&st.strm, in, SIZE_MAX);
    EXPECT_NE(tuned_out, plain);
    expect_inflates_to(tuned_out, in, true, "tuned");
    ASSERT_EQ(zlibdeflate::deflateReset(&st.strm), Z_OK);
    EXPECT_EQ(emit(&st.strm, in, SIZE_MAX), plain);
}

// Z_FIXED does not force the fixed codes: text gets dynamic blocks.
TEST(ZlibDeflate, FixedStrategyStillWritesDynamicBlocks) {
    const bytes in = make_data(data_kind::text, 20000, 3);
    settings s;
    s.strategy = Z_FIXED;
    const bytes stream = our_emit(in, s);
    ASSERT_FALSE(stream.empty());
    EXPECT_EQ((stream[0] >> 1) & 3, 2) << "first block dynamic";
}

// Output that does not fit waits in the pending buffer: handing out a few
// bytes of room at a time gives the same stream, and nothing is written
// beyond the room given.
TEST(ZlibDeflate, SmallOutputPieces) {
    for (data_kind kind : {data_kind::text, data_kind::random}) {
        const bytes in = make_data(kind, 70000, 12);
        for (int window_bits : {-15, 15}) {
            settings s;
            s.window_bits = window_bits;
            const bytes whole = our_emit(in, s);
            our_stream st(s);
            st.strm.next_in = const_cast<uint8_t*>(in.data());
            st.strm.avail_in = static_cast<uInt>(in.size());
            bytes out;
            int r = Z_OK;
            for (int guard = 0; guard < 1000000 && r != Z_STREAM_END; ++guard) {
                uint8_t piece[16];
                std::memset(piece, 0xA5, sizeof(piece));
                st.strm.next_out = piece;
                st.strm.avail_out = 7;
                r = zlibdeflate::deflate(&st.strm, Z_FINISH);
                ASSERT_TRUE(r == Z_OK || r == Z_STREAM_END) << r;
                const size_t n = 7 - st.strm.avail_out;
                for (size_t i = 7; i < sizeof(piece); ++i) ASSERT_EQ(piece[i], 0xA5);
                out.insert(out.end(), piece, piece + n);
            }
            EXPECT_EQ(r, Z_STREAM_END);
            EXPECT_EQ(out, whole) << data_kind_name(kind) << " " << window_bits;
        }
    }
}

// Flush markers: partial, sync and full flushes between pieces still give a
// stream that zlib inflates to the input.
TEST(ZlibDeflate, FlushesInflate) {
    const bytes in = make_data(data_kind::text, 30000, 13);
    for (int flush : {Z_PARTIAL_FLUSH, Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_BLOCK}) {
        for (int level : {0, 3, 9}) {
            settings s;
            s.level = level;
            our_stream st(s);
            bytes out(zlibdeflate::deflateBound(&st.strm, in.size()) + 1000);
            st.strm.next_out = out.data();
            st.strm.avail_out = static_cast<uInt>(out.size());
            feed_pieces(&st.strm, in, 5000, [&] { ASSERT_EQ(zlibdeflate::deflate(&st.strm, flush), Z_OK); });
            ASSERT_EQ(zlibdeflate::deflate(&st.strm, Z_FINISH), Z_STREAM_END);
            out.resize(st.strm.total_out);
            expect_inflates_to(out, in, true,
                               "flush " + std::to_string(flush) + " level " + std::to_string(level));
        }
    }
}

// The bound holds for incompressible data at every level and window.
TEST(ZlibDeflate, BoundHolds) {
    for (size_t size : {size_t{0}, size_t{1}, size_t{100}, size_t{70000}}) {
        const bytes in = make_data(data_kind::random, size, 14);
        for (int level = 0; level <= 9; ++level) {
            for (int window_bits : {-9, -15, 15}) {
                for (int mem_level : {1, 8, 9}) {
                    settings s;
                    s.level = level;
                    s.window_bits = window_bits;
                    s.mem_level = mem_level;
                    our_stream st(s);
                    const uLong bound = zlibdeflate::deflateBound(&st.strm, size);
                    EXPECT_LE(emit(&st.strm, in, SIZE_MAX).size(), bound);
                }
            }
        }
    }
}

}  // namespace
}  // namespace zlibdeflate_test
