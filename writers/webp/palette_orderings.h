// The orders in which the WebP lossless encoder lays out its colour-indexing
// palette when it builds the palette from the image's own colours.
//
// With a palette the encoder codes every pixel as an index (packed 2, 4 or
// 8 to a byte for small palettes). Which colour gets which index changes
// nothing in the picture but much in the size of the index image: when
// colours that meet in the image get neighbouring indices, the predictor and
// the entropy codes see small, repetitive values. Both families below start
// from the image's distinct ARGB colours (A in bits 24-31, R 16-23, G 8-15,
// B 0-7), sorted ascending by their 32-bit value.
#pragma once

#include <cstdint>

// Greedy orderings 1 to 9: a nearest-next walk. The previous colour starts
// as opaque white (all four channels 255); at each step the first remaining
// colour with the strictly smallest distance to the previous one comes next.
// Distances (dA = C.a - P.a, computed in double precision and truncated to
// an unsigned integer):
//   1: 0.299 C.r + 0.587 C.g + 0.114 C.b + 12 dA^2
//   2: (C.r - P.r)^2 + (C.g - P.g)^2 + (C.b - P.b)^2 + 12 dA^2
//   3: 0.299 P.r + 0.587 P.g + 0.114 P.b + 12 dA^2 (only dA decides)
//   4: 0.299 C.r + 0.587 C.g + 0.114 C.b + dA^2
//   5: 0.299 (C.r - P.r)^2 + 0.587 (C.g - P.g)^2 + 0.114 (C.b - P.b)^2 + 12 dA^2
//   6 to 9 (and anything else): the order is kept.
// `colours` holds `n` colours in ascending order and is reordered in place.
void greedy_palette_order(uint32_t* colours, int n, int ordering);

// Neighbourhood modes of the co-occurrence ordering.
enum : int {
    cooccurrence_both = 0,    // left and upper neighbours, asymmetric weights
    cooccurrence_upper = 10,  // the upper neighbour only
    cooccurrence_left = 11,   // the left neighbour only
};

// Co-occurrence ordering: counts how often each pair of colours touches in
// the image (by `mode`; any other mode counts nothing), then grows a list of
// colours from the most connected pair, inserting each next colour at the
// place where its weighted distance to the colours it touches is smallest,
// and finally swaps neighbours in the list while that lowers the total.
//
// `argb` is the picture (width x height pixels, rows `stride` pixels apart),
// `sorted` its n distinct colours in ascending order (1 <= n <= 256), `out`
// receives the same n colours in the new order. When no pair is counted at
// all (a single colour, uniform rows or columns for the one-sided modes, a
// mode that counts nothing) and when the working memory cannot be had, `out`
// is the ascending order. Returns 0 only when the memory could not be had.
int cooccurrence_palette_order(const uint32_t* argb, int width, int height, int stride, const uint32_t* sorted,
                               int n, uint32_t* out, int mode);
