// What the presets do to the output, judged by zlib's inflate and by the
// block headers of the stream.
#include <gtest/gtest.h>

#include <vector>

#include "deflate/zopfli/deflate.h"
#include "tests/deflate/zopfli/zopfli_test_util.h"

using namespace zopfli_test;

namespace {

constexpr unsigned kPreset = 0xFFFFFFFFu;

// Filtered image data followed by text and a little noise.
Bytes Fixture() {
    Bytes in = SyntheticFilteredImage(90, 60, 1);
    const Bytes text = RepetitiveBytes(9000, 2);
    in.insert(in.end(), text.begin(), text.end());
    const Bytes noise = RandomBytes(2000, 3, 8);
    in.insert(in.end(), noise.begin(), noise.end());
    return in;
}

TEST(Presets, EveryModeGivesAStreamOfTheInput) {
    const Bytes in = Fixture();
    struct Case {
        unsigned mode, threads, iterations;
    } cases[] = {{0, 1, kPreset},  {2, 1, kPreset}, {3, 1, kPreset}, {4, 2, kPreset}, {5, 1, kPreset},
                 {6, 4, kPreset},  {7, 1, kPreset}, {8, 1, 10},      {9, 2, 10},      {10006, 1, kPreset},
                 {20009, 4, 5},    {25, 1, kPreset}};
    for (const Case& c : cases) {
        for (int png : {0, 1}) {
            bool ok = false;
            EXPECT_TRUE(Inflate(Compress(in, c.mode, c.threads, png, c.iterations), &ok) == in)
                << "mode " << c.mode << " png " << png;
            EXPECT_TRUE(ok) << "mode " << c.mode << " png " << png;
        }
    }
}

TEST(Presets, StrongerSettingsGiveSmallerStreams) {
    const Bytes in = Fixture();
    EXPECT_LT(Compress(in, 9, 1, 1, kPreset).size(), Compress(in, 2, 1, 1, kPreset).size());
    EXPECT_LT(Compress(in, 6, 1, 1, 60).size(), Compress(in, 6, 1, 1, 1).size());
}

TEST(Presets, ModesThatStandForOthers) {
    const Bytes in = Fixture();
    struct Case {
        const char* what;
        unsigned mode, iterations, same_mode, same_iterations;
    } cases[] = {
        {"mode 0 acts as level 2", 0, kPreset, 2, kPreset},
        {"mode 1 acts as level 2", 1, kPreset, 2, kPreset},
        {"an iteration count of 0 runs once", 6, 0, 6, 1},
        {"a level part above 9 is an iteration count on level 9", 25, 3, 9, 25},
    };
    // Two threads: each call then starts from statistics of its own (one
    // thread may carry them over from the calls before).
    for (const Case& c : cases) {
        for (int png : {0, 1}) {
            EXPECT_TRUE(Compress(in, c.mode, 2, png, c.iterations) ==
                        Compress(in, c.same_mode, 2, png, c.same_iterations))
                << c.what << ", png " << png;
        }
    }
}

TEST(Presets, LevelsThreeAndFourKeepShortInputsWhole) {
    // 1,800 bytes whose halves differ: levels 3 and 4 do not split inputs
    // this short, the others cut them where the data changes.
    Bytes in = RandomBytes(900, 5, 4);
    const Bytes text = RepetitiveBytes(900, 6);
    in.insert(in.end(), text.begin(), text.end());
    for (unsigned mode = 2; mode <= 9; ++mode) {
        bool ok = false;
        const Bytes c = Compress(in, mode, 1, 1, 5);
        const size_t blocks = Blocks(c, &ok).size();
        ASSERT_TRUE(ok) << "mode " << mode;
        if (mode == 3 || mode == 4) {
            EXPECT_EQ(blocks, 1u) << "mode " << mode;
        } else {
            EXPECT_GE(blocks, 2u) << "mode " << mode;
        }
    }
}

}  // namespace
