// One colour for every fully transparent pixel, one that no opaque pixel
// has, so the encoder can describe the transparency by a colour key.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"

// Not built yet: changes nothing.
void alpha_edges(std::vector<unsigned char>& rgba, unsigned w, unsigned h, file_flags* opts);
