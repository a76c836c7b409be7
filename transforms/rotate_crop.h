// "-rotate=" and "-crop": quarter turns and the cut of one-colour borders.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"

// Not built yet: changes nothing.
void rotate_image(std::vector<unsigned char>& rgba, unsigned& w, unsigned& h, lodepng::State* state, file_flags* opts);
void auto_crop(std::vector<unsigned char>& rgba, unsigned& w, unsigned& h, lodepng::State* state, file_flags* opts);
