// "-pre" (also set by "-pngbr"): the pre-optimisation pass.
//
// A few trial encodes choose the colour mode, palette order and line
// filters; the pass then fixes them for the file's final encode (decoded
// pixels of the kept PNG, auto_convert 0, filter strategy 6 on the kept
// line filters read into `trial`, which must stay alive until that encode),
// forces the file to be written, and sets level 0 (stored blocks) unless a
// "-deflate=" count is given. When the kept PNG can't be decoded back or
// its line filters can't be read (memory ran out), flags->status becomes
// nonzero and the file must not be written; when no
// trial produced a PNG at all, the encoder settings and the ordering
// request stay as they were given and nothing is forced.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

void pre_optimize(std::vector<unsigned char>& pixels, std::vector<unsigned char>& best, std::vector<unsigned char>& trial,
                  unsigned w, unsigned h, lodepng::State* state, SortParams* sort, file_flags* flags);
