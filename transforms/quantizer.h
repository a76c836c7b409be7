// "-quantizer=": the colour quantiser.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"

// Not built yet: changes nothing.
void quantize_colors(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state, file_flags* opts);
