// The compression engines as the filter trials use them: one stream or one
// compressor set up per image and reused for every candidate line. Reuse
// must give byte for byte what a freshly made stream or compressor gives,
// over runs of inputs of every size (a single byte, lines of a few hundred
// bytes, inputs that slide the window) in any order. Every stream is also
// inflated by zlib.

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "deflate/levels/levels.h"
#include "deflate/zlibdeflate/zlibdeflate.h"
#include "tests/support/zlib_reference.h"

namespace {

using bytes = std::vector<uint8_t>;

enum class content { noise, two_values, high_bits, filtered };

// Input of `n` bytes: pure noise; two values at random, whose strings come
// back all the time, so that a string of an earlier input still filed would
// be met again; four values that differ only in their high bits, whose
// strings share hashes (so that chains hold strings that do not match); or
// filtered-image-like small residuals and near repeats.
bytes input_of(size_t n, content kind, unsigned seed) {
    std::mt19937 rng(seed);
    bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        const uint32_t r = rng();
        if (kind == content::noise) {
            b[i] = static_cast<uint8_t>(r);
        } else if (kind == content::two_values) {
            b[i] = static_cast<uint8_t>(r & 1);
        } else if (kind == content::high_bits) {
            b[i] = static_cast<uint8_t>((r & 3) << 6);
        } else if (i >= 7 && (r & 3) != 0) {
            b[i] = b[i - 1 - (r >> 8) % 7];  // a near repeat
        } else {
            b[i] = static_cast<uint8_t>((r >> 16) % 6);  // small residuals
        }
    }
    return b;
}

struct input_case {
    size_t size;
    content kind;
};

// Inputs in the order they are compressed: short after long and long after
// short, each side of the sizes where the engines change their ways, and
// runs of like inputs of nearly the same size (as the candidates of a line).
const std::vector<input_case> kInputs = [] {
    std::vector<input_case> list;
    const content kinds[] = {content::filtered, content::two_values, content::noise, content::high_bits};
    const size_t sizes[] = {1,    2,    3,  17,  300, 5000, 2,     9000, 100, 70000, 3,  16, 40,
                            8192, 8193, 20, 600, 1,   4096, 33000, 7,    260, 64,    65, 66};
    size_t i = 0;
    for (size_t n : sizes) list.push_back({n, kinds[i++ % 4]});
    for (content kind : kinds) {
        for (size_t n : {2000, 2000, 1990, 2001, 700, 700, 250, 250, 3000, 3000, 20,
                         20,   20,   20,   20,   16,  16,  16,  40,  40,   40})
            list.push_back({n, kind});
    }
    return list;
}();

struct zlib_case {
    int level, strategy, window_bits;
    int good, lazy, nice, chain;
};

// The per-line trials' settings, at a small and the largest window.
const zlib_case kZlibCases[] = {
    {9, Z_FILTERED, -9, 4, 32, 32, 25}, {9, Z_FILTERED, -15, 4, 32, 32, 25},
    {1, Z_RLE, -10, 4, 32, 32, 25},     {1, Z_RLE, -15, 1, 8, 8, 24},
    {1, Z_RLE, -12, 1, 1, 1, 1},        {3, Z_DEFAULT_STRATEGY, -15, 4, 6, 32, 32},
};

void open(z_stream* strm, const zlib_case& c) {
    *strm = z_stream{};
    ASSERT_EQ(zlibdeflate::deflateInit2_(strm, c.level, Z_DEFLATED, c.window_bits, 9, c.strategy,
                                         zlibdeflate::kVersion, zlibdeflate::kStreamSize),
              Z_OK);
}

// One raw stream of `in` from `strm`, then the stream is reset for the next.
bytes compress_with(z_stream* strm, const zlib_case& c, const bytes& in) {
    zlibdeflate::deflateTune(strm, c.good, c.lazy, c.nice, c.chain);
    bytes out(zlibdeflate::deflateBound(strm, in.size()));
    strm->next_in = const_cast<uint8_t*>(in.data());
    strm->avail_in = static_cast<uInt>(in.size());
    strm->next_out = out.data();
    strm->avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(zlibdeflate::deflate(strm, Z_FINISH), Z_STREAM_END);
    out.resize(strm->total_out);
    zlibdeflate::deflateReset(strm);
    return out;
}

TEST(FilterEngines, ZlibStreamReusedThroughResetsCompressesAsAFreshOne) {
    for (const zlib_case& c : kZlibCases) {
        z_stream reused;
        open(&reused, c);
        unsigned seed = 1;
        for (const input_case& input : kInputs) {
            const size_t n = input.size;
            const bytes in = input_of(n, input.kind, seed++);
            z_stream fresh;
            open(&fresh, c);
            const bytes expected = compress_with(&fresh, c, in);
            zlibdeflate::deflateEnd(&fresh);
            const bytes got = compress_with(&reused, c, in);
            ASSERT_EQ(got, expected) << "window " << -c.window_bits << " level " << c.level << " size " << n;
            const test_support::inflated back =
                test_support::zlib_inflate(got, test_support::stream_format::raw);
            ASSERT_TRUE(back.clean());
            ASSERT_EQ(back.data, in);
        }
        zlibdeflate::deflateEnd(&reused);
    }
}

// A stream fed line after line, and trial continuations copied from it: the
// trial stream reused for every copy (as the running-stream trial does) must
// end each continuation exactly as a stream copied whole does, in size mode
// (the trial's count) and in emit mode (the bytes).
void check_running_copies(const zlib_case& c, size_t line, size_t lines, content kind, bool size_mode) {
    SCOPED_TRACE("window " + std::to_string(-c.window_bits) + " line " + std::to_string(line) +
                 (size_mode ? " size mode" : " emit mode"));
    // Two running streams fed alike: the trial is copied from the first
    // only, and the whole copies come from the second, since every copy from
    // a stream starts its record of changes afresh. A whole copy goes into a
    // stream reset just before, which has lost track of what it changed.
    z_stream running, twin;
    open(&running, c);
    open(&twin, c);
    zlibdeflate::deflateTune(&running, c.good, c.lazy, c.nice, c.chain);
    zlibdeflate::deflateTune(&twin, c.good, c.lazy, c.nice, c.chain);
    z_stream trial = z_stream{}, whole = z_stream{};
    ASSERT_EQ(zlibdeflate::deflateCopy(&trial, &running, 1), Z_OK);
    ASSERT_EQ(zlibdeflate::deflateCopy(&whole, &twin, 1), Z_OK);
    // Emit mode: everything the running stream writes, then what a trial adds.
    bytes written(64 + 2 * line * lines + 1024);
    size_t written_size = 0;
    unsigned char never_written = 0;
    auto point_out = [&](z_stream* s, bytes* out) {
        if (size_mode) {
            s->next_out = &never_written;
            s->avail_out = 1;
        } else {
            s->next_out = out->data();
            s->avail_out = static_cast<uInt>(out->size());
        }
    };
    auto run = [&](z_stream* s, int flush) {
        return size_mode ? zlibdeflate::deflateSize(s, flush) : zlibdeflate::deflate(s, flush);
    };
    // What a copy of the running stream gives for `candidate`: its count, or
    // its bytes after those the running stream wrote so far.
    auto finish = [&](z_stream* copy, const bytes& candidate) {
        copy->next_in = const_cast<uint8_t*>(candidate.data());
        copy->avail_in = static_cast<uInt>(candidate.size());
        bytes out(written.size() + zlibdeflate::deflateBound(copy, candidate.size() + 300));
        point_out(copy, &out);
        EXPECT_EQ(run(copy, Z_FINISH), Z_STREAM_END);
        if (size_mode) {
            // The count, as bytes to compare.
            const uLong n = copy->total_out;
            return bytes{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                         static_cast<uint8_t>(n >> 24)};
        }
        out.resize(copy->total_out - written_size);
        return out;
    };

    unsigned seed = static_cast<unsigned>(line * 31 + lines);
    for (size_t y = 0; y < lines; ++y) {
        // Like the candidates of one line: variations of one content, of
        // which the middle one is then fed to the running stream (not the
        // last one tried, whose bytes the trial stream holds already).
        const bytes base = input_of(line, kind, seed++);
        bytes chosen;
        for (int t = 0; t < 3; ++t) {
            bytes candidate = base;
            for (size_t i = t; i < line; i += 3 + t) candidate[i] = static_cast<uint8_t>(candidate[i] + t);
            ASSERT_EQ(zlibdeflate::deflateCopy(&trial, &running, 0), Z_OK);
            const bytes reused = finish(&trial, candidate);
            zlibdeflate::deflateReset(&whole);
            ASSERT_EQ(zlibdeflate::deflateCopy(&whole, &twin, 0), Z_OK);
            const bytes expected = finish(&whole, candidate);
            ASSERT_EQ(reused, expected) << "line " << y << " candidate " << t;
            if (t == 1) chosen = candidate;
        }
        bytes twin_written(written.size());
        for (z_stream* s : {&running, &twin}) {
            s->next_in = const_cast<uint8_t*>(chosen.data());
            s->avail_in = static_cast<uInt>(chosen.size());
            if (size_mode) {
                point_out(s, nullptr);
            } else {
                bytes& out = s == &running ? written : twin_written;
                s->next_out = out.data() + written_size;
                s->avail_out = static_cast<uInt>(out.size() - written_size);
            }
            ASSERT_EQ(run(s, Z_NO_FLUSH), Z_OK);
        }
        ASSERT_EQ(running.total_out, twin.total_out);
        written_size = running.total_out;
    }
    zlibdeflate::deflateEnd(&trial);
    zlibdeflate::deflateEnd(&whole);
    zlibdeflate::deflateEnd(&twin);
    zlibdeflate::deflateEnd(&running);
}

TEST(FilterEngines, TrialStreamCopiedOverAndOverEndsAsAWholeCopy) {
    const zlib_case level9{9, Z_FILTERED, -15, 4, 32, 32, 25};
    const zlib_case level1{1, Z_RLE, -15, 4, 32, 32, 25};
    const zlib_case level1_fast{1, Z_RLE, -15, 1, 8, 8, 24};
    const zlib_case small{9, Z_FILTERED, -9, 4, 32, 32, 25};
    for (bool size_mode : {true, false}) {
        check_running_copies(level9, 1, 100, content::two_values, size_mode);
        check_running_copies(level9, 17, 60, content::filtered, size_mode);
        check_running_copies(level1, 20, 60, content::noise, size_mode);
        check_running_copies(level1, 16, 60, content::high_bits, size_mode);
        check_running_copies(level1_fast, 300, 15, content::noise, size_mode);
        // 45 KB of lines: the running stream and the trials slide.
        check_running_copies(level9, 3000, 15, content::filtered, size_mode);
        check_running_copies(small, 40, 30, content::noise, size_mode);
    }
}

struct compressor_deleter {
    void operator()(levels::libdeflate_compressor* c) const { levels::libdeflate_free_compressor(c); }
};
using compressor_ptr = std::unique_ptr<levels::libdeflate_compressor, compressor_deleter>;

bytes zlib_stream_of(levels::libdeflate_compressor* c, const bytes& in) {
    bytes out(levels::libdeflate_zlib_compress_bound(c, in.size()));
    out.resize(levels::libdeflate_zlib_compress(c, in.data(), in.size(), out.data(), out.size()));
    return out;
}

TEST(FilterEngines, LevelTableCompressorReusedCompressesAsAFreshOne) {
    // The hash-chain levels, of which the level-table trials use 0 and 3.
    for (int level = 0; level <= 7; ++level) {
        compressor_ptr reused(levels::libdeflate_alloc_compressor(level));
        ASSERT_TRUE(reused);
        unsigned seed = 100;
        for (const input_case& input : kInputs) {
            const size_t n = input.size;
            const bytes in = input_of(n, input.kind, seed++);
            compressor_ptr fresh(levels::libdeflate_alloc_compressor(level));
            const bytes expected = zlib_stream_of(fresh.get(), in);
            const bytes got = zlib_stream_of(reused.get(), in);
            ASSERT_FALSE(got.empty());
            ASSERT_EQ(got, expected) << "level " << level << " size " << n;
            const test_support::inflated back =
                test_support::zlib_inflate(got, test_support::stream_format::zlib);
            ASSERT_TRUE(back.clean());
            ASSERT_EQ(back.data, in);
        }
    }
}

}  // namespace
