// Internals of the DEFLATE re-encoder shared by its two halves and open to
// its tests: the fixed tables of RFC 1951, the histogram and cost functions,
// the code builders and the two block-split steps.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deflate/recode/recode.h"

// Base value and extra bits of the 29 length symbols 257-285 and of the 30
// distance symbols.
inline constexpr uint16_t recode_length_base[29] = {3,  4,  5,  6,   7,   8,   9,   10,  11, 13,
                                                    15, 17, 19, 23,  27,  31,  35,  43,  51, 59,
                                                    67, 83, 99, 115, 131, 163, 195, 227, 258};
inline constexpr uint8_t recode_length_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                    2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr uint16_t recode_distance_base[30] = {
    1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
    193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
inline constexpr uint8_t recode_distance_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                      6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// The order in which a dynamic header sends the code-length-code lengths.
inline constexpr uint8_t recode_clen_order[19] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                  11, 4,  12, 3, 13, 2, 14, 1, 15};

// A token histogram: 288 literal/length counts, then 30 distance counts.
inline constexpr int RECODE_LITLEN_SYMBOLS = 288;
inline constexpr int RECODE_DISTANCE_SYMBOLS = 30;
inline constexpr int RECODE_HIST_SIZE = RECODE_LITLEN_SYMBOLS + RECODE_DISTANCE_SYMBOLS;
inline constexpr int RECODE_END_OF_BLOCK = 256;

// Tokens per chunk of the entropy split, and its limit on segments.
inline constexpr size_t RECODE_CHUNK = 4096;
inline constexpr size_t RECODE_MAX_SEGMENTS = 8192;
// Above this many segments the merge step is skipped.
inline constexpr size_t RECODE_MAX_MERGE_SEGMENTS = 4096;

// One item of a dynamic header's code-length sequence: a symbol 0-18 and its
// extra bits (for 16, 17, 18).
struct recode_clen_item {
    uint8_t symbol;
    uint8_t extra_value;
    uint8_t extra_bits;
};

// Everything a dynamic block header needs; codes are stored bit-reversed,
// ready for least-significant-first output.
struct recode_dynamic_code {
    uint8_t litlen_lengths[RECODE_LITLEN_SYMBOLS];
    uint16_t litlen_codes[RECODE_LITLEN_SYMBOLS];
    uint8_t distance_lengths[RECODE_DISTANCE_SYMBOLS];
    uint16_t distance_codes[RECODE_DISTANCE_SYMBOLS];
    uint8_t clen_lengths[19];
    uint16_t clen_codes[19];
    int nlit;   // 257-288
    int ndist;  // 1-30
    int nclen;  // 4-19
    int nitems;
    recode_clen_item items[RECODE_LITLEN_SYMBOLS + RECODE_DISTANCE_SYMBOLS];
};

// Builds the process-wide symbol tables (thread-safe, once). The lookups
// below build them on first use as well; the log table of `recode_entropy`
// is built the same way the first time it runs.
void recode_init_tables();

// Length 3-258 to its code 0-28 (symbol - 257); distance 1-32768 to its
// code 0-29. The token must be in range.
int recode_length_code(unsigned length);
int recode_distance_code(unsigned distance);

void recode_count_token(uint32_t* hist, const recode_token* token);
double recode_entropy(const uint32_t* hist);
uint64_t recode_cost_with_lengths(const uint32_t* hist, const uint8_t* litlen_lengths,
                                  const uint8_t* distance_lengths);
uint64_t recode_fixed_cost(const uint32_t* hist);
uint64_t recode_dynamic_cost(const uint32_t* hist, recode_dynamic_code* code);

// Huffman code lengths of `n` symbols (at most 288) limited to `maxbits`
// (at most 15); unused symbols get 0, a single used symbol gets 1.
void recode_limited_lengths(const uint32_t* counts, int n, int maxbits, uint8_t* lengths);
// Canonical codes of RFC 1951 for the lengths, each bit-reversed.
void recode_make_codes(const uint8_t* lengths, int n, int maxbits, uint16_t* codes);

// The entropy split: fills `starts` (room for max_segments + 1 entries) with
// the first token of each segment followed by the token count, and returns
// the number of segments (0 for an empty list).
size_t recode_split(const recode_tokens* tokens, size_t* starts, size_t max_segments);

// Merges neighbouring segments while merging costs no bits; rewrites
// `starts` in place and returns the new number of segments. Leaves the
// segments as they are when its working memory cannot be allocated.
size_t recode_merge(const recode_tokens* tokens, size_t* starts, size_t nseg);
