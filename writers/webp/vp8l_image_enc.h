// Coding of one image of a WebP lossless stream: the main ARGB image with
// its colour cache, entropy image and prefix code groups, and the small
// images that carry transform data (palette, predictor modes, colour
// transform elements) and the entropy image itself.
//
// The layout is that of the WebP lossless bitstream: colour cache bit (and
// 4 bits of size), for the main image a meta prefix bit (and the entropy
// image), then every prefix code group (green with lengths and cache
// indices, red, blue, alpha, distance), then the pixels as literals, cache
// indices and LZ77 copies. The LZ77 parse, the entropy clustering and the
// Huffman code lengths come from libwebp's own functions; this unit decides
// what to try, writes the codes and the data, and keeps the smallest
// writing.
#pragma once

#include "writers/webp/libwebp_internal.h"

// One LZ77 search to try on the main image: a set of libwebp's
// VP8LLZ77Type bits, and whether the best parse is also written without
// colour cache.
struct vp8l_lz77_trial {
    int lz77_types;
    int do_no_cache;
};

// A small image without colour cache and without entropy image: one prefix
// code group for all its pixels. `argb` is width x height pixels without
// gaps. Returns VP8_ENC_OK or the error (also stored in `pic`).
WebPEncodingError vp8l_encode_image_no_huffman(VP8LBitWriter* bw, const uint32_t* argb, int width, int height,
                                               int quality, int low_effort, const WebPPicture* pic);

// The main image: fills `hash_chain` for `argb` (width x height, no gaps),
// runs every trial with `refs` (three initialised buffers), writes each
// candidate (the best colour cache size of the trial and, when the trial
// asks for it, no cache) on its own, and appends the smallest to `bw`.
// `cache_bits_max` 0 turns the colour cache off. On success *cache_bits
// is the colour cache size of the writing kept.
WebPEncodingError vp8l_encode_image_internal(VP8LBitWriter* bw, const uint32_t* argb, VP8LHashChain* hash_chain,
                                             VP8LBackwardRefs refs[3], int width, int height, int quality,
                                             int low_effort, const vp8l_lz77_trial* trials, int trial_count,
                                             int cache_bits_max, int histogram_bits, const WebPPicture* pic,
                                             int* cache_bits);

// Appends the bits written into `from` (which is left unfinished) to `to`.
void vp8l_append_bits(VP8LBitWriter* to, const VP8LBitWriter* from);
