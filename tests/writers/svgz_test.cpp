// The SVGZ code unit by unit: base64 both ways (RFC 4648 vectors), the SVG
// text, the payload finders, the bounded gzip reading (zlib as reference),
// the joining of colour and mask, and the writers' settings that only show
// inside the process (the quality written back into the options).
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/sjpeg/sjpeg.h"
#include "libs/data/lodepng/lodepng.h"
#include "tests/codec/test_support.h"
#include "tests/writers/codec_stored_png.h"
#include "tests/writers/libjpeg_reference.h"
#include "writers/jpeg.h"
#include "writers/svgz.h"
#include "writers/svgz_reader.h"

namespace {

// Gives each test a fresh temporary directory, which is removed with its contents afterwards;
// SetUp fails the test when no directory could be made.
class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = codec_test::make_temp_dir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { codec_test::remove_tree(dir_); }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string dir_;
};


// Writes the bytes unchanged in binary mode and replaces any existing file; write errors are not
// checked.
void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Existence is judged by opening the file for reading, so an unreadable file counts as absent.
bool exists(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
}

// One gzip member of `text` by zlib, at level 1 (quick for large inputs).
std::string gzip(const std::string& text) {
    z_stream z = {};
    // Window bits of 31 (15 plus 16) make zlib write a gzip header and trailer instead of a zlib
    // wrapper.
    EXPECT_EQ(deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // The buffer is sized from deflateBound plus slack, so one Z_FINISH call can finish the whole
    // stream.
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string b64(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

TEST(Base64, EncodesTheRfcVectors) {
    const char* cases[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},   {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"abc", "YWJj"},
                              {"ab", "YWI="}};
    for (const auto& c : cases) EXPECT_EQ(b64(c[0]), c[1]) << c[0];
    // These bytes give the groups 62, 63, 62, 63, the two non-alphanumeric characters of the
    // alphabet.
    EXPECT_EQ(b64(std::string("\xFB\xFF\xBF", 3)), "+/+/");
}

// Decoding stops at the first byte outside the alphabet, whether '=', a space or a quote. A
// trailing group of two or three characters yields one or two bytes, and a lone character like "Z"
// yields none.
TEST(Base64, DecodesUpToTheFirstOtherCharacter) {
    const char* cases[][2] = {
        {"YWJj", "abc"},         {"YWI=", "ab"},   {"YWJj=ZZZZ", "abc"}, {"Zm9vYmFy", "foobar"}, {"Zm9vYg==", "foob"},
        {"Zm8", "fo"},           {"Zg", "f"},      {"Z", ""},            {"", ""},               {"YW Jj", "a"},
        {"YWJj'YWJj", "abc"},    {"+/+/", "\xFB\xFF\xBF"},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c[0]), c[1]) << c[0];
}

TEST(SvgzText, OneByOneImage) {
    // The mask payload comes first, inside <defs>, and the colour payload second; both images
    // repeat the width and height of the svg element.
    EXPECT_EQ(svgz_text(1, 1, "MASK", "RGB"),
              "<svg width='1' height='1' xmlns='http://www.w3.org/2000/svg' "
              "xmlns:xlink='http://www.w3.org/1999/xlink'><defs><mask id='alpha'><image "
              "xlink:href='data:image/jpeg;base64,MASK' width='1' height='1'></image></mask></defs><image "
              "mask='url(#alpha)' xlink:href='data:image/jpeg;base64,RGB' width='1' height='1'></image></svg>");
}

TEST(SvgzForm, FindsThePartsOfTheWritersText) {
    const std::string svg = svgz_text(640, 480, "bWFzaw==", "cmdi");
    svgz_parts parts;
    size_t departs = 0;
    ASSERT_TRUE(svgz_form_parts(svg, &parts, &departs));
    EXPECT_EQ(parts.width, 640u);
    EXPECT_EQ(parts.height, 480u);
    EXPECT_EQ(parts.mask, "bWFzaw==");
    EXPECT_EQ(parts.colour, "cmdi");
    // The parts point into svg itself rather than holding copies; on success departs equals the
    // whole text's size.
    EXPECT_EQ(parts.mask.data(), svg.data() + svg.find("bWFzaw=="));  // in place
    EXPECT_EQ(departs, svg.size());
}

// Any other text fails, and says from which byte on it is not the format.
TEST(SvgzForm, RefusesEveryOtherText) {
    const std::string good = svgz_text(65, 7, "bWFzaw==", "cmdi");
    const size_t defs = good.find("<defs>");
    // colour_width is the last "65'" in the text, the colour image's width attribute; mask_height
    // is the mask image's height.
    const size_t colour_width = good.rfind("65'");
    const size_t mask_height = good.find("7'></image></mask>");
    // Each case gives the offset where the text stops matching the format. Texts that are cut or
    // extended point at their first missing or extra byte. The number checks point at the first
    // digit, offset 12 after "<svg width='", and double quotes point at 11, the quote itself. A
    // payload whose length is no multiple of 4 points at its start. An extra element points one
    // past its '<', where the letter differs.
    const struct {
        const char* what;
        std::string svg;
        size_t departs;
    } cases[] = {
        {"empty text", "", 0},
        {"one byte more", good + " ", good.size()},
        {"a NUL byte at the end", good + std::string(1, '\0'), good.size()},
        {"cut short", good.substr(0, good.size() - 1), good.size() - 1},
        {"double quotes", "<svg width=\"65\"", 11},
        {"a leading zero", "<svg width='065'", 12},
        {"a width of 0", "<svg width='0'", 12},
        {"six digits", "<svg width='100000'", 12},
        {"another width in the colour image", std::string(good).replace(colour_width, 2, "66"), colour_width},
        {"another height in the mask", std::string(good).replace(mask_height, 1, "8"), mask_height},
        {"a payload with a line break", svgz_text(65, 7, "bWFz\naw==", "cmdi"), good.find("bWFz") + 4},
        {"a payload of 7 characters", svgz_text(65, 7, "bWFzaw=", "cmdi"), good.find("bWFz")},
        {"padding inside a payload", svgz_text(65, 7, "bWFzaw==bWFz", "cmdi"), good.find("bWFz") + 8},
        {"an attribute more", svgz_text(65, 7, "bWFzaw==", "cmdi' href='data:image/jpeg;base64,cmdi"),
         good.rfind("cmdi") + 6},
        {"an element more", good.substr(0, defs) + "<rect/>" + good.substr(defs), defs + 1},
    };
    for (const auto& c : cases) {
        svgz_parts parts;
        size_t departs = 0;
        EXPECT_FALSE(svgz_form_parts(c.svg, &parts, &departs)) << c.what;
        EXPECT_EQ(departs, c.departs) << c.what;
    }
}

using GzipText = TempDir;

TEST_F(GzipText, ReadsAWholeStreamInChunks) {
    std::string text;
    // About 480 KB of text, far larger than one buffer of output at a time is likely to be.
    for (int i = 0; i < 50000; ++i) text += std::to_string(i * 7919) + ",";
    write_file(path("a.svgz"), gzip(text));
    std::string got;
    EXPECT_TRUE(read_gzip_text(platform::path_place(path("a.svgz")), svgz_max_text, &got));
    EXPECT_EQ(got, text);
}

TEST_F(GzipText, StopsAtTheCap) {
    // Members of 1 MiB of zeros, repeated: 20 MiB decompressed from a few
    // kilobytes, against a cap of 4 MiB (the reader's own cap is checked end
    // to end). Reading stops once the text would pass the cap.
    const uint64_t cap = 4u << 20;
    // Each member inflates to exactly 1 MiB, so n members give n MiB and four of them reach the 4
    // MiB cap exactly.
    const std::string member = gzip(std::string(1u << 20, '\0'));
    std::string bomb;
    for (int i = 0; i < 20; ++i) bomb += member;
    write_file(path("bomb.svgz"), bomb);
    std::string got;
    EXPECT_FALSE(read_gzip_text(platform::path_place(path("bomb.svgz")), cap, &got));
    // On failure the output is empty, and its capacity of at most twice the cap shows the reader
    // did not grow its buffer far past the cap.
    EXPECT_TRUE(got.empty());
    EXPECT_LE(got.capacity(), cap * 2);
    // Up to the cap the same members read completely.
    write_file(path("four.svgz"), member + member + member + member);
    EXPECT_TRUE(read_gzip_text(platform::path_place(path("four.svgz")), cap, &got));
    // A text of exactly cap bytes is accepted, so the cap is inclusive.
    EXPECT_EQ(got.size(), cap);
}

TEST_F(GzipText, RefusesCorruptAndTruncatedStreams) {
    const std::string text(100000, 'x');
    const std::string good = gzip(text);
    std::string bad_crc = good;
    // The gzip trailer ends with a 4-byte CRC-32 and a 4-byte length, so size - 6 is the CRC's
    // third byte; flipping it keeps the deflate data intact but breaks the check.
    bad_crc[bad_crc.size() - 6] ^= 0x55;
    struct gzip_case {
        const char* what;
        std::string bytes;
    };
    const gzip_case cases[] = {
        {"CRC mismatch", bad_crc},
        {"cut inside the stream", good.substr(0, good.size() / 2)},
        {"cut inside the trailer", good.substr(0, good.size() - 3)},
    };
    for (const gzip_case& c : cases) {
        write_file(path("c.svgz"), c.bytes);
        std::string got;
        EXPECT_FALSE(read_gzip_text(platform::path_place(path("c.svgz")), svgz_max_text, &got)) << c.what;
    }
    std::string got;
    // A missing file is refused the same way as a bad stream.
    EXPECT_FALSE(read_gzip_text(platform::path_place(path("missing.svgz")), svgz_max_text, &got));
}

// SVG texts of the format with JPEGs made by libjpeg.
std::string jpeg_of(int w, int h, int components) {
    // Apart from the component count, the defaults apply: quality 90, 1 x 1 sampling, baseline.
    reference_jpeg_settings s;
    s.components = components;
    return reference_encode(smooth_picture(w, h, components), w, h, s);
}

// The reader's PNG of an SVG text, read back by libpng as RGBA.
codec_test::Reference read_back(const std::string& svg) {
    std::vector<unsigned char> png;
    EXPECT_TRUE(svgz_to_png(svg, &png));
    return codec_test::libpng_read(png);
}

TEST(SvgzToPng, JoinsColourAndMask) {
    const std::string colour = jpeg_of(20, 12, 3), mask = jpeg_of(20, 12, 1);
    const codec_test::Reference got = read_back(svgz_text(20, 12, b64(mask), b64(colour)));
    ASSERT_TRUE(got.ok) << got.error;
    ASSERT_EQ(got.w, 20u);
    ASSERT_EQ(got.h, 12u);
    // PNG colour type 6 is RGBA, here with 8 bits per channel.
    EXPECT_EQ(got.colortype, 6u);
    EXPECT_EQ(got.bitdepth, 8u);
    std::vector<unsigned char> rgb, grey;
    int rw, rh, rc;
    ASSERT_TRUE(reference_decode(colour, &rgb, &rw, &rh, &rc));
    ASSERT_TRUE(reference_decode(mask, &grey, &rw, &rh, &rc));
    // The reader's decoding may differ from libjpeg's slow integer decoding by a few levels: up to
    // 3 is allowed for colour and 2 for the mask.
    for (size_t i = 0; i < 20 * 12; ++i) {
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got.rgba[i * 4 + c], rgb[i * 3 + c], 3) << i;
        EXPECT_NEAR(got.rgba[i * 4 + 3], grey[i], 2) << i;
    }
    // A grey colour image gives R = G = B.
    const codec_test::Reference grey_image = read_back(svgz_text(20, 12, b64(mask), b64(mask)));
    ASSERT_TRUE(grey_image.ok) << grey_image.error;
    for (size_t i = 0; i < 20 * 12; ++i) {
        EXPECT_EQ(grey_image.rgba[i * 4], grey_image.rgba[i * 4 + 1]);
        EXPECT_EQ(grey_image.rgba[i * 4], grey_image.rgba[i * 4 + 2]);
        EXPECT_EQ(grey_image.rgba[i * 4], grey_image.rgba[i * 4 + 3]);
    }
}

// The reader's PNG is, byte for byte, the file the codec's encoder makes of
// the same pixels as 8-bit RGBA with filter type 0 and stored blocks: one
// block, several, rows that cross a block's end, a row longer than a block,
// rows that fill one and two blocks exactly (17 x 3855 = 65535 bytes).
TEST(SvgzToPng, IsTheCodecsFileOfThePixels) {
    // Rows are 4w + 1 bytes: 16384 x 2 gives 65537-byte rows, longer than one stored block of at
    // most 65535. 3 x 7000 gives 13-byte rows that cross block ends. 4 x 3855 and 4 x 7710 fill
    // one and two blocks exactly.
    const int sizes[][2] = {{1, 1}, {20, 12}, {200, 100}, {16384, 2}, {3, 7000}, {4, 3855}, {4, 7710}};
    for (const auto& size : sizes) {
        const int w = size[0], h = size[1];
        std::vector<unsigned char> png;
        ASSERT_TRUE(svgz_to_png(svgz_text(w, h, b64(jpeg_of(w, h, 1)), b64(jpeg_of(w, h, 3))), &png)) << w;
        const codec_test::Reference got = codec_test::libpng_read(png);
        ASSERT_TRUE(got.ok) << got.error;
        std::vector<unsigned char> codec;
        // A return of 0 is taken as success.
        ASSERT_EQ(svgz_test::codec_stored_rgba_png(got.rgba, got.w, got.h, &codec), 0u);
        // Comparing the whole byte vectors checks headers, chunk layout, block splits and CRCs at
        // once.
        EXPECT_TRUE(png == codec) << w << " x " << h;
    }
}

// The SVG texts of tests/data/writers (made by cjpeg: a 4:2:0 YCbCr colour
// image with a JFIF marker, and a grey one, each with a grey mask) give
// the PNGs they have always given, byte for byte: here by their CRC-32s.
TEST(SvgzToPng, KeepsTheBytesOfYcbcrAndGreyImages) {
    const struct {
        const char* name;
        size_t size;
        uint32_t crc;
    } cases[] = {{"colour.svg", 558, 0x1d90e24fu}, {"grey.svg", 558, 0x8b5a0002u}};
    for (const auto& c : cases) {
        std::ifstream f(std::string(VARPI_TEST_DATA) + "/writers/" + c.name, std::ios::binary);
        ASSERT_TRUE(f) << c.name;
        const std::string svg((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::vector<unsigned char> png;
        ASSERT_TRUE(svgz_to_png(svg, &png)) << c.name;
        EXPECT_EQ(png.size(), c.size) << c.name;
        // zlib's crc32, started from 0.
        EXPECT_EQ(crc32(0L, png.data(), static_cast<uInt>(png.size())), c.crc) << c.name;
    }
}

TEST(SvgzToPng, RefusesWhatWouldLoseOrMisplaceTheImage) {
    const std::string colour = jpeg_of(20, 12, 3), mask = jpeg_of(20, 12, 1);
    struct reader_case {
        const char* what;
        std::string svg;
    };
    // Every case must fail: a truncated JPEG, an absent payload, a mask wider, narrower, taller,
    // shorter or in colour, or an SVG whose stated size differs from both images.
    const reader_case cases[] = {
        {"colour JPEG that does not decode", svgz_text(20, 12, b64(mask), b64(colour.substr(0, 100)))},
        {"colour payload missing", "<svg><defs><mask id='alpha'><image xlink:href='data:image/jpeg;base64," +
                                       b64(mask) + "'></image></mask></defs></svg>"},
        {"mask payload missing",
         "<svg><image mask='url(#alpha)' xlink:href='data:image/jpeg;base64," + b64(colour) + "'></image></svg>"},
        {"mask that does not decode", svgz_text(20, 12, b64(mask.substr(0, 60)), b64(colour))},
        {"mask narrower than the image", svgz_text(20, 12, b64(jpeg_of(19, 12, 1)), b64(colour))},
        {"mask shorter than the image", svgz_text(20, 12, b64(jpeg_of(20, 11, 1)), b64(colour))},
        {"mask larger than the image", svgz_text(20, 12, b64(jpeg_of(40, 24, 1)), b64(colour))},
        {"mask in colour", svgz_text(20, 12, b64(colour), b64(colour))},
        {"images of another size than the text gives", svgz_text(21, 12, b64(mask), b64(colour))},
        {"empty text", ""},
    };
    for (const reader_case& c : cases) {
        // png starts with 7 bytes, so the check below shows that the reader clears the output on
        // failure.
        std::vector<unsigned char> png(7);
        EXPECT_FALSE(svgz_to_png(c.svg, &png)) << c.what;
        EXPECT_TRUE(png.empty()) << c.what;
    }
}

// The reader's two decoders hold over 1 MiB of lookup tables; on a worker
// thread with a small stack they must not live on the stack.
using SvgzReader = TempDir;

// Carries the paths into the thread and the result back out; read is only looked at after
// pthread_join.
struct reader_job {
    std::string in, out;
    bool read;
};

void* run_reader(void* arg) {
    reader_job* job = static_cast<reader_job*>(arg);
    job->read = read_svgz(platform::path_place(job->in), platform::path_place(job->out));
    return nullptr;
}

TEST_F(SvgzReader, RunsOnASmallStack) {
    const std::string colour = jpeg_of(20, 12, 3), mask = jpeg_of(20, 12, 1);
    write_file(path("a.svgz"), gzip(svgz_text(20, 12, b64(mask), b64(colour))));
    reader_job job{path("a.svgz"), path("a-svgz.png"), false};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // A 512 KiB stack, well below the tables' size, so tables kept on the stack would not fit.
    pthread_attr_setstacksize(&attr, 512 * 1024);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, run_reader, &job), 0);
    // Joining before job.read is checked makes the thread's write visible here.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(job.read);
    EXPECT_TRUE(exists(path("a-svgz.png")));
}

TEST_F(SvgzReader, ReportsAFileItCannotReadAndWritesNothing) {
    const std::string colour = jpeg_of(20, 12, 3);
    // A 10 x 6 mask against a 20 x 12 image: the file is sound gzip and SVG but is refused by the
    // reader.
    write_file(path("a.svgz"), gzip(svgz_text(20, 12, b64(jpeg_of(10, 6, 1)), b64(colour))));
    EXPECT_FALSE(read_svgz(platform::path_place(path("a.svgz")), platform::path_place(path("a-svgz.png"))));
    EXPECT_FALSE(exists(path("a-svgz.png")));
    EXPECT_FALSE(read_svgz(platform::path_place(path("missing.svgz")), platform::path_place(path("missing-svgz.png"))));
}

// A sound file whose PNG cannot be written (a folder stands at its name) is
// not reported as read.
TEST_F(SvgzReader, ReportsAPngItCouldNotWrite) {
    const std::string colour = jpeg_of(20, 12, 3), mask = jpeg_of(20, 12, 1);
    write_file(path("a.svgz"), gzip(svgz_text(20, 12, b64(mask), b64(colour))));
    // A directory at the PNG's path makes writing the file fail.
    ASSERT_EQ(mkdir(path("a-svgz.png").c_str(), 0755), 0);
    EXPECT_FALSE(read_svgz(platform::path_place(path("a.svgz")), platform::path_place(path("a-svgz.png"))));
}

// The writers write the quality they used back into the options.
file_flags writer_flags() {
    file_flags f;
    // Zeroing first leaves every field not set below at 0.
    std::memset(&f, 0, sizeof f);
    f.rgb[0] = f.rgb[1] = f.rgb[2] = 255;
    f.force = 1;
    f.has_alpha = 1;
    return f;
}

std::vector<unsigned char> rgba_picture(int w, int h) {
    const std::vector<unsigned char> rgb = smooth_picture(w, h, 3);
    std::vector<unsigned char> rgba;
    for (int i = 0; i < w * h; ++i) {
        rgba.insert(rgba.end(), &rgb[i * 3], &rgb[i * 3] + 3);
        // Alpha is i * 7 truncated to a byte, so it cycles across the picture, for example i = 37
        // gives 259, stored as 3.
        rgba.push_back(static_cast<unsigned char>(i * 7));
    }
    return rgba;
}

using WriterQuality = TempDir;

TEST_F(WriterQuality, IsWrittenBackIntoTheOptions) {
    // Pairs of requested and reported quality: 1, 61 and 62 all come back as 60, and 63, 85 and
    // 100 come back 2 lower.
    const int cases[][2] = {{1, 60}, {61, 60}, {62, 60}, {63, 61}, {85, 83}, {100, 98}};
    for (const auto& c : cases) {
        file_flags f = writer_flags();
        f.jpeg = static_cast<uint8_t>(c[0]);
        std::vector<unsigned char> rgba = rgba_picture(16, 16);
        write_jpeg(platform::path_place(path("a.jpg")), rgba, 16, 16, 1000000, &f);
        EXPECT_EQ(f.jpeg, c[1]) << c[0];
        EXPECT_TRUE(rgba.empty());
        f.svgz = static_cast<uint8_t>(c[0]);
        // write_jpeg left rgba empty, so the picture is built again for write_svgz.
        rgba = rgba_picture(16, 16);
        write_svgz(platform::path_place(path("a.svgz")), rgba, 16, 16, 1000000, &f);
        EXPECT_EQ(f.svgz, c[1]) << c[0];
        EXPECT_TRUE(rgba.empty());
    }
}

TEST(SjpegLayer, RefusesWhatJpegCannotHold) {
    const unsigned char pixel[3] = {1, 2, 3};
    std::string out = "old";
    sjpeg::EncoderParam p;
    p.SetQuality(80);
    // A width of 0 is refused, and the old output is replaced with an empty string.
    EXPECT_FALSE(sjpeg::Encode(pixel, 0, 1, 3, p, &out));
    EXPECT_TRUE(out.empty());
    // A stride of 2 bytes is shorter than one 3-byte pixel.
    EXPECT_FALSE(sjpeg::Encode(pixel, 1, 1, 2, p, &out));
    EXPECT_FALSE(sjpeg::Encode(nullptr, 1, 1, 3, p, &out));
    // 65536 exceeds the 16-bit width field of a JPEG frame header, even with a matching stride.
    EXPECT_FALSE(sjpeg::Encode(pixel, 65536, 1, 3 * 65536, p, &out));
    // The same pixel and parameters succeed at 1 x 1 with a full stride.
    EXPECT_TRUE(sjpeg::Encode(pixel, 1, 1, 3, p, &out));
    EXPECT_FALSE(out.empty());
}

}  // namespace
