// Input data for the level-table compressor's tests, the levels they cover,
// and an owning handle for a compressor. The zlib references that judge the
// output live in tests/support/zlib_reference.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "deflate/levels/levels.h"

namespace levels_test {

// Every level of the table.
inline constexpr int kAllLevels[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 77, 80, 88, 89};

// A compressor that is freed with its handle.
struct compressor_deleter {
    void operator()(levels::libdeflate_compressor* c) const { levels::libdeflate_free_compressor(c); }
};
using compressor_ptr = std::unique_ptr<levels::libdeflate_compressor, compressor_deleter>;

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

// Folder of the PNG examples shipped with libsixel-examples.
extern const char* const kSixelImages;

// zlib's own compressed size at `level`, for comparison.
size_t zlib_compressed_size(const std::vector<uint8_t>& data, int level);

}  // namespace levels_test
