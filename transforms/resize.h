// "-resize=": the image narrowed with a windowed-sinc resampler.
#pragma once

#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"

// Narrows the image to the "-resize=" width N with its height in proportion
// (a Lanczos filter of three lobes widened by the scale, vertical pass
// first, single precision). Fully transparent pixels first take the colours
// of visible neighbours. Acts only when N lies in 24..4096 and below the
// width and the new height is below the old and not 0; otherwise the image
// stays as it is and `resize` becomes 0. On success w and h are the new
// size, the buffer holds exactly the new image, and the encoder is told to
// keep the colours of transparent pixels and to filter no line.
void resize_image(std::vector<unsigned char>& rgba, unsigned& w, unsigned& h, lodepng::State* state, file_flags* opts);
