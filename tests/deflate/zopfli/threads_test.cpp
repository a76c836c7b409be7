// Tests that run several engine threads (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <vector>

#include "deflate/zopfli/deflate.h"
#include "tests/deflate/zopfli/zopfli_test_util.h"
#include "tests/support/test_subset.h"

using namespace zopfli_test;

namespace {

// Concatenates a synthetic filtered image, real PNG scanlines, text and noise, so one input holds
// data of very different statistics; the first test expects the one-thread stream of it to have
// more than two blocks.
Bytes MixedInput() {
    Bytes in = SyntheticFilteredImage(160, 120, 1);
    const Bytes real = PngScanlines(PngSuite("basic/basn6a08.png"));
    in.insert(in.end(), real.begin(), real.end());
    const Bytes text = RepetitiveBytes(30000, 2);
    in.insert(in.end(), text.begin(), text.end());
    const Bytes noise = RandomBytes(8000, 3, 8);
    in.insert(in.end(), noise.begin(), noise.end());
    return in;
}

// Each thread count twice; the subset run (test_subset.h) takes each once.
TEST(Threads, SameBytesWithAnyThreadCount) {
    const Bytes in = MixedInput();
    const unsigned modes[] = {6, 10006};
    const unsigned thread_counts[] = {2, 8};
    for (size_t m = 0; m < 2; ++m) {
        const unsigned mode = modes[m];
        // The one-thread stream is the reference: every thread count must give these exact bytes,
        // not merely a stream that inflates to the input.
        const Bytes reference = Compress(in, mode, 1, 1, 3);
        bool ok;
        ASSERT_TRUE(Inflate(reference, &ok) == in);
        ASSERT_TRUE(ok);
        size_t blocks = Blocks(reference, &ok).size();
        EXPECT_GT(blocks, 2u);
        for (size_t run = 0; run < 2; ++run) {
            for (size_t t = 0; t < 2; ++t) {
                if (!test_support::runs_case(m + run + t, 2)) continue;
                const unsigned threads = thread_counts[t];
                EXPECT_TRUE(Compress(in, mode, threads, 1, 3) == reference) << "mode " << mode << " threads " << threads;
            }
        }
    }
}

TEST(Threads, ShortInputTakesTheSingleThreadPath) {
    const Bytes in = RepetitiveBytes(1299, 4);  // split_min_bytes - 1 at level 6
    // At 1,299 bytes the input is one byte short of the split threshold, so eight threads must
    // give the one-thread bytes.
    EXPECT_EQ(Compress(in, 6, 8, 1, 3), Compress(in, 6, 1, 1, 3));
    // At exactly 1,300 bytes, the first length at the threshold, the outputs must still match.
    const Bytes at = RepetitiveBytes(1300, 4);
    EXPECT_EQ(Compress(at, 6, 8, 1, 3), Compress(at, 6, 1, 1, 3));
}

TEST(Threads, FailuresInsideTheDriverChangeNothing) {
    const Bytes in = MixedInput();
    const Bytes reference = Compress(in, 6, 1, 1, 2);
    struct Failure {
        unsigned thread_start;
        unsigned block;
    };
    // Each case injects a failure at a thread start, at a block, or both; a zero field injects
    // none, as the reset after each call relies on.
    const Failure failures[] = {{1, 0}, {2, 0}, {4, 0}, {0, 1}, {0, 3}, {2, 2}};
    for (const Failure& f : failures) {
        zopfli::zopfli_test_fail_thread_start = f.thread_start;
        zopfli::zopfli_test_fail_block = f.block;
        const Bytes c = Compress(in, 6, 4, 1, 2);
        // Both hooks go back to zero at once, so no injected failure leaks into the next case or
        // test.
        zopfli::zopfli_test_fail_thread_start = 0;
        zopfli::zopfli_test_fail_block = 0;
        EXPECT_TRUE(c == reference) << f.thread_start << " " << f.block;
    }
}

TEST(Threads, ChunkBoundaryInTheThreadedPath) {
    // One byte past 5,000,000, so the threaded path meets a chunk boundary with a single byte
    // after it; a block must end exactly there.
    const Bytes in = SparseBytes(5000001, 5);
    const Bytes c = Compress(in, 2, 2, 1, 1);
    bool ok;
    const std::vector<BlockInfo> blocks = Blocks(c, &ok);
    ASSERT_TRUE(ok);
    EXPECT_TRUE(BlockEndsAt(blocks, 5000000));
    EXPECT_TRUE(Inflate(c, &ok) == in);
    EXPECT_TRUE(c == Compress(in, 2, 1, 1, 1));
}

TEST(Threads, ConcurrentCallsKeepTheirOwnState) {
    // Two file workers each running the engine with a pool of their own.
    const Bytes a = MixedInput();
    const Bytes b = RepetitiveBytes(40000, 6);
    // Mode 9 with one thread would use the calling thread's shared model, so
    // the reference is made with the same pool size.
    const Bytes ra = Compress(a, 6, 1, 1, 2);
    const Bytes rb = Compress(b, 9, 3, 1, 2);
    Bytes ca, cb;
    // Each lambda writes only its own result, and both joins come before either result is read.
    std::thread ta([&] { ca = Compress(a, 6, 3, 1, 2); });
    std::thread tb([&] { cb = Compress(b, 9, 3, 1, 2); });
    ta.join();
    tb.join();
    EXPECT_TRUE(ca == ra);
    EXPECT_TRUE(cb == rb);
}

}  // namespace
