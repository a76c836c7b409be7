// The size-counting zlib-style deflate.
//
// A zlib-compatible compressor (raw DEFLATE of RFC 1951 or zlib streams of
// RFC 1950, no gzip) kept for one job: the trial compressions of the scanline
// filter selection, which need many small, cheap answers to "how many bytes
// would this cost". Besides the usual `deflate`, a stream can be run in size
// mode with `deflateSize`: the whole compressor runs, but every finished
// block is only measured and its size added to `total_out`; nothing is
// written. A running stream can be copied into an existing one without any
// allocation (`deflateCopy` with alloc 0) to try several continuations.
//
// Levels 0 to 9 have a table of their own (row 0 parses like the others and
// then stores every block whose data is still in the window; row 1 is a lazy
// parser with long chains). The strategy argument only matters for
// Z_FILTERED, which drops matches of 5 bytes or less in the lazy parser;
// Z_HUFFMAN_ONLY, Z_RLE and Z_FIXED compress as Z_DEFAULT_STRATEGY.
//
// The functions carry zlib's names and codes, and the program links the zlib
// library for inflating: everything here lives in namespace `zlibdeflate`
// with C++ linkage, and every caller qualifies every call. An unqualified
// `deflate(&strm, ...)` outside this namespace runs the library's deflate on
// our state. zlib.h supplies only the stream record, the Z_* values and
// adler32.
#pragma once

#include <zlib.h>

namespace zlibdeflate {

// The version text that deflateInit2_ expects (only its first character,
// '1', is checked) and the record size to pass with it.
inline constexpr const char kVersion[] = "1.2.8-tibalmods";
inline constexpr int kStreamSize = static_cast<int>(sizeof(z_stream));

// The engine's default allocation pair, used when zalloc / zfree are null.
voidpf zcalloc(voidpf opaque, uInt items, uInt size);
void zcfree(voidpf opaque, voidpf ptr);

// Opens a stream. level 0..9 (-1 means 6); method 8; windowBits -15..-8 for
// a raw stream, 8..15 for a zlib-wrapped one (8 is raised to 9); memLevel
// 1..9; strategy 0..4. Z_VERSION_ERROR unless version starts with '1' and
// stream_size is sizeof(z_stream); Z_STREAM_ERROR for anything else out of
// range; Z_MEM_ERROR when memory cannot be had (no state is left behind).
int deflateInit2_(z_stream* strm, int level, int method, int windowBits, int memLevel, int strategy,
                  const char* version, int stream_size);

// Back to the state just after deflateInit2_, keeping the buffers. After a
// short input it costs in proportion to that input, not to the hash table.
int deflateReset(z_stream* strm);

// Replaces the match finder's four limits of the level until the next reset.
int deflateTune(z_stream* strm, int good_length, int max_lazy, int nice_length, int max_chain);

// An output size that holds the compressed form of sourceLen bytes.
uLong deflateBound(z_stream* strm, uLong sourceLen);

// Compresses as much input as possible into next_out; flush as in zlib.
int deflate(z_stream* strm, int flush);

// The same compressor in size mode: nothing is written through next_out
// (it must be non-null and avail_out nonzero, but is never touched); every
// finished block adds its size in bytes to total_out. Raw streams only, with
// Z_NO_FLUSH or Z_FINISH; a stream is used either with deflate or with
// deflateSize between resets. Z_STREAM_ERROR for anything else.
int deflateSize(z_stream* strm, int flush);

// Copies source into dest. alloc nonzero: dest gets a state and buffers of
// its own (what it held before is not released). alloc 0: dest must already
// be an open stream with the same window size and memory level; it keeps its
// own state record, buffers and allocator and receives source's contents,
// without any allocation (Z_STREAM_ERROR, dest unchanged, otherwise). When
// the last copy from or into either of the two was between these two, and
// neither has slid its window or been reset since, only the parts of the
// window and tables that either has written since are copied; the result is
// the same. Z_MEM_ERROR when memory cannot be had (dest is then left without
// a state).
int deflateCopy(z_stream* dest, z_stream* source, int alloc);

// Releases the stream. Z_DATA_ERROR when it was still busy, else Z_OK.
int deflateEnd(z_stream* strm);

}  // namespace zlibdeflate
