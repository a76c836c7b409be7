// The fixed tables of DEFLATE (RFC 1951) that the zlib-style deflate codes
// with: extra bits per length, distance and code-length code, the fixed
// Huffman codes, and lookups from match length and distance to their codes.
// Everything is computed at compile time.
#pragma once

#include <cstdint>

#include "deflate/zlibdeflate/deflate_state.h"

namespace zlibdeflate {

inline constexpr int kExtraLBits[kLengthCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                  2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
inline constexpr int kExtraDBits[kDCodes] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                             6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
inline constexpr int kExtraBLBits[kBLCodes] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 3, 7};
// The order in which code-length code lengths are sent.
inline constexpr uint8_t kBLOrder[kBLCodes] = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                               11, 4,  12, 3, 13, 2, 14, 1, 15};

constexpr unsigned bi_reverse(unsigned code, int len) {
    unsigned res = 0;
    do {
        res |= code & 1;
        code >>= 1;
        res <<= 1;
    } while (--len > 0);
    return res >> 1;
}

// Canonical codes (RFC 1951 3.2.2) for the lengths in tree[0..max_code],
// given how many codes have each length.
constexpr void gen_codes(ct_data* tree, int max_code, const uint16_t* bl_count) {
    uint16_t next_code[kMaxBits + 1] = {};
    unsigned code = 0;
    for (int bits = 1; bits <= kMaxBits; bits++) {
        code = (code + bl_count[bits - 1]) << 1;
        next_code[bits] = static_cast<uint16_t>(code);
    }
    for (int n = 0; n <= max_code; n++) {
        const int len = tree[n].dl;
        if (len == 0) continue;
        tree[n].fc = static_cast<uint16_t>(bi_reverse(next_code[len]++, len));
    }
}

struct fixed_tables {
    ct_data ltree[kLCodes + 2];  // 288 codes: the two unused ones complete the code
    ct_data dtree[kDCodes];
    uint8_t length_code[256];  // match length - 3 -> length code
    uint8_t dist_code[512];    // distance - 1 -> distance code; from 256 on by (distance - 1) >> 7
    int base_length[kLengthCodes];
    int base_dist[kDCodes];
};

constexpr fixed_tables make_fixed_tables() {
    fixed_tables t{};
    int length = 0;
    int code = 0;
    for (code = 0; code < kLengthCodes - 1; code++) {
        t.base_length[code] = length;
        for (int n = 0; n < (1 << kExtraLBits[code]); n++)
            t.length_code[length++] = static_cast<uint8_t>(code);
    }
    // Length 258 could be code 284 with 31 extra or code 285; 285 is shorter.
    t.length_code[length - 1] = static_cast<uint8_t>(code);

    int dist = 0;
    for (code = 0; code < 16; code++) {
        t.base_dist[code] = dist;
        for (int n = 0; n < (1 << kExtraDBits[code]); n++) t.dist_code[dist++] = static_cast<uint8_t>(code);
    }
    dist >>= 7;
    for (; code < kDCodes; code++) {
        t.base_dist[code] = dist << 7;
        for (int n = 0; n < (1 << (kExtraDBits[code] - 7)); n++) {
            t.dist_code[256 + dist++] = static_cast<uint8_t>(code);
        }
    }

    uint16_t bl_count[kMaxBits + 1] = {};
    int n = 0;
    while (n <= 143) t.ltree[n++].dl = 8, bl_count[8]++;
    while (n <= 255) t.ltree[n++].dl = 9, bl_count[9]++;
    while (n <= 279) t.ltree[n++].dl = 7, bl_count[7]++;
    while (n <= 287) t.ltree[n++].dl = 8, bl_count[8]++;
    gen_codes(t.ltree, kLCodes + 1, bl_count);
    for (n = 0; n < kDCodes; n++) {
        t.dtree[n].dl = 5;
        t.dtree[n].fc = static_cast<uint16_t>(bi_reverse(static_cast<unsigned>(n), 5));
    }
    return t;
}

inline constexpr fixed_tables kFixed = make_fixed_tables();

inline unsigned d_code(unsigned dist) {
    return dist < 256 ? kFixed.dist_code[dist] : kFixed.dist_code[256 + (dist >> 7)];
}

// Appends a literal to the current block; true when the symbol lists are full.
inline bool _tr_tally_lit(deflate_state* s, uint8_t c) {
    s->d_buf[s->last_lit] = 0;
    s->l_buf[s->last_lit++] = c;
    s->dyn_ltree[c].fc++;
    return s->last_lit == s->lit_bufsize - 1;
}

// Appends a match of length + 3 bytes at `distance`; true when full.
inline bool _tr_tally_dist(deflate_state* s, unsigned distance, unsigned length) {
    s->d_buf[s->last_lit] = static_cast<uint16_t>(distance);
    s->l_buf[s->last_lit++] = static_cast<uint8_t>(length);
    s->matches++;
    distance--;
    s->dyn_ltree[kFixed.length_code[length] + kLiterals + 1].fc++;
    s->dyn_dtree[d_code(distance)].fc++;
    return s->last_lit == s->lit_bufsize - 1;
}

}  // namespace zlibdeflate
