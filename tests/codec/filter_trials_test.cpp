// The trial-compression filter strategies (5, 9 to 17, 20 and above). The
// zlib-style trials are checked against Debian's zlib compressing the same
// candidates with the same settings (the candidates built by the test's own
// PNG filters); every strategy's output is reconstructed by libpng.

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "deflate/levels/levels.h"
#include "filter_support.h"
#include "tests/support/test_subset.h"

namespace {

using namespace codec_test;

// The PNG filters as the PNG standard defines them, for building the
// reference candidates. prev is null on the first line.
Bytes png_filter(const unsigned char* line, const unsigned char* prev, size_t n, size_t bpp, unsigned type) {
    Bytes out(n);
    for (size_t i = 0; i < n; ++i) {
        const int a = i >= bpp ? line[i - bpp] : 0;
        const int b = prev ? prev[i] : 0;
        const int c = prev && i >= bpp ? prev[i - bpp] : 0;
        int pred = 0;
        switch (type) {
            case 1:
                pred = a;
                break;
            case 2:
                pred = b;
                break;
            case 3:
                pred = (a + b) / 2;
                break;
            case 4: {
                const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                pred = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                break;
            }
            default:
                break;
        }
        out[i] = static_cast<unsigned char>(line[i] - pred);
    }
    return out;
}

// Debian's zlib with the engine settings of a zlib-trial strategy. The
// program's level 1 is a lazy parser like zlib's level 9; with windows of at
// most 4 KB zlib's rule against far 3-byte matches never applies, so the
// bytes are the same.
struct zlib_reference {
    int level, strategy, good, lazy, nice, chain;
};

zlib_reference reference_for(unsigned filter_strategy) {
    switch (filter_strategy) {
        case 5:
        case 10:
            return {9, Z_FILTERED, 4, 32, 32, 25};
        case 9:
        case 11:
            return {9, Z_DEFAULT_STRATEGY, 4, 32, 32, 25};
        case 12:
        case 13:
            return {9, Z_DEFAULT_STRATEGY, 1, 8, 8, 24};
        default:
            return {9, Z_DEFAULT_STRATEGY, 1, 1, 1, 1};  // 20
    }
}

int window_bits_for(size_t size) {
    int bits = 0;
    while ((size >> bits) != 0) ++bits;
    return std::min(15, std::max(9, bits));
}

// Raw DEFLATE size of the pieces fed one call each (Z_NO_FLUSH), the last
// with Z_FINISH.
size_t zlib_size(const std::vector<Bytes>& pieces, const zlib_reference& r, int window_bits) {
    z_stream strm{};
    EXPECT_EQ(deflateInit2(&strm, r.level, Z_DEFLATED, -window_bits, 9, r.strategy), Z_OK);
    deflateTune(&strm, r.good, r.lazy, r.nice, r.chain);
    size_t total = 0;
    for (const Bytes& p : pieces) total += p.size();
    Bytes out(deflateBound(&strm, total) + 64);
    strm.next_out = out.data();
    strm.avail_out = static_cast<uInt>(out.size());
    for (size_t i = 0; i < pieces.size(); ++i) {
        strm.next_in = const_cast<unsigned char*>(pieces[i].data());
        strm.avail_in = static_cast<uInt>(pieces[i].size());
        deflate(&strm, i + 1 == pieces.size() ? Z_FINISH : Z_NO_FLUSH);
    }
    const size_t size = strm.total_out;
    deflateEnd(&strm);
    return size;
}

Bytes with_type(unsigned t, const Bytes& candidate) {
    Bytes line(candidate.size() + 1, static_cast<unsigned char>(t));
    std::copy(candidate.begin(), candidate.end(), line.begin() + 1);
    return line;
}

// The types the strategy must choose, from the sizes `measure` gives each
// candidate, tried in the strategy's order (smallest wins, ties keep the
// first tried).
template <class Measure>
std::vector<unsigned> expected_types(const Bytes& in, unsigned h, size_t linebytes, size_t bpp,
                                     bool descending, Measure measure) {
    std::vector<unsigned> types;
    for (unsigned y = 0; y < h; ++y) {
        const unsigned char* line = &in[y * linebytes];
        const unsigned char* prev = y ? &in[(y - 1) * linebytes] : nullptr;
        unsigned best_type = 0;
        size_t best = 0;
        for (unsigned i = 0; i < 5; ++i) {
            const unsigned t = descending ? 4 - i : i;
            const size_t size = measure(y, t, png_filter(line, prev, linebytes, bpp, t), types);
            if (i == 0 || size < best) best = size, best_type = t;
        }
        types.push_back(best_type);
    }
    return types;
}

struct Picture {
    std::string name;
    LodePNGColorMode mode;
    unsigned w, h;
    size_t bytewidth;
    Bytes data;  // in the mode's own layout
};

// Small pictures with smooth parts, edges, noise and repeats, so that the
// five candidates of a line differ in what they cost.
std::vector<Picture> pictures() {
    std::mt19937 rng(11);
    std::vector<Picture> result;
    auto make = [&](const char* name, unsigned colortype, unsigned depth, unsigned w, unsigned h,
                    size_t bytewidth) {
        Picture p{name, mode_of(colortype, depth), w, h, bytewidth, {}};
        const size_t linebytes = linebytes_of(w, p.mode);
        for (unsigned y = 0; y < h; ++y) {
            for (size_t i = 0; i < linebytes; ++i) {
                unsigned v = static_cast<unsigned>(i * (y % 3 + 1) + y * 5);
                if ((i / 7 + y) % 4 == 0) v = static_cast<unsigned>(rng() & 0x3F);
                if (y % 5 == 4) v = p.data[(y - 1) * linebytes + i];
                p.data.push_back(static_cast<unsigned char>(v));
            }
        }
        result.push_back(p);
    };
    make("grey 8", LCT_GREY, 8, 41, 19, 1);
    make("rgb 8", LCT_RGB, 8, 23, 17, 3);
    make("rgba 16", LCT_RGBA, 16, 9, 13, 8);
    make("palette 4", LCT_PALETTE, 4, 61, 11, 1);
    return result;
}

// Per-line zlib trial: each candidate alone, no type byte, in a window for
// the line's length; ties keep the lower type.
TEST(CodecFilterTrials, PerLineTrialsMatchZlib) {
    for (const Picture& p : pictures()) {
        const size_t linebytes = linebytes_of(p.w, p.mode);
        for (unsigned strategy : {5u, 9u, 13u, 20u}) {
            const zlib_reference r = reference_for(strategy);
            const auto expected =
                expected_types(p.data, p.h, linebytes, p.bytewidth, false,
                               [&](unsigned, unsigned, const Bytes& candidate, const std::vector<unsigned>&) {
                                   return zlib_size({candidate}, r, window_bits_for(linebytes));
                               });
            const Bytes out = run_filter(p.data, p.w, p.h, p.mode, settings_of(strategy, 0));
            EXPECT_EQ(types_of(out, p.h, linebytes), expected) << p.name << " strategy " << strategy;
        }
    }
}

// Running-stream trial: the size of one stream holding every line chosen so
// far with its type byte, each fed in one call, ended with the candidate
// line; the first line's is a stream of that line alone. Ties keep the
// higher type.
TEST(CodecFilterTrials, RunningStreamTrialsMatchZlib) {
    for (const Picture& p : pictures()) {
        const size_t linebytes = linebytes_of(p.w, p.mode);
        const int window_bits = window_bits_for((linebytes + 1) * p.h);
        for (unsigned strategy : {10u, 11u, 12u}) {
            const Bytes out = run_filter(p.data, p.w, p.h, p.mode, settings_of(strategy, 0));
            const zlib_reference r = reference_for(strategy);
            const auto expected = expected_types(
                p.data, p.h, linebytes, p.bytewidth, true,
                [&](unsigned y, unsigned t, const Bytes& candidate, const std::vector<unsigned>&) {
                    // The lines above as the strategy wrote them.
                    std::vector<Bytes> pieces;
                    for (unsigned k = 0; k < y; ++k) {
                        pieces.emplace_back(out.begin() + k * (linebytes + 1),
                                            out.begin() + (k + 1) * (linebytes + 1));
                    }
                    pieces.push_back(with_type(t, candidate));
                    return zlib_size(pieces, r, window_bits);
                });
            EXPECT_EQ(types_of(out, p.h, linebytes), expected) << p.name << " strategy " << strategy;
        }
    }
}

// Level-table trial: zlib streams of the level-table compressor at level 0
// (14, 16) or 3 (15, 17), of the line alone (14, 15, ties keep the lower
// type) or with its type byte (16, 17, ties keep the higher type).
TEST(CodecFilterTrials, LevelTableTrialsMeasureWithAndWithoutTheTypeByte) {
    bool differ = false;
    for (const Picture& p : pictures()) {
        const size_t linebytes = linebytes_of(p.w, p.mode);
        for (unsigned strategy : {14u, 15u, 16u, 17u}) {
            const bool typed = strategy >= 16;
            levels::libdeflate_compressor* c =
                levels::libdeflate_alloc_compressor(strategy == 15 || strategy == 17 ? 3 : 0);
            ASSERT_NE(c, nullptr);
            const auto expected = expected_types(
                p.data, p.h, linebytes, p.bytewidth, typed,
                [&](unsigned, unsigned t, const Bytes& candidate, const std::vector<unsigned>&) {
                    const Bytes data = typed ? with_type(t, candidate) : candidate;
                    Bytes buf(levels::libdeflate_zlib_compress_bound(c, data.size()));
                    return levels::libdeflate_zlib_compress(c, data.data(), data.size(), buf.data(),
                                                            buf.size());
                });
            levels::libdeflate_free_compressor(c);
            const Bytes out = run_filter(p.data, p.w, p.h, p.mode, settings_of(strategy, 0));
            EXPECT_EQ(types_of(out, p.h, linebytes), expected) << p.name << " strategy " << strategy;
            if (!typed) {
                const Bytes typed_out = run_filter(p.data, p.w, p.h, p.mode, settings_of(strategy + 2, 0));
                differ = differ || types_of(typed_out, p.h, linebytes) != types_of(out, p.h, linebytes);
            }
        }
    }
    EXPECT_TRUE(differ) << "with and without the type byte choose differently somewhere";
}

// A one-line image whose five candidates are the same byte: every trial
// ties, and the order of trying decides.
TEST(CodecFilterTrials, TiesFollowTheOrderOfTrying) {
    const LodePNGColorMode grey8 = mode_of(LCT_GREY, 8);
    struct Case {
        unsigned strategy, expected;
    };
    const Case cases[] = {{5, 0},  {9, 0},  {13, 0}, {20, 0}, {14, 0}, {15, 0}, {10, 4},
                          {11, 4}, {12, 4}, {16, 4}, {17, 4}, {21, 4}, {99, 4}};
    for (const Case& c : cases) {
        const Bytes out = run_filter(Bytes{0x10}, 1, 1, grey8, settings_of(c.strategy, 0));
        EXPECT_EQ(out, (Bytes{static_cast<unsigned char>(c.expected), 0x10})) << "strategy " << c.strategy;
    }
}

// 21 and above are 16, cleaning included.
TEST(CodecFilterTrials, StrategiesAboveTwentyAreSixteen) {
    const unsigned w = 13, h = 11;
    const Bytes img = holes_image(w, h);
    const LodePNGColorMode rgba = mode_of(LCT_RGBA, 8);
    for (unsigned char sub_paeth : {0, 1}) {
        const Bytes sixteen = run_filter(img, w, h, rgba, settings_of(16, 1), sub_paeth);
        for (unsigned strategy : {21u, 22u, 64u, 255u, 100000u}) {
            EXPECT_EQ(run_filter(img, w, h, rgba, settings_of(strategy, 1), sub_paeth), sixteen) << strategy;
        }
    }
}

// Which strategies clean transparent pixels, and whether on Sub and Paeth
// lines: 20 never; 14 to 17 and above always, Sub and Paeth included; 5 and
// 9 to 13 as the caller's flag says for Sub and Paeth. Opaque pixels never
// change; a cleaned pixel keeps alpha 0 and has colour residuals 0.
TEST(CodecFilterTrials, AlphaCleaningByStrategy) {
    const unsigned w = 9, h = 7;
    const Bytes img = holes_image(w, h);
    const LodePNGColorMode rgba = mode_of(LCT_RGBA, 8);
    for (unsigned strategy : {5u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 17u, 20u, 21u}) {
        for (unsigned char sub_paeth : {0, 1}) {
            const std::string what =
                "strategy " + std::to_string(strategy) + " sub_paeth " + std::to_string(sub_paeth);
            const Bytes out = run_filter(img, w, h, rgba, settings_of(strategy, 1), sub_paeth);
            const Bytes back = reconstruct(out, w, h);
            if (strategy == 20) {
                EXPECT_EQ(back, img) << what;
                continue;
            }
            const bool forced = strategy >= 14;
            bool changed = false;
            check_cleaning(img, out, back, w, h, sub_paeth || forced, what, &changed);
            if (sub_paeth || forced) {
                EXPECT_TRUE(changed) << what << " cleans nothing";
            }
        }
    }
    // Without clean_alpha nothing is cleaned.
    for (unsigned strategy : {5u, 10u, 13u, 16u}) {
        EXPECT_EQ(reconstruct(run_filter(img, w, h, rgba, settings_of(strategy, 0), 1), w, h), img)
            << strategy;
    }
}

// A line that cannot be compressed needs more room with its type byte than
// without: the trial of 16 and 17 must size its buffer for both, and a
// trial that fails anyway must lose. Line 1 below is all zeros; its Up,
// Average and Paeth candidates are the noise of line 0, incompressible.
TEST(CodecFilterTrials, IncompressibleCandidatesLose) {
    const unsigned w = 300;
    std::mt19937 rng(3);
    Bytes in(2 * w, 0);
    for (unsigned i = 0; i < w; ++i) in[i] = static_cast<unsigned char>(rng());
    const LodePNGColorMode grey8 = mode_of(LCT_GREY, 8);
    for (unsigned strategy : {14u, 15u, 16u, 17u, 21u}) {
        const Bytes out = run_filter(in, w, 2, grey8, settings_of(strategy, 0));
        const unsigned type = out[w + 1];
        EXPECT_TRUE(type == 0 || type == 1) << "strategy " << strategy << " chose " << type;
    }
}

// Every strategy writes image data that libpng reconstructs to the pixels,
// for every image of the PNG suite and the project's test images, plain and
// interlaced as they come. The subset run (test_subset.h) takes every image
// with a quarter of the strategies, each strategy with a quarter of the
// images.
TEST(CodecFilterTrials, EveryStrategyKeepsThePixels) {
    std::vector<std::string> files = pngsuite_files(false);
    for (const std::string& f : project_test_images()) files.push_back(f);
    ASSERT_FALSE(files.empty());
    size_t checked = 0;
    for (size_t f = 0; f < files.size(); ++f) {
        const std::string& file = files[f];
        const Reference src = libpng_read(read_file(file));
        if (!src.ok) continue;  // a test image that is broken on purpose
        ++checked;
        for (unsigned strategy = 0; strategy <= 22; ++strategy) {
            if (!test_support::runs_case(f + strategy, 4)) continue;
            lodepng::State state;
            state.encoder.zlibsettings.btype = 0;
            state.encoder.filter_strategy = strategy;
            state.encoder.clean_alpha = 1;
            std::vector<unsigned char> table(src.h, 3);
            state.encoder.predefined_filters = table.data();
            state.info_png.interlace_method = src.interlace;
            std::vector<unsigned char> png;
            ASSERT_EQ(lodepng::encode(png, src.rgba, src.w, src.h, state, SortParams()), 0u)
                << base_name(file) << " strategy " << strategy;
            const Reference back = libpng_read(png);
            ASSERT_TRUE(back.ok) << base_name(file) << " strategy " << strategy << ": " << back.error;
            ASSERT_EQ(back.rgba.size(), src.rgba.size());
            for (size_t i = 0; i < src.rgba.size(); i += 4) {
                if (src.rgba[i + 3] == 0) {
                    ASSERT_EQ(back.rgba[i + 3], 0) << base_name(file) << " strategy " << strategy;
                } else {
                    ASSERT_EQ(memcmp(&src.rgba[i], &back.rgba[i], 4), 0)
                        << base_name(file) << " strategy " << strategy << " pixel " << i / 4;
                }
            }
        }
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace
