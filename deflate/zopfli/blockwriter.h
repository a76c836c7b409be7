// The block writer: turns one block's parse into one DEFLATE block appended
// to the output buffer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zopfli {

// Writes one block of type btype (1 fixed, 2 dynamic) with BFINAL = final.
// litlens/dists/lz77size are the block's unpacked parse, which covers
// expected_data_size input bytes starting at in[instart]. With writer_rounds
// nonzero the writer owns the parse arrays from the call on (its rounds may
// replace them) and frees them; with 0 the caller keeps and frees them.
//
// Output contract: *out is a malloc/realloc buffer (null when *outsize is 0)
// whose first *outsize bytes are written, *bp bits of the last one. The
// block is appended; the buffer grows to the block's exact size plus eight
// zeroed bytes, and every byte after the block stays zero.
void AddLZ77Block(int btype, int final, uint16_t* litlens, uint16_t* dists, size_t lz77size,
                  size_t expected_data_size, unsigned char* bp, unsigned char** out, size_t* outsize,
                  unsigned tree_search, const unsigned char* in, size_t instart, unsigned writer_rounds,
                  unsigned char writer_thorough);

}  // namespace zopfli
