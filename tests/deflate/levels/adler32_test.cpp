// Every Adler-32 version against zlib's adler32.

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "deflate/levels/adler32.h"
#include "deflate/levels/levels.h"

namespace levels_test {
namespace {

// Reference value from zlib's own adler32; the length is narrowed to uInt, which holds every
// length used here.
uint32_t reference(uint32_t adler, const uint8_t* p, size_t len) {
    return static_cast<uint32_t>(adler32(adler, p, static_cast<uInt>(len)));
}

// One implementation under test; when available is false the processor lacks its instructions, so
// the version is skipped rather than called.
struct version {
    const char* name;
    levels::adler32_func f;
    bool available;
};

std::vector<version> versions() {
    // The generic code and the dispatching entry point run everywhere; the SIMD versions are added
    // only on x86 builds.
    std::vector<version> v = {{"generic", levels::adler32_generic, true},
                              {"entry point", levels::libdeflate_adler32, true}};
#if defined(__x86_64__) || defined(__i386__)
    v.push_back({"sse2", levels::adler32_sse2, true});
    v.push_back({"avx2", levels::adler32_avx2, (levels::get_cpu_features() & levels::X86_CPU_FEATURE_AVX2) != 0});
#endif
    return v;
}

TEST(Adler32, NullBufferGivesOne) {
    // A null buffer gives 1, the initial Adler-32 value, whatever the start value and even with a
    // nonzero length.
    EXPECT_EQ(levels::libdeflate_adler32(0x12345678, nullptr, 0), 1u);
    EXPECT_EQ(levels::libdeflate_adler32(0xABCD0001, nullptr, 100), 1u);
}

TEST(Adler32, EmptyRangeKeepsTheValue) {
    const uint8_t byte = 7;
    for (const version& v : versions()) {
        if (v.available) {
            EXPECT_EQ(v.f(0x1234ABCD, &byte, 0), 0x1234ABCDu) << v.name;
        }
    }
}

// Every length near the vector and chunk sizes, at every start alignment
// within 64 bytes, from several starting values.
TEST(Adler32, VersionsAgreeWithZlib) {
    std::mt19937 rng(42);
    // The 64 spare bytes let every alignment from 0 to 63 read a full 300,000 bytes without
    // leaving the buffer.
    std::vector<uint8_t> buf(300000 + 64);
    for (auto& b : buf)
        b = static_cast<uint8_t>(rng());
    // All bytes 0xFF: the largest sums, closest to overflow.
    std::vector<uint8_t> ones(buf.size(), 0xFF);

    std::vector<size_t> lengths;
    for (size_t n = 1; n <= 100; n++)
        lengths.push_back(n);
    for (size_t n : {4095, 4096, 4097, 5551, 5552, 5553, 5568, 8192, 11104, 11105, 65536, 65537, 300000})
        lengths.push_back(n);

    // An Adler-32 value holds two sums modulo 65521 in its two halves; 0xFFF0FFF0 puts both at
    // 65520, the largest allowed, and the last value reduces its low half below 65521 in the same
    // way.
    const uint32_t starts[] = {1, 0, 0xFFF0FFF0, 0x0001FFF0, 0x12345678 % 65521 | (0x2345u << 16)};
    for (const version& v : versions()) {
        if (!v.available) {
            std::printf("  %s not supported by this processor: skipped\n", v.name);
            continue;
        }
        for (const std::vector<uint8_t>* data : {&buf, &ones})
            for (size_t len : lengths)
                for (size_t align = 0; align < 64; align += (len > 8192 ? 13 : 1))
                    for (uint32_t start : starts) {
                        const uint8_t* p = data->data() + align;
                        ASSERT_EQ(v.f(start, p, len), reference(start, p, len))
                            << v.name << " len " << len << " align " << align << " start " << start;
                    }
    }
}

}  // namespace
}  // namespace levels_test
