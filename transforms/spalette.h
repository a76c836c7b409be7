// "-spalette=": reduction to a palette by the program's own palette maker.
//
// Unlike libimagequant ("-palette="), this maker keeps real image colours as
// palette entries. It picks representative colours by a count-weighted
// farthest-point search in a perceptually weighted, alpha-premultiplied
// colour space, stops early when the error left is small, and maps the
// pixels onto the palette with serpentine Floyd-Steinberg dithering whose
// strength grows with the "-spalette=" value. The chosen colours are written
// back into the RGBA buffer, so the encoder's own colour choice then writes a
// palette PNG. "-palpha" reduces only the colours, as with "-palette=".
#pragma once

#include <cstdint>
#include <vector>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

// Reduces `rgba` (w x h pixels) to at most 256 of its own colours, dithered
// with the strength of the "-spalette=" value in `opts`, and leaves the
// palette in the encoder's own order (`clean_alpha` 0 in `state`, `method` 0
// in `sort`). An image of no pixels is left untouched.
void spalette_convert(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state,
                      SortParams* sort, file_flags* opts);

// The dithering strength of a "-spalette=" value: 0.25 up to 50, then 0.05
// more for each step of 5, 0.75 from 96 on.
float spalette_strength(unsigned value);

// Chooses at most `max_colors` (1 to 256) of the colours of `rgba` (w x h
// pixels) and maps every pixel onto them. Writes the chosen colours as RGBA
// entries into `palette` (room for 256) and one entry number per pixel into
// `indices` (w x h bytes). Every fully transparent pixel counts as one
// colour. Returns 4 x the number of entries, 0 for an image of no pixels.
int build_palette(const unsigned char* rgba, std::vector<unsigned char>* indices, unsigned char* palette,
                  int w, int h, int max_colors, float strength);

// How much error making a colour a palette entry would remove, as a bucket
// number 0 to 8191: the colour's own pixels (`count`) and the pixels of the
// cells around it (`ring`, three widening rings) that lie closer to it than
// to the palette so far, judged from `dist`, its squared distance to the
// nearest entry, and `radius`, the reach of each ring. Taken in 64 bits: the
// products outgrow 32 bits on large images.
int spalette_priority(uint64_t count, int64_t dist, const uint64_t ring[3], const int radius[3]);
