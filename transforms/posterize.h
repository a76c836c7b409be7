// "-posterize=": fewer levels per channel.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"

// Snaps R, G and B of every pixel of the w x h RGBA image to one of L evenly
// spaced levels, L being "-posterize=" clamped to 40..99 (written back into
// `opts->posterize` when the clamp changed it). Alpha is not touched. Sets
// the histogram filter strategy, and tells the encoder to keep the pixels'
// colours as they are.
void posterize(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state, file_flags* opts);
