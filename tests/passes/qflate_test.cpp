// The quick re-deflate passes ("-qflate=1": qflate_pass; "-qflate=2":
// qflate_pass, then recode_idat), as qflate_file runs them on real files in
// a temporary folder, and recode_idat alone on a file's bytes.
//
// Test PNGs are built with zlib at several levels, often with the stream cut
// into many small IDAT chunks; results are read back with libpng, both as
// 8-bit RGBA and in the file's own sample layout, so that palette indices
// and 16-bit samples must survive exactly.
#include "passes/qflate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "app/options.h"
#include "platform/failure_reason.h"
#include "tests/codec/test_support.h"

namespace {

using codec_test::Bytes;
using codec_test::chunk;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Building PNGs

struct Header {
    unsigned w, h, depth, colortype, interlace;
};

unsigned channels(unsigned colortype) {
    switch (colortype) {
        case 2:
            return 3;
        case 4:
            return 2;
        case 6:
            return 4;
        default:
            return 1;
    }
}

// Lines of each Adam7 pass, or of the whole image: (width, height) pairs.
std::vector<std::pair<unsigned, unsigned>> line_groups(const Header& hd) {
    if (hd.interlace == 0) return {{hd.w, hd.h}};
    static const unsigned ix[7] = {0, 4, 0, 2, 0, 1, 0}, iy[7] = {0, 0, 4, 0, 2, 0, 1};
    static const unsigned dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    std::vector<std::pair<unsigned, unsigned>> groups;
    for (int i = 0; i < 7; ++i) {
        unsigned pw = (hd.w + dx[i] - ix[i] - 1) / dx[i], ph = (hd.h + dy[i] - iy[i] - 1) / dy[i];
        if (pw && ph) groups.push_back({pw, ph});
    }
    return groups;
}

size_t line_bytes(unsigned w, const Header& hd) {
    return (static_cast<size_t>(w) * channels(hd.colortype) * hd.depth + 7) / 8;
}

// Filtered image data of the header's exact size. Every filter byte 0-4 with
// any sample bytes is a valid image, so the data is simply made up: smooth
// ramps with a little noise (`noise` 0 gives identical lines), filter types
// varying from line to line.
Bytes filtered_data(const Header& hd, unsigned noise = 7) {
    Bytes out;
    uint32_t seed = 12345;
    unsigned line = 0;
    for (auto [pw, ph] : line_groups(hd)) {
        const size_t n = line_bytes(pw, hd);
        for (unsigned y = 0; y < ph; ++y, ++line) {
            out.push_back(static_cast<unsigned char>(noise ? line % 5 : 0));
            for (size_t x = 0; x < n; ++x) {
                seed = seed * 1103515245u + 12345u;
                const unsigned jitter = noise ? (seed >> 16) % noise : 0;
                out.push_back(static_cast<unsigned char>((noise ? x / 3 + line : x * 37) + jitter));
            }
        }
    }
    return out;
}

Bytes zlib_stream(const Bytes& raw, int level) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, raw.data(), static_cast<uLong>(raw.size()), level), Z_OK);
    out.resize(size);
    return out;
}

struct PngParts {
    Header hd;
    Bytes stream;               // the zlib stream, cut into IDAT chunks of `piece` bytes
    size_t piece = 0;           // 0: one IDAT chunk
    std::vector<Bytes> before;  // chunks between IHDR and the first IDAT
    std::vector<Bytes> after;   // chunks between the last IDAT and IEND
    bool iend = true;
    Bytes trailing;  // bytes after IEND
};

PngParts png_parts(const Header& hd, const Bytes& stream, size_t piece = 0, std::vector<Bytes> before = {},
                   std::vector<Bytes> after = {}) {
    PngParts p;
    p.hd = hd;
    p.stream = stream;
    p.piece = piece;
    p.before = std::move(before);
    p.after = std::move(after);
    return p;
}

Bytes build(const PngParts& p) {
    std::vector<Bytes> chunks = {
        chunk("IHDR", codec_test::ihdr_data(p.hd.w, p.hd.h, p.hd.depth, p.hd.colortype, p.hd.interlace))};
    chunks.insert(chunks.end(), p.before.begin(), p.before.end());
    const size_t piece = p.piece ? p.piece : p.stream.size();
    for (size_t at = 0; at < p.stream.size(); at += piece) {
        const size_t n = std::min(piece, p.stream.size() - at);
        chunks.push_back(chunk("IDAT", Bytes(p.stream.begin() + at, p.stream.begin() + at + n)));
    }
    chunks.insert(chunks.end(), p.after.begin(), p.after.end());
    if (p.iend) chunks.push_back(chunk("IEND", {}));
    Bytes png = codec_test::png_from_chunks(chunks);
    png.insert(png.end(), p.trailing.begin(), p.trailing.end());
    return png;
}

Bytes palette_chunk(unsigned entries) {
    Bytes d;
    for (unsigned i = 0; i < entries; ++i) {
        d.push_back(static_cast<unsigned char>(i * 7));
        d.push_back(static_cast<unsigned char>(255 - i));
        d.push_back(static_cast<unsigned char>(i * 91));
    }
    return chunk("PLTE", d);
}

Bytes text_chunk(size_t size) {
    Bytes d = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0};
    uint32_t seed = 99;
    while (d.size() < size) {
        seed = seed * 1103515245u + 12345u;
        d.push_back(static_cast<unsigned char>('a' + (seed >> 16) % 26));
    }
    return chunk("tEXt", d);
}

// A PNG in the chosen layout, its stream made by zlib at `level`.
struct Sample {
    const char* name;
    Header hd;
    std::vector<Bytes> before;
};

std::vector<Sample> samples() {
    return {
        {"grey1", {33, 17, 1, 0, 0}, {}},
        {"grey16", {40, 30, 16, 0, 0}, {}},
        {"palette4_trns", {31, 20, 4, 3, 0}, {palette_chunk(16), chunk("tRNS", {0, 80, 160, 255, 7})}},
        {"palette8", {64, 64, 8, 3, 0}, {palette_chunk(256)}},
        {"rgb8_adam7", {37, 29, 8, 2, 1}, {}},
        {"grey_alpha16_adam7", {9, 9, 16, 4, 1}, {}},
        {"rgba8", {100, 80, 8, 6, 0}, {}},
        {"rgb16_key", {20, 20, 16, 2, 0}, {chunk("tRNS", {0, 7, 1, 2, 0, 9})}},
    };
}

// The chunks of a PNG as (type, data), read independently of the code under
// test; `tail` receives what follows IEND.
struct Chunk {
    std::string type;
    Bytes data;
};

std::vector<Chunk> chunks_of(const Bytes& png, Bytes* tail = nullptr) {
    std::vector<Chunk> out;
    size_t pos = 8;
    while (png.size() - pos >= 12) {
        const uint64_t len =
            (uint64_t{png[pos]} << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
        if (len + 12 > png.size() - pos) break;
        out.push_back({std::string(png.begin() + pos + 4, png.begin() + pos + 8),
                       Bytes(png.begin() + pos + 8, png.begin() + pos + 8 + len)});
        pos += len + 12;
        if (out.back().type == "IEND") break;
    }
    if (tail) tail->assign(png.begin() + pos, png.end());
    return out;
}

size_t count_type(const std::vector<Chunk>& chunks, const std::string& type) {
    size_t n = 0;
    for (const Chunk& c : chunks) n += c.type == type;
    return n;
}

// Same picture in the same layout: equal header, PLTE, samples, and equal
// 8-bit RGBA (which brings in tRNS).
void expect_same_image(const Bytes& before, const Bytes& after, const std::string& what) {
    const codec_test::RawImage a = codec_test::libpng_read_raw(before);
    const codec_test::RawImage b = codec_test::libpng_read_raw(after);
    ASSERT_TRUE(a.ok) << what;
    ASSERT_TRUE(b.ok) << what << ": libpng rejects the result";
    EXPECT_EQ(a.w, b.w) << what;
    EXPECT_EQ(a.h, b.h) << what;
    EXPECT_EQ(a.bitdepth, b.bitdepth) << what;
    EXPECT_EQ(a.colortype, b.colortype) << what;
    EXPECT_EQ(a.interlace, b.interlace) << what;
    EXPECT_EQ(a.palette, b.palette) << what;
    EXPECT_TRUE(a.pixels == b.pixels) << what << ": samples differ";
    const codec_test::Reference ra = codec_test::libpng_read(before), rb = codec_test::libpng_read(after);
    ASSERT_TRUE(rb.ok) << what << ": " << rb.error;
    EXPECT_TRUE(ra.rgba == rb.rgba) << what << ": RGBA differs";
}

// ---------------------------------------------------------------------------
// Running the passes on files

class QflateTest : public ::testing::Test {
protected:
    void SetUp() override { dir_ = codec_test::make_temp_dir(); }
    void TearDown() override { codec_test::remove_tree(dir_); }

    std::string put(const std::string& name, const Bytes& data) {
        const std::string path = dir_ + "/" + name;
        codec_test::write_file(path, data);
        return path;
    }

    std::string dir_;
};

file_flags flags_for(uint8_t qflate) {
    file_flags f = make_file_flags(default_user_flags(1));
    f.qflate = qflate;
    return f;
}

// What the per-file driver runs for "-qflate=N".
void run_qflate(const std::string& path, uint8_t n) {
    file_flags flags = flags_for(n);
    qflate_file(platform::path_place(path), &flags);
}

// recode_idat alone: the smaller file it makes of `file`, or `file` itself
// when it makes none.
Bytes recoded(const Bytes& file, qflate_outcome* outcome = nullptr) {
    Bytes smaller;
    const qflate_outcome q = recode_idat(file, &smaller);
    if (outcome) *outcome = q;
    return smaller.empty() ? file : smaller;
}

// ---------------------------------------------------------------------------

TEST_F(QflateTest, PixelsSurviveAndFilesNeverGrow) {
    for (const Sample& s : samples()) {
        const Bytes filtered = filtered_data(s.hd);
        for (int level : {0, 1, 6, 9}) {
            for (size_t piece : {size_t{0}, size_t{64}}) {
                PngParts p = png_parts(s.hd, zlib_stream(filtered, level), piece, s.before);
                const Bytes original = build(p);
                for (uint8_t n : {1, 2}) {
                    const std::string what = std::string(s.name) + " level " + std::to_string(level) +
                                             " piece " + std::to_string(piece) +
                                             " -qflate=" + std::to_string(n);
                    const std::string path = put("a.png", original);
                    run_qflate(path, n);
                    const Bytes result = codec_test::read_file(path);
                    EXPECT_LE(result.size(), original.size()) << what;
                    expect_same_image(original, result, what);
                    if (n == 2 && piece != 0) {
                        EXPECT_LT(result.size(), original.size()) << what;
                    }
                }
            }
        }
    }
}

TEST_F(QflateTest, PngSuiteImagesKeepTheirPixels) {
    const std::vector<std::string> files = codec_test::pngsuite_files(false);
    ASSERT_FALSE(files.empty());
    std::vector<std::string> rewritten;
    for (const std::string& f : files) {
        const Bytes original = codec_test::read_file(f);
        // Also libpng refuses it: nothing to compare.
        if (!codec_test::libpng_read_raw(original).ok) continue;
        for (uint8_t n : {1, 2}) {
            const std::string name = codec_test::base_name(f) + " -qflate=" + std::to_string(n);
            const std::string path = put(std::to_string(n) + "-" + codec_test::base_name(f), original);
            run_qflate(path, n);
            const Bytes result = codec_test::read_file(path);
            EXPECT_LE(result.size(), original.size()) << name;
            expect_same_image(original, result, name);
            if (result != original) rewritten.push_back(path);
        }
    }
    // Every rewritten file also passes pngcheck.
    std::string report;
    EXPECT_TRUE(codec_test::pngcheck_all(rewritten, &report)) << report;
}

TEST_F(QflateTest, RecodeMergesIdatChunksAndDropsTrailingBytes) {
    const Header hd{90, 70, 8, 2, 0};
    const Bytes stream = zlib_stream(filtered_data(hd), 6);
    struct Case {
        size_t piece;
        size_t trailing;
    } cases[] = {{1, 0}, {37, 0}, {1000, 0}, {37, 100}, {0, 100}};
    for (const Case& c : cases) {
        const std::string what =
            "piece " + std::to_string(c.piece) + " trailing " + std::to_string(c.trailing);
        PngParts p = png_parts(hd, stream, c.piece, {text_chunk(40), chunk("sRGB", {0})},
                               {chunk("zzZz", {1, 2, 3}), text_chunk(30)});
        p.trailing.assign(c.trailing, 0xAB);
        const Bytes original = build(p);
        const Bytes result = recoded(original);
        EXPECT_LT(result.size(), original.size()) << what;
        expect_same_image(original, result, what);

        Bytes tail;
        const std::vector<Chunk> got = chunks_of(result, &tail);
        std::vector<std::string> types;
        for (const Chunk& ch : got) types.push_back(ch.type);
        EXPECT_EQ(types, (std::vector<std::string>{"IHDR", "tEXt", "sRGB", "IDAT", "zzZz", "tEXt", "IEND"}))
            << what;
        EXPECT_TRUE(tail.empty()) << what;
        // The other chunks are copied whole.
        const std::vector<Chunk> before = chunks_of(original);
        EXPECT_EQ(got[1].data, before[1].data) << what;
        EXPECT_EQ(got[4].data, before[before.size() - 3].data) << what;
    }
}

TEST_F(QflateTest, TrailingBytesGoEvenWhenTheStreamCannotShrink) {
    // A file recode_idat has already rewritten holds the best stream it can
    // make; with bytes after IEND added, the second run keeps that stream as
    // it is and only drops the bytes.
    const Header hd{64, 64, 8, 0, 0};
    const Bytes original = build(png_parts(hd, zlib_stream(filtered_data(hd), 1), 50));
    const Bytes once = recoded(original);
    ASSERT_LT(once.size(), original.size());

    Bytes with_tail = once;
    with_tail.insert(with_tail.end(), 20, 0x55);
    EXPECT_EQ(recoded(with_tail), once);
}

TEST_F(QflateTest, RecodeDropsBytesAfterTheAdler32) {
    // The Adler-32 follows the DEFLATE stream at once; what comes after it,
    // in the last IDAT or in an IDAT of its own, is no part of the image
    // (libpng reads past it) and goes. A wrong Adler-32 still fails.
    const Header hd{64, 64, 8, 0, 0};
    const Bytes stream = zlib_stream(filtered_data(hd), 9);
    Bytes junk_after = stream;
    junk_after.insert(junk_after.end(), {'j', 'u', 'n', 'k'});
    Bytes wrong = junk_after;
    wrong[stream.size() - 1] ^= 1;
    PngParts own_idat = png_parts(hd, stream);
    own_idat.after = {chunk("IDAT", {'j', 'u', 'n', 'k'})};
    struct Case {
        const char* name;
        Bytes png;
        bool sound;
    } cases[] = {
        {"in the last IDAT", build(png_parts(hd, junk_after)), true},
        {"in the last IDAT, the stream cut into pieces", build(png_parts(hd, junk_after, 100)), true},
        {"an IDAT of its own", build(own_idat), true},
        {"wrong Adler-32", build(png_parts(hd, wrong)), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qflate_outcome q = qflate_outcome::failed;
        const Bytes result = recoded(c.png, &q);
        if (!c.sound) {
            EXPECT_EQ(q, qflate_outcome::failed);
            EXPECT_TRUE(result == c.png);
            continue;
        }
        EXPECT_EQ(q, qflate_outcome::sound);
        expect_same_image(c.png, result, c.name);
        const std::vector<Chunk> got = chunks_of(result);
        ASSERT_EQ(count_type(got, "IDAT"), 1u);
        const Bytes& idat = got[1].data;
        EXPECT_LE(idat.size(), stream.size());
        EXPECT_EQ(Bytes(idat.end() - 4, idat.end()), Bytes(stream.end() - 4, stream.end()));
    }
}

TEST_F(QflateTest, FilesThatCannotShrinkStayByteForByte) {
    // Identical lines compressed by zlib at level 9: Huffman-only coding
    // cannot come near that, and a second recode finds nothing to gain.
    const Header hd{64, 64, 8, 6, 0};
    const Bytes repeated = build(png_parts(hd, zlib_stream(filtered_data(hd, 0), 9)));
    std::string path = put("r.png", repeated);
    run_qflate(path, 1);
    EXPECT_EQ(codec_test::read_file(path), repeated);

    const Bytes original = build(png_parts(hd, zlib_stream(filtered_data(hd), 6), 100));
    const Bytes once = recoded(original);
    ASSERT_LT(once.size(), original.size());
    Bytes smaller;
    EXPECT_EQ(recode_idat(once, &smaller), qflate_outcome::sound);
    EXPECT_TRUE(smaller.empty());
}

TEST_F(QflateTest, QflateTwoLeavesCompactFilesToRecodeAlone) {
    // A well-compressed RGBA image (file below width x height x 4 / 4.5
    // bytes), padded by a large text chunk that a re-encode would drop:
    // "-qflate=1" re-encodes and loses it; "-qflate=2" must not re-encode and
    // only merges the IDAT chunks.
    const Header hd{256, 256, 8, 6, 0};
    PngParts p = png_parts(hd, zlib_stream(filtered_data(hd, 0), 9), 200);
    const size_t limit = 256 * 256 * 4 * 2 / 9;
    p.before.push_back(text_chunk(limit - 4000 - build(p).size()));
    const Bytes original = build(p);
    ASSERT_LT(original.size(), limit);

    std::string path = put("c1.png", original);
    run_qflate(path, 1);
    Bytes result = codec_test::read_file(path);
    EXPECT_LT(result.size(), original.size());
    EXPECT_EQ(count_type(chunks_of(result), "tEXt"), 0u);
    expect_same_image(original, result, "-qflate=1");

    file_flags flags = flags_for(2);
    Bytes smaller;
    EXPECT_EQ(qflate_pass(original, &flags, &smaller), qflate_outcome::unchecked);
    EXPECT_TRUE(smaller.empty());
    path = put("c2.png", original);
    run_qflate(path, 2);
    result = codec_test::read_file(path);
    EXPECT_EQ(result, recoded(original));
    EXPECT_LT(result.size(), original.size());
    const std::vector<Chunk> chunks = chunks_of(result);
    EXPECT_EQ(count_type(chunks, "tEXt"), 1u);
    EXPECT_EQ(count_type(chunks, "IDAT"), 1u);
    expect_same_image(original, result, "-qflate=2");
}

// A raw DEFLATE stream by hand: bits least significant first, Huffman codes
// most significant bit first.
struct BitWriter {
    Bytes out;
    uint32_t buf = 0;
    int n = 0;
    void put(uint32_t v, int count) {
        buf |= v << n;
        n += count;
        for (; n >= 8; n -= 8, buf >>= 8) out.push_back(static_cast<unsigned char>(buf));
    }
    void code(uint32_t c, int len) {
        for (int i = len - 1; i >= 0; --i) put((c >> i) & 1, 1);
    }
    Bytes finish() {
        if (n > 0) out.push_back(static_cast<unsigned char>(buf));
        return out;
    }
};

ino_t inode_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

void put_be32(Bytes& b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<unsigned char>(v >> s));
}

TEST_F(QflateTest, DamagedFilesStayByteForByte) {
    // Each file is cut into many IDAT chunks, so that a rewrite would make it
    // smaller: a pass that took the damage for good data would write.
    const Header grey{32, 32, 8, 0, 0};
    const Bytes good_stream = zlib_stream(filtered_data(grey), 6);
    const PngParts good = png_parts(grey, good_stream, 16);
    const Bytes good_png = build(good);

    std::vector<std::pair<std::string, Bytes>> cases;
    cases.push_back(
        {"cut inside an IDAT", Bytes(good_png.begin(), good_png.begin() + good_png.size() * 6 / 10)});
    cases.push_back({"IEND cut short", Bytes(good_png.begin(), good_png.end() - 2)});
    {
        PngParts p = good;
        p.iend = false;
        cases.push_back({"no IEND", build(p)});
    }
    {
        PngParts p = good;
        p.stream[p.stream.size() / 2] ^= 0x55;
        cases.push_back({"stream byte flipped", build(p)});
    }
    {
        PngParts p = good;
        p.stream.back() ^= 1;
        cases.push_back({"wrong Adler-32", build(p)});
    }
    {
        Bytes png = good_png;
        png[33 + 8 + 16 + 3] ^= 1;  // the first IDAT's CRC, last byte
        cases.push_back({"wrong IDAT CRC", png});
    }
    {
        // A chunk before the first IDAT: IHDR, then PLTE of 16 entries
        // (12 + 48 bytes), whose CRC ends at 33 + 60.
        PngParts p = good;
        p.hd = {32, 32, 4, 3, 0};
        p.stream = zlib_stream(filtered_data(p.hd), 6);
        p.before = {palette_chunk(16)};
        Bytes png = build(p);
        png[33 + 59] ^= 1;
        cases.push_back({"wrong PLTE CRC", png});
    }
    {
        PngParts p = good;
        p.stream[1] = 0xBB;  // 0x78 0xBB: a valid check value, but a preset dictionary
        cases.push_back({"preset dictionary", build(p)});
    }
    {
        PngParts p = good;
        p.hd = {1, 1, 8, 0, 0};
        p.stream = zlib_stream(Bytes(1 << 20, 0), 9);  // 1 MiB for a 1x1 image
        cases.push_back({"stream longer than the header says", build(p)});
    }
    {
        PngParts p = good;
        const Bytes filtered = filtered_data(grey);
        p.stream = zlib_stream(Bytes(filtered.begin(), filtered.begin() + filtered.size() / 2), 6);
        cases.push_back({"stream shorter than the header says", build(p)});
    }
    {
        // 3x1 grey: a match of 3 bytes at distance 1 before any byte, then a
        // literal; the Adler-32 is that of four zero bytes.
        BitWriter bw;
        bw.put(1, 1);      // BFINAL
        bw.put(1, 2);      // fixed Huffman codes
        bw.code(0x01, 7);  // length symbol 257: 3 bytes
        bw.code(0x00, 5);  // distance symbol 0: 1 byte back
        bw.code(0x30, 8);  // literal 0
        bw.code(0x00, 7);  // end of block
        Bytes stream = {0x78, 0x01};
        const Bytes deflate = bw.finish();
        stream.insert(stream.end(), deflate.begin(), deflate.end());
        const unsigned char zeros[4] = {0, 0, 0, 0};
        put_be32(stream, static_cast<uint32_t>(adler32(adler32(0L, Z_NULL, 0), zeros, 4)));
        cases.push_back({"match before the first byte", build(png_parts({3, 1, 8, 0, 0}, stream, 1))});
    }
    {
        PngParts p = good;
        p.hd.colortype = 5;
        cases.push_back({"invalid colour type", build(p)});
    }
    {
        PngParts p = good;
        p.hd.w = 0;
        cases.push_back({"zero width", build(p)});
    }
    {
        // A chunk length that wraps to 0 when 12 is added in 32 bits.
        Bytes png = good_png;
        const Bytes bogus = {0xFF, 0xFF, 0xFF, 0xF4, 't', 'E', 'X', 't'};
        png.insert(png.begin() + 33, bogus.begin(), bogus.end());
        cases.push_back({"chunk length past the end", png});
    }

    for (const auto& [what, png] : cases) {
        for (uint8_t n : {1, 2}) {
            const std::string path = put("d.png", png);
            const ino_t inode = inode_of(path);
            run_qflate(path, n);
            EXPECT_TRUE(codec_test::read_file(path) == png) << what << ", -qflate=" << int(n);
            // Not even written back unchanged: a write replaces the file.
            EXPECT_EQ(inode_of(path), inode) << what << ", -qflate=" << int(n);
        }
    }

    // A damaged text chunk: the decoder skips it, so the re-encode of
    // "-qflate=1" may drop it, but recode_idat, which would copy it as it
    // is, leaves the file alone.
    PngParts p = good;
    p.after = {text_chunk(50)};
    Bytes png = build(p);
    png[png.size() - 12 - 1] ^= 1;  // the tEXt CRC's last byte, just before IEND
    qflate_outcome q = qflate_outcome::sound;
    EXPECT_TRUE(recoded(png, &q) == png) << "wrong tEXt CRC";
    EXPECT_EQ(q, qflate_outcome::failed);

    // A chunk whose type holds a byte other than a letter, its CRC right:
    // libpng refuses such a file, so a copy of the chunk would carry the
    // damage into the rewrite. The reason names the chunk.
    const std::pair<const char*, const char*> bad_types[] = {{"tEX\xd4", "tEX\\xd4"},
                                                             {"gAM\xc1", "gAM\\xc1"},
                                                             {"t EX", "t EX"},
                                                             {"1EXt", "1EXt"},
                                                             {"ab1d", "ab1d"}};
    for (const auto& [type, shown] : bad_types) {
        p.after = {chunk(type, {'x', 0, 'y'})};
        png = build(p);
        q = qflate_outcome::sound;
        platform::clear_failure();
        EXPECT_TRUE(recoded(png, &q) == png) << "chunk type " << type;
        EXPECT_EQ(q, qflate_outcome::failed) << "chunk type " << type;
        const char* reason = platform::failure_reason();
        ASSERT_NE(reason, nullptr) << "chunk type " << type;
        EXPECT_EQ(std::string(reason), "cannot be decoded: chunk \"" + std::string(shown) +
                                           "\" has a type that is not four letters");
    }
    platform::clear_failure();
}

TEST_F(QflateTest, CorruptPngSuiteFilesStayByteForByte) {
    const std::vector<std::string> files = codec_test::pngsuite_files(true);
    ASSERT_FALSE(files.empty());
    for (const std::string& f : files) {
        const Bytes original = codec_test::read_file(f);
        for (uint8_t n : {1, 2}) {
            const std::string path = put("x.png", original);
            run_qflate(path, n);
            EXPECT_TRUE(codec_test::read_file(path) == original) << f << " -qflate=" << int(n);
        }
    }
}

TEST_F(QflateTest, RewrittenFilesKeepTheirPermissionBits) {
    // Stored blocks of few distinct bytes: both passes rewrite the file.
    const Header hd{64, 48, 8, 6, 0};
    const Bytes original = build(png_parts(hd, zlib_stream(filtered_data(hd), 0), 100));
    struct Case {
        uint8_t qflate;
        mode_t mode;
    } cases[] = {{1, 0604}, {2, 0640}, {2, 0600}};
    for (const Case& c : cases) {
        const std::string path = put("p.png", original);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        run_qflate(path, c.qflate);
        EXPECT_LT(codec_test::read_file(path).size(), original.size());
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "-qflate=" << int(c.qflate);
        // The writer's temporary file is gone.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
    }
}

}  // namespace
