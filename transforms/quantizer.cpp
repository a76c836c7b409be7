#include "transforms/quantizer.h"

#include "core/pixel_fills.h"
#include "transforms/error_diffusion.h"

void quantize_colors(std::vector<unsigned char>& rgba, unsigned w, unsigned h, lodepng::State* state,
                     file_flags* opts) {
    const unsigned step = diffusion_step(opts->quantizer, 10);
    // Transparent pixels first take their row neighbours' colours, so the
    // errors they pass on are those of the visible edge next to them; they
    // end black.
    fill_transparent_rows(rgba, w, h);
    diffuse_errors(rgba, w, h, step, false);
    clear_transparent_colours(rgba);
    state->encoder.clean_alpha = 0;
    state->encoder.filter_strategy = LFS_HISTOGRAM;
}
