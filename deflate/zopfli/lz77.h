// The LZ77 layer of the engine: the store that holds every parse of a block
// or range, the length and distance codes of RFC 1951, the histogram of a
// store range, and the greedy parse that gives the block splitter its first
// picture of the data.
#pragma once

#include <cstddef>
#include <cstdint>

#include "deflate/zopfli/options.h"

namespace zopfli {

// One parse as two parallel arrays.
//
// Unpacked form (optimal parses, written out by the block writer): litlens[i]
// is the literal byte when dists[i] is 0, else the match length (3..258);
// dists is an array of uint16_t holding 0 or the distance (1..32,767).
//
// Packed form (the greedy parse only; feeds the splitter and the statistics,
// never written out): dists is an array of uint8_t holding 0 for a literal or
// the distance symbol + 1; for a match litlens holds the length symbol s in
// its low 9 bits and (length - b) above them, with b = 0 for s <= 279, 100
// for 280..283 and 200 for 284 and 285. The exact distance is not kept.
struct ZopfliLZ77Store {
    uint16_t* litlens;
    void* dists;
    size_t size;
    unsigned char packed;
};

void ZopfliInitLZ77Store(ZopfliLZ77Store* store);
void ZopfliCleanLZ77Store(ZopfliLZ77Store* store);
void ZopfliCopyLZ77Store(const ZopfliLZ77Store* source, ZopfliLZ77Store* dest);
// Appends all entries of an unpacked source to an unpacked dest.
void ZopfliAppendLZ77Store(const ZopfliLZ77Store* source, ZopfliLZ77Store* dest);
// Appends one packed entry.
void ZopfliStoreLitLenDist(uint16_t value, uint8_t dist_byte, ZopfliLZ77Store* store);

// Number of input bytes entry i stands for.
size_t StoreEntryLength(const uint16_t* litlens, const void* dists, size_t i, unsigned char packed);

// RFC 1951 length codes by match length 3..258 (entries 0..2 are 0): the
// symbol, its number of extra bits and the extra-bits value. Built at compile
// time from the first length of each code.
struct ZopfliLengthTables {
    uint32_t symbol[259];
    uint32_t extra_bits[259];
    uint32_t extra_value[259];
};

constexpr ZopfliLengthTables MakeZopfliLengthTables() {
    ZopfliLengthTables t{};
    constexpr unsigned base[28] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23,
                                   27, 31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227};
    for (unsigned l = 3; l < 258; ++l) {
        unsigned code = 0;
        while (code + 1 < 28 && base[code + 1] <= l) ++code;
        t.symbol[l] = 257 + code;
        t.extra_bits[l] = code < 8 ? 0 : (code - 4) / 4;
        t.extra_value[l] = l - base[code];
    }
    t.symbol[258] = 285;  // 258 has a code of its own, without extra bits
    return t;
}

inline constexpr ZopfliLengthTables zopfli_length_tables = MakeZopfliLengthTables();

inline unsigned ZopfliGetLengthSymbol(unsigned l) { return zopfli_length_tables.symbol[l]; }
inline unsigned ZopfliGetLengthExtraBits(unsigned l) { return zopfli_length_tables.extra_bits[l]; }
inline unsigned ZopfliGetLengthExtraBitsValue(unsigned l) { return zopfli_length_tables.extra_value[l]; }

// RFC 1951 distance codes, computed from the distance d (1..32,768).
inline unsigned ZopfliGetDistSymbol(unsigned d) {
    if (d <= 4) return d - 1;
    const unsigned l = 31 - __builtin_clz(d - 1);
    return 2 * l + (((d - 1) >> (l - 1)) & 1);
}
inline unsigned ZopfliGetDistExtraBits(unsigned d) {
    if (d <= 4) return 0;
    return 30 - __builtin_clz(d - 1);
}
inline unsigned ZopfliGetDistExtraBitsValue(unsigned d) {
    if (d <= 4) return 0;
    const unsigned l = 31 - __builtin_clz(d - 1);
    return ((d - 1) - (1u << l)) & ((1u << (l - 1)) - 1);
}

// Extra bits of a length symbol (257..285) and of a distance symbol (0..29).
inline unsigned LengthSymbolExtraBits(unsigned s) {
    return (s >= 265 && s <= 284) ? (s - 261) / 4 : 0;
}
inline unsigned DistSymbolExtraBits(unsigned s) { return s < 4 ? 0 : (s - 2) >> 1; }

// Counts the symbols of entries [lstart, lend): 288 literal/length counts and
// 32 distance counts, all starting at 0, with the end-of-block count set to 1.
void ZopfliLZ77GetHistogram(const uint16_t* litlens, const void* dists, size_t lstart, size_t lend,
                            uint64_t* ll_counts, uint64_t* d_counts, unsigned char packed);

// Checks that a match lies inside the data and repeats the bytes dist back.
void ZopfliVerifyLenDist(const unsigned char* data, size_t datasize, size_t pos, unsigned dist,
                         unsigned length);

// Appends the packed greedy parse of [instart, inend) to store, using up to
// 32,767 bytes before instart as history. The caller sets store->packed.
void ZopfliLZ77Greedy(const Zopflioptions* opts, const unsigned char* in, size_t instart, size_t inend,
                      ZopfliLZ77Store* store);

}  // namespace zopfli
