// "-resize=": the image narrowed with a windowed-sinc resampler.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"

// Not built yet: changes nothing.
void resize_image(std::vector<unsigned char>& rgba, unsigned& w, unsigned& h, lodepng::State* state, file_flags* opts);
