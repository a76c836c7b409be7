// A "-resize=" whose working buffers cannot be allocated leaves the file as
// it was: the per-file driver catches the failure and reports the file as
// failed (result 1). Every allocation of a whole run is made to fail in
// turn, through a replaced global operator new, and after each failure the
// file must be byte for byte the input, or, had the failure struck after
// the result was complete, byte for byte the normal result. (A failure
// inside the codec's load, decode or encode is a codec error instead: the
// file is left as it was and counted, result 0.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "app/options.h"
#include "app/process_file.h"
#include "tests/codec/test_support.h"

namespace {

// -1: allocations succeed. Otherwise the allocation that finds 0 here fails.
std::atomic<long> countdown{-1};
std::atomic<long> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (countdown.load(std::memory_order_relaxed) >= 0 && countdown.fetch_sub(1) == 0) throw std::bad_alloc();
    void* p = std::malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
// The replaced operator new takes its memory from malloc.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using codec_test::Bytes;

// An RGBA PNG written with zlib, a smooth picture with some transparency.
Bytes test_png(unsigned w, unsigned h) {
    Bytes raw;
    for (unsigned y = 0; y < h; ++y) {
        raw.push_back(0);
        for (unsigned x = 0; x < w; ++x) {
            raw.insert(raw.end(), {static_cast<unsigned char>(x * 3), static_cast<unsigned char>(y * 2),
                                   static_cast<unsigned char>((x ^ y) & 0xff),
                                   static_cast<unsigned char>(x < 10 ? 0 : 255)});
        }
    }
    return codec_test::make_png(w, h, 8, 6, raw);
}

TEST(ResizeAllocation, AnyFailedAllocationLeavesTheFileAsItWas) {
    using codec_test::read_file;
    using codec_test::write_file;
    const std::string dir = codec_test::make_temp_dir();
    const std::string path = dir + "/in.png";
    const Bytes input = test_png(120, 90);

    user_flags flags = default_user_flags(1);
    flags.resize = 50;

    // The normal run: its result, and how many allocations it makes.
    write_file(path, input);
    allocations = 0;
    ASSERT_EQ(process_file(path.c_str(), flags), 0);
    const long total = allocations.load();
    const Bytes resized = read_file(path);
    ASSERT_NE(resized, input);

    long failed_untouched = 0;
    for (long k = 0; k < total; ++k) {
        write_file(path, input);
        countdown = k;
        const int result = process_file(path.c_str(), flags);
        countdown = -1;
        const Bytes after = read_file(path);
        if (after == input) {
            EXPECT_TRUE(result == 0 || result == 1) << "allocation " << k;
            if (result == 1) ++failed_untouched;
        } else {
            EXPECT_EQ(after, resized) << "allocation " << k;
        }
    }
    EXPECT_GT(failed_untouched, 0);

    // The resize's working buffers were among the allocations made to fail:
    // the same run without it allocates less.
    user_flags plain = default_user_flags(1);
    write_file(path, input);
    allocations = 0;
    ASSERT_EQ(process_file(path.c_str(), plain), 0);
    EXPECT_LT(allocations.load(), total);
    codec_test::remove_tree(dir);
}

}  // namespace
