#include "passes/trial_encode.h"

#include <utility>

#include "platform/failure_reason.h"

#ifdef VARPI_TEST_SEAMS
trial_observer test_trial_observer = nullptr;
#endif

unsigned trial_encode(std::vector<unsigned char>& trial, const std::vector<unsigned char>& pixels, unsigned w,
                      unsigned h, lodepng::State* state, const SortParams* sort) {
    trial.clear();
    unsigned error = lodepng::encode(trial, pixels, w, h, *state, *sort);
#ifdef VARPI_TEST_SEAMS
    if (test_trial_observer) test_trial_observer(trial, error, *sort, *state);
#endif
    return error;
}

bool trial_best::beats(const std::vector<unsigned char>& trial) const {
    return trial.size() < (have_png ? best.size() : limit);
}

void trial_best::take(std::vector<unsigned char>& trial) {
    best.swap(trial);
    have_png = true;
}

unsigned trial_best::try_encode(std::vector<unsigned char>& trial, const std::vector<unsigned char>& pixels,
                                unsigned w, unsigned h, lodepng::State* state, const SortParams* sort) {
    const unsigned error = trial_encode(trial, pixels, w, h, state, sort);
    // The bytes of a failed encode are no PNG, however few they are.
    if (error == 0 && beats(trial)) take(trial);
    return error;
}

bool adopt_kept_png(std::vector<unsigned char>& pixels, const std::vector<unsigned char>& best, unsigned h,
                    lodepng::State* state) {
    // Decoded on a state of its own, so that a failure leaves the file's
    // state as it was.
    lodepng::State decoded;
    std::vector<unsigned char> image;
    unsigned dw = 0, dh = 0;
    if (lodepng::decode(image, dw, dh, decoded, best) != 0 || dh != h) return false;
    if (lodepng_info_copy(&state->info_png, &decoded.info_png) != 0) return false;
    pixels.swap(image);
    return true;
}

given_settings start_trial_pass(std::vector<unsigned char>& best, const lodepng::State* state,
                                const SortParams* sort) {
    best.clear();
    return {state->encoder, *sort};
}

bool finish_trial_pass(trial_best& kept, const given_settings& given, std::vector<unsigned char>& pixels,
                       unsigned h, lodepng::State* state, SortParams* sort, file_flags* flags) {
    if (kept.have_png && adopt_kept_png(pixels, kept.best, h, state)) return true;
    state->encoder = given.encoder;
    *sort = given.sort;
    if (kept.have_png) {
        platform::note_failure("the best trial's PNG could not be read back (out of memory?)");
        flags->status = 1;
    }
    kept.best.clear();
    return false;
}

unsigned reuse_line_filters(std::vector<unsigned char>& filter_types, const std::vector<unsigned char>& best,
                            unsigned h, lodepng::State* state) {
    // The list is read into an empty buffer: the reader appends for an
    // interlaced PNG, and stale bytes in front would shift every line.
    filter_types.clear();
    if (lodepng::getFilterTypes(filter_types, best, h) != 0 || filter_types.size() != h) {
        // The best trial decoded, so only memory can be missing here.
        platform::note_failure("out of memory for the line filters of its best trial");
        filter_types.clear();
        state->encoder.predefined_filters = nullptr;
        state->encoder.filter_strategy = LFS_HISTOGRAM;
        return 1;
    }
    state->encoder.filter_strategy = LFS_PREDEFINED;
    state->encoder.predefined_filters = filter_types.data();
    return 0;
}
