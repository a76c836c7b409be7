// Palette-ordering trials: the image is encoded once per ordering request,
// each trial compressed with the level-table compressor at a low or middle
// level, and the smallest PNG's palette (in its order) goes to the final
// encode, which compresses it with the file's own engine.
//
// "-psorting=G" tries one group of orderings ("-psub=K" picks some of
// them); "-psortb=E" tries nearly all of them, compressing the trials
// harder as E grows, and also passes on the winner's line filters.
#include "passes/psort.h"

#include <algorithm>
#include <vector>

#include "core/callbacks.h"
#include "passes/trial_encode.h"

namespace {

constexpr uint8_t not_given = 255;

// The trials' filter strategy by "-filter=": 0, 1, 2..3, 4, 5, 6, 7, 8..11
// give 0, 8, 18, 19, 7, 4, 1, 20; `otherwise` when it is not given.
unsigned psort_filter_map(uint8_t filter, unsigned otherwise) {
    static const unsigned map[12] = {0, 8, 18, 18, 19, 7, 4, 1, 20, 20, 20, 20};
    if (filter == not_given || filter > 11) return otherwise;
    return map[filter];
}

// One ordering request of a trial: the method and the fields it sets;
// fields it leaves alone keep what the request already holds.
struct ordering {
    unsigned method;
    int descending = -1;  // -1: unchanged
    int alpha_mode = -1;
    float weight_a = 0.0f;  // 0: unchanged
    bool unit_weights = false;  // all four weights 1.0 (weight_a then as given)

    void apply(SortParams* sort) const {
        sort->method = method;
        if (descending >= 0) sort->descending = static_cast<uint32_t>(descending);
        if (alpha_mode >= 0) sort->alpha_mode = static_cast<uint32_t>(alpha_mode);
        if (unit_weights) sort->weight_r = sort->weight_g = sort->weight_b = sort->weight_a = 1.0f;
        if (weight_a != 0.0f) sort->weight_a = weight_a;
    }
};

ordering method_only(unsigned method) {
    return ordering{method};
}

ordering with_weight_a(unsigned method, float weight_a) {
    ordering o{method};
    o.weight_a = weight_a;
    return o;
}

// Method 3 with unit weights for descending 0 then 1, each with alpha_mode
// 0, 1, 2 when the image has transparency and 2 alone otherwise.
std::vector<ordering> key_chain_trials(bool has_alpha) {
    std::vector<ordering> trials;
    for (int descending = 0; descending <= 1; ++descending) {
        for (int alpha_mode = has_alpha ? 0 : 2; alpha_mode <= 2; ++alpha_mode) {
            ordering o{3};
            o.descending = descending;
            o.alpha_mode = alpha_mode;
            o.unit_weights = true;
            trials.push_back(o);
        }
    }
    return trials;
}

// Method 5 with weight_a 1.0 and, with transparency, 24.0.
std::vector<ordering> white_chain_trials(bool has_alpha) {
    std::vector<ordering> trials = {with_weight_a(5, 1.0f)};
    if (has_alpha) trials.push_back(with_weight_a(5, 24.0f));
    return trials;
}

std::vector<ordering> method_range(unsigned first, unsigned last, float weight_a) {
    std::vector<ordering> trials;
    for (unsigned m = first; m <= last; ++m) trials.push_back(with_weight_a(m, weight_a));
    return trials;
}

// The groups of "-psorting=" from 3 on. A group either runs a list of
// trials that "-psub=K" cuts after the K-th (groups 3, 5 to 8), or holds
// items that "-psub=K" picks one of (groups 4, 9, 10, 12, 13: K 1 and 2 the
// first and second item, 3 to 8 the last, 0 none), or holds one trial that
// always runs (group 11).
enum class group_kind { runs, items, single };

struct trial_group {
    group_kind kind;
    std::vector<std::vector<ordering>> items;  // one trial per item for `runs` and `single`
};

trial_group psort_groups(unsigned group, bool has_alpha) {
    auto runs = [](const std::vector<ordering>& list) {
        trial_group g{group_kind::runs, {}};
        for (const ordering& o : list) g.items.push_back({o});
        return g;
    };
    auto pair = [](unsigned a, unsigned b) {
        return trial_group{group_kind::items, {{method_only(a)}, {method_only(b)}}};
    };
    switch (group) {
        case 3:
            return runs(key_chain_trials(has_alpha));
        case 4:
            return trial_group{group_kind::items, {white_chain_trials(has_alpha), {method_only(7)}, {method_only(6)}}};
        case 5:
            return runs(method_range(10, 22, 0.0f));
        case 6:
            return runs(method_range(10, 18, 24.0f));
        case 7:
            return runs(method_range(23, 35, 0.0f));
        case 8:
            return runs(method_range(23, 35, 24.0f));
        case 9:
            return pair(36, 37);
        case 10:
            return pair(38, 39);
        case 11:
            return trial_group{group_kind::single, {{method_only(40)}}};
        case 12:
            return pair(41, 43);
        default:
            return pair(42, 44);
    }
}

// The trials of a group that "-psub=" selects.
std::vector<ordering> selected_trials(const trial_group& g, uint8_t psub) {
    std::vector<ordering> trials;
    const size_t count = g.items.size();
    switch (g.kind) {
        case group_kind::single:
            trials = g.items[0];
            break;
        case group_kind::runs: {
            const size_t stop = (psub == not_given || psub == 0) ? count : std::min<size_t>(psub, count);
            for (size_t i = 0; i < stop; ++i) trials.push_back(g.items[i][0]);
            break;
        }
        case group_kind::items:
            if (psub == not_given) {
                for (const auto& item : g.items) trials.insert(trials.end(), item.begin(), item.end());
            } else if (psub >= 1) {
                const size_t pick = psub >= 3 ? count - 1 : std::min<size_t>(psub - 1, count - 1);
                trials = g.items[pick];
            }
            break;
    }
    return trials;
}

struct trial_pass {
    std::vector<unsigned char>& pixels;
    std::vector<unsigned char>& trial;
    unsigned w, h;
    lodepng::State* state;
    SortParams* sort;
    trial_best kept;

    void run(const ordering& o) {
        o.apply(sort);
        kept.try_encode(trial, pixels, w, h, state, sort);
    }
};

// The common start: an image that was no palette PNG is encoded once with
// stored blocks and unfiltered lines to see whether the encoder would make
// it one. False when it would not: there is no palette to order, and the
// final encode keeps filter strategy 0 and method 0.
bool palette_expected(std::vector<unsigned char>& pixels, std::vector<unsigned char>& trial, unsigned w,
                      unsigned h, lodepng::State* state, SortParams* sort) {
    if (state->info_png.color.colortype == LCT_PALETTE) return true;
    state->encoder.zlibsettings.btype = 0;
    state->encoder.filter_strategy = LFS_FIXED_NONE;
    sort->method = 0;
    trial.clear();
    const unsigned error = lodepng::encode(trial, pixels, w, h, *state, *sort);
    state->encoder.zlibsettings.btype = 2;
    return error == 0 && state->encoded_color.colortype == LCT_PALETTE;
}

}  // namespace

void psort_group(std::vector<unsigned char>& pixels, std::vector<unsigned char>& best,
                 std::vector<unsigned char>& trial, unsigned w, unsigned h, lodepng::State* state, SortParams* sort,
                 file_flags* flags) {
    const given_settings given = start_trial_pass(best, state, sort);
    if (!palette_expected(pixels, trial, w, h, state, sort)) return;

    const unsigned group = flags->psorting;
    state->encoder.filter_strategy = psort_filter_map(flags->filter, LFS_FIXED_NONE);
    if (group <= 2) {
        // No trial: the final encode's own colour choice orders the palette.
        static const unsigned methods[3] = {4, 2, 1};
        sort->method = methods[group];
        if (group == 2) {
            sort->descending = sort->alpha_mode = 0;
            state->encoder.filter_strategy = psort_filter_map(flags->filter, LFS_HISTOGRAM);
        }
        state->encoder.clean_alpha = 0;
        return;
    }

    state->encoder.filter_strategy = psort_filter_map(flags->filter, LFS_HISTOGRAM);
    install_callback(&state->encoder.zlibsettings, libdeflate_cb_7);
    sort->index_key = 0;
    trial_pass pass{pixels, trial, w, h, state, sort, {best, pixels.size()}};
    for (const ordering& o : selected_trials(psort_groups(group, flags->has_alpha != 0), flags->psub)) pass.run(o);

    if (!finish_trial_pass(pass.kept, given, pixels, h, state, sort, flags)) return;
    // The kept palette and order are written as they are.
    state->encoder.auto_convert = 0;
    state->encoder.clean_alpha = 0;
    best.clear();
}

void psort_all(std::vector<unsigned char>& pixels, std::vector<unsigned char>& best,
               std::vector<unsigned char>& trial, unsigned w, unsigned h, lodepng::State* state, SortParams* sort,
               file_flags* flags) {
    const given_settings given = start_trial_pass(best, state, sort);
    if (!palette_expected(pixels, trial, w, h, state, sort)) return;

    const unsigned effort = flags->psortb;
    install_callback(&state->encoder.zlibsettings,
                     effort == 2 ? libdeflate_cb_9 : effort == 3 ? libdeflate_cb_12 : libdeflate_cb_7);
    state->encoder.filter_strategy = psort_filter_map(flags->filter, LFS_FIXED_NONE);
    const bool has_alpha = flags->has_alpha != 0;

    trial_pass pass{pixels, trial, w, h, state, sort, {best, pixels.size()}};
    pass.run(method_only(4));
    pass.run(method_only(2));
    state->encoder.filter_strategy = psort_filter_map(flags->filter, LFS_HISTOGRAM);
    sort->index_key = 0;
    {
        ordering o{1};
        o.descending = 0;
        o.alpha_mode = 0;
        pass.run(o);
    }
    for (const ordering& o : key_chain_trials(has_alpha)) pass.run(o);
    for (const ordering& o : white_chain_trials(has_alpha)) pass.run(o);
    pass.run(method_only(7));
    pass.run(method_only(6));
    for (const ordering& o : method_range(23, 35, 24.0f)) pass.run(o);
    for (unsigned m : {36u, 37u, 38u, 39u, 40u, 41u, 43u, 42u, 44u}) pass.run(method_only(m));

    if (!finish_trial_pass(pass.kept, given, pixels, h, state, sort, flags)) return;
    state->encoder.auto_convert = 0;
    state->encoder.clean_alpha = 0;
    // The final encode reuses the kept PNG's line filters; a list that
    // can't be read sets `status`, and the file is then not written.
    flags->status = static_cast<uint8_t>(reuse_line_filters(trial, best, h, state));
    best.clear();
}
