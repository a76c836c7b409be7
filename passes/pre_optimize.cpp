// "-pre" (also "-pngbr"): a short series of trial encodes chooses the
// colour mode, palette order and line filters; the file's final encode then
// writes that choice, uncompressed unless a "-deflate=" count asks for the
// Zopfli-style engine, ready for a stronger compressor outside (brotli for
// "-pngbr").
//
// The series depends on the colour type the encoder picks and on the level:
// the first trial (no filter, opaque-last palette) is the reference; the
// second tries the level's ordering and filter; palette images at higher
// levels go on to co-occurrence orderings, and images with transparency at
// the top level to a trial-compression filter.
#include "passes/pre_optimize.h"

#include <cstdint>
#include <unordered_set>

#include "core/callbacks.h"
#include "core/pixel_fills.h"
#include "passes/trial_encode.h"

namespace {

// Colours above this many (transparent black not counted) make the trials
// use the fastest level of the level-table compressor.
constexpr unsigned many_colors = 256;
// The largest image that gets the trial-compression filter trial.
constexpr uint64_t filter_trial_pixels = 409599;

// Whether the image has more than 256 distinct RGBA values besides
// transparent black; counting stops as soon as it does.
bool more_than_256_colors(const std::vector<unsigned char>& pixels) {
    std::unordered_set<uint32_t> seen;
    uint32_t previous = 0;
    for (size_t i = 0; i + 3 < pixels.size(); i += 4) {
        const uint32_t v = static_cast<uint32_t>(pixels[i]) | static_cast<uint32_t>(pixels[i + 1]) << 8 |
                           static_cast<uint32_t>(pixels[i + 2]) << 16 | static_cast<uint32_t>(pixels[i + 3]) << 24;
        if (v == 0 || v == previous) continue;
        previous = v;
        seen.insert(v);
        if (seen.size() > many_colors) return true;
    }
    return false;
}

void set_words_for_key_sort(SortParams* sort) {
    sort->index_key = 0;
    sort->descending = 0;
    sort->alpha_mode = 0;
    sort->method = 1;
}

}  // namespace

void pre_optimize(std::vector<unsigned char>& pixels, std::vector<unsigned char>& best,
                  std::vector<unsigned char>& trial, unsigned w, unsigned h, lodepng::State* state, SortParams* sort,
                  file_flags* flags) {
    const given_settings given = start_trial_pass(best, state, sort);
    const unsigned level = flags->level;
    const bool has_alpha = flags->has_alpha != 0;
    LodePNGEncoderSettings& enc = state->encoder;

    install_callback(&enc.zlibsettings, more_than_256_colors(pixels) ? libdeflate_cb_0 : libdeflate_cb_7);
    enc.clean_alpha = 0;
    enc.filter_strategy = LFS_FIXED_NONE;
    sort->method = 4;

    trial_best kept{best, SIZE_MAX};
    auto chosen_type = [state] { return state->encoded_color.colortype; };
    // A trial that is kept only when smaller.
    auto try_smaller = [&] { kept.try_encode(trial, pixels, w, h, state, sort); };

    // The first trial is the reference: kept whatever its size, when it is
    // a PNG at all.
    if (trial_encode(trial, pixels, w, h, state, sort) == 0) kept.take(trial);

    if (chosen_type() == LCT_RGBA && has_alpha) fill_transparent_rows(pixels, w, h);
    enc.clean_alpha = has_alpha;

    // Second trial: the level's ordering, and a filter by the colour type.
    if (chosen_type() == LCT_PALETTE) {
        enc.filter_strategy = LFS_HISTOGRAM;
        if (level <= 1) {
            set_words_for_key_sort(sort);
        } else {
            sort->method = 24;
            if (level == 5) sort->weight_a = 24.0f;
        }
    } else if (level <= 1) {
        enc.filter_strategy = LFS_HISTOGRAM;
        set_words_for_key_sort(sort);
    } else {
        enc.filter_strategy = LFS_RUNNING_1;
        sort->method = 24;
        if (level == 5) sort->weight_a = 24.0f;
    }
    const bool second_ok = trial_encode(trial, pixels, w, h, state, sort) == 0;
    const bool palette = chosen_type() == LCT_PALETTE;

    // Which step follows: 7 (co-occurrence orderings; `late` when the
    // second trial was kept), 8 (unfiltered chain ordering), 9 (no alpha
    // cleaning), 10 (trial-compression filter) or 11 (the end).
    int step = 11;
    bool late = false;
    if (second_ok && kept.beats(trial)) {
        kept.take(trial);
        if (palette) {
            step = level <= 2 ? 11 : 7;
            late = true;
        } else {
            step = 10;
        }
    } else {
        // How much larger the second trial is: r = 100 * best / trial. A
        // failed trial, or one without a reference, counts as far larger
        // and is never kept.
        float r = 0.0f;
        if (second_ok && kept.have_png && !trial.empty()) {
            r = 100.0f * static_cast<float>(kept.best.size()) / static_cast<float>(trial.size());
        }
        if (palette) {
            if (r > 96.0f) {
                kept.take(trial);  // nearly as small: its ordering is worth keeping
                step = level <= 2 ? 11 : 7;
                late = true;
            } else {
                step = level <= 2 ? 9 : level == 3 ? 8 : 7;
            }
        } else if (r > 98.0f) {
            kept.take(trial);
            step = 10;
        } else {
            step = 9;
        }
    }

    if (step == 7) {
        sort->method = 26;
        try_smaller();
        if (!late && level <= 4) {
            step = 8;
        } else {
            sort->method = 27;
            try_smaller();
            step = !late ? 8 : chosen_type() != LCT_PALETTE ? 10 : 11;
        }
    }
    if (step == 8) {
        enc.filter_strategy = LFS_FIXED_NONE;
        sort->method = 2;
        try_smaller();
        step = 9;
    }
    if (step == 9) {
        enc.clean_alpha = 0;
        step = 11;
    }
    if (step == 10 && static_cast<uint64_t>(w) * h <= filter_trial_pixels && level == 5 && has_alpha) {
        enc.filter_strategy = LFS_ZLIB_LINE_1;
        try_smaller();
    }

    // End: the kept PNG's colour mode, order and line filters for the final
    // encode, which is always written. When not one trial made a PNG, the
    // file is encoded as if the pass had not run, and kept only when smaller;
    // a kept PNG that cannot be adopted fails the file.
    if (!finish_trial_pass(kept, given, pixels, h, state, sort, flags)) return;
    flags->status = static_cast<uint8_t>(reuse_line_filters(trial, best, h, state));
    enc.auto_convert = 0;
    flags->force = 1;
    if (flags->deflate == 0) flags->level = 0;
    best.clear();
}
