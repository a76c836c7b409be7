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
// only). Nothing is reported: on any problem the palette keeps its order.
//
// Method 0 keeps the order. The other orderings (key sorts, nearest-colour
// chains and co-occurrence orders) are not available in this build yet:
// for them the palette keeps its order as well.
void sort_palette(LodePNGColorMode* mode, const unsigned char* image, unsigned w, unsigned h,
                  unsigned index_key, unsigned descending, unsigned alpha_mode, unsigned method,
                  float weight_r, float weight_g, float weight_b, float weight_a);
