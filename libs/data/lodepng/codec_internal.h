// Pieces the codec's own source files share: the growable byte buffer,
// big-endian helpers, the Adam7 pattern and the decoder's first half.
// Not for users of the codec (they include lodepng.h).
#pragma once

#include <cstddef>
#include <cstdint>

#include "libs/data/lodepng/lodepng.h"

// The codec's growable byte buffer. Chunks and signatures are built in one
// and handed on as plain (data, size) pairs whose receiver frees data.
struct ucvector {
    unsigned char* data;
    size_t size;      // bytes in use
    size_t allocsize; // bytes allocated
};

void ucvector_init(ucvector* v);
void ucvector_cleanup(ucvector* v);
// Makes room for n bytes: the buffer grows to n bytes, or to n * 3 / 2 when
// that is at most twice what it had, so repeated appends cost amortised
// linear time. 1 on success, 0 when the allocation fails (nothing changed).
unsigned ucvector_reserve(ucvector* v, size_t n);
unsigned ucvector_resize(ucvector* v, size_t n);
unsigned ucvector_append(ucvector* v, const unsigned char* data, size_t n);

unsigned lodepng_read32bitInt(const unsigned char* buffer);
void lodepng_set32bitInt(unsigned char* buffer, unsigned value);

// Appends a chunk (length, type, data, CRC) to v: 77 when `length` exceeds
// 2,147,483,647 or the size would overflow, 83 when v can't grow.
unsigned ucvector_add_chunk(ucvector* v, const char* type, const unsigned char* data, size_t length);

extern const unsigned char PNG_SIGNATURE[8];

// Bit `bitpointer` of a stream whose bytes are read most significant bit
// first, as PNG packs pixels of fewer than 8 bits.
inline unsigned char read_bit(size_t bitpointer, const unsigned char* stream) {
    return static_cast<unsigned char>((stream[bitpointer >> 3] >> (7 - (bitpointer & 7))) & 1);
}

inline void write_bit(size_t bitpointer, unsigned char* stream, unsigned char bit) {
    const unsigned char mask = static_cast<unsigned char>(1u << (7 - (bitpointer & 7)));
    if (bit) {
        stream[bitpointer >> 3] |= mask;
    } else {
        stream[bitpointer >> 3] &= static_cast<unsigned char>(~mask);
    }
}

// The PNG standard's Paeth predictor of left a, above b and upper-left c:
// the one nearest to a + b - c, ties resolved in the order a, b, c.
inline unsigned char paeth_predictor(int a, int b, int c) {
    int pa = b > c ? b - c : c - b;
    int pb = a > c ? a - c : c - a;
    int pc = a + b - 2 * c;
    if (pc < 0) pc = -pc;
    if (pa <= pb && pa <= pc) return static_cast<unsigned char>(a);
    if (pb <= pc) return static_cast<unsigned char>(b);
    return static_cast<unsigned char>(c);
}

// The seven Adam7 passes: first column and row, column and row steps.
extern const unsigned ADAM7_IX[7];
extern const unsigned ADAM7_IY[7];
extern const unsigned ADAM7_DX[7];
extern const unsigned ADAM7_DY[7];

// Sizes in bytes of one row of w pixels at bpp bits, padded to whole bytes.
inline size_t lodepng_linebytes(unsigned w, unsigned bpp) {
    return (static_cast<size_t>(w) * bpp + 7) / 8;
}

// Largest number of pixels an image may have: 2^28 - 1. Every size the
// codec derives from such an image fits comfortably in 64 bits.
constexpr uint64_t LODEPNG_MAX_PIXELS = 268435455u;

// The decoder up to the filtered data: inspection, the chunk walk (PLTE,
// tRNS, IDAT, IEND), the inflate step and its size check. On success
// *filtered holds exactly the filtered scanlines (Adam7 passes one after
// the other) of *w x *h pixels in state->info_png.color. The caller frees
// *filtered in every case. Shared by lodepng_decode and the filter-type
// reader, so both accept exactly the same files.
unsigned lodepng_decode_filtered(unsigned char** filtered, size_t* filteredsize, unsigned* w,
                                 unsigned* h, LodePNGState* state, const unsigned char* in,
                                 size_t insize);

// The decode up to the raw image in the PNG's own colour mode
// (state->info_png.color); *raw is null after an error.
unsigned lodepng_decode_raw(unsigned char** raw, unsigned* w, unsigned* h, LodePNGState* state,
                            const unsigned char* in, size_t insize);
// Whether the raw image (w x h, from lodepng_decode_raw) needs converting to
// state->info_raw (*convert), or the error that refuses the requested layout
// or refuses the conversion: 46 (8 bits) or 47 (fewer) for a palette index
// past the end of the palette. With color_convert 0 the caller takes the
// PNG's own layout: info_raw becomes a copy of it.
unsigned lodepng_decode_conversion(LodePNGState* state, const unsigned char* raw, unsigned w, unsigned h,
                                   bool* convert);
