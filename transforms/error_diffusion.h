// The error diffusion shared by "-predicter=" and "-quantizer=".
//
// Both tools round bytes to multiples of a step and carry the rounding
// error on to the pixels not yet visited, with the ten Sierra weights over
// the two rows above and the two pixels to the left. "-predicter=" rounds
// each byte's difference from the PNG Average predictor, so that under the
// Average filter the filtered bytes take few distinct values; "-quantizer="
// rounds the bytes themselves.
#pragma once

#include <vector>

// The rounding step of an option value N (1..100): 2 at 96..100, one more
// for every five below, at most `largest` (13 for the predictive filter,
// 10 for the quantizer).
unsigned diffusion_step(unsigned n, unsigned largest);

// Rounds every byte of 1..254 of the w x h RGBA image, in raster order and
// R, G, B, A order, 0 and 255 staying as they are. With `predict_average`
// each byte is rounded relative to the PNG Average predictor of its final
// left and upper neighbours (0 outside the image), otherwise relative to 0.
// R, G and B round to multiples of `step` (to nearest, halves up), alpha to
// even values. A rounded value outside 0..255 is not taken: the byte keeps
// its value and carries no error.
void diffuse_errors(std::vector<unsigned char>& rgba, unsigned w, unsigned h, unsigned step, bool predict_average);
