// "-spalette=": reduction to a palette by the program's own palette maker.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

// Not built yet: changes nothing.
void spalette_convert(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state, SortParams* sort,
                      file_flags* opts);
