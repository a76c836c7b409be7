// Adler-32 (RFC 1950) of the level-table compressor: a plain version and the
// vector versions for x86, chosen once per process by the processor's
// features. All versions compute the same value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace levels {

using adler32_func = uint32_t (*)(uint32_t adler, const uint8_t* buffer, size_t len);

// Adler-32 sums are kept modulo the largest prime below 2^16.
constexpr uint32_t ADLER32_DIVISOR = 65521;
// The most bytes that can be summed before the 32-bit sums must be reduced:
// the largest n with 255 n (n + 1) / 2 + (n + 1) (65521 - 1) below 2^32.
constexpr size_t ADLER32_MAX_CHUNK_LEN = 5552;

// The processor feature word: the flags of what the processor and the
// operating system support.
constexpr uint32_t X86_CPU_FEATURE_AVX2 = 1u << 0;

// Probes the processor (CPUID and XGETBV on x86) and returns the feature word.
uint32_t setup_cpu_features();

// The feature word of this process, probed on first use (thread-safe).
uint32_t get_cpu_features();

// The versions. Each continues the checksum `adler` over `len` bytes; an
// empty range gives `adler` unchanged.
uint32_t adler32_generic(uint32_t adler, const uint8_t* buffer, size_t len);
#if defined(__x86_64__) || defined(__i386__)
uint32_t adler32_sse2(uint32_t adler, const uint8_t* buffer, size_t len);
uint32_t adler32_avx2(uint32_t adler, const uint8_t* buffer, size_t len);  // needs the AVX2 flag
#endif

// The first call through libdeflate_adler32 lands here: it picks the best
// version for this processor, stores it for every later call and runs it.
uint32_t adler32_dispatch(uint32_t adler, const uint8_t* buffer, size_t len);

// Sums bytes one at a time; the caller reduces the sums within
// ADLER32_MAX_CHUNK_LEN bytes.
static inline void adler32_add_bytes(uint32_t* s1, uint32_t* s2, const uint8_t* p, size_t len) {
    uint32_t a = *s1, b = *s2;
    for (size_t i = 0; i < len; i++) {
        a += p[i];
        b += a;
    }
    *s1 = a;
    *s2 = b;
}

}  // namespace levels
