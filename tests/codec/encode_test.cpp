// The encoder: colour choice, stored blocks, callbacks, error numbers, and
// round trips of every test image through libpng and pngcheck.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "libs/data/lodepng/lodepng.h"
#include "test_support.h"

namespace {

using namespace codec_test;

using Pixel = std::array<unsigned char, 4>;

// Calls made to counting_callback; CallbackUse sets it to 0 before its first encode and reads it
// after each encode.
int g_calls = 0;
// Counts the call, then hands the work to zlib_deflate_callback, so the encoder still gets a real
// stream and the count is the only thing that changes.
unsigned counting_callback(unsigned char** out, size_t* outsize, const unsigned char* in,
                           size_t insize, const LodePNGCompressSettings* settings) {
    ++g_calls;
    return zlib_deflate_callback(out, outsize, in, insize, settings);
}

// Fails after allocating: the encoder must release the buffer (the
// sanitizer build's leak check sees it otherwise).
unsigned failing_callback(unsigned char** out, size_t* outsize, const unsigned char*, size_t,
                          const LodePNGCompressSettings*) {
    *out = static_cast<unsigned char*>(malloc(100));
    *outsize = 100;
    // A nonzero result; ErrorNumbers expects encode to return exactly 7, so the callback's own
    // number must come back unchanged.
    return 7;
}

// Reports success without delivering a stream.
unsigned empty_callback(unsigned char** out, size_t* outsize, const unsigned char*, size_t,
                        const LodePNGCompressSettings*) {
    *out = nullptr;
    *outsize = 0;
    // Success with a null, zero-length stream; ErrorNumbers expects 99 for this case rather than
    // 0.
    return 0;
}

// Builds row-major RGBA with 4 bytes per pixel, asking `at` for x within y, so pixel (x, y) starts
// at byte 4 * (y * w + x). A zero width or height gives an empty buffer.
Bytes image_of(unsigned w, unsigned h, const std::function<Pixel(unsigned, unsigned)>& at) {
    Bytes img;
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            Pixel p = at(x, y);
            img.insert(img.end(), p.begin(), p.end());
        }
    }
    return img;
}

// Lengths of the stored blocks of a zlib stream made of stored blocks only;
// empty when it holds anything else.
std::vector<size_t> stored_blocks(const Bytes& z) {
    std::vector<size_t> lengths;
    // Starts after the two-byte zlib header, which is not checked.
    size_t pos = 2;
    for (;;) {
        // Needs a whole 5-byte block header, and bits 1 and 2 of the first byte (the block type)
        // must be 0, which marks a stored block. Any compressed block rejects the whole stream.
        if (pos + 5 > z.size() || (z[pos] & 6) != 0) return {};
        // LEN is little-endian; NLEN on the next line is read the same way.
        const size_t len = z[pos + 1] | (z[pos + 2] << 8);
        const size_t nlen = z[pos + 3] | (z[pos + 4] << 8);
        // NLEN must be the ones' complement of LEN; for a full block, LEN 65535 needs NLEN 0.
        if ((len ^ 0xFFFF) != nlen) return {};
        lengths.push_back(len);
        // Bit 0 is BFINAL; the loop stops after the block that sets it.
        const bool final = z[pos] & 1;
        // Skips the header byte, the four length bytes and the block's payload.
        pos += 5 + len;
        if (final) break;
    }
    // Exactly the 4-byte Adler-32 trailer must remain, so trailing data or a short stream gives an
    // empty result.
    if (pos + 4 != z.size()) return {};
    return lengths;
}

// Decoded pixels equal the input; a fully transparent input pixel may have
// another colour when `clean_allowed`.
void expect_same_pixels(const Bytes& input, const Bytes& decoded, bool clean_allowed) {
    // Equal sizes also mean equal pixel counts, since both buffers are RGBA.
    ASSERT_EQ(input.size(), decoded.size());
    for (size_t i = 0; i < input.size(); i += 4) {
        // Only the alpha is checked here, because the encoder may change the colour of a fully
        // transparent pixel when cleaning is allowed.
        if (clean_allowed && input[i + 3] == 0) {
            ASSERT_EQ(decoded[i + 3], 0) << "pixel " << i / 4;
            continue;
        }
        ASSERT_TRUE(memcmp(&input[i], &decoded[i], 4) == 0)
            << "pixel " << i / 4 << ": " << int(input[i]) << "," << int(input[i + 1]) << ","
            << int(input[i + 2]) << "," << int(input[i + 3]) << " became " << int(decoded[i]) << ","
            << int(decoded[i + 1]) << "," << int(decoded[i + 2]) << "," << int(decoded[i + 3]);
    }
}

// Gives distinct colours for small i, wrapping modulo 256; for example, colour(5) is {38, 175, 65,
// a}.
Pixel colour(unsigned i, unsigned char a = 255) {
    return {static_cast<unsigned char>(3 + 7 * i), static_cast<unsigned char>(200 - 5 * i),
            static_cast<unsigned char>(i * 13), a};
}

Pixel grey(unsigned char v, unsigned char a = 255) {
    return {v, v, v, a};
}

// One expected outcome of the automatic colour choice, as libpng reports it after decoding.
struct ChoiceCase {
    const char* name;
    unsigned w, h;
    std::function<Pixel(unsigned, unsigned)> at;
    unsigned colortype, bitdepth;
    // Whether a tRNS chunk is expected. It only counts for non-palette types, since a palette's
    // tRNS holds its alphas.
    bool trns;
    std::vector<size_t> blocks;  // stored block lengths, when pinned
};

TEST(CodecEncode, ColourChoiceAndStoredBlocks) {
    const ChoiceCase cases[] = {
        {"3x3 of two colours: 9 pixels are too few for a palette", 3, 3,
         [](unsigned x, unsigned y) { return grey((x + y) % 2 ? 255 : 0); }, 0, 1, false, {}},
        {"4x3 of the same two colours: 1-bit palette", 4, 3,
         [](unsigned x, unsigned y) { return grey((x + y) % 2 ? 255 : 0); }, 3, 1, false, {}},
        {"10 pixels of 5 colours: 4-bit palette", 10, 1, [](unsigned x, unsigned) { return colour(x % 5); }, 3, 4, false, {}},
        {"10 pixels of 6 colours: RGB", 10, 1, [](unsigned x, unsigned) { return colour(x % 6); }, 2, 8, false, {}},
        {"100 pixels of 3 grey levels: 2-bit palette, not grey", 10, 10,
         [](unsigned x, unsigned y) { return grey((x * y) % 3 == 0 ? 0 : (x * y) % 3 == 1 ? 85 : 255); }, 3, 2, false, {}},
        {"7x7 of 30 colours with one transparent colour: alpha", 7, 7,
         [](unsigned x, unsigned y) { unsigned i = (y * 7 + x) % 30; return i == 29 ? colour(99, 0) : colour(i); }, 6, 8, false, {}},
        {"10x5 of the same kind: RGB with a key", 10, 5,
         [](unsigned x, unsigned y) { unsigned i = (y * 10 + x) % 30; return i == 29 ? colour(99, 0) : colour(i); }, 2, 8, true, {}},
        {"key colour also opaque before the first transparent pixel: alpha", 10, 5,
         [](unsigned x, unsigned y) {
             // Pixel 0 is opaque black and pixel 1 is transparent black. One RGB value is both
             // opaque and transparent, so no key can stand for it, and the case expects colour
             // type 6.
             unsigned i = y * 10 + x;
             return i == 0 ? grey(0) : i == 1 ? grey(0, 0) : colour(i);
         }, 6, 8, false, {}},
        {"300 colours: RGB", 20, 15, [](unsigned x, unsigned y) { return Pixel{static_cast<unsigned char>(x), static_cast<unsigned char>(y), static_cast<unsigned char>(x * y), 255}; }, 2, 8, false, {}},
        {"256 colours over 512 pixels: 8-bit palette", 32, 16,
         [](unsigned x, unsigned y) { unsigned i = (y * 32 + x) % 256; return Pixel{static_cast<unsigned char>(i), 1, 2, 255}; }, 3, 8, false, {}},
        {"16 grey levels on 25 pixels: 4-bit grey", 5, 5, [](unsigned x, unsigned y) { return grey(17 * ((x + 5 * y) % 16)); }, 0, 4, false, {}},
        {"4 grey levels on 6 pixels: 2-bit grey", 3, 2, [](unsigned x, unsigned y) { return grey(85 * ((x + 3 * y) % 4)); }, 0, 2, false, {}},
        {"60 grey levels and a transparent one: 8-bit grey with a key", 6, 10,
         [](unsigned x, unsigned y) { unsigned i = y * 6 + x; return i == 7 ? grey(250, 0) : grey(3 * i); }, 0, 8, true, {}},
        {"grey with partial alpha: grey-alpha", 20, 20,
         [](unsigned x, unsigned y) { return grey(x * 12, static_cast<unsigned char>(y * 13)); }, 4, 8, false, {}},
        {"200,000 bytes of filtered data: four stored blocks", 1999, 100,
         [](unsigned x, unsigned y) { return grey(static_cast<unsigned char>(x + y)); }, 3, 8, false,
         {65535, 65535, 65535, 3395}},
    };
    for (const ChoiceCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes input = image_of(c.w, c.h, c.at);
        lodepng::State state;
        // Stored blocks need no deflate callback. ErrorNumbers shows that btype 1 or 2 without one
        // fails with 97.
        state.encoder.zlibsettings.btype = 0;
        Bytes png;
        ASSERT_EQ(lodepng::encode(png, input, c.w, c.h, state, SortParams()), 0u);
        const Reference ref = libpng_read(png);
        ASSERT_TRUE(ref.ok) << ref.error;
        EXPECT_EQ(ref.colortype, c.colortype);
        EXPECT_EQ(ref.bitdepth, c.bitdepth);
        // A palette's tRNS holds palette alphas rather than a key, so it is excluded from the key
        // check.
        EXPECT_EQ(ref.has_trns && ref.colortype != 3, c.trns);
        // After encoding, state.encoded_color holds the mode the encoder chose, and it must agree
        // with what libpng read.
        EXPECT_EQ(state.encoded_color.colortype, c.colortype);
        // Transparent pixels may only change colour when the output has an alpha channel.
        expect_same_pixels(input, ref.rgba, c.colortype == 6);
        const std::vector<size_t> blocks = stored_blocks(test_support::png_idat(png));
        // A non-empty list means the IDAT data is made only of stored blocks followed by its
        // checksum.
        ASSERT_FALSE(blocks.empty());
        // Only the large case pins its blocks. At 8 bits on a palette, each of the 100 rows is 1
        // filter byte plus 1999 pixels, so 2000 bytes, or 200,000 in all. That makes 3 × 65535 =
        // 196,605 bytes in full blocks, with 3395 left over.
        if (!c.blocks.empty()) {
            EXPECT_EQ(blocks, c.blocks);
        }
    }
}

// Each case adjusts a fresh State, encodes a 4x4 image and expects the number both as the result
// and in state.error. The case with no adjustment runs with the default btype and no callback.
TEST(CodecEncode, ErrorNumbers) {
    // 64 bytes are passed even when a case's width or height is 0, so only the dimension check can
    // fail those cases.
    const Bytes px = image_of(4, 4, [](unsigned x, unsigned y) { return colour(x + y); });
    struct Case {
        const char* name;
        std::function<void(lodepng::State&)> set;
        unsigned w, h, expected;
    };
    const Case cases[] = {
        {"width 0", [](lodepng::State& s) { s.encoder.zlibsettings.btype = 0; }, 0, 4, 93},
        {"height 0", [](lodepng::State& s) { s.encoder.zlibsettings.btype = 0; }, 4, 0, 93},
        {"btype 3", [](lodepng::State& s) { s.encoder.zlibsettings.btype = 3; }, 4, 4, 61},
        {"btype 2 without callback", [](lodepng::State&) {}, 4, 4, 97},
        {"btype 1 without callback", [](lodepng::State& s) { s.encoder.zlibsettings.btype = 1; }, 4, 4, 97},
        {"interlace 2", [](lodepng::State& s) { s.encoder.zlibsettings.btype = 0; s.info_png.interlace_method = 2; }, 4, 4, 71},
        {"callback fails", [](lodepng::State& s) { s.encoder.zlibsettings.custom_deflate = failing_callback; }, 4, 4, 7},
        {"callback delivers nothing", [](lodepng::State& s) { s.encoder.zlibsettings.custom_deflate = empty_callback; }, 4, 4, 99},
        {"palette output without entries",
         [](lodepng::State& s) { s.encoder.zlibsettings.btype = 0; s.info_png.color.colortype = LCT_PALETTE; }, 4, 4, 68},
        {"predefined filters missing",
         [](lodepng::State& s) { s.encoder.zlibsettings.btype = 0; s.encoder.filter_strategy = 6; }, 4, 4, 36},
    };
    // Each case gets its own State, so settings from one case never reach the next.
    for (const Case& c : cases) {
        lodepng::State state;
        c.set(state);
        Bytes png;
        EXPECT_EQ(lodepng::encode(png, px, c.w, c.h, state, SortParams()), c.expected) << c.name;
        EXPECT_EQ(state.error, c.expected) << c.name;
    }
}

TEST(CodecEncode, CallbackUse) {
    const Bytes px = image_of(8, 8, [](unsigned x, unsigned y) { return colour(x * y); });
    lodepng::State state;
    state.encoder.zlibsettings.custom_deflate = counting_callback;
    // Reset before the first encode; the state's callback stays set for the second encode below.
    g_calls = 0;
    Bytes png;
    ASSERT_EQ(lodepng::encode(png, px, 8, 8, state, SortParams()), 0u);
    // One call per encode, with the whole image going through in a single call.
    EXPECT_EQ(g_calls, 1);
    const Reference ref = libpng_read(png);
    ASSERT_TRUE(ref.ok) << ref.error;
    expect_same_pixels(px, ref.rgba, false);
    // btype 0 writes stored blocks and never calls the callback.
    state.encoder.zlibsettings.btype = 0;
    png.clear();
    ASSERT_EQ(lodepng::encode(png, px, 8, 8, state, SortParams()), 0u);
    // Still 1: the second encode left the counter alone.
    EXPECT_EQ(g_calls, 1);
    EXPECT_FALSE(stored_blocks(test_support::png_idat(png)).empty());
}

TEST(CodecEncode, GivenColourMode) {
    // auto_convert 0 with an RGB 8 mode: a transparent pixel turns on the
    // mode's own key, written as tRNS.
    const Bytes px = image_of(4, 4, [](unsigned x, unsigned y) {
        return x == 0 && y == 0 ? Pixel{1, 2, 3, 0} : x == 1 && y == 0 ? Pixel{1, 2, 3, 255} : colour(x + 4 * y);
    });
    lodepng::State state;
    state.encoder.zlibsettings.btype = 0;
    // With auto_convert off, the encoder writes info_png.color as given instead of choosing a
    // mode.
    state.encoder.auto_convert = 0;
    state.info_png.color.colortype = LCT_RGB;
    // The key {1, 2, 3} matches both pixel (0,0), which is transparent in the input, and pixel
    // (1,0), which is opaque.
    state.info_png.color.key_r = 1;
    state.info_png.color.key_g = 2;
    state.info_png.color.key_b = 3;
    // Set to grey-alpha beforehand, so the check at the end can tell whether encoding overwrote
    // it.
    lodepng_color_mode_init(&state.encoded_color);
    state.encoded_color.colortype = LCT_GREY_ALPHA;
    Bytes png;
    ASSERT_EQ(lodepng::encode(png, px, 4, 4, state, SortParams()), 0u);
    const Reference ref = libpng_read(png);
    ASSERT_TRUE(ref.ok) << ref.error;
    // 2 is RGB, the mode that was given, even though the image is not grey.
    EXPECT_EQ(ref.colortype, 2u);
    EXPECT_TRUE(ref.has_trns);
    EXPECT_EQ(ref.rgba[3], 0);
    EXPECT_EQ(ref.rgba[7], 0);  // the key is the mode's: its colour is transparent throughout
    // Pixel (2,0) is colour(2), which differs from the key, so it stays opaque.
    EXPECT_EQ(ref.rgba[11], 255);
    // Without the colour choice the last chosen mode stays.
    EXPECT_EQ(state.encoded_color.colortype, LCT_GREY_ALPHA);
}

// One set of encoder settings that TestImagesRoundTrip applies to every source image.
struct Variant {
    const char* name;
    unsigned auto_convert, interlace, clean_alpha, btype;
};

// "rgba-exact" turns off both the colour choice and cleaning. Its output must be colour type 6
// with every pixel exact, transparent colours included.
const Variant kVariants[] = {
    {"auto", 1, 0, 1, 0},
    {"auto-adam7", 1, 1, 1, 2},
    {"rgba-exact", 0, 0, 0, 2},
};

TEST(CodecEncode, TestImagesRoundTrip) {
    std::vector<std::string> files = pngsuite_files(false);
    if (files.empty()) std::cout << "[ NOTE ] PNG test suite not installed; project images only\n";
    for (const std::string& f : project_test_images()) files.push_back(f);
    const std::string dir = make_temp_dir();
    ASSERT_FALSE(dir.empty());
    std::vector<std::string> written;
    std::set<unsigned> types_seen;
    std::set<std::pair<unsigned, unsigned>> palette_depths;
    size_t n = 0;
    for (const std::string& f : files) {
        const Reference src = libpng_read(read_file(f));
        // Sources that libpng cannot read are skipped, not failed.
        if (!src.ok) continue;
        for (const Variant& v : kVariants) {
            SCOPED_TRACE(f + " " + v.name);
            lodepng::State state;
            state.encoder.auto_convert = v.auto_convert;
            state.encoder.clean_alpha = v.clean_alpha;
            state.encoder.zlibsettings.btype = v.btype;
            // The callback is set for every variant. With btype 0 it goes unused, as CallbackUse
            // shows.
            state.encoder.zlibsettings.custom_deflate = zlib_deflate_callback;
            state.info_png.interlace_method = v.interlace;
            Bytes png;
            ASSERT_EQ(lodepng::encode(png, src.rgba, src.w, src.h, state, SortParams()), 0u);
            const Reference ref = libpng_read(png);
            ASSERT_TRUE(ref.ok) << ref.error;
            EXPECT_EQ(ref.interlace, v.interlace);
            // Cleaned pixels are tolerated only where cleaning was on and the output kept an alpha
            // channel.
            expect_same_pixels(src.rgba, ref.rgba, v.clean_alpha && ref.colortype == 6);
            if (v.auto_convert) {
                types_seen.insert(ref.colortype);
                // Grey depths are recorded too, but only the palette depths are checked below.
                if (ref.colortype == 3 || ref.colortype == 0) palette_depths.insert({ref.colortype, ref.bitdepth});
            } else {
                EXPECT_EQ(ref.colortype, 6u);
            }
            // The running number keeps names unique across sources that share a variant.
            written.push_back(dir + "/" + std::to_string(n++) + "-" + v.name + ".png");
            write_file(written.back(), png);
        }
    }
    // Across all the images, the automatic choice must have produced each of the five PNG colour
    // types at least once.
    EXPECT_EQ(types_seen, (std::set<unsigned>{0, 2, 3, 4, 6}));
    for (unsigned depth : {1u, 2u, 4u, 8u}) {
        EXPECT_TRUE(palette_depths.count({3, depth})) << "no palette of " << depth << " bits";
    }
    std::string output;
    // pngcheck checks every written file at once; its output is printed on failure.
    EXPECT_TRUE(pngcheck_all(written, &output)) << output;
    remove_tree(dir);
}

TEST(CodecEncode, FilterStrategiesRoundTrip) {
    // A gradient with transparent holes, and a few suite images of other kinds.
    std::vector<std::pair<std::string, Reference>> images;
    Reference synthetic;
    synthetic.ok = true;
    synthetic.w = 37;
    synthetic.h = 23;
    // Alpha is 0 wherever (x + y) % 5 is 0, so cleaning gets used.
    synthetic.rgba = image_of(37, 23, [](unsigned x, unsigned y) {
        return Pixel{static_cast<unsigned char>(x * 7), static_cast<unsigned char>(y * 11),
                     static_cast<unsigned char>(x * y), static_cast<unsigned char>((x + y) % 5 ? 255 : 0)};
    });
    images.push_back({"synthetic", synthetic});
    const std::string suite = pngsuite_dir();
    for (const char* name : {"/basic/basn3p02.png", "/basic/basn0g16.png", "/basic/basn4a08.png",
                             "/interlacing/basi6a08.png", "/odd/s39n3p04.png"}) {
        images.push_back({name, libpng_read(read_file(suite + name))});
    }
    std::vector<unsigned char> table(64);
    // Values are 0 to 4, all valid filter types; the first five entries are 0, 3, 1, 4, 2. It is
    // attached for every strategy, since ErrorNumbers shows strategy 6 fails with 36 without it.
    for (size_t i = 0; i < table.size(); ++i) table[i] = static_cast<unsigned char>((i * 3) % 5);
    for (const auto& [name, src] : images) {
        // Unlike TestImagesRoundTrip, this test needs the suite images and fails without them.
        ASSERT_TRUE(src.ok) << name;
        // Runs every strategy from 0 to 22, each with and without Adam7.
        for (unsigned strategy = 0; strategy <= 22; ++strategy) {
            for (unsigned interlace : {0u, 1u}) {
                SCOPED_TRACE(name + " strategy " + std::to_string(strategy) + " interlace " +
                             std::to_string(interlace));
                lodepng::State state;
                state.encoder.zlibsettings.btype = 0;
                state.encoder.filter_strategy = strategy;
                state.encoder.predefined_filters = table.data();
                state.info_png.interlace_method = interlace;
                Bytes png;
                ASSERT_EQ(lodepng::encode(png, src.rgba, src.w, src.h, state, SortParams()), 0u);
                const Reference ref = libpng_read(png);
                ASSERT_TRUE(ref.ok) << ref.error;
                // The check tolerates changed colours on transparent pixels only when the output
                // has an alpha channel.
                expect_same_pixels(src.rgba, ref.rgba, ref.colortype == 6);
            }
        }
    }
}

}  // namespace
