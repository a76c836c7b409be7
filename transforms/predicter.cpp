#include "transforms/predicter.h"

#include <cstddef>

#include "core/pixel_fills.h"
#include "transforms/error_diffusion.h"

void predictor_filter(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state,
                      file_flags* opts) {
    const unsigned step = diffusion_step(opts->predicter, 13);
    const size_t n = static_cast<size_t>(w) * h;
    if (rgba.size() / 4 >= n) {
        // From the stronger settings on, every colour byte inside 1..254 is
        // first lowered by one.
        if (opts->predicter <= 85) {
            for (size_t i = 0; i < n; ++i)
                for (int c = 0; c < 3; ++c) {
                    unsigned char& v = rgba[i * 4 + c];
                    if (v >= 1 && v <= 254) --v;
                }
        }
        // Transparent pixels take what the Average filter predicts, before
        // the rounding (so they feed it cheap neighbours) and after it (so
        // they filter to 0 again). An image whose non-opaque pixels share one
        // alpha keeps its transparent colours: they may serve as a colour key.
        if (!opts->single_alpha) fill_transparent_average(rgba, w, h);
        diffuse_errors(rgba, w, h, step, true);
        if (!opts->single_alpha) fill_transparent_average(rgba, w, h);
    }
    state->encoder.clean_alpha = 0;
    state->encoder.filter_strategy = LFS_FIXED_AVERAGE;
}
