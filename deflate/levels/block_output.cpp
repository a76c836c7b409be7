// Block output of the level-table compressor: the bit writer, the Huffman
// code builder, the dynamic block header, the choice of the block type and the
// writing of a block. Every parser hands its blocks to deflate_flush_block.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "deflate/levels/compressor.h"

namespace levels {

void check_failed(const char* file, int line, const char* what) {
    std::fprintf(stderr, "%s:%d: internal check failed: %s\n", file, line, what);
    std::abort();
}

// ---------------------------------------------------------------------------
// Bit writer

static inline void put_u64_le(u8* p, u64 v) {
    std::memcpy(p, &v, sizeof(v));  // the target is little-endian
}

static inline void put_u16_le(u8* p, u16 v) {
    p[0] = static_cast<u8>(v);
    p[1] = static_cast<u8>(v >> 8);
}

// Adds `num_bits` bits above those pending. The callers flush often enough
// that no more than 64 bits are ever pending.
static inline void add_bits(deflate_output_bitstream* os, u32 bits, unsigned num_bits) {
    os->bitbuf |= static_cast<u64>(bits) << os->bitcount;
    os->bitcount += num_bits;
}

// Stores the whole bit buffer and moves on by the number of complete bytes,
// never past `end`; once there, the stream is lost and output goes to the
// slack only.
static inline void flush_bits(deflate_output_bitstream* os) {
    put_u64_le(os->next, os->bitbuf);
    const u32 nbytes = os->bitcount >> 3;
    os->next += std::min<size_t>(nbytes, static_cast<size_t>(os->end - os->next));
    os->bitbuf = nbytes < 8 ? os->bitbuf >> (nbytes * 8) : 0;
    os->bitcount &= 7;
}

void deflate_init_output(deflate_output_bitstream* os, u8* out, size_t out_nbytes_avail) {
    os->bitbuf = 0;
    os->bitcount = 0;
    os->begin = out;
    os->next = out;
    os->end = out + out_nbytes_avail - 8;
}

size_t deflate_flush_output(deflate_output_bitstream* os) {
    if (os->next == os->end)
        return 0;
    // Every block ends with flush_bits, so at most 7 bits are pending: one
    // last byte, whose bits above the end of the stream are 0.
    LEVELS_CHECK(os->bitcount < 8, "bits pending at the end of the stream");
    if (os->bitcount > 0)
        *os->next++ = static_cast<u8>(os->bitbuf);
    return static_cast<size_t>(os->next - os->begin);
}

// ---------------------------------------------------------------------------
// Huffman code builder
//
// The code of an alphabet is built in the caller's codeword array, without
// allocation. Each used symbol gets a 32-bit entry, its count above
// NUM_SYMBOL_BITS bits of symbol number. The entries are sorted by count, the
// Huffman tree is built in place over them (inner nodes take over the slots
// of leaves already merged), the depths of the inner nodes give the number of
// codewords of each length (limited to the alphabet's maximum), and the
// lengths are handed out to the symbols, the longest to the rarest.

constexpr unsigned NUM_SYMBOL_BITS = 10;
constexpr u32 SYMBOL_MASK = (1u << NUM_SYMBOL_BITS) - 1;

// Moves A[i] down the max-heap A[0..length) to its place.
static void sift_down(u32* A, unsigned length, unsigned i) {
    const u32 v = A[i];
    unsigned child;
    while ((child = 2 * i + 1) < length) {
        if (child + 1 < length && A[child + 1] > A[child])
            child++;
        if (v >= A[child])
            break;
        A[i] = A[child];
        i = child;
    }
    A[i] = v;
}

// Sorts A[0..length) into ascending order.
static void heap_sort(u32* A, unsigned length) {
    if (length < 2)
        return;
    for (unsigned i = length / 2; i-- > 0;)
        sift_down(A, length, i);
    while (--length >= 1) {
        std::swap(A[0], A[length]);
        sift_down(A, length, 0);
    }
}

// Puts the used symbols into `symout` as (count << NUM_SYMBOL_BITS | symbol),
// in ascending order of count and, for equal counts, of symbol; gives unused
// symbols length 0; returns the number of used symbols.
//
// A counting sort with one bucket per small count places most symbols (small
// counts are the common case); the last bucket collects every count too large
// for a bucket of its own, and only that bucket is sorted by comparison.
static unsigned sort_symbols(unsigned num_syms, const u32 freqs[], u8 lens[], u32 symout[]) {
    const unsigned num_counters = (num_syms + 1) & ~1u;  // 288, 32 or 20 buckets
    unsigned counters[DEFLATE_NUM_LITLEN_SYMS];
    std::memset(counters, 0, num_counters * sizeof(counters[0]));

    for (unsigned sym = 0; sym < num_syms; sym++)
        counters[std::min(freqs[sym], num_counters - 1)]++;

    // Bucket 0 (unused symbols) gets no place; bucket i starts where the used
    // buckets before it end.
    unsigned num_used_syms = 0;
    for (unsigned i = 1; i < num_counters; i++) {
        const unsigned count = counters[i];
        counters[i] = num_used_syms;
        num_used_syms += count;
    }

    for (unsigned sym = 0; sym < num_syms; sym++) {
        const u32 freq = freqs[sym];
        if (freq != 0)
            symout[counters[std::min(freq, num_counters - 1)]++] = sym | (freq << NUM_SYMBOL_BITS);
        else
            lens[sym] = 0;
    }

    // counters[i] is now the end of bucket i.
    heap_sort(symout + counters[num_counters - 2], counters[num_counters - 1] - counters[num_counters - 2]);
    return num_used_syms;
}

// Builds the Huffman tree over `sym_count` sorted leaves in A. The two
// cheapest of the remaining leaves and of the inner nodes still waiting for a
// parent are merged, again and again; inner nodes come out in ascending count
// order, so the oldest waiting one is always the cheapest of them, and a leaf
// wins a tie. Inner node e lives in A[e] (its count in the upper bits); each
// merged entry keeps its symbol bits and records its parent's index in the
// upper bits. The root ends up in A[sym_count - 2].
static void build_tree(u32 A[], unsigned sym_count) {
    unsigned i = 0;  // next leaf
    unsigned b = 0;  // oldest inner node waiting for a parent
    unsigned e = 0;  // next inner node to make
    do {
        unsigned m, n;
        if (i != sym_count && (b == e || (A[i] >> NUM_SYMBOL_BITS) <= (A[b] >> NUM_SYMBOL_BITS)))
            m = i++;
        else
            m = b++;
        if (i != sym_count && (b == e || (A[i] >> NUM_SYMBOL_BITS) <= (A[b] >> NUM_SYMBOL_BITS)))
            n = i++;
        else
            n = b++;

        const u32 freq_shifted = (A[m] & ~SYMBOL_MASK) + (A[n] & ~SYMBOL_MASK);
        A[m] = (A[m] & SYMBOL_MASK) | (e << NUM_SYMBOL_BITS);
        A[n] = (A[n] & SYMBOL_MASK) | (e << NUM_SYMBOL_BITS);
        A[e] = (A[e] & SYMBOL_MASK) | freq_shifted;
        e++;
    } while (sym_count - e > 1);
}

// Counts the codewords of each length from the depths of the inner nodes.
// The tree starts as the root with two codewords of length 1; each inner node
// turns one codeword of its depth into two one bit longer. Parents have higher
// indices than their children, and the depths of the inner nodes never fall
// as the index falls, so walking the indices downwards meets parents first
// and shallow nodes first. A node at or below the length limit would make
// codewords too long; it splits instead the longest codeword still shorter
// than the limit, which keeps the code complete.
static void compute_length_counts(u32 A[], unsigned root_idx, unsigned len_counts[],
                                  unsigned max_codeword_len) {
    for (unsigned len = 0; len <= max_codeword_len; len++)
        len_counts[len] = 0;
    len_counts[1] = 2;

    A[root_idx] &= SYMBOL_MASK;  // depth 0
    for (int node = static_cast<int>(root_idx) - 1; node >= 0; node--) {
        const unsigned parent = A[node] >> NUM_SYMBOL_BITS;
        const unsigned depth = (A[parent] >> NUM_SYMBOL_BITS) + 1;
        A[node] = (A[node] & SYMBOL_MASK) | (depth << NUM_SYMBOL_BITS);

        unsigned len = depth;
        if (len >= max_codeword_len) {
            len = max_codeword_len - 1;
            while (len_counts[len] == 0)
                len--;
        }
        len_counts[len]--;
        len_counts[len + 1] += 2;
    }
}

static u32 reverse_codeword(u32 codeword, unsigned len) {
    u32 reversed = 0;
    for (unsigned i = 0; i < len; i++) {
        reversed = (reversed << 1) | (codeword & 1);
        codeword >>= 1;
    }
    return reversed;
}

// Hands the lengths to the sorted symbols (rarest first, longest lengths
// first) and makes the canonical codewords of RFC 1951: shorter codes first,
// within a length in symbol order; stored bit-reversed.
static void gen_codewords(const u32 A[], u8 lens[], const unsigned len_counts[], unsigned max_codeword_len,
                          unsigned num_syms, u32 codewords[]) {
    unsigned i = 0;
    for (unsigned len = max_codeword_len; len >= 1; len--)
        for (unsigned j = 0; j < len_counts[len]; j++)
            lens[A[i++] & SYMBOL_MASK] = static_cast<u8>(len);

    u32 next_codewords[MAX_OFFSET_CODEWORD_LEN + 1];
    next_codewords[0] = 0;
    next_codewords[1] = 0;
    for (unsigned len = 2; len <= max_codeword_len; len++)
        next_codewords[len] = (next_codewords[len - 1] + len_counts[len - 1]) << 1;

    for (unsigned sym = 0; sym < num_syms; sym++)
        if (lens[sym] != 0)
            codewords[sym] = reverse_codeword(next_codewords[lens[sym]]++, lens[sym]);
}

void deflate_make_huffman_code(unsigned num_syms, unsigned max_codeword_len, const u32 freqs[], u8 lens[],
                               u32 codewords[]) {
    u32* A = codewords;
    const unsigned num_used_syms = sort_symbols(num_syms, freqs, lens, A);

    if (num_used_syms == 0)
        return;  // no codewords at all

    if (num_used_syms == 1) {
        // DEFLATE decoders want a complete code: give symbol 0 and the used
        // symbol (symbol 1 when the used one is 0) one bit each.
        const unsigned sym = A[0] & SYMBOL_MASK;
        const unsigned nonzero_idx = sym != 0 ? sym : 1;
        codewords[0] = 0;
        lens[0] = 1;
        codewords[nonzero_idx] = 1;
        lens[nonzero_idx] = 1;
        return;
    }

    build_tree(A, num_used_syms);

    unsigned len_counts[MAX_OFFSET_CODEWORD_LEN + 1];
    compute_length_counts(A, num_used_syms - 2, len_counts, max_codeword_len);
    gen_codewords(A, lens, len_counts, max_codeword_len, num_syms, codewords);
}

void deflate_make_huffman_codes(const deflate_freqs* freqs, deflate_codes* codes) {
    deflate_make_huffman_code(DEFLATE_NUM_LITLEN_SYMS, MAX_LITLEN_CODEWORD_LEN, freqs->litlen,
                              codes->lens.litlen, codes->codewords.litlen);
    deflate_make_huffman_code(DEFLATE_NUM_OFFSET_SYMS, MAX_OFFSET_CODEWORD_LEN, freqs->offset,
                              codes->lens.offset, codes->codewords.offset);
}

// ---------------------------------------------------------------------------
// Block split heuristic

bool do_end_block_check(block_split_stats* stats, u32 block_length) {
    if (stats->num_observations > 0) {
        // Compare the two distributions scaled to the same total; 32-bit
        // products stay small, as checks come every 512 new observations.
        u32 total_delta = 0;
        for (unsigned i = 0; i < NUM_OBSERVATION_TYPES; i++) {
            const u32 expected = stats->observations[i] * stats->num_new_observations;
            const u32 actual = stats->new_observations[i] * stats->num_observations;
            total_delta += actual > expected ? actual - expected : expected - actual;
        }
        // The longer the block, the smaller the drift that ends it.
        if (total_delta + (block_length / 4096) * stats->num_observations >= 200 * stats->num_observations)
            return true;
    }
    for (unsigned i = 0; i < NUM_OBSERVATION_TYPES; i++) {
        stats->num_observations += stats->new_observations[i];
        stats->observations[i] += stats->new_observations[i];
        stats->new_observations[i] = 0;
    }
    stats->num_new_observations = 0;
    return false;
}

// ---------------------------------------------------------------------------
// Dynamic block header

// The order in which the precode lengths are sent.
static constexpr u8 deflate_precode_lens_permutation[DEFLATE_NUM_PRECODE_SYMS] = {
    16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15,
};

// Extra bits of the precode symbols: 16 repeats the previous length 3-6
// times, 17 and 18 give runs of 3-10 and 11-138 zeros.
static constexpr u8 deflate_extra_precode_bits[DEFLATE_NUM_PRECODE_SYMS] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7,
};

// Run-length codes a sequence of code lengths into precode items (bits 0-4
// the symbol, bits 5 and up its extra bits) and counts the symbols. Long runs
// of zeros take symbol 18, shorter ones 17; a nonzero length repeated at least
// 4 times is sent once and then repeated with symbol 16.
static unsigned compute_precode_items(const u8 lens[], unsigned num_lens, u32 precode_freqs[],
                                      u32 precode_items[]) {
    std::memset(precode_freqs, 0, DEFLATE_NUM_PRECODE_SYMS * sizeof(precode_freqs[0]));
    u32* itemptr = precode_items;
    unsigned run_start = 0;
    do {
        const unsigned len = lens[run_start];
        unsigned run_end = run_start + 1;
        while (run_end != num_lens && lens[run_end] == len)
            run_end++;

        if (len == 0) {
            while (run_end - run_start >= 11) {
                const unsigned extra_bits = std::min(run_end - run_start - 11, 0x7Fu);
                precode_freqs[18]++;
                *itemptr++ = 18 | (extra_bits << 5);
                run_start += 11 + extra_bits;
            }
            if (run_end - run_start >= 3) {
                const unsigned extra_bits = std::min(run_end - run_start - 3, 0x7u);
                precode_freqs[17]++;
                *itemptr++ = 17 | (extra_bits << 5);
                run_start += 3 + extra_bits;
            }
        } else if (run_end - run_start >= 4) {
            precode_freqs[len]++;
            *itemptr++ = len;
            run_start++;
            do {
                const unsigned extra_bits = std::min(run_end - run_start - 3, 0x3u);
                precode_freqs[16]++;
                *itemptr++ = 16 | (extra_bits << 5);
                run_start += 3 + extra_bits;
            } while (run_end - run_start >= 3);
        }

        // What is left of the run goes out as plain lengths.
        while (run_start != run_end) {
            precode_freqs[len]++;
            *itemptr++ = len;
            run_start++;
        }
    } while (run_start != num_lens);

    return static_cast<unsigned>(itemptr - precode_items);
}

// Prepares the dynamic header of the block whose codes are in c->codes: the
// numbers of lengths sent, the precode items and the precode itself.
static void deflate_precompute_huffman_header(libdeflate_compressor* c) {
    const deflate_lens& lens = c->codes.lens;

    for (c->num_litlen_syms = DEFLATE_NUM_LITLEN_SYMS; c->num_litlen_syms > 257; c->num_litlen_syms--)
        if (lens.litlen[c->num_litlen_syms - 1] != 0)
            break;
    for (c->num_offset_syms = DEFLATE_NUM_OFFSET_SYMS; c->num_offset_syms > 1; c->num_offset_syms--)
        if (lens.offset[c->num_offset_syms - 1] != 0)
            break;

    // The two codes' lengths are sent as one sequence, so runs may cross from
    // one code into the other.
    u8 all_lens[DEFLATE_NUM_LITLEN_SYMS + DEFLATE_NUM_OFFSET_SYMS];
    std::memcpy(all_lens, lens.litlen, c->num_litlen_syms);
    std::memcpy(all_lens + c->num_litlen_syms, lens.offset, c->num_offset_syms);
    c->num_precode_items = compute_precode_items(all_lens, c->num_litlen_syms + c->num_offset_syms,
                                                 c->precode_freqs, c->precode_items);

    deflate_make_huffman_code(DEFLATE_NUM_PRECODE_SYMS, MAX_PRECODE_CODEWORD_LEN, c->precode_freqs,
                              c->precode_lens, c->precode_codewords);

    for (c->num_explicit_lens = DEFLATE_NUM_PRECODE_SYMS; c->num_explicit_lens > 4; c->num_explicit_lens--)
        if (c->precode_lens[deflate_precode_lens_permutation[c->num_explicit_lens - 1]] != 0)
            break;
}

static void deflate_write_huffman_header(libdeflate_compressor* c, deflate_output_bitstream* os) {
    add_bits(os, c->num_litlen_syms - 257, 5);
    add_bits(os, c->num_offset_syms - 1, 5);
    add_bits(os, c->num_explicit_lens - 4, 4);
    flush_bits(os);

    for (unsigned i = 0; i < c->num_explicit_lens; i++) {
        add_bits(os, c->precode_lens[deflate_precode_lens_permutation[i]], 3);
        if (i % 8 == 7)
            flush_bits(os);
    }
    flush_bits(os);

    for (unsigned i = 0; i < c->num_precode_items; i++) {
        const unsigned sym = c->precode_items[i] & 0x1F;
        add_bits(os, c->precode_codewords[sym], c->precode_lens[sym]);
        add_bits(os, c->precode_items[i] >> 5, deflate_extra_precode_bits[sym]);
        flush_bits(os);
    }
}

// ---------------------------------------------------------------------------
// Block bodies

static inline void add_literal(deflate_output_bitstream* os, const deflate_codes* codes, u8 lit) {
    add_bits(os, codes->codewords.litlen[lit], codes->lens.litlen[lit]);
}

// A match: length symbol and its extra bits, offset symbol and its extra bits;
// at most 14 + 5 + 15 + 13 bits.
static inline void add_match(deflate_output_bitstream* os, const deflate_codes* codes, unsigned length,
                             unsigned length_slot, unsigned offset, unsigned offset_symbol) {
    const unsigned litlen_symbol = DEFLATE_FIRST_LEN_SYM + length_slot;
    add_bits(os, codes->codewords.litlen[litlen_symbol], codes->lens.litlen[litlen_symbol]);
    add_bits(os, length - deflate_length_slot_base[length_slot], deflate_extra_length_bits[length_slot]);
    add_bits(os, codes->codewords.offset[offset_symbol], codes->lens.offset[offset_symbol]);
    add_bits(os, offset - deflate_offset_slot_base[offset_symbol], deflate_extra_offset_bits[offset_symbol]);
}

static void deflate_write_sequences(deflate_output_bitstream* os, const deflate_codes* codes,
                                    const deflate_sequence sequences[], const u8* in_next) {
    for (const deflate_sequence* seq = sequences;; seq++) {
        u32 litrunlen = seq->litrunlen_and_length & SEQ_LITRUNLEN_MASK;
        const unsigned length = seq->litrunlen_and_length >> SEQ_LENGTH_SHIFT;

        // Four literals of at most 14 bits fit between two flushes.
        for (; litrunlen >= 4; litrunlen -= 4) {
            add_literal(os, codes, in_next[0]);
            add_literal(os, codes, in_next[1]);
            add_literal(os, codes, in_next[2]);
            add_literal(os, codes, in_next[3]);
            flush_bits(os);
            in_next += 4;
        }
        if (litrunlen > 0) {
            for (; litrunlen > 0; litrunlen--)
                add_literal(os, codes, *in_next++);
            flush_bits(os);
        }

        if (length == 0)
            return;
        add_match(os, codes, length, seq->length_slot, seq->offset, seq->offset_symbol);
        flush_bits(os);
        in_next += length;
    }
}

static void deflate_write_item_list(deflate_output_bitstream* os, const deflate_codes* codes,
                                    const libdeflate_compressor* c, u32 block_length) {
    const deflate_optimum_node* node = c->p.n.optimum_nodes;
    const deflate_optimum_node* const end_node = node + block_length;
    do {
        const unsigned length = node->item & OPTIMUM_LEN_MASK;
        const unsigned offset_or_literal = node->item >> OPTIMUM_OFFSET_SHIFT;
        if (length == 1) {
            add_literal(os, codes, static_cast<u8>(offset_or_literal));
        } else {
            add_match(os, codes, length, deflate_length_slot[length], offset_or_literal,
                      c->offset_slot_fast[offset_or_literal]);
        }
        flush_bits(os);
        node += length;
    } while (node != end_node);
}

// ---------------------------------------------------------------------------
// Blocks

void deflate_write_uncompressed_block(deflate_output_bitstream* os, const u8* data, u16 len,
                                      bool is_final_block) {
    add_bits(os, is_final_block, 1);
    add_bits(os, DEFLATE_BLOCKTYPE_UNCOMPRESSED, 2);
    add_bits(os, 0, (8 - (os->bitcount & 7)) & 7);  // to the byte boundary
    flush_bits(os);

    // LEN, NLEN and the bytes must all lie before `end`.
    if (4 + static_cast<size_t>(len) >= static_cast<size_t>(os->end - os->next)) {
        os->next = os->end;
        return;
    }
    put_u16_le(os->next, len);
    put_u16_le(os->next + 2, static_cast<u16>(~len));
    if (len > 0)
        std::memcpy(os->next + 4, data, len);
    os->next += 4 + static_cast<size_t>(len);
}

void deflate_flush_block(libdeflate_compressor* c, deflate_output_bitstream* os, const u8* block_begin,
                         u32 block_length, bool is_final_block, const deflate_sequence* sequences) {
    const deflate_freqs& freqs = c->freqs;

    c->freqs.litlen[DEFLATE_END_OF_BLOCK]++;
    deflate_make_huffman_codes(&c->freqs, &c->codes);
    deflate_precompute_huffman_header(c);

    // Exact sizes in bits of the three block types, leaving out the 3 header
    // bits they have in common.
    const deflate_lens& dyn = c->codes.lens;
    const deflate_lens& fixed = c->static_codes.lens;

    u32 dynamic_cost = 5 + 5 + 4 + 3 * c->num_explicit_lens;
    for (unsigned sym = 0; sym < DEFLATE_NUM_PRECODE_SYMS; sym++)
        dynamic_cost += c->precode_freqs[sym] * (c->precode_lens[sym] + deflate_extra_precode_bits[sym]);
    u32 static_cost = 0;

    for (unsigned sym = 0; sym < 144; sym++) {
        dynamic_cost += freqs.litlen[sym] * dyn.litlen[sym];
        static_cost += freqs.litlen[sym] * 8;
    }
    for (unsigned sym = 144; sym < 256; sym++) {
        dynamic_cost += freqs.litlen[sym] * dyn.litlen[sym];
        static_cost += freqs.litlen[sym] * 9;
    }
    dynamic_cost += dyn.litlen[DEFLATE_END_OF_BLOCK];
    static_cost += 7;

    for (unsigned slot = 0; slot < DEFLATE_NUM_LENGTH_SLOTS; slot++) {
        const unsigned sym = DEFLATE_FIRST_LEN_SYM + slot;
        const u32 extra = deflate_extra_length_bits[slot];
        dynamic_cost += freqs.litlen[sym] * (dyn.litlen[sym] + extra);
        static_cost += freqs.litlen[sym] * (fixed.litlen[sym] + extra);
    }
    for (unsigned slot = 0; slot < DEFLATE_NUM_OFFSET_SLOTS; slot++) {
        const u32 extra = deflate_extra_offset_bits[slot];
        dynamic_cost += freqs.offset[slot] * (dyn.offset[slot] + extra);
        static_cost += freqs.offset[slot] * (5 + extra);
    }

    // Stored: padding after the header, LEN and NLEN, the bytes; a block
    // longer than 65,535 bytes becomes several stored blocks.
    const u32 num_stored_pieces = (block_length + 0xFFFE) / 0xFFFF;
    const u32 uncompressed_cost = ((0u - (os->bitcount + 3)) & 7) + 32 + 40 * (num_stored_pieces - 1) +
                                  8 * block_length;

    // Ties go to the fixed code over the dynamic one, and to stored over both.
    const deflate_codes* codes;
    if (dynamic_cost < std::min(static_cost, uncompressed_cost)) {
        codes = &c->codes;
        add_bits(os, is_final_block, 1);
        add_bits(os, DEFLATE_BLOCKTYPE_DYNAMIC_HUFFMAN, 2);
        deflate_write_huffman_header(c, os);
    } else if (static_cost < uncompressed_cost) {
        codes = &c->static_codes;
        add_bits(os, is_final_block, 1);
        add_bits(os, DEFLATE_BLOCKTYPE_STATIC_HUFFMAN, 2);
        flush_bits(os);
    } else {
        while (block_length > 0) {
            const u16 len = static_cast<u16>(std::min<u32>(block_length, 0xFFFF));
            block_length -= len;
            deflate_write_uncompressed_block(os, block_begin, len, is_final_block && block_length == 0);
            block_begin += len;
        }
        return;
    }

    if (sequences == nullptr)
        deflate_write_item_list(os, codes, c, block_length);
    else
        deflate_write_sequences(os, codes, sequences, block_begin);

    add_bits(os, codes->codewords.litlen[DEFLATE_END_OF_BLOCK], codes->lens.litlen[DEFLATE_END_OF_BLOCK]);
    flush_bits(os);
}

}  // namespace levels
