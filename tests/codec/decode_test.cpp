// The decoder against libpng, on the PNG test suite, the project's test
// images and hand-made files, and its error numbers.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zlib.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "libs/data/lodepng/lodepng.h"
#include "test_support.h"

namespace {

using namespace codec_test;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

unsigned decode_rgba(const Bytes& png, Bytes* pixels, unsigned* w, unsigned* h) {
    lodepng::State state;
    return lodepng::decode(*pixels, *w, *h, state, png);
}

// Our fixtures that are refused on purpose, with their numbers.
const std::map<std::string, unsigned>& expected_refusals() {
    static const std::map<std::string, unsigned> table = {
        {"apng-two-frames.png", 96},   // animations are left alone
        {"overlong-idat.png", 91},     // stream inflates far beyond the image
        {"huge-header.png", 91},       // stream far shorter than the header says
        {"palette-indices-past-plte.png", 46},  // two palette entries, indices up to 255
    };
    return table;
}

void expect_same_as_libpng(const std::string& path, bool must_be_valid) {
    SCOPED_TRACE(path);
    const Bytes png = read_file(path);
    const Reference ref = libpng_read(png);
    Bytes pixels;
    unsigned w = 0, h = 0;
    const unsigned error = decode_rgba(png, &pixels, &w, &h);
    auto refusal = expected_refusals().find(base_name(path));
    if (refusal != expected_refusals().end()) {
        EXPECT_EQ(error, refusal->second);
        return;
    }
    if (!ref.ok) {
        EXPECT_FALSE(must_be_valid) << "libpng refuses it: " << ref.error;
        return;
    }
    if (error == 96) {
        // An animation: libpng reads its first frame, the codec refuses it.
        const std::string text(png.begin(), png.end());
        EXPECT_NE(text.find("acTL"), std::string::npos);
        return;
    }
    ASSERT_EQ(error, 0u);
    ASSERT_EQ(w, ref.w);
    ASSERT_EQ(h, ref.h);
    ASSERT_EQ(pixels.size(), ref.rgba.size());
    for (size_t i = 0; i < pixels.size(); ++i) {
        ASSERT_EQ(pixels[i], ref.rgba[i]) << "byte " << i << " (pixel " << i / 4 << ")";
    }
}

TEST(CodecDecode, PngSuiteMatchesLibpng) {
    const auto files = pngsuite_files(false);
    EXPECT_GT(files.size(), 150u);
    for (const std::string& f : files) expect_same_as_libpng(f, true);
}

TEST(CodecDecode, ProjectImagesMatchLibpng) {
    const auto files = project_test_images();
    ASSERT_FALSE(files.empty());
    for (const std::string& f : files) expect_same_as_libpng(f, false);
}

TEST(CodecDecode, CorruptSuiteFilesGetTheirNumbers) {
    const std::map<std::string, unsigned> expected = {
        {"xc1n0g08.png", 31},  // colour type 1
        {"xc9n2c08.png", 31},  // colour type 9
        {"xcrn0g04.png", 28},  // signature with CR bytes added
        {"xcsn0g01.png", 57},  // IDAT CRC wrong
        {"xd0n2c08.png", 37},  // bit depth 0
        {"xd3n2c08.png", 37},  // bit depth 3
        {"xd9n2c08.png", 37},  // bit depth 99
        {"xdtn0g01.png", 53},  // no IDAT
        {"xhdn0g08.png", 57},  // IHDR CRC wrong
        {"xlfn0g04.png", 28},  // signature with LF bytes added
        {"xs1n0g01.png", 28},  // signature byte 1 changed
        {"xs2n0g01.png", 28},
        {"xs4n0g01.png", 28},
        {"xs7n0g01.png", 28},
    };
    const auto files = pngsuite_files(true);
    EXPECT_EQ(files.size(), expected.size());
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        Bytes pixels;
        unsigned w, h;
        auto it = expected.find(base_name(f));
        ASSERT_NE(it, expected.end()) << "no expected number for this file";
        EXPECT_EQ(decode_rgba(read_file(f), &pixels, &w, &h), it->second);
        EXPECT_FALSE(libpng_read(read_file(f)).ok);
    }
}

// ---------------------------------------------------------------------------
// Hand-made files

const Bytes kGrey4x2 = {0, 10, 20, 30, 40, 0, 50, 60, 70, 80};  // filtered, grey 8

Bytes grey_png(const std::vector<Bytes>& before_idat = {}) {
    return make_png(4, 2, 8, 0, kGrey4x2, before_idat);
}

Bytes with_idat(const Bytes& idat_data, unsigned w = 4, unsigned h = 2) {
    return png_from_chunks({chunk("IHDR", ihdr_data(w, h, 8, 0)), chunk("IDAT", idat_data), chunk("IEND", {})});
}

Bytes header_only(unsigned w, unsigned h, unsigned depth, unsigned type, unsigned lace = 0) {
    return png_from_chunks({chunk("IHDR", ihdr_data(w, h, depth, type, lace)), chunk("IEND", {})});
}

Bytes palette_png(const Bytes& plte, const Bytes& trns) {
    std::vector<Bytes> extra = {chunk("PLTE", plte)};
    if (!trns.empty()) extra.push_back(chunk("tRNS", trns));
    return make_png(2, 1, 8, 3, {0, 0, 1}, extra);
}

struct ErrorCase {
    const char* name;
    std::function<Bytes()> make;
    unsigned expected;
};

TEST(CodecDecode, ErrorNumbers) {
    const ErrorCase cases[] = {
        {"valid file", [] { return grey_png(); }, 0},
        {"no data", [] { return Bytes(); }, 48},
        {"32 bytes", [] { Bytes b = grey_png(); b.resize(32); return b; }, 27},
        {"signature", [] { Bytes b = grey_png(); b[1] = 'Q'; return b; }, 28},
        {"IHDR length 14",
         [] {
             Bytes d = ihdr_data(4, 2, 8, 0);
             d.push_back(0);
             return png_from_chunks({chunk("IHDR", d), chunk("IEND", {})});
         },
         94},
        {"first chunk not IHDR", [] { return png_from_chunks({chunk("IHDX", ihdr_data(4, 2, 8, 0)), chunk("IEND", {})}); }, 29},
        {"width 0", [] { return header_only(0, 2, 8, 0); }, 93},
        {"IHDR CRC", [] { Bytes b = grey_png(); b[29] ^= 1; return b; }, 57},
        {"compression method", [] { Bytes d = ihdr_data(4, 2, 8, 0); d[10] = 1; return png_from_chunks({chunk("IHDR", d), chunk("IEND", {})}); }, 32},
        {"filter method", [] { Bytes d = ihdr_data(4, 2, 8, 0); d[11] = 1; return png_from_chunks({chunk("IHDR", d), chunk("IEND", {})}); }, 33},
        {"interlace method 2", [] { return header_only(4, 2, 8, 0, 2); }, 34},
        {"colour type 1", [] { return header_only(4, 2, 8, 1); }, 31},
        {"palette of 16 bits", [] { return header_only(4, 2, 16, 3); }, 37},
        {"65536 x 4096 pixels", [] { return header_only(65536, 4096, 8, 0); }, 92},
        {"width x height overflows", [] { return header_only(0x10000, 0x10000, 8, 0); }, 92},
        {"268435455 x 1 passes the size check", [] { return header_only(268435455, 1, 8, 0); }, 53},
        {"signature and IHDR only", [] { Bytes b = grey_png(); b.resize(33); return b; }, 30},
        {"no IEND", [] { Bytes b = grey_png(); b.resize(b.size() - 12); return b; }, 30},
        {"chunk length above 2^31 - 1",
         [] {
             Bytes b = grey_png();
             Bytes bad = chunk("tEXt", {});
             bad[0] = 0x80;
             b.insert(b.begin() + 33, bad.begin(), bad.end());
             return b;
         },
         63},
        {"chunk past the end",
         [] {
             Bytes b = grey_png();
             Bytes bad = chunk("tEXt", {});
             bad[3] = 200;
             b.insert(b.begin() + 33, bad.begin(), bad.end());
             return b;
         },
         64},
        {"unknown critical chunk", [] { return grey_png({chunk("IDAx", {1, 2})}); }, 69},
        {"ancillary chunk with bad CRC is skipped",
         [] {
             Bytes c = chunk("iDOT", {1, 2, 3});
             c.back() ^= 1;
             return grey_png({c, chunk("tEXt", {'a', 0, 'b'})});
         },
         0},
        {"PLTE CRC after a skipped chunk",
         [] {
             Bytes plte = chunk("PLTE", {1, 2, 3, 4, 5, 6});
             plte.back() ^= 1;
             return make_png(2, 1, 8, 3, {0, 0, 1}, {chunk("tEXt", {'a', 0, 'b'}), plte});
         },
         57},
        {"IDAT CRC", [] { Bytes b = grey_png(); b[b.size() - 13] ^= 1; return b; }, 57},
        {"tRNS longer than the palette", [] { return palette_png({1, 2, 3, 4, 5, 6}, {0, 0, 0}); }, 38},
        {"PLTE of 771 bytes", [] { return palette_png(Bytes(771, 7), {}); }, 38},
        {"PLTE of 770 bytes", [] { return palette_png(Bytes(770, 7), {}); }, 0},
        {"second PLTE", [] { return make_png(2, 1, 8, 3, {0, 0, 1}, {chunk("PLTE", {1, 2, 3, 4, 5, 6}), chunk("PLTE", {1, 2, 3, 4, 5, 6})}); }, 101},
        {"1 bit: PLTE and tRNS longer than 2 entries",
         [] { return make_png(8, 1, 1, 3, {0, 0x55}, {chunk("PLTE", Bytes(12, 7)), chunk("tRNS", {0, 128, 64})}); },
         100},
        {"tRNS in RGBA", [] { return make_png(1, 1, 8, 6, {0, 1, 2, 3, 4}, {chunk("tRNS", {0, 1})}); }, 42},
        {"tRNS in grey with alpha", [] { return make_png(1, 1, 8, 4, {0, 1, 2}, {chunk("tRNS", {0, 1})}); }, 42},
        {"tRNS of 4 bytes in grey is ignored", [] { return grey_png({chunk("tRNS", {0, 1, 2, 3})}); }, 0},
        // A damaged tRNS fails the file, also where it would not count.
        {"tRNS CRC", [] { Bytes c = chunk("tRNS", {0, 10}); c.back() ^= 1; return grey_png({c}); }, 57},
        {"CRC of a second tRNS",
         [] {
             Bytes c = chunk("tRNS", {0, 20});
             c.back() ^= 1;
             return grey_png({chunk("tRNS", {0, 10}), c});
         },
         57},
        {"CRC of a tRNS after IDAT",
         [] {
             Bytes b = grey_png();
             Bytes c = chunk("tRNS", {0, 10});
             c.back() ^= 1;
             b.insert(b.end() - 12, c.begin(), c.end());
             return b;
         },
         57},
        {"no IDAT", [] { return header_only(4, 2, 8, 0); }, 53},
        {"zlib header check", [] { return with_idat({0x78, 0x9D, 3, 0}); }, 24},
        {"zlib method 7", [] { return with_idat({0x77, 0x85, 3, 0}); }, 25},
        {"zlib window 2^16", [] { Bytes z = {0x88, 0}; z[1] = static_cast<unsigned char>(31 - (0x88 * 256) % 31); return with_idat(z); }, 25},
        {"zlib preset dictionary", [] { return with_idat({0x78, 0xBB, 0, 0, 0, 1, 3, 0}); }, 26},
        {"truncated stream", [] { Bytes z = zlib_compress(kGrey4x2); z.resize(z.size() - 7); return with_idat(z); }, 95},
        {"corrupt stream", [] { return with_idat({0x78, 0x9C, 0xFF, 0xFF, 0xFF, 0, 0, 0, 1}); }, 95},
        {"wrong Adler-32", [] { Bytes z = zlib_compress(kGrey4x2); z.back() ^= 1; return with_idat(z); }, 58},
        // The Adler-32 is the four bytes right after the stream; what
        // follows them is read past, as libpng does.
        {"bytes after the Adler-32", [] { Bytes z = zlib_compress(kGrey4x2); z.push_back(0); return with_idat(z); }, 0},
        {"wrong Adler-32, bytes after",
         [] {
             Bytes z = zlib_compress(kGrey4x2);
             z.back() ^= 1;
             z.insert(z.end(), {1, 2, 3, 4});
             return with_idat(z);
         },
         58},
        {"Adler-32 cut short", [] { Bytes z = zlib_compress(kGrey4x2); z.resize(z.size() - 1); return with_idat(z); }, 58},
        {"one byte too many", [] { Bytes f = kGrey4x2; f.push_back(0); return with_idat(zlib_compress(f)); }, 91},
        {"one byte too few", [] { Bytes f = kGrey4x2; f.pop_back(); return with_idat(zlib_compress(f)); }, 91},
        {"filter type 5", [] { Bytes f = kGrey4x2; f[5] = 5; return with_idat(zlib_compress(f)); }, 36},
        {"animation", [] { return grey_png({chunk("acTL", {0, 0, 0, 2, 0, 0, 0, 0})}); }, 96},
        {"bytes after IEND are ignored", [] { Bytes b = grey_png(); b.insert(b.end(), {1, 2, 3}); return b; }, 0},
    };
    for (const ErrorCase& c : cases) {
        Bytes pixels;
        unsigned w, h;
        EXPECT_EQ(decode_rgba(c.make(), &pixels, &w, &h), c.expected) << c.name;
    }
}

TEST(CodecDecode, LayoutOtherThanRgbOrRgba8) {
    lodepng::State state;
    state.info_raw.colortype = LCT_GREY_ALPHA;
    state.info_raw.bitdepth = 16;
    Bytes pixels;
    unsigned w, h;
    EXPECT_EQ(lodepng::decode(pixels, w, h, state, grey_png()), 56u);
    EXPECT_EQ(state.error, 56u);
}

TEST(CodecDecode, PalettesAndKeys) {
    Bytes pixels;
    unsigned w, h;
    // tRNS ignored: no key.
    lodepng::State state;
    ASSERT_EQ(lodepng::decode(pixels, w, h, state, grey_png({chunk("tRNS", {0, 1, 2, 3})})), 0u);
    EXPECT_EQ(state.info_png.color.key_defined, 0u);
    // 770 bytes of PLTE are 256 entries.
    ASSERT_EQ(lodepng::decode(pixels, w, h, state, palette_png(Bytes(770, 7), {})), 0u);
    EXPECT_EQ(state.info_png.color.palettesize, 256u);
    // A later decode starts from fresh PNG facts.
    ASSERT_EQ(lodepng::decode(pixels, w, h, state, grey_png()), 0u);
    EXPECT_EQ(state.info_png.color.palettesize, 0u);
}

// A palette index without an entry has no colour: such an image does not
// decode to RGBA (46 at 8 bits, 47 below), while its own layout, indices as
// they are, still decodes.
TEST(CodecDecode, IndicesPastThePalette) {
    const Bytes two = {1, 2, 3, 4, 5, 6};  // two entries
    struct Case {
        const char* name;
        Bytes png;
        unsigned expected;
    } cases[] = {
        {"8 bits, last entry", make_png(2, 1, 8, 3, {0, 0, 1}, {chunk("PLTE", two)}), 0},
        {"8 bits, one past", make_png(2, 1, 8, 3, {0, 0, 2}, {chunk("PLTE", two)}), 46},
        {"8 bits, no PLTE", make_png(1, 1, 8, 3, {0, 0}), 46},
        {"4 bits, last entry", make_png(3, 1, 4, 3, {0, 0x10, 0x00}, {chunk("PLTE", two)}), 0},
        // the padding bits of a row are no pixel
        {"4 bits, padding past", make_png(3, 1, 4, 3, {0, 0x10, 0x0f}, {chunk("PLTE", two)}), 0},
        {"4 bits, one past", make_png(3, 1, 4, 3, {0, 0x10, 0x20}, {chunk("PLTE", two)}), 47},
        {"1 bit, one entry", make_png(8, 1, 1, 3, {0, 0x01}, {chunk("PLTE", {9, 9, 9})}), 47},
        {"2 bits, interlaced, one past",
         make_png(1, 1, 2, 3, {0, 0x80}, {chunk("PLTE", two)}, 1), 47},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pixels;
        unsigned w, h;
        EXPECT_EQ(decode_rgba(c.png, &pixels, &w, &h), c.expected);
        lodepng::State own;
        own.decoder.color_convert = 0;
        pixels.clear();
        EXPECT_EQ(lodepng::decode(pixels, w, h, own, c.png), 0u);
    }
}

// A PNG of one IDAT with chunks on either side of it.
Bytes around_idat(const Bytes& ihdr, const Bytes& filtered, const std::vector<Bytes>& before,
                  const std::vector<Bytes>& after) {
    std::vector<Bytes> chunks = {chunk("IHDR", ihdr)};
    chunks.insert(chunks.end(), before.begin(), before.end());
    chunks.push_back(chunk("IDAT", zlib_compress(filtered)));
    chunks.insert(chunks.end(), after.begin(), after.end());
    chunks.push_back(chunk("IEND", {}));
    return png_from_chunks(chunks);
}

// tRNS where libpng does not read it (after IDAT, a second one), or with a
// key beyond the bit depth, which libpng compares by the depth's bits: the
// decoder sees the pixels libpng sees. `transparent` is libpng's count of
// clear pixels, so that no case passes by an image both readers get wrong.
TEST(CodecDecode, TrnsAsLibpngReadsIt) {
    const Bytes grey = ihdr_data(4, 2, 8, 0);  // kGrey4x2: 10 20 30 40 / 50 60 70 80
    const Bytes rgb = {0, 1, 2, 3, 4, 5, 6};   // 2 x 1: (1, 2, 3), (4, 5, 6)
    const Bytes two = chunk("PLTE", {1, 2, 3, 4, 5, 6});
    const Bytes indices = {0, 0, 1};  // 2 x 1 palette: entries 0 and 1
    struct Case {
        const char* name;
        Bytes png;
        size_t transparent;
    } cases[] = {
        {"grey, tRNS after IDAT", around_idat(grey, kGrey4x2, {}, {chunk("tRNS", {0, 10})}), 0},
        {"grey, second tRNS", around_idat(grey, kGrey4x2, {chunk("tRNS", {0, 10}), chunk("tRNS", {0, 20})}, {}), 1},
        {"grey, key 256 + 10 in 8 bits", around_idat(grey, kGrey4x2, {chunk("tRNS", {1, 10})}, {}), 1},
        {"grey 2 bits, key 5", make_png(4, 1, 2, 0, {0, 0x1B}, {chunk("tRNS", {0, 5})}), 1},
        {"RGB, key above 8 bits", make_png(2, 1, 8, 2, rgb, {chunk("tRNS", {1, 1, 2, 2, 3, 3})}), 1},
        {"palette, tRNS after IDAT", around_idat(ihdr_data(2, 1, 8, 3), indices, {two}, {chunk("tRNS", {0})}), 0},
        {"palette, second tRNS",
         around_idat(ihdr_data(2, 1, 8, 3), indices, {two, chunk("tRNS", {0}), chunk("tRNS", {255, 0})}, {}), 1},
        // A tRNS that libpng skips (a wrong length, no alpha value) does not
        // keep a later one from counting.
        {"grey, 4-byte tRNS, then one",
         around_idat(grey, kGrey4x2, {chunk("tRNS", {0, 10, 0, 20}), chunk("tRNS", {0, 20})}, {}), 1},
        {"palette, empty tRNS, then one",
         around_idat(ihdr_data(2, 1, 8, 3), indices, {two, chunk("tRNS", {}), chunk("tRNS", {255, 0})}, {}), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reference ref = libpng_read(c.png);
        ASSERT_TRUE(ref.ok) << ref.error;
        size_t clear = 0;
        for (size_t i = 3; i < ref.rgba.size(); i += 4) clear += ref.rgba[i] == 0;
        EXPECT_EQ(clear, c.transparent);
        Bytes pixels;
        unsigned w, h;
        ASSERT_EQ(decode_rgba(c.png, &pixels, &w, &h), 0u);
        EXPECT_EQ(pixels, ref.rgba);
    }
}

// PLTE where libpng does not read it (after IDAT), a palette longer than
// its bit depth, and bytes after the zlib stream (libpng reads past them):
// the decoder sees the pixels libpng sees.
TEST(CodecDecode, PalettesAndStreamEndsAsLibpngReadsThem) {
    const Bytes ihdr = ihdr_data(2, 1, 8, 3);
    const Bytes indices = {0, 0, 1};
    const Bytes red_green = chunk("PLTE", {255, 0, 0, 0, 255, 0});
    const Bytes blue_white = chunk("PLTE", {0, 0, 255, 255, 255, 255});
    const Bytes alphas = chunk("tRNS", {0, 128});
    const Bytes z = zlib_compress(indices);
    Bytes z_junk = z;
    z_junk.insert(z_junk.end(), {'j', 'u', 'n', 'k'});
    struct Case {
        const char* name;
        Bytes png;
    } cases[] = {
        {"the same PLTE again after IDAT", around_idat(ihdr, indices, {red_green, alphas}, {red_green})},
        {"a PLTE of other colours after IDAT", around_idat(ihdr, indices, {red_green, alphas}, {blue_white})},
        {"a PLTE of 771 bytes after IDAT", around_idat(ihdr, indices, {red_green}, {chunk("PLTE", Bytes(771, 9))})},
        {"1 bit, four entries, tRNS of two",
         make_png(8, 1, 1, 3, {0, 0x5A}, {chunk("PLTE", {0, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9}), alphas})},
        {"bytes after the Adler-32 in the same IDAT",
         png_from_chunks({chunk("IHDR", ihdr), red_green, alphas, chunk("IDAT", z_junk), chunk("IEND", {})})},
        {"an IDAT of stray bytes after the stream",
         png_from_chunks({chunk("IHDR", ihdr), red_green, alphas, chunk("IDAT", z), chunk("IDAT", {'j', 'u', 'n', 'k'}),
                          chunk("IEND", {})})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reference ref = libpng_read(c.png);
        ASSERT_TRUE(ref.ok) << ref.error;
        Bytes pixels;
        unsigned w, h;
        ASSERT_EQ(decode_rgba(c.png, &pixels, &w, &h), 0u);
        EXPECT_EQ(pixels, ref.rgba);
    }
}

// A palette longer than its bit depth with a tRNS longer than that too:
// libpng drops the tRNS, browsers apply it. Decoded to colours the file is
// refused (100); its own layout is given only where a rewrite, which cuts
// the tRNS after its last value below 255, keeps it longer than the bit
// depth. A second PLTE, which libpng refuses, is refused in both.
TEST(CodecDecode, PalettesViewersReadTwoWays) {
    const Bytes four = {0, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    const Bytes five = {0, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 9, 9, 9};
    struct Case {
        const char* name;
        Bytes png;
        unsigned own_layout;  // the error without the conversion
    } cases[] = {
        {"1 bit, tRNS of 3, last value 64", make_png(8, 1, 1, 3, {0, 0x55}, {chunk("PLTE", four), chunk("tRNS", {0, 128, 64})}), 0},
        {"1 bit, tRNS of 3, last value 255", make_png(8, 1, 1, 3, {0, 0x55}, {chunk("PLTE", four), chunk("tRNS", {0, 128, 255})}), 100},
        {"2 bits, tRNS of 5", make_png(4, 1, 2, 3, {0, 0x1B}, {chunk("PLTE", five), chunk("tRNS", {0, 128, 64, 32, 16})}), 0},
        {"second PLTE", make_png(2, 1, 8, 3, {0, 0, 1}, {chunk("PLTE", four), chunk("PLTE", four)}), 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes pixels;
        unsigned w, h;
        const unsigned expected = c.own_layout == 101 ? 101 : 100;
        EXPECT_EQ(decode_rgba(c.png, &pixels, &w, &h), expected);
        lodepng::State own;
        own.decoder.color_convert = 0;
        EXPECT_EQ(lodepng::decode(pixels, w, h, own, c.png), c.own_layout);
    }
}

TEST(CodecDecode, InterlacedOnePixel) {
    Bytes pixels;
    unsigned w, h;
    ASSERT_EQ(decode_rgba(make_png(1, 1, 8, 2, {0, 9, 8, 7}, {}, 1), &pixels, &w, &h), 0u);
    EXPECT_EQ(pixels, (Bytes{9, 8, 7, 255}));
}

// A child process with little address space decodes the file; the decode
// must end with `expected` rather than fail to allocate.
void expect_bounded_decode(const Bytes& png, unsigned expected) {
    ASSERT_FALSE(png.empty());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit limit = {256u << 20, 256u << 20};
        setrlimit(RLIMIT_AS, &limit);
        Bytes pixels;
        unsigned w, h;
        _exit(static_cast<int>(decode_rgba(png, &pixels, &w, &h)));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(static_cast<unsigned>(WEXITSTATUS(status)), expected);
}

// A zlib stream of `mib` MiB of zeros (a few KiB per MiB).
Bytes zeros_stream(unsigned mib) {
    z_stream s;
    memset(&s, 0, sizeof s);
    deflateInit(&s, 1);
    const Bytes zeros(1 << 20, 0);
    Bytes out(mib * 8192 + 4096);
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    int ret = Z_OK;
    for (unsigned i = 0; i < mib; ++i) {
        s.next_in = const_cast<unsigned char*>(zeros.data());
        s.avail_in = static_cast<uInt>(zeros.size());
        ret = deflate(&s, i + 1 == mib ? Z_FINISH : Z_NO_FLUSH);
    }
    EXPECT_EQ(ret, Z_STREAM_END);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

TEST(CodecDecode, SmallFilesAllocateLittle) {
    if (kSanitized) GTEST_SKIP() << "address-space limits do not mix with sanitizers";
    // A header announcing 2 GiB of image data with 1 MiB of stream.
    SCOPED_TRACE("huge header");
    expect_bounded_decode(read_file(std::string(VARPI_TEST_DATA) + "/codec/huge-header.png"), 91);
    // A 16 x 16 image whose 1.4 MiB stream inflates to 320 MiB: the inflate
    // stops once the output passes the 272 bytes the image holds.
    SCOPED_TRACE("overlong stream");
    expect_bounded_decode(with_idat(zeros_stream(320), 16, 16), 91);
}

}  // namespace
