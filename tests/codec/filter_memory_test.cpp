// What the filter selection's trial strategies do when memory runs out. This
// executable replaces malloc, calloc and realloc (glibc's own versions do
// the work) so that a test can refuse large allocations; each case runs in a
// child process, since some failures end the process by design. Not built
// with the sanitizers, whose allocators these replacements would bypass.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "color_mode.h"
#include "libs/data/lodepng/filter.h"
#include "libs/data/lodepng/lodepng.h"

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* ptr, size_t size);
void __libc_free(void* ptr);
}

namespace {

// Allocations of at least `refused_from` bytes fail, after the first
// `granted` of them.
size_t refused_from = SIZE_MAX;
int granted = 0;

bool refuse(size_t size) {
    if (size < refused_from) return false;
    if (granted > 0) {
        --granted;
        return false;
    }
    return true;
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
    return refuse(size) ? nullptr : __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
    if (size != 0 && count > SIZE_MAX / size) return nullptr;
    return refuse(count * size) ? nullptr : __libc_calloc(count, size);
}
void* realloc(void* ptr, size_t size) {
    return refuse(size) ? nullptr : __libc_realloc(ptr, size);
}
void free(void* ptr) {
    __libc_free(ptr);
}
}

namespace {

using codec_test::mode_of;

// Runs filter with `strategy` on a small grey image in a child process
// whose allocations of `from` bytes or more fail after `allow` of them;
// returns the child's exit status (filter's result when it returns).
int filter_status(unsigned strategy, size_t from, int allow, unsigned w = 50, unsigned h = 4) {
    const pid_t pid = fork();
    if (pid == 0) {
        const LodePNGColorMode grey8 = mode_of(LCT_GREY, 8);
        std::vector<unsigned char> in(size_t(w) * h, 7);
        std::vector<unsigned char> out(size_t(w + 1) * h);
        LodePNGEncoderSettings s;
        lodepng_encoder_settings_init(&s);
        s.filter_strategy = strategy;
        refused_from = from;
        granted = allow;
        const unsigned error = filter(out.data(), in.data(), w, h, &grey8, &s, 0);
        _exit(static_cast<int>(error));
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(CodecFilterMemory, TrialsWithoutMemory) {
    constexpr size_t kLarge = 64 * 1024;
    // Nothing refused: the trials work.
    for (unsigned strategy : {5u, 10u, 16u}) EXPECT_EQ(filter_status(strategy, SIZE_MAX, 0), 0) << strategy;
    // The level-table compressor (about a megabyte) cannot be had: error 83.
    EXPECT_EQ(filter_status(16, 512 * 1024, 0), 83);
    EXPECT_EQ(filter_status(15, 512 * 1024, 0), 83);
    // The running stream opens (its hash heads and pending buffer are the
    // two large pieces), its trial copy cannot: error 83.
    EXPECT_EQ(filter_status(10, kLarge, 2), 83);
    EXPECT_EQ(filter_status(11, kLarge, 3), 83);
    // A stream that cannot be opened ends the process with status 1.
    EXPECT_EQ(filter_status(5, kLarge, 0), 1);
    EXPECT_EQ(filter_status(10, kLarge, 0), 1);
    // Candidate buffers of a wide image cannot be had: error 83.
    EXPECT_EQ(filter_status(9, 300 * 1024, 3, 400000, 1), 83);
}

}  // namespace
