// The state of one zlib-style deflate stream and the interface between the
// stream layer (deflate.cpp: input, window, hash chains, parsers) and the
// block layer (trees.cpp: symbol statistics, Huffman trees, bit output).
#pragma once

#include <zlib.h>

#include <cstdint>

namespace zlibdeflate {

// DEFLATE alphabet sizes (RFC 1951).
inline constexpr int kLengthCodes = 29;                       // length codes, not counting the end of block
inline constexpr int kLiterals = 256;                         // literal bytes
inline constexpr int kLCodes = kLiterals + 1 + kLengthCodes;  // literal/length codes: 286
inline constexpr int kDCodes = 30;                            // distance codes
inline constexpr int kBLCodes = 19;                           // code-length codes
inline constexpr int kHeapSize = 2 * kLCodes + 1;             // room for every node of the largest tree
inline constexpr int kMaxBits = 15;                           // longest literal/length or distance code
inline constexpr int kMaxBLBits = 7;                          // longest code-length code
inline constexpr int kEndBlock = 256;

inline constexpr unsigned kMinMatch = 3;
inline constexpr unsigned kMaxMatch = 258;
// The parsers keep this much input ahead of the current position, so that a
// match of kMaxMatch bytes and the next hash can always be read.
inline constexpr unsigned kMinLookahead = kMaxMatch + kMinMatch + 1;

// Stream status.
inline constexpr int kInitState = 42;  // zlib-wrapped stream before its header
inline constexpr int kBusyState = 113;
inline constexpr int kFinishState = 666;

// One node of a Huffman tree. `fc` is the frequency while the tree is built
// and the bit-reversed code afterwards; `dl` is the parent node while the
// tree is built and the code length afterwards.
struct ct_data {
    uint16_t fc;
    uint16_t dl;
};

// What a tree kind has in common: the fixed code (or none), the extra bits
// of its symbols from `extra_base` on, its size and its longest code.
struct static_tree_desc {
    const ct_data* static_tree;
    const int* extra_bits;
    int extra_base;
    int elems;
    int max_length;
};

struct tree_desc {
    ct_data* dyn_tree;
    int max_code;  // the largest symbol with a nonzero frequency
    const static_tree_desc* stat_desc;
};

struct deflate_state {
    z_stream* strm;  // the record this state belongs to
    int status;
    uint8_t* pending_buf;  // output not yet copied to next_out
    uint64_t pending_buf_size;
    uint8_t* pending_out;  // next byte to copy to next_out
    uint64_t pending;      // bytes waiting at pending_out
    int wrap;              // 1 zlib stream, 0 raw, -1 zlib stream whose trailer is written
    int last_flush;
    // A stream is used in one mode between resets; these record which.
    bool emitted;
    bool counted;

    unsigned w_size;  // window size 2^w_bits
    unsigned w_bits;
    unsigned w_mask;
    // Twice the window size: the lower half is the window that matches may
    // reach back into, the upper half the input being read. When the
    // position reaches the end of the upper half minus kMinLookahead, the
    // upper half slides down.
    uint8_t* window;
    uint64_t window_size;
    uint16_t* prev;  // previous position with the same hash, by position & w_mask
    uint16_t* head;  // newest position of each hash

    unsigned ins_h;  // hash of the string being inserted
    unsigned hash_size;
    unsigned hash_bits;
    unsigned hash_mask;
    unsigned hash_shift;  // three shifts push a byte out of the hash

    long block_start;  // window position of the current block; negative once it slid out
    unsigned match_length;
    unsigned prev_match;
    int match_available;
    unsigned strstart;  // current position in the window
    unsigned match_start;
    unsigned lookahead;  // bytes of input in the window from strstart on
    unsigned prev_length;
    unsigned max_chain_length;
    unsigned max_lazy_match;
    int level;
    int strategy;
    unsigned good_match;
    int nice_match;

    ct_data dyn_ltree[kHeapSize];
    ct_data dyn_dtree[2 * kDCodes + 1];
    ct_data bl_tree[2 * kBLCodes + 1];
    tree_desc l_desc;
    tree_desc d_desc;
    tree_desc bl_desc;

    uint16_t bl_count[kMaxBits + 1];
    int heap[2 * kLCodes + 1];
    int heap_len;
    int heap_max;
    uint8_t depth[2 * kLCodes + 1];

    // The symbols of the current block: for each, a distance (0 for a
    // literal) and a literal byte or match length - 3. They live after the
    // pending output in the same allocation, never under it.
    uint8_t* l_buf;
    uint16_t* d_buf;
    unsigned lit_bufsize;
    unsigned last_lit;  // symbols in the lists

    uint64_t opt_len;     // bits of the block with dynamic codes
    uint64_t static_len;  // bits of the block with the fixed codes
    unsigned matches;
    unsigned insert;  // bytes at the end of the window still to be hashed

    uint64_t bi_buf;  // output bits not yet stored, least significant first
    int bi_valid;     // how many of them

    uint64_t high_water;  // window bytes up to here have been written or zeroed

    // What changed since this stream was last copied into another or from
    // another (deflateCopy with alloc 0), so that the next such copy between
    // the same two streams moves only that. Both streams take the same token
    // at a copy, a number never handed out twice; their positions then agree.
    // Since then, strings were hashed only from mark_start on, and window
    // bytes written only from mark_end on; a slide or a cleared hash table
    // changes more than that and sets mark_lost.
    uint64_t copy_token;
    unsigned mark_start;
    unsigned mark_end;
    bool mark_lost;
};

inline deflate_state* state_of(z_stream* strm) {
    return reinterpret_cast<deflate_state*>(strm->state);
}

// Bytes of the pending buffer: one block of the largest possible size in
// any kind, a few bytes of markers and trailer, and slack for the bit
// writer's eight-byte stores.
uint64_t pending_capacity(unsigned lit_bufsize, unsigned w_size);

// Block layer.
void _tr_init(deflate_state* s);
void _tr_stored_block(deflate_state* s, const uint8_t* buf, uint64_t stored_len, int last);
void _tr_flush_bits(deflate_state* s);
void _tr_align(deflate_state* s);
// Ends the current block. counter null: writes it to the pending buffer.
// Otherwise measures it and adds its size in bytes to *counter.
void _tr_flush_block(deflate_state* s, const uint8_t* buf, uint64_t stored_len, int last, uLong* counter);

}  // namespace zlibdeflate
