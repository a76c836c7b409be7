// The filter choice over a table of image shapes (tall and thin, wide,
// palette, grey, RGBA with transparent holes, interlaced) and every filter
// strategy: the filtered data the encoder writes must stay byte for byte what
// it has always been, whatever is done to make each line cheaper. The data is
// read back from the PNG by zlib's inflate (the encoder writes stored blocks
// here) and its CRC-32 compared with the one recorded for that case; libpng
// decodes every PNG to the input's pixels (transparent pixels by their alpha,
// since cleaning may recolour them).

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "color_mode.h"
#include "libs/data/lodepng/lodepng.h"
#include "test_support.h"

namespace {

using namespace codec_test;

// Strategies 0 to 21, and 22 for "21 and above".
constexpr unsigned kStrategies = 23;

struct image_case {
    const char* name;
    unsigned w, h;
    unsigned colortype, bitdepth;  // the PNG's mode; colortype 3 lets the encoder choose
    unsigned interlace;
    Bytes rgba;
    std::vector<uint32_t> expected;  // CRC-32 of the filtered data, per strategy
};

// RGBA pixels from a seeded generator; `kind` picks the content.
enum class content {
    noise_bw,
    grey_noise,
    grey_ramp,
    grey_4,
    colour_holes,
    few_colours,
    grey_alpha,
    colour_ramp
};

Bytes make_pixels(unsigned w, unsigned h, content kind, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes px;
    px.reserve(size_t{w} * h * 4);
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            const uint32_t r = rng();
            unsigned char p[4] = {0, 0, 0, 255};
            switch (kind) {
                case content::noise_bw:
                    p[0] = p[1] = p[2] = (r & 1) ? 255 : 0;
                    break;
                case content::grey_noise:
                    // Mostly smooth with a little noise, so the filters differ.
                    p[0] = p[1] = p[2] = static_cast<unsigned char>(x * 3 + y * 7 + (r & 7));
                    break;
                case content::grey_ramp:
                    p[0] = p[1] = p[2] =
                        static_cast<unsigned char>((x + y) / 3 + ((r & 31) == 0 ? r >> 8 : 0));
                    break;
                case content::grey_4:
                    p[0] = p[1] = p[2] =
                        static_cast<unsigned char>(85 * ((x / 4 + y / 3 + ((r & 7) == 0)) % 4));
                    break;
                case content::colour_holes: {
                    const bool hole = (r & 3) == 0;
                    p[0] = static_cast<unsigned char>(x * 5 + y);
                    p[1] = static_cast<unsigned char>(y * 3 + (r >> 8 & 3));
                    p[2] = static_cast<unsigned char>(x * y + (r >> 16 & 15));
                    p[3] = hole ? 0 : static_cast<unsigned char>(200 + (x & 31));
                    break;
                }
                case content::few_colours: {
                    const unsigned c = ((x / 3 + y / 2) + ((r & 15) == 0 ? r >> 4 : 0)) % 12;
                    p[0] = static_cast<unsigned char>(c * 20);
                    p[1] = static_cast<unsigned char>(255 - c * 17);
                    p[2] = static_cast<unsigned char>(c * c);
                    break;
                }
                case content::grey_alpha:
                    p[0] = p[1] = p[2] = static_cast<unsigned char>(x * 9 + (r & 3));
                    p[3] = static_cast<unsigned char>((r >> 8 & 7) == 0 ? 0 : 128 + y);
                    break;
                case content::colour_ramp:
                    p[0] = static_cast<unsigned char>(x * 2 + (r & 1));
                    p[1] = static_cast<unsigned char>(y * 4);
                    p[2] = static_cast<unsigned char>(x + y + (r >> 4 & 1));
                    break;
            }
            px.insert(px.end(), p, p + 4);
        }
    }
    return px;
}

// Encodes with `strategy` into stored blocks; the mode is fixed unless the
// case lets the encoder choose (colortype 3: the encoder's own palette).
Bytes encode(const image_case& c, unsigned strategy, const std::vector<unsigned char>& table) {
    lodepng::State state;
    state.encoder.zlibsettings.btype = 0;
    state.encoder.filter_strategy = strategy;
    state.encoder.predefined_filters = table.data();
    state.info_png.interlace_method = c.interlace;
    if (c.colortype != LCT_PALETTE) {
        state.encoder.auto_convert = 0;
        state.info_png.color.colortype = static_cast<LodePNGColorType>(c.colortype);
        state.info_png.color.bitdepth = c.bitdepth;
    }
    Bytes png;
    EXPECT_EQ(lodepng::encode(png, c.rgba, c.w, c.h, state, SortParams()), 0u)
        << c.name << " strategy " << strategy;
    return png;
}

// Every pixel as the input has it; transparent pixels only by their alpha.
void expect_same_pixels(const image_case& c, const Bytes& png, unsigned strategy) {
    const Reference ref = libpng_read(png);
    ASSERT_TRUE(ref.ok) << c.name << " strategy " << strategy << ": " << ref.error;
    ASSERT_EQ(ref.rgba.size(), c.rgba.size()) << c.name;
    for (size_t i = 0; i < c.rgba.size(); i += 4) {
        const bool same =
            c.rgba[i + 3] == 0 ? ref.rgba[i + 3] == 0 : std::equal(&c.rgba[i], &c.rgba[i] + 4, &ref.rgba[i]);
        ASSERT_TRUE(same) << c.name << " strategy " << strategy << " pixel " << i / 4;
    }
}

std::vector<image_case> cases() {
    // clang-format off
    std::vector<image_case> list = {
        // One pixel per line: every line is a single byte.
        {"tall 1-bit grey", 1, 700, LCT_GREY, 1, 0, make_pixels(1, 700, content::noise_bw, 1),
         {0x673742ca, 0xe9b873a8, 0x6f5869e9, 0x86d77f58, 0xfe98c227, 0x673742ca, 0x684376d4, 0x7fccbd05,
          0x673742ca, 0x673742ca, 0xacbea6f3, 0x02088164, 0xa599998e, 0x673742ca, 0x673742ca, 0x673742ca,
          0xfe98c227, 0xfe98c227, 0x673742ca, 0x673742ca, 0x673742ca, 0xfe98c227, 0xfe98c227}},
        {"tall 8-bit grey", 1, 500, LCT_GREY, 8, 0, make_pixels(1, 500, content::grey_noise, 2),
         {0xcd056e65, 0x92444c98, 0x8a5035cd, 0xf6a94764, 0x92a7fd82, 0xcd056e65, 0x49db9151, 0x6eedee9a,
          0x264b7432, 0xcd056e65, 0x0d542b09, 0x01935ed0, 0xdc526476, 0xcd056e65, 0xcd056e65, 0xcd056e65,
          0x92a7fd82, 0x92a7fd82, 0x264b7432, 0xcd056e65, 0xcd056e65, 0x92a7fd82, 0x92a7fd82}},
        // Lines of 20 and 16 bytes: the level-table trials compress them
        // (shorter ones are stored), and 3,000 lines of 17 bytes run the
        // whole-image stream of strategies 10 to 12 past its window.
        {"thin RGBA with holes", 5, 400, LCT_RGBA, 8, 0, make_pixels(5, 400, content::colour_holes, 3),
         {0x9ae51de8, 0x0b7b1187, 0xe408da9f, 0x44caceab, 0xcef958cb, 0xdad66c34, 0xaa527098, 0x7805c76d,
          0x98f7269d, 0x82b2a32a, 0xae7e69cb, 0x4a23a168, 0x8bfcf04f, 0x82b2a32a, 0x2c472fd2, 0x2c472fd2,
          0x899f5877, 0x899f5877, 0x0e8fb0f7, 0xb465d933, 0xbcedadef, 0x899f5877, 0x899f5877}},
        {"tall RGBA 4 wide", 4, 3000, LCT_RGBA, 8, 0, make_pixels(4, 3000, content::colour_holes, 4),
         {0x175bb6f7, 0xdca1d9ba, 0xa05ac905, 0xfaadafaa, 0x6c256989, 0xe2139866, 0x9221a31e, 0x4e2c47ce,
          0xdf8c3290, 0x44750717, 0xcddadf85, 0x89980415, 0xed2ec124, 0x44750717, 0xe1c88996, 0xe1c88996,
          0x9ac54fba, 0x9ac54fba, 0xda0cf310, 0xa45c8911, 0xbfe7b286, 0x9ac54fba, 0x9ac54fba}},
        {"tall grey+alpha", 3, 900, LCT_GREY_ALPHA, 8, 0, make_pixels(3, 900, content::grey_alpha, 5),
         {0x43b567db, 0x311141b4, 0xf8c56227, 0x763cb788, 0x720cb958, 0x43b567db, 0x45e2c385, 0xd03d83c3,
          0x56173ab9, 0x01a4ac1f, 0x112da9f6, 0xdcb6fb6e, 0xea378976, 0x01a4ac1f, 0x43b567db, 0x43b567db,
          0x720cb958, 0x720cb958, 0xcc5629bb, 0x49e83824, 0x43b567db, 0x720cb958, 0x720cb958}},
        // Lines longer than every window: the per-line trials slide theirs
        // within one candidate.
        {"wide RGBA with holes", 17000, 2, LCT_RGBA, 8, 0, make_pixels(17000, 2, content::colour_holes, 6),
         {0xfb1165cc, 0x066d084a, 0x3841713d, 0xf34c2e93, 0xdcba1e22, 0x066d084a, 0xb61eb3c4, 0x71ff5b8c,
          0x71ff5b8c, 0x066d084a, 0x066d084a, 0x066d084a, 0x066d084a, 0x066d084a, 0x066d084a, 0x066d084a,
          0xab284de4, 0x066d084a, 0x066d084a, 0x3dfff6d4, 0x71ff5b8c, 0xab284de4, 0xab284de4}},
        {"wide 8-bit grey", 3000, 4, LCT_GREY, 8, 0, make_pixels(3000, 4, content::grey_ramp, 7),
         {0x9e67c633, 0xc67f6409, 0xb323a94e, 0x971d8372, 0xe761958a, 0xc67f6409, 0xf4f7a8d5, 0x665f7514,
          0x665f7514, 0xc67f6409, 0x298b68ef, 0x298b68ef, 0x298b68ef, 0xc67f6409, 0xc67f6409, 0xc67f6409,
          0x298b68ef, 0x298b68ef, 0x665f7514, 0xc67f6409, 0x665f7514, 0x298b68ef, 0x298b68ef}},
        {"palette", 37, 60, LCT_PALETTE, 0, 0, make_pixels(37, 60, content::few_colours, 8),
         {0xa1e9dd2c, 0x506e047c, 0x9286de41, 0x8ec2bbc3, 0xc0f1539f, 0x537e4637, 0xe1d43c01, 0x670687a8,
          0xc7224d4f, 0xcc9887d4, 0xc23f742d, 0x4b37dc48, 0x792a89a6, 0xcc9887d4, 0x61f0a3dd, 0x61f0a3dd,
          0x27b2cfd6, 0x03f6607b, 0x07501556, 0x78cbc2b9, 0x5ecc0d30, 0x27b2cfd6, 0x27b2cfd6}},
        {"RGB 16-bit", 9, 40, LCT_RGB, 16, 0, make_pixels(9, 40, content::colour_ramp, 9),
         {0x2c624e49, 0xcb14680a, 0xc25bd3c0, 0x8f2d5b17, 0x7e191df4, 0x69d10955, 0xf430620c, 0x431d2a63,
          0x468c8a9d, 0xd3dad149, 0x5ade6469, 0x7d7cae03, 0xad266e03, 0x58967b9b, 0x7d8d4a38, 0xa498417d,
          0xa9fe3a0c, 0x159b98b5, 0x7b99660d, 0x707bb2d2, 0xa9c408de, 0xa9fe3a0c, 0xa9fe3a0c}},
        {"grey 2-bit", 13, 50, LCT_GREY, 2, 0, make_pixels(13, 50, content::grey_4, 10),
         {0xfbef2139, 0x546a505a, 0x40f71349, 0x1eee5a94, 0x7618d872, 0xfbef2139, 0xf08b6114, 0xdce2952c,
          0x081146ab, 0xfbef2139, 0xbb479ed3, 0x018d7a57, 0x018d7a57, 0xfbef2139, 0xfbef2139, 0xfbef2139,
          0x7618d872, 0x7618d872, 0x081146ab, 0xbe9bef81, 0xfbef2139, 0x7618d872, 0x7618d872}},
        {"interlaced RGBA with holes", 23, 19, LCT_RGBA, 8, 1, make_pixels(23, 19, content::colour_holes, 11),
         {0xe2e406ec, 0x739c24fa, 0x457722d8, 0x7109c16f, 0xa6763069, 0x459dcdc0, 0x04a7d537, 0xe23e6a17,
          0x7a8799c1, 0x17391602, 0xc76d9a58, 0xf86603a9, 0xf86603a9, 0x17391602, 0xd20ee62c, 0xd20ee62c,
          0x2803c59b, 0x2803c59b, 0x75386e8a, 0xaf72efbb, 0xf897b8b8, 0x2803c59b, 0x2803c59b}},
        {"interlaced tall 1-bit grey", 1, 301, LCT_GREY, 1, 1, make_pixels(1, 301, content::noise_bw, 12),
         {0x64e6a9f1, 0x89c20344, 0xa54b3f3f, 0xc59df458, 0xa603ca42, 0x64e6a9f1, 0x144dc863, 0xa8756e3e,
          0x64e6a9f1, 0x64e6a9f1, 0x8f4c086c, 0xa603ca42, 0xc632df85, 0x64e6a9f1, 0x64e6a9f1, 0x64e6a9f1,
          0xa603ca42, 0xa603ca42, 0x64e6a9f1, 0x64e6a9f1, 0x64e6a9f1, 0xa603ca42, 0xa603ca42}},
        {"interlaced palette", 40, 33, LCT_PALETTE, 0, 1, make_pixels(40, 33, content::few_colours, 13),
         {0xd0daa304, 0xe636cf3d, 0x81c4131d, 0x1dd4aa9c, 0x6e1241f9, 0xe9b8faf5, 0xc02a8a2e, 0xcfc0c7de,
          0x9970bf86, 0x7654b953, 0x0b926bad, 0xc6e62cf2, 0xc6e62cf2, 0x7654b953, 0xc9ae26ac, 0xc9ae26ac,
          0x7fd1f825, 0x7fd1f825, 0x05c0cabb, 0x2108fa7c, 0xe9b8faf5, 0x7fd1f825, 0x7fd1f825}},
    };
    // clang-format on
    return list;
}

TEST(FilterLines, EveryStrategyWritesTheRecordedBytes) {
    std::string table_out;  // what to record, printed when anything differs
    bool all_same = true;
    for (const image_case& c : cases()) {
        // Strategy 6 reads one type per line (and per pass line when
        // interlaced: the height covers every pass's lines).
        std::vector<unsigned char> table(size_t{c.h} * 2 + 8);
        for (size_t y = 0; y < table.size(); ++y) table[y] = static_cast<unsigned char>((y * 7 + 3) % 5);
        char line[64];
        table_out += std::string("  ") + c.name + ":";
        for (unsigned s = 0; s < kStrategies; ++s) {
            const Bytes png = encode(c, s, table);
            if (png.empty()) continue;
            expect_same_pixels(c, png, s);
            const test_support::inflated data =
                test_support::zlib_inflate(test_support::png_idat(png), test_support::stream_format::zlib);
            ASSERT_TRUE(data.clean()) << c.name << " strategy " << s;
            const uint32_t crc =
                static_cast<uint32_t>(crc32(0, data.data.data(), static_cast<uInt>(data.data.size())));
            std::snprintf(line, sizeof line, " 0x%08x,", static_cast<unsigned>(crc));
            table_out += line;
            const bool same = s < c.expected.size() && crc == c.expected[s];
            all_same = all_same && same;
            EXPECT_TRUE(same) << c.name << " strategy " << s;
        }
        table_out += "\n";
    }
    if (!all_same) std::printf("filtered data CRC-32 per strategy:\n%s", table_out.c_str());
}

}  // namespace
