// Alpha-channel operations before the other transforms: "-aalpha",
// "-atransform=", "-apremul=", "-anotrans", "-aedges", "-aextract",
// "-acombine", and the "-filter=" mapping onto the encoder's strategy.
#pragma once

#include <vector>

#include "core/file_names.h"
#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

// Works in place on the w x h RGBA image. The per-file driver calls it
// once, after the pixel scan, when any alpha option is given; `opts` tells
// which (and whether the image has alpha at all). Steers the final encode
// through `state` (filter strategy and clean_alpha). With "-aextract" it
// writes the pair of the input's `names` (NAME-rgb.png and NAME-alpha.png)
// instead (`png_out` is left holding the last encode), and when either
// file of the pair cannot be encoded it sets `status` to 1, so the file
// fails, and writes nothing; with "-acombine" it reads such a pair back
// into the image, and sets `status` to 1 when a file of the pair is there
// but cannot be read or decoded (lack of memory included).
void alpha_ops(const file_names& names, std::vector<unsigned char>& rgba, std::vector<unsigned char>& png_out,
               unsigned w, unsigned h, lodepng::State* state, const SortParams* sort, file_flags* opts);
