// A plain, slow reader of raw DEFLATE streams (RFC 1951) for the tests: it
// decodes the stream and reports how each block was built (type, code
// lengths, header sizes, matches), which zlib's inflate does not reveal.
// Whether the output is right is judged by zlib; this only looks inside.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace levels_test {

struct walked_block {
    unsigned type = 0;  // 0 stored, 1 fixed, 2 dynamic
    bool final = false;
    size_t length = 0;  // bytes the block decodes to
    // Dynamic blocks: the header counts and the code lengths sent.
    unsigned num_litlen_lens = 0, num_offset_lens = 0, num_precode_lens = 0;
    std::vector<uint8_t> litlen_lens, offset_lens, precode_lens;
    // Symbols of Huffman blocks.
    size_t num_literals = 0, num_matches = 0;
    unsigned max_offset = 0;
    size_t num_258_at_offset_1 = 0;
};

struct walk_result {
    bool ok = false;
    std::vector<walked_block> blocks;
    std::vector<uint8_t> data;
};

walk_result walk_deflate(const uint8_t* stream, size_t size);

// Kraft sum of a code's lengths times 2^15: 32768 for a complete code.
uint32_t kraft_sum(const std::vector<uint8_t>& lens);

}  // namespace levels_test
