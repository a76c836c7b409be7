// The inside of the level-table compressor: the compressor record, the
// records the parsers hand to the block writer, and what the parsers share.
//
// A compressor is one record. Its head (symbol counts, Huffman codes, block
// split statistics, offset slot table, dynamic header scratch) serves every
// parser; its tail is one of two layouts, the hash-chain layout of the greedy
// and lazy parsers or the binary-tree layout of the near-optimal parser. Only
// the layout of the record's level is allocated, and the Huffman-only level,
// which uses neither, gets the head alone.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "deflate/levels/levels.h"

namespace levels {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using s16 = std::int16_t;
using s32 = std::int32_t;

// Loads and stores of whole words assume the byte order of DEFLATE's bit
// stream and of the match finders' hashing.
static_assert(std::endian::native == std::endian::little, "a little-endian target is assumed");

// A check that stays in release builds: the engine's fixed-size work arrays
// are sized by reasoning about the parsers; should that reasoning ever fail,
// the process stops with a message instead of writing past an array.
[[noreturn]] void check_failed(const char* file, int line, const char* what);
#define LEVELS_CHECK(cond, what)                                 \
    do {                                                         \
        if (__builtin_expect(!(cond), 0))                        \
            ::levels::check_failed(__FILE__, __LINE__, (what));  \
    } while (0)

// ---------------------------------------------------------------------------
// DEFLATE format (RFC 1951)

constexpr unsigned DEFLATE_NUM_LITLEN_SYMS = 288;
constexpr unsigned DEFLATE_NUM_OFFSET_SYMS = 32;
constexpr unsigned DEFLATE_NUM_PRECODE_SYMS = 19;
constexpr unsigned DEFLATE_NUM_LENGTH_SLOTS = 29;
constexpr unsigned DEFLATE_NUM_OFFSET_SLOTS = 30;
constexpr unsigned DEFLATE_END_OF_BLOCK = 256;
constexpr unsigned DEFLATE_FIRST_LEN_SYM = 257;
constexpr unsigned DEFLATE_MIN_MATCH_LEN = 3;
constexpr unsigned DEFLATE_MAX_MATCH_LEN = 258;
constexpr unsigned DEFLATE_WINDOW_SIZE = 32768;

constexpr unsigned DEFLATE_BLOCKTYPE_UNCOMPRESSED = 0;
constexpr unsigned DEFLATE_BLOCKTYPE_STATIC_HUFFMAN = 1;
constexpr unsigned DEFLATE_BLOCKTYPE_DYNAMIC_HUFFMAN = 2;

// Code length limits. 14 bits for literal/length codewords (not the 15 the
// format allows) let a whole match, or four literals, follow one another in
// the 64-bit bit buffer between two flushes.
constexpr unsigned MAX_LITLEN_CODEWORD_LEN = 14;
constexpr unsigned MAX_OFFSET_CODEWORD_LEN = 15;
constexpr unsigned MAX_PRECODE_CODEWORD_LEN = 7;

// Length slots: the first length of each slot and its number of extra bits.
inline constexpr std::array<u32, DEFLATE_NUM_LENGTH_SLOTS> deflate_length_slot_base = {
    3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27,
    31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258,
};
inline constexpr std::array<u8, DEFLATE_NUM_LENGTH_SLOTS> deflate_extra_length_bits = {
    0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0,
};

// Offset slots: the first offset of each slot and its number of extra bits.
inline constexpr std::array<u32, DEFLATE_NUM_OFFSET_SLOTS> deflate_offset_slot_base = {
    1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577,
};
inline constexpr std::array<u8, DEFLATE_NUM_OFFSET_SLOTS> deflate_extra_offset_bits = {
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13,
};

// The length slot of every match length 3 to 258. Length 258 has a slot of
// its own (28) although slot 27 would also reach it.
inline constexpr std::array<u8, DEFLATE_MAX_MATCH_LEN + 1> deflate_length_slot = [] {
    std::array<u8, DEFLATE_MAX_MATCH_LEN + 1> slots{};
    for (unsigned slot = 0; slot < DEFLATE_NUM_LENGTH_SLOTS; slot++) {
        const u32 first = deflate_length_slot_base[slot];
        for (u32 len = first; len < first + (1u << deflate_extra_length_bits[slot]); len++)
            if (len <= DEFLATE_MAX_MATCH_LEN)
                slots[len] = static_cast<u8>(slot);
    }
    return slots;
}();

// ---------------------------------------------------------------------------
// Block limits shared by the parsers

// A block ends at the latest once it holds this many bytes (a match started
// before the mark may carry it a little further).
constexpr u32 SOFT_MAX_BLOCK_LENGTH = 300000;
// The block split heuristic only looks at a boundary this far from both the
// start of the block and the end of the input.
constexpr u32 MIN_BLOCK_LENGTH = 10000;
constexpr u32 NUM_LITERAL_OBSERVATION_TYPES = 8;
constexpr u32 NUM_MATCH_OBSERVATION_TYPES = 2;
constexpr u32 NUM_OBSERVATION_TYPES = NUM_LITERAL_OBSERVATION_TYPES + NUM_MATCH_OBSERVATION_TYPES;
constexpr u32 NUM_OBSERVATIONS_PER_BLOCK_CHECK = 512;

// Every match of a greedy or lazy block is at least 3 bytes long and starts
// before the block's 300,000-byte mark: at most 100,000 matches, and one
// closing record for the last literal run.
constexpr u32 SEQ_STORE_LENGTH = SOFT_MAX_BLOCK_LENGTH / DEFLATE_MIN_MATCH_LEN + 1;

// The near-optimal parser's match cache: five entries per byte of a full
// block. The block ends once this many entries are used, checked after every
// position step; one step adds at most 256 matches (lengths 3 to 258) and the
// position's header, plus the headers of up to 257 positions skipped after a
// long match. A little slack beyond that is verified at run time.
constexpr u32 MATCH_CACHE_LENGTH = SOFT_MAX_BLOCK_LENGTH * 5;
constexpr u32 MATCH_CACHE_MARGIN = (DEFLATE_MAX_MATCH_LEN - 2) + 1 + (DEFLATE_MAX_MATCH_LEN - 1);
constexpr u32 MATCH_CACHE_SLACK = 64;

// The near-optimal parser's graph: one node per position of the longest
// block (the last searched position lies before the 300,000-byte mark and a
// match there reaches 258 bytes further) plus the end node.
constexpr u32 MAX_BLOCK_LENGTH = SOFT_MAX_BLOCK_LENGTH - 1 + DEFLATE_MAX_MATCH_LEN;
constexpr u32 OPTIMUM_NODES_LENGTH = MAX_BLOCK_LENGTH + 1;
constexpr u32 OPTIMUM_NODES_SLACK = 64;

// ---------------------------------------------------------------------------
// Records

struct deflate_freqs {
    u32 litlen[DEFLATE_NUM_LITLEN_SYMS];
    u32 offset[DEFLATE_NUM_OFFSET_SYMS];
};

// Codewords are stored bit-reversed, ready to be written least significant bit
// first. A length of 0 means the symbol has no codeword.
struct deflate_codewords {
    u32 litlen[DEFLATE_NUM_LITLEN_SYMS];
    u32 offset[DEFLATE_NUM_OFFSET_SYMS];
};
struct deflate_lens {
    u8 litlen[DEFLATE_NUM_LITLEN_SYMS];
    u8 offset[DEFLATE_NUM_OFFSET_SYMS];
};
struct deflate_codes {
    deflate_codewords codewords;
    deflate_lens lens;
};

// Observations of the block being built, and of the part of it already judged.
// Types 0 to 7 are classes of literals, 8 a short match, 9 a long one.
struct block_split_stats {
    u32 new_observations[NUM_OBSERVATION_TYPES];
    u32 observations[NUM_OBSERVATION_TYPES];
    u32 num_new_observations;
    u32 num_observations;
};

// One match of a greedy or lazy block with the literal run before it; the
// closing record of a block has length 0 and carries the last literal run.
struct deflate_sequence {
    u32 litrunlen_and_length;  // bits 0-22: literal run; bits 23-31: match length
    u16 offset;
    u8 offset_symbol;
    u8 length_slot;
};
constexpr u32 SEQ_LENGTH_SHIFT = 23;
constexpr u32 SEQ_LITRUNLEN_MASK = (1u << SEQ_LENGTH_SHIFT) - 1;

// An entry of the match cache: a match, or a position's header (number of
// matches in `length`, the literal byte in `offset`).
struct lz_match {
    u16 length;
    u16 offset;
};

// A node of the near-optimal parser's graph: the cheapest cost from this
// position to the end of the block, and the item chosen here.
struct deflate_optimum_node {
    u32 cost_to_end;
    u32 item;  // bits 0-8: length (1 for a literal); bits 9-31: literal or offset
};
constexpr u32 OPTIMUM_OFFSET_SHIFT = 9;
constexpr u32 OPTIMUM_LEN_MASK = (1u << OPTIMUM_OFFSET_SHIFT) - 1;

// Symbol costs of the near-optimal parser, in eighths of a bit.
struct deflate_costs {
    u32 literal[256];
    u32 length[DEFLATE_MAX_MATCH_LEN + 1];
    u32 offset_slot[DEFLATE_NUM_OFFSET_SYMS];
};

// Match finder positions are 16-bit offsets from a window base that moves
// forward 32 KB at a time; this value marks an empty entry.
constexpr s16 MATCHFINDER_INITVAL = -32768;
constexpr u32 MATCHFINDER_WINDOW_SIZE = 32768;

constexpr unsigned HC_MATCHFINDER_HASH3_ORDER = 15;
constexpr unsigned HC_MATCHFINDER_HASH4_ORDER = 16;
struct alignas(16) hc_matchfinder {
    s16 hash3_tab[1u << HC_MATCHFINDER_HASH3_ORDER];
    s16 hash4_tab[1u << HC_MATCHFINDER_HASH4_ORDER];
    s16 next_tab[MATCHFINDER_WINDOW_SIZE];
};

constexpr unsigned BT_MATCHFINDER_HASH3_ORDER = 16;
constexpr unsigned BT_MATCHFINDER_HASH3_WAYS = 2;
constexpr unsigned BT_MATCHFINDER_HASH4_ORDER = 16;
struct alignas(16) bt_matchfinder {
    s16 hash3_tab[1u << BT_MATCHFINDER_HASH3_ORDER][BT_MATCHFINDER_HASH3_WAYS];
    s16 hash4_tab[1u << BT_MATCHFINDER_HASH4_ORDER];
    s16 child_tab[2 * MATCHFINDER_WINDOW_SIZE];
};

using deflate_compress_func = size_t (*)(libdeflate_compressor* c, const u8* in, size_t in_nbytes,
                                         u8* out, size_t out_nbytes_avail);

struct libdeflate_compressor {
    deflate_compress_func impl;

    deflate_freqs freqs;
    deflate_codes codes;
    deflate_codes static_codes;
    block_split_stats split_stats;

    // offset_slot_fast[d] is the offset slot of match offset d (1 to 32768).
    u8 offset_slot_fast[DEFLATE_WINDOW_SIZE + 1];

    u32 nice_match_length;
    u32 max_search_depth;
    s32 compression_level;

    // The dynamic block header being prepared.
    u32 precode_freqs[DEFLATE_NUM_PRECODE_SYMS];
    u8 precode_lens[DEFLATE_NUM_PRECODE_SYMS];
    u32 precode_codewords[DEFLATE_NUM_PRECODE_SYMS];
    u32 precode_items[DEFLATE_NUM_LITLEN_SYMS + DEFLATE_NUM_OFFSET_SYMS];
    u32 num_litlen_syms;
    u32 num_offset_syms;
    u32 num_explicit_lens;
    u32 num_precode_items;

    union {
        // Greedy and lazy parsers (levels 0 to 7).
        struct {
            // The hash tables hold nothing but empty entries: the last call
            // put back, entry by entry, what it had filed, so the next call
            // need not fill the whole tables again (hash_chains.cpp).
            bool hc_tables_empty;
            hc_matchfinder hc_mf;
            deflate_sequence sequences[SEQ_STORE_LENGTH];
        } g;
        // Near-optimal parser (every other level).
        struct {
            bt_matchfinder bt_mf;
            lz_match match_cache[MATCH_CACHE_LENGTH + MATCH_CACHE_MARGIN + MATCH_CACHE_SLACK];
            deflate_optimum_node optimum_nodes[OPTIMUM_NODES_LENGTH + OPTIMUM_NODES_SLACK];
            deflate_costs costs;
            u32 num_optim_passes;
        } n;
    } p;
};

// ---------------------------------------------------------------------------
// Output bit writer

// Bits are gathered least significant first in `bitbuf` and stored 8 bytes at
// a time. `end` lies 8 bytes before the real end of the buffer: whole 64-bit
// stores may touch those bytes, but the stream never counts them. Once `next`
// reaches `end` the stream did not fit and everything further is dropped.
struct deflate_output_bitstream {
    u64 bitbuf;
    u32 bitcount;
    u8* begin;
    u8* next;
    u8* end;
};

// `out_nbytes_avail` must be at least 8.
void deflate_init_output(deflate_output_bitstream* os, u8* out, size_t out_nbytes_avail);

// Writes the last partial byte; returns the stream's size, or 0 when it did
// not fit.
size_t deflate_flush_output(deflate_output_bitstream* os);

// ---------------------------------------------------------------------------
// Block output

// Counts the end-of-block symbol, builds the block's codes from the symbol
// counts in c->freqs, chooses the cheapest block type and writes the block.
// The block's symbols come from `sequences` (greedy, lazy, Huffman-only) or,
// when `sequences` is null, from the near-optimal parser's chain of chosen
// items.
void deflate_flush_block(libdeflate_compressor* c, deflate_output_bitstream* os, const u8* block_begin,
                         u32 block_length, bool is_final_block, const deflate_sequence* sequences);

// One stored block of up to 65,535 bytes.
void deflate_write_uncompressed_block(deflate_output_bitstream* os, const u8* data, u16 len,
                                      bool is_final_block);

// The literal/length code (limit 14 bits) and offset code (limit 15 bits) of
// the given symbol counts.
void deflate_make_huffman_codes(const deflate_freqs* freqs, deflate_codes* codes);

// A length-limited canonical Huffman code for `num_syms` symbols. `codewords`
// doubles as the builder's work array.
void deflate_make_huffman_code(unsigned num_syms, unsigned max_codeword_len, const u32 freqs[],
                               u8 lens[], u32 codewords[]);

// ---------------------------------------------------------------------------
// Block split heuristic
//
// A parser observes what it chooses: literals by their top two bits and their
// lowest bit, matches as short or long. Once enough new observations are
// pending, their distribution is compared with that of the block so far; when
// it has drifted far enough the block ends there and a new one starts with
// codes of its own.

inline void init_block_split_stats(block_split_stats* stats) {
    std::memset(stats, 0, sizeof(*stats));
}

inline void observe_literal(block_split_stats* stats, u8 lit) {
    stats->new_observations[((lit >> 5) & 0x6) | (lit & 1)]++;
    stats->num_new_observations++;
}

inline void observe_match(block_split_stats* stats, unsigned length) {
    stats->new_observations[NUM_LITERAL_OBSERVATION_TYPES + (length >= 9)]++;
    stats->num_new_observations++;
}

// Judges the pending observations: true ends the block here; false merges
// them into the block's observations.
bool do_end_block_check(block_split_stats* stats, u32 block_length);

// The check is made only with enough new observations and far enough from the
// start of the block and from the end of the input.
inline bool should_end_block(block_split_stats* stats, const u8* in_block_begin, const u8* in_next,
                             const u8* in_end) {
    if (stats->num_new_observations < NUM_OBSERVATIONS_PER_BLOCK_CHECK ||
        in_next - in_block_begin < static_cast<ptrdiff_t>(MIN_BLOCK_LENGTH) ||
        in_end - in_next < static_cast<ptrdiff_t>(MIN_BLOCK_LENGTH))
        return false;
    return do_end_block_check(stats, static_cast<u32>(in_next - in_block_begin));
}

// ---------------------------------------------------------------------------
// Block framing shared by the parsers

// Clears the symbol counts and the split statistics for a new block.
inline void begin_block(libdeflate_compressor* c) {
    init_block_split_stats(&c->split_stats);
    std::memset(&c->freqs, 0, sizeof(c->freqs));
}

// Where a block starting at `in_block_begin` stops at the latest: after
// SOFT_MAX_BLOCK_LENGTH bytes or at the end of the input.
inline const u8* max_block_end(const u8* in_block_begin, const u8* in_end) {
    return in_block_begin + std::min<size_t>(static_cast<size_t>(in_end - in_block_begin), SOFT_MAX_BLOCK_LENGTH);
}

// ---------------------------------------------------------------------------
// Parsers: the `impl` of the levels, called with at least 16 input bytes.

size_t deflate_compress_greedy(libdeflate_compressor* c, const u8* in, size_t in_nbytes, u8* out,
                               size_t out_nbytes_avail);
size_t deflate_compress_lazy(libdeflate_compressor* c, const u8* in, size_t in_nbytes, u8* out,
                             size_t out_nbytes_avail);
size_t deflate_compress_near_optimal(libdeflate_compressor* c, const u8* in, size_t in_nbytes, u8* out,
                                     size_t out_nbytes_avail);
size_t deflate_compress_huffman_only(libdeflate_compressor* c, const u8* in, size_t in_nbytes, u8* out,
                                     size_t out_nbytes_avail);

}  // namespace levels
