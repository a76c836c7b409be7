// The level-table DEFLATE compressor.
//
// One call turns one buffer held in memory into one raw DEFLATE stream
// (RFC 1951) or one zlib stream (RFC 1950). The effort is chosen by a level
// number; a fixed table maps each accepted level to a parser and to the limits
// of that parser's match finder:
//
//   0 to 4                greedy parsing over hash chains
//   5 to 7                lazy parsing over hash chains
//   8 to 13, 80, 88, 89   near-optimal parsing over binary trees
//   77                    Huffman-only: literals alone, only blocks and codes chosen
//
// Usage: make a compressor for a level, size the output with the bound
// function of the stream kind (a buffer of that size never fails), compress any
// number of buffers one after another, free the compressor. A compressor is
// used by one thread at a time; every thread makes its own.
//
// No function throws; failures are a null compressor or a size of 0.
//
// Everything lives in namespace `levels`: a system library exists with the
// same function names, and the two must never be mixed up at link time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace levels {

struct libdeflate_compressor;

// A compressor for `compression_level`; null for a level that is not in the
// table and when the memory cannot be had.
libdeflate_compressor* libdeflate_alloc_compressor(int compression_level) noexcept;

// One raw DEFLATE stream with its last block marked final. Returns the number
// of bytes written, or 0 when they did not fit into `out_nbytes_avail` bytes.
// The last 8 bytes of the buffer are working room and never hold the stream.
size_t libdeflate_deflate_compress(libdeflate_compressor* c, const uint8_t* in, size_t in_nbytes,
                                   uint8_t* out, size_t out_nbytes_avail) noexcept;

// An output size with which libdeflate_deflate_compress never fails. The
// compressor argument is not used and may be null.
size_t libdeflate_deflate_compress_bound(libdeflate_compressor* c, size_t in_nbytes) noexcept;

// The same data as a zlib stream: 2-byte header, raw DEFLATE, Adler-32 of the
// input most significant byte first. Returns the size, or 0 when it did not fit.
size_t libdeflate_zlib_compress(libdeflate_compressor* c, const uint8_t* in, size_t in_nbytes,
                                uint8_t* out, size_t out_nbytes_avail) noexcept;

// The raw bound plus the 6 bytes of zlib framing.
size_t libdeflate_zlib_compress_bound(libdeflate_compressor* c, size_t in_nbytes) noexcept;

// The level the compressor was made with.
int libdeflate_get_compression_level(const libdeflate_compressor* c) noexcept;

// Releases a compressor; null is ignored.
void libdeflate_free_compressor(libdeflate_compressor* c) noexcept;

// Memory aligned to `alignment` (a power of two) from malloc, released with
// libdeflate_aligned_free; null when malloc fails.
void* libdeflate_aligned_malloc(size_t alignment, size_t size) noexcept;
void libdeflate_aligned_free(void* p) noexcept;

// Adler-32 (RFC 1950) continued from `adler` over `len` bytes. A null buffer
// returns 1, the starting value of a new checksum, whatever `adler` is.
uint32_t libdeflate_adler32(uint32_t adler, const uint8_t* buffer, size_t len) noexcept;

}  // namespace levels
