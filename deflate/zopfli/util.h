// Shared pieces of the Zopfli-style engine: the DEFLATE limits it works with,
// the integrity check that stays on in release builds, and the allocation
// helpers that end the process when memory runs out.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zopfli {

// Longest match DEFLATE can code, and the window the engine searches. The
// engine never emits distance 32,768 although RFC 1951 allows it: every
// window in the engine keeps distances at or below 32,767.
constexpr unsigned ZOPFLI_MAX_MATCH = 258;
constexpr unsigned ZOPFLI_WINDOW_SIZE = 32768;
constexpr unsigned ZOPFLI_WINDOW_MASK = ZOPFLI_WINDOW_SIZE - 1;
constexpr unsigned ZOPFLI_MAX_DISTANCE = 32767;

// Prints the failed condition and aborts. Used for the engine's internal
// consistency checks (positions, sizes, code lengths); they cannot fail for
// streams the engine makes itself, and a failure means a bug, so the build
// type does not switch them off.
[[noreturn]] void CheckFailed(const char* text, const char* file, int line);

#define ZOPFLI_CHECK(cond, text)                                   \
    do {                                                           \
        if (!(cond)) ::zopfli::CheckFailed(text, __FILE__, __LINE__); \
    } while (0)

// malloc/realloc/calloc that never return null: an engine that cannot get its
// work buffers ends the process with exit status 1 (after flushing standard
// output), whichever thread it runs on.
void* ZopfliMalloc(size_t size);
void* ZopfliRealloc(void* ptr, size_t size);
void* ZopfliCalloc(size_t count, size_t size);

// Extends a common length k of a and b up to max, comparing eight bytes at a
// time: the lowest set bit of the xor of two little-endian words marks the
// first byte that differs. Shared by the greedy parse and the match finder,
// the engine's two hottest compare loops.
static_assert(std::endian::native == std::endian::little, "CommonLength reads 64-bit words little-endian");
inline size_t CommonLength(const unsigned char* a, const unsigned char* b, size_t k, size_t max) {
    while (k + 8 <= max) {
        uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        const uint64_t diff = x ^ y;
        if (diff) return k + (std::countr_zero(diff) >> 3);
        k += 8;
    }
    while (k < max && a[k] == b[k]) ++k;
    return k;
}

}  // namespace zopfli
