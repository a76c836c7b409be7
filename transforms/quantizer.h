// "-quantizer=": the colour quantiser.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"

// Rounds every byte to a multiple of a step taken from "-quantizer=" (2 at
// 96..100 up to 10 at 60 and below), with error diffusion; alpha rounds to
// even values. Transparent pixels end black. Sets the histogram filter
// strategy, and tells the encoder to keep the pixels' colours as they are.
void quantize_colors(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state, file_flags* opts);
