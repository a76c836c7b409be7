// A "-resize=" whose working buffers cannot be allocated leaves the file as
// it was: the per-file driver catches the failure and reports the file as
// failed (result 1). Every allocation of a whole run is made to fail in
// turn, through a replaced global operator new, and after each failure the
// file must be byte for byte the input, or, had the failure struck after
// the result was complete, byte for byte the normal result. (A failure
// inside the codec's load, decode or encode is a codec error instead: the
// file is left as it was and counted, result 0.)
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "app/options.h"
#include "app/process_file.h"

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

using Bytes = std::vector<unsigned char>;

void put32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<unsigned char>(v >> s));
}

void add_chunk(Bytes& png, const char* type, const Bytes& data) {
    put32(png, static_cast<uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    put32(png, static_cast<uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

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
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    Bytes z(size);
    compress2(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 9);
    z.resize(size);
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    put32(ihdr, w);
    put32(ihdr, h);
    ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
    add_chunk(png, "IHDR", ihdr);
    add_chunk(png, "IDAT", z);
    add_chunk(png, "IEND", {});
    return png;
}

void write_file(const std::string& path, const Bytes& data) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

TEST(ResizeAllocation, AnyFailedAllocationLeavesTheFileAsItWas) {
    char dir_template[] = "/tmp/varpi-resize-alloc-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string path = std::string(dir_template) + "/in.png";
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
    std::remove(path.c_str());
    std::remove(dir_template);
}

}  // namespace
