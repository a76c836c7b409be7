// Alpha-channel operations before the other transforms: "-aalpha",
// "-atransform=", "-apremul=", "-anotrans", "-aedges", "-aextract",
// "-acombine", and the "-filter=" mapping onto the encoder's strategy.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

// Not built yet: changes nothing.
void alpha_ops(const char* input_path, std::vector<unsigned char>& rgba, std::vector<unsigned char>& png_out,
               unsigned w, unsigned h, lodepng::State* state, const SortParams* sort, file_flags* opts);
