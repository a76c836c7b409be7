// "-rotate=" and "-crop": quarter turns and the cut of one-colour borders.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"

// Turns the image by the "-rotate=" value: 1 a quarter turn clockwise, 2 a
// half turn, 3 a quarter turn counter-clockwise; w and h follow. The
// encoder is told to keep the colours of transparent pixels.
void rotate_image(std::vector<unsigned char>& rgba, unsigned& w, unsigned& h, lodepng::State* state, file_flags* opts);

// Cuts away the rows at the top and bottom and the columns at the left and
// right that are each of one colour (all four bytes), every row and column
// judged on its own and columns over the full height. When that would leave
// no pixel (a single-colour or striped image) the image stays as it is.
// `state` and `opts` are not used.
void auto_crop(std::vector<unsigned char>& rgba, unsigned& w, unsigned& h, lodepng::State* state, file_flags* opts);
