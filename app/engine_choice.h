// The choice of DEFLATE engine for a file's final encode.
#pragma once

#include "core/callbacks.h"
#include "app/options.h"
#include "libs/data/lodepng/lodepng.h"

// Sets the compress settings of `state` for the final encode from the level,
// the "-deflate=" count and what is known of the image, and fills `engine`
// with the Zopfli-style engine's settings for this file (also when they end
// up unused: stored blocks at level 0 ignore every callback). `engine` must
// live until the encode is done.
void choose_engine(const file_flags& flags, lodepng::State& state, zopfli_encode_settings* engine);
