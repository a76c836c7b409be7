// Adler-32: the plain version, the process-wide dispatch and the entry point.
//
// Adler-32 keeps two sums modulo 65521: s1, 1 plus the sum of the bytes, and
// s2, the sum of the successive values of s1. Both fit 32 bits for 5,552
// bytes between reductions, so the modulo runs once per chunk, not per byte.

#include "deflate/levels/adler32.h"

#include <algorithm>
#include <atomic>

#include "deflate/levels/levels.h"

namespace levels {

uint32_t adler32_generic(uint32_t adler, const uint8_t* buffer, size_t len) {
    uint32_t s1 = adler & 0xFFFF;
    uint32_t s2 = adler >> 16;
    while (len > 0) {
        const size_t n = std::min(len, ADLER32_MAX_CHUNK_LEN);
        adler32_add_bytes(&s1, &s2, buffer, n);
        s1 %= ADLER32_DIVISOR;
        s2 %= ADLER32_DIVISOR;
        buffer += n;
        len -= n;
    }
    return (s2 << 16) | s1;
}

#if !defined(__x86_64__) && !defined(__i386__)
uint32_t setup_cpu_features() {
    return 0;  // no vector versions for this processor
}
#endif

uint32_t get_cpu_features() {
    // A function-local static: initialised exactly once, thread-safe.
    static const uint32_t features = setup_cpu_features();
    return features;
}

// The version in use; set by the first call, which every thread would make
// the same way.
static std::atomic<adler32_func> adler32_impl{adler32_dispatch};

uint32_t adler32_dispatch(uint32_t adler, const uint8_t* buffer, size_t len) {
    adler32_func f = adler32_generic;
#if defined(__x86_64__) || defined(__i386__)
    f = (get_cpu_features() & X86_CPU_FEATURE_AVX2) ? adler32_avx2 : adler32_sse2;
#endif
    adler32_impl.store(f, std::memory_order_relaxed);
    return f(adler, buffer, len);
}

uint32_t libdeflate_adler32(uint32_t adler, const uint8_t* buffer, size_t len) noexcept {
    if (buffer == nullptr)
        return 1;
    return adler32_impl.load(std::memory_order_relaxed)(adler, buffer, len);
}

}  // namespace levels
