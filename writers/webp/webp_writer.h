// "-webp=", "-wsample=", "-webpl", "-wpal": the image written as a WebP file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/flags.h"
#include "platform/files.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

// Encodes the RGBA image (w x h) as WebP and writes it to `out` when
// it is smaller than `limit` bytes (the caller's: the size of an existing
// file of that name or, when there is none, of the input PNG); "-force"
// writes it regardless.
//
// Lossless when "-webpl" is set (the effort follows the compression level),
// else lossy at writer_quality("-webp=") (stored back into the flags), with
// sharp RGB to YUV conversion when "-wsample=" is not 0. With "-wpal" the
// lossless encoder is handed the palette of the PNG in the PNG's order
// (`input`, or, after a palette ordering was asked for, a PNG encoded here
// with `state` and `sort`), and uses the predictor too when the PNG's
// scanlines are filtered; "-wpal" is cleared when the image has no palette.
//
// `rgba` is emptied, except when the encoder cannot be set up. An image
// wider or higher than WebP allows (16383 pixels), an encoder that cannot be
// set up, a picture that cannot be imported, palette PNG filter types that
// cannot be read or an encode that fails (lack of memory among the reasons)
// set the flags' `status` to 1, so the file fails, and write nothing; so
// does a write that fails. The
// re-encode for a palette ordering is the one step allowed to fail: "-wpal"
// is then cleared and the image encoded as plain lossless.
void write_webp(const platform::file_place& out, const std::vector<unsigned char>& input, std::vector<unsigned char>& rgba,
                unsigned w, unsigned h, uint64_t limit, lodepng::State* state, SortParams* sort, file_flags* opts);
