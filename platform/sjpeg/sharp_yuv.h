// The planes of the sharp 4:2:0 layout.
//
// Plain 4:2:0 averages the chroma of each 2 x 2 block; a decoder then
// spreads it over the neighbours again, and where a saturated colour meets
// a dark or light one, the reconstructed pixels leave the RGB cube and are
// clipped, which dulls and darkens thin coloured detail. The sharp layout
// starts from the plain planes and refines luma (per pixel) and chroma (per
// block) a few rounds against what a decoder reconstructs with the usual
// "fancy" upsampling (a 9-3-3-1 triangle filter), clipping included: each
// round moves luma by the luma part of every pixel's error and chroma by the
// filter-weighted mean of the chroma part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct sharp_yuv_planes {
    // Y, Cb, Cr. Y covers the image padded to whole 16 x 16 MCUs, the chroma
    // planes half of that in each direction; padding repeats the last
    // sample of each row and the last row.
    std::vector<unsigned char> plane[3];
    size_t stride[3];
    size_t rows[3];
};

// The W x H image `rgb` (R, G, B per pixel, rows `stride` bytes apart) as
// sharp 4:2:0 planes in JPEG's YCbCr (full-range BT.601).
void make_sharp_yuv(const uint8_t* rgb, unsigned W, unsigned H, size_t stride, sharp_yuv_planes* out);
