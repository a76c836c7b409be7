// "-pre" (also "-pngbr"): the pre-optimisation pass.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

// Not built yet: changes nothing.
void pre_optimize(std::vector<unsigned char>& pixels, std::vector<unsigned char>& out_png, std::vector<unsigned char>& work,
                  unsigned w, unsigned h, lodepng::State* state, SortParams* sort, file_flags* flags);
