// Adler-32 with SSE2 and AVX2 vectors.
//
// A chunk of N bytes starting from the sums (s1, s2) ends with
//
//   s1' = s1 + sum of b[j]
//   s2' = s2 + N s1 + sum of (N - j) b[j]        (j = 0 .. N-1)
//
// The chunk is read as k segments of 32 bytes. Byte i of segment t has the
// weight N - 32t - i = 32 (k - 1 - t) + (32 - i), so
//
//   sum of (N - j) b[j] = 32 * sum over t of (k - 1 - t) S[t]
//                         + sum over t of sum over i of (32 - i) b[32t + i]
//
// with S[t] the sum of segment t. The first term comes from adding the running
// byte sum into a second accumulator before every segment; the second term is
// a multiply-add of each segment with the weights 32, 31, ..., 1. Vector
// lanes only ever add, and the chunk length keeps every lane far from
// overflowing; the sums are combined and reduced modulo 65521 once per chunk.
//
// These functions carry target attributes instead of the whole build being
// compiled for AVX2: the dispatch calls the AVX2 version only where the
// processor has it.

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

#include <algorithm>

#include "deflate/levels/adler32.h"

namespace levels {

namespace {

constexpr size_t SSE2_MAX_CHUNK_LEN = 4096;

// Sums up to the next `alignment`-byte boundary one byte at a time, then
// reduces; returns the number of bytes consumed.
size_t adler32_align(uint32_t* s1, uint32_t* s2, const uint8_t* p, size_t len, size_t alignment) {
    const size_t n = std::min(len, static_cast<size_t>(-reinterpret_cast<uintptr_t>(p) & (alignment - 1)));
    adler32_add_bytes(s1, s2, p, n);
    *s1 %= ADLER32_DIVISOR;
    *s2 %= ADLER32_DIVISOR;
    return n;
}

// Folds one chunk's vector totals into the sums.
void adler32_fold_chunk(uint32_t* s1, uint32_t* s2, size_t chunk_len, uint64_t byte_sum, uint64_t byte_sum_prefixes,
                        uint64_t weighted_sum) {
    const uint64_t b = *s2 + chunk_len * static_cast<uint64_t>(*s1) + 32 * byte_sum_prefixes + weighted_sum;
    *s2 = static_cast<uint32_t>(b % ADLER32_DIVISOR);
    *s1 = static_cast<uint32_t>((*s1 + byte_sum) % ADLER32_DIVISOR);
}

uint32_t adler32_finish(uint32_t s1, uint32_t s2, const uint8_t* p, size_t len) {
    adler32_add_bytes(&s1, &s2, p, len);
    s1 %= ADLER32_DIVISOR;
    s2 %= ADLER32_DIVISOR;
    return (s2 << 16) | s1;
}

inline uint32_t hsum_epi32(__m128i v) {
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
    v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(v));
}

__attribute__((target("avx2"))) inline uint32_t hsum_epi32_avx2(__m256i v) {
    const __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    return hsum_epi32(sum);
}

}  // namespace

uint32_t adler32_sse2(uint32_t adler, const uint8_t* p, size_t len) {
    if (len == 0)
        return adler;
    uint32_t s1 = adler & 0xFFFF;
    uint32_t s2 = adler >> 16;
    const size_t head = adler32_align(&s1, &s2, p, len, 16);
    p += head;
    len -= head;

    const __m128i zero = _mm_setzero_si128();
    const __m128i weights_a_lo = _mm_setr_epi16(32, 31, 30, 29, 28, 27, 26, 25);
    const __m128i weights_a_hi = _mm_setr_epi16(24, 23, 22, 21, 20, 19, 18, 17);
    const __m128i weights_b_lo = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
    const __m128i weights_b_hi = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);

    while (len >= 32) {
        const size_t chunk_len = std::min(len, SSE2_MAX_CHUNK_LEN) & ~static_cast<size_t>(31);
        const __m128i* v = reinterpret_cast<const __m128i*>(p);
        __m128i v_s1 = zero;
        __m128i v_s1_prefixes = zero;
        __m128i v_s2 = zero;
        for (size_t i = 0; i < chunk_len / 32; i++) {
            const __m128i a = _mm_load_si128(v + 2 * i);
            const __m128i b = _mm_load_si128(v + 2 * i + 1);
            v_s1_prefixes = _mm_add_epi32(v_s1_prefixes, v_s1);
            v_s1 = _mm_add_epi32(v_s1, _mm_add_epi32(_mm_sad_epu8(a, zero), _mm_sad_epu8(b, zero)));
            // Bytes widened to 16 bits, multiplied by their weights and summed
            // in pairs into 32-bit lanes.
            const __m128i wa = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(a, zero), weights_a_lo),
                                             _mm_madd_epi16(_mm_unpackhi_epi8(a, zero), weights_a_hi));
            const __m128i wb = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi8(b, zero), weights_b_lo),
                                             _mm_madd_epi16(_mm_unpackhi_epi8(b, zero), weights_b_hi));
            v_s2 = _mm_add_epi32(v_s2, _mm_add_epi32(wa, wb));
        }
        adler32_fold_chunk(&s1, &s2, chunk_len, hsum_epi32(v_s1), hsum_epi32(v_s1_prefixes), hsum_epi32(v_s2));
        p += chunk_len;
        len -= chunk_len;
    }
    return adler32_finish(s1, s2, p, len);
}

__attribute__((target("avx2"))) uint32_t adler32_avx2(uint32_t adler, const uint8_t* p, size_t len) {
    if (len == 0)
        return adler;
    uint32_t s1 = adler & 0xFFFF;
    uint32_t s2 = adler >> 16;
    const size_t head = adler32_align(&s1, &s2, p, len, 32);
    p += head;
    len -= head;

    const __m256i zero = _mm256_setzero_si256();
    const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15,
                                             14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
    const __m256i ones = _mm256_set1_epi16(1);

    while (len >= 32) {
        const size_t chunk_len = std::min(len, ADLER32_MAX_CHUNK_LEN) & ~static_cast<size_t>(31);
        const __m256i* v = reinterpret_cast<const __m256i*>(p);
        __m256i v_s1 = zero;
        __m256i v_s1_prefixes = zero;
        __m256i v_s2 = zero;
        for (size_t i = 0; i < chunk_len / 32; i++) {
            const __m256i bytes = _mm256_load_si256(v + i);
            v_s1_prefixes = _mm256_add_epi32(v_s1_prefixes, v_s1);
            v_s1 = _mm256_add_epi32(v_s1, _mm256_sad_epu8(bytes, zero));
            // Unsigned bytes times signed weights, summed in pairs to 16 bits
            // (at most 2 x 255 x 32) and then in pairs to 32 bits.
            v_s2 = _mm256_add_epi32(v_s2, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
        }
        adler32_fold_chunk(&s1, &s2, chunk_len, hsum_epi32_avx2(v_s1), hsum_epi32_avx2(v_s1_prefixes),
                           hsum_epi32_avx2(v_s2));
        p += chunk_len;
        len -= chunk_len;
    }
    return adler32_finish(s1, s2, p, len);
}

}  // namespace levels

#endif
