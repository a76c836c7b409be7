// "-grayscale=" and "-graycolor=": the image turned grey.
#pragma once

#include <cstdint>
#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"

// Turns every visible coloured pixel grey by the "-grayscale=" mode (1
// weighted channels, 2 linear light, 3 average), with the channel weights
// of "-graycolor=" or, without it, weights chosen from the image's channel
// sums (the choice is written back into `graycolor` and `gray_weights`).
// Grey and fully transparent pixels keep their bytes; alpha never changes.
// The encoder is then told to write 8-bit grey, or grey with alpha when the
// image has transparency, with no colour key.
void to_grayscale(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state, file_flags* opts);

// The weight choice of "-graycolor=" when it is not given, from the sums of
// R, G and B over the clearly coloured visible pixels: 1 (red), 2 (green),
// 3 (blue), or 0 when the sums tie for the largest.
unsigned choose_gray_color(uint64_t sum_r, uint64_t sum_g, uint64_t sum_b);

// The grey value of mode 2 (linear light) for 0..255 channel values.
float linear_luma(float r, float g, float b);

// Converts the pixels with index first..last-1 of the packed RGBA buffer.
void gray_range(std::vector<unsigned char>* rgba, uint64_t first, uint64_t last, unsigned char mode, float wR,
                float wG, float wB);

#ifdef VARPI_TEST_SEAMS
// Test builds only: called before each thread of the conversion is started
// with its number (0 for the first); it may throw what a failed thread start
// throws.
extern void (*test_gray_thread_start)(unsigned index);
#endif
