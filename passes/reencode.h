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
// and the decoded colour mode as they are. The filter types of a PNG that
// decoded cannot be read only for lack of memory: `status` is then set to
// 1, so the file fails and nothing is written.
void reflate_setup(std::vector<unsigned char>& pixels, const std::vector<unsigned char>& input,
                   std::vector<unsigned char>& out_png, std::vector<unsigned char>& filter_types, unsigned w,
                   unsigned h, lodepng::State* state, SortParams* sort, file_flags* flags);

// True unless `image`, decoded in the PNG's own layout (`mode`: palette
// indices packed as the PNG has them), holds a palette index past the end of
// its palette. A damaged image like that is not re-encoded: the encoder
// would map such an index to a palette colour, and the re-encodes promise
// every sample unchanged.
bool palette_indices_fit(const std::vector<unsigned char>& image, unsigned w, unsigned h,
                         const LodePNGColorMode& mode);

// Unfiltered RGBA in stored blocks, written even when it grows.
void reset_optimization(std::vector<unsigned char>& pixels, unsigned w, unsigned h, lodepng::State* state,
                        SortParams* sort, file_flags* flags);
