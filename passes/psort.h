// Palette-ordering trials: "-psorting=", "-psub=" and "-psortb=".
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

// Not built yet: changes nothing.
void psort_group(std::vector<unsigned char>& pixels, std::vector<unsigned char>& out_png, std::vector<unsigned char>& work,
                 unsigned w, unsigned h, lodepng::State* state, SortParams* sort, file_flags* flags);
void psort_all(std::vector<unsigned char>& pixels, std::vector<unsigned char>& out_png, std::vector<unsigned char>& work,
               unsigned w, unsigned h, lodepng::State* state, SortParams* sort, file_flags* flags);
