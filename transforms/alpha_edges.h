// One colour for every fully transparent pixel, one that no opaque pixel
// has, so the encoder can describe the transparency by a colour key.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"

// Gives every pixel with alpha 0 of the w x h RGBA image one colour: black
// when `opts->is_gray` says the image is grey, otherwise a colour that no
// fully opaque pixel has (the image is left as it is in the unlikely case
// that the search finds none). Other pixels never change.
void alpha_edges(std::vector<unsigned char>& rgba, unsigned w, unsigned h, file_flags* opts);
