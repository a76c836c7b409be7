// Level 77: Huffman-only compression. Every byte is a literal; only the block
// boundaries (by the block split heuristic) and each block's Huffman code are
// chosen. Fast, and it suits data that gains little from matches.

#include "deflate/levels/compressor.h"

namespace levels {

size_t deflate_compress_huffman_only(libdeflate_compressor* c, const u8* in, size_t in_nbytes, u8* out,
                                     size_t out_nbytes_avail) {
    const u8* in_next = in;
    const u8* const in_end = in + in_nbytes;

    deflate_output_bitstream os;
    deflate_init_output(&os, out, out_nbytes_avail);

    do {
        const u8* const in_block_begin = in_next;
        const u8* const in_max_block_end = max_block_end(in_next, in_end);
        begin_block(c);

        do {
            const u8 literal = *in_next++;
            c->freqs.litlen[literal]++;
            observe_literal(&c->split_stats, literal);
        } while (in_next < in_max_block_end && !should_end_block(&c->split_stats, in_block_begin, in_next, in_end));

        // The whole block is one run of literals.
        const u32 block_length = static_cast<u32>(in_next - in_block_begin);
        deflate_sequence seq;
        seq.litrunlen_and_length = block_length;
        seq.offset = 0;
        seq.offset_symbol = 0;
        seq.length_slot = 0;
        deflate_flush_block(c, &os, in_block_begin, block_length, in_next == in_end, &seq);
    } while (in_next != in_end);

    return deflate_flush_output(&os);
}

}  // namespace levels
