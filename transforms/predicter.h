// "-predicter=": the predictive lossy filter.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"

// Rounds each byte's difference from the PNG Average predictor to a
// multiple of a step taken from "-predicter=" (2 at 96..100 up to 13 at 45
// and below), with error diffusion; alpha rounds to even differences.
// Unless every non-opaque pixel has one alpha value, transparent pixels take
// the Average prediction. Sets the Average filter for every scanline, and
// tells the encoder to keep the pixels' colours as they are.
void predictor_filter(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state, file_flags* opts);
