// "-palette=": reduction to a palette through libimagequant.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

// Not built yet: changes nothing.
void palette_convert(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state, SortParams* sort,
                     file_flags* opts);
