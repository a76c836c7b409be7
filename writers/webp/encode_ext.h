// The program's extension of the libwebp encoder.
//
// The lossless encoder of this program can be handed a palette (the colours
// of a PNG in the PNG's own order), can be told to use the colour-indexing
// and predictor transforms or a fixed set of transforms, orders palettes it
// builds itself by orderings of its own (palette_orderings.h), can try each
// LZ77 parse without colour cache, and always runs on the calling thread.
//
// The lossy path is libwebp's own WebPEncode, unchanged. The lossless stream
// encoder (vp8l_enc_ext.cpp) replaces libwebp's: the library's own units
// that call it (the alpha-plane coder of lossy images, and WebPEncode for a
// lossless configuration) reach it through the library's signatures and
// get the added settings at 0 and no palette.
#pragma once

#include <webp/encode.h>

#include <cstdint>

// The encoder ABI version that the program hands to both init calls.
constexpr int webp_abi_version = 0x0210;

// `palette_sorting` values: how the lossless encoder gets and orders its
// palette. The encoder tells them apart by the low 8 bits.
enum : int {
    webp_sort_cooccurrence = 0,     // the image's colours, co-occurrence ordering
    webp_sort_greedy_first = 1,     // 1 to 9: the image's colours, greedy ordering n
    webp_sort_greedy_last = 9,
    webp_sort_upper = 10,           // co-occurrence ordering, upper neighbours only
    webp_sort_left = 11,            // co-occurrence ordering, left neighbours only
    webp_sort_caller_palette = 77,  // the caller's palette in the caller's order
};

// `transform_mode` values that are not a plain transform set.
enum : int {
    webp_transforms_rle_only = 33,    // predictor and cross-colour, run-length LZ77 only
    webp_transforms_no_triple = 66,   // cross-colour off when all three are on
};

// libwebp's configuration record followed by the program's six settings.
// libwebp's own functions receive `base` alone.
struct WebPConfigExt {
    WebPConfig base;
    int force_palette;    // 1: every lossless encode uses the colour-indexing transform
    int force_predictor;  // 1: predictor on, subtract-green and cross-colour off
    int palette_sorting;  // see the values above
    int try_no_cache;     // 1: each LZ77 parse is also written without colour cache
    // A fixed transform set, applied after the two forcing settings; it
    // never changes the use of the palette:
    //   0 (and any value not listed): as the analysis chose
    //  -1: none           1: subtract-green          2: cross-colour
    //   3: predictor and cross-colour                4: cross-colour and subtract-green
    //   5: all three      6: predictor and subtract-green   7: predictor
    //  33: as 3, and the LZ77 search looks for run-length matches only
    //  66: as chosen, with cross-colour off when all three are on
    int transform_mode;
    int reserved;
};

// libwebp's defaults and preset adjustments with `quality`, the six added
// settings 0, and the result of libwebp's validation. 0 when `config` is
// null or the major ABI version (version >> 8) is not 2.
int WebPConfigExtInit(WebPConfigExt* config, WebPPreset preset, float quality, int version);

// What the lossless encoder chose for the last image it coded: a window on
// its decisions for tests and benchmarks.
struct vp8l_trace {
    int entropy_mode;         // 0 direct, 1 spatial, 2 subtract-green, 3 both, 4 palette
    int palette_sorting;      // the ordering used (after any fall-back)
    int use_palette;
    int use_predict;
    int use_cross_color;
    int use_subtract_green;
    int palette_size;         // colours in the palette transform, 0 without it
    uint32_t palette[256];    // the palette in stream order
    int histogram_bits;
    int transform_bits;
    int cache_bits;           // colour cache of the writing kept
};

// Encodes `picture` by `config`: lossy through libwebp's WebPEncode, lossless
// through the program's lossless encoder, which may use `palette`
// (`palette_size` ARGB words, A in bits 24-31; 0 for none) when
// `palette_sorting` is 77. 1 on success; 0 with the picture's error_code
// set on failure. `trace`, when not null, receives the lossless encoder's
// choices.
int WebPEncodeExt(const WebPConfigExt* config, WebPPicture* picture, const uint32_t* palette,
                  uint16_t palette_size, vp8l_trace* trace = nullptr);
