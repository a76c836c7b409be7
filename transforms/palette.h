// "-palette=": reduction to a palette through libimagequant.
//
// libimagequant picks at most 16 to 256 colours (by the "-palette=" value)
// and maps the pixels onto them with Floyd-Steinberg dithering; the chosen
// colours are written back into the RGBA buffer, which then holds at most
// 256 colours, so the encoder's own colour choice writes a palette PNG.
// With "-palpha" only the colours are reduced: the alpha channel is set
// aside, fully transparent pixels borrow the colours of visible neighbours
// (so they do not pull the palette towards black), the image is quantised
// as opaque, and the saved alpha is put back.
#pragma once

#include <libimagequant.h>

#include <cstddef>
#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

// Reduces `rgba` (w x h pixels) to the palette of the "-palette=" value in
// `opts`, and leaves the palette in the encoder's own order (`clean_alpha`
// 0 in `state`, `method` 0 in `sort`). When libimagequant refuses any step,
// the image, `state` and `sort` are left exactly as they were, so the file
// goes on unreduced. The library's memory comes through the program, and
// an allocation that fails ends the run (platform/fatal.h): the library
// would carry on without it.
void palette_convert(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state,
                     SortParams* sort, file_flags* opts);

// The most colours libimagequant may choose for a "-palette=" value: 16 for
// 1, then 12 more for each step of 5, and 256 from 95 on.
int palette_max_colours(unsigned value);

// The libimagequant calls the reduction makes, as one table, so that a test
// can stand in for the library and refuse any one of them.
struct liq_calls {
    liq_attr* (*attr_create)();
    liq_error (*set_speed)(liq_attr*, int);
    liq_error (*set_max_colors)(liq_attr*, int);
    liq_image* (*image_create_rgba)(const liq_attr*, const void*, int, int, double);
    liq_error (*image_quantize)(liq_image*, liq_attr*, liq_result**);
    liq_error (*set_dithering_level)(liq_result*, float);
    liq_error (*write_remapped_image)(liq_result*, liq_image*, void*, size_t);
    const liq_palette* (*get_palette)(liq_result*);
    void (*result_destroy)(liq_result*);
    void (*image_destroy)(liq_image*);
    void (*attr_destroy)(liq_attr*);
};

// The library's own functions.
const liq_calls& libimagequant_calls();

// palette_convert through the calls of `liq`.
void palette_convert_with(const liq_calls& liq, std::vector<unsigned char>& rgba, unsigned w, unsigned h,
                          lodepng::State* state, SortParams* sort, file_flags* opts);
