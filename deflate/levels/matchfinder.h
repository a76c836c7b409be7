// What the two match finders share: unaligned loads, the hash of the next
// bytes, match extension and the window slide.
#pragma once

#include <cstddef>
#include <cstring>

#include "deflate/levels/compressor.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace levels {

inline u32 load_u32_unaligned(const u8* p) {
    u32 v;
    std::memcpy(&v, p, sizeof(v));
    return v;  // the target is little-endian
}

inline u64 load_u64_unaligned(const u8* p) {
    u64 v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

inline u32 load_u24_unaligned(const u8* p) {
    return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16;
}

// Multiplicative hashing: the multiplier spreads the bytes over the high bits
// of the product, and the top `num_bits` bits are the hash.
inline u32 lz_hash(u32 seq, unsigned num_bits) {
    return static_cast<u32>(seq * 0x1E35A7BDu) >> (32 - num_bits);
}

// The length of the match between `strptr` and `matchptr`, known to agree on
// their first `start_len` bytes, up to `max_len`. Compares 8 bytes at a time
// but never reads beyond `max_len` bytes from either pointer.
inline u32 lz_extend(const u8* strptr, const u8* matchptr, u32 start_len, u32 max_len) {
    u32 len = start_len;
    while (len + 8 <= max_len) {
        const u64 v = load_u64_unaligned(strptr + len) ^ load_u64_unaligned(matchptr + len);
        if (v != 0)
            return len + (static_cast<u32>(__builtin_ctzll(v)) >> 3);
        len += 8;
    }
    while (len < max_len && strptr[len] == matchptr[len])
        len++;
    return len;
}

// Moves the window 32 KB forward: every position in `tab` is lowered by
// 32768, and what falls off the window saturates at the empty value -32768.
// `num_entries` is a multiple of 8 and `tab` is 16-byte aligned.
inline void matchfinder_rebase(s16* tab, size_t num_entries) {
#if defined(__SSE2__)
    const __m128i window = _mm_set1_epi16(MATCHFINDER_INITVAL);
    __m128i* v = reinterpret_cast<__m128i*>(tab);
    for (size_t i = 0; i < num_entries / 8; i++)
        _mm_store_si128(v + i, _mm_adds_epi16(_mm_load_si128(v + i), window));
#else
    for (size_t i = 0; i < num_entries; i++)
        tab[i] = tab[i] >= 0 ? static_cast<s16>(tab[i] - 32768) : MATCHFINDER_INITVAL;
#endif
}

inline void matchfinder_init(s16* tab, size_t num_entries) {
    for (size_t i = 0; i < num_entries; i++)
        tab[i] = MATCHFINDER_INITVAL;
}

// Match lengths shrink with the input left from `in_next`: no search and no
// comparison ever reaches past the end of the input.
inline void adjust_max_and_nice_len(u32* max_len, u32* nice_len, const u8* in_next, const u8* in_end) {
    const size_t remaining = static_cast<size_t>(in_end - in_next);
    if (remaining < *max_len) {
        *max_len = static_cast<u32>(remaining);
        if (*nice_len > *max_len)
            *nice_len = *max_len;
    }
}

}  // namespace levels
