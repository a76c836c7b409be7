// Colour fills for fully transparent pixels, and the blend of partly
// transparent pixels onto a backdrop colour.
//
// A fully transparent pixel shows nothing, so its R, G, B are free. The
// fills give it colours that the next step codes cheaply: the colour of a
// neighbour (so a scanline filter predicts it and a resampler or quantiser
// does not bleed black into edges), or exactly what a PNG predictor would
// guess (so the filtered bytes become 0). Several stages share them; each
// fill exists once, here.
//
// Every function works on a packed RGBA 8 image of w x h pixels (rows top
// to bottom without gaps), writes only R, G, B of the pixels it fills and
// never changes an alpha value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Gives every pixel with alpha 0 the colour 0, 0, 0.
void clear_transparent_colours(std::vector<unsigned char>& rgba);

// Row fill of the pixels with alpha 0. A carry colour starts at 0, 0, 0
// before the first row and is never reset between rows. In each row a
// forward pass runs from the first pixel to the last, then a backward pass
// from the second-last pixel to the first; in both, a pixel with alpha 0
// takes the carry and any other pixel sets the carry to its own R, G, B.
// So a transparent pixel ends with the colour of the nearest visible pixel
// to its right in its row, else of the nearest to its left; a row with no
// visible pixel takes the final colour of the first pixel of the row above
// (0, 0, 0 for the first row).
void fill_transparent_rows(std::vector<unsigned char>& rgba, unsigned w, unsigned h);

// The fill used before resampling and palette reduction, in two steps.
// Row step: as fill_transparent_rows, but the pixels that take the carry
// are those whose four bytes are all 0 (callers zero the colour of
// transparent pixels first), and every other pixel, also one filled by the
// forward pass, sets the carry. Column step, only when h > 1: column by
// column, going down from the second row, a pixel with alpha 0 whose
// R + G + B is not larger than that of the pixel above takes the colour of
// the pixel above; then going up from the second-last row to the first, the
// same against the pixel below. Each comparison sees the values already
// changed by the fill, so bright colours spread into dark transparent areas.
void fill_cleared_rows_and_columns(std::vector<unsigned char>& rgba, unsigned w, unsigned h);

// Column fill of the pixels with alpha 0: the transparent pixels of the
// first row get 0, 0, 0; then, column by column, a transparent pixel takes
// the colour of the pixel above it, going down from the second row, and
// then that of the pixel below it, going up from the second-last row to the
// first. An image of one row gets only the zeroing.
void fill_transparent_columns(std::vector<unsigned char>& rgba, unsigned w, unsigned h);

// Predictor fills of the pixels with alpha 0, in raster order: each channel
// takes the PNG Average predictor ((left + above) >> 1) or the PNG Paeth
// predictor (ties to left, then above, then upper-left) of the final values
// of its left, upper and upper-left neighbours, a neighbour outside the
// image counting as 0. Under PNG filter types 3 and 4 the colour bytes of
// these pixels then filter to 0.
void fill_transparent_average(std::vector<unsigned char>& rgba, unsigned w, unsigned h);
void fill_transparent_paeth(std::vector<unsigned char>& rgba, unsigned w, unsigned h);

// One colour channel `c` of a pixel with 0 < alpha < 255 flattened onto the
// backdrop channel `backdrop`: with p = floor(alpha x 100 / 255),
// roundf(roundf(c x p + backdrop x (100 - p)) / 100) in single precision
// (halves round away from zero). Alpha 128 over white turns black into 128.
unsigned char blend_channel(unsigned char c, unsigned char alpha, unsigned char backdrop);

// Makes the first n pixels opaque on the backdrop colour: a fully
// transparent pixel takes the backdrop, a partly transparent one is blended
// onto it by blend_channel, an opaque one stays as it is.
void flatten_onto(std::vector<unsigned char>& rgba, size_t n, const uint8_t backdrop[3]);
