// Palette-ordering trials: "-psorting=", "-psub=" and "-psortb=".
//
// Both passes encode the image several times with different palette
// orderings and keep the smallest PNG; its palette, in its order, then goes
// to the file's final encode (auto_convert 0), and `best` is left empty.
// An image that the encoder would not write as a palette PNG is left to
// the final encode with filter strategy 0. When no trial produced a PNG,
// the encoder settings and the ordering request stay as they were given;
// when the kept PNG cannot be decoded back (memory ran out),
// flags->status becomes nonzero and the file must not be written.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

// One group of orderings ("-psorting=" 0 to 13, "-psub=" picks within it).
// Groups 0 to 2 run no trial and only set the ordering of the final encode.
void psort_group(std::vector<unsigned char>& pixels, std::vector<unsigned char>& best, std::vector<unsigned char>& trial,
                 unsigned w, unsigned h, lodepng::State* state, SortParams* sort, file_flags* flags);

// Nearly every ordering ("-psortb=" 1 to 3, the trials' compression level).
// The final encode also reuses the kept PNG's line filters, read into
// `trial`, which must stay alive until that encode; when they can't be
// read, flags->status becomes nonzero and the file must not be written.
void psort_all(std::vector<unsigned char>& pixels, std::vector<unsigned char>& best, std::vector<unsigned char>& trial,
               unsigned w, unsigned h, lodepng::State* state, SortParams* sort, file_flags* flags);
