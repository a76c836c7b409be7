// Palette ordering: the request that travels with every encode, and the
// routine that reorders the palette the encoder has just built.
//
// The order of the entries of a PNG palette changes nothing in the picture
// but much in the compressed size: the index bytes that the filters and
// DEFLATE see depend on which colour sits at which index, and the tRNS chunk
// ends at the last entry that is not fully opaque.
#pragma once

#include <cstdint>

struct LodePNGColorMode;

// One palette-ordering request per file, owned by the per-file driver and
// passed by value to lodepng::encode (by pointer to lodepng_encode, which
// hands its eight fields to sort_palette). A request that no step has filled
// holds 0 in its four words and 1.0 in its four weights: `method` 0 keeps
// the encoder's own palette order.
struct SortParams {
    // 0: the colour keys of the key methods carry luma and chroma; any other
    // value: the keys carry only the entry's index.
    uint32_t index_key = 0;
    // 1: sort from large to small keys; 0: ascending.
    uint32_t descending = 0;
    // Alpha in the colour keys: 0 = fully opaque entries after all others and
    // alpha as a minor key; 1 = alpha not used; 2 = alpha as a minor key only.
    uint32_t alpha_mode = 0;
    // Ordering method 0..45; 0 and 45 leave the palette order untouched.
    uint32_t method = 0;
    // Channel weights of the weighted colour distance.
    float weight_r = 1.0f;
    float weight_g = 1.0f;
    float weight_b = 1.0f;
    float weight_a = 1.0f;
};

static_assert(sizeof(SortParams) == 32, "SortParams is four 32-bit words and four floats");

// Reorders the `palettesize` entries of mode->palette in place by `method`;
// the set of colours and every other field of the mode stay as they were.
// `image` is the w x h RGBA 8-bit picture the palette was built from (read
// only); the palette is expected to hold each colour of the image once.
// Nothing is reported: on any problem (fewer than 4 colours, a pixel whose
// colour the palette lacks, memory) the palette keeps its order.
//
// Methods:
//   0, 45     keep the order
//   1         sort by a colour key (luma, chroma, alpha by alpha_mode),
//             ascending or descending
//   2         nearest-colour chain from entry 0, entries not fully opaque
//             first
//   3         weighted nearest-colour chain from the smallest or largest key
//   4         entries not fully opaque first, order kept otherwise
//   5 to 9    nearest-colour chains from white (5, 8, 9 weighted; 6 plain;
//             7 with luma-like channel weights)
//   10 to 35  co-occurrence chains: 13 ways of counting neighbour pairs,
//             grown at both ends (10..22) or by best insertion (23..35);
//             weight_a 24 adds a swap refinement
//   36 to 44  co-occurrence orders: chains of strongest pairs (36, 37),
//             greedy insertion (38, 39), cluster merging (40), weighted
//             chains (41 to 44)
// Key and colour-chain methods order as many entries as the image has
// colours (all of them with the encoder's palette).
void sort_palette(LodePNGColorMode* mode, const unsigned char* image, unsigned w, unsigned h,
                  unsigned index_key, unsigned descending, unsigned alpha_mode, unsigned method,
                  float weight_r, float weight_g, float weight_b, float weight_a);
