// Input data for the level-table compressor's tests, and the zlib
// references that judge its output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace levels_test {

enum class data_kind {
    random,           // incompressible bytes
    text,             // words from a small vocabulary: many short matches
    runs,             // runs of one byte and long repeats: long matches
    two_symbols,      // random choice of two byte values: very many matches per position
    image,            // filtered scanlines of a real photograph
};

const char* data_kind_name(data_kind kind);

// `size` bytes of the kind, the same for the same seed.
std::vector<uint8_t> make_data(data_kind kind, size_t size, uint32_t seed = 1);

// A copy of `data` in an allocation of exactly its size, so that the address
// sanitizer reports any read past the end of the input.
struct exact_buffer {
    explicit exact_buffer(const std::vector<uint8_t>& data);
    ~exact_buffer();
    exact_buffer(const exact_buffer&) = delete;
    exact_buffer& operator=(const exact_buffer&) = delete;
    const uint8_t* data() const { return bytes; }
    size_t size() const { return length; }

  private:
    uint8_t* bytes;
    size_t length;
};

// The filtered scanlines of a PNG file (its IDAT data inflated by zlib);
// empty when the file cannot be read.
std::vector<uint8_t> png_scanlines(const std::string& path);

// Folder of the PNG examples shipped with libsixel-examples.
extern const char* const kSixelImages;

// zlib's raw inflate of a DEFLATE stream; false when zlib rejects it or it
// does not end exactly at the end of `stream`.
bool zlib_inflate_raw(const uint8_t* stream, size_t size, size_t expected_size, std::vector<uint8_t>* out);

// zlib's inflate of a zlib stream (header and Adler-32 checked by zlib).
bool zlib_inflate_zlib(const uint8_t* stream, size_t size, size_t expected_size, std::vector<uint8_t>* out);

// zlib's own compressed size at `level`, for comparison.
size_t zlib_compressed_size(const std::vector<uint8_t>& data, int level);

}  // namespace levels_test
