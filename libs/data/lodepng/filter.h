// Scanline filter selection: for every scanline of the image the encoder is
// about to compress, one of the five PNG filter types (None 0, Sub 1, Up 2,
// Average 3, Paeth 4), chosen by the encoder setting filter_strategy.
#pragma once

#include <cstddef>

#include "libs/data/lodepng/lodepng.h"

// Filters h lines of `in` (each ceil(w * bpp / 8) bytes, padded to whole
// bytes) into `out` (h lines of a type byte and the filtered bytes). `color`
// is the PNG's colour mode; `clean_alpha_sub_paeth` lets alpha cleaning act
// on Sub and Paeth candidates too. Returns 0; 31 for a colour type without
// channels; 36 for strategy 6 without a table or with an entry above 4; 83
// when memory for the candidates or a trial compression can't be had. The
// process ends (exit status 1) when a zlib-style trial stream or its output
// buffer can't be set up.
unsigned filter(unsigned char* out, const unsigned char* in, unsigned w, unsigned h,
                const LodePNGColorMode* color, const LodePNGEncoderSettings* settings,
                unsigned char clean_alpha_sub_paeth);

// Writes `length` filtered bytes of one line by the PNG filter definitions.
// prevline is null for the first line (the bytes above are then 0). A type
// above 4 writes nothing.
void filterScanline(unsigned char* out, const unsigned char* scanline, const unsigned char* prevline,
                    size_t length, size_t bytewidth, unsigned char filterType);

// Gives each fully transparent pixel of one RGBA 8-bit line the colour that
// filter `filterType` predicts for it, so that its colour residuals are 0.
// Sub and Paeth act only when sub_paeth is nonzero; None never changes the
// line. Alpha bytes stay 0.
void cleanAlphaScanline(unsigned char* line, const unsigned char* prevline, size_t length,
                        unsigned char filterType, unsigned char sub_paeth);
