// Helpers of the tests and the engine benchmarks, on zlib as the independent
// reference: inflate of a zlib or raw DEFLATE stream, the IDAT data of a PNG
// and its inflated scanlines, and reading a whole file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

using bytes = std::vector<uint8_t>;

enum class stream_format {
    zlib,  // header, DEFLATE data, Adler-32 (checked by zlib)
    raw,   // DEFLATE data alone
};

struct inflated {
    bytes data;          // everything zlib produced, also from a broken stream
    bool ended = false;  // zlib reached the end of the stream
    size_t unused = 0;   // input bytes after the end of the stream
    // The stream ended exactly at its last byte.
    bool clean() const { return ended && unused == 0; }
};

// zlib's inflate of `size` bytes. Stops early, without `ended`, once more
// than `max_out` bytes have come out.
inflated zlib_inflate(const uint8_t* stream, size_t size, stream_format format, size_t max_out = SIZE_MAX);
inline inflated zlib_inflate(const bytes& stream, stream_format format, size_t max_out = SIZE_MAX) {
    return zlib_inflate(stream.data(), stream.size(), format, max_out);
}

// The whole file; empty when it cannot be read.
bytes read_file(const std::string& path);

// The data of a PNG's IDAT chunks joined, in order: its zlib stream. The
// walk stops at a chunk that runs past the end.
bytes png_idat(const bytes& png);
bytes png_file_idat(const std::string& path);

// The filtered scanlines of a PNG file: its IDAT data inflated. Not `ended`
// when the file cannot be read, has no IDAT or its stream is broken.
inflated png_scanlines(const std::string& path);

}  // namespace test_support
