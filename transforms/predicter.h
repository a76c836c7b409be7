// "-predicter=": the predictive lossy filter.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"

// Not built yet: changes nothing.
void predictor_filter(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state, file_flags* opts);
