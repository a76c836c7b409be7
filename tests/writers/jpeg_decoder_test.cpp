// The program's own baseline JPEG decoder against libjpeg-turbo and against
// the facts of the JPEG standard (canonical Huffman codes, the inverse DCT,
// byte stuffing and markers), plus its answers to malformed and hostile data.
#include "writers/jpeg_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tests/writers/libjpeg_reference.h"

namespace {

jpeg_decoder_ptr new_decoder() {
    jpeg_decoder_ptr d = jpeg_decoder_create();
    EXPECT_NE(d, nullptr);
    return d;
}

void decode_into(jpeg_decoder* d, const std::string& jpeg) {
    jpeg_decode(d, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size());
}

jpeg_decoder_ptr decode(const std::string& jpeg) {
    jpeg_decoder_ptr d = new_decoder();
    decode_into(d.get(), jpeg);
    return d;
}

// The decoded image as packed samples (RGB, or grey rows of exactly width).
std::vector<unsigned char> pixels_of(const jpeg_decoder& d) {
    if (d.component_count == 3) return {d.rgb_pixels, d.rgb_pixels + size_t(d.width) * d.height * 3};
    return {d.components[0].plane, d.components[0].plane + size_t(d.width) * d.height};
}

// The first segment with this marker.
jpeg_segment segment_of(const std::string& jpeg, int marker) {
    for (const jpeg_segment& s : jpeg_segments(jpeg)) {
        if (s.marker == marker) return s;
    }
    ADD_FAILURE() << "no segment " << std::hex << marker;
    return {marker, 0, 0};
}

size_t segment_offset(const std::string& jpeg, int marker) { return segment_of(jpeg, marker).offset; }

std::string sample_jpeg(int w, int h, const reference_jpeg_settings& s) {
    const std::string jpeg = reference_encode(smooth_picture(w, h, s.components), w, h, s);
    EXPECT_FALSE(jpeg.empty());
    return jpeg;
}

// Double-precision inverse DCT of the JPEG standard, level-shifted,
// rounded and clipped.
void reference_idct(const int32_t* in, unsigned char* out) {
    const double pi = std::acos(-1.0);
    for (int y = 0; y < 8; ++y) {
        for (int x = 0; x < 8; ++x) {
            double sum = 0;
            for (int v = 0; v < 8; ++v) {
                for (int u = 0; u < 8; ++u) {
                    const double cu = u ? 1 : std::sqrt(0.5), cv = v ? 1 : std::sqrt(0.5);
                    sum += cu * cv * in[v * 8 + u] * std::cos((2 * x + 1) * u * pi / 16) *
                           std::cos((2 * y + 1) * v * pi / 16);
                }
            }
            const double s = std::round(sum / 4 + 128);
            out[y * 8 + x] = static_cast<unsigned char>(s < 0 ? 0 : s > 255 ? 255 : s);
        }
    }
}

TEST(JpegIdct, AgreesWithTheExactTransformWithinOne) {
    std::mt19937 rng(15);
    for (int trial = 0; trial < 300; ++trial) {
        int32_t block[64], copy[64];
        const int spread = trial % 3 == 0 ? 300 : trial % 3 == 1 ? 60 : 8;
        for (int i = 0; i < 64; ++i) {
            const int range = i == 0 ? 1000 : spread / (1 + i / 8);
            block[i] = static_cast<int32_t>(rng() % (2 * range + 1)) - range;
            if (rng() % 3 == 0) block[i] = 0;
        }
        std::memcpy(copy, block, sizeof block);
        unsigned char got[64], want[64];
        jpeg_idct_block(copy, got, 8);
        reference_idct(block, want);
        for (int i = 0; i < 64; ++i) ASSERT_LE(std::abs(got[i] - want[i]), 1) << "trial " << trial << " at " << i;
    }
}

TEST(JpegIdct, DcOnlyBlockIsFlat) {
    for (int dc : {-1024, -80, -8, 0, 8, 100, 1016}) {
        int32_t block[64] = {};
        block[0] = dc;
        unsigned char out[64];
        jpeg_idct_block(block, out, 8);
        const long want = std::lround(128 + dc / 8.0);
        for (unsigned char v : out) EXPECT_NEAR(v, want < 0 ? 0 : want > 255 ? 255 : want, 1) << dc;
    }
}

TEST(JpegUpsample, KeepsFlatLinesFlat) {
    for (uint32_t n : {1u, 2u, 3u, 4u, 5u, 9u}) {
        for (int value : {0, 1, 77, 254, 255}) {
            std::vector<unsigned char> line(n, static_cast<unsigned char>(value)), out(2 * n, 0);
            jpeg_upsample_line(line.data(), 1, n, out.data(), 1);
            for (unsigned char v : out) EXPECT_EQ(v, value) << "n " << n;
        }
    }
}

TEST(JpegUpsample, PutsInnerSamplesAtQuarterPositionsOfARamp) {
    // Doubling places output k at input position k / 2 - 1 / 4: on a ramp
    // 16 + 32 i the inner outputs are 8 + 16 k exactly.
    const uint32_t n = 6;
    unsigned char line[n], out[2 * n];
    for (uint32_t i = 0; i < n; ++i) line[i] = static_cast<unsigned char>(16 + 32 * i);
    jpeg_upsample_line(line, 1, n, out, 1);
    for (uint32_t k = 3; k + 3 < 2 * n; ++k) EXPECT_EQ(out[k], 8 + 16 * k) << k;
    // The ends stay between their nearest samples.
    EXPECT_GE(out[0], 8);
    EXPECT_LE(out[0], 16 + 8);
    EXPECT_GE(out[2 * n - 1], 176 - 8);
}

TEST(JpegUpsample, ShortLinesInterpolateWithoutOvershoot) {
    // One sample is doubled; two samples give the samples themselves at the
    // ends and the quarter positions between them.
    const unsigned char one[1] = {77};
    unsigned char out[4];
    jpeg_upsample_line(one, 1, 1, out, 1);
    EXPECT_EQ(out[0], 77);
    EXPECT_EQ(out[1], 77);
    const unsigned char two[2] = {16, 48};
    jpeg_upsample_line(two, 1, 2, out, 1);
    const unsigned char want[4] = {16, 24, 40, 48};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(out[k], want[k]) << k;
    // Strided, as the vertical pass reads a column.
    const unsigned char column[4] = {200, 0, 0, 0};
    unsigned char down[4 * 2];
    jpeg_upsample_line(column, 3, 2, down, 2);
    const unsigned char want_down[4] = {200, 150, 50, 0};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(down[k * 2], want_down[k]) << k;
}

TEST(JpegUpsample, ClipsOvershootAtSteps) {
    const unsigned char line[6] = {0, 0, 0, 255, 255, 255};
    unsigned char out[12];
    jpeg_upsample_line(line, 1, 6, out, 1);
    // The filter overshoots below 0 and above 255 next to the step: clipped,
    // never wrapped around.
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[7], 255);
    for (int k = 0; k < 5; ++k) EXPECT_LT(out[k], 128) << k;
    for (int k = 7; k < 12; ++k) EXPECT_GT(out[k], 128) << k;
}

TEST(JpegUpsample, StridedColumnsMatchRows) {
    const unsigned char column[5 * 3] = {10, 0, 0, 200, 0, 0, 30, 0, 0, 90, 0, 0, 250, 0, 0};
    const unsigned char row[5] = {10, 200, 30, 90, 250};
    unsigned char from_column[10 * 2] = {}, from_row[10];
    jpeg_upsample_line(column, 3, 5, from_column, 2);
    jpeg_upsample_line(row, 1, 5, from_row, 1);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(from_column[k * 2], from_row[k]) << k;
}

// DHT content run through jpeg_decode_dht directly.
void load_tables(jpeg_decoder* d, const std::vector<unsigned char>& content) {
    d->cursor = content.data();
    d->bytes_left = static_cast<int32_t>(content.size());
    d->segment_left = static_cast<int32_t>(content.size());
    jpeg_decode_dht(d);
}

std::vector<unsigned char> dht_table(unsigned char id_byte, std::vector<int> counts, std::vector<unsigned char> symbols) {
    std::vector<unsigned char> t = {id_byte};
    counts.resize(16, 0);
    for (int c : counts) t.push_back(static_cast<unsigned char>(c));
    t.insert(t.end(), symbols.begin(), symbols.end());
    return t;
}

TEST(JpegHuffman, LookupHoldsTheCanonicalCodes) {
    jpeg_decoder_ptr d = new_decoder();
    // Two codes of length 2 and one of length 3: 00 -> 5, 01 -> 6, 100 -> 7
    // (canonical codes in order of length, then of symbol position).
    std::vector<unsigned char> content = dht_table(0x01, {0, 2, 1}, {5, 6, 7});
    const std::vector<unsigned char> ac = dht_table(0x11, {1}, {0x42});
    content.insert(content.end(), ac.begin(), ac.end());
    load_tables(d.get(), content);
    ASSERT_EQ(d->error, JPEG_OK);
    const jpeg_huffman_entry* dc1 = d->huffman_lookup[1];
    for (uint32_t i : {0u, 1u, 0x3FFFu}) EXPECT_TRUE(dc1[i].length == 2 && dc1[i].symbol == 5) << i;
    for (uint32_t i : {0x4000u, 0x7FFFu}) EXPECT_TRUE(dc1[i].length == 2 && dc1[i].symbol == 6) << i;
    for (uint32_t i : {0x8000u, 0x9FFFu}) EXPECT_TRUE(dc1[i].length == 3 && dc1[i].symbol == 7) << i;
    for (uint32_t i : {0xA000u, 0xFFFFu}) EXPECT_EQ(dc1[i].length, 0) << i;
    // AC table 1 is lookup table 3.
    EXPECT_TRUE(d->huffman_lookup[3][0].length == 1 && d->huffman_lookup[3][0].symbol == 0x42);
    EXPECT_EQ(d->huffman_lookup[3][0x8000].length, 0);
    EXPECT_EQ(d->huffman_lookup[0][0].length, 0);
    EXPECT_EQ(d->huffman_lookup[2][0].length, 0);
}

TEST(JpegHuffman, RefusesMalformedTables) {
    struct table_case {
        const char* what;
        std::vector<unsigned char> content;
        uint32_t error;
    };
    std::vector<unsigned char> short_symbols = dht_table(0x00, {0, 3}, {1, 2});
    std::vector<unsigned char> trailing = dht_table(0x00, {1}, {1});
    trailing.push_back(0);
    const table_case cases[] = {
        {"three codes of length 1", dht_table(0x00, {3}, {1, 2, 3}), JPEG_SYNTAX},
        {"more symbols than bytes", short_symbols, JPEG_SYNTAX},
        {"bytes after the tables", trailing, JPEG_SYNTAX},
        {"class 2", dht_table(0x20, {1}, {1}), JPEG_SYNTAX},
        {"id 4", dht_table(0x04, {1}, {1}), JPEG_SYNTAX},
        {"id 2", dht_table(0x02, {1}, {1}), JPEG_UNSUPPORTED},
        {"id 3", dht_table(0x13, {1}, {1}), JPEG_UNSUPPORTED},
    };
    for (const table_case& c : cases) {
        jpeg_decoder_ptr d = new_decoder();
        load_tables(d.get(), c.content);
        EXPECT_EQ(d->error, c.error) << c.what;
    }
}

// The bit reader over raw entropy-coded bytes.
struct bits_case {
    const char* what;
    std::vector<unsigned char> data;
    std::vector<uint32_t> reads;  // widths
    std::vector<uint32_t> want;
    uint32_t error;
};

TEST(JpegBits, StuffingMarkersAndTheEnd) {
    const bits_case cases[] = {
        {"FF 00 is one data byte FF", {0xFF, 0x00, 0x12}, {8, 8}, {0xFF, 0x12}, JPEG_OK},
        {"FF D9 ends the data: 1-bits follow", {0xAB, 0xFF, 0xD9, 0x12, 0x34}, {8, 8, 8, 8}, {0xAB, 0xFF, 0xFF, 0xFF},
         JPEG_OK},
        {"no data reads as 1-bits", {}, {16, 3}, {0xFFFF, 7}, JPEG_OK},
        {"a restart marker is shifted in whole", {0x5A, 0xFF, 0xD3, 0x77}, {8, 16, 8}, {0x5A, 0xFFD3, 0x77}, JPEG_OK},
        {"bits across bytes", {0b10110011, 0b01010101}, {3, 5, 4, 4}, {0b101, 0b10011, 0b0101, 0b0101}, JPEG_OK},
        {"zero bits", {0x80}, {0, 1}, {0, 1}, JPEG_OK},
        {"FF as the last byte", {0x12, 0xFF}, {8, 8}, {0x12, 0xFF}, JPEG_SYNTAX},
        {"FF before another marker", {0xFF, 0xC4}, {8}, {0xFF}, JPEG_SYNTAX},
    };
    for (const bits_case& c : cases) {
        jpeg_decoder_ptr d = new_decoder();
        d->cursor = c.data.data();
        d->bytes_left = static_cast<int32_t>(c.data.size());
        for (size_t i = 0; i < c.reads.size(); ++i) EXPECT_EQ(jpeg_get_bits(d.get(), c.reads[i]), c.want[i]) << c.what << " read " << i;
        EXPECT_EQ(d->error, c.error) << c.what;
    }
}

// Whole images against libjpeg's slow integer decode (djpeg -dct int). The
// transforms agree within a step of rounding; 4:4:4 and grey must agree
// closely everywhere, subsampled chroma (a different upsampling filter)
// on average.
struct image_case {
    const char* what;
    int w, h;
    reference_jpeg_settings settings;
    int max_difference;
    double mean_difference;
};

reference_jpeg_settings settings(int components, int luma_h, int luma_v, int restart = 0, int quality = 90) {
    reference_jpeg_settings s;
    s.components = components;
    s.luma_h = luma_h;
    s.luma_v = luma_v;
    s.restart_interval = restart;
    s.quality = quality;
    return s;
}

reference_jpeg_settings rgb_settings(int luma_h, int luma_v) {
    reference_jpeg_settings s = settings(3, luma_h, luma_v);
    s.rgb = true;
    return s;
}

TEST(JpegDecoderImage, MatchesLibjpeg) {
    const image_case cases[] = {
        {"4:4:4", 37, 29, settings(3, 1, 1), 3, 0.6},
        {"4:4:4 one pixel", 1, 1, settings(3, 1, 1), 3, 1.5},
        {"4:2:0", 37, 29, settings(3, 2, 2), 12, 1.5},
        {"4:2:0 whole MCUs", 64, 48, settings(3, 2, 2), 12, 1.5},
        {"4:2:2", 40, 23, settings(3, 2, 1), 12, 1.5},
        {"4:4:0", 23, 40, settings(3, 1, 2), 12, 1.5},
        {"4:1:1", 70, 17, settings(3, 4, 1), 16, 2.0},
        {"grey, width not a multiple of 8", 13, 7, settings(1, 1, 1), 2, 0.5},
        {"grey 1 x 1", 1, 1, settings(1, 1, 1), 2, 1.0},
        // One component is one block per MCU whatever its sampling factors.
        {"grey with sampling factors 2 x 2", 27, 19, settings(1, 2, 2), 2, 0.5},
        {"grey, restarts every MCU", 61, 9, settings(1, 1, 1, 1), 2, 0.5},
        {"4:2:0, restarts every 3 MCUs (not dividing the count)", 50, 35, settings(3, 2, 2, 3), 12, 1.5},
        {"4:2:0, one restart interval for the whole image", 32, 32, settings(3, 2, 2, 4), 12, 1.5},
        {"4:2:0, interval dividing the MCU count", 64, 32, settings(3, 2, 2, 4), 12, 1.5},
        {"4:4:4, quality 100", 24, 24, settings(3, 1, 1, 0, 100), 3, 0.6},
        {"4:4:4, quality 10", 24, 24, settings(3, 1, 1, 0, 10), 3, 0.6},
        // Stored as R, G, B: no colour conversion on either side.
        {"RGB", 37, 29, rgb_settings(1, 1), 2, 0.6},
        {"RGB with G and B at half size", 37, 29, rgb_settings(2, 2), 12, 1.5},
    };
    for (const image_case& c : cases) {
        const std::string jpeg = sample_jpeg(c.w, c.h, c.settings);
        std::vector<unsigned char> want;
        int w = 0, h = 0, comps = 0;
        ASSERT_TRUE(reference_decode(jpeg, &want, &w, &h, &comps)) << c.what;
        auto d = decode(jpeg);
        ASSERT_EQ(d->error, JPEG_OK) << c.what;
        ASSERT_EQ(d->width, uint32_t(c.w)) << c.what;
        ASSERT_EQ(d->height, uint32_t(c.h)) << c.what;
        ASSERT_EQ(d->component_count, uint32_t(comps)) << c.what;
        EXPECT_EQ(d->colour, comps == 1 ? JPEG_GREY : c.settings.rgb ? JPEG_RGB : JPEG_YCBCR) << c.what;
        if (comps == 1) {
            EXPECT_EQ(d->components[0].stride, d->width) << c.what;
        }
        const std::vector<unsigned char> got = pixels_of(*d);
        ASSERT_EQ(got.size(), want.size()) << c.what;
        int worst = 0;
        double total = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            const int diff = std::abs(got[i] - want[i]);
            worst = std::max(worst, diff);
            total += diff;
        }
        EXPECT_LE(worst, c.max_difference) << c.what;
        EXPECT_LE(total / got.size(), c.mean_difference) << c.what;
    }
}

TEST(JpegDecoderImage, ColourConversionOfPureColours) {
    const unsigned char colours[][3] = {{255, 0, 0}, {0, 255, 0},     {0, 0, 255},   {255, 255, 255},
                                        {0, 0, 0},   {128, 128, 128}, {255, 255, 0}, {12, 200, 150}};
    for (const auto& c : colours) {
        std::vector<unsigned char> pixels;
        for (int i = 0; i < 16 * 16; ++i) pixels.insert(pixels.end(), c, c + 3);
        const std::string jpeg = reference_encode(pixels, 16, 16, settings(3, 1, 1, 0, 100));
        std::vector<unsigned char> want;
        int w, h, comps;
        ASSERT_TRUE(reference_decode(jpeg, &want, &w, &h, &comps));
        auto d = decode(jpeg);
        ASSERT_EQ(d->error, JPEG_OK);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(d->rgb_pixels[k], want[k], 2) << int(c[0]) << "," << int(c[1]) << "," << int(c[2]);
            EXPECT_NEAR(d->rgb_pixels[k], c[k], 3);
        }
    }
}

// Images of 1 to 9 pixels a side in every subsampling, so chroma planes of
// one or two samples across or down: they decode like libjpeg's. The
// colour is one hue over a brightness ramp, so the chroma planes are flat
// and the two decoders' different upsampling filters cannot differ; any
// sample read from the wrong place or never decoded shows.
TEST(JpegDecoderImage, TinySubsampledImagesMatchLibjpeg) {
    const int factors[][2] = {{2, 2}, {2, 1}, {1, 2}, {4, 1}};
    for (const auto& f : factors) {
        for (int w = 1; w <= 9; ++w) {
            for (int h = 1; h <= 9; ++h) {
                std::vector<unsigned char> pixels;
                for (int y = 0; y < h; ++y) {
                    for (int x = 0; x < w; ++x) {
                        const int ramp = 8 * x + 6 * y;
                        pixels.insert(pixels.end(), {static_cast<unsigned char>(90 + ramp),
                                                     static_cast<unsigned char>(40 + ramp),
                                                     static_cast<unsigned char>(60 + ramp)});
                    }
                }
                const std::string jpeg = reference_encode(pixels, w, h, settings(3, f[0], f[1], 0, 95));
                std::vector<unsigned char> want;
                int rw = 0, rh = 0, comps = 0;
                ASSERT_TRUE(reference_decode(jpeg, &want, &rw, &rh, &comps));
                auto d = decode(jpeg);
                const std::string what = std::to_string(f[0]) + "x" + std::to_string(f[1]) + " sampling, " +
                                         std::to_string(w) + " x " + std::to_string(h);
                ASSERT_EQ(d->error, JPEG_OK) << what;
                ASSERT_EQ(d->width, uint32_t(w)) << what;
                ASSERT_EQ(d->height, uint32_t(h)) << what;
                const std::vector<unsigned char> got = pixels_of(*d);
                ASSERT_EQ(got.size(), want.size()) << what;
                int worst = 0;
                for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
                EXPECT_LE(worst, 2) << what;
            }
        }
    }
}

// The segments that say what three components are, and the component ids,
// changed in a JPEG.
std::string without_segments(std::string j, int marker) {
    const std::vector<jpeg_segment> list = jpeg_segments(j);
    for (auto s = list.rbegin(); s != list.rend(); ++s) {
        if (s->marker == marker) j.erase(s->offset, s->length + 2);
    }
    return j;
}

// A segment inserted before the one with `before` (SOI: right after it).
std::string with_segment(std::string j, int marker, const std::string& content, int before = 0xD8) {
    const size_t at = before == 0xD8 ? 2 : segment_offset(j, before);
    std::string s = {'\xFF', static_cast<char>(marker), static_cast<char>((content.size() + 2) >> 8),
                     static_cast<char>((content.size() + 2) & 0xFF)};
    return j.insert(at, s + content);
}

std::string with_ids(std::string j, const char (&ids)[4]) {
    const size_t sof = segment_offset(j, 0xC0), sos = segment_offset(j, 0xDA);
    for (int i = 0; i < 3; ++i) {
        j[sof + 10 + 3 * i] = ids[i];
        j[sos + 5 + 2 * i] = ids[i];
    }
    return j;
}

const std::string kJfif("JFIF\0\x01\x01\0\0\x01\0\x01\0\0", 14);

std::string adobe(int transform) { return std::string("Adobe\0\x64\0\0\0\0", 11) + static_cast<char>(transform); }

// What the three components of a file are is read as libjpeg reads it: a
// JFIF marker first, then the Adobe marker's transform code, then the
// component ids. Each file here is decoded by libjpeg as well, and the two
// images must agree as closely as two 4:4:4 decodes do; the colour space
// the decoder reports says which way it took.
TEST(JpegDecoderColour, ReadsWhatTheFileSaysAsLibjpegDoes) {
    // libjpeg's RGB file: an Adobe marker with transform 0, ids 'R', 'G',
    // 'B'; its YCbCr file: a JFIF marker, ids 1, 2, 3.
    const std::string rgb = sample_jpeg(24, 16, rgb_settings(1, 1));
    const std::string ycc = sample_jpeg(24, 16, settings(3, 1, 1));
    ASSERT_EQ(rgb.substr(segment_offset(rgb, 0xEE) + 4, 12), adobe(0));
    ASSERT_EQ(ycc.substr(segment_offset(ycc, 0xE0) + 4, 14), kJfif);
    const std::string bare_rgb = without_segments(rgb, 0xEE);
    const std::string bare_ycc = without_segments(ycc, 0xE0);
    const struct {
        const char* what;
        std::string jpeg;
        uint32_t colour;
    } cases[] = {
        {"Adobe transform 0, ids R G B", rgb, JPEG_RGB},
        {"JFIF, ids 1 2 3", ycc, JPEG_YCBCR},
        {"ids R G B alone", bare_rgb, JPEG_RGB},
        {"ids 1 2 3 alone", bare_ycc, JPEG_YCBCR},
        {"other ids alone", with_ids(bare_rgb, "rgb"), JPEG_YCBCR},
        {"Adobe transform 0 over ids 1 2 3", with_segment(with_ids(bare_rgb, "\1\2\3"), 0xEE, adobe(0)), JPEG_RGB},
        {"Adobe transform 1 over ids R G B", with_segment(bare_rgb, 0xEE, adobe(1)), JPEG_YCBCR},
        {"JFIF over ids R G B", with_segment(with_ids(bare_ycc, "RGB"), 0xE0, kJfif), JPEG_YCBCR},
        {"JFIF over Adobe transform 0", with_segment(rgb, 0xE0, kJfif), JPEG_YCBCR},
        {"of two Adobe markers the last counts", with_segment(with_segment(bare_rgb, 0xEE, adobe(1)), 0xEE, adobe(0)),
         JPEG_YCBCR},
        {"an Adobe marker between frame header and scan",
         with_segment(with_ids(bare_rgb, "\1\2\3"), 0xEE, adobe(0), 0xDA), JPEG_RGB},
        {"an Adobe marker of 11 bytes says nothing", with_segment(with_ids(bare_rgb, "\1\2\3"), 0xEE,
         adobe(0).substr(0, 11)), JPEG_YCBCR},
        {"a JFIF marker of 13 bytes says nothing", with_segment(bare_rgb, 0xE0, kJfif.substr(0, 13)), JPEG_RGB},
        {"JFIF text in another APPn segment says nothing", with_segment(bare_rgb, 0xE1, kJfif), JPEG_RGB},
        {"Adobe text in another APPn segment says nothing",
         with_segment(with_ids(bare_rgb, "\1\2\3"), 0xED, adobe(0)), JPEG_YCBCR},
        {"grey, whatever an Adobe marker says", with_segment(sample_jpeg(24, 16, settings(1, 1, 1)), 0xEE, adobe(0)),
         JPEG_GREY},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> want;
        int w = 0, h = 0, comps = 0;
        ASSERT_TRUE(reference_decode(c.jpeg, &want, &w, &h, &comps)) << c.what;
        auto d = decode(c.jpeg);
        ASSERT_EQ(d->error, JPEG_OK) << c.what;
        EXPECT_EQ(d->colour, c.colour) << c.what;
        const std::vector<unsigned char> got = pixels_of(*d);
        ASSERT_EQ(got.size(), want.size()) << c.what;
        int worst = 0;
        for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(got[i] - want[i]));
        EXPECT_LE(worst, 3) << c.what;
    }
}

TEST(JpegDecoderColour, RefusesWhatItCannotConvert) {
    // An Adobe transform code other than 0 and 1 on three components, which
    // libjpeg reads as YCbCr only with a warning; and CMYK, four
    // components.
    const std::string odd_transform = with_segment(without_segments(sample_jpeg(24, 16, rgb_settings(1, 1)), 0xEE),
                                                   0xEE, adobe(2));
    std::vector<unsigned char> ignored;
    int w, h, comps;
    EXPECT_FALSE(reference_decode(odd_transform, &ignored, &w, &h, &comps));
    EXPECT_EQ(decode(odd_transform)->error, JPEG_UNSUPPORTED);
    reference_jpeg_settings cmyk = settings(4, 1, 1);
    const std::string cmyk_jpeg = reference_encode(std::vector<unsigned char>(24 * 16 * 4, 90), 24, 16, cmyk);
    ASSERT_FALSE(cmyk_jpeg.empty());
    EXPECT_EQ(decode(cmyk_jpeg)->error, JPEG_UNSUPPORTED);
}

// Malformed and unsupported files: a baseline 4:2:0 sample with one change.
struct patch_case {
    const char* what;
    std::string (*patch)(std::string);
    uint32_t error;
};

std::string base_sample() { return sample_jpeg(24, 16, settings(3, 2, 2)); }

std::string set_byte(std::string j, int marker, size_t at, unsigned char v) {
    j[segment_offset(j, marker) + at] = static_cast<char>(v);
    return j;
}

TEST(JpegDecoderErrors, AnswersEachKindOfFile) {
    const patch_case cases[] = {
        {"not starting with FF D8", [](std::string j) { return j.substr(1); }, JPEG_SYNTAX},
        {"empty", [](std::string) { return std::string(); }, JPEG_SYNTAX},
        {"SOI alone", [](std::string) { return std::string("\xFF\xD8", 2); }, JPEG_SYNTAX},
        {"12-bit samples", [](std::string j) { return set_byte(j, 0xC0, 4, 12); }, JPEG_UNSUPPORTED},
        {"progressive (SOF2)", [](std::string) {
             reference_jpeg_settings s = settings(3, 2, 2);
             s.progressive = true;
             return sample_jpeg(24, 16, s);
         }, JPEG_UNSUPPORTED},
        {"16-bit quantisation table", [](std::string j) { return set_byte(j, 0xDB, 4, 0x10); }, JPEG_SYNTAX},
        {"two components", [](std::string j) { return set_byte(j, 0xC0, 9, 2); }, JPEG_UNSUPPORTED},
        {"sampling factor 3", [](std::string j) { return set_byte(j, 0xC0, 11, 0x31); }, JPEG_UNSUPPORTED},
        {"sampling factor 0", [](std::string j) { return set_byte(j, 0xC0, 11, 0x02); }, JPEG_SYNTAX},
        {"segment length past the end", [](std::string j) { return set_byte(j, 0xDB, 2, 0xFF); }, JPEG_SYNTAX},
        {"segment length 1", [](std::string j) {
             j = set_byte(j, 0xDB, 2, 0);
             return set_byte(j, 0xDB, 3, 1);
         }, JPEG_SYNTAX},
        {"scan not over all components", [](std::string j) { return set_byte(j, 0xDA, 4, 1); }, JPEG_UNSUPPORTED},
        {"scan component id not the frame's", [](std::string j) { return set_byte(j, 0xDA, 5, 9); }, JPEG_SYNTAX},
        {"spectral selection of a progressive scan", [](std::string j) { return set_byte(j, 0xDA, 12, 5); },
         JPEG_UNSUPPORTED},
        {"unknown marker (DNL)", [](std::string j) { return set_byte(j, 0xDB, 1, 0xDC); }, JPEG_UNSUPPORTED},
        {"entropy data cut short", [](std::string j) { return j.substr(0, j.size() - 40); }, JPEG_SYNTAX},
    };
    for (const patch_case& c : cases) {
        const std::string jpeg = c.patch(base_sample());
        EXPECT_EQ(decode(jpeg)->error, c.error) << c.what;
    }
    EXPECT_EQ(decode(base_sample())->error, JPEG_OK);
}

TEST(JpegDecoderErrors, WrongRestartMarkerNumber) {
    std::string j = sample_jpeg(64, 16, settings(3, 1, 1, 1));  // 8 MCUs, a marker after each but the last
    const size_t scan = segment_offset(j, 0xDA);
    const size_t rst1 = j.find("\xFF\xD1", scan);
    ASSERT_NE(rst1, std::string::npos);
    j[rst1 + 1] = static_cast<char>(0xD2);
    EXPECT_EQ(decode(j)->error, JPEG_SYNTAX);
}

// Frames the decoder must refuse before it allocates or writes anything.
TEST(JpegDecoderErrors, RefusesFramesWithoutPixels) {
    struct frame_case {
        const char* what;
        unsigned width, height;
        uint32_t error;
    };
    const frame_case cases[] = {
        {"width 0", 0, 16, JPEG_SYNTAX},
        {"height 0 (size from a DNL segment)", 24, 0, JPEG_UNSUPPORTED},
        {"both 0", 0, 0, JPEG_SYNTAX},
    };
    for (const frame_case& c : cases) {
        std::string j = base_sample();
        const size_t sof = segment_offset(j, 0xC0);
        j[sof + 5] = static_cast<char>(c.height >> 8);
        j[sof + 6] = static_cast<char>(c.height & 0xFF);
        j[sof + 7] = static_cast<char>(c.width >> 8);
        j[sof + 8] = static_cast<char>(c.width & 0xFF);
        EXPECT_EQ(decode(j)->error, c.error) << c.what;
    }
}

int allocations = 0;
void* counting_alloc(size_t size) {
    ++allocations;
    return std::malloc(size);
}

TEST(JpegDecoderErrors, CapsTheFrameSizeBeforeAllocating) {
    // 65535 x 65535 in 4:2:0 would ask for planes of more than 4 GiB each.
    std::string j = base_sample();
    const size_t sof = segment_offset(j, 0xC0);
    for (int i = 5; i <= 8; ++i) j[sof + i] = static_cast<char>(0xFF);
    jpeg_decoder_ptr d = new_decoder();
    d->alloc_hook = counting_alloc;
    allocations = 0;
    decode_into(d.get(), j);
    EXPECT_EQ(d->error, JPEG_UNSUPPORTED);
    EXPECT_EQ(allocations, 0);
}

// A JPEG of more than 2 GiB is refused, not read as its size's low bits:
// here a sound JPEG claimed 2 GiB longer than it is (the decoder must not
// read a byte of it).
TEST(JpegDecoderErrors, RefusesAJpegLargerThanItsByteCounts) {
    const std::string j = base_sample();
    jpeg_decoder_ptr d = new_decoder();
    jpeg_decode(d.get(), reinterpret_cast<const unsigned char*>(j.data()), (size_t{1} << 31) + j.size());
    EXPECT_EQ(d->error, JPEG_UNSUPPORTED);
    EXPECT_EQ(decode(j)->error, JPEG_OK);
}

TEST(JpegDecoderErrors, RefusesASecondFrameHeader) {
    std::string j = base_sample();
    const jpeg_segment sof = segment_of(j, 0xC0);
    j.insert(sof.offset, j.substr(sof.offset, sof.length + 2));
    EXPECT_EQ(decode(j)->error, JPEG_SYNTAX);
}

TEST(JpegDecoderErrors, RefusesAScanBeforeTheFrameHeader) {
    std::string j = base_sample();
    const jpeg_segment sof = segment_of(j, 0xC0);
    j.erase(sof.offset, sof.length + 2);
    EXPECT_EQ(decode(j)->error, JPEG_SYNTAX);
    // A scan of no components before any frame would otherwise complete
    // at once and report an image that has no planes.
    const std::string empty_scan("\xFF\xD8\xFF\xDA\x00\x06\x00\x00\x3F\x00\xFF\xD9", 12);
    EXPECT_EQ(decode(empty_scan)->error, JPEG_SYNTAX);
}

TEST(JpegDecoderErrors, RefusesAQuantisationTableThatWasNeverDefined) {
    // The chroma components point at table 2, which no DQT defines.
    std::string j = base_sample();
    j = set_byte(j, 0xC0, 15, 2);
    EXPECT_EQ(decode(j)->error, JPEG_SYNTAX);
    // A table defined after the frame header but before the scan is fine.
    std::string late = base_sample();
    const jpeg_segment dqt = segment_of(late, 0xDB), sof = segment_of(late, 0xC0);
    ASSERT_LT(dqt.offset, sof.offset);
    const std::string tables = late.substr(dqt.offset, sof.offset - dqt.offset);
    late.erase(dqt.offset, sof.offset - dqt.offset);
    late.insert(dqt.offset + sof.length + 2, tables);
    EXPECT_EQ(decode(late)->error, JPEG_OK);
}

// A hand-made grey JPEG whose every block adds -32767 to the DC predictor:
// 2056 x 2048 pixels, 65792 blocks, so the predictor passes the 32-bit
// range and its product with the quantiser the 32-bit range long before.
// The decode must finish without undefined behaviour.
TEST(JpegDecoderErrors, HugeDcValuesStayDefined) {
    std::string j("\xFF\xD8", 2);
    auto segment = [&](unsigned char marker, const std::vector<unsigned char>& content) {
        j += static_cast<char>(0xFF);
        j += static_cast<char>(marker);
        j += static_cast<char>((content.size() + 2) >> 8);
        j += static_cast<char>((content.size() + 2) & 0xFF);
        j.append(content.begin(), content.end());
    };
    std::vector<unsigned char> dqt(65, 255);
    dqt[0] = 0;
    segment(0xDB, dqt);
    segment(0xC0, {8, 0x08, 0x00, 0x08, 0x08, 1, 1, 0x11, 0});  // 2056 wide, 2048 high
    std::vector<unsigned char> dht = dht_table(0x00, {1}, {15});  // code 0: DC category 15
    const std::vector<unsigned char> ac = dht_table(0x10, {1}, {0x00});  // code 0: end of block
    dht.insert(dht.end(), ac.begin(), ac.end());
    segment(0xC4, dht);
    segment(0xDA, {1, 1, 0x00, 0, 63, 0});
    j.append(65792 * 17 / 8 + 16, '\0');  // 17 zero bits per block: -32767 each
    j += "\xFF\xD9";
    auto d = decode(j);
    EXPECT_EQ(d->error, JPEG_OK);
    EXPECT_EQ(d->width, 2056u);
}

// The fixtures of tests/data/writers (made by cjpeg), each with the answer
// it must get.
TEST(JpegDecoderFixtures, EachGetsItsAnswer) {
    const struct {
        const char* name;
        uint32_t error;
    } cases[] = {
        {"444.jpg", JPEG_OK},       {"420.jpg", JPEG_OK},          {"422.jpg", JPEG_OK},
        {"grey-odd-width.jpg", JPEG_OK}, {"restart.jpg", JPEG_OK}, {"progressive.jpg", JPEG_UNSUPPORTED},
        {"arithmetic.jpg", JPEG_UNSUPPORTED},
    };
    for (const auto& c : cases) {
        std::ifstream f(std::string(VARPI_TEST_DATA) + "/writers/" + c.name, std::ios::binary);
        ASSERT_TRUE(f) << c.name;
        const std::string jpeg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        auto d = decode(jpeg);
        EXPECT_EQ(d->error, c.error) << c.name;
        if (c.error != JPEG_OK) continue;
        std::vector<unsigned char> want;
        int w, h, comps;
        ASSERT_TRUE(reference_decode(jpeg, &want, &w, &h, &comps)) << c.name;
        EXPECT_EQ(d->width, unsigned(w)) << c.name;
        EXPECT_EQ(d->height, unsigned(h)) << c.name;
        EXPECT_EQ(d->component_count, unsigned(comps)) << c.name;
    }
}

TEST(JpegDecoder, KeepsAPendingResultAndDecodesNothingMore) {
    auto d = decode(base_sample());
    ASSERT_EQ(d->error, JPEG_OK);
    d->error = JPEG_SYNTAX;
    const std::string other = sample_jpeg(8, 8, settings(1, 1, 1));
    decode_into(d.get(), other);
    EXPECT_EQ(d->error, JPEG_SYNTAX);
    EXPECT_EQ(d->width, 24u);
}

}  // namespace
