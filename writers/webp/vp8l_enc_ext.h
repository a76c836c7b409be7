// The program's lossless WebP stream encoder, with the settings of
// WebPConfigExt and an optional caller palette. libwebp's own entry points
// of the same role (VP8LEncodeImage, VP8LEncodeStream, with the signatures
// of the installed libwebp) are defined in the same unit and forward here
// with the added settings at 0 and no palette.
#pragma once

#include "writers/webp/encode_ext.h"
#include "writers/webp/libwebp_internal.h"

// The whole lossless file: RIFF header, VP8L chunk, image header and stream,
// written through the picture's writer. `picture` has ARGB pixels. 1 on
// success, 0 with the picture's error code set.
int VP8LEncodeImageExt(const WebPConfigExt* config, const WebPPicture* picture, const uint32_t* palette,
                       uint16_t palette_size, vp8l_trace* trace);

// Transforms and image data of `picture` appended to `bw`. `use_cache` 0
// turns the colour cache off. 1 on success, 0 with the picture's error code
// set.
int VP8LEncodeStreamExt(const WebPConfigExt* config, const WebPPicture* picture, VP8LBitWriter* bw, int use_cache,
                        const uint32_t* palette, uint16_t palette_size, vp8l_trace* trace);
