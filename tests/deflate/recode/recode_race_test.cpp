// Threads that race for the re-encoder's process-wide tables on their first
// use. A program of its own, so that nothing has built the tables before the
// threads start; also run under ThreadSanitizer. Every thread must write the
// same stream, and zlib's inflate must read the tokens back from it.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "deflate/recode/recode.h"
#include "tests/deflate/recode/recode_test_util.h"

namespace {

using namespace recode_test;

TEST(RecodeDeflate, ConcurrentFirstUse) {
    const bytes data = image_like(200, 100, 3, 11);
    const bytes stream = zlib_deflate_raw(data, {9, Z_DEFAULT_STRATEGY, 8, 0});
    token_list tokens;
    ASSERT_EQ(recode_inflate(stream.data(), stream.size(), &tokens.t, data.size()), 0);
    constexpr int kThreads = 4;
    std::vector<bytes> outputs(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] { outputs[i] = recode_to_bytes(tokens.t); });
    for (auto& t : threads) t.join();
    for (int i = 1; i < kThreads; ++i) EXPECT_EQ(outputs[i], outputs[0]);
    bytes expanded, inflated;
    ASSERT_TRUE(expand_tokens(tokens.t, &expanded));
    ASSERT_TRUE(zlib_inflate_raw(outputs[0], &inflated));
    EXPECT_EQ(inflated, expanded);
}

}  // namespace
