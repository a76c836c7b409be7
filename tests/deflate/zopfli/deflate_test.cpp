/*
 * Round-trip and structure tests of the zopfli deflate: Compress output must inflate back to its
 * input for edge-sized, synthetic and PngSuite inputs under several modes and iteration counts.
 * Other cases decode the block layout with Blocks and compare it with what the encoder should
 * produce: ZopfliBlockSplit's points as block ends, fixed codes for small blocks, a block end at
 * 5,000,000 bytes, and appending after a caller's bytes at the bit position left by an earlier
 * call. A death test requires ZopfliVerifyLenDist to abort on a bad match.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <vector>

#include "deflate/zopfli/blocksplitter.h"
#include "deflate/zopfli/deflate.h"
#include "tests/deflate/zopfli/zopfli_test_util.h"

using namespace zopfli_test;

namespace {

struct Input {
    std::string name;
    Bytes data;
};

std::vector<Input> Inputs() {
    // Sizes sit on both sides of edges: 80 and 81 bytes, 1299 and 1300 around the level-6 minimum
    // split size, and 259 zeros, one more than the longest DEFLATE match of 258.
    std::vector<Input> v = {
        {"one byte", {0x41}},
        {"two bytes", {0x00, 0x00}},
        {"80 random", RandomBytes(80, 1)},
        {"81 random", RandomBytes(81, 1)},
        {"259 zeros", Bytes(259, 0)},
        {"1299 text", RepetitiveBytes(1299, 2)},
        {"1300 text", RepetitiveBytes(1300, 2)},
        {"5000 random", RandomBytes(5000, 3)},
        {"20000 small alphabet", RandomBytes(20000, 4, 3)},
        {"60000 text", RepetitiveBytes(60000, 5)},
        {"70000 zeros", Bytes(70000, 0)},
        {"image 150x100", SyntheticFilteredImage(150, 100, 6)},
        {"basn2c08", PngScanlines(PngSuite("basic/basn2c08.png"))},
        {"basn6a08", PngScanlines(PngSuite("basic/basn6a08.png"))},
    };
    // A long run longer than the window, then text that refers back to
    // before the run.
    Bytes r = RepetitiveBytes(3000, 7);
    // 40000 bytes of one value are more than the 32768-byte DEFLATE window, so the repeated tail
    // cannot be matched against the identical text before the run.
    r.insert(r.end(), 40000, 0x55);
    const Bytes tail = RepetitiveBytes(3000, 7);
    r.insert(r.end(), tail.begin(), tail.end());
    v.push_back({"run beyond window", r});
    return v;
}

// Mode, iteration count and png flag, passed to Compress in that order with a fixed 1 between mode
// and png.
struct Setting {
    unsigned mode;
    unsigned iterations;
    int png;
};

TEST(Deflate, RoundTripsThroughZlib) {
    const Setting settings[] = {{6, 3, 1}, {7, 2, 1}, {2, 1, 1}, {7, 1, 0}, {3, 1, 1}, {9, 2, 1}, {10006, 2, 1}, {20004, 1, 0}};
    for (const Input& in : Inputs()) {
        for (const Setting& s : settings) {
            const Bytes c = Compress(in.data, s.mode, 1, s.png, s.iterations);
            bool ok;
            const Bytes d = Inflate(c, &ok);
            EXPECT_TRUE(ok) << in.name << " mode " << s.mode;
            EXPECT_TRUE(d == in.data) << in.name << " mode " << s.mode;
        }
    }
}

TEST(Deflate, RealImagesFromPngSuite) {
    size_t files = 0;
    for (const char* folder : {"basic", "filter", "interlacing", "odd", "palette"}) {
        DIR* dir = opendir(PngSuite(folder).c_str());
        // A folder that cannot be opened is skipped; the final count still demands more than 20
        // decoded images.
        if (!dir) continue;
        while (dirent* e = readdir(dir)) {
            const std::string name = e->d_name;
            if (name.size() < 4 || name.substr(name.size() - 4) != ".png") continue;
            const Bytes data = PngScanlines(PngSuite(std::string(folder) + "/" + name));
            // Files whose scanlines come back empty are skipped and not counted.
            if (data.empty()) continue;
            const Bytes c = Compress(data, 6, 1, 1, 2);
            bool ok;
            EXPECT_TRUE(Inflate(c, &ok) == data) << name;
            EXPECT_TRUE(ok) << name;
            ++files;
        }
        closedir(dir);
    }
    EXPECT_GT(files, 20u);
}

TEST(Deflate, EmptyInputIsOneFixedBlock) {
    // With the final flag, the bits 1, 01 and a seven-bit end-of-block code make ten bits, so two
    // bytes 0x03 0x00; without it the first bit is 0, giving 0x02 0x00.
    EXPECT_EQ(Compress({}, 6, 1, 1, 8, 1), (Bytes{0x03, 0x00}));
    EXPECT_EQ(Compress({}, 6, 1, 1, 8, 0), (Bytes{0x02, 0x00}));
}

TEST(Deflate, NonFinalRunThenFinalBlockAfterCallerBytes) {
    // The caller's own header stays in front; a non-final run of blocks and
    // then an empty final block are appended at whatever bit position the
    // first call left.
    const Bytes in = RepetitiveBytes(30000, 8);
    Zopflioptions opts;
    ZopfliInitOptions(&opts, 7, 1, 0, 1, 0);
    unsigned char* out = static_cast<unsigned char*>(std::malloc(10));
    // The first ten bytes stand for a caller's header; they must come through both calls
    // untouched.
    std::memset(out, 0xEE, 10);
    size_t outsize = 10;
    unsigned char bp = 0;
    ZopfliDeflate(&opts, 0, in.data(), in.size(), &bp, &out, &outsize);
    // A second, final call with no input closes the stream with an empty block at the bit position
    // bp left by the first call.
    ZopfliDeflate(&opts, 1, nullptr, 0, &bp, &out, &outsize);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(out[i], 0xEE);
    const Bytes stream(out + 10, out + outsize);
    std::free(out);
    bool ok;
    EXPECT_EQ(Inflate(stream, &ok), in);
    EXPECT_TRUE(ok);
    const std::vector<BlockInfo> blocks = Blocks(stream, &ok);
    ASSERT_TRUE(ok);
    ASSERT_GE(blocks.size(), 2u);
    for (size_t i = 0; i + 1 < blocks.size(); ++i) EXPECT_EQ(blocks[i].final, 0);
    EXPECT_EQ(blocks.back().final, 1);
    EXPECT_EQ(blocks.back().btype, 1);
    // The last block is the empty final fixed block, so it ends where the data from the first call
    // ended.
    EXPECT_EQ(blocks.back().out_end, in.size());
}

TEST(Deflate, BlockBoundariesAreTheSplitPoints) {
    Bytes in = RandomBytes(15000, 9, 4);
    const Bytes text = RepetitiveBytes(20000, 10);
    in.insert(in.end(), text.begin(), text.end());
    const Bytes img = SyntheticFilteredImage(120, 80, 11);
    in.insert(in.end(), img.begin(), img.end());
    for (unsigned mode : {2u, 6u}) {
        Zopflioptions opts;
        // Same mode and numbers as the Compress call below, so the splitter should find the same
        // points the compressor uses.
        ZopfliInitOptions(&opts, mode, 1, 1, 2, 0);
        size_t* points = nullptr;
        size_t npoints = 0;
        zopfli::SymbolStats* stats = nullptr;
        zopfli::ZopfliBlockSplit(&opts, in.data(), 0, in.size(), &points, &npoints, &stats, 0, nullptr);
        std::vector<size_t> expected(points, points + npoints);
        // The last block always ends at the end of the input, which is not among the split points.
        expected.push_back(in.size());
        std::free(points);
        std::free(stats);
        ASSERT_GT(expected.size(), 1u);

        const Bytes c = Compress(in, mode, 1, 1, 2);
        bool ok;
        const std::vector<BlockInfo> blocks = Blocks(c, &ok);
        ASSERT_TRUE(ok);
        std::vector<size_t> ends;
        for (const BlockInfo& b : blocks) ends.push_back(b.out_end);
        EXPECT_EQ(ends, expected) << "mode " << mode;
    }
}

TEST(Deflate, SmallBlocksUseTheFixedCode) {
    bool ok;
    // 80 random bytes give one fixed-code block (btype 1), and 1000 repetitive bytes one dynamic
    // block (btype 2).
    const std::vector<BlockInfo> b80 = Blocks(Compress(RandomBytes(80, 12), 6, 1, 1, 3), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(b80.size(), 1u);
    EXPECT_EQ(b80[0].btype, 1);
    const std::vector<BlockInfo> big = Blocks(Compress(RepetitiveBytes(1000, 13), 6, 1, 1, 3), &ok);
    ASSERT_TRUE(ok);
    ASSERT_EQ(big.size(), 1u);
    EXPECT_EQ(big[0].btype, 2);
}

TEST(Deflate, ChunksOfFiveMillionBytesEndBlocks) {
    const Bytes in = SparseBytes(5000001, 14);
    const Bytes c = Compress(in, 2, 1, 1, 1);
    bool ok;
    const std::vector<BlockInfo> blocks = Blocks(c, &ok);
    ASSERT_TRUE(ok);
    // One byte past 5,000,000 makes the input reach a second chunk, and a block must end at the
    // chunk boundary.
    EXPECT_TRUE(BlockEndsAt(blocks, 5000000));
    EXPECT_EQ(blocks.back().out_end, in.size());
    EXPECT_TRUE(Inflate(c, &ok) == in);
}

TEST(IntegrityChecksDeathTest, StayOnInReleaseBuilds) {
    const unsigned char data[8] = {1, 2, 3, 4, 1, 2, 9, 4};
    // At position 4 with distance 4 the match compares data[0..] with data[4..] and differs at i =
    // 2 (3 against 9); a length of 5 runs to byte 9 of 8.
    EXPECT_DEATH(zopfli::ZopfliVerifyLenDist(data, 8, 4, 4, 4), "data\\[pos - dist \\+ i\\] == data\\[pos \\+ i\\]");
    EXPECT_DEATH(zopfli::ZopfliVerifyLenDist(data, 8, 4, 4, 5), "pos \\+ length <= datasize");
}

}  // namespace
