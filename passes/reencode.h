// Re-encode setups: instead of optimising the image, the final encode
// rewrites it in a fixed way.
//
// "-reflate=" and "-inflate" keep the input's colour mode and its own filter
// of every line and only change the compression; "-reset" writes plain RGBA
// without filtering, uncompressed unless a "-deflate=" count is given.
// Neither step encodes anything itself.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

// Reads the filter type of every line of `input` into `filter_types`, which
// must stay alive until the final encode, and sets the encoder to use them
// and the decoded colour mode as they are. When the filter types cannot be
// read, the encoder keeps its own filter choice.
void reflate_setup(std::vector<unsigned char>& pixels, const std::vector<unsigned char>& input,
                   std::vector<unsigned char>& out_png, std::vector<unsigned char>& filter_types, unsigned w,
                   unsigned h, lodepng::State* state, SortParams* sort, file_flags* flags);

// Unfiltered RGBA in stored blocks, written even when it grows.
void reset_optimization(std::vector<unsigned char>& pixels, unsigned w, unsigned h, lodepng::State* state,
                        SortParams* sort, file_flags* flags);
