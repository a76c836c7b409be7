// What the passes that try several encodes share: one trial encode, the
// rule that keeps the smallest PNG, and the step that hands the kept PNG's
// colour mode, palette order and line filters to the file's final encode.
#pragma once

#include <cstddef>
#include <vector>

#include <cstdint>

#include "core/flags.h"
#include "libs/data/lodepng/lodepng.h"
#include "libs/data/lodepng/sort_palette.h"

// Empties `trial` and encodes the image into it with the current settings.
// Returns the encode's error number: after a nonzero result `trial` holds
// no PNG.
unsigned trial_encode(std::vector<unsigned char>& trial, const std::vector<unsigned char>& pixels, unsigned w,
                      unsigned h, lodepng::State* state, const SortParams* sort);

// The smallest PNG of a series of trials. A trial counts only when its
// encode succeeded, and replaces the kept PNG only when strictly smaller
// (the earlier of two equal PNGs stays); before the first kept PNG a trial
// must be smaller than `limit`.
struct trial_best {
    std::vector<unsigned char>& best;
    size_t limit;
    bool have_png = false;

    // Encodes a trial and keeps it when it wins; returns the encode's error.
    unsigned try_encode(std::vector<unsigned char>& trial, const std::vector<unsigned char>& pixels, unsigned w,
                        unsigned h, lodepng::State* state, const SortParams* sort);
    // Whether a successful trial in `trial` beats what is kept.
    bool beats(const std::vector<unsigned char>& trial) const;
    // Takes the trial as the kept PNG, whatever its size.
    void take(std::vector<unsigned char>& trial);
};

// The kept PNG becomes the image of the final encode: `pixels` = its decode
// (RGBA 8), `state->info_png` = its colour mode with the palette in its
// order. False (pixels and state untouched) when it can't be decoded.
bool adopt_kept_png(std::vector<unsigned char>& pixels, const std::vector<unsigned char>& best, unsigned h,
                    lodepng::State* state);

// What a trial pass was given: the encoder settings and the palette sort.
struct given_settings {
    LodePNGEncoderSettings encoder;
    SortParams sort;
};

// The start of a trial pass: empties `best` and returns what the pass was
// given, for finish_trial_pass.
given_settings start_trial_pass(std::vector<unsigned char>& best, const lodepng::State* state,
                                const SortParams* sort);

// The end of a trial pass: the kept PNG becomes the image of the final
// encode (see adopt_kept_png), and the result is true. Otherwise what the
// pass was given is put back and the kept PNG dropped, and nothing that is
// no PNG is ever decoded: when no trial produced a PNG (tiny images, or a
// "-psub=" that runs nothing) the file is then encoded as if the pass had
// not run; a kept PNG, made by the encoder here, that cannot be decoded
// back is a lack of memory, and an encode as if the pass had not run would
// be another file than the one asked for, so `flags->status` becomes 1 and
// the file fails.
bool finish_trial_pass(trial_best& kept, const given_settings& given, std::vector<unsigned char>& pixels,
                       unsigned h, lodepng::State* state, SortParams* sort, file_flags* flags);

// The final encode reuses the kept PNG's filter type of every line: they
// are read into `filter_types` (which must stay alive until that encode)
// and the encoder is set to filter strategy 6 on them. When they cannot be
// read completely no list is set, the encoder falls back to its statistic
// filter choice, and the result is 1 (0 on success).
unsigned reuse_line_filters(std::vector<unsigned char>& filter_types, const std::vector<unsigned char>& best,
                            unsigned h, lodepng::State* state);

#ifdef VARPI_TEST_SEAMS
// Test builds only: called after every trial encode with its buffer, its
// result and its request, and may change the buffer and the result (to
// count trials, or to stand in for encodes that fail or tie).
using trial_observer = void (*)(std::vector<unsigned char>& trial, unsigned& error, const SortParams& sort,
                                const lodepng::State& state);
extern trial_observer test_trial_observer;
#endif
